// Remote collections, indices, queries and scrollers against the fake server:
// wire forms, error mapping back to the sentinels, chunked bulk writes,
// version gates and fallbacks.
#include "quillasrv/client/remote_collection.h"

#include <gtest/gtest.h>

#include "quilla/query_builder_impl.h"
#include "quillasrv/client/client_core.h"
#include "quillasrv/client/finder.h"
#include "quillasrv/client/local_objects.h"
#include "quillasrv/client/testing/test_support.h"

namespace quillasrv::client {
namespace {

using namespace std::chrono_literals;
using platform::errors::Is;
using quilla::Any;
using testing::CaptureLogger;
using testing::CaptureWriter;
using testing::FakeServer;
using testing::StartFake;
using testing::URIFor;
using testing::WaitFor;

class RemoteCollectionTest : public ::testing::Test {
 protected:
  void Open(const std::string& version = "6.14.0",
            std::shared_ptr<logweave::Logger> log = nullptr) {
    FakeServer::Options o;
    o.version = version;
    srv = StartFake(o);
    ASSERT_TRUE(srv);
    auto c = ClientCore::Create(URIFor(*srv), {}, std::move(log));
    ASSERT_TRUE(c) << c.error().Message();
    core = *c;
    db = *core->DB("d");
    coll = *db->Collection("c");
  }
  void SetUp() override { Open(); }

  std::unique_ptr<FakeServer> srv;
  std::shared_ptr<ClientCore> core;
  std::shared_ptr<quilla::ClientDatabase> db;
  std::shared_ptr<quilla::Collection> coll;
};

TEST_F(RemoteCollectionTest, WriteModesMapToTheSentinels) {
  ASSERT_TRUE(coll->InsertJSON(nullptr, R"({"_id":"a","n":1})"));
  auto dup = coll->InsertJSON(nullptr, R"({"_id":"a","n":2})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), quilla::ErrDocumentExists);
  auto missing = coll->UpdateJSON(nullptr, R"({"_id":"zz"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), quilla::ErrDocumentMissing);
  // The multi-document form keeps the server's failure under its own text.
  auto many = coll->InsertManyJSON(nullptr, {R"({"_id":"a"})"});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message().rfind("failed to set many JSON documents: ", 0), 0u);
  EXPECT_TRUE(Is(many.error(), quilla::ErrDocumentExists));
  // A generated id comes back.
  auto gen = coll->Insert(nullptr, Any{{"n", 3}});
  ASSERT_TRUE(gen);
  EXPECT_FALSE(gen->empty());
}

TEST_F(RemoteCollectionTest, ReadsMapNotFound) {
  auto g = coll->Get(nullptr, "nope", nullptr);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), quilla::ErrDocumentNotFound);
  EXPECT_EQ(*coll->Exists(nullptr, "nope"), false);
  srv->FailNext("Exists", 1, grpc::StatusCode::NOT_FOUND, "document not found");
  auto ex = coll->Exists(nullptr, "nope");
  ASSERT_FALSE(ex);
  EXPECT_EQ(ex.error(), quilla::ErrDocumentNotFound);
  EXPECT_EQ(coll->GetAndDecode(nullptr, "a", nullptr, nullptr).error().Message(),
            "target object cannot be nil");
  EXPECT_EQ(srv->Calls("Get"), 1);
}

TEST_F(RemoteCollectionTest, TimeToLiveTravelsInWholeSeconds) {
  // The fake keeps no expiry; check what the client sends instead.
  auto opts = NewSetOptions()->WithTTL(1900ms)->WithExtMetaJSON(R"({"k":1})");
  auto w = ToWireOptions(opts);
  EXPECT_EQ(w.ttl_seconds(), 1);
  EXPECT_EQ(ToWireOptions(NewSetOptions()->WithTTL(500ms)).ttl_seconds(), 0);
  EXPECT_EQ(w.extended_metadata(), R"({"k":1})");
  EXPECT_EQ(ToWireOptions(NewSetOptions()->WithMode(quilla::SetMode::Update)).mode(),
            v6::SetOptions::UPDATE);
}

TEST_F(RemoteCollectionTest, DocumentsCarryLocalMetadataOnly) {
  ASSERT_TRUE(coll->Set(nullptr, NewSetOptions()->WithTTL(1h), Any{{"_id", "t"}, {"v", 1}}));
  auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto doc = coll->Get(nullptr, "t", nullptr);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)->ID(), "t");
  EXPECT_GE((*doc)->Metadata().Timestamp, before);
  EXPECT_EQ((*doc)->Metadata().Expiration, 0);
  EXPECT_EQ((*doc)->Map()["v"], 1);
}

