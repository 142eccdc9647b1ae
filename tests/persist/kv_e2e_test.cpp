// The key-value layer, the model's storage over it and the database
// connection against a real quillad on 127.0.0.1 over TLS.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kitbag/keyring.h"
#include "kx-shared/db/client_kvstore.h"
#include "kx-shared/db/connection.h"
#include "kx-shared/db/ha_change.h"
#include "kx-shared/db/kv.h"
#include "kx-shared/model/services.h"
#include "kx-shared/model/vfs.h"
#include "kx-shared/util/db_credential.h"
#include "platform/fileio.h"
#include "platform/format.h"
#include "quilla/errors.h"
#include "quillad_process.h"

namespace kxshared::db {
namespace {

constexpr std::string_view kPassword = "e2e-kxserver-password";

// The server of the whole run, with the result-set hard limit raised above
// the layer's own cap so that the cap the tests see is the layer's.
kxtest::QuilladProcess* server = nullptr;
platform::testing::TempDir* files = nullptr;

ConnectionSettings Settings(std::string fallback = std::string(kPassword)) {
  ConnectionSettings s;
  s.uri = server->BaseURI();
  s.tlsCAFile = server->CAFile();
  s.fallbackPassword = std::move(fallback);
  s.connectionTimeout = std::chrono::seconds(20);
  return s;
}

// Why the run has no server; empty when it has one.
std::string* setupFailure = nullptr;

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    setupFailure = new std::string;
    files = new platform::testing::TempDir("persist");
    util::SetDBCredentialPathFunc([] { return files->Path("data/.kxrv-database.cred"); });
    server = new kxtest::QuilladProcess(std::string(kPassword),
                                        "databaseSettings:\n  resultSetHardLimit: 200000\n");
    *setupFailure = server->Why();
    if (!setupFailure->empty()) return;
    if (auto st = Open(Settings()); !st) *setupFailure = st.error().Message();
  }
  void TearDown() override {
    (void)Close();  // best effort: the server goes next
    delete server;
    delete files;
    delete setupFailure;
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

struct Report {
  std::string db, coll, key;
  HAChangeOp op;
  std::string body;
};

// Collects the cluster change reports of one test.
class Reports {
 public:
  Reports() {
    SetHAChangeHook([this](std::string_view db, std::string_view coll, std::string_view key,
                           HAChangeOp op, std::string_view body) {
      std::lock_guard lk(mu_);
      got_.push_back({std::string(db), std::string(coll), std::string(key), op, std::string(body)});
    });
  }
  ~Reports() { SetHAChangeHook(nullptr); }
  std::vector<Report> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(got_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Report> got_;
};

// Every test needs the server: a run without one fails, it is not skipped.
class KVLayer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(*setupFailure, "") << "no quillad to test against"; }
};
using Connection = KVLayer;

std::shared_ptr<quilla::Collection> Coll(std::string_view db, std::string_view coll) {
  auto d = DefaultClient()->DB(db);
  EXPECT_TRUE(d);
  auto c = (*d)->Collection(coll);
  EXPECT_TRUE(c);
  return *c;
}

// Inserts n documents {"_id": prefix + 4..6 digits, "n": i, "g": group}.
void Fill(std::string_view db, std::string_view coll, int n, std::string_view group = "x") {
  auto c = Coll(db, coll);
  std::vector<std::string> batch;
  for (int i = 0; i < n; ++i) {
    batch.push_back(platform::Sprintf(R"({"_id":"d%06d","n":%d,"g":"%s"})", i, i, group));
    if (batch.size() == 10000 || i == n - 1) {
      auto ids = c->InsertManyJSON(nullptr, batch);
      ASSERT_TRUE(ids) << ids.error().Message();
      batch.clear();
    }
  }
}

std::vector<std::string> IDs(const std::vector<Doc>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.at("_id"));
  return out;
}

