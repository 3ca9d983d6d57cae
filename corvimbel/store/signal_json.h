// The JSON record forms in which sessions and sender keys are stored, converted from
// and to the serialised records of libsignal-protocol-c. Keys keep the stored order;
// byte strings are standard padded Base64, absent ones null.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvimbel::store {

// libsignal's serialised session record -> stored JSON, and back.
base::Result<std::string> SessionRecordToJSON(std::string_view serialized);
base::Result<std::string> SessionRecordFromJSON(std::string_view json);
// libsignal's serialised sender-key record -> stored JSON, and back.
base::Result<std::string> SenderKeyRecordToJSON(std::string_view serialized);
base::Result<std::string> SenderKeyRecordFromJSON(std::string_view json);

}  // namespace corvimbel::store