TEST_F(RemoteCollectionTest, GetHonoursConditionGroups) {
  ASSERT_TRUE(coll->UpsertJSON(nullptr, R"({"_id":"a","age":40})"));
  quilla::QueryBuilderImpl qb;
  qb.Where("age", "$gt", {30});
  EXPECT_TRUE(coll->Get(nullptr, "a", qb.GetConditionTree()));
  quilla::QueryBuilderImpl neg;
  neg.WhereNot("age", "$gt", {30});
  EXPECT_EQ(coll->Get(nullptr, "a", neg.GetConditionTree()).error(), quilla::ErrDocumentNotFound);
}

TEST_F(RemoteCollectionTest, SetManyIsSplitAtTheServerLimit) {
  std::vector<std::string> docs;
  for (int i = 0; i < 10001; ++i) docs.push_back(R"({"_id":"k)" + std::to_string(i) + R"("})");
  auto ids = coll->UpsertManyJSON(nullptr, docs);
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(ids->size(), 10001u);
  EXPECT_EQ(srv->SetManySizes(), (std::vector<int>{10000, 1}));
  EXPECT_EQ(srv->Documents("d", "c").size(), 10001u);
  // An empty list still asks the server once and gets no ids.
  auto none = coll->UpsertManyJSON(nullptr, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(RemoteCollectionTest, SetManyEncodingFailureSendsNothing) {
  std::vector<Any> docs{Any{{"_id", "ok"}}, Any{{"bad", std::string("\xff\xfe")}}};
  auto r = coll->UpsertMany(nullptr, docs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("failed to encode object to JSON", 0), 0u);
  EXPECT_EQ(srv->Calls("SetMany"), 0);
}

TEST_F(RemoteCollectionTest, DeleteManyPicksStreamByServerVersion) {
  ASSERT_TRUE(
      coll->UpsertManyJSON(nullptr, {R"({"_id":"a"})", R"({"_id":"b"})", R"({"_id":"c"})"}));
  ASSERT_TRUE(coll->DeleteMany(nullptr, {"a", "b"}));
  EXPECT_EQ(srv->Calls("DeleteManyStream"), 1);
  EXPECT_EQ(srv->Calls("DeleteMany"), 0);
  EXPECT_EQ(srv->Documents("d", "c").size(), 1u);

  Open("6.1.2");
  ASSERT_TRUE(coll->UpsertJSON(nullptr, R"({"_id":"a"})"));
  ASSERT_TRUE(coll->DeleteMany(nullptr, {"a"}));
  EXPECT_EQ(srv->Calls("DeleteMany"), 1);
  EXPECT_EQ(srv->Calls("DeleteManyStream"), 0);
}

TEST_F(RemoteCollectionTest, GetManyReadsEveryForm) {
  for (const char* id : {"a", "b", "c", "d", "da", "e"}) {
    ASSERT_TRUE(coll->UpsertJSON(nullptr, std::string(R"({"_id":")") + id + "\"}"));
  }
  struct Case {
    quilla::GetByCond by;
    int64_t skip, limit;
    std::vector<std::string> values, want;
  } cases[] = {
      {quilla::GetByCond::IDs, 0, 0, {"a", "zz", "c"}, {"a", "c"}},
      {quilla::GetByCond::Prefix, 0, 0, {"d"}, {"d", "da"}},
      {quilla::GetByCond::PrefixReverse, 0, 0, {"d"}, {"da", "d"}},
      {quilla::GetByCond::Range, 1, 2, {"b", "d"}, {"c", "d"}},
      {quilla::GetByCond::RangeReverse, 0, 0, {"b", "d"}, {"da", "d", "c", "b"}},
      {quilla::GetByCond::IDs, 0, 0, {"zz"}, {}},
  };
  for (const auto& c : cases) {
    auto cur = coll->GetManyEx(nullptr, c.by, c.skip, c.limit, c.values);
    ASSERT_TRUE(cur) << cur.error().Message();
    auto ids = (*cur)->AllIDs();
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, c.want);
  }
  auto bad = coll->GetMany(nullptr, quilla::GetByCond::Range, {"a"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("GetByRange requires exactly 2 strings"), std::string::npos);
}

TEST_F(RemoteCollectionTest, CountsAndBoundedCounts) {
  ASSERT_TRUE(
      coll->UpsertManyJSON(nullptr, {R"({"_id":"a"})", R"({"_id":"b"})", R"({"_id":"c"})"}));
  EXPECT_EQ(*coll->Count(nullptr, quilla::CountMode::Exact), 3);
  auto b = coll->CountBounded(nullptr, 1, 1);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Count, 1);
  EXPECT_TRUE(b->Partial);
  auto neg = coll->CountBounded(nullptr, -1, 1);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().Message(),
            "failed to count bounded documents: rpc error: code = Internal desc = skip cannot be "
            "negative");
}

