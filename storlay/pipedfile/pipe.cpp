#include "storlay/pipedfile/pipe.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "kitbag/oserror.h"
#include "platform/unique_fd.h"

namespace storlay::pipedfile {

using platform::Fail;
using platform::Ok;

class PipeCore {
 public:
  explicit PipeCore(platform::UniqueFd fd) : fd_(std::move(fd)) {}

  Result<size_t> Write(std::span<const std::byte> buf, std::optional<int64_t> at) {
    std::unique_lock lk(mu_);
    if (wClosed_) return Fail(ErrClosedPipe);
    cv_.wait(lk, [&] { return rClosed_ || wClosed_ || asked_ > contig_; });
    if (rClosed_) return Fail(rErr_);
    if (wClosed_) return Fail(ErrClosedPipe);
    int64_t off = at ? *at : wpos_;
    if (!at) wpos_ += static_cast<int64_t>(buf.size());
    lk.unlock();
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::pwrite(fd_.Get(), buf.data() + done, buf.size() - done,
                           off + static_cast<int64_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(kitbag::Errno(errno));
      }
      done += static_cast<size_t>(n);
    }
    lk.lock();
    Cover(off, off + static_cast<int64_t>(done));
    cv_.notify_all();
    return done;
  }

  Result<size_t> Read(std::span<std::byte> buf, std::optional<int64_t> at) {
    if (buf.empty()) return size_t{0};
    std::unique_lock lk(mu_);
    if (rClosed_) return Fail(ErrClosedPipe);
    int64_t off = at ? *at : rpos_;
    int64_t need = off + static_cast<int64_t>(buf.size()) + 1;
    if (need > asked_) {
      asked_ = need;
      cv_.notify_all();
    }
    cv_.wait(lk, [&] { return rClosed_ || wClosed_ || contig_ >= need; });
    if (rClosed_) return Fail(ErrClosedPipe);
    size_t want = buf.size();
    if (contig_ < need) {  // the writer is closed: deliver what exists
      int64_t avail = contig_ - off;
      if (avail <= 0) return Fail(wErr_ ? wErr_ : platform::ErrEOF);
      want = static_cast<size_t>(std::min<int64_t>(avail, static_cast<int64_t>(want)));
    }
    if (!at) rpos_ += static_cast<int64_t>(want);
    lk.unlock();
    size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd_.Get(), buf.data() + got, want - got, off + static_cast<int64_t>(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(kitbag::Errno(errno));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  }

  void CloseReader(Error err) {
    std::lock_guard lk(mu_);
    if (rClosed_) return;
    rClosed_ = true;
    rErr_ = err ? err : platform::ErrEOF;
    cv_.notify_all();
  }

  void CloseWriter(Error err) {
    std::unique_lock lk(mu_);
    if (!wClosed_) {
      wClosed_ = true;
      wErr_ = err;
      cv_.notify_all();
    }
    cv_.wait(lk, [&] { return rClosed_; });
  }

  Error WaitReaderClosed() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return rClosed_; });
    return rErr_;
  }

 private:
  // Records [s, e) as written and extends the gap-free prefix.
  void Cover(int64_t s, int64_t e) {
    if (e <= s) return;
    high_ = std::max(high_, e);
    if (s <= contig_) {
      contig_ = std::max(contig_, e);
    } else {
      auto [it, inserted] = spans_.try_emplace(s, e);
      if (!inserted) it->second = std::max(it->second, e);
    }
    while (!spans_.empty() && spans_.begin()->first <= contig_) {
      contig_ = std::max(contig_, spans_.begin()->second);
      spans_.erase(spans_.begin());
    }
  }

  platform::UniqueFd fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, int64_t> spans_;
  int64_t contig_ = 0, high_ = 0, asked_ = 0, wpos_ = 0, rpos_ = 0;
  bool wClosed_ = false, rClosed_ = false;
  Error wErr_, rErr_;
};

Result<size_t> PipeReader::Read(std::span<std::byte> buf) { return c_->Read(buf, std::nullopt); }
Result<size_t> PipeReader::ReadAt(std::span<std::byte> buf, int64_t off) {
  return c_->Read(buf, off);
}
Status PipeReader::Close(Error err) {
  c_->CloseReader(std::move(err));
  return Ok();
}

Result<size_t> PipeWriter::Write(std::span<const std::byte> buf) {
  return c_->Write(buf, std::nullopt);
}
Result<size_t> PipeWriter::WriteAt(std::span<const std::byte> buf, int64_t off) {
  return c_->Write(buf, off);
}
Status PipeWriter::Close(Error err) {
  c_->CloseWriter(std::move(err));
  return Ok();
}
Error PipeWriter::WaitReaderClosed() { return c_->WaitReaderClosed(); }

Result<std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>>> NewPipe() {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  if (ec) dir = "/tmp";
  platform::UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd) {
    std::string tmpl = dir + "/kx-pipe-XXXXXX";
    fd.Reset(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!fd) return Fail(kitbag::PathErr("open", dir, errno));
    ::unlink(tmpl.c_str());
  }
  auto core = std::make_shared<PipeCore>(std::move(fd));
  return std::make_pair(std::make_shared<PipeReader>(core), std::make_shared<PipeWriter>(core));
}

}  // namespace storlay::pipedfile
