// The records' storage: KVStore, the reads and writes the records make of
// the database (one implementation over the program's database client,
// handed to the records in ModelServices::kv), and the key-value helpers
// the records call, which reach the store through the services and fail
// with ErrNoDatabaseClient when the services hold none.
//
// MemoryKVStore is an in-process implementation for tests and tools: not
// durable, not replicated, and it reports nothing to the cluster.
//
// Errors: a missing document is quilla::ErrDocumentNotFound; an insert over
// an existing key fails with InsertFailure wrapping quilla::ErrDocumentExists
// (IsQuillaInsertConflict).
//
// Thread-safety: implementations must be safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kx-shared/model/record_json.h"
#include "platform/errors.h"
#include "quilla/errors.h"

namespace kxshared::model {

inline const platform::Error ErrNoDatabaseClient =
    platform::Error::Sentinel("the data model's services hold no key-value store");

struct ModelServices;

// Whether err is, or its text contains, the database's insert conflict.
bool IsQuillaInsertConflict(const platform::Error& err);
bool IsDocumentNotFound(const platform::Error& err);
// The failure of an insert: "failed to insert document db=%q collection=%q
// key=%q: %w", the cause kept matchable.
platform::Error InsertFailure(std::string_view db, std::string_view coll, std::string_view key,
                              const platform::Error& cause);

class KVStore {
 public:
  virtual ~KVStore() = default;
  virtual platform::Result<Doc> Get(std::string_view db, std::string_view coll,
                                    std::string_view key) = 0;
  // Whether the document exists; every failure counts as false.
  virtual bool Exists(std::string_view db, std::string_view coll, std::string_view key) = 0;
  // Documents whose key starts with prefix, in key order.
  virtual platform::Result<std::vector<Doc>> GetByIDPrefix(std::string_view db,
                                                           std::string_view coll,
                                                           std::string_view prefix) = 0;
  // Key order (from the end when reverse); skip, then up to limit (every
  // document when limit <= 0).
  virtual platform::Result<std::vector<Doc>> GetAllScrollSkipLim(std::string_view db,
                                                                 std::string_view coll,
                                                                 int64_t skip, int64_t limit,
                                                                 bool reverse) = 0;
  // Documents matching one condition on a dotted field path (at most
  // 100000). Operators: "$eq".
  virtual platform::Result<std::vector<Doc>> GetAllOneCond(std::string_view db,
                                                           std::string_view coll,
                                                           std::string_view field,
                                                           std::string_view op,
                                                           const Doc& value) = 0;
  // report: hand the change to the cluster change hook after success.
  // Fails with InsertFailure.
  virtual platform::Status Insert(std::string_view db, std::string_view coll, std::string_view key,
                                  const Doc& doc, bool report) = 0;
  virtual platform::Status Upsert(std::string_view db, std::string_view coll, std::string_view key,
                                  const Doc& doc, bool report) = 0;
  // Writes over an existing document.
  virtual platform::Status Update(std::string_view db, std::string_view coll, std::string_view key,
                                  const Doc& doc) = 0;
  // A missing key is no error.
  virtual platform::Status Delete(std::string_view db, std::string_view coll, std::string_view key,
                                  bool report) = 0;
};

// A store that forwards every operation to another; a decorator derives from
// it and overrides only what it changes.
class KVStoreWrapper : public KVStore {
 public:
  explicit KVStoreWrapper(std::shared_ptr<KVStore> inner) : in_(std::move(inner)) {}
  platform::Result<Doc> Get(std::string_view db, std::string_view coll,
                            std::string_view key) override {
    return in_->Get(db, coll, key);
  }
  bool Exists(std::string_view db, std::string_view coll, std::string_view key) override {
    return in_->Exists(db, coll, key);
  }
  platform::Result<std::vector<Doc>> GetByIDPrefix(std::string_view db, std::string_view coll,
                                                   std::string_view prefix) override {
    return in_->GetByIDPrefix(db, coll, prefix);
  }
  platform::Result<std::vector<Doc>> GetAllScrollSkipLim(std::string_view db, std::string_view coll,
                                                         int64_t skip, int64_t limit,
                                                         bool reverse) override {
    return in_->GetAllScrollSkipLim(db, coll, skip, limit, reverse);
  }
  platform::Result<std::vector<Doc>> GetAllOneCond(std::string_view db, std::string_view coll,
                                                   std::string_view field, std::string_view op,
                                                   const Doc& value) override {
    return in_->GetAllOneCond(db, coll, field, op, value);
  }
  platform::Status Insert(std::string_view db, std::string_view coll, std::string_view key,
                          const Doc& doc, bool report) override {
    return in_->Insert(db, coll, key, doc, report);
  }
  platform::Status Upsert(std::string_view db, std::string_view coll, std::string_view key,
                          const Doc& doc, bool report) override {
    return in_->Upsert(db, coll, key, doc, report);
  }
  platform::Status Update(std::string_view db, std::string_view coll, std::string_view key,
                          const Doc& doc) override {
    return in_->Update(db, coll, key, doc);
  }
  platform::Status Delete(std::string_view db, std::string_view coll, std::string_view key,
                          bool report) override {
    return in_->Delete(db, coll, key, report);
  }