TEST_F(RemoteCollectionTest, DroppedHandleRefusesWithoutCalls) {
  ASSERT_TRUE(coll->UpsertJSON(nullptr, R"({"_id":"a"})"));
  ASSERT_TRUE(coll->Drop(nullptr));
  int before = srv->Calls("Get");
  EXPECT_EQ(coll->Get(nullptr, "a", nullptr).error().Message(), "collection was dropped");
  EXPECT_EQ(srv->Calls("Get"), before);
  EXPECT_EQ(coll->Batch(nullptr, 0).error(), quilla::ErrDatabaseDropped);
  EXPECT_EQ(coll->Scroll(nullptr).error(), quilla::ErrDatabaseDropped);
  EXPECT_FALSE(coll->HasIndex("x"));
  EXPECT_TRUE(coll->ListAllIndices().empty());
  // Another handle on the same collection is not marked.
  auto other = *db->Collection("c");
  EXPECT_EQ(other->Get(nullptr, "a", nullptr).error(), quilla::ErrDocumentNotFound);
  EXPECT_EQ(coll->Name(), "c");
  EXPECT_EQ(coll->DBName(), "d");
}

TEST_F(RemoteCollectionTest, BatchesAreNotImplementedYet) {
  auto b = coll->Batch(nullptr, 10);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), ErrNotImplemented);
  auto atomic = db->Atomic();
  atomic->Add("c", "a", "n", 1);
  EXPECT_EQ(atomic->Do(nullptr, false).error(), ErrNotImplemented);
  EXPECT_EQ(db->Transact(nullptr).error(), ErrNotImplemented);
}

// ---------------------------------------------------------------------------
// Indices.

