// A full disk for a test: the same call on Linux and Windows, so test files need no
// system headers of their own.
#pragma once

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace testenv {

// Runs fn in a child process to which the (existing, empty) folder is a full disk: a
// file system of 4 KiB is mounted on it in a mount namespace of the child's own (and
// a user namespace when the child may not mount otherwise), so nothing outside the
// child sees it and it goes with the child. Answers fn's result, which the child
// exits with, or nullopt where no such disk can be made: on Windows, or where the
// system refuses the namespaces. fn reports by its result alone (0 for success):
// the child ends without running this process's exit handlers.
inline std::optional<int> OnFullDisk(const std::string& folder, const std::function<int()>& fn) {
#ifdef _WIN32
  (void)folder;
  (void)fn;
  return std::nullopt;
#else
  constexpr int kNoDisk = 125;
  std::fflush(nullptr);
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    auto put = [](const char* path, const std::string& text) {
      int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      if (fd < 0) return false;
      const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
      return ok;
    };
    if (::unshare(CLONE_NEWNS) != 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(kNoDisk);
      // This process's own ids stay its ids inside.
      (void)put("/proc/self/setgroups", "deny");
      if (!put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
          !put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
        ::_exit(kNoDisk);
      }
    }
    // Private first, so the mount below reaches no other namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kNoDisk);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4k") != 0) ::_exit(kNoDisk);
    const int code = fn();
    std::fflush(nullptr);
    ::_exit(code == kNoDisk ? 1 : code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status)) return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (WEXITSTATUS(status) == kNoDisk) return std::nullopt;
  return WEXITSTATUS(status);
#endif
}

}  // namespace testenv
