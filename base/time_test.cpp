#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include "testing/testenv/testenv.h"

namespace base {
namespace {

using namespace std::chrono;

TEST(Time, DBTextCutsToMillisecondsAndOrders) {
  Time t;
  ASSERT_TRUE(ParseRFC3339("2026-03-04T05:06:07.123987Z", t));
  EXPECT_EQ(FormatDBTime(t), "2026-03-04T05:06:07.123Z");
  EXPECT_EQ(ParseDBTime(FormatDBTime(t)), time_point_cast<milliseconds>(t));
  EXPECT_TRUE(IsZero(ParseDBTime("")));
  EXPECT_TRUE(IsZero(ParseDBTime("yesterday")));
  EXPECT_EQ(FormatDBTime(Time{}), "");
  Time later = t + milliseconds(900);
  EXPECT_LT(FormatDBTime(t), FormatDBTime(later));
}

TEST(Time, RFC3339HasMinimalFraction) {
  Time t;
  ASSERT_TRUE(ParseRFC3339("2026-03-04T05:06:07Z", t));
  EXPECT_EQ(FormatRFC3339(t), "2026-03-04T05:06:07Z");
  EXPECT_EQ(FormatRFC3339(t + milliseconds(100)), "2026-03-04T05:06:07.1Z");
  EXPECT_EQ(FormatRFC3339(t + nanoseconds(1)), "2026-03-04T05:06:07.000000001Z");
  Time off;
  ASSERT_TRUE(ParseRFC3339("2026-03-04T10:36:07+05:30", off));
  EXPECT_EQ(off, t);
  EXPECT_FALSE(ParseRFC3339("2026-02-30T00:00:00Z", off));
}

TEST(Time, LocalOffsetForm) {
  testenv::SetTZ("IST-5:30");
  Time t;
  ASSERT_TRUE(ParseRFC3339("2026-03-04T05:06:07.5Z", t));
  EXPECT_EQ(FormatRFC3339Local(t), "2026-03-04T10:36:07.5+05:30");
  EXPECT_EQ(LocalDate(t), "2026-03-04");
  EXPECT_EQ(FromLocal(2026, 3, 4, 10, 36, 7), t - milliseconds(500));
  testenv::SetTZ("UTC0");
  EXPECT_EQ(FormatRFC3339Local(t), "2026-03-04T05:06:07.5Z");
}

TEST(Time, DurationTextLikeGo) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {seconds(0), "0s"},
      {seconds(30), "30s"},
      {minutes(2), "2m0s"},
      {hours(1), "1h0m0s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(500), "500ms"},
      {microseconds(2), "2\xC2\xB5s"},
      {nanoseconds(7), "7ns"},
      {seconds(-3), "-3s"},
      {hours(25) + seconds(1), "25h0m1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

}  // namespace
}  // namespace base
