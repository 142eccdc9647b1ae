#include "quilla/result_cursor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "logweave/options.h"
#include "platform/context.h"
#include "quilla/envelope.h"
#include "quilla/errors.h"

namespace quilla {
namespace {

DocumentPtr doc(std::string body) {
  return std::make_shared<DocumentImpl>(DocumentMetadata{123, 0, ""}, std::move(body));
}

// Documents {"_id":"d<i>","n":<i>} with ids d<i>.
CursorPtr cursorOf(int n) {
  std::vector<DocumentPtr> docs;
  std::vector<std::string> ids;
  for (int i = 1; i <= n; ++i) {
    ids.push_back("d" + std::to_string(i));
    docs.push_back(doc(R"({"_id":")" + ids.back() + R"(","n":)" + std::to_string(i) + "}"));
  }
  return NewCursor(std::move(docs), std::move(ids), nullptr, nullptr);
}

std::vector<std::string> ids(const CursorPtr& c) { return *c->AllIDs(); }

TEST(Cursor, NewCursorStandsBeforeTheFirstDocument) {
  auto empty = cursorOf(0);
  EXPECT_FALSE(empty->HasNext());
  EXPECT_FALSE(empty->Next());
  EXPECT_TRUE(*empty->IsEmpty());
  auto c = cursorOf(1);
  EXPECT_TRUE(c->HasNext());
  auto id = c->ID();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Message(), "cursor position out of bounds");
  EXPECT_EQ(c->JSON().error().Message(), "cursor position out of bounds");
  EXPECT_EQ(c->MustID(), "");  // logged, never raised
  ASSERT_TRUE(c->Next());
  EXPECT_EQ(*c->ID(), "d1");
  EXPECT_EQ(*c->JSON(), R"({"_id":"d1","n":1})");
  EXPECT_EQ((*c->Map())["n"], 1);
  EXPECT_EQ(c->MustID(), "d1");
}

TEST(Cursor, WalksBothWays) {
  auto c = cursorOf(3);
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c->Next());
    seen.push_back(*c->ID());
  }
  EXPECT_FALSE(c->Next());
  EXPECT_EQ(*c->ID(), "d3");  // stays on the last
  EXPECT_FALSE(c->HasNext());
  EXPECT_TRUE(c->HasPrevious());
  ASSERT_TRUE(c->RewindToEnd());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c->Previous());
    seen.push_back(*c->ID());
  }
  EXPECT_FALSE(c->Previous());  // never back to -1
  EXPECT_EQ(*c->ID(), "d1");
  EXPECT_EQ(seen, (std::vector<std::string>{"d1", "d2", "d3", "d3", "d2", "d1"}));
  ASSERT_TRUE(c->Rewind());
  EXPECT_FALSE(c->ID().has_value());
}

TEST(Cursor, EndedContextStopsMovingAndIsReported) {
  auto c = cursorOf(2);
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  cancel();
  EXPECT_EQ(c->WithContext(ctx), c);
  EXPECT_FALSE(c->Next());
  EXPECT_TRUE(c->Err().Is(platform::ErrCanceled));
  int visited = 0;
  auto st = c->ForEach([&](const DocumentPtr&) {
    ++visited;
    return platform::Ok();
  });
  EXPECT_EQ(visited, 2);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(platform::ErrCanceled));
  // No context: never done.
  auto d = cursorOf(1);
  d->WithContext(nullptr);
  EXPECT_TRUE(d->Next());
}

TEST(Cursor, SortByListsAndMissingFields) {
  std::vector<DocumentPtr> docs = {doc(R"({"f":3})"), doc(R"({"f":[5,1]})"), doc(R"({})"),
                                   doc("not json")};
  auto c = NewCursor(docs, {"first", "second", "third", "bad"}, nullptr, nullptr);
  auto asc = c->SortBy("f", SortOrder::Asc);
  ASSERT_TRUE(asc.has_value());
  // Absent and undecodable both sort as no value, keeping their order.
  EXPECT_EQ(ids(*asc), (std::vector<std::string>{"third", "bad", "second", "first"}));
  auto desc = c->SortBy("f", SortOrder::Desc);
  EXPECT_EQ(ids(*desc), (std::vector<std::string>{"second", "first", "third", "bad"}));
  // The receiver is unchanged; the derived cursor starts before the first.
  EXPECT_EQ(ids(c), (std::vector<std::string>{"first", "second", "third", "bad"}));
  EXPECT_FALSE((*asc)->ID().has_value());
  // Nested paths and mixed classes follow the value order.
  auto m =
      NewCursor({doc(R"({"a":{"b":"x"}})"), doc(R"({"a":{"b":2}})"), doc(R"({"a":{"b":true}})")},
                {"text", "number", "bool"}, nullptr, nullptr);
  EXPECT_EQ(ids(*m->SortBy("a.b", SortOrder::Asc)),
            (std::vector<std::string>{"bool", "number", "text"}));
}

