// Text steps of the gateway client: decoding and cleaning answers, escaping requests,
// and reading TallyPrime's amount and date forms.
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>

#include "base/charset.h"
#include "base/strings.h"
#include "internal/tally/internal.h"

namespace velqor::tally {

// Answers come from a Windows program, as the drop folder's message files do.

std::string clean(std::string_view s) {
  // Works in two passes: the first removes references to control characters, the second removes
  // the raw characters and replaces bytes that are not UTF-8. XML 1.0 allows neither form, so this
  // has to happen before the text is parsed.
  std::string step;
  step.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '&' && i + 3 < s.size() && s[i + 1] == '#') {
      // "&#N;" for N in 0-8, 11, 12, 14-31, plain decimal without leading zeros.
      size_t j = i + 2;
      int v = 0, digits = 0;
      // Reading stops after three digits, which keeps v small however long the run is; a third
      // digit already fails the test below.
      while (j < s.size() && digits < 3 && std::isdigit(static_cast<unsigned char>(s[j]))) {
        v = v * 10 + (s[j] - '0');
        ++j;
        ++digits;
      }
      // "&#04;" counts as having a leading zero and is kept, but "&#0;" has a single digit and is
      // removed.
      bool leading_zero = digits == 2 && s[i + 2] == '0';
      if (digits >= 1 && digits <= 2 && !leading_zero && j < s.size() && s[j] == ';' && v <= 31 && v != 9 && v != 10 &&
          v != 13) {
        i = j + 1;
        continue;
      }
    }
    // When nothing matched, only the '&' is copied and the scan goes on at the next byte, so the
    // rest of the reference is kept unchanged.
    step += s[i++];
  }
  std::string out;
  out.reserve(step.size());
  for (size_t i = 0; i < step.size();) {
    size_t n;
    char32_t r = base::DecodeRune(step, i, n);
    if (r < 0x20 && r != '\t' && r != '\n' && r != '\r') {
      i += n;
      continue;
    }
    // U+FFFD with a length of 1 stands for a byte that could not be decoded. A real U+FFFD in the
    // text takes three bytes and is copied as it is.
    if (r == 0xFFFD && n == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(step, i, n);
    }
    i += n;
  }
  return out;
}

std::string esc(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = base::DecodeRune(s, i, n);
    switch (r) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      // White space goes out as references because an XML parser turns a raw carriage return into
      // a line feed, and raw tabs and line breaks in attributes into blanks.
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        // A byte that is no UTF-8, and a character XML does not allow, both become U+FFFD.
        if ((r == 0xFFFD && n == 1) || r < 0x20 || r == 0xFFFE || r == 0xFFFF) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  return out;
}

std::string envelope(std::string_view type, std::string_view id, std::string_view company, std::string_view inline_defs,
                     std::string_view extra_vars) {
  // Only company is escaped. type, id, inline_defs and extra_vars go in as given, so the caller
  // must pass well-formed markup. extra_vars lands inside STATICVARIABLES, inline_defs after it.
  // An empty company leaves out its element altogether.
  std::string s = "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>";
  s += type;
  s += "</TYPE><ID>";
  s += id;
  s += "</ID></HEADER><BODY><DESC><STATICVARIABLES>";
  s += "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>";
  if (!company.empty()) {
    s += "<SVCURRENTCOMPANY>";
    s += esc(company);
    s += "</SVCURRENTCOMPANY>";
  }
  s += extra_vars;
  s += "</STATICVARIABLES>";
  s += inline_defs;
  s += "</DESC></BODY></ENVELOPE>";
  return s;
}

namespace {

// The number of a text without its Dr/Cr marks and commas; nullopt when unreadable.
std::optional<double> ReadNumber(std::string_view raw, int* side) {
  // Marks are removed wherever they stand, and the last Dr or Cr seen sets the side: "1,23,456.00
  // Dr" leaves "123456.00" and side 1. Without a mark *side is not written, so callers start it at
  // 0. The match is case-sensitive; "DR" stays in the text and makes it unreadable.
  std::string s(base::TrimASCIISpace(raw)), kept;
  static constexpr std::string_view kMarks[] = {",", " Dr", " Cr", "Dr", "Cr"};
  for (size_t i = 0; i < s.size();) {
    bool hit = false;
    for (auto m : kMarks) {
      if (std::string_view(s).substr(i, m.size()) == m) {
        if (m.find('D') != std::string_view::npos) *side = 1;
        if (m.find('C') != std::string_view::npos) *side = -1;
        i += m.size();
        hit = true;
        break;
      }
    }
    if (!hit) kept += s[i++];
  }
  // Trimmed again, as removing a mark can leave a blank at the end: "5  Dr" becomes "5 ".
  std::string t(base::TrimASCIISpace(kept));
  std::string_view v = t;
  bool neg = false;
  // The sign is taken off by hand because from_chars does not accept a leading '+'.
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  // from_chars would also read "nan", "inf" and a second minus sign; requiring a digit or point
  // here keeps those out.
  if (v.empty() || !(std::isdigit(static_cast<unsigned char>(v[0])) || v[0] == '.')) return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d, std::chars_format::general);
  if (ec != std::errc() || p != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
  return neg ? -d : d;
}

}  // namespace

double parseAmount(std::string_view s) {
  // The side is read but dropped, so "500.00 Cr" gives 500. An unreadable text gives 0, which the
  // caller cannot tell from a real zero.
  int side = 0;
  return ReadNumber(s, &side).value_or(0);
}

