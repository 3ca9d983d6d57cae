/*
 * Turns decimal text into 64-bit numbers, digit by digit. After an overflow both parsers stop
 * adding but keep scanning, so a later bad character is reported as such and not as a range error.
 */
#include "corvimbel/types/decimal.h"

#include <limits>
#include <string>

namespace corvimbel::types {

base::Result<int64_t> ParseDecimal(std::string_view s) {
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return base::Fail(base::Quote(s) + " is not a whole number");
  uint64_t v = 0;
  bool overflow = false;
  for (char c : d) {
    if (c < '0' || c > '9') return base::Fail(base::Quote(s) + " is not a whole number");
    if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
    if (!overflow) v = v * 10 + uint64_t(c - '0');
  }
  // The negative side reaches one further: "-9223372036854775808" is accepted, the same digits
  // without the sign are not.
  uint64_t limit = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  if (overflow || v > limit) return base::Fail(base::Quote(s) + " is out of the range of a signed 64-bit number");
  return neg ? int64_t(0 - v) : int64_t(v);
}

base::Result<uint64_t> ParseUnsignedDecimal(std::string_view s) {
  if (s.empty()) return base::Fail(base::Quote(s) + " is not a whole number without a sign");
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return base::Fail(base::Quote(s) + " is not a whole number without a sign");
    // The bound depends on the digit: after 1844674407370955161 a 5 still fits, giving the
    // greatest 64-bit value, and a 6 overflows.
    if (v > (std::numeric_limits<uint64_t>::max() - uint64_t(c - '0')) / 10) overflow = true;
    if (!overflow) v = v * 10 + uint64_t(c - '0');
  }
  if (overflow) return base::Fail(base::Quote(s) + " is out of the range of an unsigned 64-bit number");
  return v;
}

}  // namespace corvimbel::types
