// What the end-to-end tests share: programs started as child processes in a
// temporary root (whose "reg" folder is their registry), and small helpers.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/httpclient.h"

namespace velqor::e2e {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// How a Process starts: the registry root <root>/reg (or none, so a Windows program
// uses its Wine prefix's own hives), variables set on top of this environment, and
// whether standard input is closed.
struct ProcessOptions {
  bool registry_root = true;
  std::vector<std::pair<std::string, std::string>> env;
  bool close_stdin = false;
};

// A program run with its output appended to <root>/<console>; killed when it is still
// running at the end.
class Process {
 public:
  Process(fs::path root, std::vector<std::string> argv, std::string console = "console.txt",
          const ProcessOptions& opts = {})
      : root_(std::move(root)), console_(std::move(console)) {
    fs::create_directories(root_);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (opts.registry_root) {
        ::setenv("VELQOR_REGISTRY_ROOT", (root_ / "reg").c_str(), 1);
      } else {
        ::unsetenv("VELQOR_REGISTRY_ROOT");
      }
      for (const auto& [k, v] : opts.env) ::setenv(k.c_str(), v.c_str(), 1);
      if (opts.close_stdin) ::dup2(::open("/dev/null", O_RDONLY), 0);
      int out = ::open((root_ / console_).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Waits for the process to end; its exit status.
  int Wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string Console() const { return ReadFile(root_ / console_); }

 private:
  fs::path root_;
  std::string console_;
  pid_t pid_ = -1;
};

#ifdef VELQOR_PROGRAM
// `velqor service` with these options.
class Service : public Process {
 public:
  Service(fs::path root, std::vector<std::string> args) : Process(std::move(root), withProgram(std::move(args))) {}

 private:
  static std::vector<std::string> withProgram(std::vector<std::string> args) {
    args.insert(args.begin(), {VELQOR_PROGRAM, "service"});
    return args;
  }
};
#endif

// Polls until pred holds or the limit passes (the processes run on their own clocks,
// so a deadline is the only way to give up); true when it held.
template <class Pred>
bool Eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// A loopback port that was free a moment ago.
inline int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// One request to the control endpoint of velqor-fakewa serve (the "control" address
// of its fakewa.json): the status and the JSON answer; status 0 and {"error": ...}
// when the endpoint did not answer.
inline std::pair<int, nlohmann::json> FakeNetworkCall(const std::string& control, const std::string& method,
                                                      const std::string& path, const std::string& body = "") {
  base::HTTPRequest req;
  req.method = method;
  req.url = control + path;
  req.body = body;
  base::HTTPOptions o;
  o.timeout = std::chrono::seconds(30);
  o.proxy = "none";
  auto r = base::DoHTTP(base::Context::Background(), req, o);
  if (!r) return {0, nlohmann::json{{"error", r.error().What()}}};
  return {r->status, nlohmann::json::parse(r->body, nullptr, false)};
}

}  // namespace velqor::e2e
