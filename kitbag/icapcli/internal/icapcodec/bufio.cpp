#include "kitbag/icapcli/internal/icapcodec/bufio.h"

#include <algorithm>
#include <cstring>

namespace kitbag::icapcli::icapcodec {

using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

Result<size_t> BufReader::Read(std::span<std::byte> out) {
  if (out.empty()) return size_t{0};
  if (r_ == w_) {
    if (out.size() >= buf_.size()) {
      auto n = src_.Read(out);
      if (n && *n == 0) return Fail(ErrNoProgress);
      return n;
    }
    Reset();
    if (auto st = Fill(); !st) return Fail(st.error());
  }
  size_t n = std::min(out.size(), w_ - r_);
  std::memcpy(out.data(), buf_.data() + r_, n);
  r_ += n;
  return n;
}

Status BufReader::Fill() {
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (w_ == buf_.size()) return Fail(ErrNoProgress);
  auto n = src_.Read(std::span<std::byte>(buf_).subspan(w_));
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(ErrNoProgress);
  w_ += *n;
  return Ok();
}

Status BufWriter::Write(std::span<const std::byte> data) {
  if (err_) return Fail(err_);
  while (data.size() > buf_.size() - n_) {
    if (n_ == 0) {
      if (auto st = dst_.Write(data); !st) {
        err_ = st.error();
        return st;
      }
      return Ok();
    }
    size_t k = buf_.size() - n_;
    std::memcpy(buf_.data() + n_, data.data(), k);
    n_ += k;
    data = data.subspan(k);
    if (auto st = Flush(); !st) return st;
  }
  std::memcpy(buf_.data() + n_, data.data(), data.size());
  n_ += data.size();
  return Ok();
}

Status BufWriter::Flush() {
  if (err_) return Fail(err_);
  if (n_ == 0) return Ok();
  if (auto st = dst_.Write(std::span<const std::byte>(buf_).first(n_)); !st) {
    err_ = st.error();
    return st;
  }
  n_ = 0;
  return Ok();
}

Result<size_t> MemReader::Read(std::span<std::byte> buf) {
  if (buf.empty()) return size_t{0};
  if (data_.empty()) return Fail(platform::ErrEOF);
  size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

}  // namespace kitbag::icapcli::icapcodec
