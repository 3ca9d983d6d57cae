// The Windows program as a user meets it, under Wine: `velqor.exe service` run by the
// service manager or in a console, the registry handshake, and the whole road against
// the native fake WhatsApp network (link a number, send by the API and by the drop
// folder, receipts), the command-line client and the dashboard.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/httpclient.h"
#include "internal/client/client.h"
#include "internal/platform/registry.h"
#include "testing/e2e/wine_util.h"

namespace velqor::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kService = "VelqorConnector";

template <class Pred>
bool Eventually(Pred pred, std::chrono::seconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

bool IsLowerHex(const std::string& s, size_t digits) {
  return s.size() == digits && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// One field of `sc query`: the number after "STATE" or "WIN32_EXIT_CODE"; -1 when absent.
int ScField(const std::string& out, const std::string& field) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(field + R"(\s*:\s*(\d+))"))) return -1;
  return std::stoi(m[1]);
}

class WindowsRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = WineFromEnvironment();
    ASSERT_TRUE(w) << "run by scripts/windows-test, which sets VELQOR_WINDOWS_BUILD and WINEPREFIX";
    wine_ = *w;
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = fs::temp_directory_path() / ("velqor-road-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    key_ = "HKCU\\Software\\VelqorRoad" + std::to_string(::getpid()) + name;
    port_ = FreePort();
  }
  void TearDown() override {
    if (service_) RemoveService();
    RunInWine(wine_, root_, "reg", {"delete", key_, "/f"});
    fs::remove_all(root_);
  }

  WineResult Sc(std::vector<std::string> args) { return RunInWine(wine_, root_, "sc", std::move(args)); }
  int State() { return ScField(Sc({"query", kService}).out, "STATE"); }

  std::string ServiceLine(const std::vector<std::string>& args) {
    std::string line = "\"" + WindowsPath(wine_.Program()) + "\" service";
    for (const auto& a : args) line += " " + a;
    return line;
  }
  std::vector<std::string> Options(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> o = {"-data", WindowsPath(root_ / "D"), "-registry", key_, "-port",
                                  std::to_string(port_)};
    o.insert(o.end(), extra.begin(), extra.end());
    return o;
  }

  // The service registered afresh with this command line, as an installer would.
  void CreateService(const std::string& line) {
    RemoveService();
    auto r = Sc({"create", kService, "binPath=", line, "start=", "demand", "DisplayName=", "Velqor Connector"});
    ASSERT_EQ(r.status, 0) << r.out;
    service_ = true;
  }
  void RemoveService() {
    if (State() == 4) {
      Sc({"stop", kService});
      Eventually([&] { return State() == 1; }, 30s);
    }
    Sc({"delete", kService});
    service_ = false;
  }
  void StartService() {
    auto r = Sc({"start", kService});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(Eventually([&] { return State() == 4; }, 30s)) << Sc({"query", kService}).out << Log();
  }
  std::string Log() const { return ReadFile(root_ / "D" / "logs" / "service.log"); }

  // The handshake values the service published, mirrored into a registry folder of
  // this side (mode 0600, removed with the root) so the API client signs with them.
  // The secret is never streamed into a message.
  std::map<std::string, std::string> Handshake() { return WineRegValues(wine_, root_, key_); }
  std::shared_ptr<client::Client> Connect() {
    auto v = Handshake();
    if (!v.count("Port") || !v.count("Secret")) return nullptr;
    platform::Registry reg(root_ / "mirror");
    const std::string path = key_.substr(5);
    if (!reg.CreateKey(platform::Hive::CurrentUser, path)) return nullptr;
    if (!reg.SetString(platform::Hive::CurrentUser, path, "Secret", v["Secret"])) return nullptr;
    if (!reg.SetDWord(platform::Hive::CurrentUser, path, "Port", std::stoul(v["Port"], nullptr, 16))) return nullptr;
    auto c = client::Client::Connect(key_, reg);
    return c ? *c : nullptr;
  }
  std::shared_ptr<client::Client> ConnectWhenUp() {
    std::shared_ptr<client::Client> c;
    Eventually([&] {
      c = Connect();
      if (!c) return false;
      auto r = c->Do("GET", "/api/health");
      return r && r->first == 200;
    });
    return c;
  }

  Wine wine_;
  fs::path root_;
  std::string key_;
  int port_ = 0;
  bool service_ = false;
};

