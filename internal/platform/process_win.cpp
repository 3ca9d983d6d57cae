#include <windows.h>
// After windows.h:
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <utility>

#include "base/mutex.h"
#include "base/strings.h"
#include "internal/platform/cmdline.h"
#include "internal/platform/file.h"
#include "internal/platform/process.h"
#include "internal/platform/process_win.h"
#include "internal/platform/win_util.h"

namespace velqor::platform {

namespace fs = std::filesystem;

std::vector<std::string> ProgramArgs(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) args.push_back(win::Utf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

namespace {

// Handles of the processes Spawn started, by id, kept while they run so that their
// ids are not given to another process meanwhile; closed once they have ended, when
// another is started or one is asked after.
base::Mutex spawned_mu;
std::map<DWORD, HANDLE> spawned GUARDED_BY(spawned_mu);

void ReapEndedLocked() REQUIRES(spawned_mu) {
  for (auto it = spawned.begin(); it != spawned.end();) {
    if (::WaitForSingleObject(it->second, 0) == WAIT_OBJECT_0) {
      ::CloseHandle(it->second);
      it = spawned.erase(it);
    } else {
      ++it;
    }
  }
}

base::Error CannotStart(const std::string& program, DWORD code) {
  return base::Error("cannot start " + program + ": " + win::ErrorText(code));
}

bool HasSeparator(const std::string& p) { return p.find_first_of("\\/:") != std::string::npos; }

std::wstring CommandLine(const std::wstring& exe, const std::vector<std::string>& args) {
  std::string line = QuoteArg(win::Utf8(exe));
  for (const auto& a : args) line += " " + QuoteArg(a);
  return win::Wide(line);
}

// This process's environment with the given names set on top (names compare
// without letter case on Windows), sorted by name as the system expects.
std::wstring EnvironmentBlock(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::wstring> vars;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) vars.emplace_back(p);
    ::FreeEnvironmentStringsW(block);
  }
  auto name_of = [](const std::wstring& kv) {
    // "=C:=C:\dir" keeps its leading "=" in the name.
    size_t eq = kv.find(L'=', 1);
    std::wstring n = kv.substr(0, eq);
    for (auto& c : n) c = static_cast<wchar_t>(std::towupper(c));
    return n;
  };
  for (const auto& [k, v] : set) {
    std::wstring key = win::Wide(k);
    std::wstring upper = key;
    for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(c));
    std::erase_if(vars, [&](const std::wstring& kv) { return name_of(kv) == upper; });
    vars.push_back(key + L"=" + win::Wide(v));
  }
  std::stable_sort(vars.begin(), vars.end(),
                   [&](const std::wstring& a, const std::wstring& b) { return name_of(a) < name_of(b); });
  std::wstring out;
  for (const auto& kv : vars) {
    out += kv;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

// An inheritable handle on the null device or a file, for a child's standard streams.
win::Handle OpenInheritable(const std::wstring& name, DWORD access, DWORD disposition, bool* created = nullptr) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = ::CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (created) *created = h != INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_ALREADY_EXISTS;
  return win::Handle(h);
}

win::Handle InheritableCopy(HANDLE h) {
  HANDLE copy = nullptr;
  if (!h || h == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return win::Handle();
  }
  return win::Handle(copy);
}

}  // namespace

