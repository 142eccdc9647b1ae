// The serialised logger: a wrapper around a logweave::Logger that a host
// program may share with many tasks. Making an entry, writing it,
// reconfiguring, flushing and closing run under one lock for the whole
// process, shared by every wrapper, whatever logger it wraps. Filling an
// entry's fields takes no lock: an entry belongs to the task that made it
// from its creation to its Write.
//
//   auto log = SyncLogger::New(hostLogger);
//   log->Wrn().Svc("client").Fn("New").Comment("retrying in %s", d).Write();
//
// Thread-safety: SyncLogger is safe for concurrent use; a SyncEntry is used
// by one task. The wrapped logger must outlive the entries made from it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "logweave/logger.h"

namespace quillasrv::client {

// The one lock of every wrapper in the process.
std::mutex& LogSyncMutex();

class SyncEntry {
 public:
  explicit SyncEntry(logweave::LogEntry e) : e_(std::move(e)) {}
  SyncEntry(SyncEntry&&) = default;
  SyncEntry& operator=(SyncEntry&&) = default;

  // Emits the entry under the process-wide lock.
  void Write() {
    std::lock_guard lk(LogSyncMutex());
    e_.Write();
  }

  // Field setters forward to the inner entry without the lock and return
  // this wrapper, so a chain of calls stays wrapped up to its Write.
  SyncEntry& Stack() { return Fwd(e_.Stack()); }
  SyncEntry& Func(bool shortName) { return Fwd(e_.Func(shortName)); }
  SyncEntry& FromFunc(bool shortName) { return Fwd(e_.FromFunc(shortName)); }
  SyncEntry& Svc(std::string_view v) { return Fwd(e_.Svc(v)); }
  SyncEntry& Fn(std::string_view v) { return Fwd(e_.Fn(v)); }
  SyncEntry& Tag(std::string_view v) { return Fwd(e_.Tag(v)); }
  SyncEntry& Mtd(std::string_view v) { return Fwd(e_.Mtd(v)); }
  SyncEntry& CliIPs(std::string_view v) { return Fwd(e_.CliIPs(v)); }
  SyncEntry& SrvIPs(std::string_view v) { return Fwd(e_.SrvIPs(v)); }
  SyncEntry& Proto(std::string_view v) { return Fwd(e_.Proto(v)); }
  SyncEntry& Sess(std::string_view v) { return Fwd(e_.Sess(v)); }
  SyncEntry& User(std::string_view v) { return Fwd(e_.User(v)); }
  SyncEntry& Error(const platform::Error& err) { return Fwd(e_.Error(err)); }
  SyncEntry& Latm(logweave::LogEntry::Clock::time_point t) { return Fwd(e_.Latm(t)); }
  SyncEntry& Lats(logweave::LogEntry::Clock::time_point t) { return Fwd(e_.Lats(t)); }
  SyncEntry& Lath(logweave::LogEntry::Clock::time_point t) { return Fwd(e_.Lath(t)); }
  SyncEntry& Latmh(logweave::LogEntry::Clock::time_point t) { return Fwd(e_.Latmh(t)); }
  SyncEntry& Latsh(logweave::LogEntry::Clock::time_point t) { return Fwd(e_.Latsh(t)); }
  template <class IP>
  SyncEntry& CliIP(const IP& ip) {
    return Fwd(e_.CliIP(ip));
  }
  template <class IP>
  SyncEntry& SrvIP(const IP& ip) {
    return Fwd(e_.SrvIP(ip));
  }
  SyncEntry& CliPort(int64_t p) { return Fwd(e_.CliPort(p)); }
  SyncEntry& SrvPort(int64_t p) { return Fwd(e_.SrvPort(p)); }
  SyncEntry& Status(int64_t c) { return Fwd(e_.Status(c)); }
  template <class... Args>
  SyncEntry& Comment(std::string_view fmt, Args&&... args) {
    return Fwd(e_.Comment(fmt, std::forward<Args>(args)...));
  }
  SyncEntry& Str(std::string_view k, std::string_view v) { return Fwd(e_.Str(k, v)); }
  SyncEntry& StrOpt(std::string_view k, std::string_view v) { return Fwd(e_.StrOpt(k, v)); }
  template <class... Args>
  SyncEntry& Strf(std::string_view k, std::string_view fmt, Args&&... args) {
    return Fwd(e_.Strf(k, fmt, std::forward<Args>(args)...));
  }
  template <class Range>
  SyncEntry& Strs(std::string_view k, const Range& list) {
    return Fwd(e_.Strs(k, list));
  }
  SyncEntry& Bool(std::string_view k, bool v) { return Fwd(e_.Bool(k, v)); }
  template <class R, class P>
  SyncEntry& Dur(std::string_view k, std::chrono::duration<R, P> d) {
    return Fwd(e_.Dur(k, d));
  }
  template <class R, class P>
  SyncEntry& DurHuman(std::string_view k, std::chrono::duration<R, P> d) {
    return Fwd(e_.DurHuman(k, d));
  }
  SyncEntry& Time(std::string_view k, logweave::SysTime t) { return Fwd(e_.Time(k, t)); }
  SyncEntry& Bytes(std::string_view k, std::span<const uint8_t> b) { return Fwd(e_.Bytes(k, b)); }
  SyncEntry& Hex(std::string_view k, std::span<const uint8_t> b) { return Fwd(e_.Hex(k, b)); }
  template <class T>
  SyncEntry& Num(std::string_view k, const T& v) {
    return Fwd(e_.Num(k, v));
  }
  template <class T>
  SyncEntry& Struct(std::string_view k, const T& v) {
    return Fwd(e_.Struct(k, v));
  }
  template <class T>
  SyncEntry& Any(std::string_view k, const T& v) {
    return Fwd(e_.Any(k, v));
  }
  template <class T>
  SyncEntry& TypeOf(std::string_view k, const T& v) {
    return Fwd(e_.TypeOf(k, v));
  }
  template <class Map>
  SyncEntry& Anys(const Map& m) {
    return Fwd(e_.Anys(m));
  }
  template <class Map>
  SyncEntry& Array(std::string_view k, const Map& m) {
    return Fwd(e_.Array(k, m));
  }
  template <class... Args>
  SyncEntry& Fields(const Args&... args) {
    return Fwd(e_.Fields(args...));
  }

