/*
 * Converts instants, counted in nanoseconds from 1970 UTC, to and from text and calendar fields.
 * Formatting splits an instant into fields and appends them as fixed-width digits; parsing checks
 * the fields before it rebuilds the instant. The local forms go through the C library's time zone
 * instead. The only shared state is an atomic offset that is added whenever the current time is
 * read.
 */
#include "base/time.h"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace base {

namespace {

using namespace std::chrono;

// Writes the last two digits, so 7 gives "07". The value must not be negative, or the characters
// would fall below '0'.
void Append2(std::string& s, int v) {
  s += static_cast<char>('0' + (v / 10) % 10);
  s += static_cast<char>('0' + v % 10);
}

// Keeps four digits only, so the year must lie between 0 and 9999.
void Append4(std::string& s, int v) {
  s += static_cast<char>('0' + (v / 1000) % 10);
  s += static_cast<char>('0' + (v / 100) % 10);
  s += static_cast<char>('0' + (v / 10) % 10);
  s += static_cast<char>('0' + v % 10);
}

struct Civil {
  int year, month, day, hour, minute, second;
  int64_t nanos;
};

Civil ToCivil(Time t) {
  // Rounding down, not toward zero, keeps the rest of the day non-negative before 1970: one
  // nanosecond before the epoch is 1969-12-31 23:59:59.999999999.
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  auto rest = t - days;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto sec = duration_cast<seconds>(rest);
  rest -= sec;
  return {int(ymd.year()),
          int(unsigned(ymd.month())),
          int(unsigned(ymd.day())),
          int(h.count()),
          int(m.count()),
          int(sec.count()),
          rest.count()};
}

// Does no checking of its own; ParseRFC3339 calls ValidCivil first.
Time FromCivil(int y, int mo, int d, int h, int mi, int s) {
  auto days = sys_days{year{y} / month{unsigned(mo)} / day{unsigned(d)}};
  return Time(days) + hours(h) + minutes(mi) + seconds(s);
}

void AppendDateTime(std::string& out, const Civil& c) {
  Append4(out, c.year);
  out += '-';
  Append2(out, c.month);
  out += '-';
  Append2(out, c.day);
  out += 'T';
  Append2(out, c.hour);
  out += ':';
  Append2(out, c.minute);
  out += ':';
  Append2(out, c.second);
}

void AppendFraction(std::string& out, int64_t nanos) {
  if (nanos == 0) return;
  char buf[16];
  // The padding keeps leading zeros that carry the value: 5000000 becomes "005000000" and, once
  // trimmed, ".005".
  std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(nanos));
  std::string f(buf);
  while (!f.empty() && f.back() == '0') f.pop_back();
  out += '.';
  out += f;
}

void AppendOffset(std::string& out, int off) {
  if (off == 0) {
    out += 'Z';
    return;
  }
  out += off < 0 ? '-' : '+';
  // The sign is already written, and the digits need a positive value: -12600 gives "-03:30".
  if (off < 0) off = -off;
  Append2(out, off / 3600);
  out += ':';
  Append2(out, (off / 60) % 60);
}

// Reads exactly n digits at pos, with no sign or space allowed. On failure v may already hold a
// partial value.
bool Digits(std::string_view s, size_t pos, size_t n, int& v) {
  if (pos + n > s.size()) return false;
  v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return true;
}

bool ValidCivil(int y, int mo, int d, int h, int mi, int s) {
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return false;
  // The upper limit of the day is left to the calendar, which knows month lengths and leap years:
  // 2023-02-29 fails here.
  return year_month_day{year{y} / month{unsigned(mo)} / day{unsigned(d)}}.ok();
}

}  // namespace

namespace {
// Relaxed order is enough, as no other data is published along with this value.
std::atomic<int64_t> wall_offset_ns{0};
}  // namespace

Time Now() {
  return time_point_cast<nanoseconds>(system_clock::now()) +
         nanoseconds(wall_offset_ns.load(std::memory_order_relaxed));
}

void SetWallClockOffset(Duration d) { wall_offset_ns.store(d.count(), std::memory_order_relaxed); }
Time FromUnixMilli(int64_t ms) { return Time(milliseconds(ms)); }
// Rounds down, so an instant just before 1970 gives -1 and not 0.
int64_t UnixMilli(Time t) { return floor<milliseconds>(t.time_since_epoch()).count(); }
int64_t UnixSeconds(Time t) { return floor<seconds>(t.time_since_epoch()).count(); }

