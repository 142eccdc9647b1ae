// The document, index, database and scroller command handlers, run through
// the standard processor against real databases.
#include <gtest/gtest.h>

#include <set>

#include "quilla/errors.h"
#include "quillasrv/server/errmap.h"
#include "quillasrv/server/testing/command_env.h"

namespace quillasrv::server {
namespace {

using platform::errors::Is;
using testing::CommandEnv;
using T = CommandType;

CommandResult Must(platform::Result<CommandResult> r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  return r ? std::move(*r) : CommandResult{};
}

std::string Set(CommandEnv& env, const std::string& json, double mode = 0) {
  Command c = env.Cmd(T::DocSet);
  c.Payload = json;
  c.Options = OptionMap{{"mode", mode}};
  return Must(env.Run(c)).DocID;
}

TEST(DocumentCommands, SetGetExistsAndTheirNotFoundAnswers) {
  CommandEnv env;
  EXPECT_EQ(Set(env, R"({"_id":"a","n":1})"), "a");
  Command get = env.Cmd(T::DocGet);
  get.DocumentID = "a";
  auto doc = Must(env.Run(get)).Doc;
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Map()["n"], 1);

  get.DocumentID = "missing";
  auto miss = env.Run(get);
  ASSERT_FALSE(miss);
  EXPECT_TRUE(Is(miss.error(), quilla::ErrDocumentNotFound));
  EXPECT_EQ(ToGrpcError(miss.error()).error_code(), grpc::StatusCode::NOT_FOUND);

  Command ex = env.Cmd(T::DocExists);
  ex.DocumentID = "missing";
  auto r = Must(env.Run(ex));
  EXPECT_TRUE(r.Success);
  EXPECT_FALSE(r.Exists);
  ex.DocumentID = "a";
  EXPECT_TRUE(Must(env.Run(ex)).Exists);
}

TEST(DocumentCommands, InsertAndUpdateConflictsKeepTheirSentinels) {
  CommandEnv env;
  Set(env, R"({"_id":"a"})");
  struct Case {
    double mode;
    const char* body;
    const platform::Error* want;
    grpc::StatusCode code;
  } cases[] = {
      {1, R"({"_id":"a"})", &quilla::ErrDocumentExists, grpc::StatusCode::ALREADY_EXISTS},
      {2, R"({"_id":"zz"})", &quilla::ErrDocumentMissing, grpc::StatusCode::NOT_FOUND},
  };
  for (const auto& k : cases) {
    Command c = env.Cmd(T::DocSet);
    c.Payload = k.body;
    c.Options = OptionMap{{"mode", k.mode}};
    auto r = env.Run(c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), *k.want)) << r.error().Message();
    EXPECT_EQ(ToGrpcError(r.error()).error_code(), k.code);
  }
}

TEST(DocumentCommands, TimeToLiveOnlyWhenPositive) {
  CommandEnv env;
  for (double ttl : {0.0, -5e9, 60e9}) {
    Command c = env.Cmd(T::DocSet);
    c.Payload = R"({"_id":"t"})";
    c.Options = OptionMap{{"ttl", ttl}};
    Must(env.Run(c));
    Command get = env.Cmd(T::DocGet);
    get.DocumentID = "t";
    auto doc = Must(env.Run(get)).Doc;
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->Metadata().Expiration != 0, ttl > 0) << ttl;
  }
}

