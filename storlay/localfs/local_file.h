// Open local files and local listings of the local-disk backend.
//
// A LocalFile counts the bytes it reads and writes, can read back what it
// has written (content scanning), and can abort a write so that the disk is
// left as it was where possible: nothing when the open created, truncated or
// overwrote the file (or it was a staged upload); the old file at its old
// size when the write only appended.
//
// Thread-safety: counters, the low-water mark and the abort flag are
// atomic, so an abort may come from another task while a write is in
// flight: the abort waits for writes in flight to end, and every write that
// starts after it fails with ErrWriteAborted. Otherwise one task at a time.
#pragma once

#include <atomic>
#include <limits>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "storlay/vfs.h"

namespace storlay::localfs {

class LocalFS;

class LocalFile final : public File, public ContentReopener, public Aborter {
 public:
  // A read file positioned at offset; it owns fd from here on.
  LocalFile(std::string path, platform::UniqueFd fd, int64_t offset,
            std::shared_ptr<const LocalFS> fs);
  // A write file: flags as opened, whether the file existed before.
  static std::unique_ptr<LocalFile> NewWriter(std::string path, platform::UniqueFd fd,
                                              std::shared_ptr<const LocalFS> fs, int flags,
                                              bool existed, bool staged = false);
  ~LocalFile() override;

  Result<size_t> Read(std::span<std::byte> buf) override;
  Result<size_t> ReadAt(std::span<std::byte> buf, int64_t off) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Result<FileInfo> Stat() override;
  Result<size_t> Write(std::span<const std::byte> buf) override;
  Result<size_t> WriteAt(std::span<const std::byte> buf, int64_t off) override;
  Status Close() override;
  Result<ReopenedContent> ReopenContent(const Ctx& ctx) override;
  Status Abort(const Error& cause) override;

  int64_t BytesRead() const { return bRead_.load(); }
  int64_t BytesWritten() const { return bWrit_.load(); }

 private:
  void Log(Severity sev, const std::string& fn, const std::string& tag, const Error& err,
           std::vector<LogKV> kv, platform::TimePoint start = {}) const;
  void LowerWater(int64_t off);
  Error Out(const Error& err) const;

  platform::TimePoint tstart_;
  std::string pathInVfs_;
  // Writes hold fdMu_ shared while they run; Abort and Close hold it
  // exclusively, so an abort never closes the descriptor under a write and
  // judges the low-water mark only once the writes in flight have ended.
  mutable std::shared_mutex fdMu_;
  platform::UniqueFd fd_;
  int64_t offset_ = 0;
  std::shared_ptr<const LocalFS> fs_;
  std::atomic<int64_t> bRead_{0}, bWrit_{0};
  bool writes_ = false, readable_ = false, existed_ = false, appendOnly_ = false, staged_ = false;
  int64_t sizeAtOpen_ = 0;
  std::atomic<int64_t> pos_{0};
  std::atomic<int64_t> lowWater_{std::numeric_limits<int64_t>::max()};
  std::atomic<bool> aborted_{false};
};

// The listing of a local folder (or of the matches of a pattern), with
// staged-upload temporary names hidden, their leftovers swept, and link
// entries described by what they lead to under the backend's link policy.
Result<DirReaderPtr> NewLocalFsDirReaderContext(const Ctx& ctx,
                                                std::shared_ptr<const LocalFS> parent,
                                                const std::string& path);

// The folder's entries without temporary names; leftovers are removed.
Result<std::vector<FileInfo>> listVisible(const Ctx& ctx, const LocalFS* fs,
                                          const std::string& path);
void sweepLeftovers(const LocalFS* fs, const std::string& path,
                    const std::vector<std::string>& names);

// The lower-case hex digest of a file or of the bytes [from, to).
Result<std::string> getHashForLocalFS(const std::string& path, const std::string& algo,
                                      int64_t from, int64_t to);
// The total size of the non-folder entries below path.
Result<int64_t> treeSize(const Ctx& ctx, const std::string& path);
// Whether the error means another process holds the file.
bool isFileInUseError(const Error& err);

}  // namespace storlay::localfs
