#include "platform/unique_fd.h"

#include <unistd.h>

#include <cerrno>

#include "platform/net.h"

namespace platform {

void UniqueFd::Reset(int fd) {
  int old = std::exchange(fd_, fd);
  // Nothing can be done about a failed close of a descriptor being dropped;
  // callers that care use Close().
  if (old >= 0) ::close(old);
}

Status UniqueFd::Close() {
  int old = Release();
  if (old < 0) return Ok();
  if (::close(old) != 0 && errno != EINTR) return Fail(ErrnoErr(errno, "close"));
  return Ok();
}

}  // namespace platform
