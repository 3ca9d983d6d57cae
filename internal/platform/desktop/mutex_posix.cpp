/*
 * Builds the named mutex from an flock on a file in the user's runtime folder, and also waits for
 * processes and finds this program's file. A mutex is held as long as the descriptor in its
 * NamedMutex stays open. The lock files are not deleted, so neither a file's presence nor the id
 * in it means anything unless the file is locked; that is why Holder asks Held first.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "internal/platform/desktop/desktop.h"
#include "internal/platform/process.h"

namespace velqor::platform {

namespace fs = std::filesystem;

fs::path RuntimeDir() {
  fs::path dir;
  // A variable that is set but empty counts as unset.
  if (const char* v = std::getenv("VELQOR_RUNTIME_DIR"); v && *v) {
    dir = v;
  } else if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) {
    dir = x;
  } else {
    dir = fs::path("/tmp") / ("velqor-" + std::to_string(::getuid()));
  }
  std::error_code ec;
  // A folder that already exists keeps its mode. A failure to create it is not reported here; it
  // shows when Create cannot open its file.
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
  }
  return dir;
}

const base::Error ErrAlreadyExists("Cannot create a file when that file already exists.");

namespace {

// "Local\VelqorTray" and "Global\VelqorTray" both name a file "VelqorTray.lock": the
// runtime folder is already the user's own.
fs::path LockFile(const std::string& name) {
  std::string base = name;
  if (auto bs = base.rfind('\\'); bs != std::string::npos) base = base.substr(bs + 1);
  // A slash would lead into another folder and a null would cut the path short: "Local\a/b"
  // becomes "a_b.lock".
  for (auto& c : base) {
    if (c == '/' || c == '\0') c = '_';
  }
  return RuntimeDir() / (base + ".lock");
}

}  // namespace

NamedMutex::~NamedMutex() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

base::Result<std::unique_ptr<NamedMutex>> NamedMutex::Create(const std::string& name) {
  fs::path f = LockFile(name);
  // There is no O_TRUNC here, because a creator that is then refused would wipe the holder's id.
  int fd = ::open(f.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return base::Fail(
        base::Error(std::string("cannot create the mutex ") + name + ": " + std::generic_category().message(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Kept because close may change errno.
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return base::Fail(ErrAlreadyExists);
    return base::Fail(
        base::Error(std::string("cannot create the mutex ") + name + ": " + std::generic_category().message(e)));
  }
  // The holder's id, for Holder; the lock stays whether or not it can be written.
  const std::string pid = std::to_string(::getpid());
  // Emptied first, or a shorter id would keep the old tail: 678 written over 12345 would read as
  // 67845.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return std::unique_ptr<NamedMutex>(new NamedMutex(fd));
}

int NamedMutex::Holder(const std::string& name) {
  if (!Held(name)) return 0;
  int fd = ::open(LockFile(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  char* end = nullptr;
  long pid = std::strtol(buf, &end, 10);
  // Text without leading digits, or a number outside the range of int, counts as unknown.
  if (end == buf || pid <= 0 || pid > INT32_MAX) return 0;
  return static_cast<int>(pid);
}

bool NamedMutex::Held(const std::string& name) {
  fs::path f = LockFile(name);
  int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = false;
  // A shared lock fails against the holder's exclusive one but not against another caller asking
  // the same at that moment.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    held = errno == EWOULDBLOCK;
  } else {
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
  return held;
}

bool WaitForProcess(int pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return true;
  auto gone = [pid] {
    // Signal 0 sends nothing and just tests for the process. EPERM means it exists under another
    // account, so the check goes on.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // A process that ended but was not yet reaped by its parent counts as ended.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = std::fopen(path, "r");
    if (!f) return true;
    char buf[512];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // The program's name stands in parentheses and may contain some itself, so the state letter is
    // looked for after the last one: "12 (a) b) Z" gives Z.
    const char* close = std::strrchr(buf, ')');
    return close && close[1] == ' ' && close[2] == 'Z';
  };
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The process is checked before the deadline, so even a zero timeout looks once; a wait may
  // overrun by about one 20 ms sleep.
  while (!gone()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

base::Result<std::string> CurrentProgramFile() {
  auto exe = Executable();
  if (!exe) return exe;
  static const std::string deleted = " (deleted)";
  std::string p = *exe;
  // Linux adds this ending to the path of a running program whose file was removed or replaced:
  // "/opt/x (deleted)" becomes "/opt/x".
  if (p.size() > deleted.size() && p.compare(p.size() - deleted.size(), deleted.size(), deleted) == 0) {
    p.resize(p.size() - deleted.size());
  }
  return p;
}

}  // namespace velqor::platform
