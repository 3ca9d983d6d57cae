// Processes: starting programs detached, the default browser, elevation and the
// table of running programs.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velqor::platform {

// How Spawn starts a program.
struct SpawnOptions {
  std::string Program;             // a path, or a bare name looked up on PATH when SearchPath
  std::vector<std::string> Args;   // the arguments after the program name
  bool SearchPath = false;
  // Set in the child on top of this process's environment (a name given here replaces
  // the inherited value).
  std::vector<std::pair<std::string, std::string>> Env;
  // Standard output and error are appended to this file (created 0600); empty: discarded.
  // Standard input is always empty.
  std::filesystem::path Output;
  bool NewSession = true;  // its own session, so no console or hang-up of ours reaches it
};
// Starts a program and does not wait for it; returns its process id. Nothing runs in
// the child before the program but the kernel's own set-up: the environment is built
// here, signal handlers and mask start at their defaults, and only the three standard
// descriptors are passed on. A program that cannot be started is an error here.
base::Result<int> Spawn(const SpawnOptions& opts);
// Whether the process still runs (an ended child of ours is reaped, not counted).
bool Running(int pid);

// Starts a program detached from this one (its own session, no shared console) and
// does not wait for it. Returns its process id.
base::Result<int> StartDetached(const std::string& program, const std::vector<std::string>& args);
// Opens a link in the user's default browser (xdg-open here).
base::Status OpenBrowser(const std::string& url);
// Whether this process runs with administrator rights.
bool IsElevated();

struct ProcessInfo {
  int pid = 0;
  std::string exe;  // full path of the program file, "" when it cannot be read
};
// The running processes whose program file can be read.
base::Result<std::vector<ProcessInfo>> ListProcesses();
// Ends a process; false when it could not be signalled.
bool Terminate(int pid);
// The path of this program's own file.
base::Result<std::string> Executable();

}  // namespace velqor::platform