TEST(DocumentCommands, GetWithConditionsInTheirGroupForm) {
  CommandEnv env;
  Set(env, R"({"_id":"a","age":40})");
  Command get = env.Cmd(T::DocGet);
  get.DocumentID = "a";
  get.Payload = R"({"operator":"$and","conditions":[{"field":"age","operator":"$gt","value":30}]})";
  EXPECT_TRUE(Must(env.Run(get)).Doc);
  get.Payload = R"({"operator":"$and","conditions":[{"field":"age","operator":"$gt","value":50}]})";
  auto miss = env.Run(get);
  ASSERT_FALSE(miss);
  EXPECT_TRUE(Is(miss.error(), quilla::ErrDocumentNotFound));
  get.Payload = "null";
  EXPECT_TRUE(Must(env.Run(get)).Doc);
  get.Payload = "{not json";
  auto bad = env.Run(get);
  ASSERT_FALSE(bad);
  EXPECT_EQ(ToGrpcError(bad.error()).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
}

TEST(DocumentCommands, SetManyAndItsEmptyBatch) {
  CommandEnv env;
  Command c = env.Cmd(T::SetMany);
  auto empty = Must(env.Run(c));
  EXPECT_EQ(empty.Meta["docCount"], 0);
  EXPECT_TRUE(empty.Meta["docIDs"].empty());
  EXPECT_FALSE(env.DatabaseExists("db"));

  c.DocumentBatch = {R"({"_id":"b"})", R"({"_id":"a"})"};
  auto r = Must(env.Run(c));
  EXPECT_EQ(r.Meta["docCount"], 2);
  EXPECT_EQ(r.Meta["docIDs"], (nlohmann::json{"b", "a"}));
  EXPECT_EQ(env.Stats().SetDocuments.load(), 2u);
}

TEST(DocumentCommands, GetManyValuesAndLimits) {
  CommandEnv env;
  for (const char* id : {"a", "b", "c"}) Set(env, std::string(R"({"_id":")") + id + "\"}");
  Command c = env.Cmd(T::GetMany);
  c.Options = OptionMap{{"condition", 1.0}, {"values", nlohmann::json::array({""})}};
  auto r = Must(env.Run(c));
  EXPECT_EQ(*r.Cur->AllIDs(), (std::vector<std::string>{"a", "b", "c"}));
  env.defaultLimit = 2;
  EXPECT_EQ(*Must(env.Run(c)).Cur->Count(), 2);

  c.Options = OptionMap{{"condition", 0.0}, {"values", nlohmann::json::array({"a", 3})}};
  auto bad = env.Run(c);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), quilla::ErrBadRequest));
  EXPECT_TRUE(bad.error().Message().ends_with("values must be strings")) << bad.error().Message();
  c.Options = OptionMap{{"condition", 0.0}};
  auto none = env.Run(c);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().ends_with("values not provided"));
}

TEST(DocumentCommands, DeleteManyCountsTheIdsGiven) {
  CommandEnv env;
  Set(env, R"({"_id":"a"})");
  Set(env, R"({"_id":"b"})");
  Command c = env.Cmd(T::DocDeleteMany);
  c.DocumentIDs = {"a", "b", "missing"};
  EXPECT_EQ(Must(env.Run(c)).DeletedCount, 3);
  Command n = env.Cmd(T::Count);
  n.Options = OptionMap{{"mode", 2.0}};
  EXPECT_EQ(Must(env.Run(n)).Meta["count"], 0);
}

TEST(DocumentCommands, CountModesAndBoundedCounts) {
  CommandEnv env;
  for (const char* id : {"a", "b", "c"}) Set(env, std::string(R"({"_id":")") + id + "\"}");
  for (double mode : {0.0, 1.0, 2.0, 7.0}) {
    Command c = env.Cmd(T::Count);
    c.Options = OptionMap{{"mode", mode}};
    EXPECT_EQ(Must(env.Run(c)).Meta["count"], 3) << mode;
  }
  Command b = env.Cmd(T::CountBounded);
  b.Options = OptionMap{{"skip", 1.0}, {"limit", 1.0}};
  auto r = Must(env.Run(b));
  EXPECT_EQ(r.Meta["count"], 1);
  EXPECT_EQ(r.Meta["partial"], true);
}

TEST(DocumentCommands, FindFormatsAndStatistics) {
  CommandEnv env;
  Set(env, R"({"_id":"a","age":40})");
  Set(env, R"({"_id":"b","age":20})");
  Command f = env.Cmd(T::Find);
  f.Payload =
      R"({"group":{"operator":"$and","conditions":[{"field":"age","operator":"$gt","value":30}]}})";
  // Only the exact lower-case name selects the QUILLAQL reader.
  f.Options = OptionMap{{"queryFormat", "QUILLAQL"}};
  auto r = Must(env.Run(f));
  EXPECT_EQ(*r.Cur->AllIDs(), (std::vector<std::string>{"a"}));
  ASSERT_TRUE(r.Meta.count("queryStats"));
  EXPECT_EQ(r.Meta["queryStats"]["DocumentsReturned"], 1);

  f.Payload = "{broken";
  auto bad = env.Run(f);
  ASSERT_FALSE(bad);
}

