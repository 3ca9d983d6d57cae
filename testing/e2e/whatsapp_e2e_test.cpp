// The real program against the fake WhatsApp network in another process: `velqor
// service` without -fake, configured by the network program through the registry, a
// number paired by the simulated phone scanning the QR text the API shows, and
// messages that the recipient's devices decrypt.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>

#include "base/httpclient.h"
#include "base/sqlite.h"
#include "internal/client/client.h"
#include "internal/platform/registry.h"
#include "testing/e2e/e2e_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using velqor::e2e::Eventually;
using velqor::e2e::FreePort;
using velqor::e2e::Process;
using velqor::e2e::ReadFile;
using velqor::e2e::Service;

constexpr const char* kRegistry = "HKCU\\Software\\VelqorTest";

// velqor-fakewa serve, writing the service's settings into the test's registry.
class FakeNetwork {
 public:
  // The tests send the receipts they check, unless the devices confirm by themselves.
  explicit FakeNetwork(const fs::path& root, bool auto_receipts = false)
      : state_(root / "fakewa"), proc_(root, Args(root, state_, auto_receipts), "fakewa.txt") {}

  // Stops the network with the signal: SIGTERM lets it end in order, SIGKILL leaves
  // only what it had written when its state changed.
  void Stop(int sig) {
    proc_.Signal(sig);
    (void)proc_.Wait();
  }

  // Waits for the network to describe itself; false when it did not start.
  bool Ready() {
    bool ok = Eventually([&] { return fs::exists(state_ / "fakewa.json"); }, 60s);
    if (ok) desc_ = json::parse(ReadFile(state_ / "fakewa.json"));
    return ok;
  }
  const json& Desc() const { return desc_; }
  std::string Console() const { return proc_.Console(); }

  // One request to the control endpoint: the status and the answer.
  std::pair<int, json> Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return velqor::e2e::FakeNetworkCall(desc_["control"].get<std::string>(), method, path, body);
  }

  // The subcommand a person types: velqor-fakewa scan -state DIR "QR".
  // With a phone number, that number's phone (an account of its own) scans.
  int Scan(const std::string& qr, const fs::path& root, const std::string& phone = "") {
    std::vector<std::string> args = {VELQOR_FAKEWA, "scan", "-state", state_.string()};
    if (!phone.empty()) args.insert(args.end(), {"-phone", phone});
    args.push_back(qr);
    Process p(root, args, "scan.txt");
    return p.Wait();
  }

  // What the devices of the network decrypted, each once per message id.
  std::vector<json> Received() {
    auto [status, body] = Call("GET", "/received");
    if (status != 200 || !body.contains("messages")) return {};
    return body["messages"].get<std::vector<json>>();
  }

 private:
  static std::vector<std::string> Args(const fs::path& root, const fs::path& state, bool auto_receipts) {
    std::vector<std::string> a = {VELQOR_FAKEWA,           "serve",     "-state", state.string(), "-registry-root",
                                  (root / "reg").string(), "-registry", kRegistry};
    if (auto_receipts) {
      a.insert(a.end(), {"-receipt-delay", "50"});
    } else {
      a.push_back("-no-receipts");
    }
    return a;
  }
  fs::path state_;
  Process proc_;
  json desc_;
};

// A loopback port in front of the fake network that first behaves as a WhatsApp that
// does not answer: it takes every connection and never says a word. Once told to
// answer, it drops the connections it held (their clients then try again) and relays
// every new one to the network, byte for byte.
class SilentFront {
 public:
  explicit SilentFront(int target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_, 64) == 0) {
      socklen_t len = sizeof a;
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    loop_ = std::thread([this] { Loop(); });
  }
  ~SilentFront() {
    stop_ = true;
    loop_.join();
    for (int fd : held_) ::close(fd);
    for (auto [a, b] : relayed_) ::close(a), ::close(b);
    ::close(listen_);
  }
  SilentFront(const SilentFront&) = delete;
  SilentFront& operator=(const SilentFront&) = delete;

  int Port() const { return port_; }
  // Connections taken and left unanswered, now; connections taken in all.
  size_t Held() const { return held_count_; }
  size_t Taken() const { return taken_; }
  void Answer() { answer_ = true; }

 private:
  void Loop() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (int fd : held_) fds.push_back({fd, POLLIN, 0});
      for (auto [a, b] : relayed_) fds.push_back({a, POLLIN, 0}), fds.push_back({b, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) < 0) continue;
      if (answer_ && !held_.empty()) {
        for (int fd : held_) ::close(fd);
        held_.clear();
        held_count_ = 0;
        continue;
      }
      size_t i = 1;
      std::vector<int> ended;
      for (int fd : held_) {
        // A held connection ends when its client gives up.
        char c;
        if ((fds[i++].revents & (POLLIN | POLLHUP)) && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) ended.push_back(fd);
      }
      for (int fd : ended) {
        std::erase(held_, fd);
        ::close(fd);
      }
      held_count_ = held_.size();
      std::vector<size_t> gone;
      for (size_t r = 0; r < relayed_.size(); ++r) {
        auto [a, b] = relayed_[r];
        bool ok = Pump(fds[i].revents, a, b);
        ok = Pump(fds[i + 1].revents, b, a) && ok;
        i += 2;
        if (!ok) gone.push_back(r);
      }
      for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
        ::close(relayed_[*it].first);
        ::close(relayed_[*it].second);
        relayed_.erase(relayed_.begin() + static_cast<std::ptrdiff_t>(*it));
      }
      // Last: the lists above are the ones polled.
      if (fds[0].revents & POLLIN) Take();
    }
  }

  void Take() {
    int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    taken_++;
    if (!answer_) {
      held_.push_back(fd);
      held_count_ = held_.size();
      return;
    }
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      ::close(fd);
      return;
    }
    relayed_.emplace_back(fd, up);
  }

  // Copies what is there from one side to the other; false once either side ended.
  static bool Pump(short revents, int from, int to) {
    if (!(revents & (POLLIN | POLLHUP | POLLERR))) return true;
    char buf[65536];
    ssize_t n = ::recv(from, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += w;
    }
    return true;
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false}, answer_{false};
  std::atomic<size_t> held_count_{0}, taken_{0};
  // The loop's own.
  std::vector<int> held_;
  std::vector<std::pair<int, int>> relayed_;
  std::thread loop_;
};

