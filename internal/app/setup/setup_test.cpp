#include "internal/app/setup/setup.h"

#include "internal/client/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/pathtext.h"
#include "internal/platform/cmdline.h"
#include "internal/platform/system.h"
#include "testing/testenv/testenv.h"
#include "testing/velqor_program.h"

namespace velqor::app::setup {
namespace {

namespace fs = std::filesystem;
using platform::Hive;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const fs::path& p, const std::string& s, bool exec = false) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
  if (exec)
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
}

// Folder modes stand in for the rights icacls sets only where the system has modes.
bool OnWindows() { return platform::OSArch().rfind("windows/", 0) == 0; }

Env WindowsEnv(std::map<std::string, std::string> vars) {
  Env env;
  env.getenv = [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
  return env;
}

TEST(Paths, CheckRootRefusals) {
  Env env = WindowsEnv({{"SystemDrive", "C:"}, {"USERPROFILE", "C:\\Users\\me"}, {"PUBLIC", "C:\\Users\\Public"}});
  struct Case {
    std::string folder, want;
  } cases[] = {
      {"D:\\", "\"D:\\\\\" is a drive root; choose a folder such as C:\\Velqor"},
      {"D:", "\"D:.\" is not a full folder path"},
      {"Shop", "\"Shop\" is not a full folder path"},
      {"\\\\server\\share", "\"\\\\\\\\server\\\\share\" is a drive root; choose a folder such as C:\\Velqor"},
      {"C:\\Users\\Public\\Shop",
       "\"C:\\\\Users\\\\Public\\\\Shop\" is inside C:\\Users\\Public; the program folder gets locked, so choose a "
       "folder such as C:\\Velqor"},
      {"C:\\Users\\me",
       "\"C:\\\\Users\\\\me\" is inside C:\\Users\\me; the program folder gets locked, so choose a folder such as "
       "C:\\Velqor"},
      {"C:\\USERS\\someone\\x",
       "\"C:\\\\USERS\\\\someone\\\\x\" is inside the Users folder; choose a folder such as C:\\Velqor"},
      {"/", "\"/\" is a drive root; choose a folder such as C:\\Velqor"},
      {"C:\\Shop", ""},
      {"D:\\Tools\\Shop\\", ""},
      {"C:\\UsersArchive", ""},
      {"\\\\server\\share\\velqor", ""},
      {"/srv/velqor", ""},
  };
  for (const auto& c : cases) {
    auto r = checkRoot(c.folder, env);
    EXPECT_EQ(r ? "" : r.error().What(), c.want) << c.folder;
  }
  // Without SystemDrive: this system's own drive and form.
  EXPECT_EQ(defaultRoot(WindowsEnv({})).find('\\') != std::string::npos, OnWindows());
  auto l = layoutFor("C:\\Shop\\.\\");
  EXPECT_EQ(l.root, "C:\\Shop");
  EXPECT_EQ(l.program, "C:\\Shop\\app\\velqor.exe");
  EXPECT_EQ(l.data, "C:\\Shop\\data");
  EXPECT_EQ(l.drop, "C:\\Shop\\drop");
  EXPECT_EQ(layoutFor("/srv/x/").app, "/srv/x/app");
  EXPECT_TRUE(within("c:\\shop\\APP", "C:\\Shop"));
  EXPECT_FALSE(within("C:\\Shopping", "C:\\Shop"));
}

// Install folders are cleaned as Windows reads them: a drive alone stays relative to
// that drive's folder ("C:."), a share keeps its trailing separator, and ".." never
// climbs out of the volume.
TEST(Paths, CleanPathKeepsTheVolume) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:", "C:."},
      {"C:\\..\\..\\Shop\\", "C:\\Shop"},
      {"c:..\\a", "c:..\\a"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\\\\server\\share\\", "\\\\server\\share\\"},
      {"\\\\server\\share\\..\\x", "\\\\server\\share\\x"},
      {"/srv/./x//", "/srv/x"},
      {"/a/b\\c/..", "\\a\\b"},  // a backslash makes it a Windows path
      {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(Options, ParseInstallAndUninstall) {
  auto o = parseInstall({"--folder", "D:\\Shop", "-share", "--share-name=Drop", "--log=x.log", "--tray=auto"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->folder, "D:\\Shop");
  EXPECT_TRUE(o->share);
  EXPECT_EQ(o->shareName, "Drop");
  EXPECT_EQ(o->elog, "x.log");
  EXPECT_EQ(o->tray, "auto");
  EXPECT_EQ(parseInstall({"--keep-files"}).error().What(), "flag provided but not defined: -keep-files");
  EXPECT_EQ(parseInstall({"-h"}).error().What(), "flag: help requested");
  Env env;
  std::ostringstream out;
  env.out = &out;
  EXPECT_EQ(uninstall({"--folder=x"}, env).error().What(), "flag provided but not defined: -folder");
  EXPECT_EQ(uninstall({"--share", "-h"}, env).error().What(), "flag provided but not defined: -share");
  EXPECT_EQ(out.str(), "");
}

// --command-log names the file in which the system's runner records each command line
// setup runs, whether it could be run or not; a runner of the caller's own stays theirs.
TEST(Options, CommandLogRecordsEverySystemCommand) {
  EXPECT_EQ(parseInstall({"--command-log", "c.log", "--tray=false"})->commandLog, "c.log");
  EXPECT_EQ(parseInstall({})->commandLog, "");
  const fs::path log = fs::temp_directory_path() / ("velqor-commands-" + std::to_string(platform::CurrentProcessId()));
  fs::remove(log);
  Env env;
  env.commandLog = base::PathText(log);
  (void)env.Runner().Run("velqor-no-such-tool", {"one", "two words"});
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "velqor-no-such-tool one \"two words\"");
  in.close();
  fs::remove(log);
  platform::SystemCommandRunner mine;
  env.runner = &mine;
  EXPECT_EQ(&env.Runner(), &mine);
}

// The fake service program built beside this test (fake_service_main.cpp), with what
// it is to do written at its end: "good" runs as the service until it is stopped, any
// other word ends it at once with status 1. The tag tells the copies apart.
std::string FakeProgram() {
  static const std::string bytes = [] {
    auto self = platform::Executable();
    if (!self) return std::string();
    fs::path me(*self);
    return Read(me.parent_path() / ("velqor_setup_fake_service" + me.extension().string()));
  }();
  return bytes;
}

std::string Good(const std::string& tag) { return FakeProgram() + "\nVELQOR-FAKE good " + tag + "\n"; }
std::string Bad() { return FakeProgram() + "\nVELQOR-FAKE bad\n"; }
// Which of those a file is, without printing a program's bytes.
std::string Tag(const std::string& content) {
  if (content.size() < FakeProgram().size() || content.compare(0, FakeProgram().size(), FakeProgram()) != 0) {
    return "<not the fake program>";
  }
  return content.substr(FakeProgram().size());
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(FakeProgram().empty()) << "velqor_setup_fake_service is not built beside this test";
    dir_ = fs::temp_directory_path() / ("velqor-setup-" + std::to_string(platform::CurrentProcessId()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "src");
    root_ = (dir_ / "Velqor").string();
    env_.out = &out_;
    env_.err = &err_;
    env_.reg = platform::Registry(dir_ / "registry");
    fs::path svc = dir_ / "services";
    env_.scm = [svc] { return platform::ServiceManager(svc); };
    env_.runner = &runner_;
    env_.executable = [this] { return base::Result<std::string>(self_); };
    // Shortened waits, but long enough for the fake service program (a sanitizer build
    // on a loaded machine) to come up within the installer's 40 polls.
    env_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d / 8); };
    env_.getenv = [](const char*) { return std::string(); };
    env_.processes = [] {
      return base::Result<std::vector<platform::ProcessInfo>>(std::vector<platform::ProcessInfo>{});
    };
    env_.trayRunning = [] { return false; };
    env_.trayProcess = [] { return 0; };
  }
  // On Windows the manager and the machine's hives are the system's own: what a test
  // registered there goes with it.
  void TearDown() override {
    platform::ServiceManager m(dir_ / "services");
    if (m.Exists(kServiceName)) {
      stopService(m, env_);
      (void)m.Delete(kServiceName);
    }
    (void)env_.reg.DeleteKey(Hive::LocalMachine, "SOFTWARE");
    fs::remove_all(dir_);
  }
  std::string Source(const std::string& name, const std::string& content) {
    fs::path p = dir_ / "src" / name;
    Write(p, content, true);
    return p.string();
  }
  std::string Value(const std::string& key, const std::string& name) {
    auto v = env_.reg.GetString(Hive::LocalMachine, key, name);
    return v ? *v : "<none>";
  }
  platform::ServiceManager Manager() { return platform::ServiceManager(dir_ / "services"); }
  std::string Take() {
    std::string s = out_.str();
    out_.str("");
    return s;
  }
  std::vector<std::string> OldCopies() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::path(root_) / "app")) {
      std::string n = e.path().filename().string();
      if (n.rfind("velqor.exe.old", 0) == 0 || n == "velqor.exe.new") out.push_back(n);
    }
    return out;
  }

  fs::path dir_;
  std::string root_, self_;
  std::ostringstream out_, err_;
  platform::SystemCommandRunner runner_;
  Env env_;
};

