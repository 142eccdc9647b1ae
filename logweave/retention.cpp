#include "logweave/retention.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "platform/ascii.h"
#include "platform/background.h"
#include "platform/unique_fd.h"

namespace logweave {
namespace {

namespace fs = std::filesystem;

constexpr size_t kFirstLineLimit = 64 * 1024;
constexpr size_t kReadBuffer = 4096;

bool IsGz(std::string_view name) { return platform::HasSuffixFoldASCII(name, ".gz"); }

platform::Error SysErr(const char* op, const std::string& path, int err) {
  return platform::errors::Errorf("%s %s: %s", op, path, std::strerror(err));
}

ssize_t ReadSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// The first line of a plain file (up to and including its line feed) from
// at most kFirstLineLimit bytes.
std::string FirstLinePlain(int fd) {
  std::string line;
  char buf[kReadBuffer];
  while (line.size() < kFirstLineLimit) {
    ssize_t n = ReadSome(fd, buf, std::min(sizeof buf, kFirstLineLimit - line.size()));
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    if (size_t lf = chunk.find('\n'); lf != std::string_view::npos) {
      line.append(chunk.substr(0, lf + 1));
      break;
    }
    line.append(chunk);
  }
  return line;
}

// The same through a gzip decompressor; nullopt when no gzip header could
// be read.
std::optional<std::string> FirstLineGzip(int fd) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::string line;
  char in[kReadBuffer];
  char out[kReadBuffer];
  bool header = false, done = false;
  while (!done && line.size() < kFirstLineLimit) {
    ssize_t n = ReadSome(fd, in, sizeof in);
    if (n <= 0) break;
    z.next_in = reinterpret_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(n);
    while (z.avail_in > 0 && !done) {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = static_cast<uInt>(std::min(sizeof out, kFirstLineLimit - line.size()));
      int r = inflate(&z, Z_NO_FLUSH);
      if (r == Z_DATA_ERROR || r == Z_MEM_ERROR || r == Z_STREAM_ERROR || r == Z_NEED_DICT) {
        done = true;
      } else {
        // The header is read once inflate consumed it without complaint.
        header = true;
      }
      std::string_view got(out, sizeof out - z.avail_out);
      if (size_t lf = got.find('\n'); lf != std::string_view::npos) {
        line.append(got.substr(0, lf + 1));
        done = true;
      } else {
        line.append(got);
      }
      if (r == Z_STREAM_END || line.size() >= kFirstLineLimit) done = true;
      if (r == Z_BUF_ERROR) break;
    }
  }
  inflateEnd(&z);
  if (!header) return std::nullopt;
  return line;
}

// Parses "YYYY-MM-DD hh:mm:ss" (optionally with ".mmm") in the zone.
std::optional<SysTime> ParseClock(std::string text, bool local) {
  if (text.size() == 19) text += ".000";
  SysTime t;
  if (!ParseRecordTime(text, local, &t)) return std::nullopt;
  return t;
}

std::string SortKey(const retentionEntry& e, const std::string& chainStart) {
  std::string k = e.isSigned ? chainStart : nameTime(e.name);
  k += '\0';
  k += e.isSigned ? e.chainID : e.name;
  return k;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Matches \d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2} at s[i].
bool StampAt(std::string_view s, size_t i) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd";
  if (i + kShape.size() > s.size()) return false;
  for (size_t k = 0; k < kShape.size(); ++k) {
    char c = s[i + k];
    if (kShape[k] == 'd' ? !IsDigit(c) : c != kShape[k]) return false;
  }
  return true;
}

}  // namespace

std::string rawField(std::string_view line, std::string_view key) {
  std::string needle = "\"";
  needle += key;
  needle += "\":\"";
  size_t at = line.find(needle);
  if (at == std::string_view::npos) return {};
  size_t from = at + needle.size();
  size_t end = line.find('"', from);
  if (end == std::string_view::npos) return {};
  return std::string(line.substr(from, end - from));
}

std::string nameTime(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (!StampAt(name, i)) continue;
    std::string t(name.substr(i, 10));
    t += ' ';
    t += name.substr(i + 11, 2);
    t += ':';
    t += name.substr(i + 14, 2);
    t += ':';
    t += name.substr(i + 17, 2);
    return t;
  }
  return {};
}

std::optional<SysTime> retentionEntry::began(bool local) const {
  if (isSigned && !start.empty() && start.size() == 23) {
    if (auto t = ParseClock(start, local)) return t;
  }
  std::string n = nameTime(name);
  if (!n.empty()) return ParseClock(n, local);
  return std::nullopt;
}

