#include "quilla/records.h"

#include <gtest/gtest.h>

#include <functional>

#include "quilla/io.h"

namespace quilla {
namespace {

using OJ = nlohmann::ordered_json;

TEST(QuillaRecords, JSONFormsKeepDeclaredOrderAndOmitEmpty) {
  struct Case {
    const char* name;
    OJ json;
    const char* want;
  };
  DocumentMetadata meta{1700000000000000000, 0, ""};
  DocumentMetadata metaFull{5, 7, R"({"owner":"x"})"};
  DatabaseMeta db;
  db.DataLayoutVersion = "6.1.0";
  db.Created = Time::FromUnix(1700000000, 500000000, 7200);
  AtomicOperationJSON op{"add", "c", "d", "n", 1, ""};
  AtomicOperationJSON opID{"set", "c", "d", "n", "x", "op1"};
  AtomicOperationResult res{"op1", true, 6, ""};
  AtomicOperationResult resErr{"op2", false, nullptr, "boom"};
  ExportedCursor exp{{"{\"a\":1}"}, {"a"}};
  const Case cases[] = {
      {"meta without exp and ext", meta, R"({"ts":1700000000000000000})"},
      {"meta with everything", metaFull, R"({"ts":5,"exp":7,"ext":{"owner":"x"}})"},
      {"database meta", db,
       R"({"lastOpened":"0001-01-01T00:00:00Z","lastClosed":"0001-01-01T00:00:00Z",)"
       R"("dataLayoutVersion":"6.1.0","created":"2023-11-15T00:13:20.5+02:00"})"},
      {"collection info", CollectionInfo{"users", 3}, R"({"name":"users","document_count":3})"},
      {"index meta", IndexMeta{"byName", "name", IndexType::Unique},
       R"({"name":"byName","field":"name","type":1})"},
      {"index field", IndexField{"age", SortOrder::Desc}, R"({"field":"age","order":1})"},
      {"atomic op", op,
       R"({"opType":"add","collection":"c","document":"d","field":"n","value":1})"},
      {"atomic op with id", opID,
       R"({"opType":"set","collection":"c","document":"d","field":"n","value":"x","operationId":"op1"})"},
      {"atomic result", res, R"({"operationId":"op1","success":true,"value":6})"},
      {"atomic result with error", resErr,
       R"({"operationId":"op2","success":false,"value":null,"error":"boom"})"},
      {"exported cursor", exp, R"({"docs":["eyJhIjoxfQ=="],"docIDs":["a"]})"},
      {"sort field", SortField{"n", SortOrder::Desc}, R"({"Field":"n","Order":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json.dump(), c.want) << c.name;
}

TEST(QuillaRecords, ReadersMatchKeysCaseInsensitivelyAndRoundTrip) {
  auto meta = OJ::parse(R"({"TS":9,"Exp":3,"ext":[1,2]})").get<DocumentMetadata>();
  EXPECT_EQ(meta.Timestamp, 9);
  EXPECT_EQ(meta.Expiration, 3);
  EXPECT_EQ(meta.Extended, "[1,2]");

  // Exact matches win over case-insensitive ones.
  auto info = OJ::parse(R"({"NAME":"wrong","name":"right"})").get<CollectionInfo>();
  EXPECT_EQ(info.Name, "right");

  DatabaseMeta db;
  db.LastOpened = Time::FromUnix(1700000000, 123, -3600);
  db.DataLayoutVersion = "6.0.0";
  OJ j = db;
  auto back = j.get<DatabaseMeta>();
  EXPECT_EQ(back.LastOpened, db.LastOpened);
  EXPECT_EQ(back.LastOpened.Offset(), -3600);
  EXPECT_TRUE(back.LastClosed.IsZero());
  EXPECT_EQ(back.DataLayoutVersion, "6.0.0");

  AtomicOperationsJSON ops;
  ops.Operations.push_back({"append", "c", "d", "l", Any::array({1, "x"}), ""});
  OJ oj = ops;
  EXPECT_EQ(oj.get<AtomicOperationsJSON>().Operations.at(0).OpType, "append");

  auto exp = OJ::parse(R"({"docs":["eyJhIjoxfQ=="],"docIDs":["a"]})").get<ExportedCursor>();
  ASSERT_EQ(exp.Docs.size(), 1u);
  EXPECT_EQ(exp.Docs[0], "{\"a\":1}");
  EXPECT_THROW(OJ::parse(R"({"docs":["***"]})").get<ExportedCursor>(), std::exception);
}

// Golden forms of the records whose key order no other test pins: each is
// written byte for byte as shown, and reading it back writes it again.
TEST(QuillaRecords, GoldenFormsRoundTrip) {
  const Time t = Time::FromUnix(1700000000, 5, 0);
  CollectionMeta cm{"users", t};
  AtomicOperationsJSON ops{{{"add", "c", "d", "n", 1, ""}, {"set", "c", "e", "m", "x", "o2"}}};
  AtomicOperationResultsJSON results{
      {{"o1", true, Any::array({1}), ""}, {"o2", false, nullptr, "no"}}};
  CountBoundedResult counted{7, true};
  SweepStats sweep{10, 2, true};
  EngineStats engine{4096, 3, t, "idle"};
  IndexDescription desc{
      "byAB", "",     {{"a", SortOrder::Asc}, {"b", SortOrder::Desc}}, IndexType::General,
      "en",   "ready"};
  IndexStatus status{"byA", "building", 5, 9, "", t, Time()};
  QueryPlanSummary plan{"index_scan", "byA", true, "why", {"w1"}, true, false, "full_scan"};
  FinderStats stats;
  stats.QueryPlanningTime = Duration(1500);
  stats.TotalTimeTaken = Duration(9);
  stats.DocumentsScanned = 4;
  stats.PlanWarnings = {"slow"};
  stats.Truncated = true;
  stats.Continuation = "tok";
  ClusterNode node{"n1", "127.0.0.1:1", true, false, 12, {{"k", Any::array({1, "v"})}}};
  ServerStatus server;
  server.Mode = "raft";
  server.ServerID = "s1";
  server.Nodes = {node};
  server.Stats = {{"up", 3}};
  struct Case {
    const char* name;
    OJ json;
    std::function<OJ(const OJ&)> back;
    const char* want;
  };
  auto via = [](auto record) { return [](const OJ& j) { return OJ(j.get<decltype(record)>()); }; };
  const Case cases[] = {
      {"collection meta", cm, via(cm),
       R"({"name":"users","created":"2023-11-14T22:13:20.000000005Z"})"},
      {"atomic operations", ops, via(ops),
       R"({"operations":[{"opType":"add","collection":"c","document":"d","field":"n","value":1},)"
       R"({"opType":"set","collection":"c","document":"e","field":"m","value":"x","operationId":"o2"}]})"},
      {"atomic results", results, via(results),
       R"({"results":[{"operationId":"o1","success":true,"value":[1]},)"
       R"({"operationId":"o2","success":false,"value":null,"error":"no"}]})"},
      {"count bounded", counted, via(counted), R"({"Count":7,"Partial":true})"},
      {"sweep stats", sweep, via(sweep), R"({"Examined":10,"Deleted":2,"Done":true})"},
      {"engine stats", engine, via(engine),
       R"({"DiskSize":4096,"DocumentCount":3,"LastCompaction":"2023-11-14T22:13:20.000000005Z",)"
       R"("CompactionStatus":"idle"})"},
      {"index description", desc, via(desc),
       R"({"Name":"byAB","Field":"","Fields":[{"field":"a","order":0},{"field":"b","order":1}],)"
       R"("Type":0,"Language":"en","State":"ready"})"},
      {"index status", status, via(status),
       R"({"Name":"byA","State":"building","DocumentsProcessed":5,"DocumentsTotal":9,"Error":"",)"
       R"("StartedAt":"2023-11-14T22:13:20.000000005Z","FinishedAt":"0001-01-01T00:00:00Z"})"},
      {"query plan summary", plan, via(plan),
       R"({"Strategy":"index_scan","IndexName":"byA","IndexSorted":true,"Explanation":"why",)"
       R"("Warnings":["w1"],"Resumable":true,"Residual":false,"Fallback":"full_scan"})"},
      {"finder stats", stats, via(stats),
       R"({"QueryPlanningTime":1500,"QueryScanningTime":0,"QueryExecutionTime":0,)"
       R"("TotalTimeTaken":9,"DocumentsScanned":4,"DocumentsReturned":0,"PlanWarnings":["slow"],)"
       R"("Truncated":true,"TruncationReason":"","HasMore":false,"RequestedLimit":0,)"
       R"("EffectiveLimit":0,"Strategy":"","IndexName":"","IndexSorted":false,"Continuation":"tok"})"},
      {"cluster node", node, via(node),
       R"({"ID":"n1","Address":"127.0.0.1:1","IsLeader":true,"IsVoter":false,"LastContact":12,)"
       R"("Stats":{"k":[1,"v"]}})"},
      {"server status", server, via(server),
       R"({"Mode":"raft","ServerID":"s1","Version":"","IsLeader":false,"LeaderID":"",)"
       R"("LeaderAddress":"","Nodes":[{"ID":"n1","Address":"127.0.0.1:1","IsLeader":true,)"
       R"("IsVoter":false,"LastContact":12,"Stats":{"k":[1,"v"]}}],"ServerTime":0,)"
       R"("Success":false,"ErrorMessage":"","Stats":{"up":3}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.json.dump(), c.want);
    EXPECT_EQ(c.back(OJ::parse(c.want)).dump(), c.want);
    // The unordered JSON type reads the same text.
    EXPECT_EQ(c.back(OJ(nlohmann::json::parse(c.want))).dump(), c.want);
  }
}

TEST(QuillaRecords, ReadersTolerateAndRefuseAsBefore) {
  // A list member that is not a list leaves the records' list empty.
  EXPECT_TRUE(OJ::parse(R"({"operations":5})").get<AtomicOperationsJSON>().Operations.empty());
  EXPECT_TRUE(OJ::parse(R"({"Nodes":{"a":1}})").get<ServerStatus>().Nodes.empty());
  // Null members leave fields at their zero values.
  auto info = OJ::parse(R"({"name":null,"document_count":4})").get<CollectionInfo>();
  EXPECT_EQ(info, (CollectionInfo{"", 4}));
  // Malformed values throw.
  EXPECT_THROW(OJ::parse(R"({"created":"yesterday"})").get<CollectionMeta>(), std::exception);
  EXPECT_THROW(OJ::parse(R"({"PlanWarnings":"x"})").get<FinderStats>(), std::exception);
  EXPECT_THROW(OJ::parse(R"({"docIDs":[1]})").get<ExportedCursor>(), std::exception);
}

TEST(QuillaIO, StringStreams) {
  StringReader r("abc");
  char buf[2];
  auto n = r.Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2u);
  n = r.Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1u);
  n = r.Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(platform::ErrEOF));
}

}  // namespace
}  // namespace quilla