TEST_F(InstallTest, InstallsRollsBackAndUninstalls) {
  self_ = Source("velqor-v1", Good("v1"));
  ASSERT_TRUE(install({"--folder", root_}, env_)) << out_.str();
  const Layout l = layoutFor(root_);
  const std::string program = l.program;
  const std::string sep(1, separatorOf(root_));
  // Windows starts the service at boot and after a failure and the tray at sign-in;
  // the stand-in elsewhere started the service now and starts nothing later, and
  // says so.
  const std::string started =
      OnWindows() ? "  service VelqorConnector installed and started\n"
                    "  the tray icon starts at the next sign-in; to start it now run: \"" +
                        program + "\" tray\n"
                  : "  service VelqorConnector installed and started now; on this system nothing starts it at boot "
                    "or after a failure (run setup again to start it)\n"
                    "  the tray icon does not start at sign-in on this system; to start it run: \"" +
                        program + "\" tray\n";
  EXPECT_EQ(Take(), "Installing Velqor " + Version() + " into " + root_ + "\n" + "  program copied to " + program +
                        "\n" + "  folders ready: " + l.data + " and " + l.drop + "\n" +
                        "  program folder and data folder locked to administrators\n" + started +
                        "Done. Open the dashboard with: \"" + program + "\" ui\n");
  // Layout and permissions.
  for (const char* d : {"data/logs", "data/wa", "data/exports", "drop/inbox", "drop/processing", "drop/done",
                        "drop/failed", "drop/results", "drop/status"}) {
    EXPECT_TRUE(fs::is_directory(fs::path(root_) / d)) << d;
  }
  EXPECT_EQ(Tag(Read(program)), Tag(Good("v1")));
  if (!OnWindows()) {
    auto mode = [](const std::string& p) { return fs::status(p).permissions() & fs::perms::all; };
    EXPECT_EQ(mode(l.app), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(mode(l.data), fs::perms::owner_all);
  }
  auto ran = runner_.Ran();
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0], (std::vector<std::string>{"icacls", l.app, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
                                              "*S-1-5-32-544:(OI)(CI)F", "*S-1-5-32-545:(OI)(CI)RX"}));
  EXPECT_EQ(ran[1], (std::vector<std::string>{"icacls", l.data, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
                                              "*S-1-5-32-544:(OI)(CI)F"}));
  // Registry values and the start-up entry.
  EXPECT_EQ(Value(kProductKey, "InstallDir"), l.app + sep);
  EXPECT_EQ(Value(kProductKey, "InstallRoot"), root_ + sep);
  EXPECT_EQ(Value(kProductKey, "DataDir"), l.data);
  EXPECT_EQ(Value(kProductKey, "DropDir"), l.drop);
  EXPECT_EQ(Value(kProductKey, "Version"), Version());
  EXPECT_EQ(Value(kRunKey, kRunValue), "\"" + program + "\" tray");
  EXPECT_EQ(regString("InstallRoot", env_), root_);
  // The service entry.
  auto cfg = Manager().Config(kServiceName);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->DisplayName, "Velqor Connector");
  EXPECT_EQ(cfg->Description, "Sends TallyPrime vouchers on WhatsApp for Velqor.");
  EXPECT_EQ(cfg->BinaryPathName, platform::QuoteArg(program) + " service");
  EXPECT_EQ(cfg->Start, platform::StartType::Automatic);
  // Wine's manager takes the restart actions but keeps none to read back.
  if (!OnWindows()) {
    auto rec = Manager().Recovery(kServiceName);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->RestartDelaysSeconds, (std::vector<int>{10, 10, 10}));
    EXPECT_EQ(rec->ResetPeriodSeconds, 86400);
  }
  EXPECT_EQ(Manager().Query(kServiceName).value(), platform::ServiceState::Running);

  // An update whose program dies at start: the previous program comes back and runs.
  self_ = Source("velqor-bad", Bad());
  auto bad = install({}, env_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "the new program did not start; the previous one was put back");
  EXPECT_EQ(Tag(Read(program)), Tag(Good("v1")));
  EXPECT_TRUE(OldCopies().empty());
  EXPECT_EQ(Manager().Config(kServiceName)->BinaryPathName, "\"" + program + "\" service");
  EXPECT_TRUE(serviceRunning(env_));
  Take();

  // A good update sets the old program aside while the new one starts, and deletes
  // it once the new one runs; a copy an earlier run left (one that still ran then)
  // goes with it, and so it does at a repair.
  int64_t now = 1765712345123456789;
  env_.nanos = [&now] { return now++; };
  Write(program + ".old1765700000000000000", "left by an earlier run", false);
  self_ = Source("velqor-v2", Good("v2"));
  ASSERT_TRUE(install({}, env_)) << out_.str();
  EXPECT_TRUE(OldCopies().empty());
  EXPECT_EQ(Tag(Read(program)), Tag(Good("v2")));
  self_ = Source("velqor-v3", Good("v3"));
  ASSERT_TRUE(install({}, env_));
  EXPECT_TRUE(OldCopies().empty());
  EXPECT_EQ(Tag(Read(program)), Tag(Good("v3")));
  Take();

  // A repair from the installed program copies nothing, and clears what is left.
  Write(program + ".old1765700000000000001", "left by an earlier run", false);
  self_ = program;
  ASSERT_TRUE(install({"--tray=false"}, env_));
  std::string repair = Take();
  EXPECT_EQ(repair.find("program copied"), std::string::npos) << repair;
  EXPECT_EQ(repair.find("the tray icon starts"), std::string::npos) << repair;
  EXPECT_TRUE(OldCopies().empty());
  EXPECT_EQ(Value(kRunKey, kRunValue), "<none>");
  // "auto" leaves a removed entry removed on an update.
  ASSERT_TRUE(install({"--tray=auto"}, env_));
  EXPECT_EQ(Value(kRunKey, kRunValue), "<none>");
  ASSERT_TRUE(install({"--tray=False"}, env_));
  EXPECT_EQ(Value(kRunKey, kRunValue), "\"" + program + "\" tray");
  // While a tray icon runs, setup says so instead of when it will start.
  env_.trayRunning = [] { return true; };
  Take();
  ASSERT_TRUE(install({}, env_));
  repair = Take();
  EXPECT_NE(repair.find(OnWindows() ? "  the tray icon is running; it starts at each sign-in\n"
                                    : "  the tray icon is running; it does not start at sign-in on this system\n"),
            std::string::npos)
      << repair;
  EXPECT_EQ(repair.find("tray icon starts at the next sign-in"), std::string::npos) << repair;
  EXPECT_EQ(repair.find("\" tray\n"), std::string::npos) << repair;
  if (OnWindows()) {
    // A tray icon that still runs a copy set aside (held open here, so Windows keeps
    // it as it keeps a running program) is the previous program's.
    Write(program + ".old1765700000000000003", "still running", false);
    {
      std::ifstream held(program + ".old1765700000000000003");
      ASSERT_TRUE(install({}, env_));
    }
    repair = Take();
    EXPECT_NE(repair.find("  the tray icon still runs the previous program; this one starts at the next sign-in, or "
                          "quit the tray icon and run: \"" +
                          program + "\" tray\n"),
              std::string::npos)
        << repair;
    EXPECT_EQ(OldCopies(), std::vector<std::string>{"velqor.exe.old1765700000000000003"});
  }
  env_.trayRunning = [] { return false; };
  Take();

  // Uninstall keeps every file but the copies updates set aside, and ends every
  // copy of the program that runs, one started from a set-aside copy too.
  Write(program + ".old1765700000000000002", "left by an earlier run", false);
  std::vector<int> terminated;
  env_.processes = [&] {
    return base::Result<std::vector<platform::ProcessInfo>>(
        std::vector<platform::ProcessInfo>{{101, program},
                                           {102, root_ + sep + "APP" + sep + "VELQOR.EXE"},
                                           {103, "/usr/bin/velqor.exe"},
                                           {104, program + ".old1765700000000000002"},
                                           {105, "/usr/bin/velqor.exe.old1"},
                                           {env_.pid, program}});
  };
  env_.terminate = [&](int pid) {
    terminated.push_back(pid);
    return true;
  };
  // No share was made: net answers as Windows does for an unknown share name.
  class NoShare : public platform::CommandRunner {
   public:
    platform::CommandOutcome Run(const std::string& tool, const std::vector<std::string>&) override {
      if (tool == "net") return {base::Error("exit status 2"), "The share name does not exist."};
      return {};
    }
  } no_share;
  env_.runner = &no_share;
  ASSERT_TRUE(uninstall({"--keep-files"}, env_)) << out_.str();
  EXPECT_EQ(Take(),
            "Removing Velqor\n  service removed\nnothing was shared as VelqorDrop\n"
            "  registry cleaned (your data and drop folders are kept)\n");
  EXPECT_EQ(terminated, (std::vector<int>{101, 102, 104}));
  EXPECT_TRUE(OldCopies().empty());
  EXPECT_FALSE(Manager().Exists(kServiceName));
  EXPECT_FALSE(env_.reg.KeyExists(Hive::LocalMachine, kProductKey));
  EXPECT_EQ(Value(kRunKey, kRunValue), "<none>");
  EXPECT_EQ(Tag(Read(program)), Tag(Good("v3")));
  EXPECT_TRUE(fs::is_directory(fs::path(root_) / "drop" / "inbox"));
  // Nothing left to remove is no failure; the hint names the program's folder.
  ASSERT_TRUE(uninstall({}, env_));
  EXPECT_NE(Take().find("  the program folder " + l.app + " can be deleted by hand once this window closes\n"),
            std::string::npos);
}