 private:
  // logweave's setters return the same entry; keep whichever they return.
  SyncEntry& Fwd(logweave::LogEntry& next) {
    if (&next != &e_) e_ = std::move(next);
    return *this;
  }
  logweave::LogEntry e_;
};

class SyncLogger {
 public:
  // Wraps inner, or a discarding logger when inner is null.
  static std::shared_ptr<SyncLogger> New(std::shared_ptr<logweave::Logger> inner);

  SyncEntry Sev(logweave::Severity s) {
    std::lock_guard lk(LogSyncMutex());
    return SyncEntry(inner_->Sev(s));
  }
  SyncEntry Trc() { return Sev(logweave::SeverityTrace); }
  SyncEntry Dbg() { return Sev(logweave::SeverityDebug); }
  SyncEntry Inf() { return Sev(logweave::SeverityInfo); }
  SyncEntry Wrn() { return Sev(logweave::SeverityWarning); }
  SyncEntry Err() { return Sev(logweave::SeverityError); }
  platform::Status Reconfigure(std::vector<logweave::LoggerOption> opts) {
    std::lock_guard lk(LogSyncMutex());
    return inner_->Reconfigure(std::move(opts));
  }
  void Flush() {
    std::lock_guard lk(LogSyncMutex());
    inner_->Flush();
  }
  void Close() {
    std::lock_guard lk(LogSyncMutex());
    inner_->Close();
  }

  const std::shared_ptr<logweave::Logger>& Inner() const { return inner_; }

 private:
  explicit SyncLogger(std::shared_ptr<logweave::Logger> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<logweave::Logger> inner_;
};

}  // namespace quillasrv::client
