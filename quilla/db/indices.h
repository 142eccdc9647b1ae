// IndicesImpl: the index container of one collection. It holds the
// collection's secondary indices by name (single-field, compound and
// full-text), loads them from their metadata rows ("im" 0x1F coll 0x1F ...),
// adds, replaces and removes indices, and keeps every index in step with
// document writes after checking every unique index first.
//
// The document write path calls, inside the batch that carries the document
// row:
//   IndexDocumentWithBatch(id, newFields, batch)          insert
//   UpdateDocumentWithBatch(id, oldFields, newFields, b)  replace (old may be
//                                                         null: read from the
//                                                         store, else insert)
//   RemoveDocumentWithBatch(id, fields, batch)            delete (fields may
//                                                         be null: entries are
//                                                         then found by key)
// A document is its field map (a JSON object); a null value stands for a
// document that is not given.
//
// Unique values under concurrent writers. The uniqueness check looks at the
// batch and the store; two writers of different documents holding different
// document stripes could both pass it before either commits. To rule that
// out, the write path takes, together with (and in the same ascending stripe
// order as) the document stripe of its id, the stripes of the lock keys of
// every unique value the new document holds:
//
//   keys = container.uniqueLockKeys(newFields);   // before locking
//   stripes = {stripe(coll, id)} ∪ {stripe(coll, k) for k in keys}
//   take all exclusively, ascending; check + write + commit; release
//
// where stripe(coll, k) is the lock hub's document stripe of (coll, k)
// (FNV-1a of coll 0x1F k). A lock key is the unique index's entry prefix
// followed by the encoded value, so equal values (1 and 1.0 included) meet on
// one stripe whatever document holds them. Keys never collide with a real
// document id's stripe in a way that matters: sharing a stripe only
// serialises, and all stripes are taken at once in one order.
//
// A writer that learns the new document only under its document stripe (an
// atomic field operation) computes the keys then; it must not wait for the
// extra stripes while holding a higher one: release and retake the whole set
// in order, or try-lock the extra stripes and start over on failure.
//
// The batch handed to the document operations must walk (Iterate) its merged
// view of pending and stored rows, as engine and transaction batches do: the
// uniqueness check reads through it alone, so that a holder deleted in the
// same batch no longer counts.
//
// Thread-safety: safe for concurrent use. A read/write lock guards the map:
// index changes (Add, Remove, addDescription, replaceDescription,
// addFullText) hold it exclusively for their whole run, every other
// operation holds it shared. It does not order two document writers; that
// is the write path's stripe locking.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "quilla/db/index_kinds.h"
#include "quilla/index.h"
#include "quilla/kv_engine.h"

namespace quilla::db {

class IndicesImpl final : public Indices {
 public:
  IndicesImpl(std::shared_ptr<Engine> engine, std::string collection);

  // --- Indices ---
  // Adds a single-field index and saves its metadata row at once. Refuses a
  // name in use ("index with name %s already exists").
  platform::Status Add(std::string_view field, std::string_view name, IndexType type) override;
  // Every index, then a new "_id" index for the collection, last.
  std::vector<IndexPtr> AllQuerableIndices() override;
  // Deletes every index's entries in one batch.
  platform::Status Clear() override;
  std::string Collection() const override { return collection_; }
  std::pair<IndexPtr, bool> Get(std::string_view name) override;
  // Ids matched by every (index name -> value) condition; a text ending in
  // "*" or "%" matches by prefix.
  platform::Result<std::vector<std::string>> GetMatches(
      const std::map<std::string, Any>& values) override;
  bool HasIndex(std::string_view name) override;
  platform::Status IndexDocument(std::string_view id, const FieldMap& fields) override;
  platform::Status IndexDocumentWithBatch(std::string_view id, const FieldMap& fields,
                                          EngineBatch& batch) override;
  std::vector<IndexPtr> GetIndices() override;
  // Clears every index and refills them from the collection's documents.
  platform::Status Rebuild() override;
  // Deletes one index's entries and metadata row in one batch.
  platform::Status Remove(std::string_view name) override;
  platform::Status RemoveDocument(std::string_view id, const FieldMap& fields) override;
  platform::Status RemoveDocumentWithBatch(std::string_view id, const FieldMap& fields,
                                           EngineBatch& batch) override;
  platform::Result<std::map<std::string, std::map<std::string, Any>>> Stats() override;
  platform::Status UpdateDocument(std::string_view id, const FieldMap& oldFields,
                                  const FieldMap& newFields) override;
  platform::Status UpdateDocumentWithBatch(std::string_view id, const FieldMap& oldFields,
                                           const FieldMap& newFields, EngineBatch& batch) override;

