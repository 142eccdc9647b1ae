#include "kitbag/oserror.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kitbag {

std::string SysError::Message() const {
  char buf[256];
  const char* s = strerror_r(code_, buf, sizeof buf);
  std::string text = s ? s : ("errno " + std::to_string(code_));
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

bool SysError::Is(const Error& target) const {
  if (target == ErrNotExist) return code_ == ENOENT;
  if (target == ErrExist) return code_ == EEXIST || code_ == ENOTEMPTY;
  if (target == ErrPermission) return code_ == EACCES || code_ == EPERM;
  if (target == ErrTooManyLinks) return code_ == ELOOP;
  return false;
}

bool SysError::Timeout() const { return code_ == ETIMEDOUT || code_ == EAGAIN; }

Error Errno(int code) {
  if (code == 0) return Error();
  return Error(std::make_shared<SysError>(code));
}

Error PathErr(std::string op, std::string path, int code) {
  return PathErr(std::move(op), std::move(path), Errno(code));
}

Error PathErr(std::string op, std::string path, Error cause) {
  return Error(std::make_shared<PathError>(std::move(op), std::move(path), std::move(cause)));
}

Error LinkErr(std::string op, std::string oldPath, std::string newPath, int code) {
  return Error(std::make_shared<LinkError>(std::move(op), std::move(oldPath), std::move(newPath),
                                           Errno(code)));
}

Error CloseFile(platform::UniqueFd& fd, std::string path) {
  int f = fd.Release();
  if (f < 0 || ::close(f) == 0 || errno == EINTR) return Error();
  return PathErr("close", std::move(path), errno);
}

int ErrnoOf(const Error& err) {
  const SysError* s = err.As<SysError>();
  return s ? s->Code() : 0;
}

}  // namespace kitbag
