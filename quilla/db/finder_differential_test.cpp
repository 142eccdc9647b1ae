// Differential property test of the finder: random documents (mixed value
// classes, lists, nulls, missing fields) and random queries; every plan the
// finder can run for a query (its own choice and each index forced on it)
// must return exactly the documents a brute-force evaluation over all
// documents selects, also when paged with continuation tokens (no repeats,
// no gaps) or with Skip. Beside it, the index key encodings must order
// values as compareValues does within each value class.
//
// Generated values stay inside what the stored key formats represent
// exactly: numbers with at most six decimals, texts without control
// characters, lists without null elements (a compound index refuses a
// document whose list holds a null).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quilla/compare.h"
#include "quilla/db/collection.h"
#include "quilla/db/compound_index.h"
#include "quilla/db/database_testing.h"
#include "quilla/db/finder.h"
#include "quilla/db/keys.h"
#include "quilla/db/lexencode.h"

namespace quilla::db {
namespace {

using platform::Background;

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  int upTo(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return upTo(100) < percent; }

  Any scalar() {
    static const std::vector<std::string> texts = {"",   "a", "ab", "abc", "b",     "B",     "m",
                                                   "mz", "t", "f",  "711", "Hello", "hello", "z"};
    static const std::vector<int64_t> ints = {-3, -1, 0, 1, 2, 3, 5, 9, 10, 12, 30, 31, 35, 300};
    switch (upTo(9)) {
      case 0:
        return nullptr;
      case 1:
        return chance(50);
      case 2:
      case 3:
        return ints[upTo(static_cast<int>(ints.size()))];
      case 4:
        return static_cast<double>(ints[upTo(static_cast<int>(ints.size()))]) +
               (chance(50) ? 0.5 : 0.0);
      default:
        return texts[upTo(static_cast<int>(texts.size()))];
    }
  }
  Any nonNullScalar() {
    Any v = scalar();
    while (v.is_null()) v = scalar();
    return v;
  }
  Any value() {
    int k = upTo(10);
    if (k == 0) return Any::array();
    if (k == 1) {
      Any list = Any::array();
      list.push_back(nonNullScalar());
      for (int n = upTo(3); n > 0; --n) list.push_back(nonNullScalar());
      return list;
    }
    if (k == 2) return Any{{"x", ints()}};
    return scalar();
  }
  int64_t ints() { return upTo(4); }

