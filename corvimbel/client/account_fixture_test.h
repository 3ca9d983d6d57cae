// The fixture of the app-state and account-notification tests: a linked device in a
// fresh session database, the fake server with its app-state collections and privacy
// answers, and a client logged in to it with every event recorded.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "corvimbel/appstate/appstate.h"
#include "corvimbel/client/client.h"
#include "corvimbel/store/sqlstore/sqlstore_testutil.h"
#include "corvimbel/types/events/events.h"
#include "testing/appstate/builder.h"
#include "testing/fakewa/appstate.h"
#include "testing/fakewa/privacy.h"
#include "testing/fakewa/test_values.h"
#include "testing/fakewa/wa.h"

namespace corvimbel {

// Reaches the client's handlers and locks.
struct AccountTestPeer {
  // Borrowed, so the client must outlive the peer. The handler calls below run on the calling
  // thread with a background context, without a stanza from the server.
  Client& c;
  void EncryptNotification(const binary::Node& n) { c.handleEncryptNotification(base::Context::Background(), n); }
  bool AppStateNotification(const binary::Node& n) { return c.handleAppStateNotification(base::Context::Background(), n); }
  void Notification(const binary::Node& n) { c.handleNotification(base::Context::Background(), n); }
  void ChatState(const binary::Node& n) { c.handleChatState(base::Context::Background(), n); }
  void Presence(const binary::Node& n) { c.handlePresence(base::Context::Background(), n); }
  void AccountSync(const binary::Node& n) { c.handleAccountSyncNotification(base::Context::Background(), n); }
  void Picture(const binary::Node& n) { c.handlePictureNotification(base::Context::Background(), n); }
  void PrivacyToken(const binary::Node& n) { c.handlePrivacyTokenNotification(base::Context::Background(), n); }
  void Status(const binary::Node& n) { c.handleStatusNotification(base::Context::Background(), n); }
  bool Recovery(const std::string& stanza_id,
                const std::vector<const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage_PeerDataOperationResult*>&
                    results) {
    return c.handleAppStateRecovery(base::Context::Background(), stanza_id, results);
  }
  // Returns the client's own mutex: while a test holds it, client code that needs this lock has to
  // wait.
  std::mutex& SyncLock() { return c.app_state_sync_lock_; }
};

namespace accounttest {

namespace fakewa = velqor::testing::fakewa;
namespace tb = velqor::testing::appstate;
using binary::Node;

inline constexpr const char* kOwnJID = "1234567:5@s.whatsapp.net";
inline constexpr const char* kOwnLID = "99887766:5@lid";
// The explicit length is needed because the first byte is zero: built from the bare literal, the
// string would stop there and be empty.
inline const std::string kKeyID("\x00\x01\xab", 3);
inline const std::string kKeyData(32, '\x42');

// Every event the client dispatched, in order.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> all;
  void Add(const Event& e) {
    std::lock_guard<std::mutex> g(mu);
    all.push_back(e);
    cv.notify_all();
  }
  // Empties the record in the same locked step, so no event is returned twice and later counts
  // start from zero.
  std::vector<Event> Take() {
    std::lock_guard<std::mutex> g(mu);
    return std::exchange(all, {});
  }
  size_t Count(events::Kind k) {
    std::lock_guard<std::mutex> g(mu);
    return size_t(std::count_if(all.begin(), all.end(), [&](const Event& e) { return e.kind() == k; }));
  }
  // Counts what was recorded since the last Take, including events that came before this call, so
  // a fast event is not missed. Returns false if fewer than n are there when the limit runs out.
  bool WaitCount(events::Kind k, size_t n, std::chrono::nanoseconds limit = 10s) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, limit, [&] {
      // Counted here and not through Count, which would lock mu a second time on this thread;
      // std::mutex does not allow that.
      return size_t(std::count_if(all.begin(), all.end(), [&](const Event& e) { return e.kind() == k; })) >= n;
    });
  }
};

inline std::vector<events::Kind> Kinds(const std::vector<Event>& evts) {
  std::vector<events::Kind> out;
  for (const auto& e : evts) out.push_back(e.kind());
  return out;
}

