#include "internal/platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/mutex.h"

extern char** environ;

namespace velqor::platform {

namespace fs = std::filesystem;

std::vector<std::string> ProgramArgs(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

namespace {

// Children Spawn started and nobody has waited for yet. Detached programs are still
// our children; they are reaped here, without a thread, whenever another is started
// or one is asked after, so none stays a zombie for long.
base::Mutex spawned_mu;
std::vector<pid_t> spawned GUARDED_BY(spawned_mu);

void ReapEnded() {
  base::MutexLock lock(spawned_mu);
  std::erase_if(spawned, [](pid_t p) {
    int st = 0;
    pid_t r = ::waitpid(p, &st, WNOHANG);
    return r == p || (r < 0 && errno == ECHILD);
  });
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_init(&files);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&files);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t files;
};

}  // namespace

namespace {

// The three standard descriptors of a child: the ones of this process to put in
// place, or -1 for the defaults (no input; output and errors appended to opts.Output).
struct StdFiles {
  int in = -1, out = -1;
  bool err_ours = false;  // standard error stays this process's
};

// Starts the program of opts with the given standard descriptors; the process id.
base::Result<pid_t> SpawnWith(const SpawnOptions& opts, const StdFiles& std_files) {
  std::vector<std::string> all;
  bool search = opts.SearchPath;
#ifndef POSIX_SPAWN_SETSID
  // Without the spawn attribute, the util-linux helper makes the new session and then
  // replaces itself with the program, so the process id stays the program's.
  if (opts.NewSession) {
    all = {"setsid", "--"};
    search = true;
  }
#endif
  all.push_back(opts.Program);
  all.insert(all.end(), opts.Args.begin(), opts.Args.end());
  std::vector<char*> argv;
  argv.reserve(all.size() + 1);
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& [k, v] : opts.Env) replaced = replaced || k == name;
    if (!replaced) env.emplace_back(kv);
  }
  for (const auto& [k, v] : opts.Env) {
    std::string kv = k;
    kv += '=';
    kv += v;
    env.push_back(std::move(kv));
  }
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnSetup s;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
  if (opts.NewSession) flags |= POSIX_SPAWN_SETSID;
#endif
  sigset_t none, every;
  sigemptyset(&none);
  sigfillset(&every);
  ::posix_spawnattr_setsigmask(&s.attr, &none);
  ::posix_spawnattr_setsigdefault(&s.attr, &every);
  ::posix_spawnattr_setflags(&s.attr, flags);
  const std::string out = opts.Output.empty() ? std::string("/dev/null") : opts.Output.string();
  if (std_files.in >= 0) {
    ::posix_spawn_file_actions_adddup2(&s.files, std_files.in, 0);
  } else {
    ::posix_spawn_file_actions_addopen(&s.files, 0, "/dev/null", O_RDONLY, 0);
  }
  if (std_files.out >= 0) {
    ::posix_spawn_file_actions_adddup2(&s.files, std_files.out, 1);
  } else {
    ::posix_spawn_file_actions_addopen(&s.files, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  if (!std_files.err_ours) ::posix_spawn_file_actions_adddup2(&s.files, 1, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // A listening socket or database handle of ours left open in a long-lived child
  // would outlive us (a port that stays taken, a file that stays locked).
  ::posix_spawn_file_actions_addclosefrom_np(&s.files, 3);
#endif
  pid_t pid = 0;
  int rc = search ? ::posix_spawnp(&pid, argv[0], &s.files, &s.attr, argv.data(), envp.data())
                  : ::posix_spawn(&pid, argv[0], &s.files, &s.attr, argv.data(), envp.data());
  if (rc != 0)
    return base::Fail(base::Error("cannot start " + opts.Program + ": " + std::generic_category().message(rc)));
  return pid;
}

}  // namespace

base::Result<int> Spawn(const SpawnOptions& opts) {
  ReapEnded();
  auto pid = SpawnWith(opts, {});
  if (!pid) return base::Fail(pid.error());
  base::MutexLock lock(spawned_mu);
  spawned.push_back(*pid);
  return static_cast<int>(*pid);
}

base::Result<std::unique_ptr<PipedProgram>> PipedProgram::Start(const SpawnOptions& opts) {
  // Our ends are close-on-exec, so no other child started meanwhile holds them open.
  int to[2], from[2];
  if (::pipe2(to, O_CLOEXEC) != 0)
    return base::Fail(base::Error(std::string("pipe: ") + std::generic_category().message(errno)));
  if (::pipe2(from, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(to[0]);
    ::close(to[1]);
    return base::Fail(base::Error(std::string("pipe: ") + std::generic_category().message(e)));
  }
  auto pid = SpawnWith(opts, {.in = to[0], .out = from[1], .err_ours = true});
  ::close(to[0]);
  ::close(from[1]);
  if (!pid) {
    ::close(to[1]);
    ::close(from[0]);
    return base::Fail(pid.error());
  }
  return std::unique_ptr<PipedProgram>(new PipedProgram(*pid, to[1], from[0]));
}

PipedProgram::~PipedProgram() {
  ::close(in_);
  ::close(out_);
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == 0) {
    ::kill(pid_, SIGTERM);
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

base::Status PipedProgram::WriteLine(std::string_view line) {
  std::string data(line);
  data += '\n';
  // A program that has ended makes the write fail with EPIPE; the SIGPIPE that comes
  // with it would end this process, so it is held back on this thread and taken.
  sigset_t pipe_signal, before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  size_t done = 0;
  int err = 0;
  while (done < data.size()) {
    ssize_t n = ::write(in_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (err == EPIPE) {
    const timespec now{};
    while (::sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (err) return base::Fail(base::Error(std::string("write to the program: ") + std::generic_category().message(err)));
  return base::Ok();
}

base::Result<size_t> PipedProgram::readSome(char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(out_, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR)
      return base::Fail(base::Error(std::string("read from the program: ") + std::generic_category().message(errno)));
  }
}

bool Running(int pid) {
  ReapEnded();
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == EPERM;
  // A zombie (another process's ended child) has ended even though it is still listed.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return false;
  return true;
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
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessInfo p;
    p.pid = std::stoi(name);
    std::error_code ec2;
    auto exe = fs::read_symlink(e.path() / "exe", ec2);
    if (!ec2) p.exe = exe.string();
    out.push_back(std::move(p));
  }
  if (ec) return base::Fail(base::Error("cannot list processes: " + ec.message()));
  return out;
}

bool Terminate(int pid) { return ::kill(pid, SIGTERM) == 0; }

int CurrentProcessId() { return static_cast<int>(::getpid()); }

base::Result<std::string> Executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(base::Error("cannot find the program file: " + ec.message()));
  return p.string();
}

}  // namespace velqor::platform
