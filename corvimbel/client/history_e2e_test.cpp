// Protocol messages from the own phone end to end: the fake phone encrypts them with
// its own Signal state and the fake server delivers the stanzas; the client answers,
// downloads, stores and reports as it does for WhatsApp.
#include <gtest/gtest.h>

#include "testing/clienttest/login_testutil.h"
#include "testing/fakewa/history.h"
#include "testing/fakewa/inject.h"
#include "testing/fakewa/mediahost.h"
#include "testing/testenv/wait.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace corvimbel {
namespace history_e2e_test {

namespace fakewa = velqor::testing::fakewa;
namespace hs = WAWebProtobufsHistorySync;
using binary::Node;
using types::JID;

// Dereferences the parse result without a check, so it is meant for well-formed literals like
// those below.
JID PJ(std::string_view s) { return *types::ParseJID(s); }

// The client under test is device 4 of the account, under both its phone number and its LID. The
// primary phone has no device part, and the other linked device is number 7.
const JID kOwn = PJ("15550001234:4@s.whatsapp.net");
const JID kOwnLID = PJ("98765432100011:4@lid");
const JID kOwnPhone = PJ("98765432100011@lid");        // the primary phone
const JID kOwnCompanion = PJ("98765432100011:7@lid");  // another linked device

// Gives each test a logged-in client, a media host and an injector that can send messages as the
// primary phone or as the other linked device.
class OwnPhoneTest : public logintest::LoginTest {
 protected:
  std::unique_ptr<fakewa::MediaHost> host;
  std::shared_ptr<fakewa::Session> session;
  std::unique_ptr<fakewa::Injector> inj;
  base::Context ctx = base::Context::Background();

