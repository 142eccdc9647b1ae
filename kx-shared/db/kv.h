// The key-value access layer: how every stored record of the web service
// and the worker is read and written. A record is one JSON document, keyed
// by its "_id", in a named collection of a named database ("KXMetadata", or
// "KX_" followed by a site's id) on the server of DefaultClient
// (connection.h). Each function gets the database and collection handles,
// makes one database operation (or a bounded series of them) and returns the
// database's error. The layer holds no state, caches nothing and never
// retries; every call runs under a context that is never cancelled.
//
// Replicated writes (KVInsert, KVUpsert, KVUpdate, KVDelete, KVDeleteEx) are
// reported to the cluster change hook (ha_change.h) after they succeeded,
// exactly once each: an upsert with the record's JSON, a delete without a
// body. The NoHA writes, KVSetTTL and KVDropDatabase are never reported, and
// a failed write never is. The key argument of a write names the record in
// the report and in error texts; the database takes the key from "_id".
//
// Documents are read and written as JSON text with their members in the
// order the record wrote them. Errors of the database reach the caller
// unchanged, or wrapped so that they stay matchable by identity:
// quilla::ErrDocumentNotFound from KVGet (and from reads that find
// nothing), quilla::ErrDocumentMissing from KVUpdate, and
// quilla::ErrDocumentExists inside "failed to insert document db=..." from
// KVInsert (IsQuillaInsertConflict). Before a client is set every function
// fails with ErrNoDatabaseConnection (KVExists answers false).
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kx-shared/model/kvstore.h"
#include "kx-shared/model/record_json.h"
#include "platform/errors.h"
#include "quilla/interfaces.h"

namespace kxshared::db {

using Doc = model::Doc;
using model::IsQuillaInsertConflict;

// A scrolled read moves in steps of this many documents.
inline constexpr int kScrollPageSize = 500;
// A field-condition read returns at most this many documents.
inline constexpr int64_t kConditionReadCap = 100000;

platform::Result<Doc> KVGet(std::string_view db, std::string_view coll, std::string_view key);
// True only when the lookup succeeded and found the document.
bool KVExists(std::string_view db, std::string_view coll, std::string_view key);
// The collection's count in the database's fast mode.
platform::Result<int64_t> KVCount(std::string_view db, std::string_view coll);

// Every document whose key begins with prefix, in key order, no cap.
platform::Result<std::vector<Doc>> KVGetByIDPrefix(std::string_view db, std::string_view coll,
                                                   std::string_view prefix);
// Documents whose field equals the text, at most kConditionReadCap.
platform::Result<std::vector<Doc>> KVGetsF(std::string_view db, std::string_view coll,
                                           std::string_view field, std::string_view value);
// Documents whose field stands in the relation op ("$eq", "$lt", ...) to
// value, at most kConditionReadCap.
platform::Result<std::vector<Doc>> KVGetAllOneCond(std::string_view db, std::string_view coll,
                                                   std::string_view field, std::string_view op,
                                                   const quilla::Any& value);
// The same query, its cursor handed back open: the caller closes it.
platform::Result<quilla::CursorPtr> KVGetAllOneCondCur(std::string_view db, std::string_view coll,
                                                       std::string_view field, std::string_view op,
                                                       const quilla::Any& value);
// The whole collection in key order.
platform::Result<std::vector<Doc>> KVGetAll(std::string_view db, std::string_view coll);
// The collection in key order (from the last key when descending): skip
// documents, then up to limit of them (every one when limit <= 0).
platform::Result<std::vector<Doc>> KVGetAllScrollSkipLim(std::string_view db, std::string_view coll,
                                                         int64_t skip, int64_t limit,
                                                         bool descending);
// The paging of KVGetAllScrollSkipLim over an open scroller: positions it
// (First, or Last when descending), skips and collects with NextN (PrevN) in
// steps of at most kScrollPageSize; a skip past the end gives no document.
platform::Result<std::vector<Doc>> ReadScrolled(quilla::Scroller& scroller, int64_t skip,
                                                int64_t limit, bool descending);

platform::Status KVInsert(std::string_view db, std::string_view coll, std::string_view key,
                          const Doc& value);
platform::Status KVInsertNoHA(std::string_view db, std::string_view coll, std::string_view key,
                              const Doc& value);
// Insert or replace; an upsert that meets an insert conflict (another writer
// created the key meanwhile) is completed once as an update.
platform::Status KVUpsert(std::string_view db, std::string_view coll, std::string_view key,
                          const Doc& value);
platform::Status KVUpsertNoHA(std::string_view db, std::string_view coll, std::string_view key,
                              const Doc& value);
// Replaces an existing document.
platform::Status KVUpdate(std::string_view db, std::string_view coll, std::string_view key,
                          const Doc& value);
// Insert or replace with an expiry; fails with "failed to set document
// db=%q collection=%q key=%q: %w".
platform::Status KVSetTTL(std::string_view db, std::string_view coll, std::string_view key,
                          const Doc& value, std::chrono::nanoseconds ttl);
// Deleting a missing key succeeds (and KVDelete reports it).
platform::Status KVDelete(std::string_view db, std::string_view coll, std::string_view key);
platform::Status KVDeleteNoHA(std::string_view db, std::string_view coll, std::string_view key);
// What KVDeleteEx did: the keys deleted, and the failure that stopped it.
struct [[nodiscard]] DeleteExResult {
  int64_t deleted = 0;
  platform::Error err;
};
// KVDelete of each key in order, stopping at the first failure: the number
// deleted before it with that failure, or the length of the list.
DeleteExResult KVDeleteEx(std::string_view db, std::string_view coll,
                          const std::vector<std::string>& keys);
// Drops the database and removes its files.
platform::Status KVDropDatabase(std::string_view db);

// The insert with a report switch (KVInsert: true, KVInsertNoHA: false).
platform::Status kvInsert(std::string_view db, std::string_view coll, std::string_view key,
                          const Doc& value, bool report);

}  // namespace kxshared::db
