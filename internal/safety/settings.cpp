/*
 * Holds the sending limits a user can set and turns them into the numbers in force. Stored JSON is
 * laid over a Settings value by ApplyJSON, gaps are filled by withDefaults, Validate checks the
 * result, and effective() applies the level's factors. QuietNow, DailyCapFor and perMinute read
 * the fields as they stand, so call them on a value that has already been through withDefaults.
 * Apart from ApplyJSON, the Settings methods here leave the object unchanged and work on copies.
 */
#include <cmath>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "internal/safety/safety.h"

namespace velqor::safety {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Built once, on the first call, and handed out by reference. The numbers are given in the order
// Scale declares its fields, so reordering that struct changes what they mean.
const std::map<std::string, Scale>& Levels() {
  static const std::map<std::string, Scale> levels = {
      {"fast", {0.5, 1.5}}, {"standard", {1, 1}}, {"careful", {2, 0.5}}};
  return levels;
}

// An unknown or empty level gets factors of 1, so the configured numbers apply unscaled instead of
// the lookup failing. Validate is what rejects unknown names.
Scale ScaleFor(const std::string& level) {
  auto it = Levels().find(level);
  return it == Levels().end() ? Scale{1, 1} : it->second;
}

Settings Defaults() {
  Settings s;
  s.Level = "standard";
  s.DailyCap = 200;
  s.PerMinute = 6;
  s.DelayMinS = 4;
  s.DelayMaxS = 12;
  s.LongEveryMin = 15;
  s.LongEveryMax = 30;
  s.LongPauseMinS = 30;
  s.LongPauseMaxS = 90;
  s.SameRecipientS = 20;
  s.QuietOn = true;
  s.QuietStart = "21:00";
  s.QuietEnd = "08:00";
  // Zero means no warm-up: DailyCapFor then returns the full cap from the first day.
  s.WarmupDays = 0;
  s.BreakerFailures = 5;
  s.InvalidDays = 30;
  return s;
}

// Zero or a negative number counts as "not set" and takes the default, so a limit can't be
// switched off by storing 0. WarmupDays is left out because 0 is a real choice there. QuietOn is
// optional so that an explicit false survives while an unset value becomes true.
Settings Settings::withDefaults() const {
  Settings d = Defaults(), s = *this;
  if (s.Level.empty()) s.Level = d.Level;
  auto fix = [](int64_t& v, int64_t def) {
    if (v <= 0) v = def;
  };
  fix(s.DailyCap, d.DailyCap);
  fix(s.PerMinute, d.PerMinute);
  fix(s.DelayMinS, d.DelayMinS);
  fix(s.DelayMaxS, d.DelayMaxS);
  fix(s.LongEveryMin, d.LongEveryMin);
  fix(s.LongEveryMax, d.LongEveryMax);
  fix(s.LongPauseMinS, d.LongPauseMinS);
  fix(s.LongPauseMaxS, d.LongPauseMaxS);
  fix(s.SameRecipientS, d.SameRecipientS);
  fix(s.BreakerFailures, d.BreakerFailures);
  fix(s.InvalidDays, d.InvalidDays);
  if (!s.QuietOn.has_value()) s.QuietOn = true;
  if (s.QuietStart.empty()) s.QuietStart = d.QuietStart;
  if (s.QuietEnd.empty()) s.QuietEnd = d.QuietEnd;
  return s;
}

// Parses "H:M" into minutes after midnight, leaving the output untouched on failure. Outer
// whitespace is trimmed and leading zeros aren't required: " 8:5 " gives 8 * 60 + 5 = 485. A
// second colon ends up in the minutes part and is refused as a non-digit.
bool clock(const std::string& text, int& minutes) {
  auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return false;
  std::string t = text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
  auto colon = t.find(':');
  if (colon == std::string::npos) return false;
  auto num = [](const std::string& s, int& out) {
    if (s.empty()) return false;
    size_t i = 0;
    if (s[0] == '+' || s[0] == '-') i = 1;
    if (i >= s.size()) return false;
    long v = 0;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
      // Stops long before the value could overflow, however many digits the text has; the hour and
      // minute ranges are checked by the caller.
      if (v > 100000) return false;
    }
    out = static_cast<int>(s[0] == '-' ? -v : v);
    return true;
  };
  int h, m;
  if (!num(t.substr(0, colon), h) || !num(t.substr(colon + 1), m)) return false;
  if (h < 0 || h > 23 || m < 0 || m > 59) return false;
  minutes = h * 60 + m;
  return true;
}