// A tray icon double-clicked from the download before setup keeps running that copy:
// setup closes it and says so (the installed one then starts as usual), at each run
// that finds one; one running the installed program, or the copy an update set aside,
// stays. Uninstall closes the tray icon wherever it runs from.
TEST_F(InstallTest, ATrayFromAnotherCopyIsClosedAndSaidSo) {
  const std::string download = (dir_ / "Downloads" / "velqor.exe").string();
  self_ = Source("velqor-v1", Good("v1"));
  const Layout l = layoutFor(root_);
  bool tray_up = false;
  int tray_pid = 0;
  std::string tray_exe;
  std::vector<int> terminated;
  env_.trayRunning = [&] { return tray_up; };
  env_.trayProcess = [&] { return tray_up ? tray_pid : 0; };
  env_.processes = [&] {
    std::vector<platform::ProcessInfo> all{{env_.pid, self_}, {9001, "/usr/bin/other"}};
    if (tray_up) all.push_back({tray_pid, tray_exe});
    return base::Result<std::vector<platform::ProcessInfo>>(all);
  };
  env_.terminate = [&](int pid) {
    terminated.push_back(pid);
    if (pid == tray_pid) tray_up = false;
    return true;
  };
  auto start = [&](int pid, const std::string& exe) {
    tray_up = true;
    tray_pid = pid;
    tray_exe = exe;
  };
  const std::string next_sign_in =
      OnWindows()
          ? "  the tray icon starts at the next sign-in; to start it now run: \"" + l.program + "\" tray\n"
          : "  the tray icon does not start at sign-in on this system; to start it run: \"" + l.program + "\" tray\n";
  const std::string still_running = OnWindows()
                                        ? "  the tray icon is running; it starts at each sign-in\n"
                                        : "  the tray icon is running; it does not start at sign-in on this system\n";
  for (int pid : {501, 502}) {  // the first install, then a repair that finds another one
    start(pid, download);
    ASSERT_TRUE(install({"--folder", root_}, env_)) << out_.str();
    std::string said = Take();
    std::string closed_line = "  closed the tray icon that ran from " + download;
    closed_line += "\n" + next_sign_in;
    EXPECT_NE(said.find(closed_line), std::string::npos) << said;
    EXPECT_FALSE(tray_up);
    EXPECT_EQ(terminated, std::vector<int>{pid});
    terminated.clear();
  }
  // The installed program's own tray icon, and one of the copy an update set aside.
  start(503, l.program);
  ASSERT_TRUE(install({}, env_));
  std::string said = Take();
  EXPECT_NE(said.find(still_running), std::string::npos) << said;
  EXPECT_EQ(said.find("closed the tray icon"), std::string::npos) << said;
  start(504, l.program + ".old1765700000000000009");
  ASSERT_TRUE(install({}, env_));
  said = Take();
  EXPECT_EQ(said.find("closed the tray icon"), std::string::npos) << said;
  EXPECT_TRUE(terminated.empty());
  EXPECT_TRUE(tray_up);
  // Uninstall, run from the download, ends the tray icon of the installed program.
  start(505, l.program);
  ASSERT_TRUE(uninstall({"--keep-files"}, env_)) << out_.str();
  said = Take();
  EXPECT_EQ(
      said.rfind("Removing Velqor\n  service removed\n  closed the tray icon that ran from " + l.program + "\n", 0), 0u)
      << said;
  EXPECT_FALSE(tray_up);
  EXPECT_EQ(std::count(terminated.begin(), terminated.end(), 505), 1);
  // And one started from another copy, the same; with none running nothing is said.
  ASSERT_TRUE(install({}, env_));
  Take();
  start(506, download);
  ASSERT_TRUE(uninstall({"--keep-files"}, env_));
  EXPECT_NE(Take().find("  closed the tray icon that ran from " + download + "\n"), std::string::npos);
  EXPECT_FALSE(tray_up);
  ASSERT_TRUE(uninstall({"--keep-files"}, env_));
  EXPECT_EQ(Take().find("closed the tray icon"), std::string::npos);
}