class WhatsAppE2E : public ::testing::Test {
 protected:
  void SetUp() override { Begin(::testing::UnitTest::GetInstance()->current_test_info()->name()); }
  // A fresh root named after the test and the network in it.
  void Begin(const std::string& name) {
    root_ = fs::temp_directory_path() / ("velqor-wa-e2e-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    net_ = std::make_shared<FakeNetwork>(root_);
    ASSERT_TRUE(net_->Ready()) << net_->Console();
    port_ = FreePort();
  }
  void TearDown() override {
    net_.reset();
    fs::remove_all(root_);
  }

  std::unique_ptr<Service> StartService() {
    client_.reset();
    auto s = std::make_unique<Service>(
        root_, std::vector<std::string>{"-data", (root_ / "D").string(), "-registry", kRegistry, "-port",
                                        std::to_string(port_), "-no-drop"});
    velqor::platform::Registry reg(root_ / "reg");
    for (int i = 0; i < 600 && !client_; ++i) {
      auto c = velqor::client::Client::Connect(kRegistry, reg);
      if (c) {
        auto r = (*c)->Do("GET", "/api/health");
        if (r && r->first == 200) client_ = *c;
      }
      if (!client_) std::this_thread::sleep_for(50ms);
    }
    return s;
  }

  std::string StateOf(const std::string& profile) {
    auto r = client_->Do("GET", "/api/profiles");
    if (!r) return "";
    for (const auto& p : r->second.value("profiles", json::array())) {
      if (p.value("id", "") == profile) return p.value("state", "");
    }
    return "";
  }

  // A new number, paired through the API's QR route by the simulated phone.
  std::string PairNumber(Service& svc, const std::string& phone = "") {
    json label = {{"label", phone.empty() ? "main" : "number " + phone}};
    auto created = client_->Do("POST", "/api/profiles", &label);
    EXPECT_EQ(created->first, 201) << created->second.dump();
    std::string id = created->second["profile"]["id"];
    // As fast as the pacing allows: these tests are about the road, not the limits.
    json safety = {{"quiet_on", false},     {"delay_min_s", 0},        {"delay_max_s", 0},      {"per_minute", 60},
                   {"long_pause_min_s", 0}, {"long_pause_max_s", 0},   {"same_recipient_s", 0}, {"daily_cap", 100000},
                   {"warmup_days", 0},      {"breaker_failures", 1000}};
    auto put = client_->Do("PUT", "/api/safety/settings", &safety);
    EXPECT_EQ(put->first, 200) << put->second.dump();
    Link(svc, id, phone);
    return id;
  }

  // The number paired (again) by the simulated phone scanning the QR text of the API.
  void Link(Service& svc, const std::string& id, const std::string& phone = "") {
    auto pair = client_->Do("POST", "/api/profiles/" + id + "/whatsapp/pair");
    EXPECT_EQ(pair->first, 200) << pair->second.dump();
    std::string qr;
    EXPECT_TRUE(Eventually([&] {
      auto r = client_->Do("GET", "/api/profiles/" + id + "/whatsapp/qr");
      if (r && r->first == 200) qr = r->second.value("qr", "");
      return !qr.empty();
    })) << svc.Console();
    EXPECT_EQ(net_->Scan(qr, root_, phone), 0) << ReadFile(root_ / "scan.txt");
    EXPECT_TRUE(Eventually([&] { return StateOf(id) == "connected"; })) << svc.Console();
  }

  std::string Send(const std::string& route, const json& body) {
    auto r = client_->Do("POST", route, &body);
    EXPECT_TRUE(r && r->first / 100 == 2) << (r ? r->second.dump() : r.error().What());
    if (!r || !r->second.contains("items") || r->second["items"].empty()) return "";
    return r->second["items"][0].value("queue_id", "");
  }

  json Item(const std::string& id) {
    auto r = client_->Do("GET", "/api/queue/item/" + id);
    return r && r->first == 200 ? r->second["item"] : json::object();
  }

  // Messages with this id received by this device.
  static std::vector<json> Of(const std::vector<json>& all, const std::string& device, const std::string& id) {
    std::vector<json> out;
    for (const auto& m : all) {
      if (m.value("device", "") == device && m.value("id", "") == id) out.push_back(m);
    }
    return out;
  }

  std::string RecipientDevice(int device) const {
    std::string lid = net_->Desc()["recipient_lid"];
    return device == 0 ? lid + "@lid" : lid + ":" + std::to_string(device) + "@lid";
  }

  fs::path root_;
  std::shared_ptr<FakeNetwork> net_;
  int port_ = 0;
  std::shared_ptr<velqor::client::Client> client_;
};

// A number linked by the simulated phone scanning the QR text of the API stays
// linked: its session database is kept, and a restarted service reconnects it.
TEST_F(WhatsAppE2E, PairsByQRAndReconnectsAfterARestart) {
  auto svc = StartService();
  ASSERT_TRUE(client_) << svc->Console();
  std::string profile = PairNumber(*svc);
  ASSERT_FALSE(HasFailure()) << svc->Console();
  auto list = client_->Do("GET", "/api/profiles");
  ASSERT_TRUE(list);
  EXPECT_EQ(net_->Desc()["phone"], list->second["profiles"][0].value("phone", "")) << list->second.dump();
  EXPECT_TRUE(fs::exists(root_ / "D" / "wa" / (profile + ".db")));
  EXPECT_EQ(fs::status(root_ / "D" / "wa").permissions() & fs::perms::all, fs::perms::owner_all);
  auto status = net_->Call("GET", "/status");
  ASSERT_EQ(status.first, 200);
  ASSERT_EQ(status.second["linked"].size(), 1u) << status.second.dump();
  size_t connections = status.second["connections"];
  svc->Signal(SIGINT);
  ASSERT_EQ(svc->Wait(), 0) << svc->Console();
  EXPECT_EQ(svc->Console().find("FAKE WhatsApp transport"), std::string::npos);

  svc = StartService();
  ASSERT_TRUE(client_) << svc->Console();
  EXPECT_TRUE(Eventually([&] { return StateOf(profile) == "connected"; })) << svc->Console();
  status = net_->Call("GET", "/status");
  EXPECT_EQ(status.second["linked"].size(), 1u) << status.second.dump();  // no second pairing
  EXPECT_GT(status.second["connections"].get<size_t>(), connections);
  svc->Signal(SIGINT);
  EXPECT_EQ(svc->Wait(), 0) << svc->Console();
}

// Numbers linked by phones of their own accounts each send as their own device: the
// recipient's devices decrypt both, and each number's own phone (and only it) gets the
// device-sent copy, so a second number's send does not skip its phone.
TEST_F(WhatsAppE2E, EachLinkedNumberCopiesItsOwnPhone) {
  auto svc = StartService();
  ASSERT_TRUE(client_) << svc->Console();
  const std::string first = net_->Desc()["phone"], second = "15550002222";
  PairNumber(*svc);
  PairNumber(*svc, second);
  ASSERT_FALSE(HasFailure()) << svc->Console();
  // The own phones by their LID user, as the pairing named the linked devices.
  std::map<std::string, std::string> phone_of;
  const json status = net_->Call("GET", "/status").second;
  for (const auto& d : status["linked"]) {
    std::string dev = d.value("device", ""), lid = d.value("lid", "");
    phone_of[dev.substr(0, dev.find_first_of(":@"))] = lid.substr(0, lid.find_first_of(":@")) + "@lid";
  }
  ASSERT_EQ(phone_of.size(), 2u) << status.dump();
  ASSERT_NE(phone_of[first], phone_of[second]);

  const std::string recipient = net_->Desc()["recipient"];
  std::map<std::string, std::string> id_of;  // by the sending number
  for (const std::string& number : {second, first}) {
    std::string row = Send("/api/send-message", {{"recipients", {recipient}},
                                                 {"message", "from " + number},
                                                 {"sender", number},
                                                 {"idempotency_key", "from-" + number},
                                                 {"company_guid", "guid-1"},
                                                 {"voucher_type", "sale"}});
    ASSERT_FALSE(row.empty());
    ASSERT_TRUE(Eventually([&] { return Item(row).value("status", "") == "sent"; })) << Item(row).dump() << "\n"
                                                                                     << svc->Console();
    id_of[number] = Item(row)["message_id"];
  }
  std::vector<json> got;
  ASSERT_TRUE(Eventually([&] {
    got = net_->Received();
    for (const auto& [number, id] : id_of) {
      if (Of(got, phone_of[number], id).size() != 1 || Of(got, RecipientDevice(3), id).size() != 1) return false;
    }
    return true;
  })) << json(got).dump(2);
  for (const auto& [number, id] : id_of) {
    for (const std::string& device : {RecipientDevice(0), RecipientDevice(3)}) {
      auto m = Of(got, device, id);
      ASSERT_EQ(m.size(), 1u) << number << " to " << device;
      EXPECT_EQ(m[0].value("text", ""), "from " + number);
    }
    auto own = Of(got, phone_of[number], id);
    EXPECT_EQ(own[0].value("text", ""), "from " + number);
    EXPECT_EQ(own[0].value("device_sent_to", ""), RecipientDevice(0));
    const std::string other = number == first ? second : first;
    EXPECT_TRUE(Of(got, phone_of[other], id).empty()) << number << "'s message reached " << other << "'s phone";
  }
  auto problems = net_->Call("GET", "/received").second.value("problems", json::array());
  EXPECT_TRUE(problems.empty()) << problems.dump(2);
  svc->Signal(SIGINT);
  EXPECT_EQ(svc->Wait(), 0) << svc->Console();
}

// WhatsApp does not answer when the service starts: the API answers at once all the
// same, both numbers wait for the network side by side and show as reconnecting, a
// message sent meanwhile waits in the queue, and a stop ends the waits. Once the
// network answers, both numbers connect and every message sent meanwhile goes out once.
TEST_F(WhatsAppE2E, ASilentNetworkAtTheStartKeepsNoClientOut) {
  auto svc = StartService();
  ASSERT_TRUE(client_) << svc->Console();
  const std::string first = net_->Desc()["phone"], second = "15550002222";
  std::string ids[] = {PairNumber(*svc), PairNumber(*svc, second)};
  ASSERT_FALSE(HasFailure()) << svc->Console();
  svc->Signal(SIGINT);
  ASSERT_EQ(svc->Wait(), 0) << svc->Console();

  // The service finds WhatsApp behind the silent front from now on.
  std::string url = net_->Desc()["websocket_url"];
  const auto host = url.find("127.0.0.1:");
  ASSERT_NE(host, std::string::npos) << url;
  const auto path = url.find('/', host);
  SilentFront front(std::stoi(url.substr(host + 10, path - host - 10)));
  ASSERT_NE(front.Port(), 0);
  velqor::platform::Registry reg(root_ / "reg");
  const std::string key = std::string(kRegistry).substr(5) + "\\WhatsApp";
  ASSERT_TRUE(reg.SetString(velqor::platform::Hive::CurrentUser, key, "WebSocketURL",
                            url.substr(0, host) + "127.0.0.1:" + std::to_string(front.Port()) + url.substr(path)));

  const std::string recipient = net_->Desc()["recipient"];
  auto send = [&](const std::string& sender, const std::string& text) {
    return Send("/api/send-message", {{"recipients", {recipient}},
                                      {"message", text},
                                      {"sender", sender},
                                      {"idempotency_key", text},
                                      {"company_guid", "guid-1"},
                                      {"voucher_type", "sale"}});
  };
  // Waiting for the network, as the queue sees it: not sent, not held, not given up.
  auto waits = [&](const std::string& row) {
    auto st = Item(row).value("status", "");
    return st == "queued" || st == "scheduled" || st == "sending";
  };
  std::vector<std::string> rows;
  for (int run = 0; run < 2; ++run) {
    const size_t taken = front.Taken();
    const size_t before = svc->Console().size();  // the runs share one console file
    svc = StartService();
    ASSERT_TRUE(client_) << svc->Console();
    // The API answered while both connects still wait, each on its own.
    ASSERT_TRUE(Eventually([&] { return front.Held() == 2; })) << front.Held() << "\n" << svc->Console();
    EXPECT_EQ(front.Taken(), taken + 2);
    for (const auto& id : ids) EXPECT_EQ(StateOf(id), "disconnected") << id;
    rows.push_back(send(run == 0 ? first : second, "while silent " + std::to_string(run)));
    ASSERT_FALSE(rows.back().empty());
    EXPECT_TRUE(waits(rows.back())) << Item(rows.back()).dump();
    if (run == 1) break;
    // A stop while both wait: prompt, and no connect ran out of its own time (it
    // would have said so, and only then let the stop go on).
    svc->Signal(SIGINT);
    ASSERT_EQ(svc->Wait(), 0) << svc->Console();
    const std::string console = svc->Console().substr(before);
    EXPECT_NE(console.find("velqor stopped"), std::string::npos) << console;
    EXPECT_EQ(console.find("Initial connection failed"), std::string::npos) << console;
    EXPECT_EQ(console.find("connect to WhatsApp"), std::string::npos) << console;
  }
  front.Answer();
  for (const auto& id : ids) EXPECT_TRUE(Eventually([&] { return StateOf(id) == "connected"; })) << svc->Console();
  for (const auto& row : rows) {
    EXPECT_TRUE(Eventually([&] { return Item(row).value("status", "") == "sent"; }, 3 * testenv::kWait))
        << Item(row).dump() << "\n"
        << svc->Console();
  }
  std::vector<json> got;
  ASSERT_TRUE(Eventually([&] {
    got = net_->Received();
    for (const auto& row : rows) {
      if (Of(got, RecipientDevice(0), Item(row).value("message_id", "")).size() != 1) return false;
    }
    return true;
  })) << json(got).dump(2);
  svc->Signal(SIGINT);
  EXPECT_EQ(svc->Wait(), 0) << svc->Console();
}

TEST_F(WhatsAppE2E, PairsByQRAndSendsATextAndAnInvoice) {
  auto svc = StartService();
  ASSERT_TRUE(client_) << svc->Console();
  PairNumber(*svc);
  ASSERT_FALSE(HasFailure()) << svc->Console();

  const std::string recipient = net_->Desc()["recipient"];
  const std::string own_primary = net_->Desc()["phone_lid"].get<std::string>() + "@lid";
  std::string hello = Send("/api/send-message", {{"recipients", {recipient}},
                                                 {"message", "Hello"},
                                                 {"idempotency_key", "hello-1"},
                                                 {"company_guid", "guid-1"},
                                                 {"voucher_type", "sale"}});
  ASSERT_FALSE(hello.empty());
  ASSERT_TRUE(Eventually([&] { return Item(hello).value("status", "") == "sent"; })) << Item(hello).dump() << "\n"
                                                                                     << svc->Console();
  std::string hello_id = Item(hello)["message_id"];

  // Both of the recipient's devices and the own primary phone decrypted the message
  // under the id the row holds; the phone got the device-sent form naming the recipient.
  std::vector<json> got;
  ASSERT_TRUE(Eventually([&] {
    got = net_->Received();
    return Of(got, own_primary, hello_id).size() == 1 && Of(got, RecipientDevice(3), hello_id).size() == 1;
  })) << json(got).dump(2);
  for (const std::string& device : {RecipientDevice(0), RecipientDevice(3)}) {
    auto h = Of(got, device, hello_id);
    ASSERT_EQ(h.size(), 1u) << device;
    EXPECT_EQ(h[0].value("text", ""), "Hello") << device;
    EXPECT_FALSE(h[0].contains("device_sent_to")) << device;
  }
  auto own = Of(got, own_primary, hello_id);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].value("text", ""), "Hello");
  EXPECT_EQ(own[0].value("device_sent_to", ""), RecipientDevice(0));
  auto problems = net_->Call("GET", "/received").second.value("problems", json::array());
  EXPECT_TRUE(problems.empty()) << problems.dump(2);

  fs::path pdf = root_ / "D" / "exports" / "INV-1.pdf";
  std::ofstream(pdf, std::ios::binary) << "%PDF-1.4\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n";
  std::string invoice = Send("/api/send-file-with-message", {{"recipient", recipient},
                                                             {"file_path", pdf.string()},
                                                             {"caption", "Invoice INV-1 of 1,180.00"},
                                                             {"idempotency_key", "inv-1"},
                                                             {"company_guid", "guid-1"},
                                                             {"voucher_type", "sale"}});
  ASSERT_FALSE(invoice.empty());
  ASSERT_TRUE(Eventually([&] { return Item(invoice).value("status", "") == "sent"; })) << Item(invoice).dump() << "\n"
                                                                                       << svc->Console();
  std::string invoice_id = Item(invoice)["message_id"];
  EXPECT_NE(hello_id, invoice_id);
  ASSERT_TRUE(Eventually([&] {
    got = net_->Received();
    return Of(got, own_primary, invoice_id).size() == 1 && Of(got, RecipientDevice(3), invoice_id).size() == 1;
  })) << json(got).dump(2);
  for (const std::string& device : {RecipientDevice(0), RecipientDevice(3), own_primary}) {
    auto d = Of(got, device, invoice_id);
    ASSERT_EQ(d.size(), 1u) << device;
    EXPECT_EQ(d[0].value("caption", ""), "Invoice INV-1 of 1,180.00") << device;
    EXPECT_EQ(d[0].value("mimetype", ""), "application/pdf") << device;
    EXPECT_EQ(d[0].value("file_name", ""), "INV-1.pdf") << device;
  }
  // The media host holds a body that decrypts to the file under the keys the message names.
  auto verified = net_->Call("POST", "/verify-media", json{{"id", invoice_id}, {"file", pdf.string()}}.dump());
  EXPECT_EQ(verified.first, 200) << verified.second.dump();

  svc->Signal(SIGINT);
  EXPECT_EQ(svc->Wait(), 0) << svc->Console();
}

