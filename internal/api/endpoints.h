// Helpers of the send, queue and number endpoints (package-internal; tests use them).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/strings.h"
#include "base/time.h"
#include "internal/store/store.h"

namespace velqor::api {

// The text without the white space around it (Unicode, as the add-on's other tools
// read it).
inline std::string trimSpace(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace velqor::api
