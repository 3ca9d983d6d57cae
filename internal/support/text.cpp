/*
 * Walks text one decoded code point at a time through NextRune, so a count or a cut lands only
 * where base::DecodeRune ends a code point.
 */
#include "internal/support/text.h"

#include "base/strings.h"

namespace velqor::support {

namespace {

size_t NextRune(std::string_view s, size_t i) {
  size_t len;
  base::DecodeRune(s, i, len);
  return i + len;
}

}  // namespace

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i = NextRune(s, i);
  return n;
}

std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i = NextRune(s, i);
  return s.substr(0, i);
}

}  // namespace velqor::support