TEST_F(RemoteCollectionTest, EnsureIndicesReportsCreation) {
  std::vector<quilla::IndexDescription> defs(2);
  defs[0].Name = "by_age";
  defs[0].Field = "age";
  defs[1].Name = "by_name_age";
  defs[1].Fields = {{"name", quilla::SortOrder::Asc}, {"age", quilla::SortOrder::Desc}};
  auto r = coll->EnsureIndices(defs);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (std::map<std::string, bool>{{"by_age", true}, {"by_name_age", true}}));
  r = coll->EnsureIndices(defs);
  EXPECT_EQ(*r, (std::map<std::string, bool>{{"by_age", false}, {"by_name_age", false}}));
  auto list = coll->ListAllIndices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].Fields[1].Order, quilla::SortOrder::Desc);
  EXPECT_EQ(list[0].State, "ready");
  EXPECT_TRUE(coll->HasIndex("by_age"));
  auto st = coll->IndexStatuses();
  ASSERT_TRUE(st);
  ASSERT_EQ(st->size(), 2u);
  EXPECT_TRUE((*st)[0].StartedAt.IsZero());

  // Without outcome reports the listing before the call decides.
  srv->SetReportIndexOutcomes(false);
  defs.push_back({});
  defs[2].Name = "by_x";
  defs[2].Field = "x";
  r = coll->EnsureIndices(defs);
  EXPECT_EQ(
      *r, (std::map<std::string, bool>{{"by_age", false}, {"by_name_age", false}, {"by_x", true}}));

  ASSERT_TRUE(coll->DropIndex(nullptr, "by_x"));
  auto gone = coll->DropIndex(nullptr, "by_x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "index not found: by_x");
  ASSERT_TRUE(coll->DropAllIndices(nullptr));
  EXPECT_TRUE(coll->ListAllIndices().empty());
}

TEST_F(RemoteCollectionTest, UnknownIndexTypeSendsNothing) {
  std::vector<quilla::IndexDescription> defs(1);
  defs[0].Name = "x";
  defs[0].Type = static_cast<quilla::IndexType>(7);
  auto r = coll->EnsureIndices(defs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unknown index type 7");
  EXPECT_EQ(srv->Calls("EnsureIndices"), 0);
}

TEST_F(RemoteCollectionTest, FullTextNeedsANewServer) {
  Open("6.13.0");
  std::vector<quilla::IndexDescription> defs(2);
  defs[0].Name = "g";
  defs[0].Field = "g";
  defs[1].Name = "ft";
  defs[1].Field = "body";
  defs[1].Type = quilla::IndexType::FullText;
  auto r = coll->EnsureIndices(defs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrFullTextUnsupported);
  EXPECT_EQ(srv->Calls("EnsureIndices") + srv->Calls("ListIndices"), 0);
  srv->FailNext("IndexBuildStatus", 1, grpc::StatusCode::UNIMPLEMENTED,
                "method IndexBuildStatus not implemented");
  EXPECT_EQ(coll->IndexStatuses().error(), ErrFullTextUnsupported);

  auto q = coll->Find();
  q->Where("body", "$text", {"hello"});
  auto run = q->Run(nullptr);
  EXPECT_EQ(run.err, ErrFullTextUnsupported);
  EXPECT_EQ(srv->Calls("Find"), 0);
}

// ---------------------------------------------------------------------------
// Queries.

TEST(QueryFullTextDetection, FindsTextFeaturesAtAnyDepth) {
  EXPECT_FALSE(QueryUsesFullText(R"({"group":{"operator":"$and","conditions":[]}})"));
  EXPECT_TRUE(QueryUsesFullText(R"({"group":{"operator":"$and","conditions":[
      {"operator":"$or","conditions":[{"field":"b","operator":"$text","value":"x","negated":true}]}]}})"));
  EXPECT_TRUE(
      QueryUsesFullText(R"({"options":{"sortFields":[{"Field":"$textScore","Order":1}]}})"));
  EXPECT_TRUE(QueryUsesFullText(R"({"options":{"includeTextScore":true}})"));
  EXPECT_FALSE(QueryUsesFullText("not json"));
}

