#include <windows.h>

#include <condition_variable>
#include <cstdint>

#include "base/mutex.h"
#include "internal/platform/signals.h"

namespace velqor::platform {

namespace {

// The system calls the handler on a thread of its own. One use is watched at a time,
// as with the POSIX signal handlers; a release only undoes its own use.
base::Mutex mu;
std::condition_variable released;
std::function<void()> cancel_current GUARDED_BY(mu);
uint64_t use_id GUARDED_BY(mu) = 0;
bool installed GUARDED_BY(mu) = false;

BOOL WINAPI OnConsoleEvent(DWORD type) {
  base::MutexLock lk(mu);
  if (!cancel_current) return FALSE;  // the default: the process ends
  const uint64_t id = use_id;
  auto cancel = cancel_current;
  lk.Unlock();
  cancel();
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // The process ends as soon as this returns: give the program the few seconds the
    // system allows to finish its orderly stop (it releases when done).
    lk.Lock();
    released.wait_for(lk.Native(), std::chrono::milliseconds(4500),
                      [&]() REQUIRES(mu) { return use_id != id || !cancel_current; });
  }
  return TRUE;
}

}  // namespace

std::pair<base::Context, std::function<void()>> NotifyInterrupt(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  uint64_t id = 0;
  {
    base::MutexLock lk(mu);
    if (!installed) installed = ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != FALSE;
    cancel_current = cancel;
    id = ++use_id;
  }
  auto release = [cancel = cancel, id] {
    {
      base::MutexLock lk(mu);
      if (use_id == id) cancel_current = nullptr;
    }
    released.notify_all();
    cancel();
  };
  return {ctx, release};
}

}  // namespace velqor::platform
