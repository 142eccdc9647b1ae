#include "quilla/records.h"

#include <gtest/gtest.h>

#include "quilla/interfaces.h"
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
