#include "platform/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "platform/net.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

Error PathErr(std::string_view op, const std::string& path, int code) {
  return errors::Errorf("%s %s: %w", std::string(op), path, ErrnoErr(code));
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(PathErr("open", path, errno));
  std::string out;
  struct stat st{};
  if (::fstat(fd.Get(), &st) == 0 && st.st_size > 0) out.reserve(size_t(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathErr("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  static std::atomic<uint64_t> seq{0};
  std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++seq);
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return Fail(PathErr("write", path, errno));
  auto fail = [&](int code) {
    fd.Reset();
    ::unlink(tmp.c_str());
    return Fail(PathErr("write", path, code));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.Get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    off += size_t(n);
  }
  // The mode is set explicitly: the creation mode is narrowed by the umask.
  if (::fchmod(fd.Get(), mode) != 0) return fail(errno);
  if (::fsync(fd.Get()) != 0) return fail(errno);
  if (auto st = fd.Close(); !st) {
    ::unlink(tmp.c_str());
    return Fail(errors::Wrap(st.error(), "write %s", path));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(PathErr("write", path, e));
  }
  // Flush the folder so the rename itself survives a crash.
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd && ::fsync(dfd.Get()) != 0) return Fail(PathErr("sync folder of", path, errno));
  return Ok();
}

}  // namespace platform
