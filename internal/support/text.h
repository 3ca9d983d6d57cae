// Counting and cutting text by code points, for the support client's limits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velqor::support {

// The number of code points (a byte that is not UTF-8 counts as one).
size_t RuneCount(std::string_view s);
// The first n code points.
std::string_view FirstRunes(std::string_view s, size_t n);

}  // namespace velqor::support
