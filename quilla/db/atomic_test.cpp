// Atomic field operations: the per-operation table on raw body text, Do
// against an open database (grouping, locks, unchanged bodies, expiry and
// extended metadata kept) and the JSON wire form in both directions.
#include "quilla/db/atomic.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "quilla/db/atomic_json.h"
#include "quilla/db/collection.h"
#include "quilla/db/database_testing.h"
#include "quilla/db/keys.h"
#include "quilla/errors.h"
#include "quilla/write_options.h"

namespace quilla::db {
namespace {

using namespace std::chrono_literals;
using platform::Background;
using T = AtomicOpType;

AtomicOperation Op(T t, std::string field, Any v = Any(), ResultHolder h = {}) {
  AtomicOperation op;
  op.collection = "users";
  op.document = "a";
  op.field = std::move(field);
  op.opType = t;
  op.value = std::move(v);
  op.resultVar = h;
  return op;
}

AtomicOperation TimeOp(T t, std::string field, Duration d, ResultHolder h = {}) {
  AtomicOperation op = Op(t, std::move(field), Any(), h);
  op.duration = d;
  return op;
}

struct OpCase {
  const char* name;
  std::string body;
  AtomicOperation op;
  std::string want;  // the new body, or the error text when wantErr
  bool wantErr = false;
};

TEST(AtomicApply, OperationTable) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  std::vector<OpCase> cases = {
      {"add int", R"({"n":5})", Op(T::Add, "n", 1), R"({"n":6})"},
      {"add to missing", R"({"a":1})", Op(T::Add, "n", 1), R"({"a":1,"n":1})"},
      {"add to numeric text", R"({"n":"7"})", Op(T::Add, "n", 1), R"({"n":8})"},
      {"add to true", R"({"n":true})", Op(T::Add, "n", 1), R"({"n":2})"},
      {"add replaces object", R"({"n":{"x":1}})", Op(T::Add, "n", 1), R"({"n":1})"},
      {"add float", R"({"n":2})", Op(T::Add, "n", 1.5), R"({"n":3.5})"},
      {"add int truncates float field", R"({"n":2.5})", Op(T::Add, "n", 1), R"({"n":3})"},
      {"add text to present", R"({"n":1})", Op(T::Add, "n", "x"),
       "unsupported increment type for field n", true},
      {"add text to missing", R"({})", Op(T::Add, "n", "x"), R"({"n":"x"})"},
      {"add wraps", R"({"n":)" + std::to_string(kMax) + "}", Op(T::Add, "n", 1),
       R"({"n":-9223372036854775808})"},
      {"add beyond 2^53 exact", R"({"n":9007199254740993})", Op(T::Add, "n", 1),
       R"({"n":9007199254740994})"},
      {"add nested", R"({"s":{"n":1}})", Op(T::Add, "s.n", 2), R"({"s":{"n":3}})"},
      {"subtract", R"({"n":10})", Op(T::Add, "n", negateValue(3)), R"({"n":7})"},
      {"multiply missing", R"({})", Op(T::Multiply, "n", 7), R"({"n":0})"},
      {"multiply int", R"({"n":6})", Op(T::Multiply, "n", 7), R"({"n":42})"},
      {"multiply bool operand", R"({"n":6})", Op(T::Multiply, "n", true),
       "unsupported multiplication type for field n", true},
      {"divide by 4", R"({"n":10})", Op(T::Multiply, "n", invertValue(4)), R"({"n":2.5})"},
      {"divide by 3", R"({"n":10})", Op(T::Multiply, "n", invertValue(3)),
       R"({"n":3.333333333333333})"},
      {"float written without exponent", R"({"n":1})", Op(T::Multiply, "n", 1e21),
       R"({"n":1000000000000000000000})"},
      {"set same text unchanged", R"({"n": 3 ,"m":1})", Op(T::Set, "n", 3.0), R"({"n": 3 ,"m":1})"},
      {"set text escaped", R"({})", Op(T::Set, "s", "<a&b>"), R"({"s":"\u003ca\u0026b\u003e"})"},
      {"set NaN fails", R"({})", Op(T::Set, "n", std::nan("")),
       "failed to set field n: json: unsupported value: NaN", true},
      {"set through a text", R"({"s":"x"})", Op(T::Set, "s.t", 1),
       "failed to set field s.t: json path does not lead through objects: member \"s\" holds a "
       "value that is not an object",
       true},
      {"unset missing unchanged", R"({"a": 1})", Op(T::Unset, "b"), R"({"a": 1})"},
      {"unset", R"({"a":1,"b":2})", Op(T::Unset, "b"), R"({"a":1})"},
      {"add time keeps offset, drops fraction", R"({"t":"2024-05-01T10:00:00.750+02:00"})",
       TimeOp(T::AddTime, "t", 1h), R"({"t":"2024-05-01T11:00:00+02:00"})"},
      {"add time at zero offset writes Z", R"({"t":"2024-05-01T10:00:00+00:00"})",
       TimeOp(T::AddTime, "t", -30min), R"({"t":"2024-05-01T09:30:00Z"})"},
      {"add time to missing", R"({})", TimeOp(T::AddTime, "t", 1h),
       "cannot add time to non-existent field t", true},
      {"add time to number", R"({"t":5})", TimeOp(T::AddTime, "t", 1h),
       R"(field t does not contain a valid time value: cannot parse "5" as an RFC 3339 time)",
       true},
      {"append", R"({"l":[1, 2]})", Op(T::Append, "l", 3), R"({"l":[1,2,3]})"},
      {"append a list nests", R"({"l":[1,2]})", Op(T::Append, "l", Any::array({3})),
       R"({"l":[1,2,[3]]})"},
      {"append to missing", R"({})", Op(T::Append, "l", 3), R"({"l":[3]})"},
      {"append to text", R"({"l":"x"})", Op(T::Append, "l", 3), "field l is not an array", true},
      {"prepend", R"({"l":[1,2]})", Op(T::Prepend, "l", 0), R"({"l":[0,1,2]})"},
      {"list objects re-encoded sorted", R"({"l":[{"b":1,"a":2}]})", Op(T::Append, "l", 1),
       R"({"l":[{"a":2,"b":1},1]})"},
      {"remove value by number kind", R"({"l":[1,2,"2",2.0]})", Op(T::RemoveValue, "l", 2),
       R"({"l":[1,"2"]})"},
      {"remove only element", R"({"l":[2]})", Op(T::RemoveValue, "l", 2), R"({"l":[]})"},
      {"remove from missing unchanged", R"({"a":1})", Op(T::RemoveValue, "l", 2), R"({"a":1})"},
      {"remove rewrites the list", R"({"l":[1, 3]})", Op(T::RemoveValue, "l", 2), R"({"l":[1,3]})"},
      {"remove list element by content", R"({"l":[[1],[2]]})",
       Op(T::RemoveValue, "l", Any::array({1})), R"({"l":[[2]]})"},
      {"remove from text", R"({"l":1})", Op(T::RemoveValue, "l", 1), "field l is not an array",
       true},
      {"unknown code", R"({})", Op(static_cast<T>(42), "n", 1), "unsupported operation type: 42",
       true},
  };
  for (const auto& c : cases) {
    auto r = applyOperation(c.body, c.op);
    if (c.wantErr) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
}

TEST(AtomicApply, ResultHolders) {
  Any got;
  auto r = applyOperation(R"({"n":5})", Op(T::AddRes, "n", 2, &got));
  ASSERT_TRUE(r);
  EXPECT_EQ(got, Any(7));

  r = applyOperation(R"({})", Op(T::RemoveValueRes, "l", 1, &got));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"l":[]})");
  EXPECT_EQ(got, Any::array());

