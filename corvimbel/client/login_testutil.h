// The fixture of the login-outcome and pairing tests: a fake server with its account
// registry, a session database, a client on a manual clock, and a recorder of events.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "corvimbel/client/client.h"
#include "corvimbel/client/pair.h"
#include "corvimbel/client/prekeys.h"
#include "corvimbel/client/qrchan.h"
#include "corvimbel/store/sqlstore/sqlstore_testutil.h"
#include "corvimbel/types/events/events.h"
#include "testing/fakewa/accounts.h"
#include "testing/fakewa/test_values.h"
#include "testing/fakewa/wa.h"

namespace corvimbel {

// Reaches the client's private handlers and pending pairing state.
struct LoginTestPeer {
  // These calls pass a background context, so a handler run this way is not cut short by the end
  // of a connection.
  static void HandleIQ(Client& c, const binary::Node& n) { c.handleIQ(base::Context::Background(), n); }
  static void HandleNotification(Client& c, const binary::Node& n) {
    c.handleNotification(base::Context::Background(), n);
  }
  static base::Status CodePair(Client& c, const binary::Node& n) {
    return c.handleCodePairNotification(base::Context::Background(), n);
  }
  static void SetPhoneLinking(Client& c, std::shared_ptr<PhoneLinkingCache> p) { c.phone_linking_cache_.store(p); }
  static void SetPasskeyLinking(Client& c, std::shared_ptr<PasskeyLinkingCache> p) {
    c.passkey_linking_cache_.store(p);
  }
  static std::shared_ptr<PasskeyLinkingCache> PasskeyLinking(Client& c) { return c.passkey_linking_cache_.load(); }
  static bool Paired(Client& c) { return c.paired_.load(); }
  static void SetPaired(Client& c, bool v) { c.paired_ = v; }
  static void Upload(Client& c, bool initial) { c.uploadPreKeys(base::Context::Background(), initial); }
  static auto Fetch(Client& c, const std::vector<types::JID>& users) {
    return c.fetchPreKeys(base::Context::Background(), users);
  }
  static auto FetchNoError(Client& c, const std::vector<types::JID>& users) {
    return c.fetchPreKeysNoError(base::Context::Background(), users);
  }
  static std::string QRData(Client& c, const std::string& ref) { return c.makeQRData(ref); }
  static bool ExpectedDisconnect(Client& c) { return c.expected_disconnect_.IsSet(); }
};

namespace logintest {

namespace fakewa = velqor::testing::fakewa;
using binary::Node;
using namespace std::chrono_literals;

// A gate that opens once and stays open: a Wait that comes after Open returns at once. Wait gives
// false if the limit passes first, so a test that is stuck fails and does not hang.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard<std::mutex> g(mu);
    open = true;
    cv.notify_all();
  }
  bool Wait(std::chrono::nanoseconds limit = 10s) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, limit, [&] { return open; });
  }
};

