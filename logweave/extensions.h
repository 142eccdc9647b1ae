// The parts of the logger that live in other modules: the signing writer of
// signed log chains, the W3C extended format, the syslog writer and the
// retention of rotated files. A program that uses them hands their
// functions to SetExtensions once at start, before loggers are built. A
// logger configured for a feature whose functions were not given is refused
// by Reconfigure with a clear error; without a clean-up function rotated
// files are kept.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "logweave/options.h"
#include "logweave/writer.h"
#include "platform/errors.h"

namespace logweave {

class LoggerImpl;

// The signing writer placed in a chain for a chain key.
class ChainSigner : public Writer {
 public:
  // Writes the chain line to the inner writer now (during Reconfigure).
  virtual platform::Status Start() = 0;
  // The file under the signer was rotated: the next line starts a new file.
  virtual void MarkRotated() = 0;
  // Produces an anchor and hands it to the configured anchor sink.
  virtual void RequestAnchor() = 0;
};

struct Extensions {
  // Builds the signing writer over `inner` from the prepared settings (key,
  // name, local time, key-per-file and anchor functions).
  std::function<platform::Result<std::shared_ptr<ChainSigner>>(const LoggerConfig&,
                                                               std::shared_ptr<Writer> inner)>
      newSigner;
  // Builds the syslog writer from network, address, tag, marker, facility.
  std::function<platform::Result<std::shared_ptr<Writer>>(const LoggerConfig&)> newSyslogWriter;
  // The console-form writer with the W3C formatter over the file writer.
  std::function<std::shared_ptr<Writer>(const LoggerConfig&, std::shared_ptr<Writer> fileWriter)>
      newW3CWriter;
  // The header written at the top of every W3C file.
  std::function<std::function<std::string()>(const LoggerConfig&)> w3cHeader;
  // The clean-up after each rotation, bound to the logger: base path,
  // backup count and the rotated files, oldest first.
  std::function<void(LoggerImpl& logger, const std::string& basePath, int backups,
                     const std::vector<std::string>& files)>
      fileCleaner;
};

void SetExtensions(Extensions ext);
// A copy of the extensions given to SetExtensions.
Extensions CurrentExtensions();

}  // namespace logweave
