// Processes: starting programs detached, the default browser, elevation and the
// table of running programs.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velqor::platform {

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