// A scroller that records the size of every step it is asked for.
class RecordingScroller final : public quilla::Scroller {
 public:
  explicit RecordingScroller(std::unique_ptr<quilla::Scroller> inner) : in_(std::move(inner)) {}
  void Close() override { in_->Close(); }
  void First() override { in_->First(); }
  bool Goto(std::string_view id) override { return in_->Goto(id); }
  bool HasNext() override { return in_->HasNext(); }
  bool HasPrev() override { return in_->HasPrev(); }
  void Last() override { in_->Last(); }
  platform::Result<quilla::DocumentPtr> Next() override { return in_->Next(); }
  platform::Result<std::vector<quilla::DocumentPtr>> NextN(int n) override {
    steps.push_back(n);
    return in_->NextN(n);
  }
  platform::Result<quilla::DocumentPtr> Prev() override { return in_->Prev(); }
  platform::Result<std::vector<quilla::DocumentPtr>> PrevN(int n) override {
    steps.push_back(n);
    return in_->PrevN(n);
  }
  std::vector<int> steps;

 private:
  std::unique_ptr<quilla::Scroller> in_;
};

TEST_F(KVLayer, ScrolledReadsPageSkipAndLimit) {
  Fill("KX_scroll", "Docs", 1201);
  struct Case {
    const char* name;
    int64_t skip, limit;
    bool descending;
    std::vector<int> steps;
    size_t count;
    const char* first;  // nullptr: no document
    const char* last;
  } cases[] = {
      {"limit 1200", 0, 1200, false, {500, 500, 200}, 1200, "d000000", "d001199"},
      {"no limit", 0, 0, false, {500, 500, 500}, 1201, "d000000", "d001200"},
      {"negative limit", 0, -1, false, {500, 500, 500}, 1201, "d000000", "d001200"},
      {"limit 1", 0, 1, false, {1}, 1, "d000000", "d000000"},
      {"skip 700 limit 600", 700, 600, false, {500, 200, 500, 100}, 501, "d000700", "d001200"},
      {"skip the whole collection", 1201, 0, false, {500, 500, 201, 500}, 0, nullptr, nullptr},
      {"skip past the end", 5000, 0, false, {500, 500, 500}, 0, nullptr, nullptr},
      {"descending skip 2", 2, 3, true, {2, 3}, 3, "d001198", "d001196"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sc = Coll("KX_scroll", "Docs")->Scroll(nullptr);
    ASSERT_TRUE(sc);
    RecordingScroller rec(std::move(*sc));
    auto paged = ReadScrolled(rec, c.skip, c.limit, c.descending);
    rec.Close();
    ASSERT_TRUE(paged) << paged.error().Message();
    EXPECT_EQ(rec.steps, c.steps);
    auto got = KVGetAllScrollSkipLim("KX_scroll", "Docs", c.skip, c.limit, c.descending);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(IDs(*got), IDs(*paged));
    ASSERT_EQ(got->size(), c.count);
    if (c.first) {
      EXPECT_EQ(got->front().at("_id"), c.first);
      EXPECT_EQ(got->back().at("_id"), c.last);
    }
  }
  auto all = KVGetAll("KX_scroll", "Docs");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1201u);
}

TEST_F(KVLayer, AnEmptyCollectionReadsAsAnEmptyList) {
  for (int64_t skip : {0, 3}) {
    auto got = KVGetAllScrollSkipLim("KX_empty", "Nothing", skip, 0, false);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->empty());
  }
}

TEST_F(KVLayer, ConditionReadsStopAtTheCap) {
  Fill("KX_cap", "Many", 100001);
  auto got = KVGetsF("KX_cap", "Many", "g", "x");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 100000u);

  auto below = KVGetAllOneCond("KX_cap", "Many", "n", "$lt", 3);
  ASSERT_TRUE(below);
  EXPECT_EQ(IDs(*below), (std::vector<std::string>{"d000000", "d000001", "d000002"}));
  auto cur = KVGetAllOneCondCur("KX_cap", "Many", "n", "$lt", 5);
  ASSERT_TRUE(cur);
  auto ids = (*cur)->AllIDs();
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 5u);
  EXPECT_TRUE((*cur)->Close());
}