  r = applyOperation(R"({"l":[1]})", Op(T::AppendRes, "l", "x", &got));
  ASSERT_TRUE(r);
  EXPECT_EQ(got, Any::parse(R"([1.0,"x"])"));

  Time t;
  r = applyOperation(R"({"t":"2024-05-01T10:00:00.750+02:00"})",
                     TimeOp(T::AddTimeRes, "t", 1h, &t));
  ASSERT_TRUE(r);
  EXPECT_EQ(t.RFC3339(), "2024-05-01T11:00:00.75+02:00");

  // A holder that references nothing fails before the body changes.
  r = applyOperation(R"({"n":5})", Op(T::AddRes, "n", 2, static_cast<Any*>(nullptr)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to set result for field n: result variable pointer is nil");
}

TEST(AtomicApply, OperandRules) {
  EXPECT_EQ(negateValue(Any(uint64_t{5})), Any(int64_t{-5}));
  EXPECT_TRUE(negateValue(Any(uint64_t{5})).is_number_integer());
  EXPECT_FALSE(negateValue(Any(uint64_t{5})).is_number_unsigned());
  int64_t min = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(negateValue(Any(min)), Any(min));
  EXPECT_TRUE(std::signbit(negateValue(Any(0.0)).get<double>()));
  EXPECT_EQ(negateValue(Any("7")), Any("7"));
  EXPECT_EQ(invertValue(Any(4)), Any(0.25));
  EXPECT_EQ(invertValue(Any(0)), Any(0));
  EXPECT_EQ(invertValue(Any("x")), Any("x"));

  EXPECT_TRUE(valuesEqual(Any(2.0), Any(2)));
  EXPECT_TRUE(valuesEqual(Any(2.0), Any(uint64_t{2})));
  EXPECT_TRUE(valuesEqual(Any(), Any()));
  EXPECT_FALSE(valuesEqual(Any("2"), Any(2)));
  EXPECT_FALSE(valuesEqual(Any("true"), Any(true)));
  EXPECT_FALSE(valuesEqual(Any::array({1}), Any(1)));
  EXPECT_TRUE(valuesEqual(Any::parse(R"({"a":[1.0]})"), Any::parse(R"({"a":[1]})")));
}

// ---------------------------------------------------------------------------
// Do against a database

class AtomicTest : public testing::UsersDBTest {
 protected:
  void put(const std::string& json, SetOptionsPtr opts = nullptr) {
    ASSERT_TRUE(users->SetJSON(nullptr, opts, json));
  }
  std::string body(const std::string& id) {
    auto j = users->GetJSON(nullptr, id, nullptr);
    return j ? *j : "<" + j.error().Message() + ">";
  }
  DocumentMetadata meta(const std::string& id) {
    return (*users->Get(nullptr, id, nullptr))->Metadata();
  }
};

TEST_F(AtomicTest, EmptyQueueTouchesNothing) {
  ASSERT_TRUE(db->Close(nullptr));
  EXPECT_TRUE(db->Atomic()->Do(nullptr, true));
}

TEST_F(AtomicTest, OperationsOfOneDocumentApplyInOrderInOneWrite) {
  put(R"({"_id":"a","n":1})");
  put(R"({"_id":"b","n":1})");
  auto m = db->Atomic();
  Any res;
  m->Add("users", "a", "n", 4)
      .Multiply("users", "b", "n", 3)
      .MultiplyRes("users", "a", "n", 2, &res);
  ASSERT_TRUE(m->Do(nullptr, true));
  EXPECT_EQ(body("a"), R"({"_id":"a","n":10})");
  EXPECT_EQ(body("b"), R"({"_id":"b","n":3})");
  EXPECT_EQ(res, Any(10));
  // The queue stays: a second run applies it again.
  ASSERT_TRUE(m->Do(nullptr, true));
  EXPECT_EQ(body("a"), R"({"_id":"a","n":28})");
  EXPECT_EQ(*users->Count(nullptr, CountMode::Estimated), 2);
}

TEST_F(AtomicTest, UnchangedBodyIsNotWritten) {
  put(R"({"_id":"a","n":1,"l":[]})");
  auto before = meta("a");
  std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(db->Atomic()
                  ->Set("users", "a", "n", 1)
                  .Unset("users", "a", "gone")
                  .RemoveValue("users", "a", "missing", 1)
                  .Do(nullptr, true));
  EXPECT_EQ(meta("a").Timestamp, before.Timestamp);
  // Two operations that cancel out write nothing either.
  ASSERT_TRUE(db->Atomic()->Add("users", "a", "n", 2).Add("users", "a", "n", -2).Do(nullptr, true));
  EXPECT_EQ(meta("a").Timestamp, before.Timestamp);
}

TEST_F(AtomicTest, WriteKeepsExpiryAndExtendedMetadata) {
  put(R"({"_id":"a","n":1})", SetOpt()->WithTTL(1h)->WithExtMetaJSON(R"({"owner":"x"})"));
  auto before = meta("a");
  ASSERT_NE(before.Expiration, 0);
  std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(db->Atomic()->Add("users", "a", "n", 1).Do(nullptr, true));
  auto after = meta("a");
  EXPECT_EQ(body("a"), R"({"_id":"a","n":2})");
  EXPECT_GT(after.Timestamp, before.Timestamp);
  EXPECT_EQ(after.Expiration, before.Expiration);
  EXPECT_EQ(after.Extended, R"({"owner":"x"})");
  // Exactly one expiry row pair, pointing at the document.
  std::string docKey = makeDocIdForEngine("users", "a");
  auto dataKey = db->engine()->Get(Background(), makeTtlMetaKeyForEngine(docKey));
  ASSERT_TRUE(dataKey);
  EXPECT_EQ(*db->engine()->Get(Background(), *dataKey), docKey);
  int rows = 0;
  (void)db->engine()->Iterate(Background(), "t\x1f", "t\x1f\xff",
                              [&](std::string_view, std::string_view) {
                                ++rows;
                                return platform::Result<bool>(true);
                              });
  EXPECT_EQ(rows, 1);
}

TEST_F(AtomicTest, MissingDocuments) {
  put(R"({"_id":"a","n":1})");
  ASSERT_TRUE(
      db->Atomic()->Add("users", "nope", "n", 1).Add("users", "a", "n", 1).Do(nullptr, false));
  EXPECT_EQ(body("a"), R"({"_id":"a","n":2})");
  EXPECT_EQ(body("nope"), "<document not found>");

  auto st = db->Atomic()->Add("users", "a", "n", 1).Add("users", "nope", "n", 1).Do(nullptr, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "document nope in collection users does not exist: document not found");
  EXPECT_TRUE(st.error().Is(ErrDocumentNotFound));
  EXPECT_EQ(body("a"), R"({"_id":"a","n":3})");  // handled before the failure: written
}

TEST_F(AtomicTest, RefusalsBeforeAnythingIsLocked) {
  put(R"({"_id":"a","n":1})");
  auto st = db->Atomic()
                ->Add("users", "a", "n", 1)
                .Set("users", "a", "x", 1)
                .AddRes("users", "a", "n", 1, nullptr)
                .Do(nullptr, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "operation 2: result variable must be a pointer, got <nil>");

  st = db->Atomic()->Add("users", "a", "n", 1).Divide("users", "a", "n", 0).Do(nullptr, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "operation 1: cannot divide field n by zero");
  st = db->Atomic()->DivideRes("users", "a", "n", 0.0, nullptr).Do(nullptr, true);
  EXPECT_FALSE(st);

  st = db->Atomic()
           ->Add("users",
                 "a\x1f"
                 "b",
                 "n", 1)
           .Do(nullptr, true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrBadRequest));
  EXPECT_EQ(body("a"), R"({"_id":"a","n":1})");
}

TEST_F(AtomicTest, FailedOperationLeavesDocumentUnwritten) {
  put(R"({"_id":"a","n":1})");
  auto st = db->Atomic()->Add("users", "a", "n", 1).Add("users", "a", "n", "x").Do(nullptr, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "failed to apply operation {users a n 2 x <nil>} to document a: unsupported "
            "increment type for field n");
  EXPECT_EQ(body("a"), R"({"_id":"a","n":1})");
}

TEST_F(AtomicTest, IndicesFollowAtomicWrites) {
  ASSERT_TRUE(users->EnsureIndices({{"byN", "n", {}, IndexType::General, "", ""}}));
  put(R"({"_id":"a","n":1})");
  ASSERT_TRUE(db->Atomic()->Add("users", "a", "n", 41).Do(nullptr, true));
  auto [idx, ok] = users->GetIndex("byN");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*idx->Find(Any(42), 0), std::vector<std::string>{"a"});
  EXPECT_TRUE(idx->Find(Any(1), 0)->empty());
}

