// The Windows program as a user meets it, under Wine: `velqor.exe service` run by the
// service manager or in a console, the registry handshake, and the whole road against
// the native fake WhatsApp network (link a number, send by the API and by the drop
// folder, receipts), the command-line client and the dashboard.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <openssl/evp.h>

#include "base/encoding.h"
#include "base/httpclient.h"
#include "base/strings.h"
#include "internal/client/client.h"
#include "internal/platform/registry.h"
#include "testing/e2e/wine_util.h"
#include "testing/fakeproxy/fakeproxy.h"
#include "testing/testenv/wait.h"

namespace velqor::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kService = "VelqorConnector";

bool IsLowerHex(const std::string& s, size_t digits) {
  return s.size() == digits && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// One field of `sc query`: the number after "STATE" or "WIN32_EXIT_CODE"; -1 when absent.
int ScField(const std::string& out, const std::string& field) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(field + R"(\s*:\s*(\d+))"))) return -1;
  return std::stoi(m[1]);
}

class WindowsRoad : public WineTest {
 protected:
  void SetUp() override {
    WineTest::SetUp();
    if (HasFatalFailure()) return;
    key_ = "HKCU\\Software\\VelqorRoad" + std::to_string(::getpid()) + TestName();
    port_ = FreePort();
  }
  void TearDown() override {
    if (service_) RemoveService();
    RunToEnd(root_, wine_.Argv("reg", {"delete", key_, "/f"}));
    WineTest::TearDown();
  }

  RunResult Sc(std::vector<std::string> args) { return RunToEnd(root_, wine_.Argv("sc", std::move(args))); }
  int State() { return ScField(Sc({"query", kService}).output, "STATE"); }

  std::string ServiceLine(const std::vector<std::string>& args) {
    std::string line = "\"" + WindowsPath(wine_.Program()) + "\" service";
    for (const auto& a : args) line += " " + a;
    return line;
  }
  std::vector<std::string> Options(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> o = {"-data", WindowsPath(root_ / "D"), "-registry", key_, "-port", std::to_string(port_)};
    o.insert(o.end(), extra.begin(), extra.end());
    return o;
  }

  // The service registered afresh with this command line, as an installer would.
  void CreateService(const std::string& line) {
    RemoveService();
    auto r = Sc({"create", kService, "binPath=", line, "start=", "demand", "DisplayName=", "Velqor Connector"});
    ASSERT_EQ(r.status, 0) << r.output;
    service_ = true;
  }
  void RemoveService() {
    if (State() == 4) {
      Sc({"stop", kService});
      Eventually([&] { return State() == 1; }, testenv::kWait);
    }
    Sc({"delete", kService});
    service_ = false;
  }
  void StartService() {
    auto r = Sc({"start", kService});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(Eventually([&] { return State() == 4; }, testenv::kWait)) << Sc({"query", kService}).output << Log();
  }
  std::string Log() const { return ReadFile(root_ / "D" / "logs" / "service.log"); }

  // The handshake values the service published, mirrored into a registry folder of
  // this side (mode 0600, removed with the root) so the API client signs with them.
  // The secret is never streamed into a message.
  std::map<std::string, std::string> Handshake() {
    std::map<std::string, std::string> v;
    for (auto& [name, e] : RegQuery(wine_, root_, key_)) v[name] = e.data;
    return v;
  }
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

  std::string key_;
  int port_ = 0;
  bool service_ = false;
};

