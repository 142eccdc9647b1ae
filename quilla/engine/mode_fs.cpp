#include "quilla/engine/mode_fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quilla::engine {
namespace {

using rocksdb::FileOptions;
using rocksdb::IODebugContext;
using rocksdb::IOOptions;
using rocksdb::IOStatus;

IOStatus Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) {
    return IOStatus::IOError("chmod " + path, std::strerror(errno));
  }
  return IOStatus::OK();
}

class ModeFS final : public rocksdb::FileSystemWrapper {
 public:
  ModeFS(const std::shared_ptr<rocksdb::FileSystem>& base, mode_t dirMode, mode_t fileMode)
      : FileSystemWrapper(base), dirMode_(dirMode), fileMode_(fileMode) {}

  const char* Name() const override { return "QuillaModeFS"; }

  IOStatus NewWritableFile(const std::string& f, const FileOptions& o,
                           std::unique_ptr<rocksdb::FSWritableFile>* r,
                           IODebugContext* dbg) override {
    IOStatus s = target()->NewWritableFile(f, o, r, dbg);
    return s.ok() ? Apply(f, r) : s;
  }
  IOStatus ReopenWritableFile(const std::string& f, const FileOptions& o,
                              std::unique_ptr<rocksdb::FSWritableFile>* r,
                              IODebugContext* dbg) override {
    IOStatus s = target()->ReopenWritableFile(f, o, r, dbg);
    return s.ok() ? Apply(f, r) : s;
  }
  IOStatus ReuseWritableFile(const std::string& f, const std::string& old, const FileOptions& o,
                             std::unique_ptr<rocksdb::FSWritableFile>* r,
                             IODebugContext* dbg) override {
    IOStatus s = target()->ReuseWritableFile(f, old, o, r, dbg);
    return s.ok() ? Apply(f, r) : s;
  }
  IOStatus NewRandomRWFile(const std::string& f, const FileOptions& o,
                           std::unique_ptr<rocksdb::FSRandomRWFile>* r,
                           IODebugContext* dbg) override {
    IOStatus s = target()->NewRandomRWFile(f, o, r, dbg);
    return s.ok() ? Apply(f, r) : s;
  }
  IOStatus CreateDir(const std::string& d, const IOOptions& o, IODebugContext* dbg) override {
    IOStatus s = target()->CreateDir(d, o, dbg);
    return s.ok() ? Chmod(d, dirMode_) : s;
  }
  IOStatus CreateDirIfMissing(const std::string& d, const IOOptions& o,
                              IODebugContext* dbg) override {
    struct stat st;
    bool existed = ::stat(d.c_str(), &st) == 0;
    IOStatus s = target()->CreateDirIfMissing(d, o, dbg);
    if (!s.ok() || existed) return s;
    return Chmod(d, dirMode_);
  }
  IOStatus LockFile(const std::string& f, const IOOptions& o, rocksdb::FileLock** l,
                    IODebugContext* dbg) override {
    IOStatus s = target()->LockFile(f, o, l, dbg);
    if (!s.ok()) return s;
    IOStatus m = Chmod(f, fileMode_);
    if (!m.ok()) {
      target()->UnlockFile(*l, o, dbg);
      *l = nullptr;
      return m;
    }
    return s;
  }

 private:
  template <class F>
  IOStatus Apply(const std::string& f, std::unique_ptr<F>* r) {
    IOStatus m = Chmod(f, fileMode_);
    if (!m.ok()) r->reset();
    return m;
  }

  mode_t dirMode_;
  mode_t fileMode_;
};

}  // namespace

std::shared_ptr<rocksdb::FileSystem> NewModeFS(std::shared_ptr<rocksdb::FileSystem> base,
                                               mode_t dirMode, mode_t fileMode) {
  mode_t d = dirMode & 0777;
  mode_t f = fileMode & 0777;
  if (dirMode == 0) d = 0755;
  if (fileMode == 0) f = 0666;
  return std::make_shared<ModeFS>(base, d, f);
}

}  // namespace quilla::engine