double owedAmount(std::string_view s) {
  int side = 0;
  auto v = ReadNumber(s, &side);
  if (!v) return 0;
  // A mark overrules the sign of the number: both "500 Dr" and "-500 Dr" are 500 owed.
  if (side > 0) return std::fabs(*v);
  if (side < 0) return -std::fabs(*v);
  // Without a mark, negative means debit, so -500 becomes 500 owed. Zero is returned apart, as
  // negating it would give -0.
  return *v == 0 ? 0 : -*v;
}

namespace {

using namespace std::chrono;

constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};

// Reads between min and max digits at s[i]; false when fewer than min.
bool Digits(std::string_view s, size_t& i, int min, int max, int& out) {
  // On failure i has already moved past the digits read, so a caller has to give up on the form
  // and not try something else at i.
  int n = 0;
  out = 0;
  while (i < s.size() && n < max && std::isdigit(static_cast<unsigned char>(s[i]))) {
    out = out * 10 + (s[i] - '0');
    ++i;
    ++n;
  }
  return n >= min;
}

bool Lit(std::string_view s, size_t& i, char c) {
  if (i < s.size() && s[i] == c) {
    ++i;
    return true;
  }
  return false;
}

bool Month(std::string_view s, size_t& i, int& m) {
  if (i + 3 > s.size()) return false;
  // Takes exactly three letters in either case. For "April" it leaves "il", and the '-' expected
  // next then fails the form.
  std::string low = base::ToLowerASCII(s.substr(i, 3));
  for (int k = 0; k < 12; ++k) {
    if (low == kMonths[k]) {
      m = k + 1;
      i += 3;
      return true;
    }
  }
  return false;
}

std::optional<base::Time> Make(int y, int m, int d) {
  // Checked before the conversion to unsigned; ok() then refuses days the month lacks, such as 31
  // February.
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  year_month_day ymd{year{y}, month{unsigned(m)}, day{unsigned(d)}};
  if (!ymd.ok()) return std::nullopt;
  // A time holds about 1678 to 2261; a date outside that (a mistyped "4050") would
  // overflow, so it is as unreadable as a malformed one.
  sys_days days{ymd};
  // Compared in whole days, with the limits rounded inwards, so the conversion to base::Time
  // happens only for days that fit.
  if (days < std::chrono::ceil<std::chrono::days>(base::Time::min()) ||
      days > std::chrono::floor<std::chrono::days>(base::Time::max())) {
    return std::nullopt;
  }
  return base::Time(days);
}

}  // namespace

base::Time parseDate(std::string_view raw) {
  std::string t(base::TrimASCIISpace(raw));
  std::string_view s = t;
  int y = 0, m = 0, d = 0;
  // Forms in order; each must use the whole text.
  auto attempt = [&](auto&& form) -> std::optional<base::Time> {
    size_t i = 0;
    if (!form(i) || i != s.size()) return std::nullopt;
    return Make(y, m, d);
  };
  auto year2 = [&](size_t& i) {
    if (!Digits(s, i, 2, 2, y)) return false;
    // 69 to 99 become 1969 to 1999, and 00 to 68 become 2000 to 2068.
    y += y >= 69 ? 1900 : 2000;
    return true;
  };
  // The two-digit year can safely come first: for "1-Apr-2024" it reads "20" and leaves "24", so
  // the whole-text rule refuses it and a four-digit form takes over.
  std::function<bool(size_t&)> forms[] = {
      [&](size_t& i) {
        return Digits(s, i, 1, 2, d) && Lit(s, i, '-') && Month(s, i, m) && Lit(s, i, '-') && year2(i);
      },
      [&](size_t& i) {
        return Digits(s, i, 2, 2, d) && Lit(s, i, '-') && Month(s, i, m) && Lit(s, i, '-') && year2(i);
      },
      [&](size_t& i) {
        return Digits(s, i, 1, 2, d) && Lit(s, i, '-') && Month(s, i, m) && Lit(s, i, '-') && Digits(s, i, 4, 4, y);
      },
      [&](size_t& i) {
        return Digits(s, i, 2, 2, d) && Lit(s, i, '-') && Month(s, i, m) && Lit(s, i, '-') && Digits(s, i, 4, 4, y);
      },
      [&](size_t& i) { return Digits(s, i, 4, 4, y) && Digits(s, i, 2, 2, m) && Digits(s, i, 2, 2, d); },
      [&](size_t& i) {
        return Digits(s, i, 4, 4, y) && Lit(s, i, '-') && Digits(s, i, 2, 2, m) && Lit(s, i, '-') &&
               Digits(s, i, 2, 2, d);
      },
      [&](size_t& i) {
        return Digits(s, i, 1, 2, d) && Lit(s, i, '/') && Digits(s, i, 1, 2, m) && Lit(s, i, '/') &&
               Digits(s, i, 4, 4, y);
      },
      [&](size_t& i) {
        return Digits(s, i, 2, 2, d) && Lit(s, i, '/') && Digits(s, i, 2, 2, m) && Lit(s, i, '/') &&
               Digits(s, i, 4, 4, y);
      },
  };
  for (auto& f : forms) {
    if (auto r = attempt(f)) return *r;
  }
  // The zero time tells the caller that no form matched or that the date does not exist.
  return base::Time{};
}

std::pair<std::string, std::string> reportRange(base::Time now) {
  auto lp = base::ToLocal(now);
  // The financial year starts on 1 April, so January to March belong to the one begun the year
  // before: 15 March 2025 gives 20240401 to 20250315. Month and day come from local time, as the
  // UTC day can lag behind.
  int start_year = lp.month < 4 ? lp.year - 1 : lp.year;
  auto ymd = [](int y, int m, int d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, d);
    return std::string(buf);
  };
  return {ymd(start_year, 4, 1), ymd(lp.year, lp.month, lp.day)};
}

}  // namespace velqor::tally
