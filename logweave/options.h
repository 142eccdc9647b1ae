// Logger options: destinations, file and syslog settings, and the option
// functions given to New and Reconfigure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "logweave/severity.h"
#include "logweave/writer.h"

namespace logweave {

using Destination = int;
inline constexpr Destination DstDiscard = 0;     // formatted and thrown away
inline constexpr Destination DstStdout = 1;      // standard output, console form
inline constexpr Destination DstStderr = 2;      // standard error, console form
inline constexpr Destination DstFile = 3;        // rotating files (JSON lines or W3C)
inline constexpr Destination DstSyslog = 4;      // a syslog receiver
inline constexpr Destination DstCustom = 5;      // the custom writer, console form
inline constexpr Destination DstRawCustom = 6;   // the custom writer, raw JSON lines
inline constexpr Destination DstSingleFile = 7;  // one file, JSON lines, never rotated

struct FileOptions {
  std::string LogDir;
  int MaxFilesToKeep = 0;      // negative: 365
  int64_t MaxSizeInBytes = 0;  // rotation size; negative: 8 MiB; 0: never by size
  int64_t MaxTotalBytes = 0;
  std::chrono::nanoseconds MaxAge{};
  bool GzipOnRotation = false;
  bool UseLocalTime = false;   // record and file-name times in local time
  bool DebugToStderr = false;  // also copy each record to stderr, console form
  bool RotateDaily = false;    // also start a new file when the day changes
  uint32_t FileMode = 0;       // 0: 0644
  uint32_t DirMode = 0;        // 0: 0755
};

struct SyslogOptions {
  std::string Network;
  std::string Address;
  std::string Tag;
  std::string Marker;
  int Facility = 0;
};

struct ChainAnchor;  // signer.h

// The settings of a logger (what Reconfigure copies and options change).
struct LoggerConfig {
  std::string logName;
  int bufferSize = 0;
  Severity severity = SeverityInfo;
  Destination dest = DstStderr;
  bool colorOutput = false;
  std::string logDir;
  uint32_t fileMode = 0;
  uint32_t dirMode = 0;
  int maxFilesToKeep = 0;
  int64_t maxSizeInBytes = 0;
  int64_t maxTotalBytes = 0;
  std::chrono::nanoseconds maxAge{};
  bool gzipOnRotation = false;
  bool useLocalTime = false;
  bool debugToStderr = false;
  bool formatW3C = false;
  bool rotateDaily = false;
  std::string network, address, tag, marker;
  int facility = 0;
  std::shared_ptr<Writer> customWriter;
  std::shared_ptr<Writer> customMultiWriter;
  std::string singleFilePath;
  std::string chainSecret;  // 32 bytes when set
  bool chainRequired = false;
  std::function<std::string(std::string_view chainId, uint64_t seq)> chainKeyForFile;
  std::function<void(const ChainAnchor&)> chainAnchorSink;
  // How long a flush or close of a chain waits without progress before the
  // destination counts as stalled (3 s).
  std::chrono::steady_clock::duration progressAllowance = std::chrono::seconds(3);
};

using LoggerOption = std::function<void(LoggerConfig&)>;

LoggerOption OptSeverity(Severity s);
LoggerOption OptBufferSize(int n);
LoggerOption OptDestination(Destination d);
LoggerOption OptColorOutput(bool on);
LoggerOption OptFileOptions(FileOptions f);
// A facility outside 0..23 becomes 0.
LoggerOption OptSyslogOptions(SyslogOptions s);
LoggerOption OptFormatW3C(bool on);
// The custom writer of DstCustom and DstRawCustom.
LoggerOption OptRawWriter(std::shared_ptr<Writer> w);
// A second writer that receives every raw, unsigned JSON line as well.
LoggerOption OptRawMultiWriter(std::shared_ptr<Writer> w);
// A non-empty text sets the chain key to its SHA-256 digest; empty removes it.
LoggerOption OptChainSignature(std::string_view text);
// The path of DstSingleFile.
LoggerOption OptSingleFile(std::string path);

namespace testing {
// Shortens the stall allowance of flushes and closes (3 s) for tests.
LoggerOption OptProgressAllowance(std::chrono::steady_clock::duration d);
}  // namespace testing

}  // namespace logweave
