/*
 * Runs services without a system manager: each service is one JSON record in the root folder, and
 * the pid stored there tells whether the service is alive. Writers take a lock file beside the
 * record and replace the record whole, so readers need no lock. Start launches the command line
 * and passes the record's path in the environment; in the child, RunServiceDispatcher reads that
 * path and writes its states back to the same record. Stop sends SIGTERM, which the child's
 * dispatcher hands to the service as a Stop request. Query uses the stored state only while the
 * pid is alive.
 */
#include "internal/platform/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/rand.h"
#include "internal/platform/cmdline.h"
#include "internal/platform/process.h"
#include "internal/platform/registry.h"
#include "internal/platform/signals_posix.h"

namespace velqor::platform {

const base::Error ErrServiceDoesNotExist("The specified service does not exist as an installed service.");
const base::Error ErrServiceExists("The specified service already exists.");
const base::Error ErrServiceAlreadyRunning("An instance of the service is already running.");
const base::Error ErrServiceNotActive("The service has not been started.");

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* kManagedEnv = "VELQOR_SERVICE_MANAGER";
// The path of the record, so the child can report without knowing the manager's root.
constexpr const char* kRecordEnv = "VELQOR_SERVICE_RECORD";

// Holds an exclusive lock for its scope. The lock sits on a separate file because SaveRecord
// replaces the record by rename, and a lock on the record itself would stay with the replaced
// file. flock sets two opens of one file against each other even within one process, so code
// holding this lock calls SaveRecord directly; calling Update there would wait for itself for
// ever.
class FileLock {
 public:
  explicit FileLock(const fs::path& record) {
    fs::path l = record;
    l += ".lock";
    // Without O_CLOEXEC a program started under the lock could inherit the descriptor and keep the
    // lock after this object is gone.
    fd_ = ::open(l.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

base::Result<json> LoadRecord(const fs::path& file) {
  std::ifstream in(file);
  // A record that cannot be opened counts as a service that is not installed; one that opens but
  // does not parse gets its own error below.
  if (!in) return base::Fail(ErrServiceDoesNotExist);
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    return json::parse(ss.str());
  } catch (const json::exception&) {
    return base::Fail(base::Error("the service record " + file.string() + " is damaged"));
  }
}

base::Status SaveRecord(const fs::path& file, const json& j) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // The new text goes to a randomly named file in the same folder and is then renamed over the
  // record, so a reader sees either the old record or the new one, never half of one.
  fs::path tmp = file;
  tmp += ".tmp" + base::HexEncode(base::SecureRandomBytes(4));
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump(1);
    if (!out) return base::Fail(base::Error("Access is denied."));
  }
  ::chmod(tmp.c_str(), 0600);
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return base::Fail(base::Error(std::string("Access is denied: ") + std::generic_category().message(errno)));
  }
  return base::Ok();
}

// The range check comes before the cast: pid 0 means nothing was started, and a number too large
// for an int would otherwise turn into some other process's pid.
bool Alive(int64_t pid) { return pid > 0 && pid <= std::numeric_limits<int>::max() && Running(static_cast<int>(pid)); }

const char* StartName(StartType t) {
  switch (t) {
    case StartType::Automatic:
      return "automatic";
    case StartType::Manual:
      return "manual";
    case StartType::Disabled:
      return "disabled";
  }
  return "automatic";
}

StartType StartFrom(const std::string& s) {
  if (s == "manual") return StartType::Manual;
  if (s == "disabled") return StartType::Disabled;
  // A missing or unknown word reads as automatic, the default of ServiceConfig.
  return StartType::Automatic;
}

const char* StateName(ServiceState s) {
  switch (s) {
    case ServiceState::Stopped:
      return "stopped";
    case ServiceState::StartPending:
      return "start_pending";
    case ServiceState::StopPending:
      return "stop_pending";
    case ServiceState::Running:
      return "running";
  }
  return "stopped";
}

