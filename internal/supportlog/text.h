// Text helpers of the support log, private to this package.
#pragma once

#include <string>
#include <string_view>

namespace velqor::supportlog::text {

// One line of the log: control characters and the line and paragraph
// separators become blanks, ill-formed bytes U+FFFD, the ends are trimmed; with
// mask, runs of ten or more digits (and a "+" before them) are masked.
std::string Clean(std::string_view s, bool mask);

// Replaces runs of ten or more ASCII digits, with an optional "+" before them,
// by their Mask.
std::string MaskLongRuns(std::string_view s);

}  // namespace velqor::supportlog::text