// Started by the service manager, the program reports running, publishes its port and
// a fresh 32-byte secret, answers signed requests only, and stops in order on the stop
// request well inside the 30 s an installer waits, also when the stop comes while it
// is starting; a second start keeps the secret. A body that fails at start-up stops
// the service with exit code 1.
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

  // Stopped within the 30 s an installer waits for it.
  auto stop = Sc({"stop", kService});
  ASSERT_EQ(stop.status, 0) << stop.output;
  ASSERT_TRUE(Eventually([&] { return State() == 1; }, testenv::kWait)) << Log();
  EXPECT_EQ(ScField(Sc({"query", kService}).output, "WIN32_EXIT_CODE"), 0);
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
  ASSERT_TRUE(Eventually([&] { return State() == 1; }, testenv::kWait)) << Log();

  // A stop at once after the start, while the body may still be starting, ends just
  // as orderly: exit code 0 and no port left published.
  ASSERT_EQ(Sc({"start", kService}).status, 0);
  ASSERT_EQ(Sc({"stop", kService}).status, 0);
  ASSERT_TRUE(Eventually([&] { return State() == 1; }, testenv::kWait)) << Log();
  EXPECT_EQ(ScField(Sc({"query", kService}).output, "WIN32_EXIT_CODE"), 0);
  EXPECT_FALSE(Handshake().count("Port")) << Log();

  // A start-up that fails (a registry root the service cannot publish under).
  CreateService(
      ServiceLine({"-data", WindowsPath(root_ / "D"), "-registry", "HKCR\\Software\\Velqor", "-fake", "-no-drop"}));
  ASSERT_EQ(Sc({"start", kService}).status, 0);
  ASSERT_TRUE(Eventually([&] { return State() == 1; }, testenv::kWait));
  EXPECT_EQ(ScField(Sc({"query", kService}).output, "WIN32_EXIT_CODE"), 1) << Sc({"query", kService}).output;
  // Nobody sees what a service returns: its log says why it stopped.
  EXPECT_NE(Log().find("\"the service could not start\""), std::string::npos) << Log();
  EXPECT_NE(Log().find("bad registry root \\\"HKCR\\\""), std::string::npos) << Log();

  // A WhatsApp value that cannot be used (the real transport reads them at its start)
  // stops it the same way, at each start, and the log names the value.
  ASSERT_TRUE(WineRegSetStrings(wine_, root_, key_ + "\\WhatsApp", {{"CertRootKey", "not hex"}}));
  CreateService(ServiceLine(Options({"-no-drop"})));
  for (int start = 0; start < 2; ++start) {
    const size_t logged = Log().size();
    ASSERT_EQ(Sc({"start", kService}).status, 0);
    ASSERT_TRUE(Eventually([&] { return State() == 1; }, testenv::kWait));
    EXPECT_EQ(ScField(Sc({"query", kService}).output, "WIN32_EXIT_CODE"), 1) << Sc({"query", kService}).output;
    const std::string added = Log().substr(logged);
    EXPECT_NE(added.find("\"the service could not start\""), std::string::npos) << added;
    EXPECT_NE(added.find("WhatsApp\\\\CertRootKey must be 32 bytes"), std::string::npos) << added;
  }
}

// In a console, Ctrl+C (Wine turns the terminal's interrupt into the console's
// CTRL_C_EVENT) stops the program in order with status 0 and takes the port back.
TEST_F(WindowsRoad, ConsoleRunStopsOnCtrlC) {
  // The service command of the windowed program takes no console of its own, so Ctrl+C
  // reaches a console run only where the system has given it one; Wine gives a program
  // that a Linux process starts none.
  GTEST_SKIP() << "velqor.exe is a windowed program, and Wine gives it no console to take Ctrl+C from when a Linux "
                  "process starts it";
  std::vector<std::string> args = {"service"};
  for (const auto& a : Options({"-fake", "-no-drop"})) args.push_back(a);
  std::vector<std::string> argv = wine_.Velqor(args);
  Process p(root_, argv, "console.txt", {.registry_root = false});
  ASSERT_TRUE(ConnectWhenUp()) << p.Console();
  EXPECT_NE(p.Console().find("velqor started"), std::string::npos) << p.Console();
  auto t0 = std::chrono::steady_clock::now();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0) << p.Console();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_NE(p.Console().find("velqor stopped"), std::string::npos) << p.Console();
  EXPECT_FALSE(Handshake().count("Port"));
}

