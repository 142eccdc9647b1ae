// Scan specifications and index scan execution over a real database.
#include "quilla/db/finder_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "quilla/db/collection.h"
#include "quilla/db/compound_index.h"
#include "quilla/db/database_testing.h"
#include "quilla/db/finder.h"
#include "quilla/db/keys.h"
#include "quilla/db/single_index.h"
#include "quilla/errors.h"

namespace quilla::db {
namespace {

using platform::Background;

class FinderScanTest : public ::testing::Test {
 protected:
  void SetUp() override { Open({}); }
  void Open(std::vector<Option> extra) {
    TearDown();
    dir_ = std::make_unique<testing::TempDir>();
    auto db = testing::openTestDB(dir_->path(), "testdb", std::move(extra));
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    coll_ = *db_->Collection("c");
    IndexDescription a{.Name = "ia", .Field = "a"};
    IndexDescription t{.Name = "it", .Field = "t", .Type = IndexType::Text};
    IndexDescription tags{.Name = "itags", .Field = "tags"};
    IndexDescription comp{.Name = "cd", .Fields = {{"c", SortOrder::Asc}, {"d", SortOrder::Desc}}};
    auto r = coll_->EnsureIndices({a, t, tags, comp});
    ASSERT_TRUE(r) << r.error().Message();
  }
  void TearDown() override {
    coll_.reset();
    if (db_) (void)db_->Close(Background());
    db_.reset();
  }
  void Put(const std::string& json) {
    auto id = coll_->InsertJSON(Background(), json);
    ASSERT_TRUE(id) << id.error().Message() << " " << json;
  }
  IndexPtr Index(const std::string& name) {
    if (name == "_id") {
      auto all = db_->indexes().get("c")->AllQuerableIndices();
      return all.back();
    }
    return db_->indexes().get("c")->Get(name).first;
  }
  QueryRun Run(const std::function<void(QueryBuilder&)>& q) {
    auto f = coll_->Find();
    q(*f);
    return f->Run(Background());
  }
  static std::set<std::string> IDSet(const QueryRun& r) {
    EXPECT_FALSE(r.err) << r.err.Message();
    if (!r.cursor) return {};
    auto ids = *r.cursor->AllIDs();
    return {ids.begin(), ids.end()};
  }

  std::unique_ptr<testing::TempDir> dir_;
  DatabaseImplPtr db_;
  std::shared_ptr<CollectionEx> coll_;
};

IndexableCondition cond(std::string field, std::string op, Any value, bool negated = false) {
  return IndexableCondition{std::move(field), std::move(op), std::move(value), negated};
}

TEST_F(FinderScanTest, ConditionSpecsWindowsAndExactness) {
  auto ia = Index("ia");
  auto it = Index("it");
  auto id = Index("_id");
  auto cd = Index("cd");
  ASSERT_TRUE(ia && it && id && cd);
  const std::string P = singleEntryPrefix("c", "a");

  // "$in": one window per distinct key (case folded on a text index), in
  // key order, descending for a reverse scan.
  auto in =
      ScanSpecs::conditionSpecs(it, {cond("t", "$in", Any::parse(R"(["B","a","b","A"])"))}, false);
  ASSERT_TRUE(in);
  ASSERT_EQ(in->specs.size(), 2u);
  EXPECT_LT(in->specs[0].window->lower, in->specs[1].window->lower);
  auto inRev = ScanSpecs::conditionSpecs(ia, {cond("a", "$in", Any::parse("[1,2,3]"))}, true);
  ASSERT_TRUE(inRev);
  ASSERT_EQ(inRev->specs.size(), 3u);
  EXPECT_GT(inRev->specs[0].window->lower, inRev->specs[2].window->lower);
  auto inEmpty = ScanSpecs::conditionSpecs(ia, {cond("a", "$in", Any::array())}, false);
  ASSERT_TRUE(inEmpty);
  EXPECT_TRUE(inEmpty->specs.empty());
  EXPECT_TRUE(inEmpty->exact);

  // "$eq" null reads the null entries.
  auto eqNull = ScanSpecs::conditionSpecs(ia, {cond("a", "$eq", nullptr)}, false);
  ASSERT_TRUE(eqNull);
  EXPECT_EQ(eqNull->specs[0].window->lower, P + std::string("\0NULL\x1f", 6));

  // A single "$gt" on a number stays inside the number band.
  auto gt = ScanSpecs::conditionSpecs(ia, {cond("a", "$gt", 5)}, false);
  ASSERT_TRUE(gt);
  EXPECT_EQ(gt->specs[0].window->upper, P + "8");

  // Merged ranges are exact; an equality beside a range is not.
  auto both = ScanSpecs::conditionSpecs(ia, {cond("a", "$gte", 3), cond("a", "$lt", 9)}, false);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->specs.size(), 1u);
  EXPECT_TRUE(both->exact);
  auto mixed = ScanSpecs::conditionSpecs(ia, {cond("a", "$eq", 3), cond("a", "$gt", 1)}, false);
  ASSERT_TRUE(mixed);
  EXPECT_FALSE(mixed->exact);

