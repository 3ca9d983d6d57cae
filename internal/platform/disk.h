// Free space of the volume that holds a folder.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace velqor::platform {

// All free bytes of the volume (not only what a quota leaves the caller).
base::Result<uint64_t> FreeBytes(const std::string& path);

}  // namespace velqor::platform
