/*
 * Carries out administration commands written in Windows form on a POSIX system.
 * SystemCommandRunner::Run records the command, then chooses by the tool's file name: icacls
 * becomes a chmod, net becomes a Samba usershare call, and other tools are looked up in fixed
 * system folders. RunProgram starts the real programs, gathers their output and reports a failure
 * as text such as "exit status 2"; the translated commands use the same form, so a caller can
 * treat both alike. RunElevated stands apart from this and starts a program only if the process is
 * already root.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/strings.h"
#include "internal/platform/cmdline.h"
#include "internal/platform/desktop/desktop.h"
#include "internal/platform/process.h"

extern char** environ;

namespace velqor::platform {

namespace fs = std::filesystem;

namespace {

// Gives the path to execute, or an empty string when there is none. A name with a slash is only
// checked, not searched for; other names are tried in the PATH folders in order and the first
// match wins.
std::string LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0 ? program : "";
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The comparison includes the size so that an empty last entry counts: with "/bin:" start
  // reaches 5, the size, and the empty folder found there is read as ".".
  while (start <= p.size()) {
    size_t colon = p.find(':', start);
    std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    std::string full = dir;
    full += '/';
    full += program;
    if (::access(full.c_str(), X_OK) == 0) return full;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

// Reduces the access list to mode bits: 0755 when an argument after the folder starts with the
// Users SID and a colon, otherwise 0700. The mode of the folder itself is set, and its contents
// are not visited.
CommandOutcome Icacls(const std::vector<std::string>& args) {
  CommandOutcome r;
  if (args.empty()) {
    r.err = base::Error("exit status 87");
    r.output = "Invalid parameter";
    return r;
  }
  bool users = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].rfind("*S-1-5-32-545:", 0) == 0) users = true;
  }
  const std::string& folder = args[0];
  if (::chmod(folder.c_str(), users ? 0755 : 0700) != 0) {
    r.err = base::Error("exit status 2");
    r.output = folder + ": " + std::generic_category().message(errno) +
               "\nSuccessfully processed 0 files; Failed processing 1 files";
    return r;
  }
  r.output = "processed file: " + folder + "\nSuccessfully processed 1 files; Failed processing 0 files";
  return r;
}

// "net share NAME=FOLDER /GRANT:Everyone,CHANGE /REMARK:..." and "net share NAME
// /delete /y" through Samba's user shares.
CommandOutcome NetShare(const std::vector<std::string>& args) {
  CommandOutcome r;
  std::string net = SystemToolPath("net");
  if (net.empty()) {
    r.err = base::Error("exit status 2");
    r.output = "network shares need Samba's \"net\" command, which is not installed (install the samba package)";
    return r;
  }
  if (args.size() < 2 || args[0] != "share") {
    r.err = base::Error("exit status 1");
    r.output = "The syntax of this command is incorrect.";
    return r;
  }
  const std::string& spec = args[1];
  bool del = false;
  std::string remark, grant;
  for (size_t i = 2; i < args.size(); ++i) {
    // Switches are matched in lower case, but the values are cut from the original argument so
    // that the remark and the account keep their case. Unknown switches, such as /y, are ignored.
    std::string lower = base::ToLowerASCII(args[i]);
    if (lower == "/delete") del = true;
    if (lower.rfind("/remark:", 0) == 0) remark = args[i].substr(8);
    if (lower.rfind("/grant:", 0) == 0) grant = args[i].substr(7);
  }
  if (del) return RunProgram(net, {"usershare", "delete", spec});
  auto eq = spec.find('=');
  if (eq == std::string::npos) {
    r.err = base::Error("exit status 1");
    r.output = "The syntax of this command is incorrect.";
    return r;
  }
  // "Everyone,CHANGE" becomes "Everyone:F" and "Everyone,READ" becomes "Everyone:R". Without a
  // comma in the grant this default stays.
  std::string acl = "Everyone:F";
  if (auto comma = grant.rfind(','); comma != std::string::npos) {
    std::string right = grant.substr(comma + 1);
    acl = grant.substr(0, comma) + (right == "READ" ? ":R" : ":F");
  }
  return RunProgram(net, {"usershare", "add", spec.substr(0, eq), spec.substr(eq + 1), remark, acl, "guest_ok=n"});
}

}  // namespace

CommandOutcome RunProgram(const std::string& program, const std::vector<std::string>& args) {
  CommandOutcome r;
  std::string full = LookPath(program);
  if (full.empty()) {
    r.err = base::Error("exec: " + base::Quote(program) + ": executable file not found in $PATH");
    return r;
  }
  int pfd[2];
  // Close-on-exec keeps the pipe's own descriptors out of the started program; the copies that the
  // dup2 actions place on 1 and 2 do not carry the flag.
  if (::pipe2(pfd, O_CLOEXEC) != 0) {
    r.err = base::Error(std::generic_category().message(errno));
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pfd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pfd[1], 2);
  std::vector<std::string> all = {full};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(all.size() + 1);
  // The pointers lead into the strings of all, which must stay alive and unchanged until
  // posix_spawn has returned.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, full.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pfd[1]);
  // posix_spawn returns its error number instead of setting errno, so the message is made from rc.
  if (rc != 0) {
    ::close(pfd[0]);
    r.err = base::Error(std::generic_category().message(rc));
    return r;
  }
  char buf[4096];
  ssize_t n;
  // The output is read to its end before waitpid, since a child that fills the pipe would block
  // while this process waited for it. The end is seen only once no write end is open, which is why
  // the parent's own was closed above.
  while ((n = ::read(pfd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) r.output.append(buf, static_cast<size_t>(n));
  }
  ::close(pfd[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) != 0) r.err = base::Error("exit status " + std::to_string(WEXITSTATUS(st)));
  if (WIFSIGNALED(st)) {
    // sigdescr_np is strsignal's text without its shared buffer.
    const char* what = sigdescr_np(WTERMSIG(st));
    r.err = base::Error(std::string("signal: ") + (what ? what : "Unknown signal " + std::to_string(WTERMSIG(st))));
  }
  return r;
}

std::string SystemToolPath(const std::string& tool) {
  // A path is handed back unchecked; in Run, the LookPath call inside RunProgram then tests
  // whether it can be executed.
  if (tool.find('/') != std::string::npos) return tool;
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string full = std::string(dir) + "/" + tool;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

CommandOutcome SystemCommandRunner::Run(const std::string& tool, const std::vector<std::string>& args) {
  Record(tool, args);
  // Folder and letter case do not matter for the choice: "/usr/bin/NET.exe" also ends up in
  // NetShare.
  std::string name = base::ToLowerASCII(fs::path(tool).filename().string());
  if (name == "icacls" || name == "icacls.exe") return Icacls(args);
  if (name == "net" || name == "net.exe") return NetShare(args);
  // Like the Windows form: the system's tool, never one found along the search path.
  std::string program = SystemToolPath(tool);
  if (program.empty()) {
    CommandOutcome r;
    r.err =
        base::Error("exec: " + base::Quote(tool) + ": executable file not found in /usr/sbin, /usr/bin, /sbin or /bin");
    return r;
  }
  return RunProgram(program, args);
}

// Knows just these four SIDs; any other text fails with the same message as the Windows form.
base::Result<std::string> AccountName(const std::string& sid) {
  if (sid == "S-1-5-18") return std::string("SYSTEM");
  if (sid == "S-1-5-32-544") return std::string("Administrators");
  if (sid == "S-1-5-32-545") return std::string("Users");
  if (sid == "S-1-1-0") return std::string("Everyone");
  return base::Fail(base::Error("No mapping between account names and security IDs was done."));
}

base::Status RunElevated(const std::string& program, const std::string& params) {
  if (::geteuid() != 0) {
    return base::Fail(
        base::Error("this system has no elevation prompt; run the command again as root (for example with sudo)"));
  }
  // The parameters arrive as one line in Windows quoting and are split back into a list, so that
  // --dir "a b" reaches the program as two arguments.
  auto started = StartDetached(program, SplitCommandLine(params));
  if (!started) return base::Fail(started.error());
  return base::Ok();
}

}  // namespace velqor::platform
