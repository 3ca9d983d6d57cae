/*
 * Supplies the exact comparison Within applies to each element, so "In" and "in" differ.
 */
#include "internal/platform/paths.h"

namespace velqor::platform {

bool SameElement(const std::string& a, const std::string& b) { return a == b; }

bool RootedPathIsAbsolute() { return true; }

}  // namespace velqor::platform
