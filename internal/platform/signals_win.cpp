#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "internal/platform/signals.h"

namespace velqor::platform {

namespace {

// The system calls the handler on a thread of its own. One use is watched at a time,
// as with the POSIX signal handlers; a release only undoes its own use.
std::mutex mu;
std::condition_variable released;
std::function<void()> cancel_current;
uint64_t use_id = 0;
bool installed = false;

BOOL WINAPI OnConsoleEvent(DWORD type) {
  std::unique_lock lk(mu);
  if (!cancel_current) return FALSE;  // the default: the process ends
  const uint64_t id = use_id;
  auto cancel = cancel_current;
  lk.unlock();
  cancel();
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // The process ends as soon as this returns: give the program the few seconds the
    // system allows to finish its orderly stop (it releases when done).
    lk.lock();
    released.wait_for(lk, std::chrono::milliseconds(4500), [&] { return use_id != id || !cancel_current; });
  }
  return TRUE;
}

}  // namespace

std::pair<base::Context, std::function<void()>> NotifyInterrupt(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  uint64_t id = 0;
  {
    std::lock_guard lk(mu);
    if (!installed) installed = ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != FALSE;
    cancel_current = cancel;
    id = ++use_id;
  }
  auto release = [cancel = cancel, id] {
    {
      std::lock_guard lk(mu);
      if (use_id == id) cancel_current = nullptr;
    }
    released.notify_all();
    cancel();
  };
  return {ctx, release};
}

}  // namespace velqor::platform
