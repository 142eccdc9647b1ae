// The syslog destination: every JSON-lines record goes to a syslog receiver
// as one BSD-style message
//   <PRI>2026-01-05T10:20:30+01:00 127.0.0.1 tag[4711]: marker{"time":...}\n
// (network transports: RFC 3339 local time with whole seconds and the local
// IP address of the connection as host name) or
//   <PRI>Jan  5 10:20:30 tag[4711]: marker{"time":...}\n
// (a socket path, an address beginning with "/": no host name). PRI is the
// facility times 8 plus the severity digit (trace and debug 7, info 6,
// warning 4, error 3). On a stream transport the message's own line feed
// ends it.
//
// Transports: "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6" (host:port),
// "unix" and "unixgram" (a socket path).
//
// The writer connects on the first record and keeps the connection; when a
// send fails it connects once more and sends once more, and otherwise
// drops the record with the error. Interrupt (or Close) cancels a dial in
// progress, closes the connection so that a blocked send returns, and
// refuses every later record without touching the network.
//
// Thread-safety: WriteRecord is called by the chain's one writer task;
// Interrupt and Close may be called from any thread at the same time.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logweave/severity.h"
#include "logweave/writer.h"
#include "platform/context.h"
#include "platform/errors.h"

namespace logweave {

namespace syslogdetail {
class Conn;
}

// The severity digit of a record level.
int SyslogSeverity(Severity level);

// The facilityConn rewrite: a message beginning "<d>" with d a digit 0..7
// gets "<facility*8+d>"; anything else is returned unchanged. Facility 0
// leaves every message unchanged.
std::string FoldFacility(std::string_view msg, int facility);

class SyslogWriter final : public Writer, public Closer, public Interrupter {
 public:
  // newSyslogWriter: does not connect.
  SyslogWriter(std::string network, std::string address, std::string tag, std::string marker,
               int facility);
  ~SyslogWriter() override;
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  // WriteEntry: formats and sends one record; the bytes the connection
  // accepted, or the error (the record is then lost).
  platform::Result<size_t> WriteRecord(Severity level, std::string_view rec) override;
  // A record at level info.
  platform::Result<size_t> Write(std::string_view rec) override {
    return WriteRecord(SeverityInfo, rec);
  }
  void Interrupt() override;
  platform::Status Close() override;

 private:
  // Closes the current connection and dials a new one (under msgMu_).
  platform::Status ConnectLocked();
  platform::Result<std::shared_ptr<syslogdetail::Conn>> dial();
  std::string MessageLocked(Severity level, std::string_view rec) const;
  // Cancels the context and closes the raw connection.
  platform::Status Stop();

  const std::string network_, address_, tag_, marker_;
  const int facility_;
  const bool socketPath_;
  platform::Ctx ctx_;
  platform::CancelFunc cancel_;

  std::mutex mu_;  // guards raw_
  std::shared_ptr<syslogdetail::Conn> raw_;

  std::mutex msgMu_;  // the message writer: connection, host name
  std::shared_ptr<syslogdetail::Conn> conn_;
  std::string hostname_;
};

}  // namespace logweave