ServiceState StateFrom(const std::string& s) {
  if (s == "start_pending") return ServiceState::StartPending;
  if (s == "stop_pending") return ServiceState::StopPending;
  if (s == "running") return ServiceState::Running;
  return ServiceState::Stopped;
}

// Changes a record in place: lock, load, let f edit, save. The lock has to come before the load,
// or two writers could start from the same text and one change would be lost. When f fails nothing
// is written.
template <class F>
base::Status Update(const fs::path& file, F f) {
  FileLock lock(file);
  auto j = LoadRecord(file);
  if (!j) return base::Fail(j.error());
  if (auto r = f(*j); !r) return r;
  return SaveRecord(file, *j);
}

}  // namespace

ServiceManager::ServiceManager(fs::path root) : root_(std::move(root)) {}

ServiceManager ServiceManager::Connect() {
  if (const char* r = std::getenv("VELQOR_SERVICE_ROOT"); r && *r) return ServiceManager(r);
  return ServiceManager(Registry::DefaultRoot().parent_path() / "services");
}

fs::path ServiceManager::File(const std::string& name) const { return root_ / (name + ".json"); }

bool ServiceManager::Exists(const std::string& name) const { return fs::exists(File(name)); }

base::Status ServiceManager::Create(const std::string& name, const ServiceConfig& cfg) const {
  fs::path f = File(name);
  FileLock lock(f);
  if (fs::exists(f)) return base::Fail(ErrServiceExists);
  // With pid 0 the new service reads as stopped until Start stores a real pid.
  json j{{"name", name},
         {"display_name", cfg.DisplayName},
         {"description", cfg.Description},
         {"command_line", cfg.BinaryPathName},
         {"start", StartName(cfg.Start)},
         {"recovery", {{"restart_delays_s", json::array()}, {"reset_period_s", 0}}},
         {"pid", 0},
         {"state", "stopped"},
         {"exit_code", 0}};
  return SaveRecord(f, j);
}

base::Result<ServiceConfig> ServiceManager::Config(const std::string& name) const {
  auto j = LoadRecord(File(name));
  if (!j) return base::Fail(j.error());
  ServiceConfig c;
  c.DisplayName = j->value("display_name", "");
  c.Description = j->value("description", "");
  c.BinaryPathName = j->value("command_line", "");
  c.Start = StartFrom(j->value("start", ""));
  return c;
}

base::Status ServiceManager::UpdateConfig(const std::string& name, const ServiceConfig& cfg) const {
  // Only the four configuration fields change; pid, state and recovery stay, so a running service
  // can be reconfigured without losing track of it.
  return Update(File(name), [&](json& j) -> base::Status {
    j["display_name"] = cfg.DisplayName;
    j["description"] = cfg.Description;
    j["command_line"] = cfg.BinaryPathName;
    j["start"] = StartName(cfg.Start);
    return base::Ok();
  });
}

base::Status ServiceManager::SetRecoveryActions(const std::string& name, const RecoveryActions& r) const {
  return Update(File(name), [&](json& j) -> base::Status {
    j["recovery"] = {{"restart_delays_s", r.RestartDelaysSeconds}, {"reset_period_s", r.ResetPeriodSeconds}};
    return base::Ok();
  });
}

base::Result<RecoveryActions> ServiceManager::Recovery(const std::string& name) const {
  auto j = LoadRecord(File(name));
  if (!j) return base::Fail(j.error());
  RecoveryActions r;
  const auto& rec = (*j)["recovery"];
  for (const auto& d : rec.value("restart_delays_s", json::array())) r.RestartDelaysSeconds.push_back(d.get<int>());
  r.ResetPeriodSeconds = rec.value("reset_period_s", 0);
  return r;
}

base::Result<ServiceState> ServiceManager::Query(const std::string& name) const {
  auto j = LoadRecord(File(name));
  if (!j) return base::Fail(j.error());
  // A process that died without a last report leaves its old state in the record, so a dead pid
  // overrides it.
  if (!Alive(j->value("pid", int64_t{0}))) return ServiceState::Stopped;
  return StateFrom(j->value("state", "stopped"));
}

