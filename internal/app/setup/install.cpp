#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/flags.h"
#include "base/pathtext.h"
#include "base/strings.h"
#include "internal/app/setup/setup.h"
#include "internal/platform/cmdline.h"

namespace velqor::app::setup {

namespace fs = std::filesystem;

namespace {

// Marks the failure of the service's start, which install treats as a service that did
// not come up.
struct startFailure {};

bool SameFile(const std::string& a, const std::string& b) {
  return base::ToLowerASCII(cleanPath(a)) == base::ToLowerASCII(cleanPath(b));
}

// The folder must be a full path of the system the program runs on: a Windows form
// such as "D:\Shop" elsewhere would otherwise become an odd relative folder.
base::Status NativeFolder(const std::string& folder) {
  if (base::U8Path(folder).is_absolute()) return base::Ok();
  return base::Fail(base::Quote(cleanPath(folder)) + " is not a full folder path on this system");
}

}  // namespace

base::Result<InstallOpts> parseInstall(const std::vector<std::string>& args) {
  InstallOpts o;
  base::FlagSet fs("setup install");
  auto* folder = fs.String("folder", "", "install root");
  auto* shareName = fs.String("share-name", o.shareName, "name of the drop share");
  auto* elog = fs.String("elevated-log", "", "log file of the administrator copy");
  auto* log = fs.String("log", "", "log file of the administrator copy");
  auto* share = fs.Bool("share", false, "share the drop folder");
  auto* tray = fs.String("tray", o.tray, "start the tray icon at sign-in (true, false or auto)");
  auto* commandLog = fs.String("command-log", "", "the file every system command is recorded in");
  if (auto r = fs.Parse(args); !r) return base::Fail(r.error());
  o.commandLog = *commandLog;
  o.folder = *folder;
  o.shareName = *shareName;
  o.elog = fs.Given("log") && !fs.Given("elevated-log") ? *log : *elog;
  o.share = *share;
  o.tray = *tray;
  return o;
}

std::vector<std::string> removeOldCopies(const std::string& program) {
  const fs::path p = base::U8Path(program);
  const std::string old_prefix = base::PathText(p.filename()) + ".old";
  std::vector<std::string> stayed;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(p.parent_path(), ec)) {
    const std::string name = base::PathText(e.path().filename());
    if (name.rfind(old_prefix, 0) != 0) continue;
    std::error_code removed;
    fs::remove(e.path(), removed);  // a copy still in use stays
    if (removed) stayed.push_back(name);
  }
  return stayed;
}

base::Result<Rollback> replaceFile(const std::string& src, const std::string& dst, Env& env) {
  std::string content;
  {
    std::ifstream in(base::U8Path(src), std::ios::binary);
    if (!in) return base::Fail("open " + src + ": " + std::generic_category().message(errno));
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return base::Fail("read " + src + ": cannot read the file");
    content = ss.str();
  }
  std::error_code ec;
  const fs::path d = base::U8Path(dst);
  fs::create_directories(d.parent_path(), ec);
  if (ec) return base::Fail("mkdir " + base::PathText(d.parent_path()) + ": " + ec.message());
  (void)removeOldCopies(dst);
  const std::string staging = dst + ".new";
  {
    std::ofstream out(base::U8Path(staging), std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) return base::Fail("write " + staging + ": cannot write the file");
  }
  // The program must stay runnable on systems that mark programs executable.
  {
    std::error_code perm_ec;
    auto mode = fs::status(base::U8Path(src), perm_ec).permissions();
    if (perm_ec) mode = fs::perms::none;
    fs::permissions(base::U8Path(staging),
                    mode | fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    perm_ec);
  }
  std::string aside;
  if (fs::exists(d, ec)) {
    aside = dst + ".old" + std::to_string(env.Nanos());
    fs::rename(d, base::U8Path(aside), ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(base::U8Path(staging), ignored);
      return base::Fail("rename " + dst + " " + aside + ": " + ec.message());
    }
  }
  fs::rename(base::U8Path(staging), d, ec);
  if (ec) {
    std::string msg = "rename " + staging + " " + dst + ": " + ec.message();
    if (!aside.empty()) {
      std::error_code ignored;
      fs::rename(base::U8Path(aside), d, ignored);
    }
    return base::Fail(msg);
  }
  if (aside.empty()) return Rollback{};
  return Rollback([aside, dst, &env] {
    stopServiceByName(env);
    std::error_code ignored;
    fs::remove(base::U8Path(dst), ignored);
    fs::rename(base::U8Path(aside), base::U8Path(dst), ignored);
  });
}

