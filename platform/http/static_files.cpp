#include "platform/http/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>

#include "platform/ascii.h"
#include "platform/http/http_error.h"
#include "platform/unique_fd.h"

namespace platform::http {

const Error ErrNotExist = Error::Sentinel("file does not exist");

namespace {

using SysTime = std::chrono::system_clock::time_point;

class MemFile : public File {
 public:
  MemFile(std::string_view data, SysTime mod) : data_(data), mod_(mod) {}
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  SysTime ModTime() const override { return mod_; }
  Result<size_t> ReadAt(std::span<char> buf, int64_t off) override {
    if (off < 0 || static_cast<size_t>(off) >= data_.size()) return size_t{0};
    size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(off));
    std::copy_n(data_.data() + off, n, buf.data());
    return n;
  }

 private:
  std::string_view data_;
  SysTime mod_;
};

class MemFS : public FileSystem {
 public:
  MemFS(std::vector<EmbeddedFile> files, SysTime mod) : mod_(mod) {
    for (const auto& f : files) files_.emplace(std::string(f.name), f.data);
  }
  Result<std::unique_ptr<File>> Open(std::string_view name) override {
    if (!ValidFileName(name)) return Fail(ErrNotExist);
    auto it = files_.find(name);
    if (it == files_.end()) return Fail(ErrNotExist);
    return std::unique_ptr<File>(std::make_unique<MemFile>(it->second, mod_));
  }

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
  SysTime mod_;
};

class DiskFile : public File {
 public:
  DiskFile(UniqueFd fd, int64_t size, SysTime mod) : fd_(std::move(fd)), size_(size), mod_(mod) {}
  int64_t Size() const override { return size_; }
  SysTime ModTime() const override { return mod_; }
  Result<size_t> ReadAt(std::span<char> buf, int64_t off) override {
    for (;;) {
      ssize_t n = ::pread(fd_.Get(), buf.data(), buf.size(), off);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return Fail(errors::New(std::string("read: ") + std::strerror(errno)));
    }
  }