// The share's name is kept with the folders: the service names the share's network path
// from it, and uninstall removes that share without being told its name again.
TEST_F(InstallTest, TheDropShareIsRecordedForTheServiceAndForUninstall) {
  class Net : public platform::CommandRunner {
   public:
    std::vector<std::string> calls;
    platform::CommandOutcome Run(const std::string& tool, const std::vector<std::string>& args) override {
      if (tool != "net") return {};
      std::string line = tool;
      for (const auto& a : args) line += " " + a;
      calls.push_back(line);
      return {};
    }
  } net;
  env_.runner = &net;
  self_ = Source("velqor-v1", Good("v1"));
  ASSERT_TRUE(install({"--folder", root_, "--share", "--share-name", "ShopDrop"}, env_)) << out_.str();
  EXPECT_NE(Take().find("  drop folder shared as ShopDrop\n"), std::string::npos);
  EXPECT_EQ(Value(kProductKey, kShareValue), "ShopDrop");
  // A repair without --share keeps the share and its name.
  ASSERT_TRUE(install({}, env_)) << out_.str();
  EXPECT_EQ(Value(kProductKey, kShareValue), "ShopDrop");
  net.calls.clear();
  ASSERT_TRUE(uninstall({"--keep-files"}, env_)) << out_.str();
  EXPECT_EQ(net.calls, std::vector<std::string>{"net share ShopDrop /delete /y"});
  EXPECT_EQ(Value(kProductKey, kShareValue), "<none>");
}