TEST_F(KVLayer, ReadsGiveBackWhatWasWritten) {
  Doc rec = Doc::parse(R"({"_id":"r1","zeta":1,"alpha":{"b":2,"a":1},"mid":"<x>"})");
  ASSERT_TRUE(KVUpsertNoHA("KX_reads", "Recs", "r1", rec));
  ASSERT_TRUE(KVUpsertNoHA("KX_reads", "Recs", "r2", Doc{{"_id", "r2"}}));
  ASSERT_TRUE(KVUpsertNoHA("KX_reads", "Recs", "s1", Doc{{"_id", "s1"}}));

  auto got = KVGet("KX_reads", "Recs", "r1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->dump(), rec.dump());  // members keep the record's order

  auto missing = KVGet("KX_reads", "Recs", "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(quilla::ErrDocumentNotFound)) << missing.error().Message();

  EXPECT_TRUE(KVExists("KX_reads", "Recs", "r1"));
  EXPECT_FALSE(KVExists("KX_reads", "Recs", "nope"));
  auto n = KVCount("KX_reads", "Recs");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
  auto pre = KVGetByIDPrefix("KX_reads", "Recs", "r");
  ASSERT_TRUE(pre);
  EXPECT_EQ(IDs(*pre), (std::vector<std::string>{"r1", "r2"}));
}

TEST_F(KVLayer, ReplicatedWritesReportOnceAfterSuccess) {
  Reports reports;
  const std::string db = "KX_writes", coll = "Recs";
  auto doc = [](const char* id, int v) { return Doc{{"_id", id}, {"v", v}}; };
  auto expectOne = [&](const char* what, HAChangeOp op, const char* key, std::string body) {
    auto got = reports.Take();
    ASSERT_EQ(got.size(), 1u) << what;
    EXPECT_EQ(got[0].db, db) << what;
    EXPECT_EQ(got[0].coll, coll) << what;
    EXPECT_EQ(got[0].key, key) << what;
    EXPECT_EQ(got[0].op, op) << what;
    EXPECT_EQ(got[0].body, body) << what;
  };
  auto expectNone = [&](const char* what) { EXPECT_TRUE(reports.Take().empty()) << what; };

  ASSERT_TRUE(KVInsert(db, coll, "a", doc("a", 1)));
  expectOne("insert", HAChangeOp::Upsert, "a", R"({"_id":"a","v":1})");

  auto dup = KVInsert(db, coll, "a", doc("a", 2));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message().rfind(
                R"(failed to insert document db="KX_writes" collection="Recs" key="a": )", 0),
            0u)
      << dup.error().Message();
  EXPECT_TRUE(IsQuillaInsertConflict(dup.error()));
  EXPECT_TRUE(dup.error().Is(quilla::ErrDocumentExists));
  expectNone("failed insert");

  ASSERT_TRUE(KVUpsert(db, coll, "b", doc("b", 1)));
  expectOne("upsert", HAChangeOp::Upsert, "b", R"({"_id":"b","v":1})");
  ASSERT_TRUE(KVUpdate(db, coll, "b", doc("b", 2)));
  expectOne("update", HAChangeOp::Upsert, "b", R"({"_id":"b","v":2})");

  auto upd = KVUpdate(db, coll, "nope", doc("nope", 1));
  ASSERT_FALSE(upd);
  EXPECT_TRUE(upd.error().Is(quilla::ErrDocumentMissing));
  EXPECT_NE(upd.error().Message().find("cannot update, document does not exist"),
            std::string::npos);
  expectNone("failed update");

  ASSERT_TRUE(KVDelete(db, coll, "b"));
  expectOne("delete", HAChangeOp::Delete, "b", "");
  ASSERT_TRUE(KVDelete(db, coll, "never-there"));
  expectOne("delete of a missing key", HAChangeOp::Delete, "never-there", "");

  ASSERT_TRUE(KVInsertNoHA(db, coll, "c", doc("c", 1)));
  ASSERT_TRUE(KVUpsertNoHA(db, coll, "c", doc("c", 2)));
  ASSERT_TRUE(KVSetTTL(db, coll, "t", doc("t", 1), std::chrono::hours(1)));
  ASSERT_TRUE(KVDeleteNoHA(db, coll, "c"));
  EXPECT_TRUE(KVExists(db, coll, "t"));
  EXPECT_FALSE(KVExists(db, coll, "c"));
  expectNone("NoHA and TTL writes");
}

TEST_F(KVLayer, DeleteExStopsAtTheFirstFailure) {
  Reports reports;
  const std::string db = "KX_delex", coll = "Recs";
  for (const char* k : {"a", "c"}) ASSERT_TRUE(KVUpsertNoHA(db, coll, k, Doc{{"_id", k}}));
  // The server refuses a key holding its separator byte.
  DeleteExResult r = KVDeleteEx(db, coll,
                                {"a",
                                 "a\x1f"
                                 "b",
                                 "c"});
  EXPECT_EQ(r.deleted, 1);
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(KVExists(db, coll, "a"));
  EXPECT_TRUE(KVExists(db, coll, "c"));
  EXPECT_EQ(reports.Take().size(), 1u);

  DeleteExResult none = KVDeleteEx(db, coll, {});
  EXPECT_EQ(none.deleted, 0);
  EXPECT_FALSE(none.err);
}

TEST_F(KVLayer, ModelRecordsGoThroughTheLayer) {
  Reports reports;
  kitbag::SetSecretKey("e2e-model-key");
  model::ModelServices svc;
  svc.kv = NewClientKVStore();
  model::VirtualFileSystem v;
  v.ID = "d1";
  v.Name = "disk";
  v.Type = "Disk";
  v.Target = "/srv/data";
  auto st = v.Save(svc, "s1");
  ASSERT_TRUE(st) << st.error().Message();
  auto got = reports.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].db, "KX_s1");
  EXPECT_EQ(got[0].coll, "VFS");
  EXPECT_EQ(got[0].key, "d1");
  auto all = model::LoadAllVFSsSkipLim(svc, "s1", 0, 0, 0);
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Target, "/srv/data");
  kitbag::internal::ResetSecretRingForTest();
}

