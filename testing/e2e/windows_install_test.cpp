// `velqor.exe setup` under Wine: install, update, repair and uninstall, read back
// through Wine's own reg.exe and sc.exe and the files in the prefix, not through the
// program's code. The installs use the prefix's real hives and service manager, so
// every test ends uninstalled.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include "testing/e2e/wine_util.h"

namespace velqor::e2e {
namespace {

constexpr const char* kProductKey = "HKLM\\SOFTWARE\\Velqor";
constexpr const char* kRunKey = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kServiceKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\VelqorConnector";

std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string WithoutCR(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c != '\r') out += c;
  }
  return out;
}

// The set-aside copies of earlier programs in an app folder.
std::vector<std::string> OldCopies(const fs::path& app) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(app)) {
    std::string n = e.path().filename().string();
    if (n != "velqor.exe") names.push_back(n);
  }
  return names;
}

class WindowsInstall : public WineTest {
 protected:
  void SetUp() override {
    WineTest::SetUp();
    if (HasFatalFailure()) return;
    commands_ = root_ / "commands.log";
    defaultRoot_ = wine_.prefix / "drive_c" / "Velqor";
    // A run that failed before its uninstall must not decide where this one installs.
    Clean();
  }
  void TearDown() override {
    Clean();
    WineTest::TearDown();
  }
  void Clean() {
    if (!RegQuery(wine_, root_, kProductKey).empty() || Sc("query").status == 0) {
      (void)Setup({"uninstall", "--keep-files"});
    }
    fs::remove_all(defaultRoot_);
  }

  // velqor.exe setup from the build folder (or the program given), recording the
  // system commands it runs.
  RunResult Setup(std::vector<std::string> args, const std::string& program = "") {
    args.insert(args.begin(), "setup");
    args.push_back("--command-log=" + WindowsPath(commands_));
    auto argv = program.empty() ? wine_.Velqor(args) : wine_.Argv(program, args);
    return RunToEnd(root_, argv, {}, "setup.txt");
  }
  RunResult Sc(const std::string& what) {
    return RunToEnd(root_, wine_.Argv("sc", {what, "VelqorConnector"}), {}, "sc.txt");
  }
  bool ServiceRunning() {
    auto q = Sc("query");
    return q.status == 0 && std::regex_search(q.output, std::regex("STATE\\s*:\\s*4\\s+RUNNING"));
  }
  std::string Commands() { return WithoutCR(ReadFile(commands_)); }

  fs::path commands_, defaultRoot_;
};

