// Updates of the Windows program under Wine: velqor.exe finds a signed release on the
// fake update server, downloads and checks it, and starts it as Windows starts an
// installer: a program file with the installer's arguments, a package through the
// system's msiexec.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/encoding.h"
#include "internal/client/client.h"
#include "internal/platform/registry.h"
#include "testing/e2e/wine_util.h"
#include "testing/fakeupdate/fakeupdate.h"
#include "testing/testenv/testenv.h"

namespace velqor::e2e {
namespace {

namespace fu = velqor::testing::fakeupdate;
using namespace std::chrono_literals;

const std::string kSecret(34, 's');
const std::string kKey = "HKCU\\Software\\VelqorUpdateTest";

class WindowsUpdate : public WineTest {
 protected:
  void SetUp() override {
    WineTest::SetUp();
    if (HasFatalFailure()) return;
    auto srv = fu::Server::Start(false);  // plain http on loopback, allowed in the test mode
    ASSERT_TRUE(srv) << srv.error().What();
    srv_ = std::move(*srv);
    pub_ = fu::Publisher::New();
  }
  void TearDown() override {
    svc_.reset();
    WineTest::TearDown();
  }

  // Publishes the release: its installer bytes at /updates/<file>.
  void Publish(const std::string& version, const std::string& file, const std::string& installer) {
    srv_->Set("/updates/" + file, {200, installer, {}});
    srv_->Publish("/updates/manifest.json",
                  fu::ManifestText(version, file, fu::SHA256Hex(installer), static_cast<int64_t>(installer.size()),
                                   "notes", "2026-03-01", ""),
                  pub_);
  }

  // velqor.exe service in the test mode, pointed at the fake update server and its
  // publisher key, and a signed client for it (its port and secret are given here).
  std::shared_ptr<client::Client> StartService() {
    int port = FreePort();
    svc_ = std::make_unique<Process>(
        root_, wine_.Velqor({"service", "-fake", "-data", WindowsPath(Data()), "-registry", "none", "-port",
                             std::to_string(port), "-no-drop", "-dev-secret", kSecret, "-update-key",
                             pub_.PublicKeyBase64(), "-update-base", srv_->URL("")}));
    platform::Registry reg(root_ / "reg");
    std::string path = kKey.substr(5);
    EXPECT_TRUE(reg.CreateKey(platform::Hive::CurrentUser, path));
    EXPECT_TRUE(reg.SetDWord(platform::Hive::CurrentUser, path, "Port", static_cast<uint32_t>(port)));
    EXPECT_TRUE(reg.SetString(platform::Hive::CurrentUser, path, "Secret", base::HexEncode(kSecret)));
    auto c = client::Client::Connect(kKey, reg);
    if (!c) return nullptr;
    for (int i = 0; i < 600; ++i) {  // Wine's first start of a program is slow
      auto r = (*c)->Do("GET", "/api/health");
      if (r && r->first == 200) return *c;
      if (!svc_->Running()) break;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the service did not answer: " << svc_->Console();
    return nullptr;
  }

  // Checks for the release and installs it through the API, as the dashboard does.
  void CheckAndInstall(const client::Client& c, const std::string& version) {
    auto chk = c.Do("POST", "/api/updates/check");
    ASSERT_TRUE(chk) << chk.error().What();
    ASSERT_EQ(chk->first, 200) << chk->second.dump();
    EXPECT_EQ(chk->second["updates"]["has_newer"], true) << chk->second.dump();
    auto inst = c.Do("POST", "/api/updates/install");
    ASSERT_TRUE(inst) << inst.error().What();
    ASSERT_EQ(inst->first, 200) << inst->second.dump();
    EXPECT_EQ(inst->second["updates"]["state"]["pending"], version);
  }

  fs::path Data() const { return root_ / "D"; }
  static void WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; !done() && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(50ms);
    }
  }

  std::unique_ptr<fu::Server> srv_;
  fu::Publisher pub_;
  std::unique_ptr<Process> svc_;
};

// A program file is saved as velqor-<version>.exe and started with the installer's
// arguments (a stand-in program records them beside itself).
TEST_F(WindowsUpdate, ProgramUpdateStartsWithTheInstallerArguments) {
  fs::path probe = wine_.build / "internal" / "updater" / "velqor_updater_probe.exe";
  ASSERT_TRUE(fs::exists(probe)) << probe << ": built with velqor_updater_test";
  Publish("1.9.0", "velqor.exe", ReadFile(probe));
  auto c = StartService();
  ASSERT_TRUE(c);
  CheckAndInstall(*c, "1.9.0");
  fs::path args = Data() / "updates" / "args.txt";
  WaitFor([&] { return fs::exists(args); }, 60s);
  EXPECT_TRUE(fs::exists(Data() / "updates" / "velqor-1.9.0.exe"));
  EXPECT_EQ(ReadFile(args),
            "setup\ninstall\n--tray=auto\n--log=" + WindowsPath(Data() / "updates" / "install.log") + "\n");
}

// A package is saved as Velqor-<version>-x64.msi and installed quietly by Wine's own
// msiexec, with its log in the updates folder.
TEST_F(WindowsUpdate, PackageUpdateInstallsThroughMsiexec) {
  fs::path msi = wine_.build / "internal" / "updater" / "probe.msi";
  ASSERT_TRUE(fs::exists(msi)) << msi << ": built with velqor_updater_test where wixl is installed";
  fs::path payload = wine_.prefix / "drive_c" / "Program Files" / "VelqorUpdateProbe" / "payload.txt";
  auto uninstall = [&] {
    Process x(root_, wine_.Argv("C:\\windows\\system32\\msiexec.exe", {"/x", WindowsPath(msi), "/qn", "/norestart"}),
              "msiexec.txt");
    x.Wait();
  };
  if (fs::exists(payload)) uninstall();
  Publish("1.9.0", "velqor.msi", ReadFile(msi));
  auto c = StartService();
  ASSERT_TRUE(c);
  CheckAndInstall(*c, "1.9.0");
  EXPECT_TRUE(fs::exists(Data() / "updates" / "Velqor-1.9.0-x64.msi"));
  WaitFor([&] { return fs::exists(payload); }, 120s);
  ASSERT_TRUE(fs::exists(payload)) << "the package did not install";
  EXPECT_EQ(ReadFile(payload),
            ReadFile(fs::path(VELQOR_SOURCE_DIR) / "internal" / "updater" / "testdata" / "payload.txt"));
  fs::path log = Data() / "updates" / "install.log";
  // The log ends with the outcome of the whole installation (each step before it has
  // a "Return value" line of its own).
  WaitFor([&] { return ReadFile(log).find("INSTALL. Return value") != std::string::npos; }, 60s);
  EXPECT_NE(ReadFile(log).find("INSTALL. Return value 1"), std::string::npos) << ReadFile(log).size();
  svc_.reset();
  uninstall();
  EXPECT_FALSE(fs::exists(payload));
}

}  // namespace
}  // namespace velqor::e2e
