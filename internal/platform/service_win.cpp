/*
 * Puts the service interface on top of the Windows service control manager. The manager methods
 * open a service with just the rights a call needs, make that call and turn the system's error
 * codes into the shared error values. In a service process, RunServiceDispatcher publishes a
 * Dispatch through a global and blocks in the system's dispatcher, which calls ServiceMain; that
 * registers OnControl and runs the caller's execute function. Controls travel from OnControl
 * through the request channel to execute, and states travel back through SetStatus.
 */
#include <windows.h>
// After windows.h:
#include <tlhelp32.h>

#include <cstdlib>
#include <memory>

#include "base/mutex.h"
#include "base/strings.h"
#include "internal/platform/service.h"
#include "internal/platform/win_util.h"

namespace velqor::platform {

const base::Error ErrServiceDoesNotExist("The specified service does not exist as an installed service.");
const base::Error ErrServiceExists("The specified service already exists.");
const base::Error ErrServiceAlreadyRunning("An instance of the service is already running.");
const base::Error ErrServiceNotActive("The service has not been started.");

namespace fs = std::filesystem;

namespace {

// Gives the four expected failures the same error values as on other systems, so callers can test
// them with Is on either; other codes keep the system's own error.
base::Error SvcError(DWORD code) {
  switch (code) {
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return ErrServiceDoesNotExist;
    case ERROR_SERVICE_EXISTS:
      return ErrServiceExists;
    case ERROR_SERVICE_ALREADY_RUNNING:
      return ErrServiceAlreadyRunning;
    case ERROR_SERVICE_NOT_ACTIVE:
      return ErrServiceNotActive;
    default:
      return win::Error(code);
  }
}

// Owns one handle of the service control manager, which needs CloseServiceHandle and not
// CloseHandle. It cannot be copied, so the handle is closed once. Null stands for a failed open.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScHandle() {
    if (h_) ::CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// Opens the named service with the given rights; the manager's own failure or the
// service's.
base::Result<std::unique_ptr<ScHandle>> OpenSvc(const std::string& name, DWORD access) {
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return base::Fail(SvcError(::GetLastError()));
  // The service handle stays valid after the manager's handle closes at return. It lives behind a
  // pointer because ScHandle can be neither copied nor moved.
  auto svc = std::make_unique<ScHandle>(::OpenServiceW(scm.get(), win::Wide(name).c_str(), access));
  if (!*svc) return base::Fail(SvcError(::GetLastError()));
  return svc;
}

DWORD StartValue(StartType t) {
  switch (t) {
    case StartType::Automatic:
      return SERVICE_AUTO_START;
    case StartType::Manual:
      return SERVICE_DEMAND_START;
    case StartType::Disabled:
      return SERVICE_DISABLED;
  }
  return SERVICE_AUTO_START;
}

base::Status SetDescription(SC_HANDLE svc, const std::string& text) {
  // The structure takes a pointer to writable text, so the wide copy must live until the call is
  // over.
  std::wstring w = win::Wide(text);
  SERVICE_DESCRIPTIONW d{w.data()};
  if (!::ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &d)) return base::Fail(SvcError(::GetLastError()));
  return base::Ok();
}

// The variable-size answers of the QueryServiceConfig calls.
template <class Call>
base::Result<std::vector<char>> QueryBuffer(Call call) {
  DWORD need = 0;
  // Asks for the size first: with no buffer the call is expected to fail with
  // ERROR_INSUFFICIENT_BUFFER and to put the bytes needed in need. Another error is a real
  // failure. The second call fills a buffer of that size, and the strings of the answer lie in the
  // same buffer, so callers keep it while they read them.
  call(nullptr, 0, &need);
  DWORD e = ::GetLastError();
  if (e != ERROR_INSUFFICIENT_BUFFER) return base::Fail(SvcError(e));
  std::vector<char> buf(need);
  if (!call(buf.data(), need, &need)) return base::Fail(SvcError(::GetLastError()));
  return buf;
}

}  // namespace

ServiceManager::ServiceManager(fs::path root) : root_(std::move(root)) {}

// The system's service control manager; Windows keeps the records itself, so there is
// no root to name.
ServiceManager ServiceManager::Connect() { return ServiceManager(fs::path()); }

// No record files here; the shared class declaration still needs a definition.
fs::path ServiceManager::File(const std::string&) const { return {}; }