// Checks the filled-in copy, so unset fields pass, and reports the first problem found. Since
// withDefaults has already replaced values below 1, only WarmupDays can fall under its lower
// bound.
base::Status Settings::Validate() const {
  Settings s = withDefaults();
  if (s.Level != "fast" && s.Level != "standard" && s.Level != "careful") {
    return base::Fail("the safety level must be fast, standard or careful");
  }
  struct Range {
    int64_t v, lo, hi;
    const char* name;
  } ranges[] = {
      {s.DailyCap, 1, 100000, "the daily limit"},
      {s.PerMinute, 1, 60, "the per-minute limit"},
      {s.DelayMinS, 1, 3600, "the shortest delay"},
      {s.DelayMaxS, 1, 3600, "the longest delay"},
      {s.LongEveryMin, 1, 1000, "the long-pause interval"},
      {s.LongEveryMax, 1, 1000, "the long-pause interval"},
      {s.LongPauseMinS, 1, 3600, "the long pause"},
      {s.LongPauseMaxS, 1, 3600, "the long pause"},
      {s.SameRecipientS, 1, 86400, "the same-person spacing"},
      {s.WarmupDays, 0, 365, "the warm-up days"},
      {s.BreakerFailures, 1, 1000, "the failure limit"},
      {s.InvalidDays, 1, 3650, "the days to remember invalid numbers"},
  };
  for (const auto& r : ranges) {
    if (r.v < r.lo || r.v > r.hi) return base::Fail(fmt::format("{} must be between {} and {}", r.name, r.lo, r.hi));
  }
  // Pairs are compared after defaults are filled in, so setting one side alone can fail: DelayMinS
  // = 20 with no maximum meets the default maximum of 12 and is rejected.
  if (s.DelayMaxS < s.DelayMinS || s.LongEveryMax < s.LongEveryMin || s.LongPauseMaxS < s.LongPauseMinS) {
    return base::Fail("a minimum must not be larger than its maximum");
  }
  int m;
  // Both times must parse even when quiet hours are off, so switching them on later can't expose a
  // bad time.
  if (!clock(s.QuietStart, m)) return base::Fail("quiet hours start must look like 21:00");
  if (!clock(s.QuietEnd, m)) return base::Fail("quiet hours end must look like 08:00");
  return base::Ok();
}

// Rounds to the nearest whole number, halves away from zero: 5 * 1.5 = 7.5 gives 8. The floor of 1
// keeps a small limit from being scaled down to no sends at all.
int64_t Settings::perMinute() const {
  Scale sc = ScaleFor(Level);
  int64_t v = std::llround(static_cast<double>(PerMinute) * sc.PerMinute);
  return v < 1 ? 1 : v;
}

// Only the delays, the long pauses and the per-minute limit are scaled. The times become doubles
// so that fractions survive: 5 seconds at a factor of 0.5 is 2.5. perMinute() must be called on
// the filled copy, not on this object.
Effective Settings::effective() const {
  Settings s = withDefaults();
  Scale sc = ScaleFor(s.Level);
  Effective e;
  e.Level = s.Level;
  e.DailyCap = s.DailyCap;
  e.PerMinute = s.perMinute();
  e.DelayMinS = static_cast<double>(s.DelayMinS) * sc.Delay;
  e.DelayMaxS = static_cast<double>(s.DelayMaxS) * sc.Delay;
  e.LongEveryMin = s.LongEveryMin;
  e.LongEveryMax = s.LongEveryMax;
  e.LongPauseMinS = static_cast<double>(s.LongPauseMinS) * sc.Delay;
  e.LongPauseMaxS = static_cast<double>(s.LongPauseMaxS) * sc.Delay;
  e.SameRecipientS = s.SameRecipientS;
  return e;
}