TEST(DocumentCommands, ReadsNeverCreateADatabase) {
  CommandEnv env;
  auto miss = [&](T t, OptionMap opts = {}) {
    Command c = env.Cmd(t, "ghost");
    c.DocumentID = "x";
    c.DocumentIDs = {"x"};
    if (!opts.empty()) c.Options = opts;
    return env.Run(c);
  };
  EXPECT_FALSE(Must(miss(T::DocExists)).Exists);
  EXPECT_TRUE(Is(miss(T::DocGet).error(), quilla::ErrDocumentNotFound));
  EXPECT_EQ(*Must(miss(T::GetMany, {{"values", nlohmann::json::array({"x"})}})).Cur->Count(), 0);
  EXPECT_EQ(Must(miss(T::Count)).Meta["count"], 0);
  EXPECT_EQ(Must(miss(T::CountBounded)).Meta["partial"], false);
  EXPECT_EQ(*Must(miss(T::Find)).Cur->Count(), 0);
  EXPECT_EQ(Must(miss(T::ListIndices)).Data, "[]");
  EXPECT_EQ(Must(miss(T::IndexBuildStatus)).Data, "[]");
  EXPECT_EQ(Must(miss(T::HasIndex, {{"indexName", "i"}})).Meta["exists"], false);
  EXPECT_TRUE(Must(miss(T::DocDelete)).Success);
  EXPECT_TRUE(Must(miss(T::DocDeleteMany)).Success);
  EXPECT_TRUE(Must(miss(T::CollectionDrop)).Success);
  EXPECT_TRUE(Must(miss(T::ScrollerCreate)).Meta.count("scrollerID"));
  EXPECT_FALSE(miss(T::GetDatabaseStats));
  EXPECT_FALSE(env.DatabaseExists("ghost"));
  // A write does create it.
  Command w = env.Cmd(T::DocSet, "ghost");
  w.Payload = R"({"_id":"x"})";
  Must(env.Run(w));
  EXPECT_TRUE(env.DatabaseExists("ghost"));
}

