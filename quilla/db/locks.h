// The locks of one open database: a read/write lock per collection, a fixed
// table of document stripes, and the file lock that keeps a second open (in
// this or another process) away from the database folder.
//
// Lock order: every lock set is taken as its collection locks in ascending
// name order, then its stripes in ascending number order. A document write
// holds its collection shared and its stripes exclusively; a collection-wide
// change holds the collection exclusively. Every wait ends with the caller's
// context; a wait given up leaves nothing held.
//
// Thread-safety: CtxRWMutex, LockHub and LockHandle are safe for concurrent
// use (a LockHandle by one holder at a time); FileLock belongs to its owner.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"

namespace quilla::db {

// A read/write lock whose waits honour a context. Shared takers get in only
// while no writer holds or waits for the lock (writer preference), so a
// stream of readers never starves a collection-wide change.
class CtxRWMutex {
 public:
  CtxRWMutex() = default;
  CtxRWMutex(const CtxRWMutex&) = delete;
  CtxRWMutex& operator=(const CtxRWMutex&) = delete;

  // Takes the lock without waiting; true on success.
  bool tryLock(bool exclusive);
  // Takes the lock, waiting until it is free or ctx ends (then ctx's error
  // and nothing held). The uncontended path makes one attempt and registers
  // nothing on the context.
  platform::Status lock(const platform::Ctx& ctx, bool exclusive);
  void unlock(bool exclusive);
  // Whether an exclusive taker is waiting (for tests and diagnostics).
  bool HasWaitingWriter();

 private:
  bool canTake(bool exclusive) const;

  std::mutex mu_;
  std::condition_variable cv_;
  bool writer_ = false;
  int32_t readers_ = 0;
  int32_t waitingWriters_ = 0;
};

// lockMuWithCtx / unlockMu as the write paths name them.
inline platform::Status lockMuWithCtx(const platform::Ctx& ctx, CtxRWMutex& mu, bool exclusive) {
  return mu.lock(ctx, exclusive);
}
inline void unlockMu(CtxRWMutex& mu, bool exclusive) { mu.unlock(exclusive); }

inline constexpr uint32_t kDefaultDocumentLockStripes = 16384;

// 32-bit FNV-1a over coll, the byte 0x1F, then id.
uint32_t fnv1aDocHash(std::string_view coll, std::string_view id);

class LockHub {
 public:
  // stripes must be a power of two (the database replaces other values).
  explicit LockHub(uint32_t stripes = kDefaultDocumentLockStripes);

  // The collection's lock, created on first use; concurrent first callers
  // all get the one stored first. Never removed.
  CtxRWMutex& collMutex(std::string_view coll);
  // FNV-1a(coll 0x1F id) AND (stripes - 1).
  uint32_t docStripeIdx(std::string_view coll, std::string_view id) const {
    return fnv1aDocHash(coll, id) & docStripeMask_;
  }
  CtxRWMutex& stripe(uint32_t idx) { return docs_[idx]; }
  uint32_t stripeCount() const { return docStripeMask_ + 1; }

 private:
  std::shared_mutex collsMu_;
  std::map<std::string, std::unique_ptr<CtxRWMutex>, std::less<>> colls_;
  std::unique_ptr<CtxRWMutex[]> docs_;
  uint32_t docStripeMask_;
};

struct CollectionLockEntry {
  std::string name;
  CtxRWMutex* mu = nullptr;
  bool exclusive = false;
};

struct StripeLockEntry {
  uint32_t idx = 0;
  bool exclusive = true;
};

// One lock set, taken together by lock and given back together by unlock.
// The lists must be sorted (collections by name, stripes by number) and hold
// no duplicates before lock; entries appended later (a transaction growing
// its set) are released in reverse order of the lists.
struct LockHandle {
  LockHub* hub = nullptr;
  std::vector<CollectionLockEntry> collLocks;
  std::vector<StripeLockEntry> stripeLocks;

  // Takes the whole set in list order; on failure nothing of it stays held
  // and the context's error is returned.
  platform::Status lock(const platform::Ctx& ctx);
  // Takes the whole set only when every lock is free at once; false (and
  // nothing held) otherwise.
  bool tryLock();
  // Releases stripes last to first, then collections last to first.
  void unlock();
};

// The exclusive lock of a database folder's lock file, held through an open
// handle (flock, which also conflicts between two opens in one process).
class FileLock {
 public:
  explicit FileLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  // Releases the lock (a failed close changes nothing for the lock: the
  // descriptor is gone either way).
  ~FileLock() = default;
  // Releases the lock by closing the handle; the file stays. Idempotent.
  platform::Status Unlock();

 private:
  platform::UniqueFd fd_;
};

// Creates the lock file (and its folder) empty.
platform::Status createLockFile(const std::string& path, uint32_t dirMode, uint32_t fileMode);
// Takes the exclusive lock on path, waiting at most timeout (negative: no
// limit). A lock held elsewhere for the whole wait gives "failed to lock
// file: lock timeout exceeded".
platform::Result<std::unique_ptr<FileLock>> tryToLock(const std::string& path,
                                                      std::chrono::nanoseconds timeout,
                                                      uint32_t dirMode, uint32_t fileMode);

}  // namespace quilla::db
