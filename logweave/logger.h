// The structured logger of every program: JSON-lines records
//   {"time":"2026-03-01 08:15:02.417","level":"info","service":"kx-wrk",<fields>}\n
// built by LogEntry and handed to an asynchronous writer chain (console,
// rotating files, custom writers; see options.h).
//
// Thread-safety: a Logger is shared by every task of the program; all
// methods are safe for concurrent use. Reconfigure, Close and Flush
// serialise among themselves; making entries takes no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logweave/async_writer.h"
#include "logweave/entry.h"
#include "logweave/options.h"
#include "logweave/retention.h"
#include "logweave/severity.h"
#include "logweave/signer.h"
#include "platform/errors.h"

namespace logweave {

class RotatingFileWriter;

class Logger {
 public:
  virtual ~Logger() = default;
  // Drains the writer chain (while the destination keeps making progress,
  // at most 3 s without progress) and closes it; records written afterwards
  // are lost until Reconfigure builds a new chain. Idempotent.
  virtual void Close() = 0;
  // The same as Close (programs call it once, at shutdown).
  virtual void Flush() = 0;
  // Applies options to a copy of the settings, validates it, builds a new
  // chain and swaps it in, retiring the old one without losing its queued
  // records while its destination makes progress. On error the logger is
  // unchanged.
  virtual platform::Status Reconfigure(std::vector<LoggerOption> opts) = 0;
  // An entry at severity s; records nothing when s is below the logger's
  // severity. Levels other than 1, 2, 4 and 5 are written as info.
  virtual LogEntry Sev(Severity s) = 0;

  LogEntry Trc() { return Sev(SeverityTrace); }
  LogEntry Dbg() { return Sev(SeverityDebug); }
  LogEntry Inf() { return Sev(SeverityInfo); }
  LogEntry Wrn() { return Sev(SeverityWarning); }
  LogEntry Err() { return Sev(SeverityError); }
};

namespace detail {

// One writer chain: immutable once published. The logger holds the current
// chain and, until their close has ended, the chains it replaced; an entry
// holds the chain it was made with until it is written, so an entry made
// just before a Reconfigure still reaches (the closed) one. A chain goes
// with the last of these.
struct Chain {
  std::unique_ptr<AsyncWriter> async;
  Severity severity = SeverityInfo;
  Severity threshold = SeverityInfo;
  bool localTime = false;
  bool rotateDaily = false;
  // Every record would be thrown away unseen (the discard destination with
  // no second writer): entries are not built at all.
  bool discards = false;
  std::shared_ptr<RotatingFileWriter> daily;
  // `","level":"<name>","service":"<logName>"` per record level.
  std::string prefix[6];
  bool retired = false;  // guarded by the logger's mutex
};

}  // namespace detail

// The logger of this package (what New returns). Beyond Logger it answers
// whether a signing writer is in the chain, forwards anchor requests and
// sets the retention of its log files.
class LoggerImpl final : public Logger {
 public:
  ~LoggerImpl() override;

  LogEntry Sev(Severity s) override;
  void Close() override;
  void Flush() override { Close(); }
  platform::Status Reconfigure(std::vector<LoggerOption> opts) override;

  // Whether a signing writer is in the current chain.
  bool ChainSignatureActive();
  // Asks the signing writer, when there is one, for an anchor.
  void RequestAnchor();
  // A copy of the current settings.
  LoggerConfig Settings();
  // New limits for the rotated files (see retention.h), applied at once and
  // after every rotation. False, changing nothing, unless the logger writes
  // to files (DstFile). A log folder that cannot be listed is not cleaned.
  bool SetRetention(Retention r);
  // Waits until the compression of rotated files queued so far has ended.
  void WaitForArchives() { archives_.Wait(); }
  // Records that were refused by a closed chain (entries written after a
  // Close, or after the chain they were made with was retired).
  uint64_t LostRecords() const { return lost_.load(std::memory_order_relaxed); }

 private:
  friend class LogEntry;
  friend platform::Result<std::shared_ptr<Logger>> New(std::string_view name,
                                                       std::vector<LoggerOption> opts);
  LoggerImpl() = default;

  void WriteEntry(detail::Chain* c, Severity level, std::string_view rec);
  void NoteDropped(detail::Chain* c, uint64_t dropped);
  // The clean-up after a rotation (on the file writer's clean-up task) and
  // for SetRetention: removes rotated files beyond the limits and queues
  // the compression of the rest.
  void fileCleaner(const std::string& basePath, int backups, const std::vector<std::string>& files);
  // Moves the retired chains whose close has ended into released, which the
  // caller lets go after unlocking mu_ (their tasks are joined then).
  void TakeDrainedLocked(std::vector<std::shared_ptr<detail::Chain>>& released);

  std::mutex mu_;
  // The compression of rotated files (one at a time); declared before the
  // chains, whose file writers' clean-up tasks queue work here.
  Archiver archives_;
  LoggerConfig cfg_;
  bool closed_ = false;
  // What Sev checks before it takes the chain: the current chain's severity
  // and threshold, and whether it builds records at all (see logger.cpp).
  std::atomic<uint64_t> gate_{0};
  std::atomic<std::shared_ptr<detail::Chain>> current_;
  // Retired chains whose close has not ended yet (a destination that does
  // not take records); guarded by mu_.
  std::vector<std::shared_ptr<detail::Chain>> retiring_;
  std::shared_ptr<SigningWriter> signer_;
  std::atomic<int64_t> currentDay_{0};
  std::atomic<RotatingFileWriter*> fileWriterRef_{nullptr};
  std::atomic<uint64_t> lost_{0};
};

// Keeps only A-Z, a-z, 0-9, "-", "." and "_"; "log" when nothing is left.
std::string SanitizeSoftwareName(std::string_view name);

// A logger named `name` (sanitised) starting at destination 2 (standard
// error), severity 3 (info), no colours, then configured by opts.
platform::Result<std::shared_ptr<Logger>> New(std::string_view name,
                                              std::vector<LoggerOption> opts = {});
// A logger named "log" whose records are thrown away. Entries of a logger
// whose destination discards (with no raw multi-writer beside it) record
// nothing, so callers pay nothing for them; closing it starts no task.
std::shared_ptr<Logger> NewDiscard();

}  // namespace logweave
