#include "base/regex.h"

#include <vector>

#include <re2/re2.h>

namespace base {

std::string ReplaceMatches(std::string_view text, const re2::RE2& re, const MatchReplacer& replace) {
  const int n = 1 + re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> found(static_cast<size_t>(n));
  std::vector<std::string_view> groups(static_cast<size_t>(n));
  std::string out;
  out.reserve(text.size());
  re2::StringPiece input(text.data(), text.size());
  size_t pos = 0;
  bool after_match = false;  // pos is where a non-empty match ended
  while (pos <= text.size() && re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, found.data(), n)) {
    size_t start = static_cast<size_t>(found[0].data() - text.data());
    size_t end = start + found[0].size();
    // As Go: an empty match right after a match is no match of its own.
    if (!(found[0].empty() && after_match && start == pos)) {
      for (size_t i = 0; i < groups.size(); ++i) groups[i] = std::string_view(found[i].data(), found[i].size());
      out.append(text.substr(pos, start - pos));
      replace(out, groups);
      pos = end;
    }
    after_match = !found[0].empty();
    if (found[0].empty()) {
      if (pos < text.size()) out += text[pos];
      ++pos;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace base