TEST_F(InstallTest, FirstProgramThatNeverStarts) {
  self_ = Source("velqor-bad", Bad());
  auto r = install({"--folder", root_, "--tray=auto"}, env_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "the service did not start; run: \"" + layoutFor(root_).program + "\" doctor");
  EXPECT_TRUE(Manager().Exists(kServiceName));                                        // stays registered
  EXPECT_EQ(Value(kRunKey, kRunValue), "\"" + layoutFor(root_).program + "\" tray");  // first install: written
  // The folder must be a full path of the system the program runs on.
  const std::string foreign = OnWindows() ? "/srv/velqor" : "D:\\Tools\\Shop";
  auto win = install({"--folder", foreign}, env_);
  EXPECT_EQ(win.error().What(), base::Quote(foreign) + " is not a full folder path on this system");
  // The share needs a tool that may be missing; its failure names the step.
  class FailingNet : public platform::CommandRunner {
   public:
    platform::CommandOutcome Run(const std::string& tool, const std::vector<std::string>& args) override {
      if (tool == "net") return {base::Error("exit status 2"), "  System error 5 has occurred.\n"};
      return {};
    }
  } failing;
  env_.runner = &failing;
  auto share = install({"--folder", root_, "--share", "--share-name", "Drop"}, env_);
  EXPECT_EQ(share.error().What(),
            "share the drop folder: net share Drop=" + layoutFor(root_).drop +
                " /GRANT:Everyone,CHANGE /REMARK:Velqor message drop folder: exit status 2: System error 5 has "
                "occurred.");
}

