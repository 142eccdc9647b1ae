// Byte streams for backups and restores: the database writes its raw backup
// stream into a Writer and reads one back from a Reader. Implementations for
// strings and file descriptors are here; servers adapt their own streams.
//
// Thread-safety: a stream is used by one task at a time.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace quilla {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual platform::Status Write(std::string_view data) = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes: at least one byte, or platform::ErrEOF at
  // the clean end of the stream, or another error.
  virtual platform::Result<size_t> Read(std::span<char> buf) = 0;
};

// Appends to a string it owns.
class StringWriter final : public Writer {
 public:
  platform::Status Write(std::string_view data) override {
    buf_.append(data);
    return platform::Ok();
  }
  const std::string& str() const { return buf_; }
  std::string Take() { return std::move(buf_); }

 private:
  std::string buf_;
};

// Reads from a copy of a string.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  platform::Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Writes to / reads from an open file descriptor it does not own.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  platform::Status Write(std::string_view data) override;

 private:
  int fd_;
};

class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  platform::Result<size_t> Read(std::span<char> buf) override;

 private:
  int fd_;
};

}  // namespace quilla