// Hindi names as these users have them, end to end through the Windows program: the
// data folder under an account's profile folder with a Devanagari name, a Devanagari
// drop folder, and invoices with Devanagari names, sent by the signed API (named by
// their Windows path) and by a drop file that is itself named in Devanagari. The
// folder names and the arguments reach the program as the system's wide text.
TEST_F(WindowsRoad, NonASCIIFoldersAndFileNamesGoThroughEveryRoad) {
  const std::string bill = "\xE0\xA4\xAC\xE0\xA4\xBF\xE0\xA4\xB2";                                 // "बिल"
  const fs::path profile = root_ / "Users" / "\xE0\xA4\x85\xE0\xA4\xAE\xE0\xA4\xBF\xE0\xA4\xA4";   // "अमित"
  const fs::path data = profile / "AppData" / "\xE0\xA4\xA1\xE0\xA5\x87\xE0\xA4\x9F\xE0\xA4\xBE";  // "डेटा"
  const fs::path drop = root_ / "\xE0\xA4\xA1\xE0\xA5\x8D\xE0\xA4\xB0\xE0\xA5\x89\xE0\xA4\xAA";    // "ड्रॉप"
  fs::create_directories(data / "exports");
  fs::create_directories(drop / "inbox");
  std::vector<std::string> args = {"service",         "-fake",     "-data", WindowsPath(data), "-drop",
                                   WindowsPath(drop), "-registry", key_,    "-port",           std::to_string(port_)};
  std::vector<std::string> argv = wine_.Velqor(args);
  Process p(root_, argv, "console.txt", {.registry_root = false});
  auto c = ConnectWhenUp();
  ASSERT_TRUE(c) << p.Console();
  json label = {{"label", "main"}};
  auto created = c->Do("POST", "/api/profiles", &label);
  ASSERT_TRUE(created && created->first == 201) << (created ? created->second.dump() : created.error().What());
  json safety = {{"quiet_on", false},     {"delay_min_s", 1},        {"delay_max_s", 1},      {"per_minute", 60},
                 {"long_pause_min_s", 1}, {"long_pause_max_s", 1},   {"same_recipient_s", 1}, {"daily_cap", 100000},
                 {"warmup_days", 0},      {"breaker_failures", 1000}};
  auto put = c->Do("PUT", "/api/safety/settings", &safety);
  ASSERT_TRUE(put && put->first == 200) << (put ? put->second.dump() : put.error().What());

  const std::string pdf_bytes = "%PDF-1.4\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n";
  const fs::path api_pdf = data / "exports" / (bill + "-API.pdf");
  std::ofstream(api_pdf, std::ios::binary) << pdf_bytes;
  json send = {{"recipient", "9876543210"},      {"file_path", WindowsPath(api_pdf)}, {"caption", "Invoice"},
               {"idempotency_key", "hindi-api"}, {"company_guid", "guid-1"},          {"voucher_type", "sale"}};
  auto sent = c->Do("POST", "/api/send-file-with-message", &send);
  ASSERT_TRUE(sent) << sent.error().What();
  ASSERT_EQ(sent->first / 100, 2) << sent->second.dump();
  ASSERT_FALSE(sent->second.value("items", json::array()).empty()) << sent->second.dump();
  const std::string api_row = sent->second["items"][0].value("queue_id", "");

  std::ofstream(drop / "inbox" / (bill + ".pdf"), std::ios::binary) << pdf_bytes;
  std::ofstream(drop / "inbox" / (bill + "-1.json"), std::ios::binary) << json{
      {"VELQOR",
       {{"Recipients", {"9876543211"}},
        {"Text", "Invoice"},
        {"Attachments", {"C:\\TallyPrime\\Exports\\" + bill + ".pdf"}},
        {"Key", "hindi-drop"}}}}.dump();
  auto scan = c->Do("POST", "/api/drop/scan");
  ASSERT_TRUE(scan) << scan.error().What();
  const fs::path result = drop / "results" / (bill + "-1.json.result.json");
  ASSERT_TRUE(Eventually([&] { return fs::exists(result); })) << (scan ? scan->second.dump() : "") << p.Console();
  json r = json::parse(ReadFile(result), nullptr, false);
  EXPECT_EQ(r.value("status", ""), "queued") << r.dump();
  EXPECT_TRUE(fs::exists(drop / "done" / (bill + "-1.json")));

  // Both go out, each with its own file's name.
  auto sentFiles = [&] {
    std::set<std::string> files;
    std::istringstream lines(ReadFile(data / "fake-sent.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object()) files.insert(j.value("file", ""));
    }
    return files;
  };
  auto windowsName = [](const std::string& path) { return path.substr(path.find_last_of('\\') + 1); };
  std::set<std::string> want = {bill + "-API.pdf", bill + ".pdf"};
  std::set<std::string> got;
  EXPECT_TRUE(Eventually([&] {
    got.clear();
    for (const auto& f : sentFiles()) got.insert(windowsName(f));
    return got == want;
  })) << json(got).dump()
      << "\n"
      << p.Console();
  auto item = c->Do("GET", "/api/queue/item/" + api_row);
  ASSERT_TRUE(item && item->first == 200);
  EXPECT_EQ(item->second["item"].value("status", ""), "sent") << item->second.dump();
  // The service's own files live under the data folder's Hindi name.
  EXPECT_TRUE(fs::exists(data / "app.db"));
  EXPECT_NE(ReadFile(data / "logs" / "service.log").find("velqor started"), std::string::npos);
  // A console run of the windowed program cannot be sent Ctrl+C here (see
  // ConsoleRunStopsOnCtrlC): it is ended.
  p.Signal(SIGKILL);
  p.Wait();
}

// velqor-fakewa serve, writing the service's WhatsApp settings into a registry folder
// of this side; the test copies them into the prefix's registry.
class FakeNetwork {
 public:
  FakeNetwork(const fs::path& root, const std::string& key)
      : state_(root / "fakewa"),
        proc_(root,
              {VELQOR_FAKEWA, "serve", "-state", state_.string(), "-registry-root", (root / "reg").string(),
               "-registry", key, "-no-receipts"},
              "fakewa.txt") {}
  bool Ready() {
    bool ok = Eventually([&] { return fs::exists(state_ / "fakewa.json"); });
    if (ok) desc_ = json::parse(ReadFile(state_ / "fakewa.json"));
    return ok;
  }
  const json& Desc() const { return desc_; }
  const fs::path& State() const { return state_; }
  std::string Console() const { return proc_.Console(); }
  std::pair<int, json> Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return FakeNetworkCall(desc_["control"].get<std::string>(), method, path, body);
  }
  std::vector<json> Received() {
    auto [status, body] = Call("GET", "/received");
    if (status != 200 || !body.contains("messages")) return {};
    return body["messages"].get<std::vector<json>>();
  }

 private:
  fs::path state_;
  Process proc_;
  json desc_;
};