TEST_F(AtomicTest, ConcurrentRunsOnOneDocumentSerialise) {
  put(R"({"_id":"a","n":0})");
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        EXPECT_TRUE(db->Atomic()->Add("users", "a", "n", 1).Do(nullptr, true));
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(body("a"), R"({"_id":"a","n":100})");
}

TEST_F(AtomicTest, LockWaitEndsWithTheContext) {
  put(R"({"_id":"a","n":0})");
  auto batch = users->Batch(nullptr, 0);
  ASSERT_TRUE(batch);
  ASSERT_TRUE((*batch)->UpsertJSON(R"({"_id":"a","n":5})"));
  auto [ctx, cancel] = platform::WithTimeout(Background(), 150ms);
  auto st = db->Atomic()->Add("users", "a", "n", 1).Do(ctx, true);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "failed to acquire document write lock: context deadline exceeded");
  ASSERT_TRUE((*batch)->Rollback());
  EXPECT_TRUE(db->Atomic()->Add("users", "a", "n", 1).Do(nullptr, true));
}

// ---------------------------------------------------------------------------
// The JSON form

TEST_F(AtomicTest, JSONFormRunsAndReportsResults) {
  put(R"({"_id":"a","n":5,"t":"2024-05-01T10:00:00.750+02:00","l":[1]})");
  std::string req = R"({"operations":[
    {"opType":"add","collection":"users","document":"a","field":"n","value":1},
    {"opType":"subtractRes","collection":"users","document":"a","field":"n","value":2,"operationId":"o1"},
    {"opType":"appendRes","collection":"users","document":"a","field":"l","value":"x","operationId":"o2"},
    {"opType":"addTimeRes","collection":"users","document":"a","field":"t","value":"1h","operationId":"o3"},
    {"opType":"addRes","collection":"users","document":"gone","field":"n","value":1,"operationId":"o4"},
    {"opType":"appendRes","collection":"users","document":"gone","field":"l","value":1,"operationId":"o5"},
    {"opType":"addTimeRes","collection":"users","document":"gone","field":"t","value":"1s","operationId":"o6"},
    {"opType":"multiplyRes","collection":"users","document":"a","field":"n","value":10,"operationId":"o1"}
  ]})";
  auto m = db->Atomic();
  auto res = DoAtomicJSON(nullptr, *m, req, false);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(*res, R"({"results":[{"operationId":"o1","success":true,"value":40},)"
                  R"({"operationId":"o2","success":true,"value":[1,"x"]},)"
                  R"({"operationId":"o3","success":true,"value":"2024-05-01T11:00:00.75+02:00"},)"
                  R"({"operationId":"o4","success":true,"value":0},)"
                  R"({"operationId":"o5","success":true,"value":null},)"
                  R"({"operationId":"o6","success":true,"value":"0001-01-01T00:00:00Z"}]})");
  // Wire numbers are floats: 5 + 1.0 - 2.0 = 4, then * 10.0.
  EXPECT_EQ(body("a"), R"({"_id":"a","n":40,"t":"2024-05-01T11:00:00+02:00","l":[1,"x"]})");

  auto none = DoAtomicJSON(nullptr, *db->Atomic(),
                           R"({"operations":[{"opType":"set","collection":"users",)"
                           R"("document":"a","field":"z","value":true}]})",
                           true);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

