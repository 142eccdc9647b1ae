#include "kitbag/jsonx.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace kitbag {
namespace {

struct Rec {
  std::string Zeta;
  int Alpha = 0;
  NLOHMANN_DEFINE_TYPE_INTRUSIVE(Rec, Zeta, Alpha)
};

struct Ordered {
  std::string Zeta;
  int Alpha = 0;
};
void to_json(nlohmann::ordered_json& j, const Ordered& o) {
  j = nlohmann::ordered_json{{"Zeta", o.Zeta}, {"Alpha", o.Alpha}};
}

struct Exploding {};
void to_json(nlohmann::json&, const Exploding&) { throw std::runtime_error("boom"); }
void from_json(const nlohmann::json&, Exploding&) { throw std::runtime_error("bang"); }

TEST(EncodeJSON, HtmlEscapesCompactAndDeclarationOrder) {
  EXPECT_EQ(EncodeJSON(std::string("<b>")).value(), R"("\u003cb\u003e")");
  EXPECT_EQ(EncodeJSON(Ordered{"a&b", 3}).value(), R"({"Zeta":"a\u0026b","Alpha":3})");
  EXPECT_EQ(EncodeJSON(Rec{"a&b", 3}).value(), R"({"Alpha":3,"Zeta":"a\u0026b"})");
  EXPECT_EQ(EncodeJSON(std::map<std::string, double>{{"x", 1e21}, {"a", 0.5}}).value(),
            R"({"a":0.5,"x":1e+21})");
}

TEST(EncodeJSON, FaultsBecomeErrors) {
  auto r = EncodeJSON(Exploding{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "JSON encoding panic: boom");
  auto nan = EncodeJSON(std::nan(""));
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN");
}

TEST(DecodeJSON, FillsTargetAndReportsErrors) {
  Rec r;
  ASSERT_TRUE(DecodeJSON(R"({"Alpha":7,"Zeta":"z","Other":1})", &r));
  EXPECT_EQ(r.Alpha, 7);
  EXPECT_EQ(r.Zeta, "z");

  EXPECT_FALSE(DecodeJSON("{", &r));
  EXPECT_FALSE(DecodeJSON(R"({"Alpha":"x","Zeta":"z"})", &r));  // type mismatch
  Exploding e;
  EXPECT_EQ(DecodeJSON("{}", &e).error().Message(), "JSON decoding panic: bang");
  EXPECT_EQ(DecodeJSON<Rec>("{}", nullptr).error().Message(),
            "json: Unmarshal(nil *kitbag::(anonymous namespace)::Rec)");
}

TEST(IsValidJSON, ExactlyOneValue) {
  EXPECT_TRUE(IsValidJSON("  42  "));
  EXPECT_TRUE(IsValidJSON(R"({"a":[1,2]})"));
  EXPECT_FALSE(IsValidJSON("1 2"));
  EXPECT_FALSE(IsValidJSON("{}{}"));
  EXPECT_FALSE(IsValidJSON(""));
  EXPECT_FALSE(IsValidJSON("{"));
}

}  // namespace
}  // namespace kitbag
