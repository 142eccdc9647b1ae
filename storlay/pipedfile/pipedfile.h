// The piped streaming file: a File over one end of a pipe served by a
// backend's background task. On an upload the session writes into the pipe
// through a Spool while the task reads and stores the bytes; on a download
// the task writes the content into the pipe while the session reads.
//
// The Spool records which bytes it has received, settles the upload with the
// task exactly once (Commit or Abort), and lets the content written so far be
// read back while the upload is still open (ReopenContent), as long as it is
// gap-free: written sequentially, or by positioned writes that neither
// overlap nor mix with sequential ones, with at most 4096 pending ranges.
//
// Task contracts: an upload task reads the reader end sequentially until
// end-of-data or an error and closes the reader end with the storage's
// outcome (none on success); a read failing with ErrWriteAborted means the
// upload was aborted and must not be completed. A download task writes the
// content from the open offset into the writer end and closes it with the
// outcome.
//
// Thread-safety: Commit/Abort and Close/Abort run their body once even from
// different tasks; losers wait for the winner's outcome. The coverage is
// guarded by its own mutex; counters and flags are atomic.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storlay/pipedfile/pipe.h"
#include "storlay/vfs.h"

namespace storlay::pipedfile {

inline constexpr size_t kMaxPendingSpans = 4096;

// Which bytes of an upload have been written.
class Coverage {
 public:
  void NoteSequential(int64_t len, std::byte lastByte);
  void NoteAt(int64_t off, int64_t len, std::byte lastByte);
  // The gap-free content: (size, final byte) or nullopt.
  std::optional<std::pair<int64_t, std::byte>> Snapshot() const;

 private:
  struct Span {
    int64_t start, end;
  };
  void Note(int64_t off, int64_t len, std::byte lastByte);

  mutable std::mutex mu_;
  int64_t end_ = 0;
  std::vector<Span> ahead_;
  int64_t high_ = 0;
  std::byte last_{0};
  int64_t seq_ = 0;
  bool dirty_ = false, usedW_ = false, usedA_ = false;
};

class Spool : public std::enable_shared_from_this<Spool> {
 public:
  Spool(std::shared_ptr<PipeReader> r, std::shared_ptr<PipeWriter> w)
      : r_(std::move(r)), w_(std::move(w)) {}

  Result<size_t> Write(std::span<const std::byte> buf);
  Result<size_t> WriteAt(std::span<const std::byte> buf, int64_t off);
  // Closes the writer end and takes the task's outcome.
  Status Commit();
  // Makes the task give up; succeeds when it did.
  Status Abort();
  bool Aborted() const { return aborted_.load(); }
  // A reader over the content as it stands now (to be closed).
  Result<ReopenedContent> ReopenContent(const Ctx& ctx);

  const std::shared_ptr<PipeReader>& Reader() const { return r_; }

 private:
  Status Outcome() const { return err_ ? Status(platform::Fail(err_)) : platform::Ok(); }

  std::shared_ptr<PipeReader> r_;
  std::shared_ptr<PipeWriter> w_;
  Coverage cov_;
  std::once_flag once_;
  Error err_;
  std::atomic<bool> aborted_{false};
};

std::shared_ptr<Spool> NewSpool(std::shared_ptr<PipeReader> r, std::shared_ptr<PipeWriter> w);

class File final : public storlay::File, public ContentReopener, public Aborter {
 public:
  // A read-side file: position 0 is the content at offset.
  static std::unique_ptr<File> New(std::string path, std::shared_ptr<PipeReader> reader,
                                   int64_t offset, VirtualFSPtr vfs);
  // A write-side file feeding an upload task.
  static std::unique_ptr<File> NewWriter(std::string path, std::shared_ptr<PipeReader> reader,
                                         std::shared_ptr<PipeWriter> writer, VirtualFSPtr vfs);

  Result<size_t> Read(std::span<std::byte> buf) override;
  Result<size_t> ReadAt(std::span<std::byte> buf, int64_t off) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Result<FileInfo> Stat() override;
  Result<size_t> Write(std::span<const std::byte> buf) override;
  Result<size_t> WriteAt(std::span<const std::byte> buf, int64_t off) override;
  Status Close() override;
  Status Abort(const Error& cause) override;
  Result<ReopenedContent> ReopenContent(const Ctx& ctx) override;

  int64_t BytesRead() const { return bRead_.load(); }
  int64_t BytesWritten() const { return bWrit_.load(); }

 private:
  File() = default;
  void Log(Severity sev, const std::string& fn, const std::string& tag, const Error& err,
           std::vector<LogKV> kv, platform::TimePoint start = {}) const;

  platform::TimePoint tstart_;
  std::string pathInVfs_;
  std::shared_ptr<PipeReader> reader_;
  std::shared_ptr<PipeWriter> writer_;
  std::shared_ptr<Spool> spool_;
  int64_t offset_ = 0;
  VirtualFSPtr vfs_;
  std::atomic<int64_t> bRead_{0}, bWrit_{0};
  std::once_flag closeOnce_;
  Error closeErr_;
};

}  // namespace storlay::pipedfile