TEST(DocumentCommands, ReadOnlySessionsCannotWrite) {
  CommandEnv env;
  Command c = env.Cmd(T::DocSet, "db", "c", kRoleReadOnly);
  c.Payload = R"({"_id":"a"})";
  auto r = env.Run(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(ToGrpcError(r.error()).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  Command get = env.Cmd(T::DocGet, "db", "c", kRoleReadOnly);
  get.DocumentID = "a";
  EXPECT_TRUE(Is(env.Run(get).error(), quilla::ErrDocumentNotFound));
}

TEST(DatabaseCache, TheMetadataDatabaseIsNotReachableByName) {
  // Databases kept in the metadata database's own folder must not reach it.
  platform::testing::TempDir dir("meta");
  auto log = logweave::NewDiscard();
  auto meta = DefaultDatabaseOpener()(dir.path(), "metadata", MetadataDatabaseOptions(log, ""));
  ASSERT_TRUE(meta) << meta.error().Message();
  ServerConfig cfg;
  cfg.metadataPath = cfg.databasePath = dir.path();
  ASSERT_TRUE(cfg.SanitizeAndValidate());
  {
    DbCache cache(
        *meta, dir.path(), [cfg] { return cfg; }, log, DefaultDatabaseOpener());
    auto r = cache.GetOrCreate("metadata");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "database name metadata is reserved");
    EXPECT_FALSE(cache.GetExisting("metadata"));
    EXPECT_TRUE(cache.GetOrCreate("other"));
    cache.CloseAll();
  }
  EXPECT_TRUE((*meta)->Close(platform::Background()));
}

TEST(IndexCommands, EnsureListHasDropAndBuildStatus) {
  CommandEnv env;
  Command e = env.Cmd(T::IndicesEnsure);
  e.Payload =
      R"([{"Name":"by_n","Field":"n","Fields":null,"Type":0,"Language":"","State":""},)"
      R"({"Name":"by_ab","Field":"","Fields":[{"field":"a","order":0},{"field":"b","order":1}],)"
      R"("Type":0,"Language":"","State":""}])";
  auto made = nlohmann::json::parse(Must(env.Run(e)).Data);
  EXPECT_EQ(made, (nlohmann::json{{"by_ab", true}, {"by_n", true}}));

  auto list = nlohmann::json::parse(Must(env.Run(env.Cmd(T::ListIndices))).Data);
  ASSERT_TRUE(list.is_array());
  std::set<std::string> names;
  for (const auto& d : list) names.insert(d["Name"].get<std::string>());
  EXPECT_TRUE(names.count("by_n") && names.count("by_ab"));

  Command has = env.Cmd(T::HasIndex);
  EXPECT_EQ(ToGrpcError(env.Run(has).error()).error_message(), "index name not provided");
  has.Options = OptionMap{{"indexName", "by_n"}};
  EXPECT_EQ(Must(env.Run(has)).Meta["exists"], true);

  auto st = Must(env.Run(env.Cmd(T::IndexBuildStatus)));
  EXPECT_EQ(st.Meta["nodeId"], "node-t");
  EXPECT_TRUE(nlohmann::json::parse(st.Data).is_array());

  Command drop = env.Cmd(T::IndexDrop);
  drop.Options = OptionMap{{"indexName", "by_n"}};
  Must(env.Run(drop));
  EXPECT_EQ(Must(env.Run(has)).Meta["exists"], false);

  e.Payload = "{}";
  auto bad = env.Run(e);
  ASSERT_FALSE(bad);
  EXPECT_EQ(ToGrpcError(bad.error()).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
}

TEST(DatabaseCommands, CreateStatsCompactAndDrop) {
  CommandEnv env;
  Command none = env.Cmd(T::GetOrCreateDatabase, "");
  EXPECT_EQ(env.Run(none).error().Message(), "database name not provided");
  Must(env.Run(env.Cmd(T::GetOrCreateDatabase, "made")));
  EXPECT_TRUE(env.DatabaseExists("made"));
  auto stats = nlohmann::json::parse(Must(env.Run(env.Cmd(T::GetDatabaseStats, "made"))).Data);
  EXPECT_TRUE(stats.is_object());
  Must(env.Run(env.Cmd(T::CompactDatabase, "made")));
  Command rebuild = env.Cmd(T::RebuildIndices, "made", "");
  rebuild.Options = OptionMap{{"pacing", 0.9}};
  Must(env.Run(rebuild));
  Command sweep = env.Cmd(T::SweepStaleIndexEntries, "made");
  sweep.Options = OptionMap{{"batchSize", -5.0}, {"sleepBetweenBatchMs", 1.5}};
  // The engine's failures (this build may not sweep) are filed as
  // database operation errors; a sweep reports its three figures.
  auto sw = env.Run(sweep);
  if (sw) {
    EXPECT_TRUE(sw->Meta.count("examined") && sw->Meta.count("deleted") && sw->Meta.count("done"));
  } else {
    EXPECT_TRUE(Is(sw.error(), quilla::ErrDatabaseOperation)) << sw.error().Message();
  }
  Command drop = env.Cmd(T::DropDatabase, "made");
  drop.Options = OptionMap{{"removeFiles", true}};
  Must(env.Run(drop));
  EXPECT_FALSE(env.DatabaseExists("made"));
}

TEST(ScrollerCommands, WalkCloseAndUnknownIds) {
  CommandEnv env;
  for (const char* id : {"a", "b", "c", "d", "e"}) {
    Set(env, std::string(R"({"_id":")") + id + "\"}");
  }
  Command mk = env.Cmd(T::ScrollerCreate);
  mk.Options = OptionMap{{"startID", "b"}, {"endID", "d"}};
  std::string id = Must(env.Run(mk)).Meta["scrollerID"].get<std::string>();
  ASSERT_FALSE(id.empty());
  auto cmd = [&](T t, OptionMap extra = {}) {
    Command c = env.Cmd(t);
    extra["scrollerID"] = id;
    c.Options = extra;
    return env.Run(c);
  };
  auto page = Must(cmd(T::ScrollerNextN, {{"n", 10.0}}));
  EXPECT_EQ(page.Meta["docs"].size(), 3u);
  EXPECT_EQ(Must(cmd(T::ScrollerNextN, {{"n", 0.0}})).Meta["docs"].size(), 0u);
  auto end = cmd(T::ScrollerNext);
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), quilla::ErrDocumentNotFound));
  Must(cmd(T::ScrollerFirst));
  EXPECT_EQ(Must(cmd(T::ScrollerNext)).Doc->ID(), "b");
  EXPECT_EQ(Must(cmd(T::ScrollerNextN)).Meta["docs"].size(), 1u);  // no "n": one
  EXPECT_EQ(Must(cmd(T::ScrollerGoto)).Meta["exists"], false);
  EXPECT_EQ(Must(cmd(T::ScrollerGoto, {{"documentID", "d"}})).Meta["exists"], true);

  Must(cmd(T::ScrollerClose));
  Must(cmd(T::ScrollerClose));  // a second close succeeds too
  auto gone = cmd(T::ScrollerHasNext);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), quilla::ErrScrollerNotFound));
  Command noID = env.Cmd(T::ScrollerNext);
  EXPECT_EQ(env.Run(noID).error().Message(), "scroller ID not provided");
}

}  // namespace
}  // namespace quillasrv::server
