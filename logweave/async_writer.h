// The asynchronous writer on top of every log chain: callers copy a finished
// record into a bounded queue and return; one writer task per AsyncWriter
// hands the records, in queue order, to the destination writer below.
//
// Besides queueing it gives the logger what it needs to replace or close a
// chain safely: a flush that waits only while the destination makes
// progress (FlushUnlessStalled), a close that drains the queue, and an
// abandon step that discards the rest and interrupts a destination that
// hangs, counting the records so lost (CloseWatched, Retire).
//
// The writer task starts on first use; a writer built and dropped unused
// costs no task. A closed writer is never reopened. The writer owns its
// tasks (the writer task and the task of a watched close) and joins them
// when destroyed. A destination that throws has the exception reported
// (platform::ReportCurrentException) and counted as a failed write.
//
// Thread-safety: every method is safe for concurrent use. The destination is
// only ever called by the one writer task (and closed after it ended).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "logweave/writer.h"
#include "platform/errors.h"

namespace logweave {

// "logweave: async writer is closed"
extern const platform::Error ErrAsyncWriterClosed;
// "async writer is full"
extern const platform::Error ErrAsyncWriterFull;

class AsyncWriter final : public Writer, public Closer {
 public:
  using Duration = std::chrono::steady_clock::duration;

  struct Options {
    // The destination; never null (a DiscardWriter when none is given).
    std::shared_ptr<logweave::Writer> Writer;
    // Records the queue holds; 0 gives a queue without room, where each
    // record is handed directly to the writer task.
    size_t ChannelSize = 0;
    // Refuse a record with ErrAsyncWriterFull instead of waiting for room.
    bool DiscardOnFull = false;
    // Bound on waiting for room while the destination makes no progress:
    // a caller that waited this long without the writer task taking a
    // single record drops its record (counted in Dropped(), refused with
    // ErrAsyncWriterFull), and later callers drop at once until the
    // destination takes a record again. Zero waits as long as needed.
    Duration StallLimit{};
  };

  explicit AsyncWriter(Options opts);
  // Closes the queue and waits until the writer task has handed everything
  // queued to the destination; with a StallLimit, a destination that takes
  // nothing for that long is abandoned (interrupted) instead. Joins the
  // writer's tasks. The destination is not closed. A destination whose write
  // never returns and cannot be interrupted keeps the destructor waiting.
  ~AsyncWriter() override;
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;

  // Queues a copy of rec at its level; the byte count, or
  // ErrAsyncWriterClosed once closing began, or ErrAsyncWriterFull (see
  // Options). Waits while the queue is full (with ChannelSize 0: until the
  // writer task takes the record).
  platform::Result<size_t> WriteRecord(Severity level, std::string_view rec) override;
  // Queues p at level info.
  platform::Result<size_t> Write(std::string_view p) override;

  // Waits until everything queued before the call was handed to the
  // destination; returns at once when closed. No time limit.
  platform::Status Flush();
  // Stops accepting records, lets the writer task write everything queued,
  // then closes the destination when it can be closed. The result is the
  // destination's close error, else the last write error. Later calls
  // return the same result.
  platform::Status Close() override;

  // Like Flush, but gives up (false) after one allowance in which the
  // destination took nothing; true when drained or already closed.
  bool FlushUnlessStalled(Duration allowance);
  // Closes under watch: abandons at once unless `flushed`; abandons when an
  // allowance passes without progress; stops waiting after a further
  // allowance without progress (the close goes on in a task of the writer's
  // own; Closed() tells when it ended). Returns the number of dropped
  // records.
  uint64_t CloseWatched(Duration allowance, bool flushed);
  // Switches the writer task to discarding (counting each record it takes)
  // and interrupts the destination when it offers Interrupt.
  void Abandon();
  // FlushUnlessStalled, then CloseWatched with its result.
  uint64_t Retire(Duration allowance);

  // Whether a close has ended (the destination closed, or never to be).
  bool Closed() const;

  // Items taken off the queue and handled (flush markers included).
  uint64_t Consumed() const;
  // Records discarded instead of written (abandoned, or dropped on stall).
  uint64_t Dropped() const;

  struct Core;

 private:
  std::unique_ptr<Core> core_;
};

}  // namespace logweave