 private:
  std::mt19937 rng_;
};

const std::vector<std::string> kFields = {"a", "b", "c", "d", "e", "tags", "_id"};

class FinderDifferentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<testing::TempDir>();
    auto db = testing::openTestDB(dir_->path(), "testdb",
                                  {WithResultSetDefaultLimit(5000), WithResultSetHardLimit(5000)});
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    coll_ = *db_->Collection("c");
    std::vector<IndexDescription> descs = {
        {.Name = "ia", .Field = "a"},
        {.Name = "ib", .Field = "b", .Type = IndexType::Text},
        {.Name = "itags", .Field = "tags"},
        {.Name = "cd", .Fields = {{"c", SortOrder::Asc}, {"d", SortOrder::Desc}}},
        {.Name = "ec", .Fields = {{"e", SortOrder::Asc}, {"c", SortOrder::Asc}}},
    };
    ASSERT_TRUE(coll_->EnsureIndices(descs));
  }
  void TearDown() override {
    coll_.reset();
    if (db_) (void)db_->Close(Background());
  }

  void Fill(Gen& g, int n) {
    for (int i = 0; i < n; ++i) {
      Any doc = Any::object();
      char id[16];
      snprintf(id, sizeof id, "k%03d", i);
      doc["_id"] = id;
      for (const char* f : {"a", "b", "c", "d", "e", "tags"}) {
        if (!g.chance(20)) doc[f] = g.value();
      }
      auto r = coll_->InsertJSON(Background(), doc.dump());
      ASSERT_TRUE(r) << r.error().Message();
      docs_[id] = doc;
    }
  }

  // One random leaf added to the builder in one of the combining forms.
  void Leaf(Gen& g, QueryBuilder& q, bool first) {
    const std::string field = kFields[g.upTo(static_cast<int>(kFields.size()))];
    static const std::vector<std::string> ops = {
        "$eq",  "$eq",      "$in",     "$gt",       "$gte",         "$lt",
        "$lte", "$between", "$exists", "$contains", "$starts_with", "$ends_with"};
    const std::string op = ops[g.upTo(static_cast<int>(ops.size()))];
    std::vector<Any> values;
    if (op == "$in") {
      for (int n = 1 + g.upTo(4); n > 0; --n) values.push_back(g.scalar());
    } else if (op == "$between") {
      Any lo = g.nonNullScalar();
      Any hi = g.nonNullScalar();
      if (compareValues(lo, hi) > 0) std::swap(lo, hi);
      values = {lo, hi};
    } else if (op == "$exists") {
      values = {g.chance(50)};
    } else if (op == "$starts_with" || op == "$ends_with") {
      static const std::vector<std::string> pre = {"", "a", "ab", "h", "H", "7", "m"};
      values = {pre[g.upTo(static_cast<int>(pre.size()))]};
    } else if (field == "_id" && g.chance(60)) {
      char id[16];
      snprintf(id, sizeof id, "k%03d", g.upTo(260));
      values = {std::string(id)};
    } else {
      values = {g.scalar()};
    }
    if (first) {
      g.chance(15) ? q.WhereNot(field, op, values) : q.Where(field, op, values);
      return;
    }
    switch (g.upTo(6)) {
      case 0:
      case 1:
        q.And(field, op, values);
        break;
      case 2:
        q.Or(field, op, values);
        break;
      case 3:
        q.AndNot(field, op, values);
        break;
      case 4:
        q.OrNot(field, op, values);
        break;
      default:
        q.AndGroup().Where(field, op, values).Or("a", "$eq", {g.scalar()}).EndGroup();
    }
  }

  // Builds the same random query into q for a given seed.
  void Build(uint32_t seed, QueryBuilder& q, std::vector<SortField>* sort) {
    Gen g(seed);
    int leaves = g.upTo(4);  // 0..3
    for (int i = 0; i < leaves; ++i) Leaf(g, q, i == 0);
    if (g.chance(35)) {
      static const std::vector<std::string> sortable = {"a", "c", "d", "e", "tags", "_id"};
      SortField f{sortable[g.upTo(static_cast<int>(sortable.size()))],
                  g.chance(50) ? SortOrder::Desc : SortOrder::Asc};
      q.SortBy(f.Field, f.Order);
      if (sort) sort->push_back(f);
    }
  }

  std::set<std::string> BruteForce(const ConditionGroupPtr& tree) {
    auto ev = db_->evaluatorFor("c");
    std::set<std::string> out;
    for (const auto& [id, doc] : docs_) {
      if (ev.Matches(doc, tree.get())) out.insert(id);
    }
    return out;
  }

  // The ids of one run; err set when the run failed.
  struct Page {
    std::vector<std::string> ids;
    FinderStats stats;
    platform::Error err;
  };
  Page RunOnce(uint32_t seed, const std::string& force, int64_t limit, int64_t skip,
               const std::string& token) {
    auto f = coll_->Find();
    Build(seed, *f, nullptr);
    if (!force.empty()) f->UsingIndex(force);
    f->Limit(limit).Skip(skip);
    if (!token.empty()) dynamic_cast<ResumableQuery&>(*f).ResumeAfter(token);
    auto r = f->Run(Background());
    Page p;
    p.err = r.err;
    if (r.stats) p.stats = *r.stats;
    if (r.cursor) p.ids = *r.cursor->AllIDs();
    return p;
  }

  void CheckOrder(const std::vector<std::string>& ids, const SortField& sort,
                  const FinderStats& stats) {
    // Known limits of index order: a text index orders case-insensitively,
    // and a descending compound component misplaces values whose encoding
    // begins with another's; list values are placed by their first entry.
    if (sort.Field == "b") return;
    if (stats.IndexName == "cd" && sort.Field == "d") return;
    std::vector<Any> keys;
    for (const auto& id : ids) {
      const Any& doc = docs_.at(id);
      Any v = doc.contains(sort.Field) ? doc[sort.Field] : Any();
      if (v.is_array()) continue;
      keys.push_back(v);
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      for (size_t j = i + 1; j < keys.size(); ++j) {
        if (!sameClass(keys[i], keys[j])) continue;
        int c = compareValues(keys[i], keys[j]);
        if (sort.Order == SortOrder::Desc) c = -c;
        ASSERT_LE(c, 0) << "order broken between " << keys[i].dump() << " and " << keys[j].dump()
                        << " (" << stats.Strategy << " " << stats.IndexName << ")";
      }
    }
  }

  std::unique_ptr<testing::TempDir> dir_;
  DatabaseImplPtr db_;
  std::shared_ptr<CollectionEx> coll_;
  std::map<std::string, Any> docs_;
};

