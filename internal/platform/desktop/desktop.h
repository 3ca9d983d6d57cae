// Desktop facilities of the system for the tray icon and the installer: the
// notification-area icon, the per-session named mutex, elevation, running external
// tools, account names and waiting for other processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "internal/platform/process.h"

namespace velqor::platform {

// ---- Notification-area icon -------------------------------------------------

class TrayMenuItem {
 public:
  virtual ~TrayMenuItem() = default;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void Enable() = 0;
  virtual void Disable() = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  // Called on the host's own thread for each click of the item; keep it short.
  virtual void OnClick(std::function<void()> f) = 0;
};

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Runs the icon's message loop: calls ready once when the icon exists, returns after
  // Quit (calling on_exit first).
  virtual void Run(std::function<void()> ready, std::function<void()> on_exit) = 0;
  // Ends Run; callable from any thread, also before Run has started.
  virtual void Quit() = 0;
  // The icon from the bytes of an ICO file.
  virtual void SetIcon(const std::string& ico) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  // Menu items in the order added; the host owns them.
  virtual TrayMenuItem* AddMenuItem(const std::string& title, const std::string& tooltip) = 0;
  virtual void AddSeparator() = 0;
  // The action of a left click on the icon (a right click opens the menu).
  virtual void SetLeftClick(std::function<void()> f) = 0;
};

// The host of this system. There is no notification area here, so the host keeps the
// icon as files in dir, which a person or a test reads and drives:
//   "tray-state.json"  the tooltip, the number of icon changes, the menu (title,
//                      tooltip, enabled, visible per item; separators) and whether
//                      the loop runs; rewritten whole at every change
//   "tray-icon.ico"    the current icon, replaced whole at every change
//   "tray-control"     lines appended by the driver: "click <title>" clicks the first
//                      visible, enabled item of that title, "left" is a left click on
//                      the icon, "quit" ends the loop
// dir defaults to the runtime folder.
std::unique_ptr<TrayHost> NewFileTrayHost(std::filesystem::path dir = {});
// The notification-area host of the system the program runs on: on Windows the
// icon beside the clock (Shell_NotifyIcon, with its menu on a right click); where
// there is no notification area, the file host in the folder VELQOR_TRAY_DIR names,
// else in the runtime folder.
std::unique_ptr<TrayHost> NewSystemTrayHost();
// How often the file host looks for new control lines.
inline constexpr std::chrono::milliseconds kTrayControlPoll{25};

// The per-user runtime folder, created (0700) when missing: on POSIX systems, where
// the named mutexes are lock files in it, VELQOR_RUNTIME_DIR (so that tests keep
// theirs apart), else XDG_RUNTIME_DIR, else /tmp/velqor-<uid>; on Windows
// "%LOCALAPPDATA%\Velqor\run".
std::filesystem::path RuntimeDir();

// ---- Named mutex per session ------------------------------------------------

// The system's text when a named mutex is already held by another process.
extern const base::Error ErrAlreadyExists;  // "Cannot create a file when that file already exists."

// A mutex named like "Local\VelqorTray", held from creation until destruction (or the
// end of the process). On Windows the system's named mutex of that name (Local: this
// sign-in session). Here an exclusive flock on "<name>.lock" in the runtime folder;
// the descriptor is not inherited by programs this process starts. The holder leaves
// its process id for others to read (Holder): here in the lock file, on Windows in a
// small named shared memory "<name>.holder" that lives as long as the mutex's holder.
class NamedMutex {
 public:
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  // ErrAlreadyExists when another holder has it.
  static base::Result<std::unique_ptr<NamedMutex>> Create(const std::string& name);
  // Whether some process holds the mutex now.
  static bool Held(const std::string& name);
  // The id of the process that holds the mutex now; 0 when none does or it cannot be
  // told (a holder of an older program that left no id).
  static int Holder(const std::string& name);

 private:
  explicit NamedMutex(std::intptr_t handle, std::intptr_t holder = 0) : handle_(handle), holder_(holder) {}
  std::intptr_t handle_ = -1;  // the lock file's descriptor; on Windows the mutex's handle
  std::intptr_t holder_ = 0;   // on Windows the handle of the shared memory with the id
};

// ---- Elevation --------------------------------------------------------------

// Runs program with the Windows parameter line params (quoted by the command-line
// rule) through the elevation prompt ("runas"), in a hidden window, without waiting;
// a declined prompt is "The operation was canceled by the user."
// Here there is no prompt: as the administrator the program is started detached;
// otherwise the error says to run the command as root.
base::Status RunElevated(const std::string& program, const std::string& params);

// ---- External tools ----------------------------------------------------------

struct CommandOutcome {
  base::Error err;     // empty on success; else for example "exit status 1"
  std::string output;  // standard output and standard error together
};

// Runs the system's administration tools. The runner of this system records every
// command line it is given and carries out the ones it knows with this system's means.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandOutcome Run(const std::string& tool, const std::vector<std::string>& args) = 0;
};

// The runner of this system. On Windows a tool named bare ("icacls", "net") is the
// program of that name in the system folder (SystemToolPath), never one found along
// the search path, whose first place is this program's own folder: the installer
// runs as administrator, often from Downloads, where anyone could have left an
// "icacls.exe". Elsewhere:
//  - "icacls <folder> /inheritance:r /grant:r <grants...>": the folder's mode becomes
//    0755 when the Users group (*S-1-5-32-545) is granted, else 0700;
//  - "net share ...": Samba's "net usershare" when "net" is installed, otherwise the
//    error names what is missing;
//  - any other tool runs as the program SystemToolPath names.
// Every command line is kept in Ran(), and appended (quoted by the Windows rule) to
// the file command_log names, when it names one.
class SystemCommandRunner : public CommandRunner {
 public:
  explicit SystemCommandRunner(std::string command_log = "") : log_(std::move(command_log)) {}
  CommandOutcome Run(const std::string& tool, const std::vector<std::string>& args) override;
  std::vector<std::vector<std::string>> Ran() const;

 private:
  // Keeps the command line and appends it to the command log.
  void Record(const std::string& tool, const std::vector<std::string>& args);
  const std::string log_;
  mutable base::Mutex mu_;
  std::vector<std::vector<std::string>> ran_ GUARDED_BY(mu_);
};

// The program file SystemCommandRunner starts for a tool: a name with a folder as it
// stands; a bare name on Windows the file of that name in the system folder
// (GetSystemDirectoryW, e.g. "C:\Windows\system32\icacls.exe", ".exe" added when
// the name has no extension); here the first of /usr/sbin, /usr/bin, /sbin and /bin
// that holds it. "" when there is none: the search path is never used.
std::string SystemToolPath(const std::string& tool);

// Runs a program and waits; the outcome holds its combined output.
CommandOutcome RunProgram(const std::string& program, const std::vector<std::string>& args);

// ---- Accounts ----------------------------------------------------------------

// The local name of a well-known account or group: "SYSTEM" (S-1-5-18),
// "Administrators" (S-1-5-32-544), "Users" (S-1-5-32-545), "Everyone" (S-1-1-0).
base::Result<std::string> AccountName(const std::string& sid);

// ---- Processes ---------------------------------------------------------------

// Waits until the process has ended, at most timeout. Returns at once when it does
// not exist. True when it ended (or never existed).
bool WaitForProcess(int pid, std::chrono::milliseconds timeout);

// The path of this program's file. When the file was replaced while the program runs
// (an update), the path where the new file now lies.
base::Result<std::string> CurrentProgramFile();

}  // namespace velqor::platform
