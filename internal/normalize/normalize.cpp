/*
 * Reduces phone input to plain digit strings and sorts recipient texts into accepted and refused
 * entries. Recipients cuts and trims each text and hands the non-empty pieces to Phone, whose
 * success or failure picks the list. Nothing is remembered between calls.
 */
#include "internal/normalize/normalize.h"

#include <algorithm>
#include <unordered_set>

#include "base/strings.h"

namespace velqor::normalize {

bool ValidCountryCode(std::string_view code) {
  if (code.empty() || code.size() > 4 || code[0] < '1' || code[0] > '9') return false;
  return std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const base::Error ErrInvalidNumber("invalid contact number");

base::Result<std::string> Phone(std::string_view raw, std::string_view default_isd) {
  std::string digits;
  digits.reserve(raw.size());
  // Only ASCII digits count: bytes of multi-byte UTF-8 sequences are all >= 0x80,
  // so non-ASCII digits can never slip in here.
  for (char c : raw) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  std::string out;
  if (digits.size() == 10) {
    out.assign(default_isd);
    out += digits;
  } else if (digits.size() == 11 && digits[0] == '0') {
    out.assign(default_isd);
    // Copying starts at index 1, which drops the trunk 0: 09876543210 with 91 becomes
    // 919876543210.
    out.append(digits, 1);
  } else {
    out = std::move(digits);
  }
  // Measured after the prefix is added, so ten digits with a four-digit code count as 14 and pass.
  if (out.size() < 8 || out.size() > 15) return base::Fail(ErrInvalidNumber);
  return out;
}

RecipientList Recipients(const std::vector<std::string>& texts, std::string_view default_isd) {
  RecipientList r;
  std::unordered_set<std::string> seen;
  for (const std::string& text : texts) {
    std::string_view rest(text);
    while (true) {
      size_t cut = rest.find_first_of("\n\r,;");
      std::string_view piece = rest.substr(0, cut);
      piece = base::TrimSpace(piece);
      if (!piece.empty()) {
        auto phone = Phone(piece, default_isd);
        if (!phone) {
          r.invalid.emplace_back(piece);
        } else if (seen.insert(*phone).second) {
          // The set took its own copy, so moving the string out here leaves later duplicate checks
          // intact.
          r.valid.push_back(std::move(*phone));
        }
      }
      // Must come before remove_prefix: npos + 1 wraps to 0, and the last piece would be read for
      // ever.
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  return r;
}

}  // namespace velqor::normalize
