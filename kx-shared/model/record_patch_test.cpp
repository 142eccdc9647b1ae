#include "kx-shared/model/record_patch.h"

#include <gtest/gtest.h>

#include <map>

namespace kxshared::model {

// Records of this test; outside the unnamed namespace so that the model's
// JSON conversions find them.
struct PatchInner {
  std::string A;
  std::string B;
};
KX_RECORD_FIELDS(PatchInner, jsonrec::F("a", &PatchInner::A), jsonrec::F("b", &PatchInner::B));

struct PatchRec {
  std::string Name;
  bool On = true;
  int64_t Count = 7;
  std::vector<std::string> List;
  PatchInner In;
};
KX_RECORD_FIELDS(PatchRec, jsonrec::F("name", &PatchRec::Name), jsonrec::F("on", &PatchRec::On),
                 jsonrec::F("count", &PatchRec::Count), jsonrec::F("list", &PatchRec::List),
                 jsonrec::F("in", &PatchRec::In));

namespace {

PatchRec Sample() { return PatchRec{"n", true, 7, {"x", "y"}, {"a1", "b1"}}; }

TEST(ApplyPatchMap, MergesTheRecordsJSONNames) {
  struct Case {
    const char* name;
    const char* patch;
    PatchRec want;
  } cases[] = {
      {"null keeps the member", R"({"name":null,"in":{"a":null}})", Sample()},
      {"false and zero replace",
       R"({"on":false,"count":0})",
       {"n", false, 0, {"x", "y"}, {"a1", "b1"}}},
      {"nested object changes one member",
       R"({"in":{"b":"b2"}})",
       {"n", true, 7, {"x", "y"}, {"a1", "b2"}}},
      {"list replaced whole", R"({"list":["z"]})", {"n", true, 7, {"z"}, {"a1", "b1"}}},
      {"empty list and text replace", R"({"list":[],"name":""})", {"", true, 7, {}, {"a1", "b1"}}},
      {"empty patch", R"({})", Sample()},
      {"unknown member ignored", R"({"other":1})", Sample()},
  };
  for (const auto& c : cases) {
    PatchRec r = Sample();
    Doc patch = Doc::parse(c.patch);
    ASSERT_TRUE(ApplyPatchMap(r, &patch)) << c.name;
    EXPECT_EQ(Doc(r), Doc(c.want)) << c.name;
  }
}

TEST(ApplyPatchMap, FailuresLeaveTheRecordUntouched) {
  PatchRec r = Sample();
  auto st = ApplyPatchMap(r, static_cast<const Doc*>(nullptr));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "patch map cannot be nil");
  Doc wrongType = Doc::parse(R"({"name":"changed","count":"many"})");
  EXPECT_FALSE(ApplyPatchMap(r, &wrongType));
  EXPECT_EQ(Doc(r), Doc(Sample()));
}

TEST(RemarshalInto, CopiesThroughTheJSONNames) {
  PatchRec r;
  ASSERT_TRUE(remarshalInto(Doc{{"name", "x"}, {"in", {{"a", "q"}}}}, r));
  EXPECT_EQ(r.Name, "x");
  EXPECT_EQ(r.In.A, "q");
  EXPECT_FALSE(remarshalInto(Doc{{"count", "many"}}, r));
}

}  // namespace
}  // namespace kxshared::model