TEST(Cursor, LimitAndSkip) {
  auto c = cursorOf(3);
  ASSERT_TRUE(c->Next());
  EXPECT_EQ(*c->Limit(0), c);
  EXPECT_EQ(*c->Skip(-1), c);
  EXPECT_EQ(*c->ID(), "d1");  // the receiver keeps its position
  EXPECT_EQ(ids(*c->Limit(2)), (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(ids(*c->Limit(10)), (std::vector<std::string>{"d1", "d2", "d3"}));
  EXPECT_EQ(ids(*c->Skip(1)), (std::vector<std::string>{"d2", "d3"}));
  EXPECT_TRUE(*(*c->Skip(5))->IsEmpty());
  auto window = *(*c->Skip(1))->Limit(1);
  EXPECT_EQ(*window->Count(), 1);
  ASSERT_TRUE(window->Next());
  EXPECT_EQ(*window->ID(), "d2");
  EXPECT_FALSE(window->Next());
}

TEST(Cursor, BatchDefaultsToOneHundred) {
  auto c = cursorOf(250);
  std::vector<size_t> sizes;
  std::vector<std::string> firsts;
  ASSERT_TRUE(c->Batch(0, [&](const std::vector<DocumentPtr>& b) {
    sizes.push_back(b.size());
    firsts.push_back(b.front()->ID());
    return platform::Ok();
  }));
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(firsts, (std::vector<std::string>{"d1", "d101", "d201"}));
  sizes.clear();
  ASSERT_TRUE(cursorOf(4)->Batch(2, [&](const std::vector<DocumentPtr>& b) {
    sizes.push_back(b.size());
    return platform::Ok();
  }));
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2}));
  // A callback error ends the walk unchanged.
  const platform::Error boom = platform::errors::New("boom");
  int calls = 0;
  auto st = c->Batch(-3, [&](const std::vector<DocumentPtr>&) {
    ++calls;
    return platform::Status(platform::Fail(boom));
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(st.error(), boom);
}

TEST(Cursor, ForEachMayUseTheCursor) {
  auto c = cursorOf(3);
  std::vector<std::string> seen;
  ASSERT_TRUE(c->ForEach([&](const DocumentPtr& d) {
    seen.push_back(*c->ID() + "=" + d->ID());
    return platform::Ok();
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"d1=d1", "d2=d2", "d3=d3"}));
  EXPECT_EQ(*c->ID(), "d3");
}

TEST(Cursor, CloseKeepsTheCount) {
  auto c = cursorOf(3);
  ASSERT_TRUE(c->Close());
  EXPECT_EQ(*c->Count(), 3);
  EXPECT_TRUE(*c->IsEmpty());
  EXPECT_TRUE(c->AllDocs()->empty());
  EXPECT_FALSE(c->Next());
  int visited = 0;
  ASSERT_TRUE(c->ForEach([&](const DocumentPtr&) {
    ++visited;
    return platform::Ok();
  }));
  EXPECT_EQ(visited, 0);
}

TEST(Cursor, Filter) {
  auto c = cursorOf(4);
  auto even = c->Filter([](const DocumentPtr& d) -> platform::Result<bool> {
    return d->Map()["n"].get<int>() % 2 == 0;
  });
  ASSERT_TRUE(even.has_value());
  EXPECT_EQ(ids(*even), (std::vector<std::string>{"d2", "d4"}));
  auto failed = c->Filter([](const DocumentPtr&) -> platform::Result<bool> {
    return platform::Fail(platform::errors::New("boom"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "filter function error: boom");
  // A pass-through sentinel reaches the caller as it is.
  auto nf = c->Filter([](const DocumentPtr&) -> platform::Result<bool> {
    return platform::Fail(ErrDocumentNotFound);
  });
  EXPECT_EQ(nf.error(), ErrDocumentNotFound);
}

TEST(CursorExport, JSONFormsAndDecode) {
  auto c = cursorOf(2);
  auto ex = c->Export();
  EXPECT_EQ(*ex->JSON(),
            (std::vector<std::string>{R"({"_id":"d1","n":1})", R"({"_id":"d2","n":2})"}));
  auto pretty = ex->JSONPretty();
  ASSERT_TRUE(pretty.has_value());
  EXPECT_EQ(nlohmann::json::parse(*pretty),
            nlohmann::json::parse(R"([{"_id":"d1","n":1},{"_id":"d2","n":2}])"));
  EXPECT_NE(pretty->find("\n  {\n    \"_id\": \"d1\""), std::string::npos) << *pretty;
  Any target;
  ASSERT_TRUE(ex->Decode(&target));
  EXPECT_EQ(target.size(), 2u);
  EXPECT_EQ(target[1]["_id"], "d2");
  auto nullTarget = ex->Decode(nullptr);
  ASSERT_FALSE(nullTarget.has_value());
  EXPECT_TRUE(
      nullTarget.error().Message().starts_with("failed to unmarshal JSON into target object"));
  // A live view: a later Close empties what it returns.
  ASSERT_TRUE(c->Close());
  EXPECT_TRUE(ex->JSON()->empty());
}

TEST(CursorExport, RoundTripThroughExportedJSON) {
  auto c = cursorOf(3);
  auto full = c->Export()->FullCursor();
  ASSERT_TRUE(full.has_value());
  ASSERT_EQ(full->Docs.size(), 3u);
  // The wire form: base64 envelopes and ids.
  nlohmann::json wire = *full;
  EXPECT_TRUE(wire["docs"][0].is_string());
  EXPECT_EQ(wire["docIDs"], nlohmann::json::array({"d1", "d2", "d3"}));
  ExportedCursor back = wire.get<ExportedCursor>();
  auto again = NewCursorFromExport(back, nullptr, nullptr);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(ids(*again), (std::vector<std::string>{"d1", "d2", "d3"}));
  ASSERT_TRUE((*again)->Next());
  EXPECT_EQ(*(*again)->JSON(), R"({"_id":"d1","n":1})");
  EXPECT_EQ((*(*again)->Doc())->Metadata().Timestamp, 123);
}

TEST(CursorExport, NewCursorFromExportRefusesBadInput) {
  ExportedCursor two{{doc("{}")->Export(), doc("{}")->Export()}, {"a"}};
  auto r = NewCursorFromExport(two, nullptr, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "mismatched document and ID lengths");
  ExportedCursor bad{{doc("{}")->Export(), "garbage"}, {"a", "b"}};
  auto b = NewCursorFromExport(bad, nullptr, nullptr);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().Message().starts_with("exported document 1 (id b) does not decode"))
      << b.error().Message();
}

// Failures go to the cursor's logger.
class Capture final : public logweave::Writer {
 public:
  platform::Result<size_t> Write(std::string_view p) override {
    std::lock_guard lk(mu_);
    text_ += p;
    return p.size();
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(Cursor, FailuresAreLogged) {
  auto cap = std::make_shared<Capture>();
  auto logger = logweave::New(
      "t", {logweave::OptDestination(logweave::DstRawCustom), logweave::OptRawWriter(cap)});
  ASSERT_TRUE(logger.has_value());
  auto c = NewCursor({doc("{}")}, {"x"}, nullptr, *logger);
  EXPECT_FALSE(c->ID().has_value());
  EXPECT_EQ(c->MustID(), "");
  (*logger)->Close();
  std::string text = cap->text();
  EXPECT_NE(text.find(R"("fn":"cursor.ID")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("tag":"cursor.position")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("subsystem":"quilladb")"), std::string::npos) << text;
  EXPECT_NE(text.find("WILL PANIC"), std::string::npos) << text;
}

}  // namespace
}  // namespace quilla
