#include "internal/app/ctl/doctor.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

namespace velqor::app::ctl {
namespace {

namespace fs = std::filesystem;
using platform::Hive;

// The program of the service record a test makes.
const std::string kTestProgram = "/opt/other service";

// env_ keeps pointers to out_ and to the fixture itself, so copies of it handed to doctor() still
// write to this stream and read this free_.
class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together give each test its own folder, so runs side by side do not
    // disturb one another.
    root_ = fs::temp_directory_path() / ("velqor-doctor-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a folder of the same name may be left from an earlier run.
    fs::remove_all(root_);
    env_.out = &out_;
    env_.reg = platform::Registry(root_ / "reg");
    env_.services = platform::ServiceManager(root_ / "svc");
    // free_ is read when the report asks, not here, so a test may still change it after SetUp.
    env_.freeBytes = [this](const std::string&) { return base::Result<uint64_t>(free_); };
    ASSERT_TRUE(env_.reg.CreateKey(Hive::LocalMachine, "SOFTWARE\\Velqor"));
    // On Windows the services are the machine's, whatever the root: a record an
    // interrupted run of these tests left behind goes, a real installation stays.
    if (auto c = env_.services->Config("VelqorConnector"); c && c->BinaryPathName == kTestProgram) {
      (void)env_.services->Delete("VelqorConnector");
    }
  }
  void TearDown() override {
    // The program path is compared again so that a record some other program made under this name
    // is not deleted.
    if (auto c = env_.services->Config("VelqorConnector"); c && c->BinaryPathName == kTestProgram) {
      (void)env_.services->Delete("VelqorConnector");
    }
    // The thread is joinable only if Serve() started it. stop() has to come before join(), since
    // the listening call returns only then and join() would wait for ever.
    if (th_.joinable()) {
      srv_.stop();
      th_.join();
    }
    fs::remove_all(root_);
  }
  // Answers GET /api/status with the given JSON. Call it at most once in a test: assigning a new
  // thread over one still running would end the program.
  void Serve(const std::string& status_json) {
    srv_.Get("/api/status", [status_json](const httplib::Request&, httplib::Response& res) {
      res.set_content(status_json, "application/json");
    });
    // Binding comes before listening so that the port, picked by the system, is known here and a
    // fixed one cannot clash.
    int port = srv_.bind_to_any_port("127.0.0.1");
    // The loop below waits until the server runs; without it doctor() could ask too early and
    // report a silent service.
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // A failed ASSERT in a helper leaves only the helper: the test goes on, though it is marked as
    // failed.
    ASSERT_TRUE(env_.reg.SetDWord(Hive::LocalMachine, "SOFTWARE\\Velqor", "Port", static_cast<uint32_t>(port)));
    ASSERT_TRUE(env_.reg.SetString(Hive::LocalMachine, "SOFTWARE\\Velqor", "Secret", "00ff"));
  }
  // The WhatsApp network values an installation is given.
  void SetWhatsApp() {
    const std::string key = "SOFTWARE\\Velqor\\WhatsApp";
    ASSERT_TRUE(env_.reg.CreateKey(Hive::LocalMachine, key));
    // 64 hex digits make the 32 bytes that the settings check demands of this value.
    ASSERT_TRUE(env_.reg.SetString(Hive::LocalMachine, key, "CertRootKey", std::string(64, 'a')));
    ASSERT_TRUE(env_.reg.SetString(Hive::LocalMachine, key, "AccountSignaturePrefix", "0600"));
    ASSERT_TRUE(env_.reg.SetString(Hive::LocalMachine, key, "DeviceSignaturePrefix", "0601"));
  }
  fs::path root_;
  DoctorEnv env_;
  std::ostringstream out_;
  // 50 GiB, far above the 1 GiB limit, so the disk line is OK unless a test lowers it.
  uint64_t free_ = 50ULL << 30;
  httplib::Server srv_;
  std::thread th_;
};

// Where the registry is the stand-in of files, the lines say what holds there: root
// installs and sees the service, and the values live in a file of the registry folder.
const bool kStandIn = platform::kRegistryStandIn;

// The whole text is compared, so the order of the lines is fixed as well. The missing rights give
// only a WARN; the exit code 1 comes from the folders and the WhatsApp settings.
TEST_F(DoctorTest, NothingInstalledWithoutAdministratorRights) {
  env_.elevated = false;
  EXPECT_EQ(doctor("HKLM\\SOFTWARE\\Velqor", env_), 1);
  EXPECT_EQ(out_.str(),
            "Velqor doctor\n" +
                std::string(
                    kStandIn ? "WARN  Service            cannot see a service installed by root (run velqor "
                               "doctor as root)\n"
                               "FAIL  Folders            no DataDir in " +
                                   (root_ / "reg" / "HKEY_LOCAL_MACHINE.json").string() + " (velqor setup writes it)\n"
                             : "WARN  Service            cannot ask Windows (run from an administrator window): "
                               "Access is denied.\n"
                               "FAIL  Folders            no DataDir in the registry. Run: velqor setup\n") +
                "WARN  Drop folder        none recorded\n"
                "WARN  Local API          service has not started yet (no Port in HKLM\\SOFTWARE\\Velqor)\n"
                "FAIL  WhatsApp settings  CertRootKey, AccountSignaturePrefix, DeviceSignaturePrefix not set in "
                "HKLM\\SOFTWARE\\Velqor\\WhatsApp: no number can link until they are. Set them (your Velqor supplier "
                "has the values); the next link attempt uses them\n"
                "Problems found.\n");
}

// Covers the lines of a service that is installed but was not started: manual start, a program
// path without "velqor", a half-made data folder and a drop folder that does not exist.
TEST_F(DoctorTest, StoppedServiceFoldersAndDisk) {
  ASSERT_TRUE(
      env_.services->Create("VelqorConnector", {"Velqor Connector", "d", kTestProgram, platform::StartType::Manual}));
  std::string data = (root_ / "data").string();
  // Only logs is made, so wa and exports must be named as missing, in the order the check lists
  // them.
  fs::create_directories(root_ / "data" / "logs");
  // Leading blanks, a trailing backslash and a blank after it are all to be trimmed; the expected
  // line shows the bare path.
  ASSERT_TRUE(env_.reg.SetString(Hive::LocalMachine, "SOFTWARE\\Velqor", "DataDir", "  " + data + "\\ "));
  ASSERT_TRUE(env_.reg.SetString(Hive::LocalMachine, "SOFTWARE\\Velqor", "DropDir", (root_ / "nodrop").string()));
  // Exactly the lower limit, which counts as WARN: 104857600 / 1073741824 is 0.098, printed as
  // 0.10.
  free_ = 104857600ULL;
  EXPECT_EQ(doctor("HKLM\\SOFTWARE\\Velqor", env_), 1);
  EXPECT_EQ(out_.str(),
            "Velqor doctor\n"
            "FAIL  Service            installed but not running (state 1). Start it from Services, or restart the PC.\n"
            "WARN  Service start      is not set to start automatically\n"
            "WARN  Service program    /opt/other service\n"
            "WARN  Data folder        " +
                data +
                ": missing wa, exports\n"
                "WARN  Disk space         0.10 GB free on the data drive\n"
                "FAIL  Drop folder        " +
                (root_ / "nodrop").string() +
                " is missing\n"
                "WARN  Local API          service has not started yet (no Port in HKLM\\SOFTWARE\\Velqor)\n"
                "FAIL  WhatsApp settings  CertRootKey, AccountSignaturePrefix, DeviceSignaturePrefix not set in "
                "HKLM\\SOFTWARE\\Velqor\\WhatsApp: no number can link until they are. Set them (your Velqor supplier "
                "has the values); the next link attempt uses them\n"
                "Problems found.\n");
}

// Here the service answers although no service record exists, so the installation lines and the
// API lines are checked independently of each other.
TEST_F(DoctorTest, RunningServiceWithNumbersAndFailures) {
  std::string data = (root_ / "data").string();
  for (const char* s : {"logs", "wa", "exports"}) fs::create_directories(root_ / "data" / s);
  ASSERT_TRUE(env_.reg.SetString(Hive::LocalMachine, "SOFTWARE\\Velqor", "DataDir", data));
  // Exactly 1 GiB is the smallest amount that is OK, printed with one decimal as 1.0.
  free_ = 1ULL << 30;
  // Three numbers for the three branches: linked, not connected, and connected but with a note.
  Serve(R"({"version":"1.4.2","profiles":[{"label":"Shop counter one","state":"connected","phone":"919812345678"},)"
        R"({"label":"Back","state":"pairing"},)"
        R"({"label":"Till","state":"connected","phone":"919800000003","condition":"connection_lost",)"
        R"("note":"connection lost, reconnecting"}],"queue":{"failed_final":3}})");
  EXPECT_EQ(doctor("HKLM\\SOFTWARE\\Velqor", env_), 1);  // the service itself is not installed
  std::string o = out_.str();
  EXPECT_NE(o.find("OK    Disk space         1.0 GB free on the data drive\n"), std::string::npos) << o;
  EXPECT_NE(o.find("OK    Data folder        " + data + "\n"), std::string::npos);
  EXPECT_NE(o.find("OK    Local API          http://127.0.0.1:"), std::string::npos);
  EXPECT_NE(o.find(", version 1.4.2\n"), std::string::npos);
  // "WhatsApp Shop counter one" has 25 characters, more than the 18 of the column, so just one
  // blank follows it.
  EXPECT_NE(o.find("OK    WhatsApp Shop counter one linked 919812345678\n"), std::string::npos);
  EXPECT_NE(o.find("WARN  WhatsApp Back      not connected (pairing). Open the dashboard > WhatsApp.\n"),
            std::string::npos);
  // Till is in state connected, yet its note wins and makes the line a WARN.
  EXPECT_NE(o.find("WARN  WhatsApp Till      connection lost, reconnecting\n"), std::string::npos) << o;
  EXPECT_NE(o.find("WARN  Messages           3 failed message(s). Open the dashboard > Messages.\n"),
            std::string::npos);
}

// A service run in a console is checked as that run (its folders and its API), not as
// a missing installation; a value left behind by a run that no longer answers is not
// taken for one.
TEST_F(DoctorTest, ServiceInAConsoleIsCheckedByItsOwnFolders) {
  std::string data = (root_ / "data").string();
  // The value alone, with no port recorded, looks like a run that has ended.
  ASSERT_TRUE(env_.reg.SetString(Hive::LocalMachine, "SOFTWARE\\Velqor", "ConsoleDataDir", data));
  EXPECT_EQ(doctor("HKLM\\SOFTWARE\\Velqor", env_), 1);  // nothing answers: the installation's checks
  EXPECT_NE(
      out_.str().find(kStandIn ? "FAIL  Service            VelqorConnector is not installed (velqor setup "
                                 "installs it into /opt/Velqor); a service run in a console is found by its key "
                                 "(see Local API)\n"
                               : "FAIL  Service            VelqorConnector is not installed. Run: velqor setup\n"),
      std::string::npos)
      << out_.str();
  // Empties the text so that the second report can be compared as a whole.
  out_.str("");
  // wa is left out on purpose: the check of a console run does not ask for it.
  for (const char* s : {"logs", "exports"}) fs::create_directories(root_ / "data" / s);
  SetWhatsApp();
  Serve(R"({"version":"1.4.2","profiles":[],"queue":{"failed_final":0}})");
  // Still no service record, but the console run answers, so the installation checks are skipped.
  // The missing number is only a WARN, hence 0.
  EXPECT_EQ(doctor("HKLM\\SOFTWARE\\Velqor", env_), 0);
  // The port differs from run to run, so it is read back from the registry for the expected text.
  std::string port = std::to_string(*env_.reg.GetInteger(Hive::LocalMachine, "SOFTWARE\\Velqor", "Port"));
  EXPECT_EQ(out_.str(),
            "Velqor doctor\n"
            "OK    Service            runs in a console (velqor service), not as the Windows service VelqorConnector\n"
            "OK    Data folder        " +
                data +
                "\n"
                "OK    Disk space         50.0 GB free on the data drive\n"
                "OK    Local API          http://127.0.0.1:" +
                port +
                ", version 1.4.2\n"
                "WARN  WhatsApp           no number added yet\n"
                "OK    WhatsApp settings  HKLM\\SOFTWARE\\Velqor\\WhatsApp\n"
                "OK    Messages           no failed messages\n"
                "Finished with warnings.\n");
}

// Without the network values no number links: the report names the missing ones and
// where they go, and a value that cannot be used by its name; a test run on the fake
// transport needs none.
TEST_F(DoctorTest, WhatsAppSettingsAreNamedWhereTheyGo) {
  Serve(R"({"version":"1.4.2","profiles":[],"queue":{"failed_final":0}})");
  const std::string key = "SOFTWARE\\Velqor\\WhatsApp";
  // On Windows the hive is the machine's, whatever the root: start from no values, not
  // from what an earlier run of this test left there, and leave none behind.
  (void)env_.reg.DeleteKey(Hive::LocalMachine, key);
  // The destructor also runs when a failed ASSERT leaves the test early. It holds references, so
  // key has to be declared before it.
  struct Cleanup {
    const platform::Registry& reg;
    const std::string& key;
    ~Cleanup() { (void)reg.DeleteKey(Hive::LocalMachine, key); }
  } cleanup{env_.reg, key};
  ASSERT_TRUE(env_.reg.CreateKey(Hive::LocalMachine, key));
  // One of the three values is set, so the report must name just the other two.
  ASSERT_TRUE(env_.reg.SetString(Hive::LocalMachine, key, "AccountSignaturePrefix", "0600"));
  // The missing installation alone would already give 1, so it is the text below that proves the
  // settings check.
  EXPECT_EQ(doctor("HKLM\\SOFTWARE\\Velqor", env_), 1);
  EXPECT_NE(out_.str().find("FAIL  WhatsApp settings  CertRootKey, DeviceSignaturePrefix not set in "
                            "HKLM\\SOFTWARE\\Velqor\\WhatsApp: no number can link until they are."),
            std::string::npos)
      << out_.str();
  out_.str("");
  // DeviceSignaturePrefix is still missing, but the line expected now is about the malformed
  // CertRootKey.
  ASSERT_TRUE(env_.reg.SetString(Hive::LocalMachine, key, "CertRootKey", "abc"));
  EXPECT_EQ(doctor("HKLM\\SOFTWARE\\Velqor", env_), 1);
  EXPECT_NE(out_.str().find("FAIL  WhatsApp settings  HKLM\\SOFTWARE\\Velqor\\WhatsApp\\CertRootKey must be 32 "
                            "bytes"),
            std::string::npos)
      << out_.str();
}

TEST_F(DoctorTest, AFakeTransportRunNeedsNoWhatsAppSettings) {
  Serve(R"({"version":"1.4.2","test_mode":true,"profiles":[],"queue":{"failed_final":0}})");
  // The exit code is left unchecked, since the missing installation makes it 1 in any case.
  doctor("HKLM\\SOFTWARE\\Velqor", env_);
  EXPECT_EQ(out_.str().find("WhatsApp settings"), std::string::npos) << out_.str();
  // It says what it is instead.
  const std::string out = out_.str();
  // The message is then searched from this position on, which ties it to the Test mode line or
  // what follows.
  const size_t line = out.find("WARN  Test mode ");
  ASSERT_NE(line, std::string::npos) << out;
  EXPECT_NE(
      out.find("the service runs the fake transport: messages are not really sent, and no number is linked\n", line),
      std::string::npos)
      << out;
}

}  // namespace
}  // namespace velqor::app::ctl
