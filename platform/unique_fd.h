// The owner of one file descriptor: closes it when destroyed, moves but
// never copies, so a descriptor is closed exactly once.
//
// Thread-safety: requires external synchronisation; Get may be read from
// several threads while nobody resets or moves the owner.
#pragma once

#include <utility>

#include "platform/error_core.h"

namespace platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (its close error is not reported) and holds fd.
  void Reset(int fd = -1);
  // Closes the held descriptor and reports the close error ("close: ..."),
  // which for a written file can be the first sign of a failed write.
  Status Close();

 private:
  int fd_ = -1;
};

}  // namespace platform
