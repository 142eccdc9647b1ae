// A pipe whose reader and writer work at offsets, backed by an unnamed
// temporary file (the bytes live on disk, not in memory):
//
// - A write waits until the reader has asked for data at or beyond what has
//   been written so far, so the writer never runs ahead of the reader; it
//   stops waiting when either end is closed.
// - A read of n bytes at offset o waits until the range and at least one
//   byte after it have been written, or until the writer is closed (then
//   what exists is delivered, followed by end-of-data or the writer's close
//   error), or until the reader is closed (ErrClosedPipe).
// - Closing the writer with an error fails the reader's pending and later
//   reads with it; closing it waits until the reader has been closed.
// - Closing the reader with an error (end-of-data when none is given) fails
//   the writer's pending and later writes with it; the writer side can wait
//   for that close and get the error.
//
// Thread-safety: each end may be used by one task at a time, plus any
// number of positioned reads; the two ends may be used concurrently.
#pragma once

#include <memory>
#include <span>
#include <utility>

#include "platform/errors.h"

namespace storlay::pipedfile {

using platform::Error;
using platform::Result;
using platform::Status;

// "read/write on closed pipe"
inline const Error ErrClosedPipe = Error::Sentinel("io: read/write on closed pipe");

class PipeCore;

class PipeReader {
 public:
  explicit PipeReader(std::shared_ptr<PipeCore> c) : c_(std::move(c)) {}
  // Sequential read at the reader's own position.
  Result<size_t> Read(std::span<std::byte> buf);
  Result<size_t> ReadAt(std::span<std::byte> buf, int64_t off);
  // Closes the reader end; none means end-of-data for the writer.
  Status Close(Error err = Error());

 private:
  std::shared_ptr<PipeCore> c_;
};

class PipeWriter {
 public:
  explicit PipeWriter(std::shared_ptr<PipeCore> c) : c_(std::move(c)) {}
  // All bytes or an error.
  Result<size_t> Write(std::span<const std::byte> buf);
  Result<size_t> WriteAt(std::span<const std::byte> buf, int64_t off);
  // Closes the writer end (none: end-of-data after the content) and waits
  // until the reader end has been closed.
  Status Close(Error err = Error());
  // Waits for the reader end's close; the error it was closed with
  // (platform::ErrEOF when none was given).
  Error WaitReaderClosed();

 private:
  std::shared_ptr<PipeCore> c_;
};

// A new pipe over an unnamed file in the system's temporary folder.
Result<std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>>> NewPipe();

}  // namespace storlay::pipedfile