class WindowsWhatsAppRoad : public WindowsRoad {
 protected:
  void SetUp() override {
    WindowsRoad::SetUp();
    if (HasFatalFailure()) return;
    net_ = std::make_unique<FakeNetwork>(root_, key_);
    ASSERT_TRUE(net_->Ready()) << net_->Console();
    // The network's settings as the Windows program reads them, the trust anchor at
    // its Windows path.
    platform::Registry reg(root_ / "reg");
    const std::string path = key_.substr(5) + "\\WhatsApp";
    auto names = reg.ValueNames(platform::Hive::CurrentUser, path);
    ASSERT_TRUE(names && !names->empty());
    std::map<std::string, std::string> values;
    for (const auto& n : *names) values[n] = reg.GetString(platform::Hive::CurrentUser, path, n).value_or("");
    values["TrustedCertificatesFile"] = WindowsPath(values["TrustedCertificatesFile"]);
    // The media host by the name its certificate holds: the Windows TLS stack of the
    // HTTP client matches a certificate's DNS names only, never its IP addresses.
    values["MediaHost"] = "localhost";
    ASSERT_TRUE(WineRegSetStrings(wine_, root_, key_ + "\\WhatsApp", values));
  }
  void TearDown() override {
    if (service_) RemoveService();
    net_.reset();
    WindowsRoad::TearDown();
  }

  std::string StateOf(const std::string& profile) {
    auto r = client_->Do("GET", "/api/profiles");
    if (!r) return "";
    for (const auto& p : r->second.value("profiles", json::array())) {
      if (p.value("id", "") == profile) return p.value("state", "");
    }
    return "";
  }
  json Item(const std::string& id) {
    auto r = client_->Do("GET", "/api/queue/item/" + id);
    return r && r->first == 200 ? r->second["item"] : json::object();
  }
  std::string Send(const std::string& route, const json& body) {
    auto r = client_->Do("POST", route, &body);
    EXPECT_TRUE(r && r->first / 100 == 2) << (r ? r->second.dump() : r.error().What());
    if (!r || !r->second.contains("items") || r->second["items"].empty()) return "";
    return r->second["items"][0].value("queue_id", "");
  }
  // What one device decrypted under a message id.
  std::vector<json> Got(const std::string& device, const std::string& id) {
    std::vector<json> out;
    for (const auto& m : net_->Received()) {
      if (m.value("device", "") == device && m.value("id", "") == id) out.push_back(m);
    }
    return out;
  }
  std::string Recipient(int device) const {
    std::string lid = net_->Desc()["recipient_lid"];
    return device == 0 ? lid + "@lid" : lid + ":" + std::to_string(device) + "@lid";
  }

  std::unique_ptr<FakeNetwork> net_;
  std::shared_ptr<client::Client> client_;
};