retentionEntry readRetentionEntry(const std::string& dir, const std::string& name, int64_t size) {
  retentionEntry e;
  e.name = name;
  e.size = size;
  platform::UniqueFd fd(::open((fs::path(dir) / name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return e;
  std::string line;
  if (IsGz(name)) {
    auto l = FirstLineGzip(fd.Get());
    if (!l) {
      e.empty = true;
      return e;
    }
    line = std::move(*l);
  } else {
    line = FirstLinePlain(fd.Get());
  }
  if (line.empty()) {
    e.empty = true;
    return e;
  }
  if (line.find("\"chain_init\":\"1\"") == std::string::npos || rawField(line, "chain_v").empty()) {
    return e;
  }
  std::string id = rawField(line, "chain_id");
  std::string seq = rawField(line, "chain_seq");
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(seq.data(), seq.data() + seq.size(), n);
  if (id.empty() || seq.empty() || ec != std::errc() || p != seq.data() + seq.size()) return e;
  e.isSigned = true;
  e.chainID = std::move(id);
  e.seq = n;
  e.start = rawField(line, "time");
  return e;
}

std::vector<std::string> ListLogFiles(const std::string& dir, const std::string& loggerName,
                                      const std::string& ext) {
  std::vector<std::string> out;
  const std::string prefix = loggerName + ".";
  const std::string plain = loggerName + ext;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator(dir, ec)) {
    std::string n = d.path().filename().string();
    if (n == plain || !n.starts_with(prefix)) continue;
    if (!(n.ends_with(ext) || n.ends_with(ext + ".gz"))) continue;
    std::error_code ec2;
    if (d.is_directory(ec2) || ec2) continue;
    out.push_back(d.path().string());
  }
  return out;
}

std::vector<std::string> CleanLogFiles(const std::string& basePath,
                                       const std::vector<std::string>& files,
                                       const CleanupSettings& s, SysTime now) {
  const fs::path base(basePath);
  const std::string dir = base.parent_path().empty() ? "." : base.parent_path().string();

  std::string current;
  {
    std::error_code ec;
    fs::path target = fs::read_symlink(base, ec);
    if (!ec) current = target.filename().string();
  }

  std::vector<retentionEntry> entries;
  int64_t total = 0;
  std::string newest;
  for (const auto& f : files) {
    std::string name = fs::path(f).filename().string();
    struct stat st;
    if (::stat((fs::path(dir) / name).c_str(), &st) != 0) continue;  // gone meanwhile
    entries.push_back(readRetentionEntry(dir, name, static_cast<int64_t>(st.st_size)));
    total += entries.back().size;
    if (name > newest) newest = name;
  }

  // The start of each chain: the earliest chain-line time of its files.
  std::vector<std::pair<std::string, std::string>> chainStart;  // id, start
  auto startOf = [&](const std::string& id) -> std::string* {
    for (auto& [cid, st] : chainStart)
      if (cid == id) return &st;
    return nullptr;
  };
  for (const auto& e : entries) {
    if (!e.isSigned) continue;
    if (std::string* st = startOf(e.chainID)) {
      if (e.start < *st) *st = e.start;
    } else {
      chainStart.emplace_back(e.chainID, e.start);
    }
  }
  std::vector<std::pair<std::string, size_t>> order;  // key, index
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    order.emplace_back(SortKey(e, e.isSigned ? *startOf(e.chainID) : std::string()), i);
  }
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    const auto& x = entries[a.second];
    const auto& y = entries[b.second];
    if (x.seq != y.seq) return x.seq < y.seq;
    return x.name < y.name;
  });

  auto isProtected = [&](const retentionEntry& e) {
    if (e.name == current || e.name == newest || e.empty) return true;
    return s.signer && e.isSigned && e.chainID == s.signer->first && e.seq == s.signer->second;
  };

  int64_t excess = static_cast<int64_t>(entries.size()) - s.maxFilesToKeep - 1;
  std::vector<bool> removed(entries.size(), false);
  for (size_t k = 0; k < order.size(); ++k) {
    const retentionEntry& e = entries[order[k].second];
    if (isProtected(e)) continue;
    bool remove = excess > 0 || (s.maxTotalBytes > 0 && total > s.maxTotalBytes);
    if (!remove && s.maxAge.count() > 0 && k + 1 < order.size()) {
      // All of this file's content is older than the start of the next.
      auto next = entries[order[k + 1].second].began(s.useLocalTime);
      remove = next && now - *next > s.maxAge;
    }
    if (!remove) continue;
    std::string path = (fs::path(dir) / e.name).string();
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
      removed[order[k].second] = true;
      --excess;
      total -= e.size;
    }
  }

  std::vector<std::string> compress;
  if (!s.gzipOnRotation) return compress;
  for (const auto& [key, i] : order) {
    const retentionEntry& e = entries[i];
    if (removed[i] || isProtected(e) || IsGz(e.name)) continue;
    compress.push_back((fs::path(dir) / e.name).string());
  }
  return compress;
}

