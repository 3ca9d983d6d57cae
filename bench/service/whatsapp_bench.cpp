// Messages per second for one number through the whole road on loopback: the signed
// API, the queue with the most permissive safety settings, the adapter and the client's
// fan-out to the recipient's devices, up to the fake network's ack; against the bare
// client sending the same texts to the same network in the same run. Then the
// resident memory of the service with three linked numbers idle.
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "corvimbel/client/client.h"
#include "corvimbel/client/qrchan.h"
#include "corvimbel/store/sqlstore/sqlstore.h"
#include "corvimbel/types/events/events.h"
#include "internal/client/client.h"
#include "internal/platform/registry.h"
#include "testing/e2e/e2e_util.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using velqor::e2e::Process;
using velqor::e2e::ReadFile;

constexpr const char* kRegistry = "HKCU\\Software\\VelqorBench";
// Below the per-minute cap of the most permissive settings (60), so the cap never
// holds the burst back and the figure is the road's own.
constexpr int kMessages = 50;
const char* kPhones[3] = {"15550001234", "15550002222", "15550003333"};

template <class Pred>
bool Eventually(Pred pred, std::chrono::seconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

long RSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::pair<int, json> Control(const json& desc, const std::string& method, const std::string& path,
                             const std::string& body = "") {
  return velqor::e2e::FakeNetworkCall(desc["control"].get<std::string>(), method, path, body);
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "whatsapp bench: %s\n", why.c_str());
  return 1;
}

// The bare client: paired to the network by its phone, then kMessages texts one after
// the other (the service's queue sends a number's messages one at a time too).
std::string BareClient(const json& desc, const fs::path& dir, double& per_second) {
  auto db = corvimbel::sqlstore::OpenSessionDB(dir / "bare.db");
  if (!db) return db.error().What();
  auto container = corvimbel::sqlstore::Container::NewWithDB(*db, "sqlite3", nullptr);
  if (auto st = container->Upgrade({}); !st) return st.error().What();
  auto device = container->GetFirstDevice({});
  if (!device) return device.error().What();
  corvimbel::ClientOptions o;
  o.WebSocketURL = desc["websocket_url"];
  o.TrustedCertificates = ReadFile(desc["ca_file"].get<std::string>());
  std::string root;
  if (!base::HexDecode(desc["cert_root_key"].get<std::string>(), root) || root.size() != 32) return "bad root key";
  corvimbel::keys::Key k;
  std::copy(root.begin(), root.end(), k.begin());
  o.CertRootPublicKey = k;
  const char* names[3] = {"account_signature_prefix", "hosted_account_signature_prefix", "device_signature_prefix"};
  for (size_t i = 0; i < 3; ++i) {
    if (!base::HexDecode(desc[names[i]].get<std::string>(), o.SignaturePrefixes[i])) return "bad prefix";
  }
  o.QRLinkHost = desc["qr_link_host"];
  auto client = corvimbel::Client::NewClient(*device, o);
  auto qr = client->GetQRChannel(base::Context::Background());
  if (!qr) return qr.error().What();
  if (auto st = client->Connect(); !st) return st.error().What();
  auto code = (*qr)->RecvFor(30s);
  if (!code || code->Event != corvimbel::QRChannelEventCode) return "no QR code";
  auto scan = Control(desc, "POST", "/scan?phone=15550009999", code->Code);
  if (scan.first != 200) return "scan: " + scan.second.dump();
  // After the pairing the client reconnects as the new device.
  if (!Eventually([&] { return client->IsLoggedIn(); }, 30s)) return "the bare client did not log in";
  auto to = corvimbel::types::NewJID(desc["recipient"].get<std::string>(), corvimbel::types::DefaultUserServer);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kMessages; ++i) {
    WAWebProtobufsE2E::Message m;
    m.set_conversation("bare " + std::to_string(i));
    auto r = client->SendMessage(base::Context::Background(), to, m);
    if (!r) return r.error().What();
  }
  per_second = kMessages / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  client->Disconnect();
  return "";
}

}  // namespace