base::Status ServiceManager::Start(const std::string& name) const {
  fs::path f = File(name);
  // Held until the pid is saved. A child that reports at once waits in Update for this lock, so
  // its "running" is written after "start_pending" and not overwritten by it.
  FileLock lock(f);
  auto j = LoadRecord(f);
  if (!j) return base::Fail(j.error());
  if (Alive(j->value("pid", int64_t{0}))) return base::Fail(ErrServiceAlreadyRunning);
  auto args = SplitCommandLine(j->value("command_line", ""));
  if (args.empty()) return base::Fail(base::Error("The system cannot find the file specified."));
  SpawnOptions opts;
  opts.Program = args.front();
  // For "/bin/sleep 30" the program is /bin/sleep and the only argument is 30.
  opts.Args.assign(args.begin() + 1, args.end());
  opts.Env = {{kManagedEnv, "1"}, {kRecordEnv, f.string()}};
  opts.Output = root_ / (name + ".out");
  auto pid = Spawn(opts);
  // The record has not been touched yet, so a failed start leaves it as it was.
  if (!pid) return base::Fail(base::Wrap("The service did not start", pid.error()));
  (*j)["pid"] = *pid;
  (*j)["state"] = "start_pending";
  return SaveRecord(f, *j);
}

base::Status ServiceManager::Stop(const std::string& name) const {
  auto j = LoadRecord(File(name));
  if (!j) return base::Fail(j.error());
  int64_t pid = j->value("pid", int64_t{0});
  if (!Alive(pid)) return base::Fail(ErrServiceNotActive);
  // Returns once the signal is sent, not when the process has ended; callers poll Query for that.
  // Alive has ruled out pid 0 and negative numbers, which kill would take as process groups.
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0)
    return base::Fail(base::Error(std::generic_category().message(errno)));
  return base::Ok();
}

base::Status ServiceManager::Delete(const std::string& name) const {
  fs::path f = File(name);
  // Waits for a writer in progress, whose rename could otherwise bring the record back. Later
  // reports from a service still running fail in LoadRecord and do not recreate it.
  FileLock lock(f);
  if (!fs::exists(f)) return base::Fail(ErrServiceDoesNotExist);
  std::error_code ec;
  fs::remove(f, ec);
  if (ec) return base::Fail(base::Error(ec.message()));
  return base::Ok();
}

bool StartedByServiceManager() {
  const char* v = std::getenv(kManagedEnv);
  return v && std::string(v) == "1";
}

bool StartsRegisteredPrograms() { return false; }

base::Status RunServiceDispatcher(const std::string& name, const ServiceExecute& execute) {
  const char* rec = std::getenv(kRecordEnv);
  if (!StartedByServiceManager() || !rec) {
    return base::Fail(base::Error("The service process could not connect to the service controller."));
  }
  fs::path record = rec;
  // Writes the pid along with the state, since Query ignores the state unless the recorded pid is
  // alive. The accepts_stop flag has no place in the record.
  auto report = [&](ServiceState s, bool) {
    (void)Update(record, [&](json& j) -> base::Status {
      j["state"] = StateName(s);
      j["pid"] = ::getpid();
      return base::Ok();
    });
  };
  base::Chan<ServiceControl> requests{base::kUnbounded};
  auto release = RelayInterrupts([&] {
    requests.Send(ServiceControl::Stop);
    return true;
  });
  auto [specific, code] = execute({name}, requests, report);
  (void)specific;
  // Ends the relay while requests still exists, because the callback refers to it.
  release();
  (void)Update(record, [&](json& j) -> base::Status {
    j["state"] = "stopped";
    // The service's own code goes into the record only: a return of {true, 3} stores 3, and the
    // dispatcher still returns Ok.
    j["exit_code"] = code;
    return base::Ok();
  });
  return base::Ok();
}

}  // namespace velqor::platform
