// The W3C extended log file format of log files (the file destination with
// OptFormatW3C): every JSON record becomes one line of the format, CRLF
// terminated, and every file opens with a four-line header.
//
// A record carrying a message ("message", "msg" or "_msg") becomes a comment
//   # 2026-01-05 10:20:30 info {service:"kx-wrk" port:22} > listening
// and every other record a data line of twenty fields (see kW3CFields),
// filled from the record's members by their exact keys, "-" when absent:
//   2026-01-05 10:20:30 203.0.113.7 alice 198.51.100.2 22 upload /in/q3+report.pdf - 226 ...
// The date and time are the clock when the line is written (UTC, whole
// seconds), not the record's own time. A record that is not a JSON object,
// or has no "time", is written unchanged.
//
// Thread-safety: the functions are pure. A W3CWriter is called by its
// chain's one writer task.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logweave/console.h"
#include "logweave/timefmt.h"
#include "logweave/writer.h"

namespace logweave {

// The "#Fields:" list of the header, in data-line order.
inline constexpr std::string_view kW3CFields =
    "date time c-ip cs-username s-ip s-port cs-method cs-uri-stem cs-uri-query sc-status "
    "sc-bytes cs-bytes time-taken cs(UserAgent) x-node x-session x-protocol x-sender "
    "x-latency-human x-comment";

// One record as the formatter sees it.
struct W3CRecord {
  std::string level;    // the "level" value; "????" when the record has none
  std::string message;  // "message", else "msg", else "_msg"
  // Every other member in record order, without "time", "level", "caller",
  // "callerfunc", "goid" and "stack". Views point into the parsed text.
  std::vector<RecordMember> members;
};

// Parses rec; false when it is not a JSON object or has no "time" member
// (such a record is written unchanged).
bool ParseW3CRecord(std::string_view rec, W3CRecord* out);

// "2026-01-05 10:20:30": t in UTC, whole seconds.
std::string W3CClock(SysTime t);

// Text with control characters escaped: CR, LF and tab as \r \n \t, every
// other byte below 32 and 127 as \xNN (lower-case hex); everything else,
// backslashes and bytes from 128 included, unchanged. Returns s itself when
// nothing needs escaping; otherwise the escaped text, built in scratch.
std::string_view w3cControlEscape(std::string_view s, std::string& scratch);
// A plain field: "-" when empty, else percent-encoded as a URL query
// component (blank as "+", unreserved A-Z a-z 0-9 - _ . ~ kept, every other
// byte %XX upper case), with "%2F" turned back into "/".
std::string w3cFieldOrDash(std::string_view v);
// A quoted field: "-" when empty, else control-escaped, quotes doubled and
// enclosed in double quotes.
std::string w3cString(std::string_view v);
// The x-comment text before quoting: "comment", else fn/tag, then ": " and
// "error" unless the error is already part of it.
std::string w3cComment(const W3CRecord& r);

// Writes the line for r (data or comment line) to out, with now as the
// clock; the writer's byte count or error.
platform::Result<size_t> w3cFormatter(Writer& out, const W3CRecord& r, SysTime now);
// Appends the same line to a buffer.
void AppendW3CLine(std::string& out, const W3CRecord& r, SysTime now);

// The header function of a W3C log named loggerName: the block written at
// the top of every file the rotating file writer opens.
std::function<std::string()> W3CHeader(std::string loggerName);

// The writer the file destination puts over the rotating file writer in the
// W3C form: parses each record and writes its W3C line. Closing closes the
// file writer; interrupting interrupts it when it can be.
class W3CWriter final : public Writer, public Closer, public Interrupter {
 public:
  explicit W3CWriter(std::shared_ptr<Writer> out) : out_(std::move(out)) {}
  // The record's length on success, else the file writer's error.
  platform::Result<size_t> Write(std::string_view rec) override;
  platform::Status Close() override;
  void Interrupt() override;

 private:
  std::shared_ptr<Writer> out_;
  W3CRecord rec_;     // reused between records
  std::string line_;  // reused between records
};

}  // namespace logweave