 private:
  UniqueFd fd_;
  int64_t size_;
  SysTime mod_;
};

class DiskFS : public FileSystem {
 public:
  explicit DiskFS(std::string root) : root_(std::move(root)) {}
  Result<std::unique_ptr<File>> Open(std::string_view name) override {
    if (!ValidFileName(name)) return Fail(ErrNotExist);
    std::string path = root_ + "/" + std::string(name);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Fail(ErrNotExist);
    UniqueFd f(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Fail(ErrNotExist);
    SysTime mod = SysTime(std::chrono::duration_cast<SysTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return std::unique_ptr<File>(
        std::make_unique<DiskFile>(std::move(f), static_cast<int64_t>(st.st_size), mod));
  }

 private:
  std::string root_;
};

std::string HTTPDate(SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> ParseHTTPDate(std::string_view s) {
  std::tm tm{};
  std::string text(s);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

std::string ETagOf(File& f) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(f.ModTime().time_since_epoch());
  char buf[64];
  std::snprintf(buf, sizeof(buf), "\"%llx-%llx\"", static_cast<unsigned long long>(ns.count()),
                static_cast<unsigned long long>(f.Size()));
  return buf;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Weak comparison: "W/" prefixes are ignored.
bool ETagListMatches(std::string_view list, std::string_view etag) {
  auto strip = [](std::string_view t) {
    t = Trim(t);
    if (t.starts_with("W/")) t.remove_prefix(2);
    return t;
  };
  if (Trim(list) == "*") return true;
  std::string_view want = strip(etag);
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (strip(list.substr(0, comma)) == want) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<int64_t> ParseNum(std::string_view s) {
  s = Trim(s);
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

struct Range {
  int64_t start = 0, length = 0;
};

// The one range of a "bytes=" header: nullopt to serve the whole file
// (absent, malformed or several ranges); a range with length -1 when it
// cannot be satisfied.
std::optional<Range> ParseRange(std::string_view h, int64_t size) {
  h = Trim(h);
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = Trim(h.substr(0, dash)), b = Trim(h.substr(dash + 1));
  Range r;
  if (a.empty()) {
    auto n = ParseNum(b);
    if (!n) return std::nullopt;
    if (*n == 0) return Range{0, -1};
    int64_t len = std::min(*n, size);
    return Range{size - len, len};
  }
  auto s = ParseNum(a);
  if (!s) return std::nullopt;
  if (*s >= size) return Range{0, -1};
  int64_t end = size - 1;
  if (!b.empty()) {
    auto e = ParseNum(b);
    if (!e || *e < *s) return std::nullopt;
    end = std::min(*e, size - 1);
  }
  return Range{*s, end - *s + 1};
}

Status CopyOut(Exchange& ex, File& f, int64_t off, int64_t len) {
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(len, 64 * 1024)) + 1);
  while (len > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(len, static_cast<int64_t>(buf.size())));
    auto n = f.ReadAt(std::span<char>(buf.data(), want), off);
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(errors::New("http: file ended early"));
    if (auto st = ex.Res().Write(std::string_view(buf.data(), *n)); !st) return st;
    off += static_cast<int64_t>(*n);
    len -= static_cast<int64_t>(*n);
  }
  return Ok();
}

}  // namespace

std::shared_ptr<FileSystem> EmbeddedFS(std::vector<EmbeddedFile> files, SysTime modTime) {
  return std::make_shared<MemFS>(std::move(files), modTime);
}

std::shared_ptr<FileSystem> DirFS(std::string root) {
  return std::make_shared<DiskFS>(std::move(root));
}

bool ValidFileName(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  while (true) {
    size_t slash = name.find('/');
    std::string_view seg = name.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

std::string_view ContentTypeOf(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".svg", "image/svg+xml"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext = ToLowerASCII(name.substr(dot));
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return t;
  }
  return "application/octet-stream";
}

Status ServeContent(Exchange& ex, File& f, std::string_view name) {
  auto& res = ex.Res();
  auto& req = ex.Req();
  int64_t size = f.Size();
  std::string etag = ETagOf(f);
  std::time_t mod = std::chrono::system_clock::to_time_t(f.ModTime());
  res.Header().set(boost::beast::http::field::last_modified, HTTPDate(f.ModTime()));
  res.Header().set(boost::beast::http::field::etag, etag);
  res.Header().set(boost::beast::http::field::accept_ranges, "bytes");

  bool getOrHead = req.Method() == "GET" || req.Method() == "HEAD";
  std::string_view inm = req.Header("If-None-Match");
  bool notModified = false;
  if (!inm.empty()) {
    notModified = getOrHead && ETagListMatches(inm, etag);
  } else if (auto ims = ParseHTTPDate(req.Header("If-Modified-Since")); ims && getOrHead) {
    notModified = mod <= *ims;
  }
  if (notModified) {
    res.Header().erase(boost::beast::http::field::content_type);
    res.WriteHeader(304);
    return Ok();
  }
  if (res.Header().find(boost::beast::http::field::content_type) == res.Header().end()) {
    std::string_view ct = ContentTypeOf(name);
    res.Header().set(boost::beast::http::field::content_type,
                     boost::beast::string_view(ct.data(), ct.size()));
  }

  std::optional<Range> range;
  std::string_view rh = req.Header("Range");
  if (!rh.empty() && getOrHead) {
    std::string_view ifRange = req.Header("If-Range");
    bool current = true;
    if (!ifRange.empty()) {
      if (ifRange.front() == '"' || ifRange.starts_with("W/")) {
        current = Trim(ifRange) == etag;  // strong comparison
      } else {
        auto d = ParseHTTPDate(ifRange);
        current = d && *d == mod;
      }
    }
    if (current) range = ParseRange(rh, size);
  }
  if (range && range->length < 0) {
    res.Header().set(boost::beast::http::field::content_range,
                     "bytes */" + std::to_string(size));
    return Fail(NewHTTPError(416));
  }
  if (range) {
    res.Header().set(boost::beast::http::field::content_range,
                     "bytes " + std::to_string(range->start) + "-" +
                         std::to_string(range->start + range->length - 1) + "/" +
                         std::to_string(size));
    res.Header().set(boost::beast::http::field::content_length, std::to_string(range->length));
    res.WriteHeader(206);
    if (req.Method() == "HEAD") return Ok();
    return CopyOut(ex, f, range->start, range->length);
  }
  res.Header().set(boost::beast::http::field::content_length, std::to_string(size));
  res.WriteHeader(200);
  if (req.Method() == "HEAD") return Ok();
  return CopyOut(ex, f, 0, size);
}

Status ServeFile(Exchange& ex, FileSystem& fs, std::string_view name) {
  auto f = fs.Open(name);
  if (!f) return Fail(NewHTTPError(404, {}, f.error()));
  return ServeContent(ex, **f, name);
}

}  // namespace platform::http