  // --- used by the write path ---
  // The lock keys of the unique values newFields holds (see above), one per
  // unique index with a non-null value, without repeats, sorted.
  std::vector<std::string> uniqueLockKeys(const FieldMap& newFields);
  // Whether the container holds no index.
  bool empty();

  // --- used by index management ---
  // Adds the index a description names: full-text, single-field or compound;
  // saves its metadata row.
  platform::Status addDescription(const IndexDescription& d);
  // Replaces the index of that name by the one the description names, in
  // one batch (old entries and metadata out, new metadata in).
  platform::Status replaceDescription(const IndexDescription& d);
  platform::Status addFullText(std::string_view name, std::string_view field,
                               std::string_view language);
  // The index a description names, saving nothing.
  platform::Result<IndexPtr> newUnsavedIndex(const IndexDescription& d);
  // The stored document's field map; ErrDocumentNotFound when absent.
  platform::Result<Any> getDocumentByID(std::string_view id);
  // Puts an index object into the map under its name (temporary containers
  // of a rebuild share the cached container's index objects).
  void put(IndexPtr index);
  const std::shared_ptr<Engine>& engine() const { return engine_; }
  // What stamps the database's data-layout version "6.1.0" into a batch when
  // a full-text index is created or replaced (the database core provides it;
  // without one nothing is stamped).
  using LayoutStamper = std::function<platform::Status(EngineBatch& batch)>;
  void setLayoutStamper(LayoutStamper stamp);

 private:
  platform::Status addLocked(std::string_view name, std::string_view field, IndexType type);
  std::vector<IndexPtr> listLocked() const;
  platform::Status checkUniqueLocked(std::string_view id, const FieldMap& fields,
                                     EngineBatch* batch);
  platform::Status indexLocked(std::string_view id, const FieldMap& fields, EngineBatch& batch);
  platform::Status updateLocked(std::string_view id, const FieldMap& oldFields,
                                const FieldMap& newFields, EngineBatch& batch);
  platform::Status removeLocked(std::string_view id, const FieldMap& fields, EngineBatch& batch);
  platform::Status removeByKeyLocked(std::string_view id, EngineBatch& batch);
  // Runs fn in a batch of its own, committing on success.
  platform::Status clearLocked();
  // Whether an index other than skip writes its rows under prefix.
  bool prefixSharedLocked(const std::string& prefix, const Index* skip) const;
  template <class Fn>
  platform::Status inOwnBatch(Fn&& fn);

  std::shared_ptr<Engine> engine_;
  std::string collection_;
  std::map<std::string, IndexPtr, std::less<>> indices_;
  LayoutStamper stamp_;
  mutable std::shared_mutex mu_;
};

using IndicesImplPtr = std::shared_ptr<IndicesImpl>;

// An empty container. Refuses a null engine ("index engine cannot be nil")
// and an empty collection name ("collection name cannot be empty").
platform::Result<IndicesImplPtr> newIndices(std::shared_ptr<Engine> engine,
                                            std::string_view collection);
// A container filled from the collection's metadata rows ("failed to load
// indices", "failed to load index %s").
platform::Result<IndicesImplPtr> loadIndices(std::shared_ptr<Engine> engine,
                                             std::string_view collection);
// The index one metadata row describes (id: the row key without "im" 0x1F).
platform::Result<IndexPtr> loadIndexFromMetadata(std::shared_ptr<Engine> engine,
                                                 std::string_view id, std::string_view json);
// Puts an index's metadata row into a batch.
platform::Status putIndexMetadataWithBatch(Index& index, EngineBatch& batch);
// The description of an existing index.
IndexDescription indexDescriptionFromIndex(Index& index);
// No error when the index answers the description, else an error naming the
// first difference.
platform::Status indexMatchesDescription(Index& index, const IndexDescription& d);

}  // namespace quilla::db
