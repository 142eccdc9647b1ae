// The console form of log records: each JSON record parsed back and printed
// on one line as
//   <time> <TRC|DBG|INF|WRN|ERR|???> > key=value key2=value2 <message>
// with text values quoted (%q form) and other values as their JSON text,
// optionally coloured with ANSI sequences; a "stack" value follows the line.
//
// Thread-safety: safe for concurrent use; every console-form writer of the
// process prints under one process-wide lock, so lines never interleave.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "logweave/writer.h"

namespace logweave {

class ConsoleWriter final : public Writer, public Closer, public Interrupter {
 public:
  // Writes the console form to out. Close closes out when it can be closed
  // (standard streams are passed as BorrowedFdWriter, which cannot).
  ConsoleWriter(std::shared_ptr<Writer> out, bool color);

  platform::Result<size_t> Write(std::string_view rec) override;
  platform::Status Close() override;
  // Interrupts the writer below when it offers that.
  void Interrupt() override;

  // The console form of one record.
  static std::string Format(std::string_view rec, bool color);

 private:
  std::shared_ptr<Writer> out_;
  bool color_;
  bool discard_;
};

// One member of a JSON object read back from a record.
struct RecordMember {
  std::string key;
  std::string_view raw;  // the value's JSON text
  bool isString = false;
  std::string text;  // the unescaped value when isString
};

// The members of a one-object JSON text in their order; false when the
// text is not a JSON object.
bool ParseRecordMembers(std::string_view rec, std::vector<RecordMember>* out);

}  // namespace logweave
