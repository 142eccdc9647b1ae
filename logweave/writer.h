// Destination writers of log records and the small writers chains are made
// of.
//
// A Writer takes one finished record (one JSON line, or bytes) at a time.
// The asynchronous writer calls its destination from one task only, so a
// destination need not be safe for concurrent use unless it is shared by
// several chains. Optional abilities are separate interfaces, found with
// dynamic_cast: Closer (the chain closes the writer with it) and Interrupter
// (a blocked write can be woken).
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "logweave/severity.h"
#include "platform/errors.h"

namespace logweave {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes p; the number of bytes written, or an error.
  virtual platform::Result<size_t> Write(std::string_view p) = 0;
  // Writes one finished record at its level; the default ignores the level.
  virtual platform::Result<size_t> WriteRecord(Severity level, std::string_view rec) {
    (void)level;
    return Write(rec);
  }
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual platform::Status Close() = 0;
};

class Interrupter {
 public:
  virtual ~Interrupter() = default;
  // Wakes a write blocked in another task; it should then fail soon.
  virtual void Interrupt() = 0;
};

// Throws every record away (and reports it written).
class DiscardWriter final : public Writer {
 public:
  platform::Result<size_t> Write(std::string_view p) override { return p.size(); }
};

// Writes to a file descriptor it does not own (standard output or error):
// it never closes it, so closing a chain leaves the stream open.
class BorrowedFdWriter final : public Writer {
 public:
  explicit BorrowedFdWriter(int fd) : fd_(fd) {}
  platform::Result<size_t> Write(std::string_view p) override;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// Forwards writes to another writer it does not own: the chain never closes
// it. A blocked write can still be interrupted when the inner writer offers
// that, so a hung custom destination can be retired.
class BorrowedWriter final : public Writer, public Interrupter {
 public:
  explicit BorrowedWriter(std::shared_ptr<Writer> inner) : inner_(std::move(inner)) {}
  platform::Result<size_t> Write(std::string_view p) override { return inner_->Write(p); }
  platform::Result<size_t> WriteRecord(Severity level, std::string_view rec) override {
    return inner_->WriteRecord(level, rec);
  }
  void Interrupt() override {
    if (auto* i = dynamic_cast<Interrupter*>(inner_.get())) i->Interrupt();
  }
  const std::shared_ptr<Writer>& Inner() const { return inner_; }

 private:
  std::shared_ptr<Writer> inner_;
};

// Passes each record to every writer in order; all are written even when
// one fails, and the first error is returned. Closing closes those that can
// be closed; interrupting interrupts those that can be interrupted.
class MultiWriter final : public Writer, public Closer, public Interrupter {
 public:
  explicit MultiWriter(std::vector<std::shared_ptr<Writer>> writers)
      : writers_(std::move(writers)) {}
  platform::Result<size_t> Write(std::string_view p) override;
  platform::Result<size_t> WriteRecord(Severity level, std::string_view rec) override;
  platform::Status Close() override;
  void Interrupt() override;

 private:
  std::vector<std::shared_ptr<Writer>> writers_;
};

}  // namespace logweave
