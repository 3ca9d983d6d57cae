// Which system this program runs on.
#pragma once

#include <string>

namespace velqor::platform {

// The operating system and processor architecture this program was built for, as
// "os/arch" in the usual short names: "windows/amd64", "linux/amd64", "linux/arm64",
// "darwin/arm64". A system without a short name here reads "unknown".
std::string OSArch();

}  // namespace velqor::platform
