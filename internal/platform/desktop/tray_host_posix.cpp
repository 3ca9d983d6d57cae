#include <cstdlib>

#include "internal/platform/desktop/desktop.h"

namespace velqor::platform {

// Without a notification area the file host stands in for it, in the folder that
// VELQOR_TRAY_DIR names (a developer's or a test's), else the runtime folder.
std::unique_ptr<TrayHost> NewSystemTrayHost() {
  const char* dir = std::getenv("VELQOR_TRAY_DIR");
  return NewFileTrayHost(dir && *dir ? std::filesystem::path(dir) : std::filesystem::path());
}

}  // namespace velqor::platform