bool ServiceManager::Exists(const std::string& name) const {
  // True only when the service can be opened with the right to query its status.
  return static_cast<bool>(OpenSvc(name, SERVICE_QUERY_STATUS));
}

base::Status ServiceManager::Create(const std::string& name, const ServiceConfig& cfg) const {
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!scm) return base::Fail(SvcError(::GetLastError()));
  // The command line is handed over as one string, so a program path with spaces has to arrive
  // quoted. With no account named, the service runs as LocalSystem.
  ScHandle svc(::CreateServiceW(scm.get(), win::Wide(name).c_str(), win::Wide(cfg.DisplayName).c_str(),
                                SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, StartValue(cfg.Start),
                                SERVICE_ERROR_NORMAL, win::Wide(cfg.BinaryPathName).c_str(), nullptr, nullptr, nullptr,
                                nullptr, nullptr));
  if (!svc) return base::Fail(SvcError(::GetLastError()));
  // CreateServiceW has no parameter for the description, so it is set in a second call.
  return SetDescription(svc.get(), cfg.Description);
}

base::Result<ServiceConfig> ServiceManager::Config(const std::string& name) const {
  auto svc = OpenSvc(name, SERVICE_QUERY_CONFIG);
  if (!svc) return base::Fail(svc.error());
  // The raw handle is for the lambdas; svc owns it and must stay in scope through both queries.
  SC_HANDLE h = (*svc)->get();
  auto cfg = QueryBuffer([h](char* b, DWORD n, DWORD* need) {
    return ::QueryServiceConfigW(h, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(b), n, need);
  });
  if (!cfg) return base::Fail(cfg.error());
  const auto* q = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(cfg->data());
  ServiceConfig c;
  c.DisplayName = q->lpDisplayName ? win::Utf8(q->lpDisplayName) : "";
  c.BinaryPathName = q->lpBinaryPathName ? win::Utf8(q->lpBinaryPathName) : "";
  // Start types other than disabled and demand, such as those of drivers, read as Automatic.
  c.Start = q->dwStartType == SERVICE_DISABLED       ? StartType::Disabled
            : q->dwStartType == SERVICE_DEMAND_START ? StartType::Manual
                                                     : StartType::Automatic;
  auto desc = QueryBuffer([h](char* b, DWORD n, DWORD* need) {
    return ::QueryServiceConfig2W(h, SERVICE_CONFIG_DESCRIPTION, reinterpret_cast<BYTE*>(b), n, need);
  });
  // The description is optional: if this query fails, the rest of the configuration is returned
  // with an empty one.
  if (desc) {
    const auto* d = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(desc->data());
    if (d->lpDescription) c.Description = win::Utf8(d->lpDescription);
  }
  return c;
}

base::Status ServiceManager::UpdateConfig(const std::string& name, const ServiceConfig& cfg) const {
  auto svc = OpenSvc(name, SERVICE_CHANGE_CONFIG);
  if (!svc) return base::Fail(svc.error());
  // SERVICE_NO_CHANGE and the null arguments leave the service type, error control, account and
  // dependencies as they are.
  if (!::ChangeServiceConfigW((*svc)->get(), SERVICE_NO_CHANGE, StartValue(cfg.Start), SERVICE_NO_CHANGE,
                              win::Wide(cfg.BinaryPathName).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                              win::Wide(cfg.DisplayName).c_str())) {
    return base::Fail(SvcError(::GetLastError()));
  }
  return SetDescription((*svc)->get(), cfg.Description);
}