// A TallyPrime PC's message file as the add-on writes it: UTF-16 with a byte-order mark.
std::string UTF16LE(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// The whole road of the Windows program: a number linked by the simulated phone
// scanning the QR text of the API, a text and an invoice with its caption sent by the
// signed API and by the drop folder at its Windows path, each row sent and then
// delivered on the recipient's receipt; the command-line client and the dashboard
// against the same running service; the number still linked after a restart.
TEST_F(WindowsWhatsAppRoad, LinksANumberAndSendsByTheAPIAndTheDropFolder) {
  const fs::path drop = root_ / "drop";
  fs::create_directories(drop / "inbox");
  CreateService(ServiceLine(Options({"-drop", WindowsPath(drop)})));
  StartService();
  client_ = ConnectWhenUp();
  ASSERT_TRUE(client_) << Log();

  // Link a number.
  json label = {{"label", "main"}};
  auto created = client_->Do("POST", "/api/profiles", &label);
  ASSERT_TRUE(created && created->first == 201) << (created ? created->second.dump() : created.error().What());
  const std::string profile = created->second["profile"]["id"];
  // As fast as the pacing allows: every message here goes to the same person, and a
  // zero gap would stand for the 20 s default.
  json safety = {{"quiet_on", false},     {"delay_min_s", 1},        {"delay_max_s", 1},      {"per_minute", 60},
                 {"long_pause_min_s", 1}, {"long_pause_max_s", 1},   {"same_recipient_s", 1}, {"daily_cap", 100000},
                 {"warmup_days", 0},      {"breaker_failures", 1000}};
  auto put = client_->Do("PUT", "/api/safety/settings", &safety);
  ASSERT_TRUE(put && put->first == 200) << (put ? put->second.dump() : put.error().What());
  auto pair = client_->Do("POST", "/api/profiles/" + profile + "/whatsapp/pair");
  ASSERT_TRUE(pair && pair->first == 200) << (pair ? pair->second.dump() : pair.error().What()) << Log();
  std::string qr;
  ASSERT_TRUE(Eventually([&] {
    auto r = client_->Do("GET", "/api/profiles/" + profile + "/whatsapp/qr");
    if (r && r->first == 200) qr = r->second.value("qr", "");
    return !qr.empty();
  })) << Log();
  {
    Process scan(root_, {VELQOR_FAKEWA, "scan", "-state", net_->State().string(), qr}, "scan.txt");
    ASSERT_EQ(scan.Wait(), 0) << scan.Console();
  }
  ASSERT_TRUE(Eventually([&] { return StateOf(profile) == "connected"; })) << Log();
  auto linked = net_->Call("GET", "/status");
  EXPECT_EQ(linked.second["linked"].size(), 1u) << linked.second.dump();
  EXPECT_TRUE(fs::exists(root_ / "D" / "wa" / (profile + ".db")));

  // By the API: a text, and an invoice named by its Windows path.
  const std::string recipient = net_->Desc()["recipient"];
  const fs::path pdf = root_ / "D" / "exports" / "INV-1.pdf";
  const std::string pdf_bytes = "%PDF-1.4\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n";
  std::ofstream(pdf, std::ios::binary) << pdf_bytes;
  std::vector<std::string> rows;
  rows.push_back(Send("/api/send-message", {{"recipients", {recipient}},
                                            {"message", "Hello from Windows"},
                                            {"idempotency_key", "win-hello"},
                                            {"company_guid", "guid-1"},
                                            {"voucher_type", "sale"}}));
  rows.push_back(Send("/api/send-file-with-message", {{"recipient", recipient},
                                                      {"file_path", WindowsPath(pdf)},
                                                      {"caption", "Invoice INV-1 of 1,180.00"},
                                                      {"idempotency_key", "win-inv-1"},
                                                      {"company_guid", "guid-1"},
                                                      {"voucher_type", "sale"}}));

  // By the drop folder: the add-on's numbered layout in UTF-16, and a named layout
  // whose attachment is the path on the Tally PC (the file itself lies in inbox).
  std::ofstream(drop / "inbox" / "INV-2.pdf", std::ios::binary) << pdf_bytes;
  std::ofstream(drop / "inbox" / "reminder.json", std::ios::binary) << UTF16LE(
      json{{"VELQOR", {{"Var2", recipient}, {"Var3", "Reminder: INV-9 is due"}, {"Var8", "win-drop-1"}}}}.dump());
  std::ofstream(drop / "inbox" / "invoice.json", std::ios::binary) << json{
      {"VELQOR",
       {{"Recipients", {recipient}},
        {"Text", "Invoice INV-2 of 2,360.00"},
        {"Attachments", {"C:\\TallyPrime\\Exports\\INV-2.pdf"}},
        {"VoucherType", "Sales"},
        {"Key", "win-drop-2"}}}}.dump();
  auto scan = client_->Do("POST", "/api/drop/scan");
  ASSERT_TRUE(scan) << scan.error().What();
  std::vector<std::string> dropped;
  ASSERT_TRUE(Eventually([&] {
    dropped.clear();
    auto r = client_->Do("GET", "/api/queue/list?limit=50");
    if (!r || r->first != 200) return false;
    for (const auto& it : r->second.value("items", json::array())) {
      if (it.value("source", "") == "drop") dropped.push_back(it.value("id", ""));
    }
    return dropped.size() == 2;
  })) << json(dropped).dump()
      << Log();
  // The answers the add-on reads, and the files moved out of inbox.
  for (const std::string& name : {std::string("reminder.json"), std::string("invoice.json")}) {
    json result = json::parse(ReadFile(drop / "results" / (name + ".result.json")), nullptr, false);
    EXPECT_EQ(result.value("status", ""), "queued") << name << ": " << result.dump();
    EXPECT_TRUE(fs::exists(drop / "done" / name)) << name;
    EXPECT_FALSE(fs::exists(drop / "inbox" / name)) << name;
  }
  rows.insert(rows.end(), dropped.begin(), dropped.end());
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& r : rows) ASSERT_FALSE(r.empty());

  // Each row sent, under the id the recipient's devices decrypted.
  std::map<std::string, std::string> ids;
  for (const auto& r : rows) {
    ASSERT_TRUE(Eventually([&] { return Item(r).value("status", "") == "sent"; })) << Item(r).dump() << "\n" << Log();
    ids[r] = Item(r).value("message_id", "");
  }
  std::vector<json> texts, files;
  for (const auto& r : rows) {
    ASSERT_TRUE(Eventually([&] { return Got(Recipient(3), ids[r]).size() == 1; })) << Item(r).dump();
    json m = Got(Recipient(3), ids[r])[0];
    (m.contains("mimetype") ? files : texts).push_back(m);
  }
  ASSERT_EQ(texts.size(), 2u);
  ASSERT_EQ(files.size(), 2u);
  std::set<std::string> got_texts = {texts[0].value("text", ""), texts[1].value("text", "")};
  EXPECT_EQ(got_texts, (std::set<std::string>{"Hello from Windows", "Reminder: INV-9 is due"}));
  std::map<std::string, std::string> captions;
  for (const auto& f : files) {
    EXPECT_EQ(f.value("mimetype", ""), "application/pdf") << f.dump();
    captions[f.value("file_name", "")] = f.value("caption", "");
  }
  EXPECT_EQ(captions, (std::map<std::string, std::string>{{"INV-1.pdf", "Invoice INV-1 of 1,180.00"},
                                                          {"INV-2.pdf", "Invoice INV-2 of 2,360.00"}}));
  auto verified = net_->Call("POST", "/verify-media", json{{"id", ids[rows[1]]}, {"file", pdf.string()}}.dump());
  EXPECT_EQ(verified.first, 200) << verified.second.dump();

  // The recipient's phone confirms delivery of all four.
  std::vector<std::string> wire;
  wire.reserve(rows.size());
  for (const auto& r : rows) wire.push_back(ids[r]);
  auto receipts = net_->Call("POST", "/receipts",
                             json{{"ids", wire}, {"from", Recipient(0)}, {"type", ""}, {"form", "list"}}.dump());
  ASSERT_EQ(receipts.first, 200) << receipts.second.dump();
  for (const auto& r : rows) {
    EXPECT_TRUE(Eventually([&] { return Item(r).value("status", "") == "delivered"; })) << Item(r).dump();
  }

  // The command-line client of the Windows program against it.
  auto cli = [&](const std::string& cmd) {
    return RunToEnd(root_, wine_.Argv(wine_.Program(), {"-registry", key_, cmd}));
  };
  auto status = cli("status");
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_NE(status.output.find("delivered"), std::string::npos) << status.output;
  auto queue = cli("queue");
  EXPECT_EQ(queue.status, 0) << queue.output;
  for (const auto& r : rows) EXPECT_NE(queue.output.find(r), std::string::npos) << r << "\n" << queue.output;
  // The doctor finds the service through the service manager and the API through the
  // handshake; the folders an installer records are missing here, so it ends with 1.
  auto doctor = cli("doctor");
  EXPECT_EQ(doctor.status, 1) << doctor.output;
  for (const std::string& line : {std::string("OK    Service            installed and running"),
                                  "OK    Local API          http://127.0.0.1:" + std::to_string(port_),
                                  "OK    WhatsApp main      linked " + net_->Desc()["phone"].get<std::string>(),
                                  std::string("FAIL  Folders            no DataDir in the registry")}) {
    EXPECT_NE(doctor.output.find(line), std::string::npos) << line << "\n" << doctor.output;
  }

  // The dashboard the Windows program serves, opened by its one-time link in a
  // headless Chromium: the status page, filled from the API, shows the linked number.
  if (fs::exists("/usr/bin/chromium")) {
    auto link = client_->LaunchURL();
    ASSERT_TRUE(link) << link.error().What();
    const fs::path dom_file = root_ / "dom.html";
    Process browser(
        root_,
        {"/bin/sh", "-c", "exec /usr/bin/chromium \"$@\" >\"" + dom_file.string() + "\" 2>/dev/null", "chromium",
         "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--user-data-dir=" + (root_ / "chromium").string(), "--virtual-time-budget=10000", "--dump-dom", *link},
        "chromium.txt");
    EXPECT_EQ(browser.Wait(), 0) << browser.Console();
    const std::string dom = ReadFile(dom_file);
    EXPECT_TRUE(std::regex_search(dom, std::regex("<h1[^>]*>\\s*Status\\s*</h1>"))) << dom.substr(0, 4000);
    EXPECT_NE(dom.find(net_->Desc()["phone"].get<std::string>()), std::string::npos) << dom.substr(0, 4000);
    EXPECT_EQ(dom.find("Session ended"), std::string::npos) << dom.substr(0, 4000);
  } else {
    std::cout << "no Chromium here: the dashboard check is left out\n";
  }

  // The number stays linked across a restart of the service: its session database is
  // kept and opened again, and the next message goes out without a new pairing.
  size_t connections = net_->Call("GET", "/status").second.value("connections", size_t{0});
  ASSERT_EQ(Sc({"stop", kService}).status, 0);
  ASSERT_TRUE(Eventually([&] { return State() == 1; }, testenv::kWait)) << Log();
  StartService();
  client_ = ConnectWhenUp();
  ASSERT_TRUE(client_) << Log();
  ASSERT_TRUE(Eventually([&] { return StateOf(profile) == "connected"; })) << Log();
  auto again = net_->Call("GET", "/status");
  EXPECT_EQ(again.second["linked"].size(), 1u) << again.second.dump();
  EXPECT_GT(again.second.value("connections", size_t{0}), connections) << again.second.dump();
  std::string after = Send("/api/send-message", {{"recipients", {recipient}},
                                                 {"message", "Hello again"},
                                                 {"idempotency_key", "win-hello-2"},
                                                 {"company_guid", "guid-1"},
                                                 {"voucher_type", "sale"}});
  ASSERT_FALSE(after.empty());
  EXPECT_TRUE(Eventually([&] { return Item(after).value("status", "") == "sent"; })) << Item(after).dump() << Log();
  ASSERT_EQ(Sc({"stop", kService}).status, 0);
  EXPECT_TRUE(Eventually([&] { return State() == 1; }, testenv::kWait)) << Log();
}

