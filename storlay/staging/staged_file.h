// The staged file: an upload written under a temporary name and published
// over its target only when the writer closes it successfully. Closing
// publishes; aborting, or a failed close or publish, discards the temporary
// file and leaves the target exactly as it was. The first Close or Abort is
// the only one that acts; every later call returns its outcome.
//
// A failed upload must be aborted, never closed: Close means "the content is
// complete, publish it".
//
// Thread-safety: Close and Abort may be called from different tasks;
// reads and writes go to the wrapped file from one task at a time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "storlay/vfs.h"

namespace storlay::staging {

class File final : public storlay::File, public Unwrapper, public Aborter, public ContentReopener {
 public:
  File(FilePtr inner, std::function<Status()> publish, std::function<Status()> discard);

  bool Staged() const { return true; }
  storlay::File* Unwrap() override { return inner_.get(); }

  Result<size_t> Read(std::span<std::byte> buf) override { return inner_->Read(buf); }
  Result<size_t> ReadAt(std::span<std::byte> buf, int64_t off) override {
    return inner_->ReadAt(buf, off);
  }
  Result<int64_t> Seek(int64_t off, int whence) override { return inner_->Seek(off, whence); }
  Result<FileInfo> Stat() override { return inner_->Stat(); }
  Result<size_t> Write(std::span<const std::byte> buf) override { return inner_->Write(buf); }
  Result<size_t> WriteAt(std::span<const std::byte> buf, int64_t off) override {
    return inner_->WriteAt(buf, off);
  }
  Status Close() override;
  Status Abort(const Error& cause) override;
  Result<ReopenedContent> ReopenContent(const Ctx& ctx) override;

 private:
  Status Outcome() const { return err_ ? Status(platform::Fail(err_)) : platform::Ok(); }

  FilePtr inner_;
  std::function<Status()> publish_, discard_;
  std::once_flag once_;
  Error err_;
};

}  // namespace storlay::staging
