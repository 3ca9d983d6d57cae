// Canonical phone numbers: 8 to 15 ASCII digits, country code first, no "+",
// blanks or punctuation. Queue rows, duplicate checks and idempotency keys all
// use this form, so every way a number reaches the service must go through here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velqor::normalize {

// The one failure of Phone; it carries no detail on purpose (callers show the
// entry that failed, not why).
extern const base::Error ErrInvalidNumber;  // "invalid contact number"

// Keeps the ASCII digits of raw; a 10-digit number gets default_isd in front,
// an 11-digit one starting with the trunk "0" loses it and gets default_isd.
// Anything else is kept as it is. Fails unless the result has 8 to 15 digits.
base::Result<std::string> Phone(std::string_view raw, std::string_view default_isd);

struct RecipientList {
  std::vector<std::string> valid;    // unique canonical numbers, first-seen order
  std::vector<std::string> invalid;  // trimmed entries that failed, repeats kept
};

// A country code as the default for numbers without one: 1 to 4 ASCII digits, the
// first not 0.
bool ValidCountryCode(std::string_view code);

// Splits every text at line feeds, carriage returns, commas and semicolons,
// trims each piece and normalises it with Phone. Never fails.
RecipientList Recipients(const std::vector<std::string>& texts, std::string_view default_isd);

}  // namespace velqor::normalize