void stopService(const platform::ServiceManager& m, Env& env) {
  auto st = m.Query(kServiceName);
  if (!st || *st == platform::ServiceState::Stopped) return;
  (void)m.Stop(kServiceName);
  for (int i = 0; i < 60; ++i) {
    auto q = m.Query(kServiceName);
    if (!q || *q == platform::ServiceState::Stopped) return;
    env.Sleep(std::chrono::milliseconds(500));
  }
}

void stopServiceByName(Env& env) {
  auto m = env.scm();
  if (!m.Exists(kServiceName)) return;
  stopService(m, env);
}

base::Status installService(const std::string& program, Env& env) {
  auto m = env.scm();
  if (!m.Exists(kServiceName)) {
    platform::ServiceConfig cfg;
    cfg.DisplayName = "Velqor Connector";
    cfg.Description = "Sends TallyPrime vouchers on WhatsApp for Velqor.";
    cfg.BinaryPathName = platform::QuoteArg(program) + " service";
    cfg.Start = platform::StartType::Automatic;
    if (auto r = m.Create(kServiceName, cfg); !r) return base::Fail(base::Wrap("create service", r.error()));
  } else {
    stopService(m, env);
    auto cfg = m.Config(kServiceName);
    if (!cfg) return base::Fail(cfg.error());
    cfg->BinaryPathName = "\"" + program + "\" service";
    cfg->Start = platform::StartType::Automatic;
    if (auto r = m.UpdateConfig(kServiceName, *cfg); !r) return base::Fail(base::Wrap("update service", r.error()));
  }
  platform::RecoveryActions rec;
  rec.RestartDelaysSeconds = {10, 10, 10};
  rec.ResetPeriodSeconds = 86400;
  if (auto r = m.SetRecoveryActions(kServiceName, rec); !r) {
    env.Out() << "note: could not set restart-on-failure: " << r.error().What() << "\n";
  }
  if (auto r = m.Start(kServiceName); !r) {
    if (r.error().What().find("already running") == std::string::npos) {
      return base::Fail(base::Error::Typed(startFailure{}, "start service: " + r.error().What(), r.error()));
    }
  }
  return base::Ok();
}

base::Status removeService(Env& env) {
  auto m = env.scm();
  if (!m.Exists(kServiceName)) return base::Ok();
  stopService(m, env);
  auto r = m.Delete(kServiceName);
  if (!r && r.error().Is(platform::ErrServiceDoesNotExist)) return base::Ok();
  return r;
}

bool serviceRunning(Env& env) {
  auto m = env.scm();
  if (!m.Exists(kServiceName)) return false;
  for (int i = 0; i < 40; ++i) {
    auto q = m.Query(kServiceName);
    if (q && *q == platform::ServiceState::Running) {
      env.Sleep(std::chrono::seconds(2));
      auto again = m.Query(kServiceName);
      return again && *again == platform::ServiceState::Running;
    }
    env.Sleep(std::chrono::milliseconds(500));
  }
  return false;
}

void stopOthers(const std::string& program, Env& env) {
  auto procs = env.processes();
  if (!procs) return;
  // A copy set aside by an update that still runs (a tray icon started before it)
  // runs this program too.
  const std::string aside = base::ToLowerASCII(cleanPath(program) + ".old");
  for (const auto& p : *procs) {
    if (p.pid == env.pid || p.exe.empty()) continue;
    const std::string name = base::ToLowerASCII(baseName(p.exe));
    if (name == "velqor.exe") {
      if (SameFile(p.exe, program)) env.terminate(p.pid);
    } else if (name.rfind("velqor.exe.old", 0) == 0 && base::ToLowerASCII(cleanPath(p.exe)).rfind(aside, 0) == 0) {
      env.terminate(p.pid);
    }
  }
}

std::string closeTray(const std::string& program, bool keep_previous, Env& env) {
  if (!env.trayRunning || !env.trayRunning() || !env.trayProcess) return "";
  const int pid = env.trayProcess();
  if (pid <= 0 || pid == env.pid) return "";
  auto procs = env.processes();
  if (!procs) return "";
  std::string exe;
  for (const auto& p : *procs) {
    if (p.pid == pid) exe = p.exe;
  }
  if (exe.empty()) return "";  // gone meanwhile, or not ours to read
  if (!program.empty() && SameFile(exe, program)) return "";
  const std::string aside = base::ToLowerASCII(cleanPath(program) + ".old");
  if (keep_previous && !program.empty() && base::ToLowerASCII(cleanPath(exe)).rfind(aside, 0) == 0) return "";
  if (!env.terminate(pid)) return "";
  // Its end lets go of the mutex (and of its program file, which can then be deleted).
  for (int i = 0; i < 100 && env.trayRunning(); ++i) env.Sleep(std::chrono::milliseconds(100));
  return exe;
}

