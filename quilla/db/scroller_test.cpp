// Scrollers: moves and their state (position, direction, cached look-ahead),
// pages, ranges, expired and undecodable rows, a closed engine.
#include "quilla/db/scroller.h"

#include <gtest/gtest.h>

#include "quilla/db/collection.h"
#include "quilla/db/database_testing.h"
#include "quilla/db/keys.h"
#include "quilla/errors.h"

namespace quilla::db {
namespace {

using platform::Background;
using Ids = std::vector<std::string>;

class ScrollerTest : public testing::UsersDBTest {
 protected:
  void SetUp() override { open(); }
  // A neighbour whose keys sort right after "users": scrollers stay off it.
  void open(std::vector<Option> extra = {}) {
    UsersDBTest::open(std::move(extra));
    if (!HasFatalFailure()) (void)db->Collection("usersx");
  }
  void put(std::initializer_list<const char*> ids) {
    for (auto id : ids) {
      ASSERT_TRUE(users->UpsertJSON(nullptr, R"({"_id":")" + std::string(id) + "\"}"));
    }
  }
  std::unique_ptr<Scroller> scroll() { return std::move(*users->Scroll(nullptr)); }
  // The id a move returned, or its error text.
  static std::string id(const platform::Result<DocumentPtr>& r) {
    return r ? (*r)->ID() : "<" + r.error().Message() + ">";
  }
  static Ids ids(const platform::Result<std::vector<DocumentPtr>>& r) {
    Ids out;
    if (!r) return {"<" + r.error().Message() + ">"};
    for (const auto& d : *r) out.push_back(d->ID());
    return out;
  }
};

constexpr const char* kNF = "<document not found>";

TEST_F(ScrollerTest, EmptyCollection) {
  ASSERT_TRUE(db->Collection("usersx").value()->UpsertJSON(nullptr, R"({"_id":"other"})"));
  auto s = scroll();
  EXPECT_FALSE(s->HasNext());
  EXPECT_EQ(id(s->Next()), kNF);
  EXPECT_FALSE(s->HasNext());
  EXPECT_TRUE(s->NextN(5)->empty());
  EXPECT_FALSE(s->HasPrev());
}

// Each step is a move and what it gives; the state is then probed through
// HasNext and HasPrev (which only look).
TEST_F(ScrollerTest, MoveTable) {
  put({"a", "b", "c"});
  struct Step {
    const char* move;
    std::string want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"forward then back one", {{"next", "a"}, {"next", "b"}, {"prev", "a"}}},
      {"off the end keeps the position",
       {{"next", "a"},
        {"next", "b"},
        {"next", "c"},
        {"next", kNF},
        {"hasNext", "false"},
        {"prev", "b"}}},
      {"off the start returns to the start",
       {{"next", "a"}, {"prev", kNF}, {"hasPrev", "false"}, {"next", "a"}}},
      {"last then prev",
       {{"last", ""},
        {"hasNext", "false"},
        {"prev", "c"},
        {"hasNext", "false"},
        {"hasPrev", "true"},
        {"prev", "b"}}},
      {"goto existing", {{"goto b", "true"}, {"next", "c"}, {"hasNext", "false"}}},
      {"goto existing then prev", {{"goto b", "true"}, {"prev", "a"}, {"hasPrev", "false"}}},
      {"goto missing", {{"goto aa", "false"}, {"next", "b"}}},
      {"goto empty is first",
       {{"next", "a"}, {"goto ", "false"}, {"hasPrev", "false"}, {"next", "a"}}},
      {"first after moves", {{"next", "a"}, {"next", "b"}, {"first", ""}, {"next", "a"}}},
      {"look-ahead of the last document",
       {{"next", "a"}, {"hasNext", "true"}, {"next", "b"}, {"next", "c"}, {"hasNext", "false"}}},
  };
  for (const auto& c : cases) {
    auto s = scroll();
    for (const auto& st : c.steps) {
      std::string m = st.move, got;
      if (m == "next")
        got = id(s->Next());
      else if (m == "prev")
        got = id(s->Prev());
      else if (m == "hasNext")
        got = s->HasNext() ? "true" : "false";
      else if (m == "hasPrev")
        got = s->HasPrev() ? "true" : "false";
      else if (m == "last")
        s->Last();
      else if (m == "first")
        s->First();
      else if (m.starts_with("goto "))
        got = s->Goto(m.substr(5)) ? "true" : "false";
      EXPECT_EQ(got, st.want) << c.name << " at " << m;
    }
  }
}