base::Status ServiceManager::SetRecoveryActions(const std::string& name, const RecoveryActions& r) const {
  // A restart action needs the right to start the service as well.
  auto svc = OpenSvc(name, SERVICE_CHANGE_CONFIG | SERVICE_START);
  if (!svc) return base::Fail(svc.error());
  std::vector<SC_ACTION> actions;
  // The system counts delays in milliseconds, so 10 seconds become 10000. After the last entry the
  // system repeats it for further failures.
  for (int d : r.RestartDelaysSeconds) actions.push_back({SC_ACTION_RESTART, static_cast<DWORD>(d) * 1000});
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = static_cast<DWORD>(r.ResetPeriodSeconds);
  fa.cActions = static_cast<DWORD>(actions.size());
  fa.lpsaActions = actions.empty() ? nullptr : actions.data();
  if (!::ChangeServiceConfig2W((*svc)->get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
    return base::Fail(SvcError(::GetLastError()));
  }
  return base::Ok();
}

base::Result<RecoveryActions> ServiceManager::Recovery(const std::string& name) const {
  auto svc = OpenSvc(name, SERVICE_QUERY_CONFIG);
  if (!svc) return base::Fail(svc.error());
  SC_HANDLE h = (*svc)->get();
  auto buf = QueryBuffer([h](char* b, DWORD n, DWORD* need) {
    return ::QueryServiceConfig2W(h, SERVICE_CONFIG_FAILURE_ACTIONS, reinterpret_cast<BYTE*>(b), n, need);
  });
  if (!buf) return base::Fail(buf.error());
  const auto* fa = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buf->data());
  RecoveryActions r;
  // INFINITE means the failure count is never reset; cast to int it would come out as -1, so it is
  // given as 0.
  r.ResetPeriodSeconds = fa->dwResetPeriod == INFINITE ? 0 : static_cast<int>(fa->dwResetPeriod);
  for (DWORD i = 0; fa->lpsaActions && i < fa->cActions; ++i) {
    // Actions other than a restart have no place in RecoveryActions and are left out, so the list
    // can be shorter than the system's. Delays go back to whole seconds: 10000 gives 10, 1500
    // gives 1.
    if (fa->lpsaActions[i].Type == SC_ACTION_RESTART) {
      r.RestartDelaysSeconds.push_back(static_cast<int>(fa->lpsaActions[i].Delay / 1000));
    }
  }
  return r;
}

base::Status ServiceManager::Start(const std::string& name) const {
  auto svc = OpenSvc(name, SERVICE_START);
  if (!svc) return base::Fail(svc.error());
  // Success means the start was accepted; the service may still be in StartPending, so callers use
  // Query to see it run.
  if (!::StartServiceW((*svc)->get(), 0, nullptr)) return base::Fail(SvcError(::GetLastError()));
  return base::Ok();
}

base::Status ServiceManager::Stop(const std::string& name) const {
  auto svc = OpenSvc(name, SERVICE_STOP);
  if (!svc) return base::Fail(svc.error());
  SERVICE_STATUS st{};
  // The service may still be stopping when this returns. ControlService requires the status
  // structure, but its content is not used here.
  if (!::ControlService((*svc)->get(), SERVICE_CONTROL_STOP, &st)) return base::Fail(SvcError(::GetLastError()));
  return base::Ok();
}

// The manager's state code as it is: besides the four named states a service can be
// pausing (6), paused (7) or continuing (5).
base::Result<ServiceState> ServiceManager::Query(const std::string& name) const {
  auto svc = OpenSvc(name, SERVICE_QUERY_STATUS);
  if (!svc) return base::Fail(svc.error());
  SERVICE_STATUS st{};
  if (!::QueryServiceStatus((*svc)->get(), &st)) return base::Fail(SvcError(::GetLastError()));
  // The enumerators carry the system's own numbers, for example Running = 4 for SERVICE_RUNNING;
  // report in ServiceMain relies on the same match in the other direction.
  return static_cast<ServiceState>(st.dwCurrentState);
}

base::Status ServiceManager::Delete(const std::string& name) const {
  auto svc = OpenSvc(name, DELETE);
  if (!svc) return base::Fail(svc.error());
  // Only marks the service for deletion: the system removes it once it has stopped and the open
  // handles to it are closed. Until then its name is still taken.
  if (!::DeleteService((*svc)->get())) return base::Fail(SvcError(::GetLastError()));
  return base::Ok();
}

bool StartsRegisteredPrograms() { return true; }

// The service control manager starts its services itself: this process's parent is
// the system's "services.exe".
bool StartedByServiceManager() {
  win::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return false;
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  // The parent may be listed before this process, so the whole list is gathered first and searched
  // once the parent's id is known.
  std::vector<std::pair<DWORD, std::wstring>> procs;
  PROCESSENTRY32W pe{};
  // Process32FirstW fails unless the size is filled in beforehand.
  pe.dwSize = sizeof pe;
  for (BOOL more = ::Process32FirstW(snap.get(), &pe); more; more = ::Process32NextW(snap.get(), &pe)) {
    if (pe.th32ProcessID == self) parent = pe.th32ParentProcessID;
    procs.emplace_back(pe.th32ProcessID, pe.szExeFile);
  }
  for (const auto& [pid, exe] : procs) {
    // A parent of 0 means this process was not found in the list.
    if (pid == parent && parent != 0) return base::EqualFoldASCII(win::Utf8(exe), "services.exe");
  }
  return false;
}