TEST_F(Connection, OpenFallsFromARefusedPendingPasswordToTheConfirmedOne) {
  const std::string path = files->Path("data/.kxrv-database.cred");
  ASSERT_TRUE(util::ProvisionDBCredential("kxserver", std::string(kPassword)));
  ASSERT_TRUE(util::RecordPendingDBPassword("kxserver", "never-reached-the-server"));
  auto st = Open(Settings("not-the-fallback-either"));
  ASSERT_TRUE(st) << st.error().Message();
  CredentialOutcome o = OpenOutcome();
  EXPECT_TRUE(o.OwnCredential);
  EXPECT_FALSE(o.FellBack);
  EXPECT_FALSE(o.Confirmed);
  EXPECT_TRUE(o.Messages().empty());
  auto text = platform::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("pending":"never-reached-the-server")"), std::string::npos);
  ASSERT_NE(SyncDB(), nullptr);
  EXPECT_EQ(SyncDB()->Name(), "KXSync");

  auto wrong = VerifyCredential("kxserver", "wrong", Settings());
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(isCredentialRejected(wrong.error())) << wrong.error().Message();
  EXPECT_TRUE(VerifyCredential("kxserver", std::string(kPassword), Settings()));

  ASSERT_TRUE(util::DiscardDBCredential());
}

}  // namespace
}  // namespace kxshared::db