TEST_F(ScrollerTest, Pages) {
  put({"a", "b", "c", "d", "e"});
  auto s = scroll();
  EXPECT_TRUE(s->NextN(0)->empty());
  EXPECT_EQ(ids(s->NextN(2)), (Ids{"a", "b"}));
  EXPECT_TRUE(s->HasNext());
  EXPECT_EQ(ids(s->NextN(3)), (Ids{"c", "d", "e"}));
  EXPECT_FALSE(s->HasNext());  // the page ended with the last key
  EXPECT_TRUE(s->NextN(3)->empty());
  EXPECT_EQ(id(s->Prev()), "d");  // the position stayed at e
  EXPECT_EQ(ids(s->PrevN(10)), (Ids{"c", "b", "a"}));
  EXPECT_FALSE(s->HasPrev());
  EXPECT_TRUE(s->PrevN(1)->empty());
  EXPECT_EQ(ids(s->NextN(1)), (Ids{"a"}));  // back at the start
}

TEST_F(ScrollerTest, PageSizeIsCappedByTheHardLimit) {
  ASSERT_TRUE(db->Close(nullptr));
  open({WithResultSetHardLimit(3)});
  put({"a", "b", "c", "d", "e"});
  auto s = scroll();
  EXPECT_EQ(ids(s->NextN(100)), (Ids{"a", "b", "c"}));
  EXPECT_TRUE(s->HasNext());
}

TEST_F(ScrollerTest, RangeScroller) {
  put({"a", "b", "bb", "c", "cc"});
  auto s = std::move(*users->ScrollRange(nullptr, "b", "c"));
  EXPECT_EQ(ids(s->NextN(10)), (Ids{"b", "bb", "c"}));
  s->Last();
  EXPECT_EQ(id(s->Prev()), "c");
  EXPECT_EQ(ids(s->PrevN(10)), (Ids{"bb", "b"}));
  EXPECT_FALSE(s->HasPrev());

  auto open = std::move(*users->ScrollRange(nullptr, "", "b"));
  EXPECT_EQ(ids(open->NextN(10)), (Ids{"a", "b"}));
  // A Goto below the low bound stands there: the next move starts after it.
  auto low = std::move(*users->ScrollRange(nullptr, "bb", ""));
  EXPECT_TRUE(low->Goto("a"));
  EXPECT_EQ(ids(low->NextN(10)), (Ids{"b", "bb", "c", "cc"}));
}

TEST_F(ScrollerTest, ExpiredAndUndecodableRows) {
  put({"a", "c", "e"});
  auto raw = [&](const char* id, const char* env) {
    ASSERT_TRUE(db->engine()->Put(Background(), makeDocIdForEngine("users", id), env));
  };
  raw("b", R"({"meta":{"ts":1,"exp":2},"doc":{"_id":"b"}})");
  auto s = scroll();
  EXPECT_EQ(id(s->Next()), "a");
  EXPECT_TRUE(s->HasNext());  // keys only: the expired b counts
  EXPECT_EQ(id(s->Next()), "c");
  EXPECT_EQ(ids(s->PrevN(5)), (Ids{"a"}));

  raw("d", "not json");
  auto p = scroll();
  ASSERT_TRUE(p->Goto("c"));
  auto page = p->NextN(5);
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().Message().starts_with("failed to decode raw JSON into document"));
  EXPECT_EQ(id(p->Next()).substr(0, 41), "<failed to decode raw JSON into document:");
  EXPECT_EQ(id(p->Next()), "e");  // the single move stepped past d
}

TEST_F(ScrollerTest, ClosedEngine) {
  put({"a"});
  auto s = scroll();
  ASSERT_TRUE(db->Close(nullptr));
  EXPECT_EQ(s->Next().error(), ErrEngineClosed);
  EXPECT_EQ(s->Prev().error(), ErrEngineClosed);
  EXPECT_EQ(s->NextN(1).error(), ErrEngineClosed);
  EXPECT_EQ(s->PrevN(1).error(), ErrEngineClosed);
  EXPECT_TRUE(s->NextN(0)->empty());
  EXPECT_FALSE(s->HasNext());
  EXPECT_FALSE(s->Goto("a"));
  s->Last();
  EXPECT_FALSE(s->HasPrev());
  EXPECT_TRUE(users->Scroll(nullptr));
  EXPECT_TRUE(users->ScrollRange(nullptr, "a", "b"));
  db = nullptr;
}

}  // namespace
}  // namespace quilla::db