// Returns whether t falls in quiet hours and, if so, when they end. An unset QuietOn, an
// unreadable time, or equal start and end all mean no quiet hours.
std::pair<bool, base::Time> Settings::QuietNow(base::Time t) const {
  if (!QuietOn.value_or(false)) return {false, {}};
  int s, e;
  if (!clock(QuietStart, s) || !clock(QuietEnd, e) || s == e) return {false, {}};
  base::LocalParts p = base::ToLocal(t);
  int m = p.hour * 60 + p.minute;
  // The start is included and the end is not. A window crossing midnight has s > e: for 21:00 to
  // 08:00 (1260 and 480), 23:00 is 1380 and quiet, while 12:00 is 720 and not.
  bool quiet = s < e ? (s <= m && m < e) : (m >= s || m < e);
  if (!quiet) return {false, {}};
  base::Time end = base::FromLocal(p.year, p.month, p.day, 0, 0, 0) + std::chrono::minutes(e);
  // In the evening part of an overnight window, today's end has already passed, so the next day's
  // is used: at 23:00 the 08:00 end is tomorrow, at 02:00 it is today. On the last day of a month
  // this relies on FromLocal carrying the extra day over.
  if (end <= t) end = base::FromLocal(p.year, p.month, p.day + 1, 0, 0, 0) + std::chrono::minutes(e);
  return {true, end};
}

// During warm-up the cap grows by 30 for each full 24 hours since CreatedAt: 30 at first, 60 after
// one day, 90 after two, but not above DailyCap. A profile without a creation time gets the full
// cap.
int64_t Settings::DailyCapFor(const store::Profile& number, base::Time now) const {
  if (WarmupDays <= 0 || base::IsZero(number.CreatedAt)) return DailyCap;
  auto age = std::chrono::duration_cast<std::chrono::hours>(now - number.CreatedAt).count() / 24;
  if (age < WarmupDays) return std::min<int64_t>(DailyCap, 30 * (age + 1));
  return DailyCap;
}

namespace {

// Every stored setting with its JSON key, in the order the JSON form lists them; the
// JSON is written and read from this one list so the two can never disagree.
using FieldPtr = std::variant<std::string Settings::*, int64_t Settings::*, std::optional<bool> Settings::*>;
struct Field {
  const char* key;
  FieldPtr ptr;
};
// Keys must be lower case, because ApplyJSON lowers the incoming key before comparing. A new
// number setting also needs its default in Defaults and withDefaults.
constexpr Field kFields[] = {
    {"level", &Settings::Level},
    {"daily_cap", &Settings::DailyCap},
    {"per_minute", &Settings::PerMinute},
    {"delay_min_s", &Settings::DelayMinS},
    {"delay_max_s", &Settings::DelayMaxS},
    {"long_every_min", &Settings::LongEveryMin},
    {"long_every_max", &Settings::LongEveryMax},
    {"long_pause_min_s", &Settings::LongPauseMinS},
    {"long_pause_max_s", &Settings::LongPauseMaxS},
    {"same_recipient_s", &Settings::SameRecipientS},
    {"quiet_on", &Settings::QuietOn},
    {"quiet_start", &Settings::QuietStart},
    {"quiet_end", &Settings::QuietEnd},
    {"warmup_days", &Settings::WarmupDays},
    {"breaker_failures", &Settings::BreakerFailures},
    {"invalid_days", &Settings::InvalidDays},
};

// Merges several lambdas into one callable, so std::visit can pick the one matching the field's
// type.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// A JSON number that fits a whole 64-bit integer (as Go decodes into an int field).
bool AsInt(const json& v, int64_t& out) {
  // True for signed and unsigned integers but not for floats, so 3.0 is refused. Unsigned values
  // above INT64_MAX are turned away here because get<int64_t> would wrap them.
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = v.get<int64_t>();
    return true;
  }
  return false;
}

