#include <windows.h>
// After windows.h:
#include <sddl.h>
#include <shellapi.h>

#include <filesystem>

#include "internal/platform/desktop/desktop.h"
#include "internal/platform/folders.h"
#include "internal/platform/process.h"
#include "internal/platform/process_win.h"
#include "internal/platform/win_util.h"

namespace velqor::platform {

CommandOutcome RunProgram(const std::string& program, const std::vector<std::string>& args) {
  CommandOutcome r;
  SpawnOptions opts;
  opts.Program = program;
  opts.Args = args;
  opts.SearchPath = true;
  // Without a console of its own: a tool started from the tray or the installer's
  // window would otherwise open a console window of its own.
  opts.NewSession = true;
  if (!win::FindProgram(program, true)) {
    r.err = base::Error("exec: " + base::Quote(program) + ": executable file not found in %PATH%");
    return r;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!::CreatePipe(&rd, &wr, &sa, 0)) {
    r.err = win::Error(::GetLastError());
    return r;
  }
  win::Handle ours(rd), theirs(wr);
  ::SetHandleInformation(ours.get(), HANDLE_FLAG_INHERIT, 0);
  win::Handle in(win::OpenNull(false));
  auto started = win::StartProcess(opts, {in.get(), theirs.get(), theirs.get()});
  theirs.reset();  // the child's end: the output ends when the child closes its copy
  if (!started) {
    r.err = started.error();
    return r;
  }
  win::Handle proc(started->first);
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(ours.get(), buf, sizeof buf, &n, nullptr) && n > 0) r.output.append(buf, n);
  ::WaitForSingleObject(proc.get(), INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(proc.get(), &code);
  if (code != 0) r.err = base::Error("exit status " + std::to_string(code));
  return r;
}

std::string SystemToolPath(const std::string& tool) {
  if (tool.find_first_of("\\/:") != std::string::npos) return tool;
  std::string name = tool;
  if (std::filesystem::path(win::Wide(tool)).extension().empty()) name += ".exe";
  return SystemProgram(name);
}

// The system's own tools do the work; every line is recorded first (by the name it
// was given, as the log's readers know it).
CommandOutcome SystemCommandRunner::Run(const std::string& tool, const std::vector<std::string>& args) {
  Record(tool, args);
  std::string program = SystemToolPath(tool);
  DWORD attrs = program.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(win::Wide(program).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    CommandOutcome r;
    std::string where =
        program.empty() ? std::string("the system folder") : program.substr(0, program.find_last_of("\\/"));
    r.err = base::Error("exec: " + base::Quote(tool) + ": executable file not found in " + where);
    return r;
  }
  return RunProgram(program, args);
}

base::Result<std::string> AccountName(const std::string& sid_text) {
  const base::Error none("No mapping between account names and security IDs was done.");
  PSID sid = nullptr;
  if (!::ConvertStringSidToSidW(win::Wide(sid_text).c_str(), &sid)) return base::Fail(none);
  wchar_t name[256], domain[256];
  DWORD name_len = 256, domain_len = 256;
  SID_NAME_USE use;
  BOOL ok = ::LookupAccountSidW(nullptr, sid, name, &name_len, domain, &domain_len, &use);
  ::LocalFree(sid);
  if (!ok) return base::Fail(none);
  return win::Utf8(std::wstring_view(name, name_len));
}

// The elevation prompt; the program starts hidden and is not waited for. A declined
// prompt answers "The operation was canceled by the user."
base::Status RunElevated(const std::string& program, const std::string& params) {
  std::wstring file = win::Wide(program), args = win::Wide(params);
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof sei;
  sei.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  sei.lpVerb = L"runas";
  sei.lpFile = file.c_str();
  sei.lpParameters = args.c_str();
  sei.nShow = SW_HIDE;
  if (!::ShellExecuteExW(&sei)) return base::Fail(win::Error(::GetLastError()));
  return base::Ok();
}

}  // namespace velqor::platform
