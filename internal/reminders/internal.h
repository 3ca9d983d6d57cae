// Helpers shared by the reminders' files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "internal/reminders/reminders.h"

namespace velqor::reminders {

// "5-Apr-2024" of a date (UTC, as the report's dates are).
std::string dayText(base::Time t);
// The stored last result; nullopt when it is not a result.
std::optional<Result> resultFromJSON(std::string_view text);

}  // namespace velqor::reminders
