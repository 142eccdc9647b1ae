#include "platform/errors.h"

#include <gtest/gtest.h>

#include <chrono>

namespace platform {
namespace {

inline const Error ErrTestSentinel = Error::Sentinel("test sentinel");
inline const Error ErrOther = Error::Sentinel("other");

class CodedError : public ErrorNode {
 public:
  explicit CodedError(int code) : code(code) {}
  std::string Message() const override { return "coded " + std::to_string(code); }
  // A typed error may claim to match another sentinel.
  bool Is(const Error& target) const override { return code == 7 && target == ErrOther; }
  int code;
};

TEST(Errors, NoErrorIsFalseAndEmpty) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "");
  EXPECT_FALSE(errors::Wrap(e, "context"));
  EXPECT_FALSE(errors::Join(Error(), Error()));
}

TEST(Errors, SentinelIdentityNotText) {
  Error same = Error::Sentinel("test sentinel");
  EXPECT_TRUE(ErrTestSentinel.Is(ErrTestSentinel));
  EXPECT_FALSE(same.Is(ErrTestSentinel)) << "equal text must not make two sentinels equal";
}

TEST(Errors, WrapChainKeepsIdentityAndText) {
  Error e = errors::Wrap(ErrTestSentinel, "opening site %s", "alpha");
  Error outer = errors::Wrap(e, "starting %d services", 3);
  EXPECT_EQ(outer.Message(), "starting 3 services: opening site alpha: test sentinel");
  EXPECT_TRUE(outer.Is(ErrTestSentinel));
  EXPECT_FALSE(outer.Is(ErrOther));
}

TEST(Errors, ErrorfWrapsOnlyPercentW) {
  Error w = errors::Errorf("read %q: %w", "a\"b", ErrTestSentinel);
  EXPECT_EQ(w.Message(), "read \"a\\\"b\": test sentinel");
  EXPECT_TRUE(w.Is(ErrTestSentinel));
  Error v = errors::Errorf("read: %v", ErrTestSentinel);
  EXPECT_EQ(v.Message(), "read: test sentinel");
  EXPECT_FALSE(v.Is(ErrTestSentinel));
  Error two = errors::Errorf("%w and %w", ErrTestSentinel, ErrOther);
  EXPECT_TRUE(two.Is(ErrTestSentinel));
  EXPECT_TRUE(two.Is(ErrOther));
}

TEST(Errors, JoinMatchesEveryCause) {
  Error j = errors::Join(ErrTestSentinel, Error(), ErrOther);
  EXPECT_EQ(j.Message(), "test sentinel\nother");
  EXPECT_TRUE(j.Is(ErrTestSentinel));
  EXPECT_TRUE(j.Is(ErrOther));
}

TEST(Errors, TypedErrorsAsAndCustomIs) {
  Error typed(std::make_shared<CodedError>(7));
  Error wrapped = errors::Wrap(errors::Join(ErrTestSentinel, typed), "outer");
  const CodedError* c = wrapped.As<CodedError>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, 7);
  EXPECT_TRUE(wrapped.Is(ErrOther)) << "a node's own Is() answers for it inside a chain";
  EXPECT_EQ(ErrTestSentinel.As<CodedError>(), nullptr);
}

TEST(Errors, ResultHelpers) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(ErrTestSentinel);
    return 42;
  };
  EXPECT_EQ(*f(true), 42);
  EXPECT_TRUE(f(false).error().Is(ErrTestSentinel));
  EXPECT_FALSE(ErrOf(f(true)));
  Status s = Ok();
  EXPECT_TRUE(s.has_value());
}

struct DurationCase {
  std::chrono::nanoseconds d;
  const char* text;
};

TEST(Format, DurationTable) {
  using namespace std::chrono;
  const DurationCase cases[] = {
      {0ns, "0s"},        {1ns, "1ns"},
      {999ns, "999ns"},   {1500ns, "1.5µs"},
      {250ms, "250ms"},   {1234567ns, "1.234567ms"},
      {1500ms, "1.5s"},   {30s, "30s"},
      {90s, "1m30s"},     {120s, "2m0s"},
      {3600s, "1h0m0s"},  {5400s, "1h30m0s"},
      {-1500ms, "-1.5s"}, {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    if (c.d.count() == INT64_MIN) continue;  // its magnitude does not fit back
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.d) << c.text;
  }
}

TEST(Format, ParseDurationRejects) {
  for (const char* bad : {"", "1", "1x", "h", "1.5", "-", "1h-2m", "1..5s"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
  EXPECT_EQ(*ParseDuration("1h15m"), std::chrono::minutes(75));
  EXPECT_EQ(*ParseDuration("2us"), std::chrono::microseconds(2));
  EXPECT_EQ(*ParseDuration("0"), std::chrono::nanoseconds(0));
}

TEST(Format, QuoteTable) {
  struct C {
    std::string in, out;
  };
  const C cases[] = {
      {"plain", "\"plain\""},          {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r", "\"\\n\\t\\r\""},     {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},           {"é€", "\"é€\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(Format, SprintfVerbs) {
  using namespace std::chrono;
  EXPECT_EQ(Sprintf("%s=%d", "a", 5), "a=5");
  EXPECT_EQ(Sprintf("%v %v %v", 1.5, true, 90s), "1.5 true 1m30s");
  EXPECT_EQ(Sprintf("%05d|%-4s|%4s|", 42, "ab", "ab"), "00042|ab  |  ab|");
  EXPECT_EQ(Sprintf("%x %X %08.3f", 255, "\x01\xab", 3.14159), "ff 01AB 0003.142");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%s %d", "only"), "only %!d(MISSING)");
  EXPECT_EQ(Sprintf("%v", Error()), "<nil>");
  EXPECT_EQ(Sprintf("%v", 1e21), "1e+21");
  EXPECT_EQ(Sprintf("%v", 0.1), "0.1");
  EXPECT_EQ(Sprintf("%v", 100.0), "100");
}

}  // namespace
}  // namespace platform