// The service dies after the message id is on the row and the stanza is written, but
// before WhatsApp acknowledged it. After the restart the row is sent again under the
// same id, so the recipient has the message once.
TEST_F(WhatsAppE2E, AKillBeforeTheAckLeavesTheMessageDeliveredOnce) {
  auto svc = StartService();
  ASSERT_TRUE(client_) << svc->Console();
  PairNumber(*svc);
  ASSERT_FALSE(HasFailure()) << svc->Console();

  auto hold = net_->Call("POST", "/hold-next-ack");
  ASSERT_EQ(hold.first, 200) << hold.second.dump();
  const std::string recipient = net_->Desc()["recipient"];
  std::string row = Send("/api/send-message", {{"recipients", {recipient}},
                                               {"message", "Invoice INV-7 is due"},
                                               {"idempotency_key", "crash-1"},
                                               {"company_guid", "guid-1"},
                                               {"voucher_type", "sale"}});
  ASSERT_FALSE(row.empty());
  std::string wire_id;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& m : net_->Received()) {
      if (m.value("device", "") == RecipientDevice(0) && m.value("text", "") == "Invoice INV-7 is due") {
        wire_id = m.value("id", "");
      }
    }
    return !wire_id.empty();
  })) << svc->Console();
  // The id was on the row before the stanza went out; the row is still being sent.
  {
    auto db = base::sqlite::DB::Open((root_ / "D" / "app.db").string());
    ASSERT_TRUE(db);
    auto r = (*db)->QueryRow("SELECT status, wa_message_id FROM queue WHERE id = ?", {row});
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->Text(0), "sending");
    EXPECT_EQ((*r)->Text(1), wire_id);
  }
  svc->Signal(SIGKILL);
  svc->Wait();

  svc = StartService();
  ASSERT_TRUE(client_) << svc->Console();
  ASSERT_TRUE(Eventually([&] { return Item(row).value("status", "") == "sent"; }, 60s)) << Item(row).dump() << "\n"
                                                                                        << svc->Console();
  EXPECT_EQ(Item(row)["message_id"], wire_id);
  // The second stanza carried the same id: one message on the phone.
  std::set<std::string> ids;
  for (const auto& m : net_->Received()) {
    if (m.value("device", "") == RecipientDevice(0) && m.value("text", "") == "Invoice INV-7 is due") {
      ids.insert(m.value("id", ""));
    }
  }
  EXPECT_EQ(ids, std::set<std::string>{wire_id});
  svc->Signal(SIGINT);
  EXPECT_EQ(svc->Wait(), 0) << svc->Console();
}

