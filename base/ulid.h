// ULIDs: 26 Crockford base-32 characters, 48 bits of milliseconds then 80 random bits.
// Ids made within one millisecond increase, so sorting ids sorts by creation.
#pragma once

#include <string>

#include "base/time.h"

namespace base {

std::string NewULID();
std::string NewULIDAt(Time t);
// The millisecond time an id carries; false when the text is not a ULID.
bool ULIDTime(std::string_view id, Time& out);

}  // namespace base
