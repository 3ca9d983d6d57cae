/*
 * Puts an installation's marks on the machine and takes them off again: folders and their access
 * rights, registry values, the drop share and the sign-in entry. Commands and registry access go
 * through Env, whose hooks stand in for the real system when set. The install and uninstall code
 * calls these steps in order and stops at most failures. Names recorded in the registry must be
 * read with regString before cleanRegistry deletes them.
 */
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/pathtext.h"
#include "base/strings.h"
#include "internal/app/setup/setup.h"

namespace velqor::app::setup {

namespace fs = std::filesystem;
using platform::Hive;

std::string Version() { return VELQOR_VERSION; }

std::ostream& Env::Out() const { return out ? *out : std::cout; }
std::ostream& Env::Err() const { return err ? *err : std::cerr; }

// A hook replaces the real wait, so stopService's 60 rounds of 500 ms last as long as the hook
// takes.
void Env::Sleep(std::chrono::milliseconds d) const {
  if (sleep) {
    sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// replaceFile ends the name of a set-aside copy with this number, to keep successive copies apart.
int64_t Env::Nanos() const {
  if (nanos) return nanos();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Env::Getenv(const char* name) const {
  if (getenv) return getenv(name);
  // An unset variable gives a null pointer, which must not reach std::string; it reads the same as
  // an empty one.
  const char* v = std::getenv(name);
  return v ? v : "";
}

// An injected runner wins even when commandLog is set.
platform::CommandRunner& Env::Runner() const {
  if (runner) return *runner;
  if (!commandLog.empty()) {
    // Built once and kept, so commandLog must be set before the first command; a later change has
    // no effect here.
    if (!logged_) logged_ = std::make_shared<platform::SystemCommandRunner>(commandLog);
    return *logged_;
  }
  static platform::SystemCommandRunner system;
  return system;
}

namespace {

std::string WithSeparator(const std::string& p) {
  char sep = separatorOf(p);
  return !p.empty() && p.back() == sep ? p : p + sep;
}

}  // namespace

// Folders that already exist are no error, so setup can run again over an earlier installation.
base::Status makeFolders(const std::string& base, const std::vector<std::string>& subs) {
  std::error_code ec;
  fs::create_directories(::base::U8Path(base), ec);
  if (ec) return base::Fail("mkdir " + base + ": " + ec.message());
  for (const auto& s : subs) {
    std::string p = joinPath(base, s);
    fs::create_directories(::base::U8Path(p), ec);
    if (ec) return base::Fail("mkdir " + p + ": " + ec.message());
  }
  return base::Ok();
}

base::Status run(const std::string& tool, const std::vector<std::string>& args, Env& env) {
  auto r = env.Runner().Run(tool, args);
  if (!r.err) return base::Ok();
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  return base::Fail(base::Error(
      baseName(tool) + " " + joined + ": " + r.err.What() + ": " + std::string(base::TrimASCIISpace(r.output)), r.err));
}

// The folders must exist by now. Groups are given by SID because their names vary with the Windows
// language: 18 is the system, 544 administrators, 545 users. Dropping inheritance keeps the
// parent's rights from applying, and (OI)(CI) passes these on to files and subfolders.
base::Status lockFolders(const Layout& l, Env& env) {
  if (auto r = run("icacls",
                   {l.app, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F",
                    "*S-1-5-32-545:(OI)(CI)RX"},
                   env);
      !r) {
    return r;
  }
  // Ordinary users get no entry here, unlike the read and run right on the program folder.
  return run("icacls", {l.data, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F"}, env);
}

base::Status writeRegistry(const std::string& app, const std::string& root, const std::string& data,
                           const std::string& drop, const std::string& version, Env& env) {
  if (auto r = env.reg.CreateKey(Hive::LocalMachine, kProductKey); !r) return r;
  const std::pair<const char*, std::string> values[] = {
      {"InstallDir", WithSeparator(app)},
      {"InstallRoot", WithSeparator(root)},
      {"DataDir", data},
      {"DropDir", drop},
      {"Version", version},
  };
  for (const auto& [name, value] : values) {
    if (auto r = env.reg.SetString(Hive::LocalMachine, kProductKey, name, value); !r) return r;
  }
  return base::Ok();
}

// A value that cannot be read comes back empty, which install takes as a first installation.
std::string regString(const std::string& name, Env& env) {
  auto v = env.reg.GetString(Hive::LocalMachine, kProductKey, name);
  if (!v) return "";
  std::string s(base::TrimASCIISpace(*v));
  // With '/' as separator, "/opt/velqor/" becomes "/opt/velqor", while a lone "/" stays.
  bool posix = separatorOf(s) == '/';
  while (!s.empty() && (s.back() == '\\' || (posix && s.back() == '/' && s.size() > 1))) s.pop_back();
  return s;
}

base::Status cleanRegistry(Env& env) {
  if (env.reg.KeyExists(Hive::LocalMachine, kProductKey)) {
    for (const char* v :
         {"Port", "Secret", "InstallDir", "InstallRoot", "DataDir", "DropDir", kShareValue, "Version"}) {
      (void)env.reg.DeleteValue(Hive::LocalMachine, kProductKey, v);
    }
  }
  auto r = env.reg.DeleteKey(Hive::LocalMachine, kProductKey);
  // A key that is already gone counts as success, so uninstall can be repeated.
  if (!r && !r.error().Is(platform::ErrNotExist)) return r;
  return base::Ok();
}

base::Result<std::string> accountName(const std::string& sid) { return platform::AccountName(sid); }

base::Status shareDrop(const std::string& drop, const std::string& name, Env& env) {
  // The name of this group is localised too, so it is looked up from its SID for the grant.
  auto everyone = accountName("S-1-1-0");
  if (!everyone) return base::Fail(everyone.error());
  (void)env.Runner().Run("net", {"share", name, "/delete", "/y"});
  return run("net",
             {"share", name + "=" + drop, "/GRANT:" + *everyone + ",CHANGE", "/REMARK:Velqor message drop folder"},
             env);
}

void unshareDrop(const std::string& name, Env& env) {
  if (!run("net", {"share", name, "/delete", "/y"}, env)) env.Out() << "nothing was shared as " << name << "\n";
}

base::Status setStartup(const std::string& program, bool on, Env& env) {
  // Opening the Run key with the right to set values creates nothing on Windows; the
  // key always exists there. Here it is made on first use.
  if (!env.reg.KeyExists(Hive::LocalMachine, kRunKey)) {
    if (auto r = env.reg.CreateKey(Hive::LocalMachine, kRunKey); !r) return r;
  }
  // The quotes keep a path with spaces together as one program name, apart from the argument.
  if (on) return env.reg.SetString(Hive::LocalMachine, kRunKey, kRunValue, "\"" + program + "\" tray");
  (void)env.reg.DeleteValue(Hive::LocalMachine, kRunKey, kRunValue);
  return base::Ok();
}

// Tests presence alone, not which program is named; with "auto", an update leaves a removed entry
// off.
bool startupSet(Env& env) { return static_cast<bool>(env.reg.GetString(Hive::LocalMachine, kRunKey, kRunValue)); }

}  // namespace velqor::app::setup
