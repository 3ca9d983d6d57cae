// The installer: install (also repair and update), uninstall, and the relay that gets
// the run administrator rights and brings its output back to the user's console.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/app/tray/tray.h"
#include "internal/platform/desktop/desktop.h"
#include "internal/platform/process.h"
#include "internal/platform/registry.h"
#include "internal/platform/service.h"

namespace velqor::app::setup {

// The "setup" command; args are the arguments after the command word. Returns the exit
// status: 0 success, 1 failure, 2 a bad action word (after printing the usage line).
int Main(const std::vector<std::string>& args);

inline constexpr const char* kUsage =
    "usage: velqor setup [install] [--folder DIR] [--share] [--share-name NAME] [--tray=false] | velqor setup "
    "uninstall [--keep-files]";
// The program's version text, the one the "version" command prints.
std::string Version();

inline constexpr const char* kServiceName = "VelqorConnector";
inline constexpr const char* kProductKey = "SOFTWARE\\Velqor";
inline constexpr const char* kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kRunValue = "VelqorTray";
// The name the drop folder is shared under, beside DropDir in the product key.
inline constexpr const char* kShareValue = "DropShare";

// What the installer touches, so tests can point it at temporary places.
struct Env {
  std::ostream* out = nullptr;  // progress lines; standard output when null
  std::ostream* err = nullptr;  // failures; standard error when null
  platform::Registry reg = platform::Registry::Default();
  std::function<platform::ServiceManager()> scm = [] { return platform::ServiceManager::Connect(); };
  platform::CommandRunner* runner = nullptr;  // the system's runner when null
  // The file the system's runner records every command line in (--command-log);
  // none when empty.
  std::string commandLog;
  std::function<base::Result<std::string>()> executable = [] { return platform::CurrentProgramFile(); };
  std::function<void(std::chrono::milliseconds)> sleep;  // real sleep when empty
  std::function<int64_t()> nanos;                        // nanoseconds since 1970; the clock when empty
  std::function<bool()> isElevated = [] { return platform::IsElevated(); };
  std::function<base::Status(const std::string& program, const std::string& params)> runElevated =
      [](const std::string& p, const std::string& params) { return platform::RunElevated(p, params); };
  std::function<std::filesystem::path()> tempDir = [] { return std::filesystem::temp_directory_path(); };
  std::function<base::Result<std::vector<platform::ProcessInfo>>()> processes = [] {
    return platform::ListProcesses();
  };
  std::function<bool(int pid)> terminate = [](int pid) { return platform::Terminate(pid); };
  // Whether a tray icon runs in this sign-in session (it holds its named mutex).
  std::function<bool()> trayRunning = [] { return platform::NamedMutex::Held(tray::kMutexName); };
  // The process id of that tray icon (it leaves it with its mutex); 0 when unknown.
  std::function<int()> trayProcess = [] { return platform::NamedMutex::Holder(tray::kMutexName); };
  std::function<std::string(const char*)> getenv;  // the process environment when empty
  int pid = platform::CurrentProcessId();
  std::string version = Version();
  std::chrono::milliseconds relayPoll{300};
  std::chrono::milliseconds relayLimit{10 * 60 * 1000};

  std::ostream& Out() const;
  std::ostream& Err() const;
  void Sleep(std::chrono::milliseconds d) const;
  int64_t Nanos() const;
  std::string Getenv(const char* name) const;
  platform::CommandRunner& Runner() const;

 private:
  mutable std::shared_ptr<platform::SystemCommandRunner> logged_;  // the runner of commandLog
};

int Main(const std::vector<std::string>& args, Env& env);

using Action = std::function<base::Status(const std::vector<std::string>& args, Env& env)>;
int elevated(const std::optional<std::string>& word, const std::vector<std::string>& args, const Action& action,
             Env& env);
std::pair<int, base::Error> relaunchElevated(const std::optional<std::string>& word,
                                             const std::vector<std::string>& args, Env& env);

// ---- Paths (Windows forms handled as text; plain "/" paths on this system) ----
std::string cleanPath(const std::string& p);
bool isAbsPath(const std::string& p);
std::string parentOf(const std::string& p);
std::string joinPath(const std::string& dir, const std::string& name);
std::string baseName(const std::string& p);
char separatorOf(const std::string& p);
bool within(const std::string& path, const std::string& folder);
base::Status checkRoot(const std::string& folder, const Env& env);
// The suggestion in refusals: the system drive followed by "\Velqor".
std::string defaultRoot(const Env& env);

struct Layout {
  std::string root, app, program, data, drop;
};
Layout layoutFor(const std::string& root);

// ---- Footprint ----
base::Status makeFolders(const std::string& base, const std::vector<std::string>& subs);
base::Status run(const std::string& tool, const std::vector<std::string>& args, Env& env);
base::Status lockFolders(const Layout& l, Env& env);
base::Status writeRegistry(const std::string& app, const std::string& root, const std::string& data,
                           const std::string& drop, const std::string& version, Env& env);
std::string regString(const std::string& name, Env& env);
base::Status cleanRegistry(Env& env);
base::Status shareDrop(const std::string& drop, const std::string& name, Env& env);
void unshareDrop(const std::string& name, Env& env);
base::Result<std::string> accountName(const std::string& sid);
base::Status setStartup(const std::string& program, bool on, Env& env);
bool startupSet(Env& env);

// ---- Runs ----
struct InstallOpts {
  std::string folder;
  std::string shareName = "VelqorDrop";
  std::string elog;
  std::string commandLog;
  bool share = false;
  std::string tray = "true";
};
base::Result<InstallOpts> parseInstall(const std::vector<std::string>& args);
base::Status install(const std::vector<std::string>& args, Env& env);
base::Status uninstall(const std::vector<std::string>& args, Env& env);

using Rollback = std::function<void()>;
base::Result<Rollback> replaceFile(const std::string& src, const std::string& dst, Env& env);
// Deletes the copies of program set aside by earlier replacements (program + ".old"
// and anything); returns the names of those that stay because they still run.
std::vector<std::string> removeOldCopies(const std::string& program);
base::Status installService(const std::string& program, Env& env);
void stopService(const platform::ServiceManager& m, Env& env);
void stopServiceByName(Env& env);
base::Status removeService(Env& env);
bool serviceRunning(Env& env);
void stopOthers(const std::string& program, Env& env);
// Ends the tray icon of this session unless it runs program itself (or, with
// keep_previous, a copy of program an update set aside, which the next sign-in
// replaces); returns the program file it ran, empty when none was ended.
std::string closeTray(const std::string& program, bool keep_previous, Env& env);

}  // namespace velqor::app::setup