// The width is fixed at 24 characters, with milliseconds cut off and not rounded, so the texts
// sort in time order.
std::string FormatDBTime(Time t) {
  if (IsZero(t)) return "";
  Civil c = ToCivil(t);
  std::string out;
  out.reserve(24);
  AppendDateTime(out, c);
  out += '.';
  int ms = static_cast<int>(c.nanos / 1000000);
  out += static_cast<char>('0' + ms / 100);
  Append2(out, ms % 100);
  out += 'Z';
  return out;
}

Time ParseDBTime(std::string_view s) {
  Time t;
  // Together with the full parse below, these positions leave room for exactly three fraction
  // digits.
  if (s.size() != 24 || s[23] != 'Z' || s[19] != '.') return Time{};
  if (!ParseRFC3339(s, t)) return Time{};
  return t;
}

std::string FormatRFC3339(Time t) {
  Civil c = ToCivil(t);
  std::string out;
  AppendDateTime(out, c);
  AppendFraction(out, c.nanos);
  out += 'Z';
  return out;
}

std::string FormatRFC3339Local(Time t) {
  LocalParts p = ToLocal(t);
  std::string out;
  AppendDateTime(out, Civil{p.year, p.month, p.day, p.hour, p.minute, p.second, p.nanos});
  AppendFraction(out, p.nanos);
  AppendOffset(out, p.offset_seconds);
  return out;
}

// Writes out only on success. The whole text must be used up, and a zone is required.
bool ParseRFC3339(std::string_view s, Time& out) {
  int y, mo, d, h, mi, sec;
  // The shortest valid form is 19 characters plus Z, which also makes the fixed indexes below fall
  // inside the text.
  if (s.size() < 20) return false;
  if (!Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' || !Digits(s, 8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' ||
      !Digits(s, 17, 2, sec))
    return false;
  if (!ValidCivil(y, mo, d, h, mi, sec)) return false;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      // ".12" adds 100000000 and 20000000. After nine digits the scale is 0, so further digits are
      // accepted but add nothing.
      scale /= 10;
      ++pos;
    }
    if (pos == start) return false;
  }
  if (pos >= s.size()) return false;
  int off = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om))
      return false;
    off = oh * 3600 + om * 60;
    if (s[pos] == '-') off = -off;
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;
  // The fields are wall time at the offset, so the offset is taken away: 12:00+02:00 is 10:00 UTC.
  out = FromCivil(y, mo, d, h, mi, sec) + nanoseconds(nanos) - seconds(off);
  return true;
}

LocalParts ToLocal(Time t) {
  auto secs = floor<seconds>(t);
  std::time_t tt = secs.time_since_epoch().count();
  std::tm tm{};
#ifdef _WIN32
  // Windows' C library has no tm_gmtoff: the offset is the local wall time read as UTC
  // less the instant.
  localtime_s(&tm, &tt);
  // _mkgmtime may rewrite the struct it is given, so it gets a copy.
  std::tm wall = tm;
  int offset = static_cast<int>(_mkgmtime(&wall) - tt);
#else
  localtime_r(&tt, &tm);
  int offset = static_cast<int>(tm.tm_gmtoff);
#endif
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,         tm.tm_hour, tm.tm_min,
          tm.tm_sec,         tm.tm_wday,    (t - secs).count(), offset};
}

Time FromLocal(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets the C library decide whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  std::time_t tt = mktime(&tm);
  return Time(seconds(tt));
}

std::string LocalDate(Time t) {
  LocalParts p = ToLocal(t);
  std::string out;
  Append4(out, p.year);
  out += '-';
  Append2(out, p.month);
  out += '-';
  Append2(out, p.day);
  return out;
}

namespace {
// Writes v / 10^prec with its fraction trimmed of trailing zeros.
void AppendFrac(std::string& out, uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  out += std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac == 0) return;
  std::string f = std::to_string(frac);
  // Restores the leading zeros lost by to_string: 1050000 with prec 6 leaves 50000, padded to
  // "050000" and trimmed to give "1.05".
  f.insert(0, static_cast<size_t>(prec) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  out += '.';
  out += f;
}
}  // namespace

// Below one second a single unit is used, as in "1.5ms"; from there on hours, minutes and seconds,
// so 90 seconds gives "1m30s".
std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Adding 1 before negating avoids overflow for the smallest int64_t, whose positive value does
  // not fit.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (neg) out += '-';
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out += std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      AppendFrac(out, u, 3);
      out += "\xC2\xB5s";
    } else {
      AppendFrac(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t secs_total = u / 1000000000ULL;
  uint64_t h = secs_total / 3600;
  uint64_t m = (secs_total / 60) % 60;
  uint64_t sec_ns = u - (h * 3600 + m * 60) * 1000000000ULL;
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes are written after hours even when zero: one hour is "1h0m0s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  AppendFrac(out, sec_ns, 9);
  out += "s";
  return out;
}

}  // namespace base