  // "$starts_with" "" covers everything but null and empty-list entries.
  auto sw = ScanSpecs::conditionSpecs(ia, {cond("a", "$starts_with", "")}, false);
  ASSERT_TRUE(sw);
  EXPECT_EQ(sw->specs[0].window->lower, P + "\x01");

  // "$exists" false on the id index reads nothing; a compound equality
  // longer than the index reads nothing.
  auto noID = ScanSpecs::conditionSpecs(id, {cond("_id", "$exists", true, true)}, false);
  ASSERT_TRUE(noID);
  auto cur = noID->specs[0].open(0);
  ASSERT_TRUE(cur);
  EXPECT_TRUE((*cur)->Next(10)->empty());
  auto tooLong = ScanSpecs::equalitySpec(cd, Any::parse("[1,2,3]"), false);
  ASSERT_TRUE(tooLong);
  EXPECT_FALSE(tooLong->window);

  struct ErrCase {
    IndexableCondition c;
    std::string message;
  };
  for (const auto& e : std::vector<ErrCase>{
           {cond("a", "$starts_with", 5), "starts with needs a string"},
           {cond("a", "$ends_with", "x"), "no indexable condition on field a"},
       }) {
    auto r = ScanSpecs::conditionSpecs(ia, {e.c}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), e.message);
  }
}

TEST_F(FinderScanTest, ListValuesAreReturnedOnceAndSkipCountsDocuments) {
  Put(R"({"_id":"l1","tags":[1,2,3]})");
  Put(R"({"_id":"l2","tags":[2]})");
  Put(R"({"_id":"l3","tags":5})");
  auto r = Run([](QueryBuilder& f) { f.Where("tags", "$gte", {1}); });
  EXPECT_EQ(IDSet(r), (std::set<std::string>{"l1", "l2", "l3"}));
  EXPECT_EQ(r.stats->Strategy, "index_scan");
  r = Run([](QueryBuilder& f) { f.Where("tags", "$in", {1, 3}); });
  EXPECT_EQ(IDSet(r), (std::set<std::string>{"l1"}));

  for (int i = 0; i < 6; ++i) Put(R"({"_id":"s)" + std::to_string(i) + R"(","a":1})");
  ASSERT_TRUE(coll_->Delete(Background(), "s1"));
  r = Run([](QueryBuilder& f) { f.Where("a", "$eq", {1}).Skip(2); });
  EXPECT_EQ(IDSet(r), (std::set<std::string>{"s3", "s4", "s5"}));
}

TEST_F(FinderScanTest, ReadCapAndIntersectionBuckets) {
  Open({WithResultSetHardLimit(5)});
  for (int i = 0; i < 10; ++i) {
    Put(R"({"_id":"r)" + std::to_string(i) + R"(","a":)" + std::to_string(i) + R"(,"tags":"x"})");
  }
  // A residual that rejects everything makes the scan read to its cap.
  auto r = Run([](QueryBuilder& f) { f.Where("a", "$gte", {0}).And("q", "$eq", {1}); });
  EXPECT_TRUE(IDSet(r).empty());
  EXPECT_TRUE(r.stats->Truncated);
  EXPECT_EQ(r.stats->TruncationReason, "scan_cap");
  // Stopping at the limit is no cap.
  r = Run([](QueryBuilder& f) { f.Where("a", "$gte", {0}).Limit(2); });
  EXPECT_EQ(IDSet(r).size(), 2u);
  EXPECT_FALSE(r.stats->Truncated);

  // The "tags" bucket holds 10 entries, more than the cap of 5: not
  // intersected, left to the residual filter, and noted.
  r = Run([](QueryBuilder& f) { f.Where("a", "$eq", {3}).And("tags", "$eq", {"x"}); });
  EXPECT_EQ(IDSet(r), (std::set<std::string>{"r3"}));
  EXPECT_NE(std::find(r.stats->PlanWarnings.begin(), r.stats->PlanWarnings.end(),
                      "the bucket of index 'itags' for the condition on field 'tags' holds more "
                      "than the read cap of 5 entries and was not intersected; the condition is "
                      "evaluated by the residual filter"),
            r.stats->PlanWarnings.end());

  // An empty bucket answers nothing without reading the primary index.
  r = Run([](QueryBuilder& f) { f.Where("a", "$gte", {0}).And("tags", "$eq", {"none"}); });
  EXPECT_TRUE(IDSet(r).empty());
  EXPECT_EQ(r.stats->DocumentsScanned, 0);
}