// A number logged out and linked again sends after the service and the network stop
// at any step of the new link and start again: the network keeps what it accepted
// when it accepted it (the new device, its pre-keys, the Signal state of the devices
// that decrypted), also when it is killed, and every send reaches the recipient, who
// reads it. One number goes through every step in turn, each time linked anew.
TEST_F(WhatsAppE2E, ANumberLinkedAgainSendsAfterAStopAtEveryStepOfTheLink) {
  // The recipient's devices confirm by themselves, so a send ends read.
  auto restartNetwork = [&](int sig) {
    net_->Stop(sig);
    fs::remove(root_ / "fakewa" / "fakewa.json");  // a killed network leaves it behind
    net_ = std::make_shared<FakeNetwork>(root_, true);
    return net_->Ready();
  };
  ASSERT_TRUE(restartNetwork(SIGTERM)) << net_->Console();
  auto svc = StartService();
  ASSERT_TRUE(client_) << svc->Console();
  std::string profile = PairNumber(*svc);
  ASSERT_FALSE(HasFailure()) << svc->Console();
  int sent = 0;
  auto sendRead = [&](const std::string& when) {
    std::string row = Send("/api/send-message", {{"recipients", {net_->Desc()["recipient"]}},
                                                 {"message", "text " + std::to_string(++sent)},
                                                 {"idempotency_key", "relink-" + std::to_string(sent)},
                                                 {"company_guid", "guid-1"},
                                                 {"voucher_type", "sale"}});
    ASSERT_FALSE(row.empty()) << when;
    EXPECT_TRUE(Eventually([&] { return Item(row).value("status", "") == "read"; }, 60s))
        << when << "\n"
        << Item(row).dump() << "\n"
        << svc->Console() << "\n"
        << net_->Call("GET", "/received").second.dump(1);
  };
  sendRead("the first link");
  auto linkedDevice = [&] {
    auto linked = net_->Call("GET", "/status").second.value("linked", json::array());
    return linked.size() == 1 ? linked[0] : json::object();
  };
  struct Step {
    const char* name;
    std::function<void()> reach;
    int net_signal;
  };
  const std::vector<Step> steps = {
      {"the scan answered", [] {}, SIGKILL},
      {"the number connected", [&] { EXPECT_TRUE(Eventually([&] { return StateOf(profile) == "connected"; })); },
       SIGKILL},
      {"the new device's pre-keys held",
       [&] { EXPECT_TRUE(Eventually([&] { return linkedDevice().value("prekeys", 0) > 0; })); }, SIGKILL},
      {"6 s connected",
       [&] {
         EXPECT_TRUE(Eventually([&] { return StateOf(profile) == "connected"; }));
         std::this_thread::sleep_for(6s);  // the moment the fault showed at
       },
       SIGTERM},
      {"a message sent", [&] { sendRead("before the stop"); }, SIGKILL},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto out = client_->Do("POST", "/api/profiles/" + profile + "/whatsapp/logout");
    ASSERT_TRUE(out && out->first == 200) << (out ? out->second.dump() : out.error().What());
    Link(*svc, profile);
    ASSERT_FALSE(HasFailure()) << svc->Console();
    step.reach();
    svc->Signal(SIGINT);
    ASSERT_EQ(svc->Wait(), 0) << svc->Console();
    ASSERT_TRUE(restartNetwork(step.net_signal)) << net_->Console();
    const size_t before = svc->Console().size();
    svc = StartService();
    ASSERT_TRUE(client_) << svc->Console();
    ASSERT_TRUE(Eventually([&] { return StateOf(profile) == "connected"; })) << svc->Console();
    sendRead(std::string("a stop after ") + step.name);
    sendRead(std::string("the second send after a stop after ") + step.name);
    if (HasFailure()) break;
    // Every device got each message, the own phone among them.
    const std::string run = svc->Console().substr(before);
    for (const char* fault : {"no signal session established", "Failed to fetch prekey"}) {
      EXPECT_EQ(run.find(fault), std::string::npos) << fault << "\n" << run;
    }
    auto problems = net_->Call("GET", "/received").second.value("problems", json::array());
    EXPECT_TRUE(problems.empty()) << problems.dump(2);
    // Once the keys are up, a network killed and started again still holds them: the
    // next start uploads none.
    svc->Signal(SIGINT);
    ASSERT_EQ(svc->Wait(), 0) << svc->Console();
    ASSERT_TRUE(restartNetwork(SIGKILL)) << net_->Console();
    const size_t again = svc->Console().size();
    svc = StartService();
    ASSERT_TRUE(client_) << svc->Console();
    ASSERT_TRUE(Eventually([&] { return StateOf(profile) == "connected"; })) << svc->Console();
    sendRead(std::string("a second start after a stop after ") + step.name);
    EXPECT_EQ(svc->Console().substr(again).find("new prekeys to server"), std::string::npos)
        << svc->Console().substr(again);
  }
  svc->Signal(SIGINT);
  EXPECT_EQ(svc->Wait(), 0) << svc->Console();
  // Each link ends its pairing connection as the server ends it: our own close is no
  // warning.
  EXPECT_EQ(svc->Console().find("Error sending close to websocket"), std::string::npos) << svc->Console();
}

