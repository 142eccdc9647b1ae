#include "logweave/options.h"

#include <openssl/sha.h>

namespace logweave {

LoggerOption OptSeverity(Severity s) {
  return [s](LoggerConfig& c) { c.severity = s; };
}
LoggerOption OptBufferSize(int n) {
  return [n](LoggerConfig& c) { c.bufferSize = n; };
}
LoggerOption OptDestination(Destination d) {
  return [d](LoggerConfig& c) { c.dest = d; };
}
LoggerOption OptColorOutput(bool on) {
  return [on](LoggerConfig& c) { c.colorOutput = on; };
}
LoggerOption OptFileOptions(FileOptions f) {
  return [f](LoggerConfig& c) {
    c.logDir = f.LogDir;
    c.maxFilesToKeep = f.MaxFilesToKeep;
    c.maxSizeInBytes = f.MaxSizeInBytes;
    c.maxTotalBytes = f.MaxTotalBytes;
    c.maxAge = f.MaxAge;
    c.gzipOnRotation = f.GzipOnRotation;
    c.useLocalTime = f.UseLocalTime;
    c.debugToStderr = f.DebugToStderr;
    c.rotateDaily = f.RotateDaily;
    c.fileMode = f.FileMode;
    c.dirMode = f.DirMode;
  };
}
LoggerOption OptSyslogOptions(SyslogOptions s) {
  return [s](LoggerConfig& c) {
    c.network = s.Network;
    c.address = s.Address;
    c.tag = s.Tag;
    c.marker = s.Marker;
    c.facility = static_cast<unsigned>(s.Facility) > 23u ? 0 : s.Facility;
  };
}
LoggerOption OptFormatW3C(bool on) {
  return [on](LoggerConfig& c) { c.formatW3C = on; };
}
LoggerOption OptRawWriter(std::shared_ptr<Writer> w) {
  return [w](LoggerConfig& c) { c.customWriter = w; };
}
LoggerOption OptRawMultiWriter(std::shared_ptr<Writer> w) {
  return [w](LoggerConfig& c) { c.customMultiWriter = w; };
}
LoggerOption OptChainSignature(std::string_view text) {
  std::string key;
  if (!text.empty()) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
    key.assign(reinterpret_cast<const char*>(md), sizeof md);
  }
  return [key](LoggerConfig& c) {
    c.chainSecret = key;
    if (key.empty()) c.chainKeyForFile = nullptr;
  };
}
LoggerOption OptSingleFile(std::string path) {
  return [path](LoggerConfig& c) { c.singleFilePath = path; };
}

namespace testing {
LoggerOption OptProgressAllowance(std::chrono::steady_clock::duration d) {
  return [d](LoggerConfig& c) { c.progressAllowance = d; };
}
}  // namespace testing

}  // namespace logweave