class AccountFixture : public ::testing::Test {
 protected:
  sqlstore::testutil::TempDir dir;
  // Opened from dir.path during member initialisation, so dir has to be declared above it.
  sqlstore::testutil::Linked linked = sqlstore::testutil::OpenLinked(dir.path / "session.db", kOwnJID);
  std::unique_ptr<fakewa::WAServer> server;
  std::unique_ptr<fakewa::AppStateServer> appstate;
  std::unique_ptr<fakewa::PrivacyServer> privacy;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<base::CaptureSink> sink = std::make_shared<base::CaptureSink>();
  std::unique_ptr<Client> client;
  Recorder rec;
  base::Context ctx;

  // Leaves client null, so a test can still change the device or the options before MakeClient or
  // Connect. The server is started before the two helpers because both are built on it.
  void SetUp() override {
    linked.device->SetLID(*types::ParseJID(kOwnLID));
    ASSERT_TRUE(linked.device->Save(ctx));
    ASSERT_TRUE(linked.device->AppStateKeys()->PutAppStateSyncKey(ctx, kKeyID, {kKeyData, "fp", 1}));
    fakewa::WAOptions opts;
    opts.Socket.SplitPattern = {};
    auto s = fakewa::WAServer::Start(std::move(opts));
    ASSERT_TRUE(s) << s.error().What();
    server = std::move(*s);
    appstate = std::make_unique<fakewa::AppStateServer>(*server);
    privacy = std::make_unique<fakewa::PrivacyServer>(
        *server, std::map<std::string, std::string>{{"groupadd", "contacts"}, {"last", "all"}, {"readreceipts", "all"}});
  }

  // Needs the server that SetUp started, as the URL and the CA certificate come from it. Logging
  // goes to sink at Debug level, so LogCount can find debug lines too.
  ClientOptions Options() {
    ClientOptions o;
    o.WebSocketURL = server->URL();
    o.TrustedCertificates = server->CA().CACertPEM;
    o.CertRootPublicKey = fakewa::TestRootPublicKey();
    o.SignaturePrefixes = fakewa::kTestSignaturePrefixes;
    o.MediaHostOverride = fakewa::kTestMediaHost;
    o.DialTimeout = 5s;
    o.TLSHandshakeTimeout = 5s;
    o.CloseTimeout = 2s;
    o.Clock = clock;
    o.Log = log::FromBase(base::Logger(sink, base::Level::Debug));
    return o;
  }

  // The handler is added before any connection, so the login events are recorded as well. It
  // captures the fixture, which must therefore outlive the client.
  void MakeClient(std::optional<ClientOptions> o = std::nullopt) {
    client = Client::NewClient(linked.device, o ? *o : Options());
    client->AddEventHandler([this](const Event& e) { rec.Add(e); });
    client->Hooks.DownloadAppStateBlob = [this](const base::Context&,
                                                const WAWebProtobufsServerSync::ExternalBlobReference& ref) {
      return appstate->Download(ref);
    };
  }

  // The options count only if no client exists yet; after MakeClient they are ignored. A failed
  // ASSERT returns from Connect alone, and the test body goes on.
  void Connect(std::optional<ClientOptions> o = std::nullopt) {
    if (!client) MakeClient(std::move(o));
    auto st = client->ConnectContext(base::Context::Background());
    ASSERT_TRUE(st) << st.error().What();
    ASSERT_TRUE(rec.WaitCount(events::Kind::Connected, 1));
    ASSERT_TRUE(client->WaitForConnection(5s));
    // Drops the login events, so a test sees only what follows, and a later Connect waits for a
    // new Connected event and not the old one.
    rec.Take();
  }

  AccountTestPeer Peer() { return AccountTestPeer{*client}; }

  // Counts matching lines, not matches: a line that holds the text twice counts once.
  size_t LogCount(std::string_view needle) const {
    auto lines = sink->Lines();
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }
  bool WaitLog(std::string_view needle, size_t n = 1, std::chrono::nanoseconds limit = 10s) const {
    // Measured on the real steady clock, not the fixture's clock. With a zero limit the loop body
    // never runs and the result is false, even if the line is already there.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (LogCount(needle) >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  store::AppStateVersion Stored(const std::string& name) {
    return *linked.device->AppState()->GetAppStateVersion(ctx, name);
  }

  void TearDown() override {
    // The client goes first, while the server and rec still exist. Since rec is declared after
    // client, plain member destruction would end rec before the client whose handler writes to it.
    client.reset();
    server.reset();
  }
};

}  // namespace accounttest
}  // namespace corvimbel
