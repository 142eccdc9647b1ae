#include "logweave/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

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

RotatingFileWriter::RotatingFileWriter(FileWriterOptions opts) : opts_(std::move(opts)) {}

RotatingFileWriter::~RotatingFileWriter() {
  if (fd_ >= 0) ::close(fd_);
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
  if (opts_.EnsureFolder) {
    std::error_code ec;
    fs::path dir = fs::path(opts_.Path).parent_path();
    if (!dir.empty() && !fs::exists(dir, ec)) {
      fs::create_directories(dir, ec);
      if (!ec) fs::permissions(dir, fs::perms(0755), ec);
    }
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
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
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
      ssize_t n = ::write(fd_, h.data() + off, h.size() - off);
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
  std::thread([cleaner = opts_.Cleaner, path = opts_.Path, backups = opts_.MaxBackups,
               names = std::move(names)] {
    cleaner(path, backups, names);
  }).detach();
}

platform::Result<size_t> RotatingFileWriter::Write(std::string_view p) {
  std::lock_guard g(mu_);
  if (fd_ < 0) {
    if (auto st = OpenLocked(); !st) return platform::Fail(st.error());
  }
  size_t off = 0;
  while (off < p.size()) {
    ssize_t n = ::write(fd_, p.data() + off, p.size() - off);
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
    if (auto st = OpenLocked(); !st) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  return p.size();
}

platform::Status RotatingFileWriter::Rotate() {
  std::lock_guard g(mu_);
  return OpenLocked();
}

platform::Status RotatingFileWriter::Close() {
  std::lock_guard g(mu_);
  if (fd_ >= 0) {
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return platform::Fail(SysErr("close", current_, errno));
  }
  return platform::Ok();
}

}  // namespace logweave
