// Decimal numbers as the protocol writes them in addresses and attributes, with
// errors that say what was wrong with the text.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace corvimbel::types {

// A signed decimal within 64 bits: an optional "+" or "-", then digits only.
base::Result<int64_t> ParseDecimal(std::string_view s);

// An unsigned decimal within 64 bits: digits only.
base::Result<uint64_t> ParseUnsignedDecimal(std::string_view s);

}  // namespace corvimbel::types
