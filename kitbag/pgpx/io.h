// Byte streams the OpenPGP operations read from and write to, with the few
// adapters they need: memory readers and writers, a buffered reader that can
// look ahead, and whole-stream reads with a limit.
//
// Thread-safety: a stream belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace kitbag::pgpx {

using platform::Error;
using platform::Result;
using platform::Status;

// A source of bytes. Read returns some bytes (never 0 for a non-empty
// buffer), platform::ErrEOF at the end, or another error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<std::byte> buf) = 0;
};

// A source that can start again from its first byte.
class ReadSeeker : public Reader {
 public:
  virtual Status Rewind() = 0;
};

// A sink of bytes. Write takes all bytes or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> Write(std::span<const std::byte> buf) = 0;
};

inline std::span<const std::byte> AsBytes(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}
inline std::string_view AsText(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Writes all of data to w.
Status WriteString(Writer& w, std::string_view data);

// Reads r to its end.
Result<std::string> ReadAll(Reader& r);
// Reads up to limit bytes and stops there without reading further; a
// shorter stream is returned whole. Callers that must refuse longer input
// ask for limit + 1 bytes and compare.
Result<std::string> ReadAtMost(Reader& r, size_t limit);

// Reads a byte string; seekable. The reader does not own the bytes unless
// constructed from a std::string rvalue.
class StringReader : public ReadSeeker {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  explicit StringReader(const char* data) : data_(data) {}
  explicit StringReader(std::string&& data) : owned_(std::move(data)), data_(owned_) {}
  StringReader(const StringReader&) = delete;
  StringReader& operator=(const StringReader&) = delete;

  Result<size_t> Read(std::span<std::byte> buf) override;
  Status Rewind() override {
    pos_ = 0;
    return platform::Ok();
  }

 private:
  std::string owned_;
  std::string_view data_;
  size_t pos_ = 0;
};

// Appends everything written to a string the caller owns.
class StringWriter : public Writer {
 public:
  explicit StringWriter(std::string* out) : out_(out) {}
  Result<size_t> Write(std::span<const std::byte> buf) override {
    out_->append(AsText(buf));
    return buf.size();
  }

 private:
  std::string* out_;
};

// A reader with a look-ahead buffer. Peek(n) makes up to n bytes available
// without consuming them (fewer only at the end of the input).
class BufReader : public Reader {
 public:
  static constexpr size_t kDefaultSize = 8192;
  // The inner reader must outlive this one.
  explicit BufReader(Reader& inner, size_t size = kDefaultSize);

  // Bytes still buffered plus what the inner reader gives, up to n. An error
  // of the inner reader other than the end is returned.
  Result<std::string_view> Peek(size_t n);
  // Drops n buffered bytes (n at most what Peek returned).
  void Discard(size_t n);
  Result<size_t> Read(std::span<std::byte> buf) override;
  size_t Size() const { return size_; }

 private:
  Reader& inner_;
  size_t size_;
  std::string buf_;
  size_t pos_ = 0;
  Error sticky_;  // an inner error met while filling; returned once the buffer is drained
  bool eof_ = false;
};

}  // namespace kitbag::pgpx
