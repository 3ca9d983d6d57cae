/*
 * The parts of a refused lock that the POSIX and Windows versions share.
 */
#include "internal/platform/lock.h"

namespace velqor::platform {

const base::Error ErrLocked("the lock file is held by another process");

std::string HolderLine(std::string_view text) {
  // Without a line break, npos keeps the whole text.
  text = text.substr(0, text.find_first_of("\r\n"));
  return std::string(text.substr(0, 200));
}

}  // namespace velqor::platform