 private:
  std::shared_ptr<KVStore> in_;
};

// The helpers as the records call them, over svc.kv.
platform::Result<Doc> KVGet(const ModelServices& svc, std::string_view db, std::string_view coll,
                            std::string_view key);
// Every failure counts as false.
bool KVExists(const ModelServices& svc, std::string_view db, std::string_view coll,
              std::string_view key);
platform::Result<std::vector<Doc>> KVGetByIDPrefix(const ModelServices& svc, std::string_view db,
                                                   std::string_view coll, std::string_view prefix);
platform::Result<std::vector<Doc>> KVGetAllScrollSkipLim(const ModelServices& svc,
                                                         std::string_view db, std::string_view coll,
                                                         int64_t skip, int64_t limit, bool reverse);
platform::Result<std::vector<Doc>> KVGetAllOneCond(const ModelServices& svc, std::string_view db,
                                                   std::string_view coll, std::string_view field,
                                                   std::string_view op, const Doc& value);
// Fails with InsertFailure.
platform::Status kvInsert(const ModelServices& svc, std::string_view db, std::string_view coll,
                          std::string_view key, const Doc& doc, bool report);
platform::Status KVUpsert(const ModelServices& svc, std::string_view db, std::string_view coll,
                          std::string_view key, const Doc& doc);
platform::Status KVUpsertNoHA(const ModelServices& svc, std::string_view db, std::string_view coll,
                              std::string_view key, const Doc& doc);
platform::Status KVUpdate(const ModelServices& svc, std::string_view db, std::string_view coll,
                          std::string_view key, const Doc& doc);
platform::Status KVDelete(const ModelServices& svc, std::string_view db, std::string_view coll,
                          std::string_view key);
platform::Status KVDeleteNoHA(const ModelServices& svc, std::string_view db, std::string_view coll,
                              std::string_view key);

// The site database name: "KX_" followed by the site id.
std::string SiteDB(std::string_view site);

class MemoryKVStore final : public KVStore {
 public:
  platform::Result<Doc> Get(std::string_view db, std::string_view coll,
                            std::string_view key) override;
  bool Exists(std::string_view db, std::string_view coll, std::string_view key) override;
  platform::Result<std::vector<Doc>> GetByIDPrefix(std::string_view db, std::string_view coll,
                                                   std::string_view prefix) override;
  platform::Result<std::vector<Doc>> GetAllScrollSkipLim(std::string_view db, std::string_view coll,
                                                         int64_t skip, int64_t limit,
                                                         bool reverse) override;
  platform::Result<std::vector<Doc>> GetAllOneCond(std::string_view db, std::string_view coll,
                                                   std::string_view field, std::string_view op,
                                                   const Doc& value) override;
  platform::Status Insert(std::string_view db, std::string_view coll, std::string_view key,
                          const Doc& doc, bool report) override;
  platform::Status Upsert(std::string_view db, std::string_view coll, std::string_view key,
                          const Doc& doc, bool report) override;
  platform::Status Update(std::string_view db, std::string_view coll, std::string_view key,
                          const Doc& doc) override;
  platform::Status Delete(std::string_view db, std::string_view coll, std::string_view key,
                          bool report) override;

  // Number of documents in a collection (tests).
  size_t Count(std::string_view db, std::string_view coll);
  // Every stored key of a collection, in key order (tests).
  std::vector<std::string> Keys(std::string_view db, std::string_view coll);

 private:
  using Coll = std::map<std::string, Doc, std::less<>>;
  Coll* Find(std::string_view db, std::string_view coll);
  std::mutex mu_;
  std::map<std::string, std::map<std::string, Coll, std::less<>>, std::less<>> dbs_;
};

}  // namespace kxshared::model
