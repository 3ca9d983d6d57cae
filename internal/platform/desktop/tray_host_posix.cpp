#include "internal/platform/desktop/desktop.h"

namespace velqor::platform {

std::unique_ptr<TrayHost> NewSystemTrayHost() { return NewFileTrayHost(); }

}  // namespace velqor::platform