TEST_F(AtomicTest, JSONFormRefusesBadEntriesBeforeRunning) {
  put(R"({"_id":"a","n":5})");
  struct Case {
    std::string entry;
    std::string want;
  } cases[] = {
      {R"({"opType":"addRes","field":"n","value":1})", "addRes operation requires operationId"},
      {R"({"opType":"addTimeRes","field":"t","value":3600})",
       "addTimeRes operation requires operationId"},
      {R"({"opType":"addTime","field":"t","value":3600})",
       "addTime operation requires duration as string, got float64"},
      {R"({"opType":"subtractTime","field":"t","value":"1 hour"})",
       R"(invalid duration format for subtractTime operation: time: invalid duration "1 hour")"},
      {R"({"opType":"incr","field":"n","value":1})", "unsupported atomic operation type: incr"},
  };
  for (const auto& c : cases) {
    std::string req = R"({"operations":[{"opType":"add","collection":"users","document":"a",)"
                      R"("field":"n","value":1},)" +
                      c.entry + "]}";
    auto res = DoAtomicJSON(nullptr, *db->Atomic(), req, false);
    ASSERT_FALSE(res) << c.entry;
    EXPECT_EQ(res.error().Message(), c.want);
  }
  EXPECT_EQ(body("a"), R"({"_id":"a","n":5})");
  EXPECT_FALSE(DoAtomicJSON(nullptr, *db->Atomic(), "not json", false));
}

