#include "kx-shared/db/client_kvstore.h"

#include "kx-shared/db/kv.h"

namespace kxshared::db {
namespace {

using Docs = platform::Result<std::vector<Doc>>;

class ClientKVStore final : public model::KVStore {
 public:
  platform::Result<Doc> Get(std::string_view db, std::string_view coll,
                            std::string_view key) override {
    return KVGet(db, coll, key);
  }
  bool Exists(std::string_view db, std::string_view coll, std::string_view key) override {
    return KVExists(db, coll, key);
  }
  Docs GetByIDPrefix(std::string_view db, std::string_view coll, std::string_view prefix) override {
    return KVGetByIDPrefix(db, coll, prefix);
  }
  Docs GetAllScrollSkipLim(std::string_view db, std::string_view coll, int64_t skip, int64_t limit,
                           bool reverse) override {
    return KVGetAllScrollSkipLim(db, coll, skip, limit, reverse);
  }
  Docs GetAllOneCond(std::string_view db, std::string_view coll, std::string_view field,
                     std::string_view op, const Doc& value) override {
    return KVGetAllOneCond(db, coll, field, op, quilla::Any(value));
  }
  platform::Status Insert(std::string_view db, std::string_view coll, std::string_view key,
                          const Doc& doc, bool report) override {
    return kvInsert(db, coll, key, doc, report);
  }
  platform::Status Upsert(std::string_view db, std::string_view coll, std::string_view key,
                          const Doc& doc, bool report) override {
    return report ? KVUpsert(db, coll, key, doc) : KVUpsertNoHA(db, coll, key, doc);
  }
  platform::Status Update(std::string_view db, std::string_view coll, std::string_view key,
                          const Doc& doc) override {
    return KVUpdate(db, coll, key, doc);
  }
  platform::Status Delete(std::string_view db, std::string_view coll, std::string_view key,
                          bool report) override {
    return report ? KVDelete(db, coll, key) : KVDeleteNoHA(db, coll, key);
  }
};

}  // namespace

std::shared_ptr<model::KVStore> NewClientKVStore() { return std::make_shared<ClientKVStore>(); }

}  // namespace kxshared::db