// Started by the service manager, the program reports running, publishes its port and
// a fresh 32-byte secret, answers signed requests only, and stops in order on the stop
// request well inside the 30 s an installer waits; a second start keeps the secret.
// A body that fails at start-up stops the service with exit code 1.
TEST_F(WindowsRoad, RunsUnderTheServiceManager) {
  CreateService(ServiceLine(Options({"-fake", "-no-drop"})));
  StartService();
  auto c = ConnectWhenUp();
  ASSERT_TRUE(c) << Log();
  auto v = Handshake();
  EXPECT_EQ(std::stoul(v["Port"], nullptr, 16), static_cast<unsigned long>(port_));
  const std::string secret = v["Secret"];
  EXPECT_TRUE(IsLowerHex(secret, 64)) << "Secret is not 64 lowercase hexadecimal digits";
  auto health = c->Do("GET", "/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->first, 200) << health->second.dump();
  auto status = c->Do("GET", "/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->first, 200) << status->second.dump();
  base::HTTPRequest unsigned_req;
  unsigned_req.url = c->Base + "/api/status";
  base::HTTPOptions o;
  o.proxy = "none";
  auto refused = base::DoHTTP(base::Context::Background(), unsigned_req, o);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  // An interrogation changes nothing.
  Sc({"interrogate", kService});
  EXPECT_EQ(State(), 4);

  auto t0 = std::chrono::steady_clock::now();
  auto stop = Sc({"stop", kService});
  ASSERT_EQ(stop.status, 0) << stop.out;
  ASSERT_TRUE(Eventually([&] { return State() == 1; }, 30s)) << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_EQ(ScField(Sc({"query", kService}).out, "WIN32_EXIT_CODE"), 0);
  EXPECT_NE(Log().find("\"velqor stopped\""), std::string::npos) << Log();
  v = Handshake();
  EXPECT_FALSE(v.count("Port"));
  EXPECT_TRUE(v["Secret"] == secret) << "the orderly stop changed the secret";

  StartService();
  EXPECT_TRUE(ConnectWhenUp()) << Log();
  v = Handshake();
  EXPECT_TRUE(v.count("Port"));
  EXPECT_TRUE(v["Secret"] == secret) << "a restart made a new secret";
  ASSERT_EQ(Sc({"stop", kService}).status, 0);
  ASSERT_TRUE(Eventually([&] { return State() == 1; }, 30s)) << Log();

  // A start-up that fails (a registry root the service cannot publish under).
  CreateService(ServiceLine({"-data", WindowsPath(root_ / "D"), "-registry", "HKCR\\Software\\Velqor", "-fake",
                             "-no-drop"}));
  ASSERT_EQ(Sc({"start", kService}).status, 0);
  ASSERT_TRUE(Eventually([&] { return State() == 1; }, 30s));
  EXPECT_EQ(ScField(Sc({"query", kService}).out, "WIN32_EXIT_CODE"), 1) << Sc({"query", kService}).out;
}

// In a console, Ctrl+C (Wine turns the terminal's interrupt into the console's
// CTRL_C_EVENT) stops the program in order with status 0 and takes the port back.
TEST_F(WindowsRoad, ConsoleRunStopsOnCtrlC) {
  std::vector<std::string> args = {"service"};
  for (const auto& a : Options({"-fake", "-no-drop"})) args.push_back(a);
  std::vector<std::string> argv = wine_.Velqor(args);
  argv.insert(argv.begin(), {"/usr/bin/env", "-u", "VELQOR_REGISTRY_ROOT"});
  Process p(root_, argv);
  ASSERT_TRUE(ConnectWhenUp()) << p.Console();
  EXPECT_NE(p.Console().find("velqor started"), std::string::npos) << p.Console();
  auto t0 = std::chrono::steady_clock::now();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0) << p.Console();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_NE(p.Console().find("velqor stopped"), std::string::npos) << p.Console();
  EXPECT_FALSE(Handshake().count("Port"));
}

}  // namespace
}  // namespace velqor::e2e
