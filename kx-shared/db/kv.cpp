#include "kx-shared/db/kv.h"

#include <algorithm>
#include <exception>

#include "kx-shared/db/connection.h"
#include "kx-shared/db/ha_change.h"
#include "platform/json.h"
#include "quilla/write_options.h"

namespace kxshared::db {
namespace {

using platform::Error;
using platform::Fail;
using platform::Ok;

// Every call runs under a context that is never cancelled.
const platform::Ctx& Ctx() {
  static const platform::Ctx ctx = platform::Background();
  return ctx;
}

platform::Result<std::shared_ptr<quilla::ClientDatabase>> Database(std::string_view db) {
  auto client = DefaultClient();
  if (!client) return Fail(ErrNoDatabaseConnection);
  return client->DB(db);
}

platform::Result<std::shared_ptr<quilla::Collection>> Collection(std::string_view db,
                                                                 std::string_view coll) {
  auto d = Database(db);
  if (!d) return Fail(d.error());
  return (*d)->Collection(coll);
}

platform::Result<Doc> ParseDoc(std::string_view json) {
  try {
    return Doc::parse(json);
  } catch (const std::exception& e) {
    return Fail(platform::errors::New(e.what()));
  }
}

platform::Result<std::vector<Doc>> ParseDocs(const std::vector<quilla::DocumentPtr>& docs) {
  std::vector<Doc> out;
  out.reserve(docs.size());
  for (const auto& d : docs) {
    auto doc = ParseDoc(d->JSON());
    if (!doc) return Fail(doc.error());
    out.push_back(std::move(*doc));
  }
  return out;
}

// Every document of the cursor, which is closed on every way out.
platform::Result<std::vector<Doc>> DrainCursor(const quilla::CursorPtr& cursor) {
  auto docs = cursor->AllDocs();
  // Best effort: an in-memory cursor holds nothing a failed close would leak.
  (void)cursor->Close();
  if (!docs) return Fail(docs.error());
  return ParseDocs(*docs);
}

void notifyHAUpsert(std::string_view db, std::string_view coll, std::string_view key,
                    std::string_view body) {
  notifyHAChange(db, coll, key, HAChangeOp::Upsert, body);
}

// The upsert with the conflict fallback.
platform::Status kvUpsert(std::string_view db, std::string_view coll, std::string_view key,
                          const Doc& value, bool report) {
  auto c = Collection(db, coll);
  if (!c) return Fail(c.error());
  auto text = platform::MarshalJson(value);
  if (!text) return Fail(text.error());
  auto r = (*c)->UpsertJSON(Ctx(), *text);
  if (!r && IsQuillaInsertConflict(r.error())) r = (*c)->UpdateJSON(Ctx(), *text);
  if (!r) return Fail(r.error());
  if (report) notifyHAUpsert(db, coll, key, *text);
  return Ok();
}

platform::Status kvDelete(std::string_view db, std::string_view coll, std::string_view key,
                          bool report) {
  auto c = Collection(db, coll);
  if (!c) return Fail(c.error());
  if (auto st = (*c)->Delete(Ctx(), key); !st) return st;
  if (report) notifyHAChange(db, coll, key, HAChangeOp::Delete, {});
  return Ok();
}

platform::Result<quilla::CursorPtr> RunCondition(std::string_view db, std::string_view coll,
                                                 std::string_view field, std::string_view op,
                                                 const quilla::Any& value) {
  auto c = Collection(db, coll);
  if (!c) return Fail(c.error());
  auto qb = (*c)->Find();
  qb->Where(field, op, {value}).Limit(kConditionReadCap);
  quilla::QueryRun run = qb->Run(Ctx());
  if (run.err) return Fail(run.err);
  return run.cursor;
}

}  // namespace

platform::Result<Doc> KVGet(std::string_view db, std::string_view coll, std::string_view key) {
  auto c = Collection(db, coll);
  if (!c) return Fail(c.error());
  auto json = (*c)->GetJSON(Ctx(), key, nullptr);
  if (!json) return Fail(json.error());
  return ParseDoc(*json);
}

bool KVExists(std::string_view db, std::string_view coll, std::string_view key) {
  auto c = Collection(db, coll);
  if (!c) return false;
  auto found = (*c)->Exists(Ctx(), key);
  return found && *found;
}

platform::Result<int64_t> KVCount(std::string_view db, std::string_view coll) {
  auto c = Collection(db, coll);
  if (!c) return Fail(c.error());
  return (*c)->Count(Ctx(), quilla::CountMode::Fast);
}

platform::Result<std::vector<Doc>> KVGetByIDPrefix(std::string_view db, std::string_view coll,
                                                   std::string_view prefix) {
  auto c = Collection(db, coll);
  if (!c) return Fail(c.error());
  auto cursor = (*c)->GetMany(Ctx(), quilla::GetByCond::Prefix, {std::string(prefix)});
  if (!cursor) return Fail(cursor.error());
  return DrainCursor(*cursor);
}

platform::Result<std::vector<Doc>> KVGetsF(std::string_view db, std::string_view coll,
                                           std::string_view field, std::string_view value) {
  return KVGetAllOneCond(db, coll, field, quilla::OpEq, quilla::Any(std::string(value)));
}

platform::Result<std::vector<Doc>> KVGetAllOneCond(std::string_view db, std::string_view coll,
                                                   std::string_view field, std::string_view op,
                                                   const quilla::Any& value) {
  auto cursor = RunCondition(db, coll, field, op, value);
  if (!cursor) return Fail(cursor.error());
  return DrainCursor(*cursor);
}

platform::Result<quilla::CursorPtr> KVGetAllOneCondCur(std::string_view db, std::string_view coll,
                                                       std::string_view field, std::string_view op,
                                                       const quilla::Any& value) {
  return RunCondition(db, coll, field, op, value);
}

platform::Result<std::vector<Doc>> KVGetAll(std::string_view db, std::string_view coll) {
  return KVGetAllScrollSkipLim(db, coll, 0, 0, false);
}

platform::Result<std::vector<Doc>> KVGetAllScrollSkipLim(std::string_view db, std::string_view coll,
                                                         int64_t skip, int64_t limit,
                                                         bool descending) {
  auto c = Collection(db, coll);
  if (!c) return Fail(c.error());
  auto scroller = (*c)->Scroll(Ctx());
  if (!scroller) return Fail(scroller.error());
  auto out = ReadScrolled(**scroller, skip, limit, descending);
  (*scroller)->Close();
  return out;
}

platform::Result<std::vector<Doc>> ReadScrolled(quilla::Scroller& scroller, int64_t skip,
                                                int64_t limit, bool descending) {
  auto step = [&](int n) { return descending ? scroller.PrevN(n) : scroller.NextN(n); };
  if (descending) {
    scroller.Last();
  } else {
    scroller.First();
  }
  for (int64_t remaining = skip; remaining > 0;) {
    int n = static_cast<int>(std::min<int64_t>(remaining, kScrollPageSize));
    auto got = step(n);
    if (!got) return Fail(got.error());
    remaining -= static_cast<int64_t>(got->size());
    if (static_cast<int>(got->size()) < n && remaining > 0) return std::vector<Doc>{};
  }
  std::vector<quilla::DocumentPtr> collected;
  for (;;) {
    int64_t wanted = limit - static_cast<int64_t>(collected.size());
    int n =
        (limit <= 0 || wanted > kScrollPageSize - 1) ? kScrollPageSize : static_cast<int>(wanted);
    if (n <= 0) break;
    auto got = step(n);
    if (!got) return Fail(got.error());
    collected.insert(collected.end(), got->begin(), got->end());
    if (static_cast<int>(got->size()) < n) break;
  }
  return ParseDocs(collected);
}

platform::Status kvInsert(std::string_view db, std::string_view coll, std::string_view key,
                          const Doc& value, bool report) {
  auto c = Collection(db, coll);
  if (!c) return Fail(c.error());
  auto text = platform::MarshalJson(value);
  if (!text) return Fail(model::InsertFailure(db, coll, key, text.error()));
  if (auto r = (*c)->InsertJSON(Ctx(), *text); !r) {
    return Fail(model::InsertFailure(db, coll, key, r.error()));
  }
  if (report) notifyHAUpsert(db, coll, key, *text);
  return Ok();
}

platform::Status KVInsert(std::string_view db, std::string_view coll, std::string_view key,
                          const Doc& value) {
  return kvInsert(db, coll, key, value, true);
}

platform::Status KVInsertNoHA(std::string_view db, std::string_view coll, std::string_view key,
                              const Doc& value) {
  return kvInsert(db, coll, key, value, false);
}

platform::Status KVUpsert(std::string_view db, std::string_view coll, std::string_view key,
                          const Doc& value) {
  return kvUpsert(db, coll, key, value, true);
}

platform::Status KVUpsertNoHA(std::string_view db, std::string_view coll, std::string_view key,
                              const Doc& value) {
  return kvUpsert(db, coll, key, value, false);
}

platform::Status KVUpdate(std::string_view db, std::string_view coll, std::string_view key,
                          const Doc& value) {
  auto c = Collection(db, coll);
  if (!c) return Fail(c.error());
  auto text = platform::MarshalJson(value);
  if (!text) return Fail(text.error());
  if (auto r = (*c)->UpdateJSON(Ctx(), *text); !r) return Fail(r.error());
  notifyHAUpsert(db, coll, key, *text);
  return Ok();
}

platform::Status KVSetTTL(std::string_view db, std::string_view coll, std::string_view key,
                          const Doc& value, std::chrono::nanoseconds ttl) {
  auto c = Collection(db, coll);
  if (!c) return Fail(c.error());
  auto fail = [&](const Error& cause) {
    return Fail(platform::errors::Errorf("failed to set document db=%q collection=%q key=%q: %w",
                                         db, coll, key, cause));
  };
  auto text = platform::MarshalJson(value);
  if (!text) return fail(text.error());
  if (auto r = (*c)->SetJSON(Ctx(), quilla::SetOpt()->WithTTL(ttl), *text); !r) {
    return fail(r.error());
  }
  return Ok();
}

platform::Status KVDelete(std::string_view db, std::string_view coll, std::string_view key) {
  return kvDelete(db, coll, key, true);
}

platform::Status KVDeleteNoHA(std::string_view db, std::string_view coll, std::string_view key) {
  return kvDelete(db, coll, key, false);
}

DeleteExResult KVDeleteEx(std::string_view db, std::string_view coll,
                          const std::vector<std::string>& keys) {
  DeleteExResult out;
  for (const auto& key : keys) {
    if (auto st = KVDelete(db, coll, key); !st) {
      out.err = st.error();
      return out;
    }
    ++out.deleted;
  }
  return out;
}

platform::Status KVDropDatabase(std::string_view db) {
  auto d = Database(db);
  if (!d) return Fail(d.error());
  return (*d)->Drop(true);
}

}  // namespace kxshared::db
