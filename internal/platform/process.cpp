/*
 * Starts detached programs by a double fork that reports back over a pipe, and answers questions
 * about processes from /proc. OpenBrowser is a thin layer over StartDetached and passes its error
 * on.
 */
#include "internal/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace velqor::platform {

namespace fs = std::filesystem;

base::Result<int> StartDetached(const std::string& program, const std::vector<std::string>& args) {
  int pfd[2];
  // Close-on-exec makes a successful exec close the program's write end, so the parent reads end
  // of file instead of an error code.
  if (::pipe2(pfd, O_CLOEXEC) != 0) return base::Fail(base::Error(std::strerror(errno)));
  pid_t child = ::fork();
  if (child < 0) return base::Fail(base::Error(std::strerror(errno)));
  if (child == 0) {
    ::setsid();
    // The second fork leaves the program without its parent once the middle process exits, so this
    // process never has to reap it; not leading the session, it cannot gain a controlling terminal
    // by opening one.
    pid_t grand = ::fork();
    if (grand != 0) {
      if (grand > 0) (void)!::write(pfd[1], &grand, sizeof grand);
      _exit(0);
    }
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(program.c_str(), argv.data());
    int e = errno;
    // Sent negated to tell it from a process id: errno 2 travels as -2 and the parent turns it
    // back for strerror.
    int neg = -e;
    (void)!::write(pfd[1], &neg, sizeof neg);
    _exit(127);
  }
  ::close(pfd[1]);
  int grand = 0, code = 0;
  ssize_t n = ::read(pfd[0], &grand, sizeof grand);
  ssize_t m = ::read(pfd[0], &code, sizeof code);  // only written when exec failed
  ::close(pfd[0]);
  // Reaps the middle process, which would otherwise stay a zombie.
  int st = 0;
  ::waitpid(child, &st, 0);
  if (n != sizeof grand || grand <= 0) return base::Fail(base::Error("cannot start " + program));
  if (m == sizeof code && code < 0) return base::Fail(base::Error("cannot start " + program + ": " + std::strerror(-code)));
  return grand;
}

base::Status OpenBrowser(const std::string& url) {
  auto r = StartDetached("xdg-open", {url});
  if (!r) return base::Fail(base::Wrap("open the browser", r.error()));
  return base::Ok();
}

bool IsElevated() { return ::geteuid() == 0; }

base::Result<std::vector<ProcessInfo>> ListProcesses() {
  std::vector<ProcessInfo> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Only all-digit names in /proc are processes; this also keeps stoi from throwing on names
    // like "self".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessInfo p;
    p.pid = std::stoi(name);
    std::error_code ec2;
    auto exe = fs::read_symlink(e.path() / "exe", ec2);
    // An unreadable link, as for kernel threads or other users' processes, leaves exe empty but
    // keeps the entry.
    if (!ec2) p.exe = exe.string();
    out.push_back(std::move(p));
  }
  if (ec) return base::Fail(base::Error("cannot list processes: " + ec.message()));
  return out;
}

bool Terminate(int pid) { return ::kill(pid, SIGTERM) == 0; }

base::Result<std::string> Executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(base::Error("cannot find the program file: " + ec.message()));
  return p.string();
}

}  // namespace velqor::platform