bool archiveHolds(const std::string& archivePath, int64_t size) {
  platform::UniqueFd fd(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0 || st.st_size < 20) return false;
  unsigned char magic[2];
  if (::pread(fd.Get(), magic, 2, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) return false;
  unsigned char tail[4];
  if (::pread(fd.Get(), tail, 4, st.st_size - 4) != 4) return false;
  uint32_t recorded = uint32_t(tail[0]) | uint32_t(tail[1]) << 8 | uint32_t(tail[2]) << 16 |
                      uint32_t(tail[3]) << 24;
  return recorded == static_cast<uint32_t>(static_cast<uint64_t>(size));
}

platform::Status archiveRotatedFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return platform::Ok();  // compressed or removed by another run
    return platform::Fail(SysErr("stat", path, errno));
  }
  const std::string archive = path + ".gz";
  if (archiveHolds(archive, st.st_size)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return platform::Fail(SysErr("remove", path, errno));
    }
    return platform::Ok();
  }
  platform::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return platform::Fail(SysErr("open", path, errno));
  struct stat ist;
  mode_t mode = ::fstat(in.Get(), &ist) == 0 ? (ist.st_mode & 0777) : 0644;
  const std::string tmp = archive + ".tmp";
  platform::UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!out) return platform::Fail(SysErr("create", tmp, errno));

  auto fail = [&](platform::Error err) -> platform::Status {
    out.Reset();
    ::unlink(tmp.c_str());
    return platform::Fail(std::move(err));
  };
  if (::fchmod(out.Get(), mode) != 0) return fail(SysErr("chmod", tmp, errno));

  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail(platform::errors::New("gzip: cannot start the compressor"));
  }
  std::vector<unsigned char> ibuf(64 * 1024), obuf(64 * 1024);
  platform::Error err;
  for (bool end = false; !end && !err;) {
    ssize_t n = ReadSome(in.Get(), reinterpret_cast<char*>(ibuf.data()), ibuf.size());
    if (n < 0) {
      err = SysErr("read", path, errno);
      break;
    }
    end = n == 0;
    z.next_in = ibuf.data();
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = obuf.data();
      z.avail_out = static_cast<uInt>(obuf.size());
      deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
      size_t have = obuf.size() - z.avail_out;
      for (size_t off = 0; off < have;) {
        ssize_t w = ::write(out.Get(), obuf.data() + off, have - off);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          err = SysErr("write", tmp, errno);
          break;
        }
        off += static_cast<size_t>(w);
      }
    } while (!err && z.avail_out == 0);
  }
  deflateEnd(&z);
  if (err) return fail(err);
  // On disk before the rotated file goes.
  if (::fsync(out.Get()) != 0) return fail(SysErr("sync", tmp, errno));
  if (::close(out.Release()) != 0) return fail(SysErr("close", tmp, errno));
  in.Reset();
  if (::rename(tmp.c_str(), archive.c_str()) != 0) return fail(SysErr("rename", tmp, errno));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return platform::Fail(SysErr("remove", path, errno));
  }
  return platform::Ok();
}

Archiver::~Archiver() {
  {
    std::lock_guard g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (task_.joinable()) task_.join();
}

void Archiver::Add(std::vector<std::string> paths) {
  {
    std::lock_guard g(mu_);
    if (stop_) return;
    for (auto& p : paths) {
      if (queued_.insert(p).second) queue_.push_back(std::move(p));
    }
    if (!task_.joinable()) task_ = std::jthread([this] { Loop(); });
  }
  cv_.notify_all();
}

void Archiver::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return (queue_.empty() && !busy_) || stop_; });
}

void Archiver::Loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return !queue_.empty() || stop_; });
    if (stop_) {
      queue_.clear();
      queued_.clear();
      cv_.notify_all();
      return;
    }
    std::string path = std::move(queue_.front());
    queue_.erase(queue_.begin());
    busy_ = true;
    lk.unlock();
    // A failure leaves the rotated file as it was; the next clean-up
    // tries again. Reported, as nobody waits for the result.
    platform::RunGuarded("logweave: compressing a rotated log file", [&] {
      if (auto st = archiveRotatedFile(path); !st) {
        platform::ReportBackgroundFailure("logweave: compressing a rotated log file",
                                          st.error().Message());
      }
    });
    lk.lock();
    busy_ = false;
    queued_.erase(path);
    cv_.notify_all();
  }
}

}  // namespace logweave
