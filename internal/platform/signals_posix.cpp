#include "internal/platform/signals_posix.h"
#include "base/mutex.h"
#include "internal/platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace velqor::platform {

namespace {
// One pipe for the life of the process: the handler may run on any thread at
// any moment, so the descriptor it writes to is never closed or replaced (a
// closed number could be reused by another file and receive the byte). Both
// ends are non-blocking; a use drains what an earlier one left behind.
std::atomic<int> signal_wfd{-1};
int signal_rfd = -1;

void OnSignal(int) {
  const int saved = errno;
  char c = 1;
  int fd = signal_wfd.load(std::memory_order_relaxed);
  if (fd >= 0) (void)!::write(fd, &c, 1);
  errno = saved;
}

bool OpenPipe() {
  if (signal_rfd >= 0) return true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  signal_rfd = fds[0];
  signal_wfd.store(fds[1]);
  return true;
}

void Drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}
}  // namespace

std::function<void()> RelayInterrupts(std::function<bool()> on_signal) {
  static base::Mutex mu;
  base::MutexLock g(mu);
  if (!OpenPipe()) return [] {};
  const int rfd = signal_rfd, wfd = signal_wfd.load();
  Drain(rfd);  // nothing a previous use left behind is read again
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  std::thread watcher([on_signal = std::move(on_signal), rfd] {
    for (;;) {
      struct pollfd p {
        rfd, POLLIN, 0
      };
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      char c;
      ssize_t n = ::read(rfd, &c, 1);
      if (n == 1 && c == 1) {
        if (on_signal()) continue;
        return;
      }
      if (n == 1 && c == 0) return;  // released
      if (n < 0 && errno != EINTR && errno != EAGAIN) return;
      if (n == 0) return;
    }
  });
  auto th = std::make_shared<std::thread>(std::move(watcher));
  return [th, wfd] {
    if (!th->joinable()) return;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGINT, &dfl, nullptr);
    ::sigaction(SIGTERM, &dfl, nullptr);
    char c = 0;
    (void)!::write(wfd, &c, 1);
    th->join();
  };
}

std::pair<base::Context, std::function<void()>> NotifyInterrupt(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  auto relay = RelayInterrupts([cancel = cancel] {
    cancel();
    return false;
  });
  return {ctx, [relay, cancel = cancel] {
            relay();
            cancel();
          }};
}

}  // namespace velqor::platform