// Every event, in dispatch order.
struct Recorder {
  // Events are added by the client's tasks while the test reads them, so every access to the list
  // goes through this mutex.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> all;
  void Add(const Event& e) {
    std::lock_guard<std::mutex> g(mu);
    all.push_back(e);
    cv.notify_all();
  }
  size_t Count(events::Kind k) {
    std::lock_guard<std::mutex> g(mu);
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const Event& e) { return e.kind() == k; }));
  }
  // The n-th (1-based) event of the record type, waiting for it.
  template <class T>
  std::optional<T> Wait(size_t n = 1, std::chrono::nanoseconds limit = 10s) {
    // Each wake-up scans the list from its beginning, and nothing is removed. The number n
    // therefore counts from the start of the recording: asking for the first event twice returns
    // the same one, and a later event needs a higher n. An event that arrived before the call is
    // found immediately, and after the limit the result is empty.
    std::unique_lock<std::mutex> lk(mu);
    std::optional<T> found;
    cv.wait_for(lk, limit, [&] {
      size_t seen = 0;
      for (const auto& e : all) {
        if (const T* r = e.As<T>(); r && ++seen == n) {
          found = *r;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<events::Kind> Kinds() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<events::Kind> out;
    for (const auto& e : all) out.push_back(e.kind());
    return out;
  }
};

inline std::string IDOf(const Node& n) { return n.AttrGetter().OptionalString("id"); }
// An empty type matches an iq of any type.
inline bool IsIQ(const Node& n, std::string_view xmlns, std::string_view type = "") {
  auto ag = n.AttrGetter();
  return n.Tag == "iq" && ag.OptionalString("xmlns") == xmlns && (type.empty() || ag.OptionalString("type") == type);
}

// Fixture whose steps build on each other: the server is started first, then the device is set up,
// then the client is made and connected. Linked needs the server's account registry and Options
// needs its address and certificate, so both fail to work without StartServer.
class LoginTest : public ::testing::Test {
 protected:
  sqlstore::testutil::TempDir dir;
  std::shared_ptr<base::sqlite::DB> db;
  std::shared_ptr<sqlstore::Container> container;
  std::shared_ptr<store::Device> device;
  std::unique_ptr<fakewa::WAServer> server;
  std::unique_ptr<fakewa::Accounts> accounts;
  // This clock moves only when a test advances it. The waits of the fixture itself use real time.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<base::CaptureSink> sink = std::make_shared<base::CaptureSink>();
  std::unique_ptr<Client> client;
  Recorder rec;

  void StartServer(fakewa::WAOptions opts = {}) {
    // Set here whatever the caller passed in, so a split pattern given in the options has no
    // effect.
    opts.Socket.SplitPattern = {};
    auto s = fakewa::WAServer::Start(std::move(opts));
    ASSERT_TRUE(s) << s.error().What();
    server = std::move(*s);
    // The registry is built on the running server, which is why TearDown releases it before the
    // server.
    accounts = std::make_unique<fakewa::Accounts>(*server);
  }

  void OpenDB(const std::string& name = "session.db") {
    db = *sqlstore::OpenSessionDB(dir.path / name);
    // Hundreds of pre-keys are written one by one; without a sync per write the tests stay fast.
    ASSERT_TRUE(db->Exec("PRAGMA synchronous=OFF", {}));
    container = sqlstore::Container::NewWithDB(db, "sqlite3", nullptr);
    ASSERT_TRUE(container->Upgrade({}));
    device = *container->GetFirstDevice({});
  }

  // A fresh device that is not linked yet.
  void Unpaired() { OpenDB(); }

  // A linked device that the fake server knows.
  void Linked(const std::string& jid = "15550001234:4@s.whatsapp.net", const std::string& lid = "98765432100011:4@lid",
              const std::string& db_name = "session.db") {
    OpenDB(db_name);
    device->SetID(*types::ParseJID(jid));
    device->SetLID(*types::ParseJID(lid));
    device->SetAccount(sqlstore::testutil::FakeAccount());
    ASSERT_TRUE(device->Save({}));
    // The server gets the identity and public keys of the same device that was just saved, so that
    // both sides agree on who is logging in.
    fakewa::RegisteredDevice d;
    d.ID = *device->ID();
    d.LID = device->LID();
    std::copy(device->NoiseKey.Pub.begin(), device->NoiseKey.Pub.end(), d.NoiseStatic.begin());
    d.Reg.RegistrationID = device->RegistrationID;
    std::copy(device->IdentityKey.Pub.begin(), device->IdentityKey.Pub.end(), d.Reg.Identity.begin());
    d.Reg.SignedPreKeyID = device->SignedPreKey.KeyID;
    accounts->Register(d);
  }

  ClientOptions Options(bool keep_alive = false) {
    ClientOptions o;
    o.WebSocketURL = server->URL();
    o.TrustedCertificates = server->CA().CACertPEM;
    o.CertRootPublicKey = fakewa::TestRootPublicKey();
    o.SignaturePrefixes = fakewa::kTestSignaturePrefixes;
    o.MediaHostOverride = fakewa::kTestMediaHost;
    o.QRLinkHost = fakewa::kTestQRLinkHost;
    o.DialTimeout = 5s;
    o.TLSHandshakeTimeout = 5s;
    o.CloseTimeout = 2s;
    o.Clock = clock;
    // Debug lines are captured too, which the tests that look for such lines through LogCount and
    // WaitLog depend on.
    o.Log = log::FromBase(base::Logger(sink, base::Level::Debug));
    o.KeepAlive = keep_alive;
    o.Rand = [](int64_t) { return int64_t(0); };  // every ping interval is 20 s
    return o;
  }

  void MakeClient(std::optional<ClientOptions> o = std::nullopt) {
    client = Client::NewClient(device, o ? *o : Options());
    // The recorder is attached before any connection is made, so that no early event is missed.
    // The handler refers to the fixture, so the client has to be gone before the fixture is.
    client->AddEventHandler([this](const Event& e) { rec.Add(e); });
  }

  void ConnectLoggedIn() {
    // A client made earlier with its own options is kept; otherwise one with the default options
    // is created, which has the keep-alive loop turned off.
    if (!client) MakeClient();
    auto st = client->ConnectContext(base::Context::Background());
    ASSERT_TRUE(st) << st.error().What();
    // Returns only after the login is complete, not merely after the connection has been opened.
    ASSERT_TRUE(rec.Wait<events::Connected>());
  }

  // Counts lines and not occurrences: a line that contains the text twice counts once.
  size_t LogCount(std::string_view needle) const {
    auto lines = sink->Lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }
  // Lines written before the call count too, because the sink is never cleared here. To wait for a
  // repeated message, pass the total number expected so far.
  bool WaitLog(std::string_view needle, size_t n = 1, std::chrono::nanoseconds limit = 10s) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (LogCount(needle) >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  void TearDown() override {
    // The client goes first, while the server it talks to and the recorder its handler writes to
    // still exist.
    client.reset();
    accounts.reset();
    server.reset();
  }
};

}  // namespace logintest
}  // namespace corvimbel
