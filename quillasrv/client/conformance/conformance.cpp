#include "quillasrv/client/conformance/conformance.h"

#include <algorithm>
#include <set>

#include "quilla/errors.h"
#include "quillasrv/client/client.h"

namespace quillasrv::client::conformance {

using platform::errors::Is;
using quilla::Any;

namespace {

class OwningTarget final : public Target {
 public:
  OwningTarget(std::unique_ptr<Target> inner, std::function<void()> cleanup,
               std::vector<Feature> lacking)
      : inner_(std::move(inner)), cleanup_(std::move(cleanup)), lacking_(std::move(lacking)) {}
  ~OwningTarget() override {
    inner_.reset();
    if (cleanup_) cleanup_();
  }
  bool Supports(Feature f) const override {
    return std::find(lacking_.begin(), lacking_.end(), f) == lacking_.end() && inner_->Supports(f);
  }
  platform::Result<std::shared_ptr<quilla::Collection>> Collection(std::string_view n) override {
    return inner_->Collection(n);
  }
  platform::Status DropCollection(std::string_view n) override { return inner_->DropCollection(n); }
  platform::Result<std::vector<std::string>> ListCollections() override {
    return inner_->ListCollections();
  }
  platform::Result<std::vector<quilla::CollectionInfo>> ListCollectionsEx() override {
    return inner_->ListCollectionsEx();
  }

 private:
  std::unique_ptr<Target> inner_;
  std::function<void()> cleanup_;
  std::vector<Feature> lacking_;
};

// A database, embedded or remote, as a target.
template <class Db>
class DatabaseTarget final : public Target {
 public:
  explicit DatabaseTarget(std::shared_ptr<Db> db) : db_(std::move(db)) {}
  platform::Result<std::shared_ptr<quilla::Collection>> Collection(std::string_view n) override {
    auto c = db_->Collection(n);
    if (!c) return platform::Fail(c.error());
    return std::shared_ptr<quilla::Collection>(*c);
  }
  platform::Status DropCollection(std::string_view n) override { return db_->DropCollection(n); }
  platform::Result<std::vector<std::string>> ListCollections() override {
    return db_->ListCollections();
  }
  platform::Result<std::vector<quilla::CollectionInfo>> ListCollectionsEx() override {
    return db_->ListCollectionsEx();
  }