// The machine's trust and proxy settings of the prefix, as an administrator sets them
// on a PC, in the registry where Windows keeps them: a CA certificate in the local
// machine's ROOT store, and WinHTTP's machine proxy (what `netsh winhttp set proxy`
// writes). Both are taken back at the end.
class MachineSettings {
 public:
  MachineSettings(const Wine& wine, fs::path dir) : wine_(wine), dir_(std::move(dir)) {}
  ~MachineSettings() {
    if (!thumbprint_.empty()) Reg({"delete", RootKey(), "/f"});
    if (proxy_) Reg({"delete", kConnections, "/v", "WinHttpSettings", "/f"});
  }

  bool TrustRoot(const std::string& pem) {
    std::string body;
    for (std::string_view rest = pem; !rest.empty();) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
      if (line.rfind("-----", 0) != 0) body += line;
    }
    auto der = base::Base64Decode(body);
    if (!der) return false;
    unsigned char sha1[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(der->data(), der->size(), sha1, &n, EVP_sha1(), nullptr);
    thumbprint_ = base::ToUpperASCII(base::HexEncode(std::string(reinterpret_cast<char*>(sha1), n)));
    // The store's form of a certificate: its property 32 (the encoded certificate).
    std::string blob = LE(32) + LE(1) + LE(static_cast<uint32_t>(der->size())) + *der;
    return Reg({"add", RootKey(), "/v", "Blob", "/t", "REG_BINARY", "/d", base::HexEncode(blob), "/f"});
  }