TEST_F(RemoteCollectionTest, FindRunsOnTheServer) {
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(coll->Upsert(nullptr, Any{{"_id", "p" + std::to_string(i)}, {"age", i * 10}}));
  }
  auto q = coll->Find();
  q->Where("age", "$gte", {20}).SortBy("age", quilla::SortOrder::Desc).Limit(2);
  auto run = q->Run(nullptr);
  ASSERT_FALSE(run.err) << run.err.Message();
  ASSERT_TRUE(run.stats);
  EXPECT_EQ(*run.cursor->AllIDs(), (std::vector<std::string>{"p5", "p4"}));
  EXPECT_EQ(run.stats->DocumentsReturned, 2);
  EXPECT_EQ(run.stats->TotalTimeTaken, 6000ns);
  EXPECT_EQ(run.stats->Strategy, "full_scan");

  auto none = coll->Find();
  none->Where("age", "$gt", {100});
  auto empty = none->Run(nullptr);
  ASSERT_FALSE(empty.err);
  EXPECT_EQ(*empty.cursor->Count(), 0);
  ASSERT_TRUE(empty.stats);

  EXPECT_EQ(*coll->Find()->Eval(), "Query evaluation is not available in client/server mode");
}

TEST_F(RemoteCollectionTest, FindTruncationAndResume) {
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(coll->Upsert(nullptr, Any{{"_id", "t" + std::to_string(i)}}));
  srv->SetHardLimit(3);
  auto q = coll->Find();
  auto loose = q->Run(nullptr);
  ASSERT_FALSE(loose.err);
  EXPECT_TRUE(loose.stats->Truncated);
  EXPECT_EQ(loose.stats->TruncationReason, "hard_limit");
  EXPECT_EQ(*loose.cursor->Count(), 3);

  auto strict = coll->Find();
  dynamic_cast<quilla::StrictQuery&>(*strict).FailOnTruncation(true);
  auto refused = strict->Run(nullptr);
  EXPECT_EQ(refused.err, quilla::ErrResultTruncated);
  EXPECT_TRUE(refused.stats);
  EXPECT_FALSE(refused.cursor);

  srv->FailNext("Find", 1, grpc::StatusCode::INTERNAL,
                "finder error: result set was truncated by a server side limit; add an explicit "
                "Limit and page, or raise the configured limits");
  auto failed = coll->Find()->Run(nullptr);
  EXPECT_TRUE(Is(failed.err, quilla::ErrResultTruncated));
  EXPECT_EQ(srv->Calls("Find"), 3);

  // The fake reports extended statistics: resuming is allowed.
  auto resumed = coll->Find();
  dynamic_cast<quilla::ResumableQuery&>(*resumed).ResumeAfter("tok");
  EXPECT_FALSE(resumed->Run(nullptr).err);
}

TEST_F(RemoteCollectionTest, BuilderErrorStopsBeforeTheCall) {
  auto q = coll->Find();
  q->UsingIndex("");
  auto run = q->Run(nullptr);
  // The builder's own error record passes through the context text.
  EXPECT_EQ(run.err.Message(), "index name cannot be empty");
  EXPECT_EQ(srv->Calls("Find"), 0);
}

// ---------------------------------------------------------------------------
// Scrollers.

void Fill(quilla::Collection& c, std::initializer_list<const char*> ids) {
  for (const char* id : ids)
    ASSERT_TRUE(c.UpsertJSON(nullptr, std::string(R"({"_id":")") + id + "\"}"));
}

std::vector<std::string> IDs(const std::vector<quilla::DocumentPtr>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d->ID());
  return out;
}

TEST_F(RemoteCollectionTest, ServerScrollerKeepsPendingFailures) {
  Fill(*coll, {"a", "b", "c"});
  auto s = coll->Scroll(nullptr);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(srv->Calls("CreateScroller"), 1);
  srv->FailNext("ScrollerHasNext", 1, grpc::StatusCode::INTERNAL, "boom");
  EXPECT_FALSE((*s)->HasNext());
  int calls = srv->Calls("ScrollerNext");
  auto first = (*s)->Next();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(),
            "ScrollerHasNext RPC failed: rpc error: code = Internal desc = boom");
  EXPECT_EQ(srv->Calls("ScrollerNext"), calls);
  auto docs = (*s)->NextN(10);
  ASSERT_TRUE(docs);
  EXPECT_EQ(IDs(*docs), (std::vector<std::string>{"a", "b", "c"}));
  auto end = (*s)->Next();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Message().rfind("ScrollerNext RPC failed: ", 0), 0u);
  EXPECT_TRUE(Is(end.error(), quilla::ErrDocumentNotFound));
  (*s)->Close();
  EXPECT_EQ(srv->Calls("CloseScroller"), 1);
}

