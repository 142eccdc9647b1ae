// The database's whole public surface as abstract interfaces. The embedded
// database (engine, core, collections, indices, queries), the remote client
// and the server's command layer all meet through these, so the same calling
// code runs against an embedded database and against a remote server.
//
// Conventions of every interface here:
// - ctx is a cancellation context; a null ctx means a background context.
// - Keys and ids are texts; values, bodies and JSON are byte strings held in
//   std::string; `Any` (nlohmann::json) stands for "a value of any type".
// - Failures are platform::Error values, matched with errors::Is against the
//   sentinels of quilla/errors.h; no exception crosses these interfaces.
// - Unless an implementation says otherwise, handles (databases, collections,
//   indices, engines) are safe for concurrent use; single-use objects
//   (batches, cursors, scrollers, iterators, builders) are used by one task at
//   a time and must be closed, committed or rolled back by their holder.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/context.h"
#include "platform/errors.h"
#include "quilla/enums.h"
#include "quilla/io.h"
#include "quilla/records.h"
#include "quilla/timestamp.h"

namespace quilla {

class AtomicModifier;
class Batch;
class Collection;
class CollectionEx;
class ConditionExpression;
class ConditionGroup;
class Cursor;
class CursorExport;
class Document;
class Engine;
class EngineBatch;
class Index;
class IndexCursor;
class Indices;
class QueryBuilder;
class Scroller;
class SetOptions;
class StoreIterator;
class StoreSnapshot;
class Transaction;
class TransactionalCollection;

using DocumentPtr = std::shared_ptr<Document>;
using CursorPtr = std::shared_ptr<Cursor>;
using SetOptionsPtr = std::shared_ptr<SetOptions>;
using ConditionGroupPtr = std::shared_ptr<const ConditionGroup>;
using FieldMap = Any;  // a JSON object: field name to value

// Walk callbacks: return whether to go on, or an error that ends the walk.
// The key and value views are valid only until the callback returns; copy
// what you keep.
using KVCallback =
    std::function<platform::Result<bool>(std::string_view key, std::string_view value)>;
using KeyCallback = std::function<platform::Result<bool>(std::string_view key)>;

// ---------------------------------------------------------------------------
// Store handles handed out by the engine. Values are raw: sealed when the
// engine encrypts.

// A raw iterator over [lower, upper) of the store, not yet positioned. Each
// positioning call returns whether the iterator now stands on a key.
class StoreIterator {
 public:
  virtual ~StoreIterator() = default;
  virtual bool First() = 0;
  virtual bool Last() = 0;
  virtual bool Next() = 0;
  virtual bool Prev() = 0;
  // The first key at or after key.
  virtual bool SeekGE(std::string_view key) = 0;
  // The last key strictly before key.
  virtual bool SeekLT(std::string_view key) = 0;
  virtual bool Valid() const = 0;
  // Views valid until the iterator moves or closes.
  virtual std::string_view Key() const = 0;
  virtual std::string_view Value() const = 0;
  // The iterator's error, if any.
  virtual platform::Error Err() const = 0;
  // Releases the iterator; idempotent.
  virtual platform::Status Close() = 0;
};

// A point-in-time view of the store; the holder closes it before the engine.
class StoreSnapshot {
 public:
  virtual ~StoreSnapshot() = default;
  // The raw value; ErrDocumentNotFound when absent.
  virtual platform::Result<std::string> Get(std::string_view key) = 0;
  // A raw iterator over [lower, upper) of the snapshot (empty: unbounded).
  virtual platform::Result<std::unique_ptr<StoreIterator>> NewIter(std::string_view lower,
                                                                   std::string_view upper) = 0;
  // Idempotent.
  virtual platform::Status Close() = 0;
};

// ---------------------------------------------------------------------------
// Engine: byte values under text keys.

class Engine {
 public:
  virtual ~Engine() = default;
  // Writes the raw backup stream.
  virtual platform::Status Backup(const platform::Ctx& ctx, Writer& w) = 0;
  // Flushes and closes the store; a second Close gives ErrEngineClosed.
  virtual platform::Status Close() = 0;
  // Compacts the whole key range.
  virtual platform::Status Compact() = 0;
  virtual platform::Status Delete(const platform::Ctx& ctx, std::string_view key) = 0;
  // Deletes the keys of [start, end) in chunks; the number deleted.
  virtual platform::Result<int64_t> DeleteRange(const platform::Ctx& ctx, std::string_view start,
                                                std::string_view end) = 0;
  // A new batch writer; autoCommitThreshold > 0 applies it every so many
  // operations.
  virtual platform::Result<std::unique_ptr<::quilla::EngineBatch>> EngineBatch(
      int autoCommitThreshold) = 0;
  virtual platform::Result<bool> Exists(const platform::Ctx& ctx, std::string_view key) = 0;
  // The value; ErrDocumentNotFound when absent.
  virtual platform::Result<std::string> Get(const platform::Ctx& ctx, std::string_view key) = 0;
  virtual platform::Result<std::unique_ptr<StoreIterator>> GetRawStoreIterator(
      std::string_view lower, std::string_view upper) = 0;
  // Ascending walk over [start, end); an empty bound is open.
  virtual platform::Status Iterate(const platform::Ctx& ctx, std::string_view start,
                                   std::string_view end, const KVCallback& fn) = 0;
  // Descending walk from just below start (exclusive) down to end (inclusive).
  virtual platform::Status IterateReverse(const platform::Ctx& ctx, std::string_view start,
                                          std::string_view end, const KVCallback& fn) = 0;
  virtual platform::Status Put(const platform::Ctx& ctx, std::string_view key,
                               std::string_view value) = 0;
  // Replaces all content with a raw backup stream.
  virtual platform::Status Restore(const platform::Ctx& ctx, Reader& r) = 0;
  virtual platform::Result<std::unique_ptr<StoreSnapshot>> Snapshot() = 0;
  virtual platform::Result<EngineStats> Stats() = 0;
};

// Optional: an engine that walks keys without reading values. Ask with
// dynamic_cast<EngineKeyIterator*>(engine).
class EngineKeyIterator {
 public:
  virtual ~EngineKeyIterator() = default;
  // Bounds as Iterate, or with reverse as IterateReverse (first bound is the
  // exclusive upper one).
  virtual platform::Status IterateKeys(const platform::Ctx& ctx, std::string_view start,
                                       std::string_view end, bool reverse,
                                       const KeyCallback& fn) = 0;
};

// Optional: an engine that reads several keys in one call, cheaper than as
// many Get calls. Ask with dynamic_cast<EngineMultiGetter*>(engine).
class EngineMultiGetter {
 public:
  virtual ~EngineMultiGetter() = default;
  // The value of each key, position for position, each exactly as Get gives
  // it (ErrDocumentNotFound when absent). The call fails as a whole only
  // where Get fails before reading: a closed engine or a done ctx.
  virtual platform::Result<std::vector<platform::Result<std::string>>> MultiGet(
      const platform::Ctx& ctx, const std::vector<std::string>& keys) = 0;
};

// A batch of sets and deletes that reads its own pending writes.
class EngineBatch {
 public:
  virtual ~EngineBatch() = default;
  virtual platform::Status Commit(const platform::Ctx& ctx) = 0;
  virtual platform::Status Delete(std::string_view key) = 0;
  virtual platform::Result<bool> Exists(const platform::Ctx& ctx, std::string_view key) = 0;
  virtual platform::Result<std::string> Get(const platform::Ctx& ctx, std::string_view key) = 0;
  // Ascending walk over pending and committed data in [start, end).
  virtual platform::Status Iterate(const platform::Ctx& ctx, std::string_view start,
                                   std::string_view end, const KVCallback& fn) = 0;
  virtual platform::Status Put(std::string_view key, std::string_view value) = 0;
  virtual platform::Status Rollback() = 0;
};

// ---------------------------------------------------------------------------
// Documents and write options.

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

// Write options. The With forms change the options and return the same
// object, so calls chain: SetOpt()->WithMode(SetMode::Insert)->WithTTL(30s).
// Safe for concurrent use.
class SetOptions : public std::enable_shared_from_this<SetOptions> {
 public:
  virtual ~SetOptions() = default;
  virtual std::string ExtMeta() const = 0;
  virtual bool IsInsert() const = 0;
  virtual SetMode Mode() const = 0;
  virtual Duration TTL() const = 0;
  // A null value clears; an encoding failure changes nothing.
  virtual SetOptionsPtr WithExtMeta(const Any& value) = 0;
  virtual SetOptionsPtr WithExtMetaJSON(std::string_view json) = 0;
  virtual SetOptionsPtr WithMode(SetMode mode) = 0;
  virtual SetOptionsPtr WithTTL(Duration ttl) = 0;
};

// ---------------------------------------------------------------------------
// Conditions and queries.

using ConditionMember =
    std::variant<std::shared_ptr<const ConditionExpression>, std::shared_ptr<const ConditionGroup>>;

class ConditionGroup {
 public:
  virtual ~ConditionGroup() = default;
  virtual std::vector<ConditionMember> GetConditions() const = 0;
  virtual LogicalOperator GetOperator() const = 0;
};

class ConditionExpression {
 public:
  virtual ~ConditionExpression() = default;
  virtual std::string GetField() const = 0;
  virtual ComparisonOperator GetOperator() const = 0;
  virtual Any GetValue() const = 0;
};

class CursorExport {
 public:
  virtual ~CursorExport() = default;
  virtual platform::Status Decode(Any* target) = 0;
  virtual platform::Result<ExportedCursor> FullCursor() = 0;
  virtual platform::Result<std::vector<std::string>> JSON() = 0;
  virtual platform::Result<std::string> JSONPretty() = 0;
};

// A result cursor. Limit, Skip and SortBy may return the receiver itself.
class Cursor : public std::enable_shared_from_this<Cursor> {
 public:
  virtual ~Cursor() = default;
  virtual platform::Result<std::vector<DocumentPtr>> AllDocs() = 0;
  virtual platform::Result<std::vector<std::string>> AllIDs() = 0;
  virtual platform::Status Batch(
      int size, const std::function<platform::Status(const std::vector<DocumentPtr>&)>& fn) = 0;
  virtual platform::Status Close() = 0;
  virtual platform::Result<int64_t> Count() = 0;
  virtual platform::Status Decode(Any* target) = 0;
  virtual platform::Result<DocumentPtr> Doc() = 0;
  virtual platform::Error Err() = 0;
  virtual std::unique_ptr<CursorExport> Export() = 0;
  virtual platform::Result<CursorPtr> Filter(
      const std::function<platform::Result<bool>(const DocumentPtr&)>& keep) = 0;
  virtual platform::Status ForEach(
      const std::function<platform::Status(const DocumentPtr&)>& fn) = 0;
  virtual bool HasNext() = 0;
  virtual bool HasPrevious() = 0;
  virtual platform::Result<std::string> ID() = 0;
  virtual platform::Result<bool> IsEmpty() = 0;
  virtual platform::Result<std::string> JSON() = 0;
  virtual platform::Result<CursorPtr> Limit(int64_t n) = 0;
  virtual platform::Result<Any> Map() = 0;
  virtual std::string MustID() = 0;
  virtual bool Next() = 0;
  virtual bool Previous() = 0;
  virtual platform::Status Rewind() = 0;
  virtual platform::Status RewindToEnd() = 0;
  virtual platform::Result<CursorPtr> Skip(int64_t n) = 0;
  virtual platform::Result<CursorPtr> SortBy(std::string_view field, SortOrder order) = 0;
  virtual CursorPtr WithContext(const platform::Ctx& ctx) = 0;
};

// What a query run gives: a cursor and statistics; on failure err is set and
// the statistics may still be present.
struct QueryRun {
  CursorPtr cursor;
  std::optional<FinderStats> stats;
  platform::Error err;
};

// Builder calls record the first error only; it surfaces from ExportJSON,
// ExportQuillaQL and Run.
class QueryBuilder {
 public:
  virtual ~QueryBuilder() = default;
  virtual QueryBuilder& And(std::string_view field, std::string_view op,
                            std::vector<Any> values) = 0;
  virtual QueryBuilder& AndGroup() = 0;
  virtual QueryBuilder& AndNot(std::string_view field, std::string_view op,
                               std::vector<Any> values) = 0;
  virtual QueryBuilder& AndNotGroup() = 0;
  virtual QueryBuilder& EndGroup() = 0;
  // The query plan as YAML.
  virtual platform::Result<std::string> Eval() = 0;
  virtual platform::Result<std::string> ExportJSON() = 0;
  virtual platform::Result<std::string> ExportQuillaQL(bool clausePerLine) = 0;
  virtual ConditionGroupPtr GetConditionTree() = 0;
  virtual platform::Status ImportJSON(std::string_view json) = 0;
  virtual platform::Status ImportQuillaQL(std::string_view text) = 0;
  virtual QueryBuilder& Limit(int64_t n) = 0;
  virtual QueryBuilder& NotGroup() = 0;
  virtual QueryBuilder& Or(std::string_view field, std::string_view op,
                           std::vector<Any> values) = 0;
  virtual QueryBuilder& OrGroup() = 0;
  virtual QueryBuilder& OrNot(std::string_view field, std::string_view op,
                              std::vector<Any> values) = 0;
  virtual QueryBuilder& OrNotGroup() = 0;
  virtual QueryRun Run(const platform::Ctx& ctx) = 0;
  virtual QueryBuilder& Skip(int64_t n) = 0;
  virtual QueryBuilder& SortBy(std::string_view field, SortOrder order) = 0;
  virtual QueryBuilder& ThenBy(std::string_view field, SortOrder order) = 0;
  virtual QueryBuilder& UsingIndex(std::string_view indexName) = 0;
  virtual QueryBuilder& Where(std::string_view field, std::string_view op,
                              std::vector<Any> values) = 0;
  virtual QueryBuilder& WhereNot(std::string_view field, std::string_view op,
                                 std::vector<Any> values) = 0;
};

// Optional builder companions; ask with dynamic_cast before calling.
class StrictQuery {
 public:
  virtual ~StrictQuery() = default;
  virtual QueryBuilder& FailOnTruncation(bool on) = 0;
};
class TextScoredQuery {
 public:
  virtual ~TextScoredQuery() = default;
  virtual QueryBuilder& WithTextScore(bool on) = 0;
};
class ResumableQuery {
 public:
  virtual ~ResumableQuery() = default;
  virtual QueryBuilder& ResumeAfter(std::string_view continuationToken) = 0;
};

// ---------------------------------------------------------------------------
// Indices.

class IndexCursor {
 public:
  virtual ~IndexCursor() = default;
  virtual platform::Status Close() = 0;
  virtual bool HasMore() = 0;
  // Up to count ids.
  virtual platform::Result<std::vector<std::string>> Next(int count) = 0;
  // Positions at id; the id found, or nullopt when not found.
  virtual platform::Result<std::optional<std::string>> Seek(std::string_view id) = 0;
};

class Index {
 public:
  virtual ~Index() = default;
  virtual platform::Status Add(std::string_view id, const Any& value) = 0;
  virtual platform::Status AddWithBatch(std::string_view id, const Any& value,
                                        EngineBatch& batch) = 0;
  virtual platform::Status Clear() = 0;
  virtual platform::Status ClearWithBatch(EngineBatch& batch) = 0;
  virtual std::string Collection() const = 0;
  // Documents whose value is present and not null.
  virtual platform::Result<std::vector<std::string>> Exists(int limit) = 0;
  virtual Any ExtractValue(const FieldMap& fields) const = 0;
  virtual std::string Field() const = 0;
  virtual platform::Result<std::vector<std::string>> Find(const Any& value, int limit) = 0;
  virtual platform::Result<std::unique_ptr<IndexCursor>> FindCursor(const Any& value,
                                                                    int limit) = 0;
  virtual platform::Result<std::vector<std::string>> FindRange(const Any& low, const Any& high,
                                                               int limit) = 0;
  virtual platform::Result<std::unique_ptr<IndexCursor>> FindRangeCursor(const Any& low,
                                                                         const Any& high,
                                                                         int limit) = 0;
  virtual platform::Result<std::vector<std::string>> FindRangeReverse(const Any& low,
                                                                      const Any& high,
                                                                      int limit) = 0;
  virtual platform::Result<std::unique_ptr<IndexCursor>> FindRangeReverseCursor(const Any& low,
                                                                                const Any& high,
                                                                                int limit) = 0;
  virtual platform::Result<std::vector<std::string>> FindWithBatch(const Any& value, int limit,
                                                                   EngineBatch& batch) = 0;
  virtual std::string ID() const = 0;
  virtual bool IsUnique() const = 0;
  virtual std::string Name() const = 0;
  // Documents whose value is absent or null.
  virtual platform::Result<std::vector<std::string>> NotExists(int limit) = 0;
  virtual platform::Status Remove(std::string_view id, const Any& value) = 0;
  virtual platform::Status RemoveWithBatch(std::string_view id, const Any& value,
                                           EngineBatch& batch) = 0;
  virtual platform::Result<std::map<std::string, Any>> Stats() = 0;
  virtual IndexType Type() const = 0;
  virtual platform::Status Update(std::string_view id, const Any& oldValue,
                                  const Any& newValue) = 0;
  virtual platform::Status UpdateWithBatch(std::string_view id, const Any& oldValue,
                                           const Any& newValue, EngineBatch& batch) = 0;
};

using IndexPtr = std::shared_ptr<Index>;

// The index container of a collection. Its list operation is GetIndices
// (a member cannot carry the class's own name).
class Indices {
 public:
  virtual ~Indices() = default;
  virtual platform::Status Add(std::string_view field, std::string_view name, IndexType type) = 0;
  // Every queryable index, the "_id" index last.
  virtual std::vector<IndexPtr> AllQuerableIndices() = 0;
  virtual platform::Status Clear() = 0;
  virtual std::string Collection() const = 0;
  virtual std::pair<IndexPtr, bool> Get(std::string_view name) = 0;
  // Ids matching every index name -> value pair.
  virtual platform::Result<std::vector<std::string>> GetMatches(
      const std::map<std::string, Any>& values) = 0;
  virtual bool HasIndex(std::string_view name) = 0;
  virtual platform::Status IndexDocument(std::string_view id, const FieldMap& fields) = 0;
  virtual platform::Status IndexDocumentWithBatch(std::string_view id, const FieldMap& fields,
                                                  EngineBatch& batch) = 0;
  virtual std::vector<IndexPtr> GetIndices() = 0;
  virtual platform::Status Rebuild() = 0;
  virtual platform::Status Remove(std::string_view name) = 0;
  virtual platform::Status RemoveDocument(std::string_view id, const FieldMap& fields) = 0;
  virtual platform::Status RemoveDocumentWithBatch(std::string_view id, const FieldMap& fields,
                                                   EngineBatch& batch) = 0;
  virtual platform::Result<std::map<std::string, std::map<std::string, Any>>> Stats() = 0;
  virtual platform::Status UpdateDocument(std::string_view id, const FieldMap& oldFields,
                                          const FieldMap& newFields) = 0;
  virtual platform::Status UpdateDocumentWithBatch(std::string_view id, const FieldMap& oldFields,
                                                   const FieldMap& newFields,
                                                   EngineBatch& batch) = 0;
};

// ---------------------------------------------------------------------------
// Collections, batches, scrollers, transactions.

// The operations a collection offers inside a transaction; Collection adds
// the rest. Texts of ids in GetMany: ids, id prefixes, or exactly two range
// bounds, as the selector says.
class TransactionalCollection {
 public:
  virtual ~TransactionalCollection() = default;
  virtual platform::Result<int64_t> Count(const platform::Ctx& ctx, CountMode mode) = 0;
  virtual platform::Result<CountBoundedResult> CountBounded(const platform::Ctx& ctx, int64_t skip,
                                                            int64_t limit) = 0;
  virtual std::string DBName() const = 0;
  virtual platform::Status Delete(const platform::Ctx& ctx, std::string_view id) = 0;
  virtual platform::Status DeleteMany(const platform::Ctx& ctx,
                                      const std::vector<std::string>& ids) = 0;
  virtual platform::Result<bool> Exists(const platform::Ctx& ctx, std::string_view id) = 0;
  // The document, optionally only if it matches cond (null: no condition).
  virtual platform::Result<DocumentPtr> Get(const platform::Ctx& ctx, std::string_view id,
                                            const ConditionGroupPtr& cond) = 0;
  virtual platform::Status GetAndDecode(const platform::Ctx& ctx, std::string_view id, Any* target,
                                        const ConditionGroupPtr& cond) = 0;
  virtual platform::Result<std::string> GetJSON(const platform::Ctx& ctx, std::string_view id,
                                                const ConditionGroupPtr& cond) = 0;
  virtual platform::Result<CursorPtr> GetMany(const platform::Ctx& ctx, GetByCond by,
                                              const std::vector<std::string>& values) = 0;
  virtual platform::Result<CursorPtr> GetManyEx(const platform::Ctx& ctx, GetByCond by,
                                                int64_t skip, int64_t limit,
                                                const std::vector<std::string>& values) = 0;
  virtual platform::Result<std::string> Insert(const platform::Ctx& ctx, const Any& doc) = 0;
  virtual platform::Result<std::string> InsertJSON(const platform::Ctx& ctx,
                                                   std::string_view json) = 0;
  virtual platform::Result<std::vector<std::string>> InsertMany(const platform::Ctx& ctx,
                                                                const std::vector<Any>& docs) = 0;
  virtual platform::Result<std::vector<std::string>> InsertManyJSON(
      const platform::Ctx& ctx, const std::vector<std::string>& docs) = 0;
  virtual std::string Name() const = 0;
  virtual platform::Result<std::string> Set(const platform::Ctx& ctx, const SetOptionsPtr& opts,
                                            const Any& doc) = 0;
  virtual platform::Result<std::string> SetJSON(const platform::Ctx& ctx, const SetOptionsPtr& opts,
                                                std::string_view json) = 0;
  virtual platform::Result<std::vector<std::string>> SetMany(const platform::Ctx& ctx,
                                                             const SetOptionsPtr& opts,
                                                             const std::vector<Any>& docs) = 0;
  virtual platform::Result<std::vector<std::string>> SetManyJSON(
      const platform::Ctx& ctx, const SetOptionsPtr& opts,
      const std::vector<std::string>& docs) = 0;
  virtual platform::Result<std::string> Update(const platform::Ctx& ctx, const Any& doc) = 0;
  virtual platform::Result<std::string> UpdateJSON(const platform::Ctx& ctx,
                                                   std::string_view json) = 0;
  virtual platform::Result<std::vector<std::string>> UpdateMany(const platform::Ctx& ctx,
                                                                const std::vector<Any>& docs) = 0;
  virtual platform::Result<std::vector<std::string>> UpdateManyJSON(
      const platform::Ctx& ctx, const std::vector<std::string>& docs) = 0;
  virtual platform::Result<std::string> Upsert(const platform::Ctx& ctx, const Any& doc) = 0;
  virtual platform::Result<std::string> UpsertJSON(const platform::Ctx& ctx,
                                                   std::string_view json) = 0;
  virtual platform::Result<std::vector<std::string>> UpsertMany(const platform::Ctx& ctx,
                                                                const std::vector<Any>& docs) = 0;
  virtual platform::Result<std::vector<std::string>> UpsertManyJSON(
      const platform::Ctx& ctx, const std::vector<std::string>& docs) = 0;
};

class Collection : public TransactionalCollection {
 public:
  virtual platform::Result<std::unique_ptr<::quilla::Batch>> Batch(const platform::Ctx& ctx,
                                                                   int autoCommitThreshold) = 0;
  virtual platform::Status Drop(const platform::Ctx& ctx) = 0;
  virtual platform::Status DropAllIndices(const platform::Ctx& ctx) = 0;
  virtual platform::Status DropIndex(const platform::Ctx& ctx, std::string_view name) = 0;
  // Index name -> whether it was newly created.
  virtual platform::Result<std::map<std::string, bool>> EnsureIndices(
      const std::vector<IndexDescription>& indices) = 0;
  virtual std::unique_ptr<QueryBuilder> Find() = 0;
  virtual bool HasIndex(std::string_view name) = 0;
  virtual platform::Result<std::vector<IndexStatus>> IndexStatuses() = 0;
  virtual std::vector<IndexDescription> ListAllIndices() = 0;
  virtual platform::Status RebuildIndices(const platform::Ctx& ctx, Duration pause) = 0;
  virtual platform::Result<std::unique_ptr<Scroller>> Scroll(const platform::Ctx& ctx) = 0;
  virtual platform::Result<std::unique_ptr<Scroller>> ScrollRange(const platform::Ctx& ctx,
                                                                  std::string_view lowID,
                                                                  std::string_view highID) = 0;
};

class CollectionEx : public Collection {
 public:
  // The collection's index container; null when there is none.
  virtual std::shared_ptr<Indices> GetAllIndices() = 0;
  virtual std::pair<IndexPtr, bool> GetIndex(std::string_view name) = 0;
};

// A collection batch. None of its operations takes a context.
class Batch {
 public:
  virtual ~Batch() = default;
  virtual platform::Status Commit() = 0;
  virtual platform::Status Delete(std::string_view id) = 0;
  virtual std::vector<platform::Error> Errors() = 0;
  virtual platform::Result<bool> Exists(std::string_view id) = 0;
  virtual platform::Result<DocumentPtr> Get(std::string_view id, const ConditionGroupPtr& cond) = 0;
  virtual platform::Status GetAndDecode(std::string_view id, Any* target,
                                        const ConditionGroupPtr& cond) = 0;
  virtual platform::Result<std::string> GetJSON(std::string_view id,
                                                const ConditionGroupPtr& cond) = 0;
  virtual platform::Result<CursorPtr> GetMany(GetByCond by,
                                              const std::vector<std::string>& values) = 0;
  virtual platform::Result<CursorPtr> GetManyEx(GetByCond by, int64_t skip, int64_t limit,
                                                const std::vector<std::string>& values) = 0;
  virtual platform::Result<std::string> Insert(const Any& doc) = 0;
  virtual platform::Result<std::string> InsertJSON(std::string_view json) = 0;
  virtual platform::Status Rollback() = 0;
  virtual platform::Result<std::string> Set(const SetOptionsPtr& opts, const Any& doc) = 0;
  virtual platform::Result<std::string> SetJSON(const SetOptionsPtr& opts,
                                                std::string_view json) = 0;
  virtual platform::Result<std::string> Update(const Any& doc) = 0;
  virtual platform::Result<std::string> UpdateJSON(std::string_view json) = 0;
  virtual platform::Result<std::string> Upsert(const Any& doc) = 0;
  virtual platform::Result<std::string> UpsertJSON(std::string_view json) = 0;
};

class Transaction {
 public:
  virtual ~Transaction() = default;
  virtual platform::Result<std::shared_ptr<TransactionalCollection>> Collection(
      std::string_view name) = 0;
  virtual platform::Status Commit() = 0;
  virtual platform::Status Rollback() = 0;
};

class Scroller {
 public:
  virtual ~Scroller() = default;
  virtual void Close() = 0;
  // Back before the first document.
  virtual void First() = 0;
  // Stands on id when found.
  virtual bool Goto(std::string_view id) = 0;
  virtual bool HasNext() = 0;
  virtual bool HasPrev() = 0;
  // Past the last document.
  virtual void Last() = 0;
  virtual platform::Result<DocumentPtr> Next() = 0;
  virtual platform::Result<std::vector<DocumentPtr>> NextN(int n) = 0;
  virtual platform::Result<DocumentPtr> Prev() = 0;
  virtual platform::Result<std::vector<DocumentPtr>> PrevN(int n) = 0;
};

// Atomic field operations. Each builder call records one operation on
// (collection, document id, field path) and returns the same modifier; the
// Res forms also fill *target with the field's value after the operation
// (the target must outlive Do). Do runs them all.
class AtomicModifier {
 public:
  virtual ~AtomicModifier() = default;
  using Str = std::string_view;
  virtual AtomicModifier& Add(Str coll, Str id, Str field, const Any& v) = 0;
  virtual AtomicModifier& AddRes(Str coll, Str id, Str field, const Any& v, Any* target) = 0;
  virtual AtomicModifier& AddTime(Str coll, Str id, Str field, Duration d) = 0;
  virtual AtomicModifier& AddTimeRes(Str coll, Str id, Str field, Duration d, Time* target) = 0;
  virtual AtomicModifier& Append(Str coll, Str id, Str field, const Any& v) = 0;
  virtual AtomicModifier& AppendRes(Str coll, Str id, Str field, const Any& v, Any* target) = 0;
  virtual AtomicModifier& Divide(Str coll, Str id, Str field, const Any& v) = 0;
  virtual AtomicModifier& DivideRes(Str coll, Str id, Str field, const Any& v, Any* target) = 0;
  virtual platform::Status Do(const platform::Ctx& ctx, bool failOnMissingDocument) = 0;
  virtual AtomicModifier& Multiply(Str coll, Str id, Str field, const Any& v) = 0;
  virtual AtomicModifier& MultiplyRes(Str coll, Str id, Str field, const Any& v, Any* target) = 0;
  virtual AtomicModifier& Prepend(Str coll, Str id, Str field, const Any& v) = 0;
  virtual AtomicModifier& PrependRes(Str coll, Str id, Str field, const Any& v, Any* target) = 0;
  virtual AtomicModifier& RemoveValue(Str coll, Str id, Str field, const Any& v) = 0;
  virtual AtomicModifier& RemoveValueRes(Str coll, Str id, Str field, const Any& v,
                                         Any* target) = 0;
  virtual AtomicModifier& Set(Str coll, Str id, Str field, const Any& v) = 0;
  virtual AtomicModifier& Subtract(Str coll, Str id, Str field, const Any& v) = 0;
  virtual AtomicModifier& SubtractRes(Str coll, Str id, Str field, const Any& v, Any* target) = 0;
  virtual AtomicModifier& SubtractTime(Str coll, Str id, Str field, Duration d) = 0;
  virtual AtomicModifier& SubtractTimeRes(Str coll, Str id, Str field, Duration d,
                                          Time* target) = 0;
  virtual AtomicModifier& Unset(Str coll, Str id, Str field) = 0;
};

// ---------------------------------------------------------------------------
// Databases, the remote client and the server.

class Database {
 public:
  virtual ~Database() = default;
  virtual std::unique_ptr<AtomicModifier> Atomic() = 0;
  virtual platform::Status Backup(const platform::Ctx& ctx, Writer& w) = 0;
  virtual platform::Status Close(const platform::Ctx& ctx) = 0;
  virtual platform::Result<std::shared_ptr<CollectionEx>> Collection(std::string_view name) = 0;
  virtual platform::Status Compact() = 0;
  virtual platform::Status DropCollection(std::string_view name) = 0;
  virtual platform::Result<std::shared_ptr<::quilla::Engine>> Engine() = 0;
  virtual platform::Status Export(const platform::Ctx& ctx, std::string_view filePath, bool asZip,
                                  std::string_view zipPassword,
                                  const std::vector<std::string>& collections) = 0;
  virtual platform::Status Import(const platform::Ctx& ctx, std::string_view filePath,
                                  std::string_view zipPassword, bool dropFirst,
                                  const std::vector<std::string>& collections) = 0;
  virtual platform::Result<bool> ImportOldV5(const platform::Ctx& ctx, std::string_view filePath,
                                             std::string_view password) = 0;
  // Whether only the metadata record exists.
  virtual bool IsEmpty() = 0;
  virtual platform::Result<std::vector<std::string>> ListCollections() = 0;
  virtual platform::Result<std::vector<CollectionInfo>> ListCollectionsEx() = 0;
  virtual platform::Result<DatabaseMeta> Metadata() = 0;
  virtual std::string Name() const = 0;
  virtual std::string Path() const = 0;
  virtual platform::Status RebuildAllIndices(const platform::Ctx& ctx, Duration pause) = 0;
  virtual platform::Status Restore(const platform::Ctx& ctx, Reader& r) = 0;
  virtual platform::Result<std::map<std::string, Any>> Stats() = 0;
  virtual platform::Result<SweepStats> SweepStaleIndexEntries(const platform::Ctx& ctx,
                                                              const SweepOptions& opts) = 0;
  virtual platform::Result<std::unique_ptr<Transaction>> Transact(const platform::Ctx& ctx) = 0;
  // The module version and the stamped data layout version.
  virtual std::pair<std::string, std::string> Versions() = 0;
};

class ClientDatabase {
 public:
  virtual ~ClientDatabase() = default;
  virtual std::unique_ptr<AtomicModifier> Atomic() = 0;
  virtual platform::Status Backup(const platform::Ctx& ctx, Writer& w) = 0;
  virtual platform::Result<std::shared_ptr<::quilla::Collection>> Collection(
      std::string_view name) = 0;
  virtual platform::Status Compact() = 0;
  // Drops the whole database on the server; afterwards the handle answers
  // ErrDatabaseDropped.
  virtual platform::Status Drop(bool removeFiles) = 0;
  virtual platform::Status DropCollection(std::string_view name) = 0;
  virtual platform::Status Export(const platform::Ctx& ctx, std::string_view filePath, bool asZip,
                                  std::string_view zipPassword,
                                  const std::vector<std::string>& collections) = 0;
  virtual platform::Status Import(const platform::Ctx& ctx, std::string_view filePath,
                                  std::string_view zipPassword, bool dropFirst,
                                  const std::vector<std::string>& collections) = 0;
  virtual platform::Result<bool> ImportOldV5(const platform::Ctx& ctx, std::string_view filePath,
                                             std::string_view password) = 0;
  virtual platform::Result<std::vector<std::string>> ListCollections() = 0;
  virtual platform::Result<std::vector<CollectionInfo>> ListCollectionsEx() = 0;
  virtual std::string Name() const = 0;
  virtual platform::Status RebuildAllIndices(const platform::Ctx& ctx, Duration pause) = 0;
  virtual platform::Status Restore(const platform::Ctx& ctx, Reader& r) = 0;
  virtual platform::Result<std::map<std::string, Any>> Stats() = 0;
  virtual platform::Result<SweepStats> SweepStaleIndexEntries(const platform::Ctx& ctx,
                                                              const SweepOptions& opts) = 0;
  virtual platform::Result<std::unique_ptr<Transaction>> Transact(const platform::Ctx& ctx) = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual platform::Status Close() = 0;
  virtual platform::Result<std::shared_ptr<ClientDatabase>> DB(std::string_view name) = 0;
  virtual std::string GetLeaderAddress() = 0;
  virtual platform::Result<ServerStatus> GetServerStatus() = 0;
  virtual bool IsLeader() = 0;
  virtual platform::Result<std::vector<std::string>> ListDatabases() = 0;
  virtual platform::Status RefreshClusterTopology() = 0;
  virtual platform::Status UpdateUserPassword(std::string_view user,
                                              std::string_view newPassword) = 0;
};

class Server {
 public:
  virtual ~Server() = default;
  // The failure that stopped the server, if any.
  virtual platform::Error CheckError() = 0;
  virtual platform::Status Start() = 0;
  // Whether the server is running.
  virtual bool Status() = 0;
  virtual platform::Status Stop(const platform::Ctx& ctx) = 0;
};

}  // namespace quilla
