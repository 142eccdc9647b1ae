#include "quilla/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quilla {

platform::Result<size_t> StringReader::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  if (pos_ >= data_.size()) return platform::Fail(platform::ErrEOF);
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

platform::Status FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Fail(platform::errors::New(std::string("write: ") + std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return platform::Ok();
}

platform::Result<size_t> FdReader::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Fail(platform::errors::New(std::string("read: ") + std::strerror(errno)));
    }
    if (n == 0) return platform::Fail(platform::ErrEOF);
    return static_cast<size_t>(n);
  }
}

}  // namespace quilla
