#include "quilla/db/keys.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/temp_dir.h"
#include "quilla/db/db_errors.h"
#include "quilla/engine/engine.h"
#include "quilla/errors.h"

namespace quilla::db {
namespace {

using namespace std::string_literals;

TEST(Keys, LayoutTable) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  std::string doc = makeDocIdForEngine("users", "a1");
  const Case cases[] = {
      {"database metadata", makeDBMetaKeyForEngine(), "m\x1fmetadata"},
      {"sweep checkpoint", makeSweepCheckpointKeyForEngine(),
       "sw\x1f"
       "checkpoint"},
      {"document", doc,
       "d\x1fusers\x1f"
       "a1"},
      {"document prefix", makeCollDocumentPrefixForEngine("users"), "d\x1fusers\x1f"},
      {"counter", makeCollCounterKeyForEngine("users"), "cc\x1fusers"},
      {"collection record", makeCollMetaKeyForEngine("users"), "c\x1fusers"},
      {"all collection records", makeCollMetaKeyForEngine(""), "c\x1f"},
      {"index metadata", makeIndexMetaKeyForEngine(makeIdxIdForEngine("users", "byName", "name")),
       "im\x1fusers\x1f"
       "byName\x1fname"},
      {"full-text index id", makeFullTextIdxIdForEngine("users", "ft", "bio"),
       "users\x1f"
       "ft\x1f@fulltext\x1f"
       "bio"},
      {"compound index id",
       makeCompoundIdxIdForEngine("users", "by_city_age",
                                  {{"city", SortOrder::Asc}, {"age", SortOrder::Desc}}),
       "users\x1f"
       "by_city_age\x1f@compound\x1f"
       "4:city:0\x1f"
       "3:age:1"},
      {"expiry row", makeTtlDataKeyForEngine("7l1", doc),
       "t\x1f"
       "7l1\x1d"
       "d\x1fusers\x1f"
       "a1"},
      {"expiry back-pointer", makeTtlMetaKeyForEngine(doc),
       "z\x1f"
       "d\x1fusers\x1f"
       "a1"},
      {"prefix end", prefixEnd("d\x1fusers\x1f"), "d\x1fusers\x1f\xff"},
      {"key after", keyAfter("ab"), "ab\0"s},
      {"collection from its record key", extractCollNameFromMetaKey("c\x1fusers"), "users"},
      {"collection from another key", extractCollNameFromMetaKey("cc\x1fusers"), ""},
      {"document id from its key",
       extractDocumentID("d\x1fusers\x1f"
                         "a\x1f"
                         "b"),
       "a\x1f"
       "b"},
      {"document id from a short key", extractDocumentID("d\x1fusers"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  auto [lo, hi] = makeTtlDataKeyIteratorPrefixes("5", "7j1");
  EXPECT_EQ(lo,
            "t\x1f"
            "5\x1d");
  EXPECT_EQ(hi,
            "t\x1f"
            "7j1\x1d");
}

TEST(Keys, SeparatorBytesAreRefusedInCallerParts) {
  for (std::string bad : {"a\x1f"
                          "b"s,
                          "a\x1d"s, "\xff"s, "x\0y"s}) {
    auto st = checkKeyPart("document id", bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().Is(ErrBadRequest));
    EXPECT_NE(st.error().Message().find("invalid document id"), std::string::npos);
  }
  for (std::string ok : {""s, "users"s, "ünïcode"s, "a.b-c_d"s})
    EXPECT_TRUE(checkKeyPart("collection name", ok)) << ok;
}

TEST(Keys, WrapErrPassesSentinelsAndWrapsTheRest) {
  auto wrapped = NewError("outer", ErrDocumentNotFound);
  struct Case {
    const char* name;
    platform::Error in;
    std::string wantText;
    bool same;  // returned unchanged
  };
  auto foreign = platform::errors::New("disk gone");
  const Case cases[] = {
      {"sentinel", ErrDocumentNotFound, "document not found", true},
      {"wrapped sentinel", wrapped, "outer: document not found", true},
      {"engine closed", ErrEngineClosed, "storage engine use after close", true},
      {"foreign error", foreign, "failed to compact database: disk gone", false},
      {"no error", platform::Error(), "failed to compact database", false},
      {"other record keeps its own text", NewError("inner"), "inner", false},
      {"other sentinel is wrapped", ErrFinder, "finder error", false},
  };
  for (const auto& c : cases) {
    auto got = wrapErr(c.in, "failed to compact database");
    EXPECT_EQ(got.Message(), c.wantText) << c.name;
    EXPECT_EQ(got == c.in, c.same) << c.name;
    EXPECT_NE(got.As<Error>(), nullptr) << c.name;
  }
  EXPECT_TRUE(wrapErr(foreign, "x").Is(foreign));
  EXPECT_EQ(newErr("bad %s %d", "thing", 3).Message(), "bad thing 3");
  EXPECT_TRUE(ensureCtx(nullptr) != nullptr);
}

TEST(Keys, IterateEngineKeysBothWays) {
  platform::testing::TempDir dir("quilla-keys");
  {
    auto e = engine::TachyonEngine::New(dir.Path("db"));
    ASSERT_TRUE(e);
    for (const char* k : {"a", "b", "c"}) ASSERT_TRUE((*e)->Put(nullptr, k, "v"));
    std::vector<std::string> fwd, rev;
    ASSERT_TRUE(iterateEngineKeys(nullptr, **e, "a", "c", false,
                                  [&](std::string_view k) -> platform::Result<bool> {
                                    fwd.emplace_back(k);
                                    return true;
                                  }));
    ASSERT_TRUE(iterateEngineKeys(nullptr, **e, "c", "a", true,
                                  [&](std::string_view k) -> platform::Result<bool> {
                                    rev.emplace_back(k);
                                    return true;
                                  }));
    EXPECT_EQ(fwd, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(rev, (std::vector<std::string>{"b", "a"}));
  }
}

}  // namespace
}  // namespace quilla::db