 private:
  std::shared_ptr<Db> db_;
};

std::shared_ptr<quilla::Collection> Coll(Target& t, std::string_view name) {
  auto c = t.Collection(name);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? *c : nullptr;
}

void Put(quilla::Collection& c, std::initializer_list<const char*> ids) {
  for (const char* id : ids) {
    auto r = c.Upsert(nullptr, Any{{"_id", id}, {"id", id}});
    ASSERT_TRUE(r) << r.error().Message();
  }
}

// Exists of a missing document: the embedded database reports its
// not-found error, the remote client the answer false; both say "absent".
bool Absent(const platform::Result<bool>& r) {
  if (!r) return Is(r.error(), quilla::ErrDocumentNotFound);
  return !*r;
}
bool Present(const platform::Result<bool>& r) { return r && *r; }

std::vector<std::string> IDsOf(const platform::Result<quilla::CursorPtr>& cur) {
  EXPECT_TRUE(cur) << (cur ? "" : cur.error().Message());
  if (!cur) return {};
  auto ids = (*cur)->AllIDs();
  EXPECT_TRUE(ids);
  return ids ? *ids : std::vector<std::string>{};
}

std::vector<std::string> IDsOf(const std::vector<quilla::DocumentPtr>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d->ID());
  return out;
}

std::vector<std::string> Run(quilla::QueryBuilder& q) {
  auto run = q.Run(nullptr);
  EXPECT_FALSE(run.err) << run.err.Message();
  if (run.err || !run.cursor) return {};
  auto ids = run.cursor->AllIDs();
  return ids ? *ids : std::vector<std::string>{};
}

void PeopleInto(quilla::Collection& c) {
  const std::pair<const char*, int> people[] = {{"ann", 31}, {"bob", 25}, {"cy", 47}, {"dee", 25}};
  for (const auto& [name, age] : people) {
    auto r = c.Upsert(nullptr, Any{{"_id", name}, {"name", name}, {"age", age}});
    ASSERT_TRUE(r) << r.error().Message();
  }
}

const std::vector<Case> kCases = {
    {"InsertThenGetReturnsTheBody",
     [](Target& t) {
       auto c = Coll(t, "docs");
       ASSERT_TRUE(c);
       auto id = c->InsertJSON(nullptr, R"({"_id":"a1","name":"Ann","n":3})");
       ASSERT_TRUE(id) << id.error().Message();
       EXPECT_EQ(*id, "a1");
       auto doc = c->Get(nullptr, "a1", nullptr);
       ASSERT_TRUE(doc);
       EXPECT_EQ((*doc)->ID(), "a1");
       EXPECT_EQ((*doc)->Map()["name"], "Ann");
       EXPECT_EQ((*doc)->Map()["n"], 3);
     }},
    {"InsertWithoutIdGetsOne",
     [](Target& t) {
       auto c = Coll(t, "docs");
       ASSERT_TRUE(c);
       auto id = c->Insert(nullptr, Any{{"v", 1}});
       ASSERT_TRUE(id);
       EXPECT_FALSE(id->empty());
       EXPECT_TRUE(Present(c->Exists(nullptr, *id)));
     }},
    {"InsertOfExistingIdIsTheSentinel",
     [](Target& t) {
       auto c = Coll(t, "docs");
       ASSERT_TRUE(c);
       ASSERT_TRUE(c->InsertJSON(nullptr, R"({"_id":"x"})"));
       auto again = c->InsertJSON(nullptr, R"({"_id":"x"})");
       ASSERT_FALSE(again);
       EXPECT_TRUE(Is(again.error(), quilla::ErrDocumentExists)) << again.error().Message();
     }},
    {"UpdateOfMissingIdIsTheSentinel",
     [](Target& t) {
       auto c = Coll(t, "docs");
       ASSERT_TRUE(c);
       auto r = c->UpdateJSON(nullptr, R"({"_id":"nobody"})");
       ASSERT_FALSE(r);
       EXPECT_TRUE(Is(r.error(), quilla::ErrDocumentMissing)) << r.error().Message();
     }},
    {"GetOfMissingIdIsNotFound",
     [](Target& t) {
       auto c = Coll(t, "docs");
       ASSERT_TRUE(c);
       auto r = c->Get(nullptr, "nobody", nullptr);
       ASSERT_FALSE(r);
       EXPECT_TRUE(Is(r.error(), quilla::ErrDocumentNotFound)) << r.error().Message();
       EXPECT_TRUE(Absent(c->Exists(nullptr, "nobody")));
     }},
    {"UpsertReplacesTheWholeBody",
     [](Target& t) {
       auto c = Coll(t, "docs");
       ASSERT_TRUE(c);
       ASSERT_TRUE(c->UpsertJSON(nullptr, R"({"_id":"u","a":1,"b":2})"));
       ASSERT_TRUE(c->UpsertJSON(nullptr, R"({"_id":"u","a":5})"));
       auto m = (*c->Get(nullptr, "u", nullptr))->Map();
       EXPECT_EQ(m["a"], 5);
       EXPECT_FALSE(m.contains("b"));
     }},
    {"DeleteAndDeleteMany",
     [](Target& t) {
       auto c = Coll(t, "docs");
       ASSERT_TRUE(c);
       Put(*c, {"a", "b", "c", "d"});
       ASSERT_TRUE(c->Delete(nullptr, "a"));
       EXPECT_TRUE(Absent(c->Exists(nullptr, "a")));
       ASSERT_TRUE(c->DeleteMany(nullptr, {"b", "c"}));
       EXPECT_EQ(*c->Count(nullptr, quilla::CountMode::Exact), 1);
     }},
    {"ManyWritesReturnIdsInOrder",
     [](Target& t) {
       auto c = Coll(t, "docs");
       ASSERT_TRUE(c);
       auto ids =
           c->InsertManyJSON(nullptr, {R"({"_id":"m2"})", R"({"_id":"m1"})", R"({"_id":"m3"})"});
       ASSERT_TRUE(ids) << ids.error().Message();
       EXPECT_EQ(*ids, (std::vector<std::string>{"m2", "m1", "m3"}));
     }},
    {"GetManyByIdsLeavesOutMissing",
     [](Target& t) {
       auto c = Coll(t, "docs");
       ASSERT_TRUE(c);
       Put(*c, {"a", "b", "c"});
       auto ids = IDsOf(c->GetMany(nullptr, quilla::GetByCond::IDs, {"c", "zz", "a"}));
       std::sort(ids.begin(), ids.end());
       EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
     }},
    {"GetManyByPrefixAndRange",
     [](Target& t) {
       auto c = Coll(t, "docs");
       ASSERT_TRUE(c);
       Put(*c, {"a", "b", "c", "d", "da", "e"});
       EXPECT_EQ(IDsOf(c->GetMany(nullptr, quilla::GetByCond::Prefix, {"d"})),
                 (std::vector<std::string>{"d", "da"}));
       EXPECT_EQ(IDsOf(c->GetMany(nullptr, quilla::GetByCond::PrefixReverse, {"d"})),
                 (std::vector<std::string>{"da", "d"}));
       EXPECT_EQ(IDsOf(c->GetMany(nullptr, quilla::GetByRange, {"b", "d"})),
                 (std::vector<std::string>{"b", "c", "d", "da"}));
       EXPECT_EQ(IDsOf(c->GetManyEx(nullptr, quilla::GetByRangeReverse, 1, 2, {"", ""})),
                 (std::vector<std::string>{"da", "d"}));
       EXPECT_TRUE(IDsOf(c->GetMany(nullptr, quilla::GetByCond::Prefix, {"q"})).empty());
     }},
    {"CountsAndBoundedCounts",
     [](Target& t) {
       auto c = Coll(t, "docs");
       ASSERT_TRUE(c);
       Put(*c, {"a", "b", "c"});
       EXPECT_EQ(*c->Count(nullptr, quilla::CountMode::Exact), 3);
       auto b = c->CountBounded(nullptr, 1, 5);
       ASSERT_TRUE(b);
       EXPECT_EQ(*b, (quilla::CountBoundedResult{2, false}));
       EXPECT_EQ(*c->CountBounded(nullptr, 0, 2), (quilla::CountBoundedResult{2, true}));
     }},
    {"GetWithConditionGroup",
     [](Target& t) {
       auto c = Coll(t, "people");
       ASSERT_TRUE(c);
       PeopleInto(*c);
       auto q = c->Find();
       q->Where("age", "$gt", {30});
       EXPECT_TRUE(c->Get(nullptr, "ann", q->GetConditionTree()));
       auto miss = c->Get(nullptr, "bob", q->GetConditionTree());
       ASSERT_FALSE(miss);
       EXPECT_TRUE(Is(miss.error(), quilla::ErrDocumentNotFound));
     }},
    {"FindFiltersSortsAndPages",
     [](Target& t) {
       auto c = Coll(t, "people");
       ASSERT_TRUE(c);
       PeopleInto(*c);
       auto q = c->Find();
       q->Where("age", "$lt", {40})
           .SortBy("age", quilla::SortOrder::Asc)
           .ThenBy("name", quilla::SortOrder::Desc);
       EXPECT_EQ(Run(*q), (std::vector<std::string>{"dee", "bob", "ann"}));
       auto paged = c->Find();
       paged->SortBy("name", quilla::SortOrder::Asc).Skip(1).Limit(2);
       EXPECT_EQ(Run(*paged), (std::vector<std::string>{"bob", "cy"}));
     }},
    {"FindOrAndNegation",
     [](Target& t) {
       auto c = Coll(t, "people");
       ASSERT_TRUE(c);
       PeopleInto(*c);
       auto q = c->Find();
       q->Where("name", "$eq", {"ann"})
           .Or("age", "$gt", {40})
           .SortBy("name", quilla::SortOrder::Asc);
       EXPECT_EQ(Run(*q), (std::vector<std::string>{"ann", "cy"}));
       auto n = c->Find();
       n->WhereNot("age", "$eq", {25}).SortBy("name", quilla::SortOrder::Asc);
       EXPECT_EQ(Run(*n), (std::vector<std::string>{"ann", "cy"}));
     }},
    {"EqualityOnAListMatchesAnElementOrTheWholeList",
     [](Target& t) {
       auto c = Coll(t, "tagged");
       ASSERT_TRUE(c);
       for (const auto& doc :
            {Any{{"_id", "a"}, {"tags", {"x", "y"}}}, Any{{"_id", "b"}, {"tags", {"y"}}},
             Any{{"_id", "c"}, {"tags", "x"}}}) {
         ASSERT_TRUE(c->Upsert(nullptr, doc));
       }
       auto element = c->Find();
       element->Where("tags", "$eq", {"x"}).SortBy("_id", quilla::SortOrder::Asc);
       EXPECT_EQ(Run(*element), (std::vector<std::string>{"a", "c"}));
       EXPECT_TRUE(c->Get(nullptr, "a", element->GetConditionTree()));
       auto whole = c->Find();
       whole->Where("tags", "$eq", {Any::array({"y"})});
       EXPECT_EQ(Run(*whole), (std::vector<std::string>{"b"}));
     }},
    {"FindWithoutMatchesIsEmpty",
     [](Target& t) {
       auto c = Coll(t, "people");
       ASSERT_TRUE(c);
       PeopleInto(*c);
       auto q = c->Find();
       q->Where("age", "$gt", {100});
       auto run = q->Run(nullptr);
       ASSERT_FALSE(run.err);
       EXPECT_EQ(*run.cursor->Count(), 0);
       EXPECT_TRUE(run.stats);
     }},
    {"IndicesLifecycle",
     [](Target& t) {
       auto c = Coll(t, "people");
       ASSERT_TRUE(c);
       std::vector<quilla::IndexDescription> defs(1);
       defs[0].Name = "by_age";
       defs[0].Field = "age";
       auto r = c->EnsureIndices(defs);
       ASSERT_TRUE(r) << r.error().Message();
       EXPECT_EQ(*r, (std::map<std::string, bool>{{"by_age", true}}));
       EXPECT_EQ(*c->EnsureIndices(defs), (std::map<std::string, bool>{{"by_age", false}}));
       EXPECT_TRUE(c->HasIndex("by_age"));
       std::set<std::string> names;
       for (const auto& d : c->ListAllIndices()) names.insert(d.Name);
       EXPECT_TRUE(names.count("by_age"));
       ASSERT_TRUE(c->DropIndex(nullptr, "by_age"));
       EXPECT_FALSE(c->HasIndex("by_age"));
     }},
    {"ScrollerWalksBothWays",
     [](Target& t) {
       auto c = Coll(t, "docs");
       ASSERT_TRUE(c);
       Put(*c, {"a", "b", "c"});
       auto s = c->Scroll(nullptr);
       ASSERT_TRUE(s) << s.error().Message();
       (*s)->First();
       auto page = (*s)->NextN(2);
       ASSERT_TRUE(page);
       EXPECT_EQ(IDsOf(*page), (std::vector<std::string>{"a", "b"}));
       EXPECT_EQ((*(*s)->Next())->ID(), "c");
       auto end = (*s)->Next();
       ASSERT_FALSE(end);
       EXPECT_TRUE(Is(end.error(), quilla::ErrDocumentNotFound)) << end.error().Message();
       (*s)->Last();
       EXPECT_EQ((*(*s)->Prev())->ID(), "c");
       (*s)->Close();
     }},
    {"ScrollRangeKeepsToItsBounds",
     [](Target& t) {
       auto c = Coll(t, "docs");
       ASSERT_TRUE(c);
       Put(*c, {"a", "b", "c", "d", "e"});
       auto s = c->ScrollRange(nullptr, "b", "d");
       ASSERT_TRUE(s);
       auto page = (*s)->NextN(10);
       ASSERT_TRUE(page);
       EXPECT_EQ(IDsOf(*page), (std::vector<std::string>{"b", "c", "d"}));
       (*s)->Close();
     }},
    {"CatalogueFollowsCollections",
     [](Target& t) {
       auto c = Coll(t, "kept");
       ASSERT_TRUE(c);
       Put(*c, {"a", "b"});
       auto gone = Coll(t, "gone");
       ASSERT_TRUE(gone);
       Put(*gone, {"x"});
       ASSERT_TRUE(t.DropCollection("gone"));
       auto names = t.ListCollections();
       ASSERT_TRUE(names);
       EXPECT_EQ(std::count(names->begin(), names->end(), "gone"), 0);
       EXPECT_EQ(std::count(names->begin(), names->end(), "kept"), 1);
       auto ex = t.ListCollectionsEx();
       ASSERT_TRUE(ex);
       auto it = std::find_if(ex->begin(), ex->end(), [](auto& i) { return i.Name == "kept"; });
       ASSERT_NE(it, ex->end());
       EXPECT_EQ(it->DocumentCount, 2);
     }},
    {"InsertManyConflictWritesNothing",
     [](Target& t) {
       auto c = Coll(t, "docs");
       ASSERT_TRUE(c);
       Put(*c, {"b"});
       auto r = c->InsertManyJSON(nullptr, {R"({"_id":"a"})", R"({"_id":"b"})", R"({"_id":"c"})"});
       ASSERT_FALSE(r);
       EXPECT_TRUE(Is(r.error(), quilla::ErrDocumentExists)) << r.error().Message();
       EXPECT_TRUE(Absent(c->Exists(nullptr, "a")));
       EXPECT_TRUE(Absent(c->Exists(nullptr, "c")));
       EXPECT_EQ(*c->Count(nullptr, quilla::CountMode::Exact), 1);
     }},
    {"DeleteOfMissingIdsSucceeds",
     [](Target& t) {
       auto c = Coll(t, "docs");
       ASSERT_TRUE(c);
       EXPECT_TRUE(c->Delete(nullptr, "nobody"));
       Put(*c, {"a"});
       EXPECT_TRUE(c->DeleteMany(nullptr, {"a", "nobody"}));
       EXPECT_EQ(*c->Count(nullptr, quilla::CountMode::Exact), 0);
     }},
    {"ReadsOfAnEmptyCollection",
     [](Target& t) {
       auto c = Coll(t, "nothing");
       ASSERT_TRUE(c);
       EXPECT_EQ(*c->Count(nullptr, quilla::CountMode::Estimated), 0);
       EXPECT_EQ(*c->CountBounded(nullptr, 0, 10), (quilla::CountBoundedResult{0, false}));
       EXPECT_TRUE(IDsOf(c->GetMany(nullptr, quilla::GetByCond::Prefix, {""})).empty());
       EXPECT_TRUE(Run(*c->Find()).empty());
       EXPECT_FALSE(c->HasIndex("by_x"));
       auto s = c->Scroll(nullptr);
       ASSERT_TRUE(s) << s.error().Message();
       EXPECT_FALSE((*s)->HasNext());
       auto next = (*s)->Next();
       ASSERT_FALSE(next);
       EXPECT_TRUE(Is(next.error(), quilla::ErrDocumentNotFound)) << next.error().Message();
       (*s)->Close();
     }},
    {"FindPagesWithContinuationTokens",
     [](Target& t) {
       auto c = Coll(t, "pages");
       ASSERT_TRUE(c);
       std::vector<std::string> want;
       for (int i = 0; i < 7; ++i) {
         std::string id = "p" + std::to_string(i);
         want.push_back(id);
         ASSERT_TRUE(c->Upsert(nullptr, Any{{"_id", id}, {"n", i}}));
       }
       std::vector<std::string> got;
       std::string token;
       int pages = 0;
       while (pages < 10) {
         auto q = c->Find();
         q->Where("n", "$gte", {0}).Limit(3);
         if (!token.empty()) dynamic_cast<quilla::ResumableQuery&>(*q).ResumeAfter(token);
         auto run = q->Run(nullptr);
         ASSERT_FALSE(run.err) << run.err.Message();
         ++pages;
         auto ids = run.cursor->AllIDs();
         ASSERT_TRUE(ids);
         got.insert(got.end(), ids->begin(), ids->end());
         ASSERT_TRUE(run.stats);
         if (!run.stats->HasMore) break;
         ASSERT_FALSE(run.stats->Continuation.empty());
         token = run.stats->Continuation;
       }
       std::sort(got.begin(), got.end());
       EXPECT_EQ(got, want);
       EXPECT_EQ(pages, 3);
       // A token of another query is refused with its sentinel.
       auto other = c->Find();
       other->Where("n", "$lt", {3}).Limit(3);
       dynamic_cast<quilla::ResumableQuery&>(*other).ResumeAfter(token);
       auto bad = other->Run(nullptr);
       ASSERT_TRUE(bad.err);
       EXPECT_TRUE(Is(bad.err, quilla::ErrContinuationMismatch)) << bad.err.Message();
     },
     {Feature::kContinuationTokens}},
    {"CompoundIndexKeepsFieldOrders",
     [](Target& t) {
       auto c = Coll(t, "people");
       ASSERT_TRUE(c);
       std::vector<quilla::IndexDescription> defs(1);
       defs[0].Name = "by_age_name";
       defs[0].Fields = {{"age", quilla::SortOrder::Asc}, {"name", quilla::SortOrder::Desc}};
       ASSERT_TRUE(c->EnsureIndices(defs));
       bool found = false;
       for (const auto& d : c->ListAllIndices()) {
         if (d.Name != "by_age_name") continue;
         found = true;
         ASSERT_EQ(d.Fields.size(), 2u);
         EXPECT_EQ(d.Fields[0].Field, "age");
         EXPECT_EQ(d.Fields[0].Order, quilla::SortOrder::Asc);
         EXPECT_EQ(d.Fields[1].Field, "name");
         EXPECT_EQ(d.Fields[1].Order, quilla::SortOrder::Desc);
       }
       EXPECT_TRUE(found);
     }},
    {"ScrollerRepositionsAfterItsEnd",
     [](Target& t) {
       auto c = Coll(t, "docs");
       ASSERT_TRUE(c);
       Put(*c, {"a", "b", "c"});
       auto s = c->Scroll(nullptr);
       ASSERT_TRUE(s) << s.error().Message();
       auto all = (*s)->NextN(10);
       ASSERT_TRUE(all);
       EXPECT_EQ(IDsOf(*all), (std::vector<std::string>{"a", "b", "c"}));
       auto past = (*s)->NextN(2);
       ASSERT_TRUE(past);
       EXPECT_TRUE(past->empty());
       EXPECT_FALSE((*s)->HasNext());
       (*s)->First();
       EXPECT_EQ((*(*s)->Next())->ID(), "a");
       EXPECT_TRUE((*s)->Goto("b"));
       EXPECT_EQ((*(*s)->Next())->ID(), "c");
       EXPECT_FALSE((*s)->Goto("zz"));
       (*s)->Last();
       auto back = (*s)->PrevN(2);
       ASSERT_TRUE(back);
       EXPECT_EQ(IDsOf(*back), (std::vector<std::string>{"c", "b"}));
       (*s)->Close();
     }},
};

}  // namespace

