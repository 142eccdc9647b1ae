#include "quilla/db/index_mgmt.h"

#include <gtest/gtest.h>

#include <atomic>

#include "quilla/db/compound_index.h"
#include "quilla/db/index_testing.h"
#include "quilla/db/keys.h"
#include "quilla/errors.h"

namespace quilla::db {
namespace {

using testing::sep;
using Ids = std::vector<std::string>;
using Flags = std::map<std::string, bool>;

// A full-text index for these tests: metadata and state only, rows under
// its own prefix.
class FakeFullText final : public Index,
                           public FullTextIndexOps,
                           public MetadataWriter,
                           public IndexKeySpace {
 public:
  FakeFullText(std::shared_ptr<Engine> e, std::string coll, std::string name, std::string field,
               std::string lang, std::string state)
      : e_(std::move(e)),
        coll_(std::move(coll)),
        name_(std::move(name)),
        field_(std::move(field)),
        lang_(std::move(lang)),
        state_(std::move(state)) {}
  std::string ID() const override { return makeFullTextIdxIdForEngine(coll_, name_, field_); }
  std::string Name() const override { return name_; }
  std::string Collection() const override { return coll_; }
  std::string Field() const override { return field_; }
  IndexType Type() const override { return IndexType::FullText; }
  bool IsUnique() const override { return false; }
  std::string Language() const override { return lang_; }
  IndexState State() const override { return state_; }
  std::string entryPrefix() const override { return sep({"ix", coll_, "@fulltext", name_, ""}); }
  std::string getDocIDFromKey(std::string_view) const override { return {}; }
  platform::Result<std::string> metadataJSON() const override {
    Any j{{"name", name_},   {"collection", coll_}, {"field", field_},
          {"index_type", 3}, {"language", lang_},   {"state", state_}};
    return j.dump();
  }
  platform::Status saveMetadataWithBatch(EngineBatch& b) override {
    return b.Put(makeIndexMetaKeyForEngine(ID()), *metadataJSON());
  }
  platform::Status clearRange(const platform::Ctx& ctx) override {
    cleared++;
    auto n = e_->DeleteRange(ctx, entryPrefix(), prefixEnd(entryPrefix()));
    return n ? platform::Ok() : platform::Fail(n.error());
  }
  static inline std::atomic<int> cleared{0};

  using Ids = std::vector<std::string>;
  platform::Status Add(std::string_view, const Any&) override { return platform::Ok(); }
  platform::Status AddWithBatch(std::string_view, const Any&, EngineBatch&) override {
    return platform::Ok();
  }
  platform::Status Clear() override { return platform::Ok(); }
  platform::Status ClearWithBatch(EngineBatch&) override { return platform::Ok(); }
  platform::Result<Ids> Exists(int) override { return Ids{}; }
  Any ExtractValue(const FieldMap&) const override { return nullptr; }
  platform::Result<Ids> Find(const Any&, int) override { return Ids{}; }
  platform::Result<std::unique_ptr<IndexCursor>> FindCursor(const Any&, int) override {
    return platform::Fail(ErrFullTextUnsupported);
  }
  platform::Result<Ids> FindRange(const Any&, const Any&, int) override { return Ids{}; }
  platform::Result<std::unique_ptr<IndexCursor>> FindRangeCursor(const Any&, const Any&,
                                                                 int) override {
    return platform::Fail(ErrFullTextUnsupported);
  }
  platform::Result<Ids> FindRangeReverse(const Any&, const Any&, int) override { return Ids{}; }
  platform::Result<std::unique_ptr<IndexCursor>> FindRangeReverseCursor(const Any&, const Any&,
                                                                        int) override {
    return platform::Fail(ErrFullTextUnsupported);
  }
  platform::Result<Ids> FindWithBatch(const Any&, int, EngineBatch&) override { return Ids{}; }
  platform::Result<Ids> NotExists(int) override { return Ids{}; }
  platform::Status Remove(std::string_view, const Any&) override { return platform::Ok(); }
  platform::Status RemoveWithBatch(std::string_view, const Any&, EngineBatch&) override {
    return platform::Ok();
  }
  platform::Result<std::map<std::string, Any>> Stats() override {
    return std::map<std::string, Any>{};
  }
  platform::Status Update(std::string_view, const Any&, const Any&) override {
    return platform::Ok();
  }
  platform::Status UpdateWithBatch(std::string_view, const Any&, const Any&,
                                   EngineBatch&) override {
    return platform::Ok();
  }

 private:
  std::shared_ptr<Engine> e_;
  std::string coll_, name_, field_, lang_, state_;
};

class FakeProvider final : public FullTextProvider {
 public:
  platform::Result<IndexPtr> newFullTextIndex(std::shared_ptr<Engine> e, std::string_view coll,
                                              std::string_view name, std::string_view field,
                                              std::string_view lang) override {
    return IndexPtr(std::make_shared<FakeFullText>(e, std::string(coll), std::string(name),
                                                   std::string(field), NormalizeLanguage(lang),
                                                   "building"));
  }
  platform::Result<IndexPtr> loadFullTextIndexFromMetadata(std::shared_ptr<Engine> e,
                                                           std::string_view,
                                                           std::string_view json) override {
    Any j = Any::parse(json);
    return IndexPtr(std::make_shared<FakeFullText>(e, j["collection"], j["name"], j["field"],
                                                   j["language"], j["state"]));
  }
  bool languageSupported(std::string_view l) override {
    return l == "en" || l == "de" || l == "fr";
  }
  std::vector<std::string> supportedLanguages() override { return {"fr", "en", "de"}; }
};

class TestHost final : public IndexHost {
 public:
  explicit TestHost(std::shared_ptr<Engine> e) : e_(std::move(e)), cache_(e_) {}
  std::shared_ptr<Engine> engine() override { return e_; }
  std::string dbName() override { return "testdb"; }
  std::shared_ptr<logweave::Logger> logger() override { return log_; }
  IndexCache& cache() override { return cache_; }
  platform::Status stampDataLayoutWithBatch(EngineBatch& b, std::string_view version) override {
    stamps++;
    return b.Put("m\x1fstamp", version);
  }
  void cancelFullTextBuild(std::string_view id, std::chrono::seconds) override {
    cancelled.emplace_back(id);
  }
  platform::Status scheduleFullTextRebuild(const platform::Ctx&, std::string_view,
                                           const IndexPtr& idx) override {
    scheduled.push_back(idx->Name());
    return platform::Ok();
  }
  int stamps = 0;
  std::vector<std::string> cancelled, scheduled;

