// The capabilities an index may have beyond the public Index interface, and
// the interface through which the full-text component plugs its index kind
// into the index container.
//
// Single-field (SingleIndex), compound (CompoundIndex) and full-text indices
// all implement quilla::Index; the container and the sweep ask for the
// extra capabilities below with dynamic_cast.
//
// Full-text indices come from a component above this library, which
// registers a FullTextProvider at start-up (setFullTextProvider). Without a
// provider, creating or loading a full-text index fails with
// ErrFullTextUnavailable.
//
// Thread-safety: the provider registry is safe for concurrent use; the
// capability interfaces carry the thread-safety of the index behind them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/errors.h"
#include "quilla/batch.h"
#include "quilla/index.h"
#include "quilla/kv_engine.h"

namespace quilla::db {

// Scanning an index by key: its entry rows lie in [entryPrefix,
// entryPrefix + 0xFF), and getDocIDFromKey names the document of a row
// ("" when none can be taken).
class IndexKeySpace {
 public:
  virtual ~IndexKeySpace() = default;
  virtual std::string entryPrefix() const = 0;
  virtual std::string getDocIDFromKey(std::string_view key) const = 0;
};

// An index that writes its own metadata row text (full-text indices).
class MetadataWriter {
 public:
  virtual ~MetadataWriter() = default;
  virtual platform::Result<std::string> metadataJSON() const = 0;
};

// An index that removes a document's rows without being given the document
// (full-text indices keep a back row per document).
class DocRowRemover {
 public:
  virtual ~DocRowRemover() = default;
  virtual platform::Status removeDocRows(const platform::Ctx& ctx, std::string_view id,
                                         EngineBatch& batch) = 0;
};

// An index over an ordered list of fields (compound indices).
class FieldsIndex {
 public:
  virtual ~FieldsIndex() = default;
  virtual std::vector<IndexField> Fields() const = 0;
};

// What the container and index management need of a full-text index.
class FullTextIndexOps {
 public:
  virtual ~FullTextIndexOps() = default;
  // The normalised analysis language.
  virtual std::string Language() const = 0;
  // "building", "ready" or "failed".
  virtual IndexState State() const = 0;
  // Puts the index's metadata row into batch.
  virtual platform::Status saveMetadataWithBatch(EngineBatch& batch) = 0;
  // Deletes every row of the index at once (outside any batch).
  virtual platform::Status clearRange(const platform::Ctx& ctx) = 0;
};

// A cursor that also hands out the entry keys the ids came from.
class KeyedIndexCursor {
 public:
  virtual ~KeyedIndexCursor() = default;
  struct Batch {
    std::vector<std::string> ids;
    std::vector<std::string> keys;
  };
  virtual platform::Result<Batch> NextKeys(int count) = 0;
};

// The full-text component's entry points used by the container and index
// management.
class FullTextProvider {
 public:
  virtual ~FullTextProvider() = default;
  // A new full-text index; writes nothing.
  virtual platform::Result<IndexPtr> newFullTextIndex(std::shared_ptr<Engine> engine,
                                                      std::string_view collection,
                                                      std::string_view name, std::string_view field,
                                                      std::string_view language) = 0;
  // The index described by one metadata row (id: the row key without
  // "im" 0x1F).
  virtual platform::Result<IndexPtr> loadFullTextIndexFromMetadata(std::shared_ptr<Engine> engine,
                                                                   std::string_view id,
                                                                   std::string_view json) = 0;
  // Whether a normalised language is supported, and the supported languages
  // in sorted order.
  virtual bool languageSupported(std::string_view normalised) = 0;
  virtual std::vector<std::string> supportedLanguages() = 0;
};

inline const platform::Error ErrFullTextUnavailable =
    platform::Error::Sentinel("full text indexes are not available");

void setFullTextProvider(std::shared_ptr<FullTextProvider> provider);
// The registered provider, or null.
std::shared_ptr<FullTextProvider> getFullTextProvider();

// Trims surrounding white space and lower-cases; an empty result is "en".
std::string NormalizeLanguage(std::string_view language);

}  // namespace quilla::db
