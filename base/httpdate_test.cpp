/*
 * Checks the date text in both directions: fixed times against their exact text, the accepted
 * spellings of one moment against a single value, and a list of near misses that must be refused.
 * A final round trip ties the formatter to the parser.
 */
#include "base/httpdate.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono;

TEST(HTTPDate, FormatsTheFixedFormInWholeSeconds) {
  // The 999 ms must be cut off, not rounded up to 15:04:06.
  Time t = Time(sys_days(2006y / January / 2)) + hours(15) + minutes(4) + seconds(5) + milliseconds(999);
  EXPECT_EQ(FormatHTTPDate(t), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(FormatHTTPDate(Time{}), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPDate(Time(sys_days(2024y / February / 29)) + hours(23) + minutes(59) + seconds(59)),
            "Thu, 29 Feb 2024 23:59:59 GMT");
}

TEST(HTTPDate, ReadsTheThreeFormsAndRefusesTheRest) {
  const Time want = Time(sys_days(1994y / November / 6)) + hours(8) + minutes(49) + seconds(37);
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                        "sun, 06 NOV 1994 08:49:37 GMT"}) {
    Time got;
    EXPECT_TRUE(ParseHTTPDate(s, got)) << s;
    EXPECT_EQ(got, want) << s;
  }
  Time y2k;
  ASSERT_TRUE(ParseHTTPDate("Saturday, 01-Jan-00 00:00:00 GMT", y2k));
  EXPECT_EQ(y2k, Time(sys_days(2000y / January / 1)));
  // Each text breaks one rule, among them a missing zone, a trailing space, a one-digit day, a
  // date that does not exist and hour 24.
  for (const char* s :
       {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT ", "Sun, 6 Nov 1994 08:49:37 GMT",
        "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Xyz 1994 08:49:37 GMT",
        "1994-11-06T08:49:37Z", "Sun, 06 Nov 1994 08:49:37 UTC"}) {
    Time got;
    EXPECT_FALSE(ParseHTTPDate(s, got)) << s;
  }
  // What is written reads back.
  Time back;
  ASSERT_TRUE(ParseHTTPDate(FormatHTTPDate(want), back));
  EXPECT_EQ(back, want);
}

}  // namespace
}  // namespace base
