// The stored form of a document and the record that carries it in memory.
//
// The value of a "d" key is the envelope
//   {"meta":{"ts":<int64>,"exp":<int64>,"ext":<raw JSON>},"doc":<body>}
// "ts" is the Unix-nanosecond instant of the last write; "exp" the expiry
// instant, left out when 0; "ext" the extended metadata, left out when empty.
// The body is the caller's JSON object embedded byte for byte (never
// re-encoded); it carries the document's "_id".
//
// A document is not guarded: one task builds or changes it, then many may
// read it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors.h"
#include "quilla/document.h"
#include "quilla/ids.h"
#include "quilla/records.h"

namespace quilla {

class DocumentImpl final : public Document {
 public:
  DocumentImpl() = default;
  DocumentImpl(DocumentMetadata meta, std::string body)
      : Meta(std::move(meta)), Doc(std::move(body)) {}

  platform::Status Decode(Any* target) const override;
  platform::Status DecodeExtended(Any* target) const override;
  bool Expired() const override;
  // The envelope bytes; empty when the body or the extended metadata is not
  // valid JSON.
  std::string Export() const override;
  std::string ExportPretty() const override;
  std::string ExtendedMetadata() const override { return Meta.Extended; }
  // "_id" as text: a string's value, any other JSON value's text, "" if absent.
  std::string ID() const override;
  const std::string& JSON() const override { return Doc; }
  // Two spaces per level; "" when the body is not valid JSON.
  std::string JSONPretty() const override;
  std::string JSONString() const override { return Doc; }
  // At most maxLen bytes of the body, cut after the last of " .,:;-" within
  // them, followed by "..."; the whole body when it is shorter than maxLen.
  std::string JSONStringOrEllipsis(int maxLen) const override;
  Any Map() const override;
  DocumentMetadata Metadata() const override { return Meta; }
  void ReTimestamp() override;
  void ReplaceJSON(std::string body) override;
  void ReplaceMetadata(const DocumentMetadata& meta) override { Meta = meta; }
  platform::Status SetExtended(const Any& value) override;
  platform::Status SetExtendedJSON(std::string_view json) override;

  // The value at a dotted path of the body (objects only); nullopt when a
  // step is missing or not an object.
  std::optional<Any> Field(std::string_view path) const;
  // The field map decoded by the query engine when present, else Map().
  Any mapForFinder() const;

  DocumentMetadata Meta;
  std::string Doc;
  std::optional<Any> mapCache;
};

using DocumentImplPtr = std::shared_ptr<DocumentImpl>;

// The current wall-clock time in Unix nanoseconds.
int64_t nowUnixNano();

// The body's "_id" when it is a non-empty JSON string.
std::pair<std::string, bool> extractIDFromJSON(std::string_view body);

// Whether text is one valid JSON value (surrounding white space allowed),
// under the standard grammar: the check of new bodies and metadata.
bool isValidJSON(std::string_view text);
// The same under the grammar of stored text (platform/jsonpath.h), which
// every earlier stored body passes: the check of bodies read back.
bool isValidStoredJSON(std::string_view text);

// Refuses invalid JSON with "invalid JSON", else wrapInDoc.
platform::Result<DocumentImplPtr> wrapJSONInDoc(std::string_view body, std::chrono::nanoseconds ttl,
                                                bool failOnMissingID, const UIDGenerator& gen);
// The envelope of a new write: keeps a non-empty string "_id" (else fails
// with "failed to extract _id field from JSON" when failOnMissingID, or sets
// "_id" to gen()); "ts" now; "exp" now + ttl when ttl > 0.
platform::Result<DocumentImplPtr> wrapInDoc(std::string_view body, std::chrono::nanoseconds ttl,
                                            bool failOnMissingID, const UIDGenerator& gen);
// A document with that body (a body read back from a store, checked under
// the stored grammar), "ts" now and no expiry; "invalid JSON" refused.
platform::Result<DocumentImplPtr> NewDocumentFromJSON(std::string_view body);
// Decodes a stored envelope; a missing "meta" gives zero metadata and a
// missing "doc" an empty body.
platform::Result<DocumentImplPtr> NewDocumentFromRawBytes(std::string_view stored);
// The same, taking the stored bytes over for the body.
platform::Result<DocumentImplPtr> newDocumentFromOwnedRawBytes(std::string&& stored);
// Decodes a stored envelope and its body's field map in one pass.
platform::Result<std::pair<DocumentImplPtr, Any>> newDocumentAndMapFromRawBytes(
    std::string_view stored);

// Re-indents JSON text with two spaces per level, keeping every token's
// bytes; "" when it is not valid JSON (under the stored grammar).
std::string indentJSON(std::string_view text);

}  // namespace quilla
