// Time values and their fixed text forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// A UTC instant with nanosecond precision. The zero value (the Unix epoch) means unset.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

inline bool IsZero(Time t) { return t == Time{}; }
// The wall clock: the system's, moved by the offset below.
Time Now();
// Moves the wall clock Now reads by d from the system's, as a user setting the clock
// or a time sync would (tests; 0 again puts it back). Time-outs do not follow it:
// they run on the steady clock (base/context.h).
void SetWallClockOffset(Duration d);
Time FromUnixMilli(int64_t ms);
int64_t UnixMilli(Time t);
int64_t UnixSeconds(Time t);

// The fixed 24-character UTC form stored in app.db: 2006-01-02T15:04:05.000Z
// (milliseconds cut off, not rounded). The zero time gives "".
std::string FormatDBTime(Time t);
// Reads the form above; "" and anything that does not parse give the zero time.
Time ParseDBTime(std::string_view s);

// RFC 3339 in UTC with the fraction only as far as it is not zero ("...05Z", "...05.1Z").
std::string FormatRFC3339(Time t);
// The same in the local zone with its offset ("2006-01-02T15:04:05.5+05:30").
std::string FormatRFC3339Local(Time t);
// RFC 3339 with an optional fraction and "Z" or an offset; false when it does not parse.
bool ParseRFC3339(std::string_view s, Time& out);

// The local zone, through the C library's zone rules (TZ or /etc/localtime).
struct LocalParts {
  int year, month, day, hour, minute, second, weekday;  // weekday 0 = Sunday
  int64_t nanos;
  int offset_seconds;  // east of UTC
};
LocalParts ToLocal(Time t);
// The instant of a local wall-clock time (the earlier one when the clock repeats).
Time FromLocal(int year, int month, int day, int hour, int minute, int second);
// Local date "2006-01-02".
std::string LocalDate(Time t);

// Go's Duration.String(): "0s", "1.5s", "500ms", "2m0s", "1h0m0s", "-3s".
std::string FormatDuration(Duration d);

}  // namespace base