std::unique_ptr<Target> ForClientDatabase(std::shared_ptr<quilla::ClientDatabase> db) {
  return std::make_unique<DatabaseTarget<quilla::ClientDatabase>>(std::move(db));
}

std::unique_ptr<Target> ForDatabase(std::shared_ptr<quilla::Database> db) {
  return std::make_unique<DatabaseTarget<quilla::Database>>(std::move(db));
}

std::unique_ptr<Target> WithCleanup(std::unique_ptr<Target> inner, std::function<void()> cleanup,
                                    std::vector<Feature> lacking) {
  return std::make_unique<OwningTarget>(std::move(inner), std::move(cleanup), std::move(lacking));
}

std::unique_ptr<Target> ForRemote(const std::string& uri, const std::string& database,
                                  std::function<void()> cleanup, std::vector<Feature> lacking) {
  auto cli = quillasrv::client::New(uri);
  if (!cli) {
    ADD_FAILURE() << cli.error().Message();
    return nullptr;
  }
  auto db = (*cli)->DB(database);
  if (!db) {
    ADD_FAILURE() << db.error().Message();
    (void)(*cli)->Close();  // the case fails already; closing only frees the client
    return nullptr;
  }
  std::shared_ptr<quilla::Client> client = *cli;
  return WithCleanup(
      ForClientDatabase(*db),
      [client, cleanup = std::move(cleanup)]() mutable {
        if (auto st = client->Close(); !st) ADD_FAILURE() << st.error().Message();
        client.reset();
        if (cleanup) cleanup();
      },
      std::move(lacking));
}

const std::vector<Case>& Cases() { return kCases; }

}  // namespace quillasrv::client::conformance
