#include "kx-shared/util/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/fileio.h"
#include "platform/net.h"
#include "platform/unique_fd.h"

namespace kxshared::util {
namespace {

using platform::Fail;
using platform::Ok;

platform::Error PathErr(std::string_view op, const std::string& path, int code) {
  return platform::errors::Errorf("%s %s: %w", op, path, platform::ErrnoErr(code));
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

platform::Status MakeFolders(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathErr("mkdir", dir, ENOTDIR));
  }
  if (errno != ENOENT) return Fail(PathErr("stat", dir, errno));
  std::string parent = FolderOf(dir);
  if (parent != dir) {
    if (auto s = MakeFolders(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(PathErr("mkdir", dir, errno));
  return Ok();
}

}  // namespace

platform::Status EnsureParentFolder(const std::string& path) { return MakeFolders(FolderOf(path)); }

platform::Status CreateSecretFile(const std::string& path, std::string_view data) {
  static std::atomic<uint64_t> seq{0};
  std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++seq);
  platform::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return Fail(PathErr("create", path, errno));
  auto fail = [&](int code) {
    fd.Reset();
    ::unlink(tmp.c_str());
    return Fail(PathErr("create", path, code));
  };
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd.Get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    off += static_cast<size_t>(n);
  }
  // The creation mode is narrowed by the umask: set it explicitly.
  if (::fchmod(fd.Get(), 0600) != 0) return fail(errno);
  if (::fsync(fd.Get()) != 0) return fail(errno);
  if (auto st = fd.Close(); !st) {
    ::unlink(tmp.c_str());
    return Fail(platform::errors::Wrap(st.error(), "create %s", path));
  }
  // link() refuses an existing target, so exactly one creator wins.
  int rc = ::link(tmp.c_str(), path.c_str());
  int linkErr = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) return Fail(PathErr("create", path, linkErr));
  platform::UniqueFd dfd(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd && ::fsync(dfd.Get()) != 0) return Fail(PathErr("sync folder of", path, errno));
  return Ok();
}

platform::Status ReplaceSecretFile(const std::string& path, std::string_view data) {
  // Best effort: a leftover that cannot be removed does not block the write.
  ::unlink((path + ".new").c_str());
  return platform::WriteFileAtomic(path, data, 0600);
}

platform::Status RemoveSecretFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathErr("remove", path, errno));
  return Ok();
}

bool IsNotExist(const platform::Error& err) {
  const auto* e = err.As<platform::ErrnoError>();
  return e != nullptr && e->Errno() == ENOENT;
}

}  // namespace kxshared::util