// The real program as the service: installed into a temporary root, started by the
// service manager, reading its folders from the registry values and answering the
// local API. The wrapper adds -fake, as this build has no WhatsApp connection.
TEST_F(InstallTest, RealServiceAnswersAfterInstall) {
  if (OnWindows()) {
    GTEST_SKIP() << "the system's service manager starts the program without this test's registry root; the "
                    "Windows end-to-end test installs the real program";
  }
  std::string velqor = velqor::testing::VelqorProgram();
  if (velqor.empty()) GTEST_SKIP() << "the velqor program is not built";
  testenv::SetEnv("VELQOR_REGISTRY_ROOT", (dir_ / "registry").string());
  self_ = Source("velqor-wrapper", "#!/bin/sh\nexec " + platform::QuoteArg(velqor) + " \"$@\" -fake\n");
  env_.sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d / 2);
  };  // the real start-up takes its time
  auto r = install({"--folder", root_, "--tray=false"}, env_);
  ASSERT_TRUE(r) << r.error().What() << "\n" << out_.str() << Read(dir_ / "services" / "VelqorConnector.out");
  EXPECT_TRUE(fs::exists(fs::path(root_) / "data" / "app.db"));
  auto c = client::Client::Connect("HKLM\\SOFTWARE\\Velqor", env_.reg);
  ASSERT_TRUE(c) << c.error().What();
  auto status = (*c)->Do("GET", "/api/status");
  ASSERT_TRUE(status) << status.error().What();
  EXPECT_EQ(status->first, 200);
  EXPECT_EQ(status->second.value("version", ""), Version());
  ASSERT_TRUE(uninstall({"--keep-files"}, env_));
  EXPECT_FALSE(Manager().Exists(kServiceName));
  testenv::UnsetEnv("VELQOR_REGISTRY_ROOT");
}