namespace win {

// The program file: a path as given (".exe" added when it has no extension and is
// not there without), or a bare name looked up in the system's search order.
base::Result<std::wstring> FindProgram(const std::string& program, bool search) {
  if (search && !HasSeparator(program)) {
    std::wstring name = win::Wide(program);
    wchar_t buf[MAX_PATH * 2];
    DWORD n = ::SearchPathW(nullptr, name.c_str(), L".exe", static_cast<DWORD>(std::size(buf)), buf, nullptr);
    if (n == 0 || n >= std::size(buf)) return base::Fail(CannotStart(program, ERROR_FILE_NOT_FOUND));
    return std::wstring(buf, n);
  }
  std::wstring path = win::Wide(program);
  if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return path;
  if (fs::path(path).extension().empty() && ::GetFileAttributesW((path + L".exe").c_str()) != INVALID_FILE_ATTRIBUTES) {
    return path + L".exe";
  }
  return base::Fail(
      CannotStart(program, ::GetLastError() == ERROR_PATH_NOT_FOUND ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND));
}

HANDLE OpenNull(bool write) {
  return OpenInheritable(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, OPEN_EXISTING).release();
}

base::Result<std::pair<HANDLE, DWORD>> StartProcess(const SpawnOptions& opts, const StdHandles& std_handles) {
  auto exe = win::FindProgram(opts.Program, opts.SearchPath);
  if (!exe) return base::Fail(exe.error());
  std::wstring cmd = CommandLine(*exe, opts.Args);
  std::wstring env = EnvironmentBlock(opts.Env);

  HANDLE list[3];
  size_t count = 0;
  for (HANDLE h : {std_handles.in, std_handles.out, std_handles.err}) {
    if (h && std::find(list, list + count, h) == list + count) list[count++] = h;
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attr_buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    return base::Fail(CannotStart(opts.Program, ::GetLastError()));
  }
  bool listed = ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, count * sizeof(HANDLE),
                                            nullptr, nullptr) != FALSE;
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = std_handles.in;
  si.StartupInfo.hStdOutput = std_handles.out;
  si.StartupInfo.hStdError = std_handles.err;
  si.lpAttributeList = listed ? attrs : nullptr;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
  // No console of ours and no Ctrl+C sent to our group reaches it.
  if (opts.NewSession) flags |= DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessW(exe->c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, env.data(), nullptr,
                             &si.StartupInfo, &pi);
  DWORD err = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (!ok) return base::Fail(CannotStart(opts.Program, err));
  ::CloseHandle(pi.hThread);
  return std::make_pair(pi.hProcess, pi.dwProcessId);
}

}  // namespace win

namespace {

void Remember(HANDLE h, DWORD pid) {
  base::MutexLock lock(spawned_mu);
  ReapEndedLocked();
  spawned[pid] = h;
}

// Takes the handle of a child Spawn started out of the table; null when not ours.
HANDLE Forget(DWORD pid) {
  base::MutexLock lock(spawned_mu);
  auto it = spawned.find(pid);
  if (it == spawned.end()) return nullptr;
  HANDLE h = it->second;
  spawned.erase(it);
  return h;
}

}  // namespace

base::Result<int> Spawn(const SpawnOptions& opts) {
  win::Handle in = OpenInheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  win::Handle out;
  if (opts.Output.empty()) {
    out = OpenInheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING);
  } else {
    bool created = false;
    out = OpenInheritable(opts.Output.wstring(), FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, &created);
    if (!out) return base::Fail(CannotStart(opts.Program, ::GetLastError()));
    if (created) (void)KeepPrivate(opts.Output);  // the output may hold what the program says of its secrets
  }
  if (!in || !out) return base::Fail(CannotStart(opts.Program, ::GetLastError()));
  auto started = win::StartProcess(opts, {in.get(), out.get(), out.get()});
  if (!started) return base::Fail(started.error());
  Remember(started->first, started->second);
  return static_cast<int>(started->second);
}

base::Result<std::unique_ptr<PipedProgram>> PipedProgram::Start(const SpawnOptions& opts) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE to_r = nullptr, to_w = nullptr, from_r = nullptr, from_w = nullptr;
  if (!::CreatePipe(&to_r, &to_w, &sa, 0)) return base::Fail(win::Error("pipe", ::GetLastError()));
  win::Handle child_in(to_r), ours_in(to_w);
  if (!::CreatePipe(&from_r, &from_w, &sa, 0)) return base::Fail(win::Error("pipe", ::GetLastError()));
  win::Handle child_out(from_w), ours_out(from_r);
  // Our ends stay here, so no other child started meanwhile holds them open.
  ::SetHandleInformation(ours_in.get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(ours_out.get(), HANDLE_FLAG_INHERIT, 0);
  win::Handle err = InheritableCopy(::GetStdHandle(STD_ERROR_HANDLE));
  if (!err) err = OpenInheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING);
  auto started = win::StartProcess(opts, {child_in.get(), child_out.get(), err.get()});
  if (!started) return base::Fail(started.error());
  Remember(started->first, started->second);
  int in = ::_open_osfhandle(reinterpret_cast<intptr_t>(ours_in.release()), _O_WRONLY | _O_BINARY);
  int out = ::_open_osfhandle(reinterpret_cast<intptr_t>(ours_out.release()), _O_RDONLY | _O_BINARY);
  return std::unique_ptr<PipedProgram>(new PipedProgram(static_cast<int>(started->second), in, out));
}