  // WinHTTP's settings record: its size-and-version word, a counter, the flags (2: a
  // named proxy), then the proxy list and the bypass list, each after its length.
  bool SetProxy(const std::string& list, const std::string& bypass) {
    std::string v = LE(0x18) + LE(0) + LE(2) + LE(static_cast<uint32_t>(list.size())) + list +
                    LE(static_cast<uint32_t>(bypass.size())) + bypass;
    proxy_ = true;
    return Reg({"add", kConnections, "/v", "WinHttpSettings", "/t", "REG_BINARY", "/d", base::HexEncode(v), "/f"});
  }

 private:
  static constexpr const char* kConnections =
      "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static std::string LE(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
  }
  std::string RootKey() const {
    return "HKLM\\Software\\Microsoft\\SystemCertificates\\ROOT\\Certificates\\" + thumbprint_;
  }
  bool Reg(std::vector<std::string> args) { return RunToEnd(dir_, wine_.Argv("reg", std::move(args))).status == 0; }

  const Wine& wine_;
  fs::path dir_;
  std::string thumbprint_;
  bool proxy_ = false;
};

// The Windows program as it runs on a PC: no certificate file and no proxy of its own.
// Without the fake network's CA in the machine's ROOT store the connection is refused
// with the TLS library's sentence; with it, the program trusts the network, through
// WinHTTP's machine proxy, and shows the pairing QR text.
class WindowsMachineNetwork : public WindowsWhatsAppRoad {
 protected:
  void SetUp() override {
    WindowsWhatsAppRoad::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(RunToEnd(root_, wine_.Argv("reg", {"delete", key_ + "\\WhatsApp", "/v", "TrustedCertificatesFile", "/f"}))
                  .status,
              0);
    auto values = RegQuery(wine_, root_, key_ + "\\WhatsApp");
    ASSERT_FALSE(values.count("TrustedCertificatesFile"));
    ASSERT_FALSE(values.count("Proxy"));
    ws_url_ = values["WebSocketURL"].data;
    settings_ = std::make_unique<MachineSettings>(wine_, root_);
  }
  void TearDown() override {
    if (service_) RemoveService();
    settings_.reset();
    WindowsWhatsAppRoad::TearDown();
  }
  // The QR text of a pairing started now; "" when none came.
  // answer gets the pairing's answer and what the service logged meanwhile.
  std::string PairingQR(const std::string& profile, std::string& answer) {
    const size_t logged = Log().size();
    auto pair = client_->Do("POST", "/api/profiles/" + profile + "/whatsapp/pair");
    answer = pair ? pair->second.dump() : pair.error().What();
    std::string qr;
    Eventually([&] {
      auto r = client_->Do("GET", "/api/profiles/" + profile + "/whatsapp/qr");
      if (r && r->first == 200) qr = r->second.value("qr", "");
      return !qr.empty() || Log().find("certificate verify failed", logged) != std::string::npos;
    });
    answer += "\n" + Log().substr(std::min(logged, Log().size()));
    return qr;
  }