TEST_F(WindowsInstall, DefaultRootInstallUpdateRepairAndUninstall) {
  const std::string version = VELQOR_VERSION;
  auto first = Setup({});
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_EQ(
      first.output,
      "Installing Velqor " + version +
          " into C:\\Velqor\n"
          "  program copied to C:\\Velqor\\app\\velqor.exe\n"
          "  folders ready: C:\\Velqor\\data and C:\\Velqor\\drop\n"
          "  program folder and data folder locked to administrators\n"
          "  service VelqorConnector installed and started\n"
          "  the tray icon starts at the next sign-in; to start it now run: \"C:\\Velqor\\app\\velqor.exe\" tray\n"
          "Done. Open the dashboard with: \"C:\\Velqor\\app\\velqor.exe\" ui\n");

  // The layout, with the program copied whole.
  for (const char* d : {"app", "data/logs", "data/wa", "data/exports", "drop/inbox", "drop/processing", "drop/done",
                        "drop/failed", "drop/results", "drop/status"}) {
    EXPECT_TRUE(fs::is_directory(defaultRoot_ / d)) << d;
  }
  EXPECT_TRUE(ReadBytes(defaultRoot_ / "app" / "velqor.exe") == ReadBytes(wine_.Program()));
  EXPECT_TRUE(OldCopies(defaultRoot_ / "app").empty());

  // The folder rights, as the commands that set them (Wine's icacls keeps no rights).
  EXPECT_EQ(Commands(),
            "icacls C:\\Velqor\\app /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F "
            "*S-1-5-32-545:(OI)(CI)RX\n"
            "icacls C:\\Velqor\\data /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F\n");

  // The product key's five values (the service adds its own handshake values).
  auto product = RegQuery(wine_, root_, kProductKey);
  EXPECT_EQ(product["InstallDir"], (RegEntry{"REG_SZ", "C:\\Velqor\\app\\"}));
  EXPECT_EQ(product["InstallRoot"], (RegEntry{"REG_SZ", "C:\\Velqor\\"}));
  EXPECT_EQ(product["DataDir"], (RegEntry{"REG_SZ", "C:\\Velqor\\data"}));
  EXPECT_EQ(product["DropDir"], (RegEntry{"REG_SZ", "C:\\Velqor\\drop"}));
  EXPECT_EQ(product["Version"], (RegEntry{"REG_SZ", version}));
  EXPECT_EQ(RegQuery(wine_, root_, kRunKey)["VelqorTray"],
            (RegEntry{"REG_SZ", "\"C:\\Velqor\\app\\velqor.exe\" tray"}));

  // The service as the manager keeps it (Wine's sc has no qc; its configuration lives
  // in the Services key), and running. The restart actions are not kept by Wine.
  auto svc = RegQuery(wine_, root_, kServiceKey);
  EXPECT_EQ(svc["DisplayName"], (RegEntry{"REG_SZ", "Velqor Connector"}));
  EXPECT_EQ(svc["Description"], (RegEntry{"REG_SZ", "Sends TallyPrime vouchers on WhatsApp for Velqor."}));
  EXPECT_EQ(svc["ImagePath"], (RegEntry{"REG_SZ", "C:\\Velqor\\app\\velqor.exe service"}));
  EXPECT_EQ(svc["Type"], (RegEntry{"REG_DWORD", "0x10"}));         // its own process
  EXPECT_EQ(svc["Start"], (RegEntry{"REG_DWORD", "0x2"}));         // automatic
  EXPECT_EQ(svc["ErrorControl"], (RegEntry{"REG_DWORD", "0x1"}));  // normal
  EXPECT_EQ(svc["ObjectName"], (RegEntry{"REG_SZ", "LocalSystem"}));
  EXPECT_TRUE(ServiceRunning()) << Sc("query").output;

  // An update from elsewhere: the running program is set aside while the new one
  // starts, the service runs the new one under a quoted path, and once it runs the
  // copy set aside is deleted (it no longer runs).
  auto second = Setup({});
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_NE(second.output.find("  program copied to C:\\Velqor\\app\\velqor.exe\n"), std::string::npos);
  EXPECT_TRUE(OldCopies(defaultRoot_ / "app").empty());
  EXPECT_EQ(RegQuery(wine_, root_, kServiceKey)["ImagePath"].data, "\"C:\\Velqor\\app\\velqor.exe\" service");
  EXPECT_TRUE(ServiceRunning());
  auto third = Setup({"install"});
  ASSERT_EQ(third.status, 0) << third.output;
  EXPECT_TRUE(OldCopies(defaultRoot_ / "app").empty());
  EXPECT_TRUE(ServiceRunning());
  // A copy an earlier run left behind (it still ran then) goes at the next run, a
  // repair too.
  std::ofstream(defaultRoot_ / "app" / "velqor.exe.old1765700000000000000") << "left over";

  // A repair from the installed program, as a relayed run (the form the updater and
  // the elevated copy use): nothing on the console, everything in the log, then the
  // done marker with the status.
  const fs::path log = root_ / "repair.log";
  auto repair = Setup({"repair", "--tray=false", "--log=" + WindowsPath(log)}, "C:\\Velqor\\app\\velqor.exe");
  EXPECT_EQ(repair.status, 0);
  EXPECT_EQ(repair.output, "");
  EXPECT_EQ(ReadFile(log), "Installing Velqor " + version +
                               " into C:\\Velqor\n"
                               "  folders ready: C:\\Velqor\\data and C:\\Velqor\\drop\n"
                               "  program folder and data folder locked to administrators\n"
                               "  service VelqorConnector installed and started\n"
                               "Done. Open the dashboard with: \"C:\\Velqor\\app\\velqor.exe\" ui\n");
  EXPECT_EQ(ReadFile(root_ / "repair.log.done"), "0");
  EXPECT_EQ(RegQuery(wine_, root_, kRunKey).count("VelqorTray"), 0u);
  EXPECT_TRUE(OldCopies(defaultRoot_ / "app").empty());

  // A failing relayed run says why in its log and marks status 1.
  const fs::path bad = root_ / "bad.log";
  auto refused = Setup({"install", "--folder", "C:\\Users\\x", "--elevated-log=" + WindowsPath(bad)});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(ReadFile(bad),
            "velqor setup: \"C:\\\\Users\\\\x\" is inside the Users folder; choose a folder such as C:\\Velqor\n");
  EXPECT_EQ(ReadFile(root_ / "bad.log.done"), "1");

  // Uninstall removes the service, the start-up entry and the registry values, ends
  // the other running copies of the program (the tray icon a user has open), and keeps
  // every file but the program copies updates set aside.
  std::ofstream(defaultRoot_ / "app" / "velqor.exe.old1765700000000000001") << "set aside by an update";
  Process tray(root_, wine_.Argv("C:\\Velqor\\app\\velqor.exe", {"tray"}), "tray.txt", {.registry_root = false});
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const bool tray_up = tray.Running();
  auto removed = Setup({"uninstall"}, "C:\\Velqor\\app\\velqor.exe");
  if (tray_up) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tray.Running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(tray.Running()) << "the tray icon still runs after the uninstall";
  } else {
    std::cout << "note: the tray icon did not stay up under this display; the end of other copies is not checked\n"
              << tray.Console();
  }
  ASSERT_EQ(removed.status, 0) << removed.output;
  EXPECT_EQ(removed.output.rfind("Removing Velqor\n  service removed\n", 0), 0u) << removed.output;
  EXPECT_NE(
      removed.output.find("  registry cleaned (your data and drop folders are kept)\n"
                          "  the program folder C:\\Velqor\\app can be deleted by hand once this window closes\n"),
      std::string::npos)
      << removed.output;
  EXPECT_NE(Sc("query").status, 0);
  EXPECT_TRUE(RegQuery(wine_, root_, kServiceKey).empty());
  EXPECT_TRUE(RegQuery(wine_, root_, kProductKey).empty());
  EXPECT_EQ(RegQuery(wine_, root_, kRunKey).count("VelqorTray"), 0u);
  EXPECT_TRUE(fs::exists(defaultRoot_ / "app" / "velqor.exe"));
  EXPECT_TRUE(OldCopies(defaultRoot_ / "app").empty());
  EXPECT_TRUE(fs::is_directory(defaultRoot_ / "data" / "logs"));
  EXPECT_TRUE(fs::is_directory(defaultRoot_ / "drop" / "inbox"));
  // Nothing left to remove is no failure.
  auto again = Setup({"uninstall", "--keep-files"});
  EXPECT_EQ(again.status, 0) << again.output;
}

