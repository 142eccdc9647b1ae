#include "platform/timeval.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace platform {
namespace {

using std::chrono::nanoseconds;

TEST(Time, TextFormsRoundTrip) {
  struct Case {
    Time t;
    const char* text;
  };
  const Case cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::FromUnix(0, 0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1700000000), "2023-11-14T22:13:20Z"},
      {Time::FromUnix(1700000000, 120000000, 0), "2023-11-14T22:13:20.12Z"},
      {Time::FromUnix(1700000000, 1), "2023-11-14T22:13:20.000000001Z"},
      {Time::FromUnix(1700000000, 1, -5 * 3600 - 1800), "2023-11-14T16:43:20.000000001-05:30"},
      {Time::FromUnix(-1, 500000000), "1969-12-31T23:59:59.5Z"},
      {Time::FromUnixNano(-1), "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.RFC3339(), c.text);
    auto formatted = c.t.Format();
    ASSERT_TRUE(formatted) << c.text;
    EXPECT_EQ(*formatted, c.text);
    auto p = Time::Parse(c.text);
    ASSERT_TRUE(p.has_value()) << c.text;
    EXPECT_EQ(*p, c.t) << c.text;
    EXPECT_EQ(p->Offset(), c.t.Offset()) << c.text;
    EXPECT_EQ(p->RFC3339(), c.text);
  }
  EXPECT_TRUE(Time().IsZero());
  EXPECT_TRUE(Time::Parse("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_EQ(Time::FromUnixNano(1700000000123456789).UnixNano(), 1700000000123456789);
}

TEST(Time, ParsesAndKeepsOffset) {
  struct Case {
    const char* in;
    const char* out;
    int64_t unix;
  } cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", Time::kZeroUnix},
      {"2024-02-29T12:00:00.123456789Z", "2024-02-29T12:00:00.123456789Z", 1709208000},
      {"2024-01-01T10:00:00+02:00", "2024-01-01T10:00:00+02:00", 1704096000},
      {"2024-01-01T10:00:00.500-01:30", "2024-01-01T10:00:00.5-01:30", 1704108600},
      {"2024-01-01t08:00:00z", "2024-01-01T08:00:00Z", 1704096000},
      {"0000-02-29T00:00:00Z", "0000-02-29T00:00:00Z", -62162121600},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseResult(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->Unix(), c.unix) << c.in;
    EXPECT_EQ(*t->Format(), c.out);
    EXPECT_EQ(Time::Parse(c.in), *t) << c.in;
  }
}

TEST(Time, RefusesMalformedTextWithReason) {
  struct Case {
    const char* in;
    const char* why;  // empty: any reason
  } cases[] = {
      {"", "bad layout"},
      {"2023-11-14", "bad layout"},
      {"2024-01-01 00:00:00Z", "bad layout"},
      {"2024-13-01T00:00:00Z", "month out of range"},
      {"2023-13-01T00:00:00Z", "month out of range"},
      {"2023-02-29T00:00:00Z", "day out of range"},
      {"2024-01-01T24:00:00Z", "clock out of range"},
      {"2024-01-01T00:00:00.Z", "empty fraction"},
      {"2023-11-14T22:13:20.Z", "empty fraction"},
      {"2024-01-01T00:00:00.1234567890Z", "fraction too long"},
      {"2023-11-14T22:13:20+0100", "bad time zone offset"},
      {"2023-11-14T22:13:20+24:00", "bad time zone offset"},
      {"2024-01-01T00:00:00", "bad layout"},
      {"2023-11-14T22:13:20", "bad layout"},
      {"2024-01-01T00:00:00.5", "missing time zone"},
      {"2024-01-01T00:00:00Zjunk", "extra text"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Time::Parse(c.in).has_value()) << c.in;
    auto r = Time::ParseResult(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(),
              std::string("parsing time \"") + c.in + "\" as RFC 3339: " + c.why);
  }
}

TEST(Time, FormatRefusesYearsRfc3339CannotHold) {
  const Time year10000 = Time::FromUnix(253402300800);
  EXPECT_EQ(year10000.RFC3339(), "10000-01-01T00:00:00Z");
  ASSERT_FALSE(year10000.Format());
  EXPECT_EQ(year10000.Format().error().Message(),
            "Time.MarshalJSON: year outside of range [0,9999]");
  EXPECT_TRUE(year10000.Add(nanoseconds(-1)).Format());  // 9999-12-31T23:59:59.999999999Z

  const Time beforeYear0 = Time::FromUnix(-62167219200 - 1);
  EXPECT_EQ(beforeYear0.RFC3339(), "-001-12-31T23:59:59Z");
  EXPECT_FALSE(beforeYear0.Format());
  // An offset can move the local year out of range while the instant is in it.
  EXPECT_FALSE(Time::FromUnix(253402300799, 0, 3600).Format());
}

// Calendar edges: year boundaries, leap days of ordinary, century and
// 400-year leap years, the first and the last day RFC 3339 can hold.
TEST(Time, CivilDatesAtCalendarEdges) {
  struct Case {
    const char* text;
    int64_t unix;
  } cases[] = {
      {"0000-01-01T00:00:00Z", -62167219200}, {"0000-02-29T00:00:00Z", -62162121600},
      {"0000-12-31T23:59:59Z", -62135596801}, {"0001-01-01T00:00:00Z", -62135596800},
      {"0001-12-31T23:59:59Z", -62104060801}, {"0002-01-01T00:00:00Z", -62104060800},
      {"1900-02-28T23:59:59Z", -2203891201},  {"1900-03-01T00:00:00Z", -2203891200},
      {"1969-12-31T23:59:59Z", -1},           {"1970-01-01T00:00:00Z", 0},
      {"1999-12-31T23:59:59Z", 946684799},    {"2000-01-01T00:00:00Z", 946684800},
      {"2000-02-29T00:00:00Z", 951782400},    {"2000-03-01T00:00:00Z", 951868800},
      {"2024-02-29T23:59:59Z", 1709251199},   {"2100-02-28T23:59:59Z", 4107542399},
      {"2100-03-01T00:00:00Z", 4107542400},   {"9999-12-31T23:59:59Z", 253402300799},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Time::FromUnix(c.unix).RFC3339(), c.text) << c.unix;
    auto t = Time::ParseResult(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->Unix(), c.unix) << c.text;
  }
  // An offset carries the local date across a year boundary.
  EXPECT_EQ(Time::ParseResult("2000-01-01T00:30:00+01:00")->UTC().RFC3339(),
            "1999-12-31T23:30:00Z");
  EXPECT_EQ(Time::FromUnix(946684799, 0, 3600).RFC3339(), "2000-01-01T00:59:59+01:00");
  for (const char* bad : {"1900-02-29T00:00:00Z", "2100-02-29T00:00:00Z", "2023-02-29T00:00:00Z",
                          "2000-02-30T00:00:00Z", "2023-04-31T00:00:00Z", "0001-00-01T00:00:00Z",
                          "0001-01-00T00:00:00Z"}) {
    EXPECT_FALSE(Time::Parse(bad)) << bad;
  }
  // Instants far outside the years RFC 3339 holds still have a text form.
  struct Far {
    int64_t unix;
    const char* text;
  } far[] = {
      {int64_t{1} << 40, "36812-02-20T00:36:16Z"},
      {-(int64_t{1} << 40), "-32873-11-12T23:23:44Z"},
      {std::numeric_limits<int64_t>::max(), "292277026596-12-04T15:30:07Z"},
      {std::numeric_limits<int64_t>::min(), "-292277022657-01-27T08:29:52Z"},
  };
  for (const auto& f : far) EXPECT_EQ(Time::FromUnix(f.unix).RFC3339(), f.text) << f.unix;
  EXPECT_EQ(Time::FromUnix(std::numeric_limits<int64_t>::max(), 0, 3600).RFC3339(),
            "292277026596-12-04T16:30:07+01:00");
}