 private:
  std::shared_ptr<Engine> e_;
  IndexCache cache_;
  std::shared_ptr<logweave::Logger> log_ = logweave::NewDiscard();
};

class IndexMgmtTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    setFullTextProvider(std::make_shared<FakeProvider>());
    host_ = std::make_unique<TestHost>(engine_);
  }
  void TearDown() override {
    setFullTextProvider(nullptr);
    host_.reset();
    EngineTest::TearDown();
  }
  Flags Ensure(std::vector<IndexDescription> descs) {
    auto r = ensureIndices(*host_, "users", descs);
    EXPECT_TRUE(r) << r.error().Message();
    host_->cache().invalidate("users");
    return r ? *r : Flags{};
  }
  std::vector<std::string> Rows() { return Keys(""); }

  static IndexDescription Single(std::string name, std::string field,
                                 IndexType t = IndexType::General) {
    return {std::move(name), std::move(field), {}, t, "", ""};
  }
  static IndexDescription Pair(std::string name, SortOrder second = SortOrder::Asc) {
    return {std::move(name),    "", {{"a", SortOrder::Asc}, {"b", second}},
            IndexType::General, "", ""};
  }
  static IndexDescription FullText(std::string name, std::string field, std::string lang = "") {
    return {std::move(name), std::move(field), {}, IndexType::FullText, std::move(lang), ""};
  }
  std::unique_ptr<TestHost> host_;
};

TEST_F(IndexMgmtTest, EnsureAddsKeepsAndReplaces) {
  EXPECT_TRUE(Ensure({}).empty());
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(Ensure({Single("s", "name"), Pair("p"), FullText("ft", "body", " EN ")}),
            (Flags{{"s", true}, {"p", true}, {"ft", true}}));
  EXPECT_EQ(host_->stamps, 1);
  auto before = Rows();
  EXPECT_EQ(Ensure({Single("s", "name"), Pair("p"), FullText("ft", "body", "en")}),
            (Flags{{"s", false}, {"p", false}, {"ft", false}}));
  EXPECT_EQ(Rows(), before);
  // Field, type, field list and language changes replace.
  EXPECT_EQ(
      Ensure({Single("s", "title"), Pair("p", SortOrder::Desc), FullText("ft", "body", "de")}),
      (Flags{{"s", true}, {"p", true}, {"ft", true}}));
  EXPECT_EQ(Ensure({Single("s", "title", IndexType::Unique)}), (Flags{{"s", true}}));
  auto c = host_->cache().get("users");
  EXPECT_EQ(c->Get("s").first->Type(), IndexType::Unique);
  EXPECT_EQ(dynamic_cast<FullTextIndexOps*>(c->Get("ft").first.get())->Language(), "de");
  EXPECT_EQ(FakeFullText::cleared.load() > 0, true);
}