namespace {

// What setup says once the new program runs: the service, the tray icon it closed
// (closed, when not empty), and what starts the tray icon from now on.
void sayStarted(const std::string& program, bool previous_runs, const std::string& closed, Env& env) {
  auto& out = env.Out();
  auto say_closed = [&] {
    if (!closed.empty()) out << "  closed the tray icon that ran from " << closed << "\n";
  };
  const bool tray_runs = env.trayRunning && env.trayRunning();
  // Each line says what this system does with what was registered: the stand-in
  // of other systems started the service now and starts nothing later.
  if (platform::StartsRegisteredPrograms()) {
    out << "  service " << kServiceName << " installed and started\n";
    say_closed();
    if (startupSet(env)) {
      if (!tray_runs) {
        out << "  the tray icon starts at the next sign-in; to start it now run: \"" << program << "\" tray\n";
      } else if (previous_runs) {
        out << "  the tray icon still runs the previous program; this one starts at the next sign-in, or quit "
               "the tray icon and run: \""
            << program << "\" tray\n";
      } else {
        out << "  the tray icon is running; it starts at each sign-in\n";
      }
    }
  } else {
    out << "  service " << kServiceName
        << " installed and started now; on this system nothing starts it at boot or after a failure "
           "(run setup again to start it)\n";
    say_closed();
    if (startupSet(env)) {
      if (tray_runs) {
        out << "  the tray icon is running; it does not start at sign-in on this system\n";
      } else {
        out << "  the tray icon does not start at sign-in on this system; to start it run: \"" << program
            << "\" tray\n";
      }
    }
  }
}

}  // namespace

base::Status install(const std::vector<std::string>& args, Env& env) {
  auto opts = parseInstall(args);
  if (!opts) return base::Fail(opts.error());
  if (!opts->commandLog.empty()) env.commandLog = opts->commandLog;
  auto self = env.executable();
  if (!self) return base::Fail(self.error());
  const std::string earlier = regString("InstallRoot", env);
  const bool first_install = earlier.empty();

  std::string root;
  if (!opts->folder.empty()) {
    root = opts->folder;
  } else if (!earlier.empty()) {
    root = earlier;
  } else if (std::string dir = parentOf(cleanPath(*self)); base::ToLowerASCII(baseName(dir)) == "app") {
    root = parentOf(dir);
  } else {
    root = defaultRoot(env);
  }
  if (auto r = checkRoot(root, env); !r) return r;
  if (auto r = NativeFolder(root); !r) return r;
  const Layout l = layoutFor(root);
  auto& out = env.Out();
  out << "Installing Velqor " << env.version << " into " << l.root << "\n";

  bool copied = false;
  Rollback rollback;
  if (!SameFile(*self, l.program)) {
    stopServiceByName(env);
    if (auto r = makeFolders(l.app, {}); !r) return r;
    auto rb = replaceFile(*self, l.program, env);
    if (!rb) return base::Fail(base::Wrap("copy the program", rb.error()));
    rollback = *rb;
    copied = true;
    out << "  program copied to " << l.program << "\n";
  }
  if (auto r = makeFolders(l.data, {"logs", "wa", "exports"}); !r) return r;
  if (auto r = makeFolders(l.drop, {"inbox", "processing", "done", "failed", "results", "status"}); !r) return r;
  out << "  folders ready: " << l.data << " and " << l.drop << "\n";
  if (auto r = lockFolders(l, env); !r) return r;
  out << "  program folder and data folder locked to administrators\n";
  if (auto r = writeRegistry(l.app, l.root, l.data, l.drop, env.version, env); !r) {
    return base::Fail(base::Wrap("registry", r.error()));
  }
  if (opts->share) {
    if (auto r = shareDrop(l.drop, opts->shareName, env); !r)
      return base::Fail(base::Wrap("share the drop folder", r.error()));
    // The service tells TallyPrime PCs the share's network path from this name, and
    // uninstall removes the share by it.
    if (auto r = env.reg.SetString(platform::Hive::LocalMachine, kProductKey, kShareValue, opts->shareName); !r) {
      return base::Fail(base::Wrap("registry", r.error()));
    }
    out << "  drop folder shared as " << opts->shareName << "\n";
  }
  base::Status startup = base::Ok();
  if (opts->tray == "false" || opts->tray == "0") {
    startup = setStartup(l.program, false, env);
  } else if (opts->tray == "auto") {
    if (startupSet(env) || first_install) startup = setStartup(l.program, true, env);
  } else {
    startup = setStartup(l.program, true, env);
  }
  if (!startup) return base::Fail(base::Wrap("start-up entry", startup.error()));
  // The Windows service manager already refuses the start of a program that ends at
  // once, where other systems see it end after the start: either way the service did
  // not come up, and a new program that does not run must give way to the old one.
  bool running = false;
  if (auto r = installService(l.program, env); !r) {
    if (!r.error().As<startFailure>()) return r;
    out << "  " << r.error().What() << "\n";
  } else {
    running = serviceRunning(env);
  }
  if (running) {
    // The new program runs: the copies set aside, now or by earlier runs, are no
    // longer needed to go back to; one that still runs (a tray icon started from the
    // previous program) stays until the next setup or the uninstall.
    const bool previous_runs = !removeOldCopies(l.program).empty();
    // A tray icon started from another copy (the download, double-clicked before
    // setup) would keep that copy in use and go on showing it: it is closed, and the
    // installed one starts at the next sign-in.
    const std::string closed = closeTray(l.program, true, env);
    sayStarted(l.program, previous_runs, closed, env);
    // The program folder is not on the search path: the command names the program.
    out << "Done. Open the dashboard with: \"" << l.program << "\" ui\n";
    return base::Ok();
  }
  if (rollback) {
    rollback();
    (void)installService(l.program, env);
    return base::Fail("the new program did not start; the previous one was put back");
  }
  if (copied) (void)installService(l.program, env);
  return base::Fail("the service did not start; run: \"" + l.program + "\" doctor");
}