// Tests that need a linked number but not a fresh one share one network, one service
// and one pairing, started by the first of them and stopped after the last.
class WhatsAppSharedE2E : public WhatsAppE2E {
 protected:
  struct Pair {
    fs::path root;
    std::shared_ptr<FakeNetwork> net;
    int port = 0;
    std::shared_ptr<velqor::client::Client> client;
    std::unique_ptr<Service> svc;
  };
  static inline std::unique_ptr<Pair> pair_;
  static inline bool broken_ = false;

  void SetUp() override {
    ASSERT_FALSE(broken_) << "the shared service and network did not start";
    if (!pair_) {
      broken_ = true;  // until the pairing below has worked
      Begin("shared");
      if (HasFatalFailure()) return;
      auto svc = StartService();
      ASSERT_TRUE(client_) << svc->Console();
      PairNumber(*svc);
      ASSERT_FALSE(HasFailure()) << svc->Console();
      pair_ = std::make_unique<Pair>(Pair{root_, net_, port_, client_, std::move(svc)});
      broken_ = false;
      return;
    }
    root_ = pair_->root;
    net_ = pair_->net;
    port_ = pair_->port;
    client_ = pair_->client;
  }
  void TearDown() override {}  // the pair outlives the test
  static void TearDownTestSuite() {
    if (!pair_) return;
    pair_->svc->Signal(SIGINT);
    int code = pair_->svc->Wait();
    EXPECT_EQ(code, 0) << pair_->svc->Console();
    pair_->net.reset();
    fs::remove_all(pair_->root);
    pair_.reset();
  }
  Service& Svc() { return *pair_->svc; }

  // A text sent through the signed API to the recipient, once it is sent: the queue
  // row and its WhatsApp message id.
  std::pair<std::string, std::string> SendText(const std::string& text, const std::string& key) {
    std::string row = Send("/api/send-message", {{"recipients", {net_->Desc()["recipient"]}},
                                                 {"message", text},
                                                 {"idempotency_key", key},
                                                 {"company_guid", "guid-1"},
                                                 {"voucher_type", "sale"}});
    EXPECT_FALSE(row.empty());
    EXPECT_TRUE(Eventually([&] { return Item(row).value("status", "") == "sent"; })) << Item(row).dump() << "\n"
                                                                                     << Svc().Console();
    return {row, Item(row).value("message_id", "")};
  }

  // Receipts from one of the recipient's devices, acknowledged by the client.
  void Receipts(const std::string& from, const std::string& type, const std::string& form,
                const std::vector<std::string>& ids) {
    json body = {{"ids", ids}, {"from", from}, {"type", type}, {"form", form}};
    auto r = net_->Call("POST", "/receipts", body.dump());
    EXPECT_EQ(r.first, 200) << form << " " << type << ": " << r.second.dump();
  }

  // The status of each row as the dashboard's message list shows it.
  std::map<std::string, std::string> ListedStatus(const std::string& filter = "") {
    auto r = client_->Do("GET", "/api/queue/list?limit=500" + (filter.empty() ? "" : "&status=" + filter));
    std::map<std::string, std::string> out;
    if (!r || r->first != 200) return out;
    for (const auto& it : r->second.value("items", json::array())) out[it.value("id", "")] = it.value("status", "");
    return out;
  }
  // The message counts of the dashboard's home page.
  json Counts() {
    auto r = client_->Do("GET", "/api/status");
    return r && r->first == 200 ? r->second.value("queue", json::object()) : json::object();
  }
  static int64_t Count(const json& counts, const char* status) { return counts.value(status, int64_t{0}); }

  bool StatusesAre(const std::map<std::string, std::string>& want) {
    auto listed = ListedStatus();
    for (const auto& [row, status] : want) {
      if (Item(row).value("status", "") != status) return false;
      if (listed[row] != status) return false;
    }
    return true;
  }
  std::string Dump(const std::vector<std::string>& rows) {
    json out = json::array();
    for (const auto& r : rows) out.push_back(Item(r));
    return out.dump(2);
  }
};

