// Small text helpers of the support client: UTF-8 code points, Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velqor::support {

// The next code point of s at i (advancing i); an invalid byte reads as -1 and
// advances by one.
int DecodeRune(std::string_view s, size_t& i);
// The number of code points (an invalid byte counts as one).
size_t RuneCount(std::string_view s);
// The first n code points.
std::string_view FirstRunes(std::string_view s, size_t n);
// s without Unicode white space at either end.
std::string_view TrimSpace(std::string_view s);

}  // namespace velqor::support