TEST_F(FinderScanTest, OrUnionReturnsADocumentOnce) {
  Put(R"({"_id":"o1","a":1,"tags":"x"})");
  Put(R"({"_id":"o2","a":2})");
  Put(R"({"_id":"o3","tags":"x"})");
  auto r = Run([](QueryBuilder& f) { f.Where("a", "$eq", {1}).Or("tags", "$eq", {"x"}); });
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.stats->Strategy, "or_multi_scan");
  auto ids = *r.cursor->AllIDs();
  EXPECT_EQ(ids, (std::vector<std::string>{"o1", "o3"}));
}

TEST_F(FinderScanTest, ResumedScanSkipsDocumentsReachedBeforeTheKey) {
  Put(R"({"_id":"m1","tags":[1,9]})");
  Put(R"({"_id":"m2","tags":[2]})");
  Put(R"({"_id":"m3","tags":[3,8]})");
  Put(R"({"_id":"m4","tags":[4]})");
  std::vector<std::string> all;
  std::string token;
  for (int page = 0; page < 5; ++page) {
    auto f = coll_->Find();
    f->Where("tags", "$gte", {1}).Limit(2);
    if (!token.empty()) dynamic_cast<ResumableQuery&>(*f).ResumeAfter(token);
    auto r = f->Run(Background());
    ASSERT_FALSE(r.err) << r.err.Message();
    auto ids = r.cursor->AllIDs();
    ASSERT_TRUE(ids);
    for (auto& id : *ids) all.push_back(id);
    if (!r.stats->HasMore) break;
    token = r.stats->Continuation;
    ASSERT_FALSE(token.empty());
  }
  EXPECT_EQ(all, (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
}

TEST_F(FinderScanTest, CompoundStrategyNeedsACompoundIndex) {
  FinderRunState st;
  ConditionEvaluator ev;
  ScanExecutor ex({db_->engine(), "c", 0, 0, nullptr, &ev, nullptr}, st);
  QueryPlan p = basePlan();
  p.strategy = "compound_index_scan";
  p.primaryIndex = Index("ia");
  auto sp = ex.buildScanPlan(p);
  ASSERT_FALSE(sp);
  EXPECT_EQ(sp.error().Message(), "compound index scan requires a compound index");
  p.primaryIndex = nullptr;
  sp = ex.buildScanPlan(p);
  ASSERT_FALSE(sp);
  EXPECT_EQ(sp.error().Message(), "strategy compound_index_scan needs an index");
}

TEST_F(FinderScanTest, LoadCandidatesGivesEachRowInPlace) {
  Put(R"({"_id":"live","a":1})");
  Put(R"({"_id":"other","a":2})");
  auto engine = db_->engine();
  ASSERT_TRUE(engine->Put(Background(), makeDocIdForEngine("c", "gone"),
                          R"({"meta":{"ts":1,"exp":2},"doc":{"_id":"gone","a":1}})"));
  ASSERT_TRUE(engine->Put(Background(), makeDocIdForEngine("c", "bad"), "not json"));
  FinderRunState st;
  ConditionEvaluator ev;
  ScanExecutor ex({engine, "c", 0, 0, nullptr, &ev, nullptr}, st);
  for (bool wantMap : {false, true}) {
    SCOPED_TRACE(wantMap ? "with map" : "without map");
    auto got =
        ex.loadCandidates(Background(), {"gone", "live", "missing", "bad", "other"}, wantMap);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_FALSE(got[0]);  // expired
    ASSERT_TRUE(got[1]);
    EXPECT_EQ(got[1]->doc->ID(), "live");
    EXPECT_EQ(got[1]->fields.has_value(), wantMap);
    EXPECT_FALSE(got[2]);
    EXPECT_FALSE(got[3]);
    ASSERT_TRUE(got[4]);
    EXPECT_EQ(got[4]->doc->ID(), "other");
    // One id takes the single read.
    auto one = ex.loadCandidates(Background(), {"other"}, wantMap);
    ASSERT_EQ(one.size(), 1u);
    ASSERT_TRUE(one[0]);
    EXPECT_EQ(one[0]->doc->JSON(), R"({"_id":"other","a":2})");
  }
  EXPECT_TRUE(ex.loadCandidates(Background(), {}, false).empty());
}

// Documents are read in runs; skip, limit, de-duplication and the order of
// the scan hold across run and page boundaries.
TEST_F(FinderScanTest, SkipAndLimitHoldAcrossReadRuns) {
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "d%03d", i);
    // Two list elements in the window: each document has two entries.
    Put(std::string(R"({"_id":")") + id + R"(","tags":[)" + std::to_string(i) + "," +
        std::to_string(i + 1000) + "]}");
    want.push_back(id);
  }
  for (int i = 0; i < 300; i += 7) {
    ASSERT_TRUE(db_->engine()->Delete(Background(), makeDocIdForEngine("c", want[i])));
  }
  std::vector<std::string> live;
  for (int i = 0; i < 300; ++i) {
    if (i % 7 != 0) live.push_back(want[i]);
  }
  struct Case {
    int64_t skip, limit;
  };
  for (const auto& c : std::vector<Case>{{0, 0}, {70, 70}, {63, 1}, {0, 65}, {200, 100}}) {
    SCOPED_TRACE(std::to_string(c.skip) + "/" + std::to_string(c.limit));
    auto f = coll_->Find();
    f->Where("tags", "$lt", {2000}).SortBy("tags", SortOrder::Asc).Skip(c.skip).Limit(c.limit);
    auto r = f->Run(Background());
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.stats->Strategy, "index_scan_sorted");
    std::vector<std::string> expect(live.begin() + std::min<size_t>(c.skip, live.size()),
                                    live.end());
    if (c.limit > 0 && expect.size() > static_cast<size_t>(c.limit)) expect.resize(c.limit);
    EXPECT_EQ(*r.cursor->AllIDs(), expect);
  }
}