namespace {

// The dispatcher calls the service's main function and its control handler on
// threads of its own; one service runs per process.
struct Dispatch {
  std::wstring name;
  // Points at the caller's function, which outlives the blocking dispatcher call.
  const ServiceExecute* execute = nullptr;
  SERVICE_STATUS_HANDLE status = nullptr;
  base::Mutex mu;  // SetServiceStatus calls from the handler and the service in order
  base::Chan<ServiceControl> requests{base::kUnbounded};
};
// ServiceMain receives no context pointer from the system, so it finds its Dispatch here.
// RunServiceDispatcher sets it before the dispatcher starts and clears it afterwards.
Dispatch* current = nullptr;

void SetStatus(Dispatch& d, DWORD state, DWORD accepts, DWORD exit_code, bool specific) {
  base::MutexLock lk(d.mu);
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = accepts;
  // A service's own code travels in the second field, and the first then only says so: {true, 3}
  // gives ERROR_SERVICE_SPECIFIC_ERROR and 3, while {false, 5} gives 5 and 0.
  st.dwWin32ExitCode = specific ? ERROR_SERVICE_SPECIFIC_ERROR : exit_code;
  st.dwServiceSpecificExitCode = specific ? exit_code : 0;
  ::SetServiceStatus(d.status, &st);
}

// Only queues the request and returns, because the manager waits for the handler. The channel is
// unbounded, so a service slow to read does not hold this thread up. Unknown controls reach the
// service as Other, while the manager is told they are not implemented.
DWORD WINAPI OnControl(DWORD control, DWORD, void*, void* ctx) {
  auto* d = static_cast<Dispatch*>(ctx);
  switch (control) {
    case SERVICE_CONTROL_STOP:
      d->requests.Send(ServiceControl::Stop);
      return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
      d->requests.Send(ServiceControl::Shutdown);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      d->requests.Send(ServiceControl::Interrogate);
      return NO_ERROR;
    default:
      d->requests.Send(ServiceControl::Other);
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  Dispatch& d = *current;
  // Comes before execute, since each status report needs the handle returned here. The last
  // argument comes back to OnControl as ctx.
  d.status = ::RegisterServiceCtrlHandlerExW(d.name.c_str(), OnControl, &d);
  if (!d.status) return;
  std::vector<std::string> args;
  // By the system's convention the first argument is the service's name.
  for (DWORD i = 0; i < argc; ++i) args.push_back(win::Utf8(argv[i]));
  auto report = [&d](ServiceState s, bool accepts_stop) {
    // With accepts_stop false the mask is 0 and the manager sends neither stop nor shutdown, which
    // suits the pending states.
    SetStatus(d, static_cast<DWORD>(s), accepts_stop ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0, NO_ERROR,
              false);
  };
  // Runs the whole service on this thread; the code it returns goes into the final status.
  auto [specific, code] = (*d.execute)(args, d.requests, report);
  // The last report: the dispatcher returns once the service says it has stopped.
  SetStatus(d, SERVICE_STOPPED, 0, code, specific);
}

}  // namespace

base::Status RunServiceDispatcher(const std::string& name, const ServiceExecute& execute) {
  // Outside the manager the system's dispatcher can only fail, but on the way it looks
  // for the control pipe of the service the manager is starting at that moment (Wine
  // names that pipe by a counter, not by the process) and can take that start over
  // from the real service process. Refuse at once with the system's answer instead.
  if (!StartedByServiceManager()) return base::Fail(win::Error(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  Dispatch d;
  d.name = win::Wide(name);
  d.execute = &execute;
  current = &d;
  // The table ends with an entry of nulls. The dispatcher call below blocks until the service has
  // stopped, which keeps d and the name's buffer in place for ServiceMain.
  SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), ServiceMain}, {nullptr, nullptr}};
  BOOL ok = ::StartServiceCtrlDispatcherW(table);
  // Read straight after the call, before another system call can change it; it matters only when
  // ok is false.
  DWORD err = ::GetLastError();
  current = nullptr;
  if (!ok) return base::Fail(win::Error(err));
  return base::Ok();
}

}  // namespace velqor::platform
