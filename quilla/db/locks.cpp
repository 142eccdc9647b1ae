#include "quilla/db/locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "quilla/db/db_errors.h"

namespace quilla::db {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// CtxRWMutex

bool CtxRWMutex::HasWaitingWriter() {
  std::lock_guard g(mu_);
  return waitingWriters_ > 0;
}

bool CtxRWMutex::canTake(bool exclusive) const {
  if (exclusive) return !writer_ && readers_ == 0;
  return !writer_ && waitingWriters_ == 0;
}

bool CtxRWMutex::tryLock(bool exclusive) {
  std::lock_guard g(mu_);
  if (!canTake(exclusive)) return false;
  if (exclusive) {
    writer_ = true;
  } else {
    ++readers_;
  }
  return true;
}

platform::Status CtxRWMutex::lock(const platform::Ctx& ctx, bool exclusive) {
  if (tryLock(exclusive)) return platform::Ok();
  if (ctx && ctx->Done().IsDone()) return platform::Fail(ctx->Err());

  // Wake this waiter when the context ends. Registered before the wait so
  // that an end between the registration and the wait is seen under mu_.
  uint64_t reg = 0;
  bool cancellable = ctx && &ctx->Done() != &platform::DoneSignal::Never();
  if (cancellable) {
    reg = ctx->Done().Register([this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
  }

  platform::Error err;
  {
    std::unique_lock l(mu_);
    if (exclusive) ++waitingWriters_;
    while (!canTake(exclusive)) {
      if (cancellable && ctx->Done().IsDone()) {
        err = ctx->Err();
        if (!err) err = platform::ErrCanceled;
        break;
      }
      cv_.wait(l);
    }
    if (exclusive) --waitingWriters_;
    if (!err) {
      if (exclusive) {
        writer_ = true;
      } else {
        ++readers_;
      }
    } else if (exclusive) {
      // Readers held back by this writer may go on now.
      cv_.notify_all();
    }
  }
  if (cancellable && reg != 0) ctx->Done().Unregister(reg);
  if (err) return platform::Fail(err);
  return platform::Ok();
}

void CtxRWMutex::unlock(bool exclusive) {
  std::lock_guard g(mu_);
  if (exclusive) {
    writer_ = false;
  } else if (readers_ > 0) {
    --readers_;
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------------------
// LockHub

uint32_t fnv1aDocHash(std::string_view coll, std::string_view id) {
  uint32_t h = 0x811C9DC5u;
  auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 0x01000193u;
  };
  for (char c : coll) mix(static_cast<unsigned char>(c));
  mix(0x1F);
  for (char c : id) mix(static_cast<unsigned char>(c));
  return h;
}

LockHub::LockHub(uint32_t stripes)
    : docs_(std::make_unique<CtxRWMutex[]>(stripes)), docStripeMask_(stripes - 1) {}

CtxRWMutex& LockHub::collMutex(std::string_view coll) {
  {
    std::shared_lock r(collsMu_);
    if (auto it = colls_.find(coll); it != colls_.end()) return *it->second;
  }
  std::unique_lock w(collsMu_);
  auto [it, inserted] = colls_.try_emplace(std::string(coll), nullptr);
  if (inserted) it->second = std::make_unique<CtxRWMutex>();
  return *it->second;
}

// ---------------------------------------------------------------------------
// LockHandle

platform::Status LockHandle::lock(const platform::Ctx& ctx) {
  for (size_t i = 0; i < collLocks.size(); ++i) {
    if (auto st = collLocks[i].mu->lock(ctx, collLocks[i].exclusive); !st) {
      for (size_t j = i; j-- > 0;) collLocks[j].mu->unlock(collLocks[j].exclusive);
      return st;
    }
  }
  for (size_t i = 0; i < stripeLocks.size(); ++i) {
    auto& s = stripeLocks[i];
    if (auto st = hub->stripe(s.idx).lock(ctx, s.exclusive); !st) {
      for (size_t j = i; j-- > 0;) hub->stripe(stripeLocks[j].idx).unlock(stripeLocks[j].exclusive);
      for (auto& c : collLocks) c.mu->unlock(c.exclusive);
      return st;
    }
  }
  return platform::Ok();
}

bool LockHandle::tryLock() {
  for (size_t i = 0; i < collLocks.size(); ++i) {
    if (!collLocks[i].mu->tryLock(collLocks[i].exclusive)) {
      for (size_t j = i; j-- > 0;) collLocks[j].mu->unlock(collLocks[j].exclusive);
      return false;
    }
  }
  for (size_t i = 0; i < stripeLocks.size(); ++i) {
    if (!hub->stripe(stripeLocks[i].idx).tryLock(stripeLocks[i].exclusive)) {
      for (size_t j = i; j-- > 0;) hub->stripe(stripeLocks[j].idx).unlock(stripeLocks[j].exclusive);
      for (auto& c : collLocks) c.mu->unlock(c.exclusive);
      return false;
    }
  }
  return true;
}

void LockHandle::unlock() {
  for (size_t j = stripeLocks.size(); j-- > 0;) {
    hub->stripe(stripeLocks[j].idx).unlock(stripeLocks[j].exclusive);
  }
  for (size_t j = collLocks.size(); j-- > 0;) collLocks[j].mu->unlock(collLocks[j].exclusive);
}

// ---------------------------------------------------------------------------
// Folder lock

namespace {

mode_t effectiveMode(uint32_t mode, mode_t def) {
  return mode == 0 ? def : static_cast<mode_t>(mode & 07777);
}

platform::Error osError(std::string_view what, int e) {
  return platform::errors::New(std::string(what) + ": " + std::strerror(e));
}

}  // namespace

platform::Status FileLock::Unlock() {
  if (auto st = fd_.Close(); !st) {
    return platform::Fail(platform::errors::Wrap(st.error(), "close lock file"));
  }
  return platform::Ok();
}

platform::Status createLockFile(const std::string& path, uint32_t dirMode, uint32_t fileMode) {
  fs::path p = fs::path(path).lexically_normal();
  fs::path dir = p.parent_path();
  std::error_code ec;
  if (!dir.empty() && !fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) {
      return platform::Fail(
          wrapErr(platform::errors::New(ec.message()), "failed to create lock file directory"));
    }
    ::chmod(dir.c_str(), effectiveMode(dirMode, 0755));
  }
  platform::UniqueFd fd(
      ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, effectiveMode(fileMode, 0666)));
  if (!fd) return platform::Fail(wrapErr(osError("open", errno), "failed to create lock file"));
  // The empty file is all that is wanted; a failed close of it loses nothing.
  fd.Reset();
  return platform::Ok();
}

platform::Result<std::unique_ptr<FileLock>> tryToLock(const std::string& path,
                                                      std::chrono::nanoseconds timeout,
                                                      uint32_t dirMode, uint32_t fileMode) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    if (auto st = createLockFile(path, dirMode, fileMode); !st) return platform::Fail(st.error());
  }
  platform::UniqueFd held(
      ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, effectiveMode(fileMode, 0666)));
  if (!held) return platform::Fail(wrapErr(osError("open", errno), "failed to lock file"));
  const int fd = held.Get();
  auto lockOwner = std::make_unique<FileLock>(std::move(held));

  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lockOwner;
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK)
      return platform::Fail(wrapErr(osError("flock", e), "failed to lock file"));
    auto now = std::chrono::steady_clock::now();
    if (timeout >= std::chrono::nanoseconds::zero() && now >= deadline) {
      return platform::Fail(
          wrapErr(platform::errors::New("lock timeout exceeded"), "failed to lock file"));
    }
    auto step = std::chrono::nanoseconds(std::chrono::milliseconds(5));
    if (timeout >= std::chrono::nanoseconds::zero()) step = std::min(step, deadline - now);
    std::this_thread::sleep_for(step);
  }
}

}  // namespace quilla::db
