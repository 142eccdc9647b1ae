#include "storlay/pipedfile/pipedfile.h"

#include <algorithm>

namespace storlay::pipedfile {

using platform::Fail;
using platform::Ok;

// -------------------------------------------------------------- coverage

void Coverage::NoteSequential(int64_t len, std::byte lastByte) {
  std::lock_guard lk(mu_);
  usedW_ = true;
  if (usedA_) dirty_ = true;
  int64_t off = seq_;
  seq_ += len;
  Note(off, len, lastByte);
}

void Coverage::NoteAt(int64_t off, int64_t len, std::byte lastByte) {
  std::lock_guard lk(mu_);
  usedA_ = true;
  if (usedW_) dirty_ = true;
  Note(off, len, lastByte);
}

void Coverage::Note(int64_t off, int64_t len, std::byte lastByte) {
  int64_t e = off + len;
  if (e >= high_) {
    high_ = e;
    last_ = lastByte;
  }
  if (dirty_) return;
  if (off < end_) {
    dirty_ = true;  // over bytes already in the prefix
    return;
  }
  auto it = std::partition_point(ahead_.begin(), ahead_.end(),
                                 [off](const Span& s) { return s.end <= off; });
  if (it != ahead_.end() && it->start < e) {
    dirty_ = true;  // overlaps a range already written
    return;
  }
  if (off == end_) {
    end_ = e;
    size_t k = 0;
    while (k < ahead_.size() && ahead_[k].start == end_) end_ = ahead_[k++].end;
    ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<std::ptrdiff_t>(k));
    return;
  }
  if (ahead_.size() >= kMaxPendingSpans) {
    dirty_ = true;
    return;
  }
  ahead_.insert(it, Span{off, e});
}

std::optional<std::pair<int64_t, std::byte>> Coverage::Snapshot() const {
  std::lock_guard lk(mu_);
  if (!dirty_ && ahead_.empty() && high_ == end_) return std::make_pair(end_, last_);
  return std::nullopt;
}

// ----------------------------------------------------------------- spool

std::shared_ptr<Spool> NewSpool(std::shared_ptr<PipeReader> r, std::shared_ptr<PipeWriter> w) {
  return std::make_shared<Spool>(std::move(r), std::move(w));
}

Result<size_t> Spool::Write(std::span<const std::byte> buf) {
  if (aborted_) return Fail(ErrWriteAborted);
  Result<size_t> n = w_->Write(buf);
  if (n && *n > 0) cov_.NoteSequential(static_cast<int64_t>(*n), buf[*n - 1]);
  return n;
}

Result<size_t> Spool::WriteAt(std::span<const std::byte> buf, int64_t off) {
  if (aborted_) return Fail(ErrWriteAborted);
  Result<size_t> n = w_->WriteAt(buf, off);
  if (n && *n > 0) cov_.NoteAt(off, static_cast<int64_t>(*n), buf[*n - 1]);
  return n;
}

Status Spool::Commit() {
  std::call_once(once_, [this] {
    if (auto st = w_->Close(); !st) {
      err_ = st.error();
      return;
    }
    Error rerr = w_->WaitReaderClosed();
    if (rerr && !rerr.Is(platform::ErrEOF)) err_ = rerr;
  });
  return Outcome();
}

Status Spool::Abort() {
  std::call_once(once_, [this] {
    aborted_ = true;
    (void)w_->Close(ErrWriteAborted);
    Error rerr = w_->WaitReaderClosed();
    if (!rerr || rerr.Is(platform::ErrEOF))
      err_ = platform::errors::New(
          "the storage finished the upload although it was aborted, the content was committed");
  });
  return Outcome();
}

namespace {

// What the read-back shares with its cancellation hook.
struct ReadBackState {
  std::shared_ptr<Spool> spool;
  std::atomic<bool> reading{false};
};

class SpoolReader final : public ReadCloser {
 public:
  SpoolReader(std::shared_ptr<ReadBackState> st, Ctx ctx, int64_t size, std::byte last)
      : st_(std::move(st)), ctx_(std::move(ctx)), size_(size), last_(last) {
    auto state = st_;
    stop_ = platform::AfterFunc(ctx_, [state] {
      if (state->reading) (void)state->spool->Abort();
    });
  }
  ~SpoolReader() override { (void)Close(); }

  Result<size_t> Read(std::span<std::byte> buf) override {
    if (buf.empty()) return size_t{0};
    if (pos_ >= size_) return Fail(platform::ErrEOF);
    if (pos_ == size_ - 1) {
      // The final byte comes from the snapshot: a pipe read that reached the
      // last written byte would wait for more or for the writer's close.
      buf[0] = last_;
      ++pos_;
      return size_t{1};
    }
    if (Error e = Done()) return Fail(e);
    size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - 1 - pos_));
    st_->reading = true;
    if (Error e = Done()) {
      st_->reading = false;
      return Fail(e);
    }
    Result<size_t> n = st_->spool->Reader()->ReadAt(buf.first(want), pos_);
    if (n) pos_ += static_cast<int64_t>(*n);
    st_->reading = false;
    if (n && *n > 0) return n;
    Error err = n ? Error() : n.error();
    if (!err || err.Is(platform::ErrEOF)) err = platform::ErrUnexpectedEOF;
    return Fail(platform::errors::Errorf("reading the upload back: %w", err));
  }

  Status Close() override {
    if (stop_) {
      stop_();
      stop_ = nullptr;
    }
    return Ok();
  }

 private:
  Error Done() const { return ctx_->Err() ? ctx_->Cause() : Error(); }

  std::shared_ptr<ReadBackState> st_;
  Ctx ctx_;
  std::function<bool()> stop_;
  int64_t size_;
  std::byte last_;
  int64_t pos_ = 0;
};

}  // namespace