PipedProgram::~PipedProgram() {
  if (in_ >= 0) ::_close(in_);
  if (out_ >= 0) ::_close(out_);
  if (HANDLE h = Forget(static_cast<DWORD>(pid_))) {
    if (::WaitForSingleObject(h, 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(h, 1);
      ::WaitForSingleObject(h, INFINITE);
    }
    ::CloseHandle(h);
  }
}

base::Status PipedProgram::WriteLine(std::string_view line) {
  std::string data(line);
  data += '\n';
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(in_));
  size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    if (!::WriteFile(h, data.data() + done, static_cast<DWORD>(data.size() - done), &n, nullptr)) {
      return base::Fail(win::Error("write to the program", ::GetLastError()));
    }
    done += n;
  }
  return base::Ok();
}

base::Result<size_t> PipedProgram::readSome(char* buf, size_t size) {
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(out_));
  DWORD n = 0;
  if (!::ReadFile(h, buf, static_cast<DWORD>(size), &n, nullptr)) {
    DWORD e = ::GetLastError();
    if (e != ERROR_BROKEN_PIPE && e != ERROR_HANDLE_EOF) return base::Fail(win::Error("read from the program", e));
    n = 0;
  }
  return static_cast<size_t>(n);
}

bool Running(int pid) {
  if (pid <= 0) return false;
  {
    base::MutexLock lock(spawned_mu);
    ReapEndedLocked();
    if (auto it = spawned.find(static_cast<DWORD>(pid)); it != spawned.end()) return true;
  }
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to look at
  bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
}

// Only web links: the shell would run a program or open any document it is given.
base::Status OpenBrowser(const std::string& url) {
  std::string lower = base::ToLowerASCII(url.substr(0, 8));
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
    return base::Fail(base::Error("open the browser: not a web link: " + base::Quote(url)));
  }
  std::wstring w = win::Wide(url);
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof sei;
  sei.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  sei.lpVerb = L"open";
  sei.lpFile = w.c_str();
  sei.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&sei)) return base::Fail(win::Error("open the browser", ::GetLastError()));
  return base::Ok();
}

bool IsElevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  win::Handle owned(token);
  TOKEN_ELEVATION e{};
  DWORD size = 0;
  return ::GetTokenInformation(token, TokenElevation, &e, sizeof e, &size) && e.TokenIsElevated != 0;
}

namespace {
std::string ImagePath(DWORD pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return "";
  win::Handle owned(h);
  std::wstring buf(32768, L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  if (!::QueryFullProcessImageNameW(h, 0, buf.data(), &n)) return "";
  return win::Utf8(std::wstring_view(buf.data(), n));
}
}  // namespace

base::Result<std::vector<ProcessInfo>> ListProcesses() {
  win::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return base::Fail(win::Error("cannot list processes", ::GetLastError()));
  std::vector<ProcessInfo> out;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL more = ::Process32FirstW(snap.get(), &pe); more; more = ::Process32NextW(snap.get(), &pe)) {
    if (pe.th32ProcessID == 0) continue;  // the idle process is no program
    out.push_back({static_cast<int>(pe.th32ProcessID), ImagePath(pe.th32ProcessID)});
  }
  return out;
}

bool Terminate(int pid) {
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  bool ok = ::TerminateProcess(h, 1) != FALSE;
  ::CloseHandle(h);
  return ok;
}

// The path the program was started from, also after its file was renamed away for
// an update: that is where the new file now lies.
int CurrentProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

base::Result<std::string> Executable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::Fail(win::Error("cannot find the program file", ::GetLastError()));
    if (n < buf.size()) return win::Utf8(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace velqor::platform
