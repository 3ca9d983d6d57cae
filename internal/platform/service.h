// The service control manager. On Windows the system's own (a manager's root is not
// used there), with the standard dispatcher; Query gives the manager's state code,
// which may also be 5 to 7 (continuing, pausing, paused). Elsewhere a service is a
// record in a service database folder plus a detached process with its pid; the
// process started by this manager knows it (StartedByServiceManager) and reports its
// state back through the record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/error.h"

namespace velqor::platform {

enum class ServiceState { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };
enum class ServiceControl { Stop, Shutdown, Interrogate, Other };
enum class StartType { Automatic, Manual, Disabled };

struct ServiceConfig {
  std::string DisplayName;
  std::string Description;
  std::string BinaryPathName;  // the command line: program file and arguments
  StartType Start = StartType::Automatic;
};

struct RecoveryActions {
  std::vector<int> RestartDelaysSeconds;  // one entry per failure, in order
  int ResetPeriodSeconds = 0;
};

extern const base::Error ErrServiceDoesNotExist;    // "The specified service does not exist as an installed service."
extern const base::Error ErrServiceExists;          // "The specified service already exists."
extern const base::Error ErrServiceAlreadyRunning;  // "An instance of the service is already running."
extern const base::Error ErrServiceNotActive;       // "The service has not been started."

class ServiceManager {
 public:
  explicit ServiceManager(std::filesystem::path root);
  // The system's service control manager. The stand-in of other systems keeps its
  // records in the folder named by VELQOR_SERVICE_ROOT, else in "services" beside the
  // registry root; tests that own their records construct one on a root instead.
  static ServiceManager Connect();

  bool Exists(const std::string& name) const;
  base::Status Create(const std::string& name, const ServiceConfig& cfg) const;
  base::Result<ServiceConfig> Config(const std::string& name) const;
  base::Status UpdateConfig(const std::string& name, const ServiceConfig& cfg) const;
  base::Status SetRecoveryActions(const std::string& name, const RecoveryActions& r) const;
  base::Result<RecoveryActions> Recovery(const std::string& name) const;
  // Starts the command line as a detached process.
  base::Status Start(const std::string& name) const;
  // Asks the running service to stop (the stop control).
  base::Status Stop(const std::string& name) const;
  base::Result<ServiceState> Query(const std::string& name) const;
  // Removes the record; a running service is left running, as a deleted service would be.
  base::Status Delete(const std::string& name) const;

  const std::filesystem::path& Root() const { return root_; }

 private:
  std::filesystem::path File(const std::string& name) const;
  std::filesystem::path root_;
};

// True when this process was started by the service manager.
bool StartedByServiceManager();

// Whether the system starts by itself what setup registers: an automatic service at
// boot and again after a failure, and the start-up entries at sign-in. True on
// Windows; the stand-in here starts a service only when asked to, and nothing reads
// the start-up entries.
bool StartsRegisteredPrograms();

// Runs the service dispatcher: calls execute with the control requests (a termination
// signal arrives as Stop) and a reporter of states, and records the states for the
// manager. Returns when execute returns.
using ServiceExecute =
    std::function<std::pair<bool, uint32_t>(const std::vector<std::string>& args, base::Chan<ServiceControl>& requests,
                                            const std::function<void(ServiceState, bool accepts_stop)>& report)>;
base::Status RunServiceDispatcher(const std::string& name, const ServiceExecute& execute);

}  // namespace velqor::platform