// Delivery and read receipts of the recipient's devices, in each form the server
// sends them (one id, further ids in a list, grouped per reader), move the rows the
// way the API's message route and the dashboard's list and counts show them; a
// "played" receipt changes nothing.
TEST_F(WhatsAppSharedE2E, ReceiptsFromRecipientDevicesMoveQueueRowsThroughTheRealProgram) {
  json before = Counts();
  std::vector<std::string> rows, ids;
  for (int i = 0; i < 4; ++i) {
    auto [row, id] = SendText("Receipt test " + std::to_string(i), "receipt-" + std::to_string(i));
    ASSERT_FALSE(id.empty()) << Item(row).dump();
    rows.push_back(row);
    ids.push_back(id);
  }
  const auto& A = rows[0];
  const auto& B = rows[1];
  const auto& C = rows[2];
  const auto& D = rows[3];
  json sent = Counts();
  EXPECT_EQ(Count(sent, "sent"), Count(before, "sent") + 4) << sent.dump();

  Receipts(RecipientDevice(3), "", "plain", {ids[0]});
  Receipts(RecipientDevice(0), "", "list", {ids[1], ids[2]});
  Receipts(RecipientDevice(3), "", "grouped", {ids[3]});
  ASSERT_TRUE(Eventually([&] {
    return StatusesAre({{A, "delivered"}, {B, "delivered"}, {C, "delivered"}, {D, "delivered"}});
  })) << Dump(rows)
      << "\n"
      << Svc().Console();
  for (const auto& r : rows) {
    auto it = Item(r);
    EXPECT_TRUE(it.contains("delivered_at")) << it.dump();
    EXPECT_FALSE(it.contains("read_at")) << it.dump();
  }
  auto delivered = ListedStatus("delivered");
  for (const auto& r : rows) EXPECT_TRUE(delivered.contains(r)) << r;
  json after_delivery = Counts();
  EXPECT_EQ(Count(after_delivery, "delivered"), Count(before, "delivered") + 4) << after_delivery.dump();
  EXPECT_EQ(Count(after_delivery, "sent"), Count(before, "sent")) << after_delivery.dump();

  // Played (a voice note was listened to) is no state of a queue row. Receipts are
  // handled in order, so once the read of C shows, the played receipts before it
  // have been handled too.
  Receipts(RecipientDevice(0), "played", "list", {ids[0], ids[1]});
  Receipts(RecipientDevice(3), "played", "plain", {ids[2]});
  Receipts(RecipientDevice(0), "played", "grouped", {ids[3]});
  Receipts(RecipientDevice(3), "read", "plain", {ids[2]});
  ASSERT_TRUE(Eventually([&] { return Item(C).value("status", "") == "read"; })) << Dump(rows);
  EXPECT_TRUE(StatusesAre({{A, "delivered"}, {B, "delivered"}, {C, "read"}, {D, "delivered"}})) << Dump(rows);

  Receipts(RecipientDevice(0), "read", "list", {ids[0], ids[1]});
  Receipts(RecipientDevice(3), "read", "grouped", {ids[3]});
  ASSERT_TRUE(Eventually([&] {
    return StatusesAre({{A, "read"}, {B, "read"}, {C, "read"}, {D, "read"}});
  })) << Dump(rows)
      << "\n"
      << Svc().Console();
  for (const auto& r : rows) EXPECT_TRUE(Item(r).contains("read_at")) << Item(r).dump();
  auto read = ListedStatus("read");
  for (const auto& r : rows) EXPECT_TRUE(read.contains(r)) << r;
  json after_read = Counts();
  EXPECT_EQ(Count(after_read, "read"), Count(before, "read") + 4) << after_read.dump();
  EXPECT_EQ(Count(after_read, "delivered"), Count(before, "delivered")) << after_read.dump();

  // A delivery receipt that comes after the read (the other device was offline) does
  // not move a row back; a marker receipt after it shows it was handled.
  Receipts(RecipientDevice(3), "", "plain", {ids[0]});
  auto [marker, marker_id] = SendText("Receipt test marker", "receipt-marker");
  Receipts(RecipientDevice(0), "", "plain", {marker_id});
  ASSERT_TRUE(Eventually([&] { return Item(marker).value("status", "") == "delivered"; })) << Item(marker).dump();
  EXPECT_EQ(Item(A).value("status", ""), "read") << Item(A).dump();

  // The client acknowledged every receipt as the protocol asks (checked by the
  // network), and nothing the devices decrypted was wrong.
  auto problems = net_->Call("GET", "/received").second.value("problems", json::array());
  EXPECT_TRUE(problems.empty()) << problems.dump(2);
}

// One of the recipient's devices lost its session with the number (a reinstalled
// app). The invoice reaches it as a message it cannot decrypt; it asks again with
// retry receipts, the client answers it alone (at last with a pre-key message from the
// fresh keys of the second receipt), and the device has the invoice once. The queue
// row is sent once and then moves on the device's delivery receipt.
TEST_F(WhatsAppSharedE2E, ARecipientDeviceThatLostItsSessionStillGetsTheInvoiceOnce) {
  const std::string lost = RecipientDevice(3);
  const std::string own_primary = net_->Desc()["phone_lid"].get<std::string>() + "@lid";
  // The client has sessions with all devices (so the invoice goes as plain "msg").
  auto [warm, warm_id] = SendText("Before the reinstall", "lost-session-0");
  ASSERT_FALSE(warm_id.empty());
  auto lose = net_->Call("POST", "/lose-session", json{{"device", lost}}.dump());
  ASSERT_EQ(lose.first, 200) << lose.second.dump();

  fs::path pdf = root_ / "D" / "exports" / "INV-9.pdf";
  fs::create_directories(pdf.parent_path());
  std::ofstream(pdf, std::ios::binary) << "%PDF-1.4\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n";
  std::string row = Send("/api/send-file-with-message", {{"recipient", net_->Desc()["recipient"]},
                                                         {"file_path", pdf.string()},
                                                         {"caption", "Invoice INV-9 of 2,360.00"},
                                                         {"idempotency_key", "lost-session-inv-9"},
                                                         {"company_guid", "guid-1"},
                                                         {"voucher_type", "sale"}});
  ASSERT_FALSE(row.empty());
  ASSERT_TRUE(Eventually([&] { return Item(row).value("status", "") == "sent"; })) << Item(row).dump() << "\n"
                                                                                   << Svc().Console();
  std::string id = Item(row)["message_id"];

  json received;
  ASSERT_TRUE(Eventually([&] {
    received = net_->Call("GET", "/received").second;
    return Of(received.value("messages", std::vector<json>{}), lost, id).size() == 1;
  })) << received.dump(2)
      << "\n"
      << Svc().Console();
  auto messages = received["messages"].get<std::vector<json>>();
  auto got = Of(messages, lost, id);
  EXPECT_EQ(got[0].value("caption", ""), "Invoice INV-9 of 2,360.00");
  EXPECT_EQ(got[0].value("file_name", ""), "INV-9.pdf");
  EXPECT_EQ(got[0].value("enc", ""), "pkmsg") << got[0].dump();
  EXPECT_GT(got[0].value("retry", 0), 0) << got[0].dump();
  for (const std::string& device : {RecipientDevice(0), own_primary}) {
    auto d = Of(messages, device, id);
    ASSERT_EQ(d.size(), 1u) << device;
    EXPECT_FALSE(d[0].contains("retry")) << device;
  }
  // The device's receipts: the first without keys (the client resent over the session
  // it still had, which the device could not read), the second with fresh keys.
  std::vector<std::pair<int, bool>> asked;
  for (const auto& r : received.value("retry_receipts", json::array())) {
    EXPECT_EQ(r.value("device", ""), lost) << r.dump();
    if (r.value("id", "") == id) asked.emplace_back(r.value("count", 0), r.value("keys", false));
  }
  EXPECT_EQ(asked, (std::vector<std::pair<int, bool>>{{1, false}, {2, true}})) << received.dump(2);
  EXPECT_TRUE(received.value("problems", json::array()).empty()) << received["problems"].dump(2);

  // One row, sent once; the device now confirms the delivery.
  auto item = Item(row);
  EXPECT_EQ(item.value("status", ""), "sent") << item.dump();
  EXPECT_EQ(item.value("attempts", 0), 1) << item.dump();
  Receipts(lost, "", "plain", {id});
  ASSERT_TRUE(Eventually([&] { return Item(row).value("status", "") == "delivered"; })) << Item(row).dump();

  // The new session holds: the next message reaches the device at once (still as a
  // pre-key message, since the device has not written back on the new session).
  auto [after, after_id] = SendText("After the reinstall", "lost-session-1");
  ASSERT_TRUE(Eventually([&] {
    return Of(net_->Received(), lost, after_id).size() == 1 &&
           Of(net_->Received(), RecipientDevice(0), after_id).size() == 1;
  })) << net_->Call("GET", "/received").second.dump(2);
  auto next = Of(net_->Received(), lost, after_id);
  EXPECT_FALSE(next[0].contains("retry")) << next[0].dump();
  auto final = net_->Call("GET", "/received").second;
  for (const auto& r : final.value("retry_receipts", json::array())) EXPECT_NE(r.value("id", ""), after_id) << r.dump();
  EXPECT_TRUE(final.value("problems", json::array()).empty()) << final["problems"].dump(2);
}

