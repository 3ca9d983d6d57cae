/*
 * Turns SIGINT and SIGTERM into the cancelling of a context by way of a pipe. The signal handler
 * writes a 1, and a watcher thread blocked on the read end cancels the context. The release
 * function writes a 0 to the same pipe, so one blocking read wakes for both. The pipe is shared by
 * the whole process and replaced on each call.
 */
#include "internal/platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace velqor::platform {

namespace {
int pipe_fds[2] = {-1, -1};

// Cancelling is left to the watcher because a handler may only make async-signal-safe calls, and
// write is one.
void OnSignal(int) {
  char c = 1;
  if (pipe_fds[1] >= 0) (void)!::write(pipe_fds[1], &c, 1);
}
}  // namespace

std::pair<base::Context, std::function<void()>> NotifyInterrupt(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  static std::mutex mu;
  std::lock_guard<std::mutex> g(mu);
  // A fresh pipe per use, so nothing a previous use left behind is read again.
  if (pipe_fds[0] >= 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    pipe_fds[0] = pipe_fds[1] = -1;
  }
  // Without a pipe no handler is installed; the caller's function then merely cancels the context.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {ctx, cancel};
  int rfd = pipe_fds[0], wfd = pipe_fds[1];
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread watcher([cancel = cancel, stop, rfd] {
    char c;
    while (!stop->load()) {
      ssize_t n = ::read(rfd, &c, 1);
      if (n == 1 && c == 1) {
        cancel();
        return;
      }
      if (n == 1 && c == 0) return;  // released
      if (n <= 0 && errno != EINTR) return;
    }
  });
  auto th = std::make_shared<std::thread>(std::move(watcher));
  auto release = [th, stop, cancel = cancel, wfd] {
    // The first release joins the thread, so a repeated call ends here.
    if (!th->joinable()) return;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGINT, &dfl, nullptr);
    ::sigaction(SIGTERM, &dfl, nullptr);
    stop->store(true);
    // The flag alone cannot wake a blocked read; this byte does.
    char c = 0;
    (void)!::write(wfd, &c, 1);
    th->join();
    cancel();
  };
  return {ctx, release};
}

}  // namespace velqor::platform
