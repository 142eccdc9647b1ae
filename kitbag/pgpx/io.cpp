#include "kitbag/pgpx/io.h"

#include <algorithm>
#include <cstring>

namespace kitbag::pgpx {

using platform::ErrEOF;
using platform::Fail;

Status WriteString(Writer& w, std::string_view data) {
  if (data.empty()) return platform::Ok();
  auto n = w.Write(AsBytes(data));
  if (!n) return Fail(n.error());
  return platform::Ok();
}

Result<std::string> ReadAll(Reader& r) { return ReadAtMost(r, SIZE_MAX); }

Result<std::string> ReadAtMost(Reader& r, size_t limit) {
  std::string out;
  size_t chunk = 32 * 1024;
  while (out.size() < limit) {
    size_t want = std::min(chunk, limit - out.size());
    size_t old = out.size();
    out.resize(old + want);
    auto n = r.Read(std::as_writable_bytes(std::span<char>(out.data() + old, want)));
    if (!n) {
      out.resize(old);
      if (n.error().Is(ErrEOF)) break;
      return Fail(n.error());
    }
    out.resize(old + *n);
    if (chunk < 1024 * 1024) chunk *= 2;
  }
  return out;
}

Result<size_t> StringReader::Read(std::span<std::byte> buf) {
  if (buf.empty()) return size_t{0};
  if (pos_ >= data_.size()) return Fail(ErrEOF);
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

BufReader::BufReader(Reader& inner, size_t size) : inner_(inner), size_(size) {}

Result<std::string_view> BufReader::Peek(size_t n) {
  if (pos_ > 0 && buf_.size() - pos_ < n) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  while (buf_.size() - pos_ < n && !eof_ && !sticky_) {
    size_t old = buf_.size();
    size_t want = std::max(n - (old - pos_), size_);
    buf_.resize(old + want);
    auto got = inner_.Read(std::as_writable_bytes(std::span<char>(buf_.data() + old, want)));
    if (!got) {
      buf_.resize(old);
      if (got.error().Is(ErrEOF)) {
        eof_ = true;
      } else {
        sticky_ = got.error();
      }
      break;
    }
    buf_.resize(old + *got);
  }
  size_t have = buf_.size() - pos_;
  if (have < n && sticky_ && have == 0) return Fail(sticky_);
  return std::string_view(buf_).substr(pos_, std::min(n, have));
}

void BufReader::Discard(size_t n) { pos_ += std::min(n, buf_.size() - pos_); }

Result<size_t> BufReader::Read(std::span<std::byte> buf) {
  if (buf.empty()) return size_t{0};
  if (pos_ < buf_.size()) {
    size_t n = std::min(buf.size(), buf_.size() - pos_);
    std::memcpy(buf.data(), buf_.data() + pos_, n);
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    return n;
  }
  if (sticky_) return Fail(sticky_);
  if (eof_) return Fail(ErrEOF);
  // Large reads go straight to the inner reader.
  if (buf.size() >= size_) return inner_.Read(buf);
  auto p = Peek(size_);
  if (!p) return Fail(p.error());
  if (p->empty()) return Fail(ErrEOF);
  return Read(buf);
}

}  // namespace kitbag::pgpx