base::Status uninstall(const std::vector<std::string>& args, Env& env) {
  base::FlagSet fs("setup uninstall");
  auto* keep = fs.Bool("keep-files", false, "leave out the hint about deleting the program folder");
  auto* shareName = fs.String("share-name", "VelqorDrop", "name of the drop share");
  (void)fs.String("elevated-log", "", "log file of the administrator copy");
  // The relay recognises "--log=" for every action and passes it on, so an uninstall
  // started that way must not fail on it.
  (void)fs.String("log", "", "log file of the administrator copy");
  auto* commandLog = fs.String("command-log", "", "the file every system command is recorded in");
  if (auto r = fs.Parse(args); !r) return base::Fail(r.error());
  if (!commandLog->empty()) env.commandLog = *commandLog;
  auto self = env.executable();
  std::string program = self ? *self : "";
  auto& out = env.Out();
  out << "Removing Velqor\n";
  if (auto r = removeService(env); !r) return r;
  out << "  service removed\n";
  (void)setStartup(program, false, env);
  // The tray icon goes with the program, wherever it was started from.
  if (std::string tray = closeTray("", false, env); !tray.empty()) {
    out << "  closed the tray icon that ran from " << tray << "\n";
  }
  stopOthers(program, env);
  // The earlier programs that updates set aside go with the program (they may still
  // be shutting down: a copy in use is named for deleting by hand).
  const std::string root = regString("InstallRoot", env);
  const std::string installed = root.empty() ? program : layoutFor(root).program;
  if (!installed.empty()) {
    if (!SameFile(installed, program)) stopOthers(installed, env);
    std::vector<std::string> stayed;
    for (int i = 0; i < 10; ++i) {
      stayed = removeOldCopies(installed);
      if (stayed.empty()) break;
      env.Sleep(std::chrono::milliseconds(500));
    }
    for (const auto& name : stayed) {
      out << "  " << joinPath(parentOf(installed), name) << " is still in use; delete it by hand once it ends\n";
    }
  }
  // The share made at install, unless another name is given.
  std::string recorded = regString(kShareValue, env);
  unshareDrop(fs.Given("share-name") || recorded.empty() ? *shareName : recorded, env);
  if (auto r = cleanRegistry(env); !r) return r;
  out << "  registry cleaned (your data and drop folders are kept)\n";
  if (!*keep) {
    out << "  the program folder " << (program.empty() ? "" : parentOf(program))
        << " can be deleted by hand once this window closes\n";
  }
  return base::Ok();
}

}  // namespace velqor::app::setup