// Index keys carry no type tag and floats keep six decimals; the finder
// still answers exactly what the evaluator would.
TEST_F(FinderScanTest, IndexWindowsNeverChangeTheAnswer) {
  Put(R"({"_id":"n1","a":1})");
  Put(R"({"_id":"n2","a":"711"})");
  Put(R"({"_id":"b1","a":true})");
  Put(R"({"_id":"b2","a":"t"})");
  Put(R"({"_id":"s1","a":"mz"})");
  Put(R"({"_id":"f1","a":5.0000001})");
  Put(R"({"_id":"f2","a":5})");
  Put(R"({"_id":"h1","t":"Hello"})");
  for (int d : {29, 30, 31, 35, 40}) {
    Put(R"({"_id":"c)" + std::to_string(d) + R"(","c":1,"d":)" + std::to_string(d) + "}");
  }
  struct Case {
    std::string name;
    std::function<void(QueryBuilder&)> q;
    std::set<std::string> want;
    std::string strategy;
  };
  std::vector<Case> cases = {
      {"number equality is not a text",
       [](QueryBuilder& f) { f.Where("a", "$eq", {1}); },
       {"n1"},
       "index_scan"},
      {"true is not the text t",
       [](QueryBuilder& f) { f.Where("a", "$eq", {true}); },
       {"b1"},
       "index_scan"},
      {"text range stays among texts",
       [](QueryBuilder& f) { f.Where("a", "$gt", {"m"}); },
       {"s1", "b2"},
       "index_scan"},
      {"a float just above the bound",
       [](QueryBuilder& f) { f.Where("a", "$gt", {5}); },
       {"f1"},
       "index_scan"},
      {"a text index folds case",
       [](QueryBuilder& f) { f.Where("t", "$eq", {"HELLO"}); },
       {"h1"},
       "index_scan"},
      {"descending compound range",
       [](QueryBuilder& f) { f.Where("c", "$eq", {1}).And("d", "$gte", {30}); },
       {"c30", "c31", "c35", "c40"},
       "compound_index_scan"},
      {"descending compound upper bound",
       [](QueryBuilder& f) { f.Where("c", "$eq", {1}).And("d", "$lt", {31}); },
       {"c29", "c30"},
       "compound_index_scan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run(c.q);
    EXPECT_EQ(IDSet(r), c.want);
    if (r.stats) {
      EXPECT_EQ(r.stats->Strategy, c.strategy);
    }
  }
}

}  // namespace
}  // namespace quilla::db
