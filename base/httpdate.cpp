/*
 * Converts between time points and the date text of HTTP headers. Writing splits the time into a
 * calendar date and a time of day and prints them with the name tables. Reading tries three
 * parsers in turn; each walks the text with its own Reader, gives up at the first mismatch and
 * hands the numbers to Build, which checks ranges and alone writes the result.
 */
#include "base/httpdate.h"

#include <array>
#include <chrono>
#include <cstdio>

#include "base/strings.h"

namespace base {

namespace {

using namespace std::chrono;

// Sunday comes first to match weekday::c_encoding(), which indexes this table in FormatHTTPDate.
// The entries view whole literals, so data() is null-terminated as "%s" needs.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text. A failed Lit or Name leaves the position alone, but a failed Number may
// already have consumed digits, so a parser gives up after one.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool Lit(std::string_view lit) {
    // Near the end substr yields a shorter piece, which compares unequal, so no separate length
    // check is needed.
    if (s_.substr(i_, lit.size()) != lit) return false;
    i_ += lit.size();
    return true;
  }
  // One of names; its index in idx.
  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, int& idx) {
    for (size_t k = 0; k < N; ++k) {
      if (EqualFoldASCII(s_.substr(i_, names[k].size()), names[k])) {
        i_ += names[k].size();
        idx = static_cast<int>(k);
        return true;
      }
    }
    return false;
  }
  // Between min and max decimal digits.
  bool Number(size_t min, size_t max, int& v) {
    // Stops after max digits even if more follow; the next Lit or Done then refuses the rest. The
    // callers ask for at most four digits, so v cannot overflow.
    size_t n = 0;
    v = 0;
    while (n < max && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') v = v * 10 + (s_[i_++] - '0'), ++n;
    return n >= min;
  }
  bool Clock(int& h, int& m, int& sec) {
    return Number(2, 2, h) && Lit(":") && Number(2, 2, m) && Lit(":") && Number(2, 2, sec);
  }
  bool Done() const { return i_ == s_.size(); }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

bool Build(int year, int month, int day, int h, int m, int sec, Time& out) {
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses days the month lacks, such as 31 Feb. The time fields need only upper bounds
  // because Number reads no sign. A leap second written as 60 is refused.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return false;
  out = Time(sys_days(ymd)) + hours(h) + minutes(m) + seconds(sec);
  return true;
}

bool ParseFixdate(std::string_view s, Time& out) {
  Reader r(s);
  int wd, day, mon, year, h, m, sec;
  if (!(r.Name(kDays, wd) && r.Lit(", ") && r.Number(2, 2, day) && r.Lit(" ") && r.Name(kMonths, mon) && r.Lit(" ") &&
        r.Number(4, 4, year) && r.Lit(" ") && r.Clock(h, m, sec) && r.Lit(" GMT") && r.Done())) {
    return false;
  }
  // Name yields an index from 0, so "Nov" is 10 and becomes month 11.
  return Build(year, mon + 1, day, h, m, sec, out);
}

bool ParseRFC850(std::string_view s, Time& out) {
  Reader r(s);
  int wd, day, mon, yy, h, m, sec;
  if (!(r.Name(kLongDays, wd) && r.Lit(", ") && r.Number(2, 2, day) && r.Lit("-") && r.Name(kMonths, mon) &&
        r.Lit("-") && r.Number(2, 2, yy) && r.Lit(" ") && r.Clock(h, m, sec) && r.Lit(" GMT") && r.Done())) {
    return false;
  }
  // Two-digit years as Go reads them: 69..99 are 1969..1999, the rest 2000..2068.
  return Build(yy >= 69 ? 1900 + yy : 2000 + yy, mon + 1, day, h, m, sec, out);
}

bool ParseAsctime(std::string_view s, Time& out) {
  Reader r(s);
  int wd, day, mon, year, h, m, sec;
  if (!(r.Name(kDays, wd) && r.Lit(" ") && r.Name(kMonths, mon) && r.Lit(" "))) return false;
  (void)r.Lit(" ");  // the day is padded with a space
  // In "Nov  6" the optional second space has been taken and one digit remains; in "Nov 16" there
  // was none to take and both digits are read here.
  if (!(r.Number(1, 2, day) && r.Lit(" ") && r.Clock(h, m, sec) && r.Lit(" ") && r.Number(4, 4, year) && r.Done())) {
    return false;
  }
  return Build(year, mon + 1, day, h, m, sec, out);
}

}  // namespace

std::string FormatHTTPDate(Time t) {
  // Rounding down rather than toward zero keeps times before 1970 right: half a second before the
  // epoch becomes 23:59:59 on 31 Dec 1969, and secs - dp is not negative.
  auto secs = floor<seconds>(t);
  auto dp = floor<days>(secs);
  year_month_day ymd{dp};
  hh_mm_ss hms{secs - dp};
  unsigned wd = weekday{dp}.c_encoding();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd].data(),
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1].data(),
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

bool ParseHTTPDate(std::string_view s, Time& out) {
  // The forms already differ after the weekday ("Sun, ", "Sunday, ", "Sun "), so at most one can
  // match, and a parser that fails leaves out untouched.
  return ParseFixdate(s, out) || ParseRFC850(s, out) || ParseAsctime(s, out);
}

}  // namespace base
