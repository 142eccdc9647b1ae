#include "logweave/syshelp/canonical_json.h"

#include <gtest/gtest.h>

#include "kitbag/hashes.h"
#include "logweave/syshelp/json_diff.h"
#include "logweave/syshelp/passphrase_box.h"
#include "platform/json.h"

namespace logweave::syshelp {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(CanonicalJSON, SortedMembersAndNumberForms) {
  ordered_json a, b;
  a["zeta"] = 1;
  a["alpha"] = ordered_json::array({1.5, 1e-7, 1e21, "<&>\xe2\x80\xa8"});
  a["mid"] = ordered_json{{"y", true}, {"x", nullptr}};
  a["big"] = 9007199254740993ULL;  // 2^53 + 1: a float only holds 2^53
  b["big"] = 9007199254740993ULL;
  b["mid"] = ordered_json{{"x", nullptr}, {"y", true}};
  b["alpha"] = a["alpha"];
  b["zeta"] = 1.0;
  auto ca = CanonicalJSON(a), cb = CanonicalJSON(b);
  ASSERT_TRUE(ca && cb);
  EXPECT_EQ(*ca, R"({"alpha":[1.5,1e-7,1e+21,"\u003c\u0026\u003e\u2028"],"big":9007199254740992,)"
                 R"("mid":{"x":null,"y":true},"zeta":1})");
  EXPECT_EQ(*ca, *cb);
  EXPECT_EQ(*WeakETag(a), *WeakETag(b));
  EXPECT_FALSE(CanonicalJSON(json(std::nan(""))));
}

TEST(CanonicalJSON, RecordAndItsGenericValueShareTheTag) {
  PassphraseBox box{"argon2id", "c2FsdA", 3, 65536, 4, "payload"};
  auto tag = WeakETag(box);
  ASSERT_TRUE(tag);
  auto generic = toGenericJSON(box);
  ASSERT_TRUE(generic && generic->has_value());
  EXPECT_EQ(*WeakETag(**generic), *tag);
  ASSERT_EQ(tag->size(), 36u);  // W/ and 32 hex digits in quotes
  EXPECT_TRUE(tag->starts_with("W/\"") && tag->ends_with("\"")) << *tag;
  EXPECT_EQ(tag->find_first_not_of("0123456789abcdef", 3), 35u);
  EXPECT_EQ(tag->substr(3, 32), kitbag::SHA256Hex(*CanonicalJSON(box)).substr(0, 32));
}

TEST(ETag, Matching) {
  const std::string weak = "W/\"0123456789abcdef0123456789abcdef\"";
  struct Case {
    std::string header, tag;
    bool want;
  };
  const std::vector<Case> cases = {
      {weak, weak, true},
      {" W/\"aaa\" , \"bbb\" ", "\"bbb\"", true},    // the strong tag's value
      {" W/\"aaa\" , \"bbb\" ", "W/\"aaa\"", true},  // the weak tag's value
      {"\"aaa\"", "W/\"aaa\"", true},                // weak and strong forms match
      {"W/\"aaa\"", "\"aab\"", false},
      {"*", "\"anything\"", true},
      {"*", "", false},
      {"", weak, false},
      {"   ", weak, false},
      {"\"aaa\"", "\"\"", false},  // a tag that normalises to nothing
  };
  for (const auto& c : cases) EXPECT_EQ(ETagMatches(c.header, c.tag), c.want) << c.header;
  EXPECT_EQ(normalizeETag(" W/\"x\" "), "x");
  EXPECT_EQ(normalizeETag("W"), "W");
  EXPECT_EQ(normalizeETag("\"\"x\"\""), "x");
}

TEST(JSONDiff, Table) {
  struct Case {
    const char* name;
    std::optional<json> oldV, newV;
    std::vector<std::string> added, changed, removed;
  };
  const std::vector<Case> cases = {
      {"equal", json{{"a", 1}}, json{{"a", 1.0}}, {}, {}, {}},
      {"member changed", json{{"a", 1}}, json{{"a", 2}}, {}, {"a"}, {}},
      {"member added inside",
       json{{"a", {{"x", 1}}}},
       json{{"a", {{"x", 1}, {"b", 2}}}},
       {"a.b"},
       {},
       {}},
      {"array reordered", json{{"l", {1, 2}}}, json{{"l", {2, 1}}}, {}, {"l"}, {}},
      {"top-level scalars", json(1), json(2), {}, {""}, {}},
      {"absent old", std::nullopt, json{{"a", 1}, {"b", {{"c", 2}}}}, {"a", "b"}, {}, {}},
      {"absent new", json{{"a", 1}}, std::nullopt, {}, {}, {"a"}},
      {"null against object", json{{"a", nullptr}}, json{{"a", {{"x", 1}}}}, {}, {"a"}, {}},
      {"mixed",
       json{{"k", {{"keep", 1}, {"gone", 2}}}, {"s", "x"}},
       json{{"k", {{"keep", 1}, {"new", 3}}}, {"s", "y"}},
       {"k.new"},
       {"s"},
       {"k.gone"}},
  };
  auto keys = [](const auto& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
  };
  for (const auto& c : cases) {
    auto d = DiffJSON(c.oldV, c.newV);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(keys(d->Added), c.added) << c.name;
    EXPECT_EQ(keys(d->Changed), c.changed) << c.name;
    EXPECT_EQ(keys(d->Removed), c.removed) << c.name;
    EXPECT_EQ(d->IsEmpty(), c.added.empty() && c.changed.empty() && c.removed.empty()) << c.name;
  }
  auto d = DiffJSON(json{{"a", 1}, {"z", {{"y", 1}}}}, json{{"a", 2}, {"b", "n"}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Paths(), (std::vector<std::string>{"a", "b", "z"}));
  EXPECT_EQ(*platform::MarshalJson(ordered_json(*d)),
            R"({"added":{"b":"n"},"changed":{"a":{"from":1,"to":2}},"removed":{"z":{"y":1}}})");
  EXPECT_FALSE(DiffJSON(json(std::nan("")), json(1)));
}

}  // namespace
}  // namespace logweave::syshelp
