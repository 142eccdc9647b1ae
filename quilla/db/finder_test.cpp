// The finder's Run over a real database: limits and truncation, continuation
// tokens, full scans, fetching and sorting.
#include "quilla/db/finder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "quilla/db/collection.h"
#include "quilla/db/database_testing.h"
#include "quilla/db/finder_continuation.h"
#include "quilla/db/keys.h"
#include "quilla/errors.h"

namespace quilla::db {
namespace {

using platform::Background;
using testing::openTestDB;
using testing::TempDir;

class FinderRunTest : public ::testing::Test {
 protected:
  // A fresh database in a fresh folder (closing the previous one).
  void Open(std::vector<Option> extra = {}) {
    TearDown();
    dir_ = std::make_unique<TempDir>();
    auto db = openTestDB(dir_->path(), "testdb", std::move(extra));
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    auto c = db_->Collection("c");
    ASSERT_TRUE(c) << c.error().Message();
    coll_ = *c;
  }
  void TearDown() override {
    coll_.reset();
    if (db_) (void)db_->Close(Background());
    db_.reset();
  }
  void Put(const std::string& json) {
    auto id = coll_->InsertJSON(Background(), json);
    ASSERT_TRUE(id) << id.error().Message();
  }
  // n documents {"_id": "d00".., "n": i, "even": i % 2 == 0}.
  void PutNumbered(int n) {
    for (int i = 0; i < n; ++i) {
      char id[16];
      snprintf(id, sizeof id, "d%02d", i);
      Put(std::string(R"({"_id":")") + id + R"(","n":)" + std::to_string(i) + R"(,"even":)" +
          (i % 2 == 0 ? "true" : "false") + "}");
    }
  }
  void Index(std::string name, std::string field) {
    IndexDescription d;
    d.Name = std::move(name);
    d.Field = std::move(field);
    auto r = coll_->EnsureIndices({d});
    ASSERT_TRUE(r) << r.error().Message();
  }
  std::unique_ptr<QueryBuilder> Find() { return coll_->Find(); }
  static std::vector<std::string> IDs(const QueryRun& r) {
    if (!r.cursor) return {};
    auto ids = r.cursor->AllIDs();
    return ids ? *ids : std::vector<std::string>{};
  }

  std::unique_ptr<TempDir> dir_;
  DatabaseImplPtr db_;
  std::shared_ptr<CollectionEx> coll_;
};

std::vector<Option> limits(int64_t def, int64_t hard) {
  return {WithResultSetDefaultLimit(def), WithResultSetHardLimit(hard)};
}

TEST_F(FinderRunTest, LimitsAndTruncation) {
  struct Case {
    std::string name;
    int64_t def, hard;
    int64_t limit;
    bool sortUnindexed;
    size_t want;
    int64_t effective;
    bool truncated;
    std::string reason;
    bool hasMore;
  };
  std::vector<Case> cases = {
      {"no limit: default limit", 10, 20, 0, false, 10, 10, true, "default_limit", true},
      {"limit above hard", 10, 20, 50, false, 20, 20, true, "hard_limit", true},
      {"limit below matches", 10, 20, 7, false, 7, 7, false, "", true},
      {"limit above matches", 10, 40, 35, false, 30, 35, false, "", false},
      {"hard below default", 30, 20, 0, false, 20, 20, true, "hard_limit", true},
      {"in-memory sort capped", 10, 20, 0, true, 20, 20, true, "sort_candidate_cap", true},
      {"in-memory sort under the cap", 10, 40, 0, true, 30, 40, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open(limits(c.def, c.hard));
    PutNumbered(30);
    auto f = Find();
    f->Limit(c.limit);
    if (c.sortUnindexed) f->SortBy("n", SortOrder::Desc);
    auto r = f->Run(Background());
    ASSERT_FALSE(r.err) << r.err.Message();
    ASSERT_TRUE(r.stats);
    auto ids = IDs(r);
    EXPECT_EQ(ids.size(), c.want);
    EXPECT_EQ(r.stats->EffectiveLimit, c.effective);
    EXPECT_EQ(r.stats->RequestedLimit, c.limit);
    EXPECT_EQ(r.stats->Truncated, c.truncated);
    EXPECT_EQ(r.stats->TruncationReason, c.reason);
    EXPECT_EQ(r.stats->HasMore, c.hasMore);
    EXPECT_EQ(r.stats->DocumentsReturned, static_cast<int64_t>(ids.size()));
    EXPECT_GE(r.stats->DocumentsScanned, r.stats->DocumentsReturned);
    if (c.sortUnindexed) {
      EXPECT_TRUE(r.stats->Continuation.empty());
      // The first cap's candidates, sorted: d19 .. d00 descending.
      if (c.want == 20) {
        EXPECT_EQ(ids.front(), "d19");
      }
    }
  }
}

TEST_F(FinderRunTest, SkipAtHardLimitIsRefusedBeforePlanning) {
  Open(limits(10, 20));
  auto f = Find();
  f->Skip(20).UsingIndex("no-such-index");
  auto r = f->Run(Background());
  EXPECT_TRUE(platform::errors::Is(r.err, ErrSkipBeyondHardLimit));
  EXPECT_FALSE(r.stats);

  PutNumbered(5);
  f = Find();
  f->Skip(-3);
  r = f->Run(Background());
  ASSERT_FALSE(r.err);
  EXPECT_EQ(IDs(r).size(), 5u);
}

TEST_F(FinderRunTest, StrictTruncationReturnsStatisticsWithoutCursor) {
  for (bool dbStrict : {false, true}) {
    SCOPED_TRACE(dbStrict);
    auto opts = limits(10, 20);
    if (dbStrict) opts.push_back([](Options& o) { o.strictResultLimits = true; });
    Open(opts);
    PutNumbered(15);
    auto f = Find();
    if (!dbStrict) dynamic_cast<StrictQuery&>(*f).FailOnTruncation(true);
    auto r = f->Run(Background());
    EXPECT_TRUE(platform::errors::Is(r.err, ErrResultTruncated));
    EXPECT_FALSE(r.cursor);
    ASSERT_TRUE(r.stats);
    EXPECT_EQ(r.stats->TruncationReason, "default_limit");
  }
}

TEST_F(FinderRunTest, RunTwiceGivesTheSameDocuments) {
  Open();
  PutNumbered(12);
  auto f = Find();
  f->Where("even", "$eq", {true});
  auto a = f->Run(Background());
  auto b = f->Run(Background());
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  EXPECT_EQ(IDs(a), IDs(b));
  EXPECT_EQ(IDs(a).size(), 6u);
  EXPECT_EQ(a.stats->DocumentsScanned, b.stats->DocumentsScanned);
}

// Pages through a query with continuation tokens; every page must carry a
// token while more documents exist.
std::vector<std::string> pageAll(CollectionEx& coll, const std::function<void(QueryBuilder&)>& q,
                                 int64_t limit, int* pages) {
  std::vector<std::string> all;
  std::string token;
  *pages = 0;
  while (true) {
    auto f = coll.Find();
    q(*f);
    f->Limit(limit);
    if (!token.empty()) dynamic_cast<ResumableQuery&>(*f).ResumeAfter(token);
    auto r = f->Run(Background());
    EXPECT_FALSE(r.err) << r.err.Message();
    if (r.err) break;
    ++*pages;
    auto ids = r.cursor->AllIDs();
    for (auto& id : *ids) all.push_back(id);
    if (!r.stats->HasMore) break;
    EXPECT_FALSE(r.stats->Continuation.empty());
    if (r.stats->Continuation.empty()) break;
    token = r.stats->Continuation;
  }
  return all;
}

TEST_F(FinderRunTest, ContinuationPagesWithoutGapsOrRepeats) {
  Open();
  Index("by_n", "n");
  PutNumbered(25);
  struct Case {
    std::string name;
    std::function<void(QueryBuilder&)> q;
    std::string strategy;
  };
  std::vector<Case> cases = {
      {"full scan", [](QueryBuilder&) {}, "full_scan"},
      {"full scan with residual", [](QueryBuilder& f) { f.Where("even", "$exists", {true}); },
       "full_scan"},
      {"reverse _id order", [](QueryBuilder& f) { f.SortBy("_id", SortOrder::Desc); }, "full_scan"},
      {"index range", [](QueryBuilder& f) { f.Where("n", "$gte", {0}); }, "index_scan"},
      {"index sorted reverse",
       [](QueryBuilder& f) { f.Where("n", "$gte", {0}).SortBy("n", SortOrder::Desc); },
       "index_scan_sorted"},
      {"sort streaming", [](QueryBuilder& f) { f.SortBy("n", SortOrder::Asc); }, "sort_index_scan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pages = 0;
    auto all = pageAll(*coll_, c.q, 10, &pages);
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(all.size(), 25u);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 25u);
    auto f = coll_->Find();
    c.q(*f);
    auto r = f->Run(Background());
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.stats->Strategy, c.strategy);
    EXPECT_EQ(IDs(r), all);
  }
}

TEST_F(FinderRunTest, RefusesForeignTokens) {
  Open();
  Index("by_n", "n");
  PutNumbered(25);
  auto first = Find();
  first->Where("n", "$gte", {0}).Limit(10);
  auto r = first->Run(Background());
  ASSERT_FALSE(r.err);
  const std::string token = r.stats->Continuation;
  ASSERT_FALSE(token.empty());
  auto tok = decodeContinuation(token);
  ASSERT_TRUE(tok);

  auto forged = [&](auto change) {
    ContinuationToken t = *tok;
    change(t);
    return encodeContinuation(t);
  };
  struct Case {
    std::string name;
    std::function<void(QueryBuilder&)> q;
    std::string token;
    platform::Error want;
  };
  auto same = [](QueryBuilder& f) { f.Where("n", "$gte", {0}); };
  std::vector<Case> cases = {
      {"with skip", [](QueryBuilder& f) { f.Where("n", "$gte", {0}).Skip(1); }, token,
       ErrInvalidParameters},
      {"padding", same, token + "=", ErrContinuationMismatch},
      {"changed condition", [](QueryBuilder& f) { f.Where("n", "$gte", {1}); }, token,
       ErrContinuationMismatch},
      {"added sort", [](QueryBuilder& f) { f.Where("n", "$gte", {0}).SortBy("n", SortOrder::Asc); },
       token, ErrContinuationMismatch},
      {"other direction", same, forged([](auto& t) { t.Reverse = true; }), ErrContinuationMismatch},
      {"other index", same, forged([](auto& t) { t.Index = "other"; }), ErrContinuationMismatch},
      {"key outside the index window", same,
       forged([](auto& t) { t.Key = makeDocIdForEngine("other", "x"); }), ErrContinuationMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Find();
    c.q(*f);
    dynamic_cast<ResumableQuery&>(*f).ResumeAfter(c.token);
    auto run = f->Run(Background());
    EXPECT_TRUE(platform::errors::Is(run.err, c.want)) << run.err.Message();
    EXPECT_FALSE(run.cursor);
  }

  // The same token pages on with another limit.
  auto next = Find();
  next->Where("n", "$gte", {0}).Limit(3);
  dynamic_cast<ResumableQuery&>(*next).ResumeAfter(token);
  auto ok = next->Run(Background());
  ASSERT_FALSE(ok.err) << ok.err.Message();
  EXPECT_EQ(IDs(ok), (std::vector<std::string>{"d10", "d11", "d12"}));
}

TEST_F(FinderRunTest, FullScanResumeKeyMustStayInTheCollection) {
  Open();
  PutNumbered(5);
  auto other = db_->Collection("b");
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->InsertJSON(Background(), R"({"_id":"secret","n":1})"));

  QueryBuilderImpl b;
  b.closeOpenGroups();
  ContinuationToken t;
  t.Strategy = "full_scan";
  t.Key = makeDocIdForEngine("b", "");  // the rows of collection "b" follow
  t.QueryHash = queryFingerprint(b.rootGroup().get(), {}, "");
  auto f = Find();
  dynamic_cast<ResumableQuery&>(*f).ResumeAfter(encodeContinuation(t));
  auto r = f->Run(Background());
  EXPECT_TRUE(platform::errors::Is(r.err, ErrContinuationMismatch)) << r.err.Message();
  EXPECT_FALSE(r.cursor);
}

TEST_F(FinderRunTest, FullScanEdgeCases) {
  Open();
  for (const char* id :
       {"ab1", "ab2", "ab3", "ab4", "ab5", "ab6", "ab7", "ab8", "ab9", "abz", "b1"}) {
    Put(std::string(R"({"_id":")") + id + R"(","v":1})");
  }
  // An id prefix with skip and limit: the 4th to 8th "ab" documents.
  auto f = Find();
  f->Where("_id", "$starts_with", {"ab"}).Skip(3).Limit(5);
  auto r = f->Run(Background());
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.stats->Strategy, "id_prefix_scan");
  EXPECT_EQ(IDs(r), (std::vector<std::string>{"ab4", "ab5", "ab6", "ab7", "ab8"}));

  // Sort by _id descending: a reverse scan.
  f = Find();
  f->SortBy("_id", SortOrder::Desc).Limit(3);
  r = f->Run(Background());
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.stats->IndexSorted);
  EXPECT_EQ(IDs(r), (std::vector<std::string>{"b1", "abz", "ab9"}));

