// Interrupt handling: a context that ends on Ctrl+C (SIGINT) or a termination request.
#pragma once

#include <functional>
#include <utility>

#include "base/context.h"

namespace velqor::platform {

// Returns a context cancelled at the first interrupt or termination signal, and a
// release function that restores the default handling.
std::pair<base::Context, std::function<void()>> NotifyInterrupt(const base::Context& parent);

}  // namespace velqor::platform
