#include "logweave/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/background.h"

namespace logweave {
namespace {

namespace fs = std::filesystem;

platform::Error SysErr(const char* op, const std::string& path, int err) {
  return platform::errors::Errorf("%s %s: %s", op, path, std::strerror(err));
}

std::pair<std::string, std::string> SplitExt(const std::string& path) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {path, ""};
  return {path.substr(0, dot), path.substr(dot)};
}

}  // namespace

platform::Status MakeMissingFolders(const std::string& dir, uint32_t mode) {
  fs::path made;
  for (const fs::path& part : fs::path(dir)) {
    made /= part;
    struct stat st;
    if (::stat(made.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return platform::Fail(SysErr("mkdir", made.string(), errno));
    if (::mkdir(made.c_str(), static_cast<mode_t>(mode)) != 0) {
      if (errno == EEXIST) continue;  // made by someone else meanwhile
      return platform::Fail(SysErr("mkdir", made.string(), errno));
    }
    if (::chmod(made.c_str(), static_cast<mode_t>(mode)) != 0) {
      return platform::Fail(SysErr("chmod", made.string(), errno));
    }
  }
  return platform::Ok();
}

RotatingFileWriter::RotatingFileWriter(FileWriterOptions opts) : opts_(std::move(opts)) {}

RotatingFileWriter::~RotatingFileWriter() {
  {
    std::lock_guard g(cleanMu_);
    cleanStop_ = true;
  }
  cleanCv_.notify_all();
  if (cleaner_.joinable()) cleaner_.join();
  // fd_ closes itself; a close error has no one to go to here.
}

std::string RotatingFileWriter::StampedName(const std::string& path, SysTime t, bool local) {
  auto [stem, ext] = SplitExt(path);
  return stem + "." + FileTimeStamp(t, local) + ext;
}

void RotatingFileWriter::SetHeader(std::function<std::string()> header) {
  std::lock_guard g(mu_);
  opts_.Header = std::move(header);
}

std::string RotatingFileWriter::CurrentFile() const {
  std::lock_guard g(mu_);
  return current_;
}

platform::Status RotatingFileWriter::OpenLocked() {
  std::string name = StampedName(opts_.Path, std::chrono::system_clock::now(), opts_.LocalTime);
  if (std::string dir = fs::path(opts_.Path).parent_path().string();
      opts_.EnsureFolder && !dir.empty()) {
    if (auto st = MakeMissingFolders(dir, 0755); !st) return st;
  }
  mode_t mode = static_cast<mode_t>(opts_.FileMode & 0777);
  bool created = true;
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return platform::Fail(SysErr("open", name, errno));
  if (created) ::fchmod(fd, mode);  // exact mode, whatever the umask
  struct stat st;
  int64_t size = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  fd_.Reset(fd);
  size_ = size;
  current_ = name;

  // The plain name links to the current file; failures are ignored.
  ::unlink(opts_.Path.c_str());
  std::string base = fs::path(name).filename().string();
  if (::symlink(base.c_str(), opts_.Path.c_str()) != 0) {
    // Nothing to do: the link is a convenience.
  }

  if (opts_.Header) {
    std::string h = opts_.Header();
    size_t off = 0;
    while (off < h.size()) {
      ssize_t n = ::write(fd_.Get(), h.data() + off, h.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      off += static_cast<size_t>(n);
    }
    size_ += static_cast<int64_t>(off);
  }
  if (opts_.Cleaner) StartCleaner();
  return platform::Ok();
}

void RotatingFileWriter::StartCleaner() {
  fs::path plain(opts_.Path);
  fs::path dir = plain.parent_path();
  auto [stem, ext] = SplitExt(plain.filename().string());
  std::string prefix = stem + ".";
  std::string errorName = stem + ".error" + ext;
  std::string plainName = plain.filename().string();
  std::vector<std::pair<fs::file_time_type, std::string>> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir.empty() ? fs::path(".") : dir, ec)) {
    std::string n = e.path().filename().string();
    if (n == plainName || n == errorName || !n.starts_with(prefix)) continue;
    if (!(n.ends_with(ext) || n.ends_with(ext + ".gz"))) continue;
    std::error_code ec2;
    auto mt = fs::last_write_time(e.path(), ec2);
    if (ec2) continue;
    files.emplace_back(mt, e.path().string());
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names;
  for (auto& f : files) names.push_back(std::move(f.second));
  {
    std::lock_guard g(cleanMu_);
    cleanPending_ = std::move(names);
    if (!cleaner_.joinable()) cleaner_ = std::jthread([this] { CleanLoop(); });
  }
  cleanCv_.notify_one();
}

void RotatingFileWriter::CleanLoop() {
  std::unique_lock lk(cleanMu_);
  for (;;) {
    cleanCv_.wait(lk, [&] { return cleanPending_.has_value() || cleanStop_; });
    if (!cleanPending_) return;  // stopped with nothing waiting
    std::vector<std::string> names = std::move(*cleanPending_);
    cleanPending_.reset();
    lk.unlock();
    platform::RunGuarded("logweave: clean-up of rotated log files",
                         [&] { opts_.Cleaner(opts_.Path, opts_.MaxBackups, names); });
    lk.lock();
  }
}

platform::Result<size_t> RotatingFileWriter::Write(std::string_view p) {
  std::lock_guard g(mu_);
  if (!fd_) {
    if (auto st = OpenLocked(); !st) return platform::Fail(st.error());
  }
  size_t off = 0;
  while (off < p.size()) {
    ssize_t n = ::write(fd_.Get(), p.data() + off, p.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      size_ += static_cast<int64_t>(off);
      return platform::Fail(SysErr("write", current_, err));
    }
    off += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(off);
  if (opts_.MaxSize > 0 && size_ > opts_.MaxSize) {
    // The record is written; when no new file opens, the full one is let go
    // and the next write opens again, returning that failure.
    if (auto st = OpenLocked(); !st) fd_.Reset();
  }
  return p.size();
}

platform::Status RotatingFileWriter::Rotate() {
  std::lock_guard g(mu_);
  return OpenLocked();
}

platform::Status RotatingFileWriter::Close() {
  std::lock_guard g(mu_);
  if (fd_ && ::close(fd_.Release()) != 0) {
    return platform::Fail(SysErr("close", current_, errno));
  }
  return platform::Ok();
}

}  // namespace logweave
