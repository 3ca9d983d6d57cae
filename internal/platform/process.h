// Processes: starting programs detached, the default browser, elevation and the
// table of running programs.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velqor::platform {

// This program's own arguments as UTF-8, argv[0] first. On Windows they are taken from
// the wide command line: main's argv is in the code page there and loses every name
// outside it (a Hindi folder, an account name in Tamil).
std::vector<std::string> ProgramArgs(int argc, char** argv);

// How Spawn starts a program.
struct SpawnOptions {
  std::string Program;            // a path, or a bare name looked up on PATH when SearchPath
  std::vector<std::string> Args;  // the arguments after the program name
  bool SearchPath = false;
  // Set in the child on top of this process's environment (a name given here replaces
  // the inherited value).
  std::vector<std::pair<std::string, std::string>> Env;
  // Standard output and error are appended to this file (created private to this
  // account: 0600, on Windows KeepPrivate's rights); empty: discarded.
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

// A program started as Spawn starts it, but with its standard input and output
// connected to this process by pipes (its standard error is this process's; opts.Output
// is not used): a helper program spoken to one line at a time.
class PipedProgram {
 public:
  static base::Result<std::unique_ptr<PipedProgram>> Start(const SpawnOptions& opts);
  // Closes the program's input, ends it (SIGTERM) unless it has ended already, and
  // waits for it, so no child outlives its owner.
  ~PipedProgram();
  PipedProgram(const PipedProgram&) = delete;
  PipedProgram& operator=(const PipedProgram&) = delete;

  int Pid() const { return pid_; }
  // Writes the line and a line end.
  base::Status WriteLine(std::string_view line);
  // The next line of the program's output without its line end (LF or CRLF); an
  // error once the output has ended.
  base::Result<std::string> ReadLine();

 private:
  PipedProgram(int pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  // Reads what the program's output holds, up to size bytes; 0 once it has ended.
  base::Result<size_t> readSome(char* buf, size_t size);
  int pid_;
  int in_;   // the program's standard input
  int out_;  // its standard output
  std::string buffered_;
};

// Starts a program detached from this one (its own session, no shared console) and
// does not wait for it. Returns its process id.
base::Result<int> StartDetached(const std::string& program, const std::vector<std::string>& args);
// Opens a link in the user's default browser: xdg-open here; on Windows the shell's
// handler, and only for http and https links (the shell would run a program named
// in their place).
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
// The id of this process.
int CurrentProcessId();

}  // namespace velqor::platform