Result<ReopenedContent> Spool::ReopenContent(const Ctx& ctxIn) {
  if (aborted_) return Fail(ErrWriteAborted);
  auto snap = cov_.Snapshot();
  if (!snap) return Fail(ErrContentHasGaps);
  Ctx ctx = ctxIn ? ctxIn : platform::Background();
  auto st = std::make_shared<ReadBackState>();
  st->spool = shared_from_this();
  return ReopenedContent{std::make_unique<SpoolReader>(st, ctx, snap->first, snap->second),
                         snap->first};
}

// ------------------------------------------------------------------ File

std::unique_ptr<File> File::New(std::string path, std::shared_ptr<PipeReader> reader,
                                int64_t offset, VirtualFSPtr vfs) {
  std::unique_ptr<File> f(new File());
  f->tstart_ = platform::Clock::now();
  f->pathInVfs_ = std::move(path);
  f->reader_ = std::move(reader);
  f->offset_ = offset;
  f->vfs_ = std::move(vfs);
  return f;
}

std::unique_ptr<File> File::NewWriter(std::string path, std::shared_ptr<PipeReader> reader,
                                      std::shared_ptr<PipeWriter> writer, VirtualFSPtr vfs) {
  std::unique_ptr<File> f(new File());
  f->tstart_ = platform::Clock::now();
  f->pathInVfs_ = std::move(path);
  f->writer_ = writer;
  f->spool_ = NewSpool(std::move(reader), std::move(writer));
  f->vfs_ = std::move(vfs);
  return f;
}

void File::Log(Severity sev, const std::string& fn, const std::string& tag, const Error& err,
               std::vector<LogKV> kv, platform::TimePoint start) const {
  if (vfs_) vfs_->Log(sev, vfs_->SvcName(), fn, tag, err, start, 0, 0, kv);
}

Result<size_t> File::Read(std::span<std::byte> buf) {
  if (!reader_) return Fail(platform::errors::New("unable to read from this cloud file"));
  Result<size_t> n = reader_->Read(buf);
  if (n) bRead_ += static_cast<int64_t>(*n);
  return n;
}

Result<size_t> File::ReadAt(std::span<std::byte> buf, int64_t off) {
  if (!reader_) return Fail(platform::errors::New("unable to read from this cloud file"));
  Result<size_t> n = reader_->ReadAt(buf, off);
  if (n) bRead_ += static_cast<int64_t>(*n);
  return n;
}

Result<size_t> File::Write(std::span<const std::byte> buf) {
  if (!spool_) return Fail(platform::errors::New("unable to write to this cloud file"));
  Result<size_t> n = spool_->Write(buf);
  if (n) bWrit_ += static_cast<int64_t>(*n);
  return n;
}

Result<size_t> File::WriteAt(std::span<const std::byte> buf, int64_t off) {
  if (!spool_) return Fail(platform::errors::New("unable to write to this cloud file"));
  Result<size_t> n = spool_->WriteAt(buf, off);
  if (n) bWrit_ += static_cast<int64_t>(*n);
  return n;
}

Result<int64_t> File::Seek(int64_t offset, int whence) {
  if (reader_ && whence == 0 && offset == offset_) {
    Log(Severity::Debug, "file.Seek", "ok", Error(), {LKV("path", pathInVfs_)});
    return offset_;
  }
  Log(Severity::Error, "file.Seek", "fail", ErrNotSupported, {LKV("path", pathInVfs_)});
  return Fail(ErrNotSupported);
}

Result<FileInfo> File::Stat() {
  if (!vfs_) return Fail(ErrNotSupported);
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), std::chrono::seconds(30));
  auto r = vfs_->Stat(ctx, pathInVfs_);
  cancel();
  return r;
}

Status File::Close() {
  std::call_once(closeOnce_, [this] {
    std::vector<LogKV> kv = {LKV("path", pathInVfs_), LKV("bytesRead", bRead_.load()),
                             LKV("bytesWritten", bWrit_.load())};
    if (!spool_) {
      auto st = reader_->Close();
      if (!st) {
        closeErr_ = st.error();
        Log(Severity::Error, "file.Close", "reader.Close", closeErr_, kv);
      } else {
        Log(Severity::Debug, "file.Close", "reader.Close", Error(), kv);
      }
      return;
    }
    auto st = spool_->Commit();
    if (!st) {
      closeErr_ = st.error();
      Log(Severity::Error, "file.Close", "upload", closeErr_, kv);
    } else {
      Log(Severity::Debug, "file.Close", "writer.Close", Error(), kv);
    }
  });
  return closeErr_ ? Status(Fail(closeErr_)) : Ok();
}

Status File::Abort(const Error& cause) {
  if (!spool_) return Close();
  std::call_once(closeOnce_, [this, &cause] {
    auto st = spool_->Abort();
    if (!st) closeErr_ = st.error();
    Log(closeErr_ ? Severity::Error : Severity::Info, "file.Abort", "aborted", closeErr_,
        {LKV("path", pathInVfs_), LKV("cause", cause ? cause.Message() : std::string()),
         LKV("bytesWritten", bWrit_.load())},
        tstart_);
  });
  return closeErr_ ? Status(Fail(closeErr_)) : Ok();
}

Result<ReopenedContent> File::ReopenContent(const Ctx& ctx) {
  if (!spool_) return Fail(ErrNotSupported);
  return spool_->ReopenContent(ctx);
}

}  // namespace storlay::pipedfile