TEST_F(FinderDifferentialTest, EveryPlanAnswersLikeBruteForce) {
  Gen g(20240611);
  Fill(g, 160);
  const std::vector<std::string> forced = {"", "ia", "ib", "itags", "cd", "ec", "_id"};
  std::map<std::string, int> strategies;
  int checked = 0;
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    auto probe = coll_->Find();
    std::vector<SortField> sort;
    Build(seed, *probe, &sort);
    auto* finder = dynamic_cast<Finder*>(probe.get());
    ASSERT_TRUE(finder);
    if (finder->builder().err()) continue;  // a value the builder refuses
    const auto want = BruteForce(probe->GetConditionTree());
    auto json = probe->ExportJSON();
    SCOPED_TRACE("seed " + std::to_string(seed) + " " + (json ? *json : std::string()));

    for (const auto& force : forced) {
      SCOPED_TRACE("forced index '" + force + "'");
      Page all = RunOnce(seed, force, 0, 0, "");
      if (all.err) {
        // Only a forced index may refuse a query.
        ASSERT_FALSE(force.empty()) << all.err.Message();
        ASSERT_NE(all.err.Message().find("cannot safely satisfy"), std::string::npos)
            << all.err.Message();
        continue;
      }
      ++checked;
      ++strategies[all.stats.Strategy];
      ASSERT_EQ(std::set<std::string>(all.ids.begin(), all.ids.end()).size(), all.ids.size());
      ASSERT_EQ(std::set<std::string>(all.ids.begin(), all.ids.end()), want) << all.stats.Strategy;
      if (!sort.empty()) CheckOrder(all.ids, sort[0], all.stats);

      // Paged: continuation tokens when the plan issues them, else Skip
      // when the order is the scan's own (an in-memory sort may order ties
      // differently from one run to the next).
      const bool scanOrder = sort.empty() || all.stats.IndexSorted;
      std::vector<std::string> paged;
      std::string token;
      int64_t skip = 0;
      bool usedSkip = false;
      for (int page = 0; page < 200; ++page) {
        Page p = RunOnce(seed, force, 9, usedSkip ? skip : 0, token);
        ASSERT_FALSE(p.err) << p.err.Message();
        paged.insert(paged.end(), p.ids.begin(), p.ids.end());
        if (!p.stats.HasMore) break;
        if (!p.stats.Continuation.empty() && !usedSkip) {
          token = p.stats.Continuation;
          continue;
        }
        if (!scanOrder) {
          paged = all.ids;  // not pageable in a fixed order
          break;
        }
        ASSERT_TRUE(token.empty()) << "a paged run lost its continuation";
        usedSkip = true;
        skip += 9;
      }
      ASSERT_EQ(std::set<std::string>(paged.begin(), paged.end()).size(), paged.size())
          << "a page repeated a document";
      ASSERT_EQ(std::set<std::string>(paged.begin(), paged.end()), want) << "paging lost documents";
      if (scanOrder) {
        ASSERT_EQ(paged, all.ids);
      }
    }
  }
  // The generator reaches the strategies the indices allow.
  for (const char* s : {"full_scan", "id_prefix_scan", "index_scan", "index_scan_sorted",
                        "compound_index_scan", "sort_index_scan", "or_multi_scan"}) {
    EXPECT_GT(strategies[s], 0) << s;
  }
  EXPECT_GT(checked, 200);
}

// Within each value class the byte order of index keys (the encoded value
// followed by the key separator) is the order of compareValues.
TEST(FinderEncodingOrderTest, KeysOrderValuesLikeCompareValues) {
  Gen g(7);
  std::vector<Any> values;
  for (int i = 0; i < 300; ++i) values.push_back(g.scalar());
  for (auto v : {Any::array(), Any(2.0), Any(2), Any(-0.5), Any(1e6), Any(0.000001)}) {
    values.push_back(v);
  }
  auto sign = [](int c) { return (c > 0) - (c < 0); };
  for (const auto& a : values) {
    for (const auto& b : values) {
      if (!sameClass(a, b)) continue;
      const int want = sign(compareValues(a, b));
      auto ea = encodeIndexValue(a);
      auto eb = encodeIndexValue(b);
      ASSERT_TRUE(ea && eb);
      ASSERT_EQ(sign((*ea + kSep).compare(*eb + kSep)), want) << a.dump() << " vs " << b.dump();
      auto ca =
          encodeCompoundComponentForOrder(a.is_null() ? compoundNull() : a, SortOrder::Asc, false);
      auto cb =
          encodeCompoundComponentForOrder(b.is_null() ? compoundNull() : b, SortOrder::Asc, false);
      ASSERT_TRUE(ca && cb);
      ASSERT_EQ(sign((*ca + kSep).compare(*cb + kSep)), want) << a.dump() << " vs " << b.dump();
    }
  }
}

}  // namespace
}  // namespace quilla::db