  void SetUp() override {
    StartServer();
    ASSERT_NO_FATAL_FAILURE(StartMediaHost(host));
    Linked(kOwn.String(), kOwnLID.String());
    auto o = Options();
    // The media host has to be running before this, since the client's options take its address
    // from it.
    o.MediaHostOverride = host->Host();
    MakeClient(o);
    ConnectLoggedIn();
    // The injector pushes stanzas through the server's session, which exists once the client has
    // logged in.
    session = server->WaitSession(0);
    ASSERT_TRUE(session);
    inj = std::make_unique<fakewa::Injector>(session, *accounts, kOwn, kOwnLID);
    inj->AddDevice(kOwnPhone);
    inj->AddDevice(kOwnCompanion);
  }
  void TearDown() override {
    // The client goes first, while the host and the session it talks to still exist.
    client.reset();
    inj.reset();
    host.reset();
    LoginTest::TearDown();
  }
  // Encrypts m as the given device and pushes the stanza to the client. It does not wait for the
  // client to handle it, so tests wait for a receipt, an event or a log line.
  void Send(const JID& from, const WAWebProtobufsE2E::Message& m, const std::string& id) {
    fakewa::StanzaOptions o;
    o.ID = id;
    auto st = inj->Pairwise(from, m, o);
    ASSERT_TRUE(st) << st.error().What();
    ASSERT_TRUE(session->Push(*st));
  }
  // Returns false if no receipt with this id and type is seen within 10 seconds.
  bool SentReceipt(const std::string& id, const std::string& type) {
    return session
        ->WaitFor(
            [&](const Node& n) {
              auto ag = n.AttrGetter();
              return n.Tag == "receipt" && ag.OptionalString("id") == id && ag.OptionalString("type") == type;
            },
            10s)
        .has_value();
  }
};

TEST_F(OwnPhoneTest, HistoryBlobFromThePhoneIsFetchedStoredReportedAndDeleted) {
  hs::HistorySync b;
  b.set_synctype(hs::HistorySync::INITIAL_BOOTSTRAP);
  b.set_companionmetanonce("e2e-nonce");
  auto* m = b.add_phonenumbertolidmappings();
  m->set_pnjid("5550003@s.whatsapp.net");
  m->set_lidjid("3003@lid");
  auto notif = fakewa::UploadHistoryBlob(*host, fakewa::CompressHistory(b.SerializeAsString()));
  Send(kOwnPhone, fakewa::HistorySyncMessage(notif), "HSE1");
  EXPECT_TRUE(SentReceipt("HSE1", "hist_sync"));
  auto evt = rec.Wait<events::HistorySync>();
  ASSERT_TRUE(evt);
  EXPECT_EQ(evt->Data->companionmetanonce(), "e2e-nonce");
  auto by = std::chrono::steady_clock::now() + testenv::kWait;
  // The deletion request follows the event, so it may not have reached the host yet. The loop
  // polls until the first one arrives or the time is up, and the check after it also fails on a
  // second deletion seen by then.
  while (fakewa::HistoryDeletes(*host, notif.directpath()) == 0 && std::chrono::steady_clock::now() < by) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(fakewa::HistoryDeletes(*host, notif.directpath()), 1u);
  // Storage runs on a task of its own, so the event does not prove that anything is stored. The
  // nonce is this blob's last storage step, so its log line means the mapping step has run as
  // well.
  ASSERT_TRUE(WaitLog("Saved companion meta nonce"));
  EXPECT_EQ(device->CompanionMetaNonce(), "e2e-nonce");
  EXPECT_EQ(device->LIDs()->GetLIDForPN(ctx, PJ("5550003@s.whatsapp.net"))->String(), "3003@lid");
  // The blob is parsed before anything of it is stored, and its parts are stored in
  // their fixed order: the mappings, then the nonce.
  std::vector<std::string> steps;
  for (const auto& l : sink->Lines()) {
    for (const char* s : {"Received history sync (type INITIAL_BOOTSTRAP", "Stored PN-LID mappings from history sync",
                          "Saved companion meta nonce"}) {
      // Log lines are visited in the order they were written, so steps records the order of the
      // three events as well as their presence.
      if (l.find(s) != std::string::npos) steps.push_back(s);
    }
  }
  EXPECT_EQ(steps,
            (std::vector<std::string>{"Received history sync (type INITIAL_BOOTSTRAP",
                                      "Stored PN-LID mappings from history sync", "Saved companion meta nonce"}));
}

TEST_F(OwnPhoneTest, KeySharesAndLIDMigrationFromThePhoneAreStored) {
  // The length is given explicitly, and the three bytes appear in the expected log line as 010203.
  const std::string key_id("\x01\x02\x03", 3);
  Send(kOwnPhone, fakewa::AppStateKeyShareMessage({{key_id, std::string(32, 'z'), 42, 3}}), "KSE1");
  // Pairs phone number 123 with LID 456 and carries the migration time, which the checks below
  // read back from the device store.
  Send(kOwnPhone, fakewa::LIDMigrationMessage({{123, 456}}, 1700000000), "LME1");
  ASSERT_TRUE(WaitLog("Received app state sync key 010203 (ts: 42, requested: false)"));
  auto k = device->AppStateKeys()->GetAppStateSyncKey(ctx, key_id);
  ASSERT_TRUE(k && k->has_value());
  EXPECT_EQ((*k)->Data, std::string(32, 'z'));
  ASSERT_TRUE(WaitLog("Stored PN-LID mappings from sync message pair_count=1"));
  EXPECT_EQ(device->LIDs()->GetLIDForPN(ctx, PJ("123@s.whatsapp.net"))->String(), "456@lid");
  EXPECT_EQ(device->LIDMigrationTimestamp(), 1700000000);
}

TEST_F(OwnPhoneTest, PlaceholderResendOnlyFromThePrimaryPhone) {
  WAWebProtobufsWeb::WebMessageInfo w;
  w.mutable_key()->set_remotejid("5550001@s.whatsapp.net");
  w.mutable_key()->set_id("LOST1");
  w.mutable_message()->set_conversation("found again");
  auto resend = fakewa::PlaceholderResendMessage("REQ9", {w.SerializeAsString()});
  // The same resend goes out from the companion first and then from the phone. Once the phone's
  // own message event has arrived, anything recovered from the companion's copy would already
  // stand before it in the recorded events.
  Send(kOwnCompanion, resend, "PRC1");
  Send(kOwnPhone, resend, "PRP1");
  int at = rec.WaitFor([](const Event& e) {
    const auto* m = e.As<events::Message>();
    return m && m->Info.ID == "PRP1";
  });
  ASSERT_GE(at, 0);
  std::vector<std::string> ids;
  for (const auto& e : rec.Snapshot()) {
    if (const auto* m = e.As<events::Message>()) ids.push_back(m->Info.ID + "/" + m->UnavailableRequestID);
  }
  // Each entry is the message id, a slash and the request id. The companion's message yields just
  // its own event, while the phone's yields the recovered LOST1 under REQ9 and then its own.
  EXPECT_EQ(ids, (std::vector<std::string>{"PRC1/", "LOST1/REQ9", "PRP1/"}));
}

}  // namespace history_e2e_test
}  // namespace corvimbel