TEST_F(AtomicTest, JSONClientRoundTrip) {
  put(R"({"_id":"a","n":5,"t":"2024-05-01T10:00:00Z","l":[]})");
  std::string sent;
  int calls = 0;
  auto client = NewAtomicJSONClient(
      [&](const platform::Ctx& ctx, const std::string& req, bool fail) {
        ++calls;
        sent = req;
        return DoAtomicJSON(ctx, *db->Atomic(), req, fail);
      },
      [n = 0]() mutable { return "id" + std::to_string(++n); });
  EXPECT_TRUE(client->Do(nullptr, true));  // empty: nothing sent
  EXPECT_EQ(calls, 0);

  Any sub, list;
  Time t;
  client->Subtract("users", "a", "n", 1)
      .SubtractRes("users", "a", "n", 1, &sub)
      .AppendRes("users", "a", "l", "x", &list)
      .SubtractTimeRes("users", "a", "t", 90min, &t);
  ASSERT_TRUE(client->Do(nullptr, true));
  EXPECT_EQ(calls, 1);
  EXPECT_NE(sent.find(R"({"opType":"subtract","collection":"users","document":"a",)"
                      R"("field":"n","value":1})"),
            std::string::npos);
  EXPECT_NE(sent.find(R"("value":"1h30m0s","operationId":"id3")"), std::string::npos);
  EXPECT_EQ(sub, Any(3.0));
  EXPECT_EQ(list, Any::array({"x"}));
  EXPECT_EQ(t.RFC3339(), "2024-05-01T08:30:00Z");
  EXPECT_EQ(body("a"), R"({"_id":"a","n":3,"t":"2024-05-01T08:30:00Z","l":["x"]})");

  // A server failure reaches the caller; holders stay as they were.
  auto failing =
      NewAtomicJSONClient([&](const platform::Ctx& ctx, const std::string& req, bool fail) {
        return DoAtomicJSON(ctx, *db->Atomic(), req, fail);
      });
  Any keep = "untouched";
  failing->AddRes("users", "gone", "n", 1, &keep);
  auto st = failing->Do(nullptr, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(keep, Any("untouched"));
  EXPECT_FALSE(NewAtomicJSONClient(nullptr)->AddRes("c", "d", "f", 1, nullptr).Do(nullptr, true));
}

}  // namespace
}  // namespace quilla::db