  std::string ws_url_;
  std::unique_ptr<MachineSettings> settings_;
};

TEST_F(WindowsMachineNetwork, TrustsTheMachineRootStoreAndTakesWinHTTPsProxy) {
  CreateService(ServiceLine(Options({"-no-drop"})));
  StartService();
  client_ = ConnectWhenUp();
  ASSERT_TRUE(client_) << Log();
  json label = {{"label", "main"}};
  auto created = client_->Do("POST", "/api/profiles", &label);
  ASSERT_TRUE(created && created->first == 201) << (created ? created->second.dump() : created.error().What());
  const std::string profile = created->second["profile"]["id"];

  std::string answer;
  EXPECT_EQ(PairingQR(profile, answer), "") << answer;
  EXPECT_NE(answer.find("tls handshake with 127.0.0.1: certificate verify failed"), std::string::npos) << answer;
  ASSERT_EQ(Sc({"stop", kService}).status, 0);
  ASSERT_TRUE(Eventually([&] { return State() == 1; }, testenv::kWait)) << Log();

  velqor::testing::fakeproxy::Proxy proxy;
  ASSERT_TRUE(settings_->TrustRoot(ReadFile(net_->Desc()["ca_file"].get<std::string>())));
  ASSERT_TRUE(settings_->SetProxy("http=" + proxy.Address() + ";https=" + proxy.Address(), "<local>"));
  StartService();
  client_ = ConnectWhenUp();
  ASSERT_TRUE(client_) << Log();
  std::string qr = PairingQR(profile, answer);
  EXPECT_FALSE(qr.empty()) << answer;
  std::string host_port = ws_url_.substr(6, ws_url_.find('/', 6) - 6);
  auto requests = proxy.Requests();
  ASSERT_FALSE(requests.empty()) << ws_url_;
  EXPECT_EQ(requests[0].rfind("CONNECT " + host_port + " HTTP/1.1\r\n", 0), 0u) << requests[0];
  ASSERT_EQ(Sc({"stop", kService}).status, 0);
  EXPECT_TRUE(Eventually([&] { return State() == 1; }, testenv::kWait)) << Log();
}

}  // namespace
}  // namespace velqor::e2e