TEST_F(RemoteCollectionTest, OldServerGetsTheFallbackScrollerWithOneWarning) {
  auto cap = std::make_shared<CaptureWriter>();
  Open("6.1.9", CaptureLogger(cap));
  Fill(*coll, {"a", "b", "c", "d", "da", "e"});
  auto s = coll->ScrollRange(nullptr, "b", "d");
  ASSERT_TRUE(s);
  auto s2 = coll->Scroll(nullptr);
  ASSERT_TRUE(s2);
  EXPECT_EQ(srv->Calls("CreateScroller"), 0);
  auto docs = (*s)->NextN(10);
  ASSERT_TRUE(docs);
  EXPECT_EQ(IDs(*docs), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_FALSE((*s)->HasNext());
  EXPECT_TRUE(WaitFor([&] { return cap->Count("predates the scroller RPCs") == 1; }));
  EXPECT_EQ(cap->Count("predates the scroller RPCs"), 1);
}

TEST_F(RemoteCollectionTest, UnimplementedScrollersFallBackForGood) {
  srv->SetScrollersUnimplemented(true);
  Fill(*coll, {"a", "b", "c"});
  auto s = coll->Scroll(nullptr);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(srv->Calls("CreateScroller"), 1);
  auto again = coll->Scroll(nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(srv->Calls("CreateScroller"), 1);
  // Other failures are returned.
  srv->SetScrollersUnimplemented(false);
  Open();
  srv->FailNext("CreateScroller", 1, grpc::StatusCode::PERMISSION_DENIED, "no");
  auto refused = coll->Scroll(nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "failed to create scroller: rpc error: code = PermissionDenied desc = no");
}

TEST_F(RemoteCollectionTest, FallbackScrollerMoves) {
  Open("6.1.0");
  Fill(*coll, {"a", "b", "c"});
  auto s = std::move(*coll->Scroll(nullptr));
  s->First();
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) seen.push_back((*s->Next())->ID());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(s->Next().error(), quilla::ErrDocumentNotFound);
  EXPECT_EQ(s->Next().error(), quilla::ErrDocumentNotFound);
  EXPECT_EQ((*s->Prev())->ID(), "b");

  s->Last();
  EXPECT_EQ(IDs(*s->PrevN(2)), (std::vector<std::string>{"c", "b"}));
  EXPECT_TRUE(s->HasPrev());
  EXPECT_TRUE(s->NextN(0)->empty());
  EXPECT_TRUE(s->NextN(-3)->empty());

  EXPECT_FALSE(s->Goto("bb"));
  EXPECT_EQ((*s->Next())->ID(), "c");
  EXPECT_TRUE(s->Goto("a"));
  EXPECT_FALSE(s->HasPrev());
}

TEST_F(RemoteCollectionTest, FallbackScrollerPagesPastTheReadChunk) {
  Open("6.1.0");
  std::vector<std::string> docs;
  for (int i = 0; i < 1203; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "id%05d", i);
    docs.push_back(std::string(R"({"_id":")") + id + "\"}");
  }
  ASSERT_TRUE(coll->UpsertManyJSON(nullptr, docs));
  auto s = std::move(*coll->Scroll(nullptr));
  auto page = s->NextN(1200);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1200u);
  EXPECT_EQ(page->back()->ID(), "id01199");
  EXPECT_TRUE(s->HasNext());
  auto rest = s->NextN(1200);
  EXPECT_EQ(rest->size(), 3u);
  s->Last();
  auto back = s->PrevN(1000);
  ASSERT_EQ(back->size(), 1000u);
  EXPECT_EQ(back->front()->ID(), "id01202");
  EXPECT_EQ(back->back()->ID(), "id00203");
}

}  // namespace
}  // namespace quillasrv::client
