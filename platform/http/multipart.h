// multipart/form-data request bodies, read as a stream: text fields are
// kept in memory (10 MiB in all), file parts in memory while the file bytes
// held in memory stay within MaxMemory and otherwise spooled to a private
// temporary file (created 0600 with a unique name) that the form deletes
// when it goes away. The whole body is bounded by MaxBytes: a larger one
// fails with the HTTP error 413 "request body too large".
//
// Thread-safety: a form belongs to the request that parsed it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/exchange.h"

namespace platform::http {

struct MultipartLimits {
  // File bytes held in memory over all parts; beyond, parts are spooled.
  int64_t MaxMemory = 32 << 20;
  // The whole body; 0 or less: no bound.
  int64_t MaxBytes = 0;
  // Folder of spooled parts; empty: $TMPDIR, else /tmp.
  std::string TempDir;
};

class FormFile {
 public:
  FormFile() = default;
  FormFile(const FormFile&) = delete;
  FormFile& operator=(const FormFile&) = delete;
  FormFile(FormFile&&) noexcept;
  FormFile& operator=(FormFile&&) noexcept;
  ~FormFile();

  std::string field;        // the form field name
  std::string filename;     // as the client sent it
  std::string contentType;  // the part's Content-Type; empty when none
  int64_t size = 0;

  // Writes the content to path (created 0600, or truncated); a spooled part
  // is moved there when the folders allow, else copied.
  Status SaveTo(const std::string& path);
  // The content (reads a spooled part from disk).
  Result<std::string> ReadAll() const;
  bool Spooled() const { return !spool_.empty(); }

 private:
  friend class MultipartReader;
  std::string memory_;
  std::string spool_;  // path of the spooled content; empty when in memory
};

class MultipartForm {
 public:
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<FormFile> files;

  // The first text value of a field.
  std::optional<std::string> Value(std::string_view field) const;
  // The first file of a field; nullptr when none.
  FormFile* File(std::string_view field);
};

// The boundary of a "multipart/form-data" content type; errors "request
// content type is not multipart/form-data" and "no multipart boundary param
// in Content-Type".
Result<std::string> MultipartBoundary(std::string_view contentType);

// Reads the request body as a multipart form. Failures: those of
// MultipartBoundary, "multipart: ..." for malformed bodies, "multipart:
// message too large" when the text fields pass 10 MiB, the 413 error of
// the body bound, and failures of the temporary folder.
Result<std::unique_ptr<MultipartForm>> ParseMultipartForm(Request& req,
                                                          const MultipartLimits& limits);

// A body reader that fails with the 413 error on the read that would take
// the total past limit bytes.
std::shared_ptr<BodyReader> LimitBody(std::shared_ptr<BodyReader> inner, int64_t limit);

// The system's temporary folder: $TMPDIR when set, else /tmp.
std::string TempDirectory();

}  // namespace platform::http