TEST_F(IndexMgmtTest, EnsureFullTextRules) {
  ASSERT_TRUE(engine_->Put(
      platform::Background(),
      makeIndexMetaKeyForEngine(makeFullTextIdxIdForEngine("users", "f", "x")),
      R"({"name":"f","collection":"users","field":"x","index_type":3,"language":"en","state":"failed"})"));
  EXPECT_EQ(Ensure({FullText("f", "x", "en")}), (Flags{{"f", true}}));  // failed: build again
  auto second = ensureIndices(*host_, "users", {FullText("g", "x")});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "field x already carries the full text index f; a field has at most one full text "
            "index");
  auto sameCall = ensureIndices(*host_, "users", {FullText("h", "y"), FullText("i", "y")});
  ASSERT_FALSE(sameCall);
  EXPECT_NE(sameCall.error().Message().find("already carries the full text index h"),
            std::string::npos);
}

TEST_F(IndexMgmtTest, ValidationTable) {
  struct Case {
    IndexDescription d;
    const char* msg;
  };
  const Case cases[] = {
      {{"", "f", {}, IndexType::General, "", ""}, "index name cannot be empty"},
      {{"n", "f", {}, static_cast<IndexType>(4), "", ""}, "index n has an unknown type: 4"},
      {{"n", "f", {}, static_cast<IndexType>(-1), "", ""}, "index n has an unknown type: -1"},
      {{"n", "", {}, IndexType::General, "", ""}, "index field cannot be empty"},
      {{"n", "f", {{"a", SortOrder::Asc}, {"b", SortOrder::Asc}}, IndexType::General, "", ""},
       "index n cannot set both field and fields"},
      {{"n", "", {{"a", SortOrder::Asc}, {"b", SortOrder::Asc}}, IndexType::Unique, "", ""},
       "compound index n supports only general and text index types"},
      {{"n", "", {{"a", SortOrder::Asc}}, IndexType::General, "", ""},
       "compound index requires at least two fields"},
      {{"n", "", {{"a", SortOrder::Asc}, {"b", SortOrder::Asc}}, IndexType::FullText, "", ""},
       "full text index n covers exactly one field; compound full text indexes are not supported"},
      {{"n", "", {}, IndexType::FullText, "", ""}, "index field cannot be empty"},
      {{"n", "f", {}, IndexType::FullText, "xx", ""},
       "full text index n names an unsupported language: xx (supported: de, en, fr)"},
  };
  for (const auto& c : cases) {
    auto st = validateIndexDescription(c.d);
    ASSERT_FALSE(st) << c.msg;
    EXPECT_EQ(st.error().Message(), c.msg);
  }
  auto sepField = validateIndexDescription(Single("n", std::string("a\x1f") + "b"));
  ASSERT_FALSE(sepField);
  EXPECT_TRUE(platform::errors::Is(sepField.error(), ErrBadRequest));
  EXPECT_TRUE(validateIndexDescription(Pair("p")));
  EXPECT_TRUE(validateIndexDescription(FullText("t", "body", "")));
  auto refused = ensureIndices(*host_, "users", {Single("ok", "f"), Single("", "g")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "index name cannot be empty");
  EXPECT_EQ(Keys("im\x1f").size(), 1u);  // what came before the failing one stays
}

TEST_F(IndexMgmtTest, DropOneAndAll) {
  Ensure({Single("s", "name"), Pair("p"), FullText("ft", "body")});
  PutDoc("users", "d1", R"({"name":"x","a":1,"b":2})");
  ASSERT_TRUE(rebuildSelectedIndices(*host_, nullptr, "users", {}, {}));
  EXPECT_EQ(host_->scheduled, (Ids{"ft"}));
  EXPECT_EQ(Keys("ix\x1f").size(), 2u);

  auto missing = dropIndex(*host_, nullptr, "users", "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "index nope does not exist");
  ASSERT_TRUE(dropIndex(*host_, nullptr, "users", "s"));
  host_->cache().invalidate("users");
  EXPECT_EQ(Keys(sep({"ix", "users", "name", ""})).size(), 0u);
  EXPECT_EQ(Keys("im\x1f").size(), 2u);

  int clearedBefore = FakeFullText::cleared.load();
  ASSERT_TRUE(dropAllIndices(*host_, nullptr, "users"));
  host_->cache().invalidate("users");
  EXPECT_TRUE(Keys("im\x1f").empty());
  EXPECT_TRUE(Keys("ix\x1f").empty());
  EXPECT_EQ(host_->cancelled.size(), 1u);
  EXPECT_EQ(FakeFullText::cleared.load(), clearedBefore + 1);
  auto rows = Rows();
  ASSERT_TRUE(dropAllIndices(*host_, nullptr, "users"));  // none left: nothing written
  EXPECT_EQ(Rows(), rows);
}

TEST_F(IndexMgmtTest, RebuildSkipsExpiredBadAndDuplicateDocuments) {
  Ensure({Single("email", "email", IndexType::Unique), Single("city", "city")});
  PutDoc("users", "a", R"({"email":"e","city":"P"})");
  PutDoc("users", "b", R"({"email":"e","city":"L"})");             // duplicate: left out
  PutDoc("users", "c", R"({"email":"f","city":"M"})", /*exp=*/1);  // expired
  ASSERT_TRUE(engine_->Put(platform::Background(), makeDocIdForEngine("users", "d"), "garbage"));
  PutDoc("users", "e", R"({"city":"N"})");
  ASSERT_TRUE(rebuildSelectedIndices(*host_, nullptr, "users", {"nothing"}, {}));
  EXPECT_TRUE(Keys("ix\x1f").empty());
  ASSERT_TRUE(rebuildSelectedIndices(*host_, nullptr, "users", {}, std::chrono::milliseconds(1)));
  auto c = host_->cache().get("users");
  EXPECT_EQ(*c->Get("email").first->Find("e", 0), (Ids{"a"}));
  EXPECT_EQ(*c->Get("city").first->FindRange(Any(), "zz", 0), (Ids{"e", "a"}));
  EXPECT_TRUE(c->Get("city").first->Find("M", 0)->empty());
}

TEST_F(IndexMgmtTest, RebuildStreamsManyDocuments) {
  Ensure({Single("n", "n"), Pair("p")});
  auto b = NewBatch();
  for (int i = 0; i < 1203; ++i) {
    std::string body = "{\"n\":" + std::to_string(i % 7) + ",\"a\":" + std::to_string(i) + "}";
    ASSERT_TRUE(b->Put(makeDocIdForEngine("users", "d" + std::to_string(10000 + i)),
                       R"({"meta":{"ts":1},"doc":)" + body + "}"));
  }
  ASSERT_TRUE(b->Commit(platform::Background()));
  ASSERT_TRUE(rebuildSelectedIndices(*host_, nullptr, "users", {}, {}));
  EXPECT_EQ(Keys(sep({"ix", "users", "n", ""})).size(), 1203u);
  EXPECT_EQ(Keys(sep({"ix", "users", "@compound", "p", ""})).size(), 1203u);
}

TEST_F(IndexMgmtTest, MigrationRewritesOldCompoundIndices) {
  auto put = [&](std::string key, std::string json) {
    ASSERT_TRUE(engine_->Put(platform::Background(), key, json));
  };
  std::string oldId =
      makeCompoundIdxIdForEngine("users", "old", {{"a", SortOrder::Asc}, {"b", SortOrder::Asc}});
  put("im\x1f" + oldId,
      R"({"version":1,"name":"old","collection":"users","field":"a","fields":[{"field":"a","order":0},{"field":"b","order":0}],"index_type":0})");
  std::string v3 =
      makeCompoundIdxIdForEngine("users", "new", {{"a", SortOrder::Asc}, {"c", SortOrder::Asc}});
  std::string v3Row =
      R"({"version":3,"name":"new","collection":"users","field":"a","fields":[{"field":"a","order":0},{"field":"c","order":0}],"index_type":0})";
  put("im\x1f" + v3, v3Row);
  put(sep({"im", "users", "single", "a"}),
      R"({"name":"single","collection":"users","field":"a","index_type":0})");
  put(sep({"im", "other", "junk"}), "not json");
  // A stale sparse entry that the rebuild must clear.
  put(sep({"ix", "users", "@compound", "old", "stale", "x"}), "");
  PutDoc("users", "d1", R"({"a":1})");
  ASSERT_TRUE(migrateCompoundIndices(*host_, nullptr));
  EXPECT_NE(Get("im\x1f" + oldId).find(R"("version":3)"), std::string::npos);
  EXPECT_EQ(Get("im\x1f" + v3), v3Row);
  EXPECT_EQ(Get(sep({"im", "other", "junk"})), "not json");
  auto entries = Keys(sep({"ix", "users", "@compound", "old", ""}));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], sep({"ix", "users", "@compound", "old", "6e373131", "00", "d1"}));
  auto c = host_->cache().get("users");
  auto* ci = dynamic_cast<CompoundIndex*>(c->Get("old").first.get());
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(ci->version(), 3);
  EXPECT_TRUE(migrateCompoundIndices(*host_, nullptr));  // nothing left to do
}

}  // namespace
}  // namespace quilla::db
