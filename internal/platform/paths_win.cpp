#include "internal/platform/paths.h"

#include "base/strings.h"

namespace velqor::platform {

// Windows compares names without regard to letter case.
bool SameElement(const std::string& a, const std::string& b) { return base::EqualFoldASCII(a, b); }

// A path like "\srv\x" names a file on the current drive, whichever that is.
bool RootedPathIsAbsolute() { return false; }

}  // namespace velqor::platform
