// Where the machine's key lies, the same on every system: the stand-in keeps its key
// there, and Windows, whose system keeps the key itself, names the path for the same
// interface.
#include "base/mutex.h"
#include "base/pathtext.h"
#include "internal/platform/drop/drop.h"
#include "internal/platform/folders.h"

namespace velqor::platform {

namespace {
base::Mutex key_mu;
std::string key_path_override GUARDED_BY(key_mu);
}  // namespace

std::string MachineKeyPath() {
  {
    base::MutexLock lock(key_mu);
    if (!key_path_override.empty()) return key_path_override;
  }
  return base::PathText(base::U8Path(ProgramData()) / "Velqor" / "machine.key");
}

void SetMachineKeyPath(std::string path) {
  base::MutexLock lock(key_mu);
  key_path_override = std::move(path);
}

}  // namespace velqor::platform
