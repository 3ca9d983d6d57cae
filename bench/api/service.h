// The real service (`velqor service -fake`) as a child of an API benchmark: on a data
// folder and a registry root of its own, its console appended to a file, and reached
// through the port and secret it publishes in its registry key.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "internal/platform/process.h"
#include "internal/platform/registry.h"

namespace velqor::bench {

class FakeService {
 public:
  struct Options {
    std::filesystem::path Data;              // its data folder
    std::filesystem::path RegistryRoot;      // where its registry lives
    std::string Key;                         // its key under HKCU, e.g. "Software\\VelqorBench"
    std::filesystem::path Console;           // its standard output and error
    std::chrono::milliseconds Wait{10'000};  // for the port to be published
    // When above 0, the service starts with this soft limit of open files (the
    // usual 1,024 of a login), and with the hard limit at the same value when
    // HardToo is set, instead of the benchmark's own limits.
    int OpenFiles = 0;
    bool HardToo = false;
  };

  // Starts the service and waits until it has published its port and secret; null
  // (with the reason on standard error) when it could not be started or published
  // nothing in time.
  static std::unique_ptr<FakeService> Start(const Options& o) {
    platform::SpawnOptions spawn;
    spawn.Program = VELQOR_PROGRAM;
    spawn.Args = {"service",  "-fake", "-data", o.Data.string(), "-registry", "HKCU\\" + o.Key,
                  "-no-drop", "-port", "0"};
    if (o.OpenFiles > 0) {
      // The shell sets the limits and then becomes the service (same process id).
      std::vector<std::string> args = {"-c",
                                       std::string("ulimit ") + (o.HardToo ? "-n " : "-S -n ") +
                                           std::to_string(o.OpenFiles) + " && exec \"$0\" \"$@\"",
                                       spawn.Program};
      args.insert(args.end(), spawn.Args.begin(), spawn.Args.end());
      spawn.Program = "/bin/sh";
      spawn.Args = std::move(args);
    }
    spawn.Env = {{"VELQOR_REGISTRY_ROOT", o.RegistryRoot.string()}};
    spawn.Output = o.Console;
    spawn.NewSession = false;  // an interrupt of the benchmark reaches the service too
    auto pid = platform::Spawn(spawn);
    if (!pid) {
      std::fprintf(stderr, "%s\n", pid.error().What().c_str());
      return nullptr;
    }
    std::unique_ptr<FakeService> s(new FakeService(*pid));
    platform::Registry reg(o.RegistryRoot);
    auto until = std::chrono::steady_clock::now() + o.Wait;
    while (s->port_ == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      auto p = reg.GetInteger(platform::Hive::CurrentUser, o.Key, "Port");
      auto k = reg.GetString(platform::Hive::CurrentUser, o.Key, "Secret");
      if (p && k && base::HexDecode(*k, s->secret_)) s->port_ = static_cast<int>(*p);
    }
    if (s->port_ == 0) {
      std::fprintf(stderr, "the service did not publish its port\n");
      return nullptr;
    }
    return s;
  }

  // Ends the service (SIGTERM) and waits for it.
  ~FakeService() {
    ::kill(pid_, SIGTERM);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int Pid() const { return pid_; }
  int Port() const { return port_; }
  const std::string& Secret() const { return secret_; }

 private:
  explicit FakeService(int pid) : pid_(pid) {}
  int pid_;
  int port_ = 0;
  std::string secret_;
};

}  // namespace velqor::bench
