// A document as the database hands it out: its body, its metadata and its
// stored envelope.
//
// Conventions of the database interfaces: quilla/interfaces.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "quilla/records.h"

namespace quilla {

class Document;
using DocumentPtr = std::shared_ptr<Document>;

class Document {
 public:
  virtual ~Document() = default;
  // Decodes the body into *target; a null target fails.
  virtual platform::Status Decode(Any* target) const = 0;
  virtual platform::Status DecodeExtended(Any* target) const = 0;
  virtual bool Expired() const = 0;
  // The stored envelope bytes; empty when it cannot be encoded.
  virtual std::string Export() const = 0;
  virtual std::string ExportPretty() const = 0;
  // The extended metadata as raw JSON (empty when none).
  virtual std::string ExtendedMetadata() const = 0;
  virtual std::string ID() const = 0;
  // The body bytes, not copied: do not change them.
  virtual const std::string& JSON() const = 0;
  virtual std::string JSONPretty() const = 0;
  virtual std::string JSONString() const = 0;
  virtual std::string JSONStringOrEllipsis(int maxLen) const = 0;
  // The body decoded into a new JSON object; an empty object on failure.
  virtual Any Map() const = 0;
  virtual DocumentMetadata Metadata() const = 0;
  virtual void ReTimestamp() = 0;
  virtual void ReplaceJSON(std::string body) = 0;
  virtual void ReplaceMetadata(const DocumentMetadata& meta) = 0;
  virtual platform::Status SetExtended(const Any& value) = 0;
  virtual platform::Status SetExtendedJSON(std::string_view json) = 0;
};

// Decodes a document's body into a record with a from_json conversion.
template <class T>
platform::Status DecodeDocument(const Document& doc, T& out) {
  Any j;
  if (auto st = doc.Decode(&j); !st) return st;
  try {
    out = j.get<T>();
  } catch (const std::exception& e) {
    return platform::Fail(platform::errors::New(e.what()));
  }
  return platform::Ok();
}

}  // namespace quilla
