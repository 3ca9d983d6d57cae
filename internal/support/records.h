// Reading the support server's answers into records, the way its JSON is written:
// member names match exactly first, then without regard to letter case; unknown
// members are ignored; null leaves a field as it is; a member of the wrong type makes
// the answer unreadable. Lists that are absent come back empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/support/support.h"

namespace velqor::support {

std::optional<SupportList> decodeList(std::string_view text);
std::optional<SupportThread> decodeThread(std::string_view text);
// The "id" of the answer to opening a ticket (0 when absent).
std::optional<int64_t> decodeNewID(std::string_view text);

}  // namespace velqor::support
