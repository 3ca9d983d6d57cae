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
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/httpclient.h"
#include "testing/testenv/wait.h"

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
    // Everything the child needs is made before the fork: the child of a threaded
    // process must not allocate (another thread may have held the allocator's lock at
    // the fork, and the child would wait for it for ever), so it only opens, duplicates
    // and runs the program.
    auto overridden = [&](std::string_view key) {
      if (key == "VELQOR_REGISTRY_ROOT") return true;
      for (const auto& [k, v] : opts.env) {
        if (k == key) return true;
      }
      return false;
    };
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      if (!overridden(kv.substr(0, kv.find('=')))) env_text.emplace_back(kv);
    }
    if (opts.registry_root) env_text.push_back("VELQOR_REGISTRY_ROOT=" + (root_ / "reg").string());
    for (size_t i = 0; i < opts.env.size(); ++i) {
      bool later = false;  // as with setenv one after another, the last value of a name counts
      for (size_t j = i + 1; j < opts.env.size(); ++j) later = later || opts.env[j].first == opts.env[i].first;
      if (!later) env_text.push_back(opts.env[i].first + "=" + opts.env[i].second);
    }
    std::vector<char*> envp;
    envp.reserve(env_text.size() + 1);
    for (auto& kv : env_text) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string console_path = (root_ / console_).string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (opts.close_stdin) ::dup2(::open("/dev/null", O_RDONLY), 0);
      int out = ::open(console_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(args[0], args.data(), envp.data());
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
    if (pid_ <= 0) return -1;  // reaped already: waitpid(-1) would take another child
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // Only while the program is ours: kill(-1) would signal every process of the user.
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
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
bool Eventually(Pred pred, std::chrono::nanoseconds limit = testenv::kWait) {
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
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return 0;
  }
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// A body as JSON, or as its text when it is none: a value that failed to parse cannot
// even be printed in a failure message.
inline nlohmann::json JSONOrText(const std::string& body) {
  auto v = nlohmann::json::parse(body, nullptr, false);
  return v.is_discarded() ? nlohmann::json(body) : v;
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
  return {r->status, JSONOrText(r->body)};
}

}  // namespace velqor::e2e
