// Writing the data folder's small secret files (the database credential and
// the installation key): mode 0600, written whole or not at all, in a folder
// made with mode 0700 when it is missing.
//
// Thread-safety: safe for concurrent use; callers that read a file, change
// it and write it back hold their own lock around the three steps.
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/fileio.h"
#include "platform/json.h"
#include "platform/json_record.h"
#include "platform/timeval.h"

namespace kxshared::util {

// Creates the folder that holds path, and its missing parents, with mode
// 0700. An existing folder is left as it is.
platform::Status EnsureParentFolder(const std::string& path);

// Creates path with data, mode 0600, only when nothing exists at path: the
// content is written and flushed under a temporary name and then linked to
// path, which fails with the system's "file exists" (EEXIST) when another
// writer got there first. A reader never sees a partly written file; the
// temporary file is removed on every way out.
platform::Status CreateSecretFile(const std::string& path, std::string_view data);

// Replaces path with data, mode 0600, atomically (platform::WriteFileAtomic).
// A file "<path>.new" left over by an earlier writer is removed first.
// On failure the previous file is untouched.
platform::Status ReplaceSecretFile(const std::string& path, std::string_view data);

// Deletes path; a missing file is no failure.
platform::Status RemoveSecretFile(const std::string& path);

// Whether err is, or wraps, the system's "no such file" (ENOENT).
bool IsNotExist(const platform::Error& err);

// A process-wide file path given by a function that a tool or a test may
// replace. Safe for concurrent use.
class ReplaceablePath {
 public:
  explicit ReplaceablePath(std::function<std::string()> initial) : fn_(std::move(initial)) {}
  std::string Get() const {
    std::function<std::string()> fn;
    {
      std::lock_guard lk(mu_);
      fn = fn_;
    }
    return fn();
  }
  // Replaces the function; returns the previous one.
  std::function<std::string()> Set(std::function<std::string()> fn) {
    std::lock_guard lk(mu_);
    return std::exchange(fn_, std::move(fn));
  }

 private:
  mutable std::mutex mu_;
  std::function<std::string()> fn_;
};

// Reads a secret file into a record with a field table
// (platform/json_record.h). The read failure is returned unchanged; content
// that is not a JSON object of the record's fields fails with "the <what>
// file at <path> is not readable: <reason>".
template <class R>
platform::Result<R> ReadSecretFile(const std::string& path, std::string_view what) {
  auto data = platform::ReadFile(path);
  if (!data) return platform::Fail(data.error());
  R r;
  try {
    nlohmann::json j = nlohmann::json::parse(*data);
    if (!j.is_object()) throw std::runtime_error("the file does not hold a JSON object");
    platform::jsonrec::ReadFields(j, r, platform::jsonrec::FieldsOf<R>());
  } catch (const std::exception& e) {
    return platform::Fail(platform::errors::Errorf("the %s file at %s is not readable: %w", what,
                                                   path, platform::errors::New(e.what())));
  }
  return r;
}

// Both files carry format 1.
inline constexpr int64_t kSecretFileFormat = 1;

// Marks a change of a file record (fields format, createdAt, updatedAt):
// format 1, updated now (UTC), created now when it never was.
template <class R>
void StampSecretFile(R& r) {
  r.format = kSecretFileFormat;
  r.updatedAt = platform::Time::NowUTC();
  if (r.createdAt.IsZero()) r.createdAt = r.updatedAt;
}

enum class SecretFileWrite {
  kCreate,   // CreateSecretFile: only when nothing exists at path
  kReplace,  // ReplaceSecretFile
};

// Writes the record as compact JSON (its fields in table order) after making
// the folder of path ("create the directory for the <what>: <reason>").
template <class R>
platform::Status WriteSecretFile(const std::string& path, const R& r, std::string_view what,
                                 SecretFileWrite how) {
  if (auto st = EnsureParentFolder(path); !st) {
    return platform::Fail(
        platform::errors::Errorf("create the directory for the %s: %w", what, st.error()));
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  try {
    platform::jsonrec::WriteFields(j, r, platform::jsonrec::FieldsOf<R>());
  } catch (const std::exception& e) {
    return platform::Fail(platform::errors::New(e.what()));
  }
  auto text = platform::MarshalJson(j);
  if (!text) return platform::Fail(text.error());
  return how == SecretFileWrite::kCreate ? CreateSecretFile(path, *text)
                                         : ReplaceSecretFile(path, *text);
}

}  // namespace kxshared::util
