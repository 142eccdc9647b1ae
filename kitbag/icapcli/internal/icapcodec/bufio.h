// Byte sources and sinks with buffering, the shape the ICAP codec reads from
// and writes to.
//
// A ByteReader's Read returns at least one byte, platform::ErrEOF at the
// end of the stream, or another error (never 0 bytes without an error for
// a non-empty buffer). A ByteWriter writes everything or fails.
//
// Thread-safety: none; each object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace kitbag::icapcli::icapcodec {

// "icap: the source returned no data": a ByteReader broke its contract.
inline const platform::Error ErrNoProgress =
    platform::Error::Sentinel("icap: the source returned no data");

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual platform::Result<size_t> Read(std::span<std::byte> buf) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual platform::Status Write(std::span<const std::byte> data) = 0;
};

inline std::span<const std::byte> AsBytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// Reads from a source through a fixed buffer. Read makes at most one read
// of the source per call; reads of at least the buffer's size bypass the
// buffer when it is empty.
class BufReader final : public ByteReader {
 public:
  BufReader(ByteReader& src, size_t size) : src_(src), buf_(size) {}
  BufReader(const BufReader&) = delete;
  BufReader& operator=(const BufReader&) = delete;

  platform::Result<size_t> Read(std::span<std::byte> out) override;
  // The bytes buffered and not yet consumed.
  std::span<const std::byte> Buffered() const {
    return std::span<const std::byte>(buf_).subspan(r_, w_ - r_);
  }
  void Consume(size_t n) { r_ += n; }
  // One read of the source into the free part of the buffer (unconsumed
  // bytes are moved to the front first). Fails with the source's error, or
  // ErrNoProgress when the buffer is full of unconsumed bytes.
  platform::Status Fill();
  // Drops every buffered byte.
  void Reset() { r_ = w_ = 0; }

 private:
  ByteReader& src_;
  std::vector<std::byte> buf_;
  size_t r_ = 0, w_ = 0;
};

// Collects writes in a fixed buffer and passes them on when it is full or
// on Flush. A write larger than the free space with nothing buffered goes
// straight to the sink. The first failure is kept: every later Write and
// Flush returns it.
class BufWriter final : public ByteWriter {
 public:
  BufWriter(ByteWriter& dst, size_t size) : dst_(dst), buf_(size) {}
  BufWriter(const BufWriter&) = delete;
  BufWriter& operator=(const BufWriter&) = delete;

  platform::Status Write(std::span<const std::byte> data) override;
  platform::Status Write(std::string_view s) { return Write(AsBytes(s)); }
  platform::Status Flush();
  size_t Buffered() const { return n_; }
  // Drops buffered bytes and a kept failure.
  void Reset() {
    n_ = 0;
    err_ = platform::Error();
  }

 private:
  ByteWriter& dst_;
  std::vector<std::byte> buf_;
  size_t n_ = 0;
  platform::Error err_;
};

// A ByteReader over bytes in memory (not copied: they must outlive it).
class MemReader final : public ByteReader {
 public:
  explicit MemReader(std::string_view data) : data_(data) {}
  platform::Result<size_t> Read(std::span<std::byte> buf) override;

 private:
  std::string_view data_;
};

}  // namespace kitbag::icapcli::icapcodec