// Sets one field from a JSON value; false when the value has the wrong type. null
// leaves a text or a number as it was and clears quiet_on.
bool Apply(Settings& s, FieldPtr ptr, const json& v) {
  return std::visit(Overload{
                        [&](std::string Settings::*f) {
                          if (v.is_null()) return true;
                          if (!v.is_string()) return false;
                          s.*f = v.get<std::string>();
                          return true;
                        },
                        [&](int64_t Settings::*f) { return v.is_null() || AsInt(v, s.*f); },
                        [&](std::optional<bool> Settings::*f) {
                          if (v.is_null()) {
                            (s.*f).reset();
                          } else if (v.is_boolean()) {
                            s.*f = v.get<bool>();
                          } else {
                            return false;
                          }
                          return true;
                        },
                    },
                    ptr);
}

}  // namespace

ojson Settings::ToJSON() const {
  ojson j;
  for (const Field& f : kFields) {
    // The non-template lambda wins over the generic one for quiet_on, which lets an unset value be
    // written as null. Text and numbers take the generic path.
    std::visit(Overload{
                   [&](std::optional<bool> Settings::*b) {
                     j[f.key] = (this->*b).has_value() ? ojson(*(this->*b)) : ojson(nullptr);
                   },
                   [&](auto m) { j[f.key] = this->*m; },
               },
               f.ptr);
  }
  return j;
}

// Unknown keys are ignored, and a value of the wrong type makes the result false without stopping
// the rest. Fields applied by then stay changed, so a caller wanting all or nothing should apply
// to a copy.
bool Settings::ApplyJSON(const json& obj) {
  if (!obj.is_object()) return false;
  bool ok = true;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // Keys match regardless of ASCII case. Two spellings of one key are applied in the object's
    // sorted order, where capitals come first: with "DAILY_CAP": 5 and "daily_cap": 9 the result
    // is 9.
    std::string k = base::ToLowerASCII(it.key());
    for (const Field& f : kFields) {
      if (k == f.key) {
        if (!Apply(*this, f.ptr, it.value())) ok = false;
        break;
      }
    }
  }
  return ok;
}

// Uses the same keys as the stored settings, but the delays and long pauses here are already
// scaled and may be fractional, so this output shouldn't be fed back into ApplyJSON.
ojson Effective::ToJSON() const {
  ojson j;
  j["level"] = Level;
  j["daily_cap"] = DailyCap;
  j["per_minute"] = PerMinute;
  j["delay_min_s"] = DelayMinS;
  j["delay_max_s"] = DelayMaxS;
  j["long_every_min"] = LongEveryMin;
  j["long_every_max"] = LongEveryMax;
  j["long_pause_min_s"] = LongPauseMinS;
  j["long_pause_max_s"] = LongPauseMaxS;
  j["same_recipient_s"] = SameRecipientS;
  return j;
}

ojson View::ToJSON() const {
  ojson j;
  j["paused"] = Paused;
  j["reason"] = Reason;
  j["sent_today"] = SentToday;
  j["daily_cap"] = DailyCap;
  j["sent_last_minute"] = SentMinute;
  j["per_minute"] = PerMinute;
  j["failures"] = Failures;
  j["quiet_now"] = QuietNow;
  // A zero time means no next send is set and is written as null, not as a date.
  j["next_send_at"] = base::IsZero(NextSendAt) ? ojson(nullptr) : ojson(base::FormatRFC3339(NextSendAt));
  j["restricted"] = Restriction;
  j["holding"] = Holding;
  return j;
}

}  // namespace velqor::safety
