#include "platform/http/multipart.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/ascii.h"
#include "platform/fileio.h"
#include "platform/http/http_error.h"
#include "platform/unique_fd.h"

namespace platform::http {
namespace {

constexpr size_t kMaxValueBytes = 10 << 20;
constexpr size_t kMaxPartHeader = 16 << 10;

Error SysErr(std::string_view what, std::string_view path) {
  return errors::New(std::string(what) + " " + std::string(path) + ": " + std::strerror(errno));
}

Status WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::New(std::string("write: ") + std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A parameter of a header value such as `form-data; name="a"; filename="b"`.
std::optional<std::string> HeaderParam(std::string_view v, std::string_view want) {
  size_t semi = v.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  v.remove_prefix(semi + 1);
  while (!v.empty()) {
    v = Trim(v);
    size_t eq = v.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = ToLowerASCII(Trim(v.substr(0, eq)));
    v.remove_prefix(eq + 1);
    v = Trim(v);
    std::string value;
    if (!v.empty() && v.front() == '"') {
      size_t i = 1;
      for (; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value += v[i];
      }
      v.remove_prefix(std::min(v.size(), i + 1));
      size_t next = v.find(';');
      v = next == std::string_view::npos ? std::string_view() : v.substr(next + 1);
    } else {
      size_t next = v.find(';');
      value = std::string(Trim(v.substr(0, next)));
      v = next == std::string_view::npos ? std::string_view() : v.substr(next + 1);
    }
    if (name == want) return value;
  }
  return std::nullopt;
}

class Limited : public BodyReader {
 public:
  Limited(std::shared_ptr<BodyReader> inner, int64_t limit)
      : inner_(std::move(inner)), limit_(limit) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = inner_->Read(buf);
    if (!n) return n;
    read_ += static_cast<int64_t>(*n);
    if (read_ > limit_) return Fail(ErrBodyTooLarge());
    return n;
  }

 private:
  std::shared_ptr<BodyReader> inner_;
  int64_t limit_;
  int64_t read_ = 0;
};

}  // namespace

std::string TempDirectory() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

std::shared_ptr<BodyReader> LimitBody(std::shared_ptr<BodyReader> inner, int64_t limit) {
  return std::make_shared<Limited>(std::move(inner), limit);
}

// --- FormFile ---

FormFile::FormFile(FormFile&& o) noexcept
    : field(std::move(o.field)),
      filename(std::move(o.filename)),
      contentType(std::move(o.contentType)),
      size(o.size),
      memory_(std::move(o.memory_)),
      spool_(std::move(o.spool_)) {
  o.spool_.clear();
}

FormFile& FormFile::operator=(FormFile&& o) noexcept {
  if (this != &o) {
    if (!spool_.empty()) ::unlink(spool_.c_str());
    field = std::move(o.field);
    filename = std::move(o.filename);
    contentType = std::move(o.contentType);
    size = o.size;
    memory_ = std::move(o.memory_);
    spool_ = std::move(o.spool_);
    o.spool_.clear();
  }
  return *this;
}

FormFile::~FormFile() {
  if (!spool_.empty()) ::unlink(spool_.c_str());
}

Status FormFile::SaveTo(const std::string& path) {
  if (!spool_.empty()) {
    if (::rename(spool_.c_str(), path.c_str()) == 0) {
      spool_.clear();
      return Ok();
    }
    auto data = ReadFile(spool_);
    if (!data) return Fail(data.error());
    memory_ = std::move(*data);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(SysErr("open", path));
  UniqueFd f(fd);
  if (auto st = WriteAllFd(fd, memory_); !st) return st;
  if (!spool_.empty()) memory_.clear();
  return f.Close();
}

Result<std::string> FormFile::ReadAll() const {
  if (spool_.empty()) return memory_;
  return ReadFile(spool_);
}

// --- MultipartForm ---

std::optional<std::string> MultipartForm::Value(std::string_view field) const {
  for (const auto& [k, v] : values) {
    if (k == field) return v;
  }
  return std::nullopt;
}

FormFile* MultipartForm::File(std::string_view field) {
  for (auto& f : files) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

Result<std::string> MultipartBoundary(std::string_view contentType) {
  std::string_view media = Trim(contentType.substr(0, contentType.find(';')));
  if (!EqualFoldASCII(media, "multipart/form-data")) {
    return Fail(errors::New("request content type is not multipart/form-data"));
  }
  auto b = HeaderParam(contentType, "boundary");
  if (!b || b->empty() || b->size() > 200) {
    return Fail(errors::New("no multipart boundary param in Content-Type"));
  }
  return *b;
}

// The streaming parser: reads the body in pieces and hands each part's
// bytes to the part's destination (memory or spool file).
class MultipartReader {
 public:
  MultipartReader(Request& req, const MultipartLimits& lim, std::string boundary)
      : body_(lim.MaxBytes > 0 ? LimitBody(req.BodyPtr(), lim.MaxBytes) : req.BodyPtr()),
        lim_(lim),
        delim_("\r\n--" + boundary),
        tempDir_(lim.TempDir.empty() ? TempDirectory() : lim.TempDir) {}

  Result<std::unique_ptr<MultipartForm>> Parse() {
    auto form = std::make_unique<MultipartForm>();
    // The first delimiter may come without the leading CRLF.
    buf_ = "\r\n";
    bool first = true;
    for (;;) {
      // Find the next delimiter (skipping the preamble before the first).
      size_t at;
      for (;;) {
        at = buf_.find(delim_);
        if (at != std::string::npos) break;
        if (!first) return Fail(errors::New("multipart: unexpected end of body"));
        if (buf_.size() > delim_.size()) buf_.erase(0, buf_.size() - delim_.size());
        if (auto st = More(); !st) return Fail(st.error());
      }
      buf_.erase(0, at + delim_.size());
      first = false;
      // "--" ends the body; else optional blanks and CRLF start a part.
      if (auto st = Need(2); !st) return Fail(st.error());
      if (buf_.compare(0, 2, "--") == 0) return form;
      size_t crlf;
      for (;;) {
        crlf = buf_.find("\r\n");
        if (crlf != std::string::npos) break;
        if (buf_.size() > 256) return Fail(errors::New("multipart: malformed delimiter line"));
        if (auto st = More(); !st) return Fail(st.error());
      }
      if (!Trim(std::string_view(buf_).substr(0, crlf)).empty()) {
        return Fail(errors::New("multipart: malformed delimiter line"));
      }
      buf_.erase(0, crlf + 2);
      if (auto st = ReadPart(*form); !st) return Fail(st.error());
    }
  }

 private:
  Status More() {
    char tmp[64 * 1024];
    auto n = body_->Read(std::span<char>(tmp, sizeof(tmp)));
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(errors::New("multipart: unexpected end of body"));
    buf_.append(tmp, *n);
    return Ok();
  }

  Status Need(size_t n) {
    while (buf_.size() < n) {
      if (auto st = More(); !st) return st;
    }
    return Ok();
  }

  Status ReadPart(MultipartForm& form) {
    size_t end;
    for (;;) {
      end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) break;
      if (buf_.size() > kMaxPartHeader) return Fail(errors::New("multipart: part header too long"));
      if (auto st = More(); !st) return st;
    }
    std::string_view head(buf_.data(), end + 2);
    std::string disposition, contentType;
    while (!head.empty()) {
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head.remove_prefix(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = Trim(line.substr(0, colon));
      std::string_view value = Trim(line.substr(colon + 1));
      if (EqualFoldASCII(name, "Content-Disposition")) disposition = std::string(value);
      if (EqualFoldASCII(name, "Content-Type")) contentType = std::string(value);
    }
    buf_.erase(0, end + 4);
    auto field = HeaderParam(disposition, "name");
    auto filename = HeaderParam(disposition, "filename");
    bool isFile = filename.has_value();

    FormFile file;
    std::string value;
    UniqueFd spoolFd;
    if (isFile) {
      file.field = field.value_or("");
      file.filename = *filename;
      file.contentType = contentType;
    }
    auto sink = [&](std::string_view data) -> Status {
      if (data.empty()) return Ok();
      if (!isFile) {
        valueBytes_ += data.size();
        if (valueBytes_ > kMaxValueBytes) return Fail(errors::New("multipart: message too large"));
        value.append(data);
        return Ok();
      }
      file.size += static_cast<int64_t>(data.size());
      if (file.spool_.empty() &&
          memoryBytes_ + static_cast<int64_t>(data.size()) > lim_.MaxMemory) {
        std::string tmpl = tempDir_ + "/multipart-XXXXXX";
        int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd < 0) return Fail(SysErr("creating a temporary file in", tempDir_));
        spoolFd.Reset(fd);
        file.spool_ = tmpl;
        memoryBytes_ -= static_cast<int64_t>(file.memory_.size());
        if (auto st = WriteAllFd(fd, file.memory_); !st) return st;
        file.memory_.clear();
        file.memory_.shrink_to_fit();
      }
      if (!file.spool_.empty()) return WriteAllFd(spoolFd.Get(), data);
      memoryBytes_ += static_cast<int64_t>(data.size());
      file.memory_.append(data);
      return Ok();
    };

    // Part data runs to the next delimiter, which stays in the buffer.
    for (;;) {
      size_t at = buf_.find(delim_);
      if (at != std::string::npos) {
        if (auto st = sink(std::string_view(buf_).substr(0, at)); !st) return st;
        buf_.erase(0, at);
        break;
      }
      if (buf_.size() > delim_.size()) {
        size_t keep = delim_.size() - 1;
        if (auto st = sink(std::string_view(buf_).substr(0, buf_.size() - keep)); !st) return st;
        buf_.erase(0, buf_.size() - keep);
      }
      if (auto st = More(); !st) return st;
    }
    if (isFile) {
      if (spoolFd.Get() >= 0) {
        if (auto st = spoolFd.Close(); !st) return st;
      }
      form.files.push_back(std::move(file));
    } else if (field) {
      form.values.emplace_back(*field, std::move(value));
    }
    return Ok();
  }

  std::shared_ptr<BodyReader> body_;
  const MultipartLimits& lim_;
  std::string delim_;
  std::string tempDir_;
  std::string buf_;
  size_t valueBytes_ = 0;
  int64_t memoryBytes_ = 0;
};

Result<std::unique_ptr<MultipartForm>> ParseMultipartForm(Request& req,
                                                          const MultipartLimits& limits) {
  auto boundary = MultipartBoundary(req.Header("Content-Type"));
  if (!boundary) return Fail(boundary.error());
  MultipartReader r(req, limits, *boundary);
  return r.Parse();
}

}  // namespace platform::http
