// Regular-expression helpers over RE2 (Go's syntax), for code that already holds a
// compiled pattern.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace base {

// What a replacement appends to out for one match: groups[0] is the whole match,
// groups[i] the pattern's i-th group ("" when it took no part).
using MatchReplacer = std::function<void(std::string& out, std::span<const std::string_view> groups)>;

// text with every non-overlapping match of re, left to right, replaced by what replace
// appends for it, as Go's ReplaceAll: an empty match right after a match is skipped, and
// after an empty match the byte that follows is copied, so the search always moves on.
std::string ReplaceMatches(std::string_view text, const re2::RE2& re, const MatchReplacer& replace);

}  // namespace base