TEST_F(WindowsInstall, FolderInstallWithTheDropShare) {
  const std::string root = WindowsPath(root_ / "Shop");
  auto r = Setup({"--folder", root, "--share", "--tray=false"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Installing Velqor " + std::string(VELQOR_VERSION) + " into " + root + "\n"),
            std::string::npos);
  EXPECT_NE(r.output.find("  drop folder shared as VelqorDrop\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("the tray icon"), std::string::npos) << r.output;
  EXPECT_TRUE(fs::exists(root_ / "Shop" / "app" / "velqor.exe"));
  EXPECT_TRUE(fs::is_directory(root_ / "Shop" / "drop" / "results"));
  EXPECT_FALSE(fs::exists(defaultRoot_));
  auto product = RegQuery(wine_, root_, kProductKey);
  EXPECT_EQ(product["InstallRoot"].data, root + "\\");
  EXPECT_EQ(product["DropDir"].data, root + "\\drop");
  EXPECT_EQ(RegQuery(wine_, root_, kRunKey).count("VelqorTray"), 0u);
  EXPECT_EQ(RegQuery(wine_, root_, kServiceKey)["ImagePath"].data, root + "\\app\\velqor.exe service");
  EXPECT_TRUE(ServiceRunning());
  // The share as the commands that make it: an old share of the name goes first.
  // (Wine's net has no share command; it answers with its usage and status 0.)
  std::string commands = Commands();
  EXPECT_NE(commands.find("net share VelqorDrop /delete /y\n"
                          "net share VelqorDrop=" +
                          root +
                          "\\drop /GRANT:Everyone,CHANGE "
                          "\"/REMARK:Velqor message drop folder\"\n"),
            std::string::npos)
      << commands;

  // A later run without --folder stays in the folder the registry names.
  auto repair = Setup({"--tray=false"});
  ASSERT_EQ(repair.status, 0) << repair.output;
  EXPECT_EQ(repair.output.rfind("Installing Velqor " + std::string(VELQOR_VERSION) + " into " + root + "\n", 0), 0u)
      << repair.output;

  auto removed = Setup({"uninstall", "--keep-files"});
  ASSERT_EQ(removed.status, 0) << removed.output;
  EXPECT_EQ(removed.output.find("can be deleted by hand"), std::string::npos);
  EXPECT_NE(Sc("query").status, 0);
  EXPECT_TRUE(RegQuery(wine_, root_, kProductKey).empty());
  EXPECT_TRUE(fs::exists(root_ / "Shop" / "app" / "velqor.exe"));
}

// The download double-clicked before setup runs its tray icon from Downloads; setup,
// run from that copy, closes it and says so, and the copy can then be deleted. Each
// step twice: a second tray from the download at a repair, then uninstall with one
// running closes it too.
TEST_F(WindowsInstall, ATrayRunningFromTheDownloadIsClosedBySetup) {
  const fs::path downloads = wine_.prefix / "drive_c" / "Downloads";
  fs::create_directories(downloads);
  const fs::path copy = downloads / "velqor.exe";
  fs::copy_file(wine_.Program(), copy, fs::copy_options::overwrite_existing);
  const std::string copy_path = "C:\\Downloads\\velqor.exe";
  for (int run = 0; run < 2; ++run) {
    Process tray(root_, wine_.Argv(copy_path, {"tray"}), "download-tray.txt", {.registry_root = false});
    std::this_thread::sleep_for(std::chrono::seconds(3));
    if (!tray.Running()) {
      GTEST_SKIP() << "the tray icon did not stay up under this display: " << tray.Console();
    }
    auto r = Setup({}, copy_path);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("  closed the tray icon that ran from " + copy_path +
                            "\n"
                            "  the tray icon starts at the next sign-in; to start it now run: "
                            "\"C:\\Velqor\\app\\velqor.exe\" tray\n"),
              std::string::npos)
        << r.output;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tray.Running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(tray.Running()) << "the tray icon from the download still runs after setup";
  }
  Process tray(root_, wine_.Argv(copy_path, {"tray"}), "download-tray.txt", {.registry_root = false});
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const bool up = tray.Running();
  auto removed = Setup({"uninstall", "--keep-files"}, "C:\\Velqor\\app\\velqor.exe");
  ASSERT_EQ(removed.status, 0) << removed.output;
  if (up) {
    EXPECT_NE(removed.output.find("  closed the tray icon that ran from " + copy_path + "\n"), std::string::npos)
        << removed.output;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tray.Running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(tray.Running()) << "the tray icon still runs after the uninstall";
  }
  std::error_code ec;
  fs::remove(copy, ec);
  EXPECT_FALSE(ec) << ec.message();
  fs::remove_all(downloads);
}

}  // namespace
}  // namespace velqor::e2e
