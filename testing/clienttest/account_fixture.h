// The fixture of the app-state and account-notification tests: a linked device in a
// fresh session database, the fake server with its app-state collections and privacy
// answers, and a client logged in to it with every event recorded.
#pragma once

#include <gtest/gtest.h>

#include "corvimbel/appstate/appstate.h"
#include "corvimbel/client/appstate_sync.h"
#include "corvimbel/client/client.h"
#include "corvimbel/client/notification.h"
#include "corvimbel/events/events.h"
#include "corvimbel/sqlstore/sqlstore_testutil.h"
#include "testing/appstate/builder.h"
#include "testing/clienttest/client_seam.h"
#include "testing/clienttest/client_testutil.h"
#include "testing/fakewa/appstate.h"
#include "testing/fakewa/privacy.h"
#include "testing/fakewa/test_values.h"
#include "testing/fakewa/wa.h"
#include "testing/testenv/wait.h"

namespace corvimbel {

// Reaches the client's handlers and locks.
struct AccountTestPeer {
  // Held by reference, so a peer must not be used after its client is gone.
  Client& c;
  // The notification handlers.
  Notifications& N() { return *c.notifications_; }
  // Like the calls below, this runs the handler directly on the test's thread, with a node the
  // test made and no trip through the server.
  void EncryptNotification(const binary::Node& n) { N().handleEncryptNotification(base::Context::Background(), n); }
  bool AppStateNotification(const binary::Node& n) {
    return N().handleAppStateNotification(base::Context::Background(), n);
  }
  // Enters at the client's general notification handler, where the calls on N() go straight to one
  // particular handler.
  void Notification(const binary::Node& n) { c.handleNotification(base::Context::Background(), n); }
  void ChatState(const binary::Node& n) { c.handleChatState(base::Context::Background(), n); }
  void Presence(const binary::Node& n) { c.handlePresence(base::Context::Background(), n); }
  void AccountSync(const binary::Node& n) { N().handleAccountSyncNotification(base::Context::Background(), n); }
  void Picture(const binary::Node& n) { N().handlePictureNotification(base::Context::Background(), n); }
  void PrivacyToken(const binary::Node& n) { N().handlePrivacyTokenNotification(base::Context::Background(), n); }
  void Status(const binary::Node& n) { N().handleStatusNotification(base::Context::Background(), n); }
  bool Recovery(
      const std::string& stanza_id,
      const std::vector<const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage_PeerDataOperationResult*>&
          results) {
    return c.app_state_->HandleRecovery(base::Context::Background(), stanza_id, results);
  }
  // Gives the mutex itself, so a test can hold it and make whatever needs it wait.
  base::Mutex& SyncLock() { return c.app_state_->sync_lock_; }
};

namespace accounttest {

namespace fakewa = velqor::testing::fakewa;
namespace tb = velqor::testing::appstate;
using binary::Node;

inline constexpr const char* kOwnJID = "1234567:5@s.whatsapp.net";
inline constexpr const char* kOwnLID = "99887766:5@lid";
// The length is given because the first byte is zero; without it the string would end there and be
// empty.
inline const std::string kKeyID("\x00\x01\xab", 3);
inline const std::string kKeyData(32, '\x42');

using Recorder = clienttest::EventRecorder;

inline std::vector<events::Kind> Kinds(const std::vector<Event>& evts) { return Recorder::KindsOf(evts); }

// SetUp prepares the device and the servers but no client, so a test can still change either
// before it calls Connect, or MakeClient and then Connect. The base TearDown drops the client
// before these members are destroyed, so the device and the recorder outlive it.
class AccountFixture : public clienttest::ClientFixture {
 protected:
  // The base class's dir is built before this member, so its path is ready here.
  sqlstore::testutil::Linked linked = sqlstore::testutil::OpenLinked(dir.path / "session.db", kOwnJID);
  std::unique_ptr<fakewa::AppStateServer> appstate;
  std::unique_ptr<fakewa::PrivacyServer> privacy;
  Recorder rec;
  base::Context ctx;

  // The LID and the app-state key are stored before any client exists, so the client starts with a
  // device that already has them. The two answering servers are built on the running server and so
  // come after StartServer.
  void SetUp() override {
    linked.device->SetLID(*types::ParseJID(kOwnLID));
    ASSERT_TRUE(linked.device->Save(ctx));
    ASSERT_TRUE(linked.device->AppStateKeys()->PutAppStateSyncKey(ctx, kKeyID, {kKeyData, "fp", 1}));
    StartServer();
    appstate = std::make_unique<fakewa::AppStateServer>(*server);
    privacy = std::make_unique<fakewa::PrivacyServer>(
        *server,
        std::map<std::string, std::string>{{"groupadd", "contacts"}, {"last", "all"}, {"readreceipts", "all"}});
  }

  // No keep-alive: these tests move the clock by hours for other timers, and a ping
  // whose answer the jump outruns would drop the connection mid-test.
  ClientOptions Options() {
    ClientOptions o = BaseOptions();
    o.KeepAlive = false;
    return o;
  }

  // The recorder is attached before any connection, so it also gets the events of the login.
  void MakeClient(std::optional<ClientOptions> o = std::nullopt) {
    client = Client::NewClient(linked.device, o ? *o : Options());
    client->AddEventHandler([this](const Event& e) { rec.Add(e); });
    // Blobs kept outside a message come straight from the fake app-state server, without a media
    // download.
    ClientSeam::Options(*client).Hooks.DownloadAppStateBlob =
        [this](const base::Context&, const WAWebProtobufsServerSync::ExternalBlobReference& ref) {
          return appstate->Download(ref);
        };
  }

  // The options count only when this call makes the client; a client that is already there keeps
  // its own. A failed assertion leaves only this function, so a test that must stop calls it under
  // ASSERT_NO_FATAL_FAILURE.
  void Connect(std::optional<ClientOptions> o = std::nullopt) {
    if (!client) MakeClient(std::move(o));
    auto st = client->ConnectContext(base::Context::Background());
    ASSERT_TRUE(st) << st.error().What();
    ASSERT_TRUE(rec.WaitCount(events::Kind::Connected, 1));
    ASSERT_TRUE(client->WaitForConnection(testenv::kWait));
    // Clears the login's events, so a test counts only what follows, and a later Connect waits for
    // a new Connected event instead of finding the old one.
    rec.Take();
  }

  // Needs a client, so MakeClient or Connect comes first.
  AccountTestPeer Peer() { return AccountTestPeer{*client}; }

  // Reads the version from the device's store, not from the client, and expects the read to
  // succeed.
  store::AppStateVersion Stored(const std::string& name) {
    return *linked.device->AppState()->GetAppStateVersion(ctx, name);
  }
};

}  // namespace accounttest
}  // namespace corvimbel