// ---- The relay ----

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velqor-relay-" + std::to_string(platform::CurrentProcessId()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    env_.out = &out_;
    env_.err = &err_;
    env_.tempDir = [this] { return dir_; };
    env_.nanos = [] { return int64_t{42}; };
    env_.executable = [] { return base::Result<std::string>(std::string("/opt/Velqor/app/velqor.exe")); };
    env_.isElevated = [] { return false; };
    env_.relayPoll = std::chrono::milliseconds(5);
  }
  void TearDown() override {
    if (admin_.joinable()) admin_.join();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::ostringstream out_, err_;
  Env env_;
  std::thread admin_;
};

TEST_F(RelayTest, ActionWords) {
  EXPECT_EQ(Main({"remove"}, env_), 2);
  EXPECT_EQ(err_.str(), std::string(kUsage) + "\n");
  err_.str("");
  EXPECT_EQ(Main({""}, env_), 2);
  // Elevated: each word runs its action directly and prints its failure.
  env_.isElevated = [] { return true; };
  err_.str("");
  EXPECT_EQ(Main({"repair", "--bogus"}, env_), 1);
  EXPECT_EQ(err_.str(), "velqor setup: flag provided but not defined: -bogus\n");
  err_.str("");
  EXPECT_EQ(Main({"--bogus"}, env_), 1);
  EXPECT_EQ(err_.str(), "velqor setup: flag provided but not defined: -bogus\n");
  EXPECT_EQ(out_.str(), "");
}

// The options are shown at once, never after an administrator prompt or as a failure.
TEST_F(RelayTest, HelpListsTheOptionsWithoutAskingForAdministrator) {
  bool asked = false;
  env_.runElevated = [&](const std::string&, const std::string&) {
    asked = true;
    return base::Ok();
  };
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"},
                                        {"-h"},
                                        {"install", "-help"},
                                        {"uninstall", "--help"},
                                        {"repair", "--folder", "D:\\Shop", "--help"}}) {
    out_.str("");
    err_.str("");
    EXPECT_EQ(Main(args, env_), 0) << args[0];
    EXPECT_EQ(out_.str().rfind(std::string(kUsage) + "\n\n", 0), 0u) << out_.str();
    for (const char* option : {"--folder DIR", "--share ", "--share-name NAME", "--tray=false", "--keep-files"}) {
      EXPECT_NE(out_.str().find(option), std::string::npos) << option;
    }
    EXPECT_EQ(err_.str(), "");
  }
  EXPECT_FALSE(asked);
  // An unknown word is still refused.
  EXPECT_EQ(Main({"remove", "--help"}, env_), 2);
}

TEST_F(RelayTest, LoggedRunWritesLogAndDoneMarker) {
  std::string log = (dir_ / "run.log").string();
  Action ok = [](const std::vector<std::string>& args, Env& e) {
    e.Out() << "working " << args.size() << "\n";
    return base::Ok();
  };
  Action fail = [](const std::vector<std::string>&, Env& e) {
    e.Out() << "step\n";
    return base::Status(base::Fail("registry: Access is denied."));
  };
  Write(log, "old content that must go away\n");
  EXPECT_EQ(elevated(std::string("install"), {"--tray=auto", "--log=" + log}, ok, env_), 0);
  EXPECT_EQ(Read(log), "working 2\n");
  EXPECT_EQ(Read(log + ".done"), "0");
  EXPECT_EQ(elevated(std::nullopt, {"--elevated-log=" + log}, fail, env_), 1);
  EXPECT_EQ(Read(log), "step\nvelqor setup: registry: Access is denied.\n");
  EXPECT_EQ(Read(log + ".done"), "1");
  EXPECT_EQ(out_.str() + err_.str(), "");  // nothing on the console
  // "--log=" with nothing after it is not a relayed run.
  env_.isElevated = [] { return true; };
  EXPECT_EQ(elevated(std::nullopt, {"--log="}, ok, env_), 0);
  EXPECT_EQ(out_.str(), "working 1\n");
}

TEST_F(RelayTest, FailedInstallIsReportedThroughTheLog) {
  std::string log = (dir_ / "update.log").string();
  EXPECT_EQ(Main({"install", "--tray=auto", "--folder", "Shop", "--log=" + log}, env_), 1);
  EXPECT_EQ(Read(log), "velqor setup: \"Shop\" is not a full folder path\n");
  EXPECT_EQ(Read(log + ".done"), "1");
  EXPECT_EQ(out_.str() + err_.str(), "");
}