// What `make run` does, as the README tells a new user: the script starts the fake
// network, the other fake peers and the service; the printed link opens the
// dashboard, where a number is added and linked (the simulated phone scans, as `make
// fakewa-scan` does); a text sent through the API and one dropped in the drop folder
// are delivered and read by the recipient's devices by themselves; the reminders,
// support and updates pages answer against the fakes; and a second `make run` keeps
// the number linked and sending.
TEST(MakeRunE2E, LinksSendsGetsReceiptsAndStaysLinkedAcrossARestart) {
  const fs::path bin = fs::path(VELQOR_PROGRAM).parent_path();
  ASSERT_EQ(bin, fs::path(VELQOR_FAKEWA).parent_path());
  const fs::path root = fs::temp_directory_path() / ("velqor-makerun-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path var = root / "fakewa";
  const std::string key = "HKCU\\Software\\Velqor";
  velqor::platform::Registry reg(var / "registry");
  base::HTTPOptions o;
  o.proxy = "none";
  o.timeout = 30s;

  // One run of the script in a process group of its own, so Ctrl+C reaches every
  // program in it, as in a terminal. The dashboard link is read from its console.
  struct Run {
    std::unique_ptr<Process> p;
    std::string link;
  };
  auto start = [&](const std::string& console) {
    Run r;
    r.p = std::make_unique<Process>(
        root, std::vector<std::string>{"/usr/bin/setsid", VELQOR_RUN_SCRIPT, bin.string(), var.string()}, console);
    EXPECT_TRUE(Eventually(
        [&] {
          std::string out = r.p->Console();
          auto at = out.find("Dashboard: ");
          if (at == std::string::npos) return false;
          r.link = out.substr(at + 11, out.find(' ', at + 11) - at - 11);
          return true;
        },
        120s))
        << r.p->Console();
    return r;
  };
  // Ctrl+C stops the service first and the network after it: an orderly stop reports
  // no lost connection and no failed write.
  // What came before the stop is not the stop's: the server's own close after a
  // pairing (515) may race the client's and be read as a lost connection then.
  auto stop = [](Run& r) {
    const size_t before = r.p->Console().size();
    ::kill(-r.p->Pid(), SIGINT);
    EXPECT_EQ(r.p->Wait(), 0) << r.p->Console();
    const std::string out = r.p->Console();
    const std::string stopping = out.substr(std::min(before, out.size()));
    for (const char* fault : {"Error reading from websocket", "Error reconnecting", "save profile state"}) {
      EXPECT_EQ(stopping.find(fault), std::string::npos) << fault << "\n" << out;
    }
  };
  auto session = [&](const std::string& link) {
    auto opened = base::DoHTTP(base::Context::Background(), {"GET", link, {}, ""}, o);
    EXPECT_TRUE(opened && opened->status == 302) << link;
    std::string c = opened ? opened->Header("Set-Cookie") : "";
    return c.substr(0, c.find(';'));
  };
  // A request of the dashboard's, with its session.
  auto ui = [&](const std::string& base_url, const std::string& cookie, const std::string& method,
                const std::string& path, const json& body) {
    auto r = base::DoHTTP(base::Context::Background(),
                          {method,
                           base_url + path,
                           {{"Cookie", cookie}, {"X-VQ-UI", "1"}, {"Content-Type", "application/json"}},
                           body.is_null() ? "" : body.dump()},
                          o);
    return r ? std::make_pair(r->status, velqor::e2e::JSONOrText(r->body)) : std::make_pair(0, json());
  };
  auto signedClient = [&] {
    auto c = velqor::client::Client::Connect(key, reg);
    return c ? *c : nullptr;
  };
  auto statusOf = [](const std::shared_ptr<velqor::client::Client>& c, const std::string& source) {
    auto r = c->Do("GET", "/api/queue/list?limit=50");
    std::vector<std::string> out;
    if (!r || r->first != 200) return out;
    for (const auto& it : r->second.value("items", json::array())) {
      if (it.value("source", "") == source) out.push_back(it.value("status", ""));
    }
    return out;
  };

  Run first = start("run1.txt");
  ASSERT_FALSE(first.link.empty());
  std::string base_url = first.link.substr(0, first.link.find("/ui/launch"));
  std::string cookie = session(first.link);
  ASSERT_EQ(cookie.rfind("vq_session=", 0), 0u) << cookie;
  auto created = ui(base_url, cookie, "POST", "/api/profiles", {{"label", "Shop"}});
  ASSERT_EQ(created.first, 201) << created.second.dump();
  std::string id = created.second["profile"]["id"];
  json fast = {{"quiet_on", false},     {"delay_min_s", 0},        {"delay_max_s", 0},      {"per_minute", 60},
               {"long_pause_min_s", 0}, {"long_pause_max_s", 0},   {"same_recipient_s", 0}, {"daily_cap", 100000},
               {"warmup_days", 0},      {"breaker_failures", 1000}};
  auto put = ui(base_url, cookie, "PUT", "/api/safety/settings", fast);
  ASSERT_EQ(put.first, 200) << put.second.dump();
  auto pair = ui(base_url, cookie, "POST", "/api/profiles/" + id + "/whatsapp/pair", nullptr);
  ASSERT_EQ(pair.first, 200) << pair.second.dump();
  // make fakewa-scan: the simulated phone reads the code from the service and scans it.
  ASSERT_TRUE(Eventually(
      [&] {
        Process scan(root,
                     {"/usr/bin/env", "VELQOR_REGISTRY_ROOT=" + (var / "registry").string(), VELQOR_FAKEWA, "scan",
                      "-state", var.string()},
                     "scan.txt");
        return scan.Wait() == 0;
      },
      60s))
      << ReadFile(root / "scan.txt");
  auto c = signedClient();
  ASSERT_TRUE(c);
  auto linked = [&] {
    auto r = c->Do("GET", "/api/profiles");
    for (const auto& p : r ? r->second.value("profiles", json::array()) : json::array()) {
      if (p.value("id", "") == id) return p.value("state", "") == "connected";
    }
    return false;
  };
  ASSERT_TRUE(Eventually(linked, 60s)) << first.p->Console();

  json text = {{"recipients", {"9876543210"}},
               {"message", "Hello from the API"},
               {"idempotency_key", "readme-1"},
               {"company_guid", "guid-1"},
               {"voucher_type", "sale"}};
  auto sent = c->Do("POST", "/api/send-message", &text);
  ASSERT_TRUE(sent && sent->first / 100 == 2) << (sent ? sent->second.dump() : sent.error().What());
  fs::create_directories(var / "drop" / "inbox");
  std::ofstream(var / "drop" / "note.json.part")
      << json{{"Recipients", {"9876543210"}}, {"Text", "Hello from the drop folder"}, {"Key", "readme-drop-1"}}.dump();
  fs::rename(var / "drop" / "note.json.part", var / "drop" / "inbox" / "note.json");
  (void)ui(base_url, cookie, "POST", "/api/drop/scan", nullptr);  // the dashboard's Check now
  EXPECT_TRUE(Eventually(
      [&] {
        auto api = statusOf(c, "bridge"), drop = statusOf(c, "drop");
        return api == std::vector<std::string>{"read"} && drop == std::vector<std::string>{"read"};
      },
      90s))
      << json(statusOf(c, "bridge")).dump() << json(statusOf(c, "drop")).dump() << "\n"
      << first.p->Console();
  Process status(root,
                 {"/usr/bin/env", "VELQOR_REGISTRY_ROOT=" + (var / "registry").string(), VELQOR_FAKEWA, "status",
                  "-state", var.string()},
                 "status.txt");
  EXPECT_EQ(status.Wait(), 0);
  EXPECT_NE(ReadFile(root / "status.txt").find("\"receipts_sent\":\"delivered, read\""), std::string::npos)
      << ReadFile(root / "status.txt");

  // The pages of the other peers answer against the fakes the script started.
  // Reminders: the settings point at the fake gateway and its company, the plan
  // reminds the simulated customer alone, and a reminder sent by hand reaches it.
  auto plan = [&] {
    auto p = ui(base_url, cookie, "POST", "/api/reminders/preview", nullptr);
    EXPECT_EQ(p.first, 200) << p.second.dump();
    std::map<std::string, std::string> decided;  // party: its number, or why it is skipped
    for (const auto& cand : p.second["plan"].value("candidates", json::array())) {
      decided[cand.value("party", "")] = cand.value("send", false) ? cand.value("mobile", "") : "skip";
    }
    EXPECT_EQ(p.second["plan"].value("company", ""), "Demo Traders") << p.second.dump();
    return decided;
  };
  EXPECT_EQ(plan(), (std::map<std::string, std::string>{
                        {"Sharma Stores", "919876543210"}, {"Gupta and Sons", "skip"}, {"Rao Agencies", "skip"}}));
  auto reminded = ui(base_url, cookie, "POST", "/api/reminders/run", {{"parties", {"Sharma Stores"}}});
  ASSERT_EQ(reminded.first, 200) << reminded.second.dump();
  EXPECT_EQ(reminded.second["result"].value("queued", 0), 1) << reminded.second.dump();
  EXPECT_TRUE(Eventually([&] { return statusOf(c, "reminder") == std::vector<std::string>{"read"}; }, 90s))
      << json(statusOf(c, "reminder")).dump() << "\n"
      << first.p->Console();
  // Support: a ticket opened on the page is answered by the fake help desk, and
  // reading the answer clears the unread count.
  auto opened = ui(base_url, cookie, "POST", "/api/support", {{"topic", "other"}, {"body", "Where is my invoice?"}});
  ASSERT_EQ(opened.first, 200) << opened.second.dump();
  const int64_t ticket = opened.second.value("id", int64_t{0});
  ASSERT_GT(ticket, 0) << opened.second.dump();
  auto tickets = ui(base_url, cookie, "GET", "/api/support", nullptr);
  ASSERT_EQ(tickets.first, 200) << tickets.second.dump();
  EXPECT_EQ(tickets.second["tickets"][0].value("id", int64_t{0}), ticket) << tickets.second.dump();
  EXPECT_EQ(tickets.second.value("unread", 0), 1) << tickets.second.dump();
  auto thread = ui(base_url, cookie, "GET", "/api/support/" + std::to_string(ticket), nullptr);
  ASSERT_EQ(thread.first, 200) << thread.second.dump();
  ASSERT_EQ(thread.second["messages"].size(), 2u) << thread.second.dump();
  EXPECT_EQ(thread.second["messages"][0].value("body", ""), "Where is my invoice?");
  EXPECT_NE(thread.second["messages"][1].value("body", "").find("test help desk"), std::string::npos);
  EXPECT_EQ(ui(base_url, cookie, "GET", "/api/support", nullptr).second.value("unread", -1), 0);
  // Updates: the check finds the fake server's next version, signed with the test
  // key the script gave this run's service.
  auto check = ui(base_url, cookie, "POST", "/api/updates/check", nullptr);
  ASSERT_EQ(check.first, 200) << check.second.dump();
  const json& updates = check.second["updates"];
  EXPECT_EQ(updates.value("key_loaded", false), true) << check.second.dump();
  EXPECT_EQ(updates.value("has_newer", false), true) << check.second.dump();
  EXPECT_NE(updates["state"]["available"].value("version", ""), updates.value("current", "")) << check.second.dump();
  stop(first);
  // A newcomer's first run prints no error: the server's close after the pairing is its
  // planned reconnect, not a failure. The hint to link a number is for a run without one.
  const auto errorLines = [](const std::string& out) {
    std::string found;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
      if (l.find(" ERR ") != std::string::npos) found += l + "\n";
    }
    return found;
  };
  EXPECT_EQ(errorLines(first.p->Console()), "") << first.p->Console();
  EXPECT_NE(first.p->Console().find("run-fakewa: to link a number, choose Link WhatsApp on the dashboard"),
            std::string::npos)
      << first.p->Console();

  // The second run: no scan, the number connects by itself and sends again.
  Run second = start("run2.txt");
  c = nullptr;
  ASSERT_TRUE(Eventually(
      [&] {
        c = signedClient();
        return c && linked();
      },
      90s))
      << second.p->Console();
  json again = {{"recipients", {"9876543210"}},
                {"message", "Hello again"},
                {"idempotency_key", "readme-2"},
                {"company_guid", "guid-1"},
                {"voucher_type", "sale"}};
  sent = c->Do("POST", "/api/send-message", &again);
  ASSERT_TRUE(sent && sent->first / 100 == 2);
  EXPECT_TRUE(Eventually(
      [&] {
        return statusOf(c, "bridge") == std::vector<std::string>{"read", "read"};
      },
      90s))
      << json(statusOf(c, "bridge")).dump() << "\n"
      << second.p->Console();
  // The fake gateway listens elsewhere now: the reminder settings follow it (and
  // the customer reminded in the first run waits its days).
  base_url = second.link.substr(0, second.link.find("/ui/launch"));
  cookie = session(second.link);
  EXPECT_EQ(plan(), (std::map<std::string, std::string>{
                        {"Sharma Stores", "skip"}, {"Gupta and Sons", "skip"}, {"Rao Agencies", "skip"}}));
  stop(second);
  EXPECT_EQ(second.p->Console().find("to link a number"), std::string::npos) << second.p->Console();
  EXPECT_NE(second.p->Console().find("run-fakewa: the number linked in an earlier run connects by itself"),
            std::string::npos)
      << second.p->Console();
  EXPECT_EQ(errorLines(second.p->Console()), "") << second.p->Console();
  if (!::testing::Test::HasFailure()) fs::remove_all(root);
}

}  // namespace
