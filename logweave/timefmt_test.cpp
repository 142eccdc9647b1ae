#include "logweave/timefmt.h"

#include <gtest/gtest.h>

namespace logweave {
namespace {

using namespace std::chrono;

SysTime At(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  return SysTime(sys_days(year{y} / mo / d) + hours{h} + minutes{mi} + seconds{s} +
                 milliseconds{ms});
}

TEST(TimeFormat, UtcFormsOfRecordsAndFileNames) {
  struct Case {
    SysTime t;
    const char* record;
    const char* file;
    int64_t day;
  } cases[] = {
      {At(2026, 3, 1, 8, 15, 2, 417), "2026-03-01 08:15:02.417", "2026-03-01T08-15-02", 20260301},
      {At(2024, 2, 29, 23, 59, 59, 999), "2024-02-29 23:59:59.999", "2024-02-29T23-59-59",
       20240229},
      {At(1969, 12, 31, 23, 59, 59, 5), "1969-12-31 23:59:59.005", "1969-12-31T23-59-59", 19691231},
  };
  for (const auto& c : cases) {
    std::string rec;
    AppendRecordTime(rec, c.t, false);
    EXPECT_EQ(rec, c.record);
    EXPECT_EQ(FileTimeStamp(c.t, false), c.file);
    EXPECT_EQ(DayKey(c.t, false), c.day);
    SysTime back;
    ASSERT_TRUE(ParseRecordTime(rec, false, &back)) << rec;
    EXPECT_EQ(back, floor<milliseconds>(c.t)) << rec;
  }
  // Fields out of range carry over; texts of another shape are refused.
  SysTime carried;
  ASSERT_TRUE(ParseRecordTime("2023-02-30 00:00:00.000", false, &carried));
  EXPECT_EQ(carried, At(2023, 3, 2, 0, 0, 0));
  EXPECT_FALSE(ParseRecordTime("2023-02-30T00:00:00.000", false, &carried));
  EXPECT_FALSE(ParseRecordTime("2023-02-30 00:00:00", false, &carried));
}

TEST(TimeFormat, TimeValuesKeepMillisecondsAndOffset) {
  std::string out;
  AppendTimeValue(out, At(2026, 3, 1, 8, 15, 2, 500) + microseconds(999), minutes(0));
  EXPECT_EQ(out, "2026-03-01T08:15:02.5Z");
  out.clear();
  AppendTimeValue(out, At(2026, 3, 1, 0, 30, 0), minutes(-90));
  EXPECT_EQ(out, "2026-02-28T23:00:00-01:30");
}

}  // namespace
}  // namespace logweave