TEST_F(RelayTest, RelaunchRelaysTheAdministratorCopy) {
  std::string program, params;
  env_.runElevated = [&](const std::string& p, const std::string& line) {
    program = p;
    params = line;
    // The administrator copy: the same command line, run elevated.
    auto args = platform::SplitCommandLine("velqor.exe " + line);
    admin_ = std::thread([args] {
      Env admin;
      std::ostringstream o, e;
      admin.out = &o;
      admin.err = &e;
      admin.isElevated = [] { return true; };
      Action action = [](const std::vector<std::string>& a, Env& env) {
        env.Out() << "Removing Velqor\n";
        env.Out() << "args:";
        for (const auto& s : a) env.Out() << " " << s;
        env.Out() << "\n";
        return base::Ok();
      };
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      elevated(args[2], std::vector<std::string>(args.begin() + 3, args.end()), action, admin);
    });
    return base::Ok();
  };
  std::string log = (dir_ / "velqor-setup-42.log").string();
  Write(log + ".done", "stale");
  EXPECT_EQ(elevated(
                std::string("uninstall"), {"--keep-files"}, [](auto&, auto&) { return base::Ok(); }, env_),
            0);
  EXPECT_EQ(program, "/opt/Velqor/app/velqor.exe");
  EXPECT_EQ(params, "setup uninstall --keep-files --elevated-log=" + log);
  EXPECT_EQ(out_.str(),
            "Velqor setup needs administrator permission. Please accept the Windows prompt...\n"
            "Removing Velqor\nargs: --keep-files --elevated-log=" +
                log + "\n");
  EXPECT_FALSE(fs::exists(log));
  EXPECT_FALSE(fs::exists(log + ".done"));
}

// The relaunch through the system's own elevation start (the prompt on Windows; here,
// as the administrator, a detached start): the copy gets every argument as typed.
TEST_F(RelayTest, RelaunchThroughTheSystem) {
  ASSERT_FALSE(FakeProgram().empty());
  auto self = platform::Executable();
  ASSERT_TRUE(self);
  const fs::path admin = dir_ / ("velqor-admin" + fs::path(*self).extension().string());
  Write(admin, FakeProgram() + "\nVELQOR-FAKE relay\n", true);
  env_.executable = [admin] { return base::Result<std::string>(admin.string()); };
  env_.runElevated = [](const std::string& p, const std::string& params) { return platform::RunElevated(p, params); };
  env_.relayPoll = std::chrono::milliseconds(20);
  if (!platform::IsElevated() && !OnWindows()) GTEST_SKIP() << "here the relaunch needs the administrator";
  std::string log = (dir_ / "velqor-setup-42.log").string();
  auto noop = [](const std::vector<std::string>&, Env&) { return base::Ok(); };
  EXPECT_EQ(elevated(std::string("uninstall"), {"--keep-files", "--share-name", "My \"Drop\""}, noop, env_), 0)
      << err_.str();
  EXPECT_EQ(out_.str(),
            "Velqor setup needs administrator permission. Please accept the Windows prompt...\n"
            "args: setup|uninstall|--keep-files|--share-name|My \"Drop\"|--elevated-log=" +
                log + "\n");
  EXPECT_FALSE(fs::exists(log));
  EXPECT_FALSE(fs::exists(log + ".done"));
}

TEST_F(RelayTest, RelayFailures) {
  std::string log = (dir_ / "velqor-setup-42.log").string();
  auto noop = [](const std::vector<std::string>&, Env&) { return base::Ok(); };
  struct Case {
    std::string name;
    std::function<base::Status(const std::string&, const std::string&)> runElevated;
    int status;
    std::string err;
  } cases[] = {
      {"declined",
       [](const std::string&, const std::string&) {
         return base::Status(base::Fail("The operation was canceled by the user."));
       },
       1, "velqor setup: administrator permission was not given: The operation was canceled by the user.\n"},
      {"never finishes", [](const std::string&, const std::string&) { return base::Ok(); }, 1,
       "velqor setup: timed out waiting for the administrator copy of setup\n"},
      {"marker not a number",
       [log](const std::string&, const std::string&) {
         Write(log, "Installing Velqor\n");
         Write(log + ".done", "done");
         return base::Ok();
       },
       1, ""},
      {"empty marker is not yet",
       [log](const std::string&, const std::string&) {
         Write(log + ".done", "");
         return base::Ok();
       },
       1, "velqor setup: timed out waiting for the administrator copy of setup\n"},
      {"marker with blanks",
       [log](const std::string&, const std::string&) {
         Write(log, "ok\n");
         Write(log + ".done", " 0\r\n");
         return base::Ok();
       },
       0, ""},
  };
  env_.relayLimit = std::chrono::milliseconds(60);
  for (const auto& c : cases) {
    out_.str("");
    err_.str("");
    env_.runElevated = c.runElevated;
    EXPECT_EQ(elevated(std::nullopt, {}, noop, env_), c.status) << c.name;
    EXPECT_EQ(err_.str(), c.err) << c.name;
    fs::remove(log);
    fs::remove(log + ".done");
  }
}

}  // namespace
}  // namespace velqor::app::setup