  // A row with an empty id is scanned but never emitted; an expired row is
  // not counted toward the page.
  auto& engine = *db_->engine();
  ASSERT_TRUE(
      engine.Put(Background(), makeDocIdForEngine("c", ""), R"({"meta":{"ts":1},"doc":{}})"));
  ASSERT_TRUE(engine.Put(Background(), makeDocIdForEngine("c", "ab0"),
                         R"({"meta":{"ts":1,"exp":5},"doc":{"_id":"ab0"}})"));
  f = Find();
  f->Limit(2);
  r = f->Run(Background());
  ASSERT_FALSE(r.err);
  EXPECT_EQ(IDs(r), (std::vector<std::string>{"ab1", "ab2"}));
  EXPECT_TRUE(r.stats->HasMore);
  EXPECT_EQ(r.stats->DocumentsScanned, 5);  // "", ab0, ab1, ab2 and the probe ab3
}

TEST(FinderQuickExpiryTest, ReadsTheEnvelopesExpiry) {
  const int64_t future = nowUnixNano() + 3600'000'000'000LL;
  struct Case {
    std::string raw;
    bool expired;
  };
  std::vector<Case> cases = {
      {R"({"meta":{"ts":1},"doc":{}})", false},
      {R"({"meta":{"ts":1,"exp":5},"doc":{}})", true},
      {R"({"meta":{"ts":1,"exp":)" + std::to_string(future) + R"(},"doc":{}})", false},
      {R"({"meta":{"ts":1,"exp":5,"ext":{"a":1}},"doc":{}})", true},
      {R"({"doc":{},"meta":{"exp":5}})", true},
      {R"(not json)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDocumentExpiredQuick(c.raw), c.expired) << c.raw;
}

TEST_F(FinderRunTest, SortsByNestedPathsAndDropsVanishedDocuments) {
  Open();
  Put(R"({"_id":"x1","a":{"b":3}})");
  Put(R"({"_id":"x2","a":5})");
  Put(R"({"_id":"x3","a":{"b":1}})");
  Put(R"({"_id":"x4","a":{"b":"text"}})");
  auto f = Find();
  f->SortBy("a.b", SortOrder::Asc);
  auto r = f->Run(Background());
  ASSERT_FALSE(r.err);
  // "a" as a number reads as a missing "a.b": null sorts first.
  EXPECT_EQ(IDs(r), (std::vector<std::string>{"x2", "x3", "x1", "x4"}));

  auto* finder = dynamic_cast<Finder*>(f.get());
  ASSERT_TRUE(finder);
  finder->runStateForTest().docCache.clear();
  auto docs = finder->fetchDocuments(Background(), {"x1", "gone", "x3"});
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[1]->ID(), "x3");
}

TEST_F(FinderRunTest, BuilderErrorsAndUnknownIndexFailTheRun) {
  Open();
  auto f = Find();
  f->Where("a", "$between", {1});
  auto r = f->Run(Background());
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(r.stats);
  EXPECT_FALSE(f->Eval());

  f = Find();
  f->Where("a", "$eq", {1}).UsingIndex("missing");
  r = f->Run(Background());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "index missing not found");
}

TEST_F(FinderRunTest, ClosedEngineIsRefused) {
  Open();
  auto f = Find();
  ASSERT_TRUE(db_->Close(Background()));
  auto r = f->Run(Background());
  EXPECT_TRUE(platform::errors::Is(r.err, ErrEngineClosed));
  db_.reset();
}

}  // namespace
}  // namespace quilla::db