TEST(Time, InstantArithmetic) {
  EXPECT_EQ(Time::FromUnix(5, -1), Time::FromUnix(4, 999999999));
  EXPECT_EQ(Time::FromUnix(5, 2'500'000'000), Time::FromUnix(7, 500000000));

  Time t = Time::FromUnix(0, 0, 3600);
  Time back = t.Add(nanoseconds(-1));
  EXPECT_EQ(back.Unix(), -1);
  EXPECT_EQ(back.Nanosecond(), 999999999);
  EXPECT_EQ(back.Offset(), 3600);
  EXPECT_EQ(t.Add(std::chrono::hours(25)), Time::FromUnix(90000));
  EXPECT_EQ(t.UTC().Offset(), 0);
  EXPECT_EQ(t.UTC(), t);

  EXPECT_EQ(Time::FromUnix(10, 0).Sub(Time::FromUnix(9, 999999999)), nanoseconds(1));
  EXPECT_EQ(Time::FromUnix(9, 999999999).Sub(Time::FromUnix(10, 0)), nanoseconds(-1));
  // Differences beyond a duration's range saturate rather than wrap.
  EXPECT_EQ(Time::NowUTC().Sub(Time()), nanoseconds::max());
  EXPECT_EQ(Time().Sub(Time::NowUTC()), nanoseconds::min());

  EXPECT_EQ(Time().UnixNano(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Time::FromUnix(1LL << 40).UnixNano(), std::numeric_limits<int64_t>::max());
}

TEST(Time, ComparesInstantsRegardlessOfOffset) {
  auto east = *Time::Parse("2024-01-01T10:00:00+02:00");
  auto utc = *Time::Parse("2024-01-01T08:00:00Z");
  EXPECT_EQ(east, utc);
  EXPECT_NE(east.RFC3339(), utc.RFC3339());
  EXPECT_LT(utc, *Time::Parse("2024-01-01T08:00:00.000000001Z"));
  EXPECT_LT(Time(), Time::FromUnix(std::numeric_limits<int32_t>::min()));
}

TEST(Time, ClockConversions) {
  using Clock = std::chrono::system_clock;
  const auto tp = Clock::time_point(std::chrono::seconds(1700000000) + nanoseconds(7));
  const Time t = Time::FromSysTime(tp, 7200);
  EXPECT_EQ(t, Time::FromUnix(1700000000, 7));
  EXPECT_EQ(t.Offset(), 7200);
  EXPECT_EQ(t.ToSys(), tp);
  // The zero time lies before what a clock time point can hold.
  EXPECT_EQ(Time().ToSys(), Clock::time_point::min());
  EXPECT_EQ(Time::FromUnix(1LL << 40).ToSys(), Clock::time_point::max());

  auto before = Clock::now();
  Time now = Time::NowUTC();
  EXPECT_EQ(now.Offset(), 0);
  EXPECT_GE(now.ToSys(), before);
}

TEST(Time, NowCarriesLocalOffset) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "XST-03:30", 1);
  tzset();
  Time now = Time::Now();
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(now.Offset(), 3 * 3600 + 1800);
  EXPECT_EQ(now.RFC3339().substr(now.RFC3339().size() - 6), "+03:30");
}

TEST(Time, Json) {
  Time t = Time::FromUnix(5);
  nlohmann::ordered_json::parse("null").get_to(t);
  EXPECT_EQ(t, Time::FromUnix(5));
  nlohmann::ordered_json j = Time::FromUnix(5);
  EXPECT_EQ(j, "1970-01-01T00:00:05Z");

  nlohmann::json plain = {{"at", Time::FromUnix(1700000000, 500000000, -3600)}};
  EXPECT_EQ(plain.dump(), R"({"at":"2023-11-14T21:13:20.5-01:00"})");
  Time read = plain.at("at").get<Time>();
  EXPECT_EQ(read.RFC3339(), "2023-11-14T21:13:20.5-01:00");

  EXPECT_THROW(nlohmann::json(5).get<Time>(), nlohmann::json::type_error);
  EXPECT_THROW(nlohmann::json("2024-01-01").get<Time>(), nlohmann::json::type_error);
  EXPECT_THROW(nlohmann::json(Time::FromUnix(253402300800)), nlohmann::json::other_error);
}

}  // namespace
}  // namespace platform