int main() {
  fs::path root = fs::temp_directory_path() / ("velqor-wa-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  Process net(root, {VELQOR_FAKEWA, "serve", "-state", (root / "fakewa").string(), "-registry-root",
                     (root / "reg").string(), "-registry", kRegistry, "-no-receipts"},
              "fakewa.txt");
  if (!Eventually([&] { return fs::exists(root / "fakewa" / "fakewa.json"); })) return Fail(net.Console());
  json desc = json::parse(ReadFile(root / "fakewa" / "fakewa.json"));

  Process svc(root, {VELQOR_PROGRAM, "service", "-data", (root / "D").string(), "-registry", kRegistry, "-port", "0",
                     "-no-drop"});
  std::shared_ptr<velqor::client::Client> api;
  velqor::platform::Registry reg(root / "reg");
  Eventually([&] {
    auto c = velqor::client::Client::Connect(kRegistry, reg);
    if (c && (*c)->Do("GET", "/api/health")) api = *c;
    return api != nullptr;
  });
  if (!api) return Fail("the service did not start:\n" + svc.Console());
  json safety = {{"quiet_on", false},     {"delay_min_s", 0},      {"delay_max_s", 0},   {"per_minute", 60},
                 {"long_pause_min_s", 0}, {"long_pause_max_s", 0}, {"same_recipient_s", 0},
                 {"daily_cap", 100000},   {"warmup_days", 0},      {"breaker_failures", 1000}};
  if (auto r = api->Do("PUT", "/api/safety/settings", &safety); !r || r->first != 200) return Fail("safety settings");

  // Three numbers, each linked by a phone of its own.
  std::vector<std::string> ids;
  for (const char* phone : kPhones) {
    json label = {{"label", std::string("number ") + phone}};
    auto created = api->Do("POST", "/api/profiles", &label);
    if (!created || created->first != 201) return Fail("create a number");
    std::string id = created->second["profile"]["id"];
    ids.push_back(id);
    if (auto r = api->Do("POST", "/api/profiles/" + id + "/whatsapp/pair"); !r || r->first != 200) {
      return Fail("start pairing: " + (r ? r->second.dump() : r.error().What()));
    }
    std::string qr;
    Eventually([&] {
      auto r = api->Do("GET", "/api/profiles/" + id + "/whatsapp/qr");
      if (r) qr = r->second.value("qr", "");
      return !qr.empty();
    });
    auto scan = Control(desc, "POST", std::string("/scan?phone=") + phone, qr);
    if (scan.first != 200) return Fail("scan: " + scan.second.dump());
    bool up = Eventually([&] {
      auto r = api->Do("GET", "/api/profiles");
      for (const auto& p : r ? r->second.value("profiles", json::array()) : json::array()) {
        if (p.value("id", "") == id && p.value("state", "") == "connected") return true;
      }
      return false;
    });
    if (!up) return Fail("the number did not connect:\n" + svc.Console());
  }

  double road = 0, bare = 0;
  std::string road_skip, bare_skip;
  {
    std::vector<std::string> rows;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessages; ++i) {
      json body = {{"recipients", {desc["recipient"]}}, {"message", "road " + std::to_string(i)},
                   {"idempotency_key", "bench-" + std::to_string(i)}, {"sender", kPhones[0]},
                   {"company_guid", "guid-1"}, {"voucher_type", "sale"}};
      auto r = api->Do("POST", "/api/send-message", &body);
      if (!r || r->first / 100 != 2) return Fail("send: " + (r ? r->second.dump() : r.error().What()));
    }
    bool done = Eventually([&] {
      auto r = api->Do("GET", "/api/queue/stats");
      if (!r) return false;
      return r->second.value("stats", json::object()).value("sent", 0) >= kMessages;
    }, 300s);
    if (done) {
      road = kMessages / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } else {
      road_skip = "the messages were not all sent";
    }
    bare_skip = BareClient(desc, root, bare);
  }

  // Idle: the three numbers connected and nothing to send.
  std::this_thread::sleep_for(10s);
  long rss = RSSKiB(svc.Pid());
  std::printf("road (API -> queue -> fan-out to the recipient's %zu devices and the own phone -> ack), one number: %s\n",
              desc.value("recipient_devices", json::array()).size(),
              road_skip.empty() ? (std::to_string(road) + " messages/s").c_str() : ("skipped: " + road_skip).c_str());
  std::printf("bare client SendMessage to the same network: %s\n",
              bare_skip.empty() ? (std::to_string(bare) + " messages/s").c_str() : ("skipped: " + bare_skip).c_str());
  std::printf("service with %zu linked numbers idle: %.1f MiB resident\n", ids.size(), rss / 1024.0);
  svc.Signal(SIGINT);
  svc.Wait();
  fs::remove_all(root);
  return 0;
}
