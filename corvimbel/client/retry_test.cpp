// Retries: the retry receipts this client sends for messages it cannot decrypt (their
// numbering, keys and limit), the answers it gives to retry receipts from recipient
// devices (checked by the fake server's simulated devices, which decrypt each resend
// with their own Signal state), media retry notifications, the attributes of Messenger
// (version 3) messages and their transport encryption, and the bounds of the counters.
#include <gtest/gtest.h>

#include "corvimbel/client/client.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/client/mediaretry.h"
#include "corvimbel/client/prekeys.h"
#include "corvimbel/client/retry.h"
#include "corvimbel/client/retrycount.h"
#include "corvimbel/client/send.h"
#include "corvimbel/client/sendfb.h"
#include "corvimbel/sqlstore/sqlstore_testutil.h"
#include "corvimbel/store/signal.h"
#include "testing/clienttest/client_seam.h"
#include "testing/clienttest/client_testutil.h"
#include "testing/clienttest/message_testpeer.h"
#include "testing/fakewa/messages.h"
#include "testing/fakewa/receipts.h"
#include "testing/fakewa/test_values.h"
#include "testing/fakewa/usync.h"
#include "testing/fakewa/wa.h"
#include "testing/signalpeer/signalpeer.h"
#include "testing/testenv/wait.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

namespace corvimbel {

// Reaches the private retry parts of a client for the tests; RetryRequests names it as a friend.
// It holds only a reference, so the client must outlive it. Methods that read a guarded map take
// that map's lock, because background tasks may be changing it meanwhile.
struct RetryTestPeer {
  Client& c;
  void sendRetryReceipt(const base::Context& ctx, const binary::Node& node, const types::MessageInfo& info,
                        bool force) {
    c.retry_requests_->SendRetryReceipt(ctx, node, info, force);
  }
  void cancelDelayed(const std::string& id) { c.retry_requests_->CancelPhoneRequest(id); }
  void delayed(const types::MessageInfo& info) { c.retry_requests_->RequestFromPhoneLater(info); }
  size_t pendingPhoneRequests() {
    base::ReadLock l(c.retry_requests_->pending_phone_rerequests_lock_);
    return c.retry_requests_->pending_phone_rerequests_.size();
  }
  std::pair<std::string, bool> shouldRecreateSession(int count, const types::JID& jid) {
    return c.sender_->shouldRecreateSession(base::Context::Background(), count, jid);
  }
  size_t recreateHistorySize() {
    base::MutexLock l(c.sender_->session_recreate_history_lock_);
    return c.sender_->session_recreate_history_.size();
  }
  base::Result<binary::Node> encryptV3(
      const WAMsgTransport::MessageTransport_Payload& payload,
      const WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage* skdm,
      const std::optional<PreKeyBundle>& bundle, const types::JID& to) {
    base::MutexLock l(c.signal_lock_);
    return c.sender_->encryptMessageForDeviceV3(base::Context::Background(), payload, skdm, nullptr, bundle,
                                                {{"mediatype", "image"}}, to);
  }
  base::Result<Sender::EncryptedNode> encryptDM(const std::string& plaintext, const std::optional<PreKeyBundle>& bundle,
                                                const types::JID& to) {
    base::MutexLock l(c.signal_lock_);
    return c.sender_->encryptMessageForDevice(store::SignalContext(base::Context::Background()), plaintext, bundle, {},
                                              nullptr, to);
  }
  base::Result<Sender::RecentMessage> findMessageForRetry(const events::Receipt& r, const std::string& id) {
    return c.sender_->findMessageForRetry(base::Context::Background(), r, id);
  }
  // Records a Messenger message as if it had just been sent, with no E2E message beside it (the
  // null argument), so that a retry receipt can find it.
  base::Status addRecentFB(const types::JID& to, const std::string& id,
                           std::shared_ptr<const WAMsgApplication::MessageApplication> fb) {
    return c.sender_->addRecentMessage(base::Context::Background(), to, id, nullptr, std::move(fb));
  }
};

namespace retry_test {

namespace fakewa = velqor::testing::fakewa;
namespace sp = velqor::testing::signalpeer;
using binary::Node;
using types::JID;
using E2EMessage = WAWebProtobufsE2E::Message;
using CA = WAConsumerApplication::ConsumerApplication;

constexpr const char* kOwnJID = "1234567:5@s.whatsapp.net";
// Takes the parse result as good, so pass only well-formed literals. The constants below call it
// while the program starts, before a test could report a failure.
JID J(std::string_view s) { return *types::ParseJID(s); }
const JID kOwnLID = J("99887766:5@lid");
// The same account as kOwnLID but with device number 0, the phone; kOwnLID is device 5, the client
// under test.
const JID kOwnPhone = J("99887766@lid");
const JID kRecipientPN = J("916001@s.whatsapp.net");
// This and kRecipientPhone hold the same value: a JID without a device part stands for the chat as
// well as for device 0. The two names tell which one a test means.
const JID kRecipientLID = J("7601@lid");
const JID kRecipientPhone = J("7601@lid");
const JID kRecipientSecond = J("7601:3@lid");

// A missing attribute and an empty one both give an empty string, so comparing with "" checks that
// no value was sent, not that the attribute is absent.
std::string Attr(const Node& n, const char* k) {
  auto it = n.Attrs.find(k);
  return it == n.Attrs.end() ? std::string() : it->second.Text();
}
std::string Bytes(const Node& n) {
  const binary::Bytes* b = n.Content.AsBytes();
  return b ? std::string(b->begin(), b->end()) : std::string();
}

E2EMessage Text(const std::string& t) {
  E2EMessage m;
  m.set_conversation(t);
  return m;
}

// A simulated device's bundle as the client's pre-key fetch gives it.
PreKeyBundle BundleOf(const sp::Bundle& b) {
  PreKeyBundle bundle;
  bundle.RegistrationID = b.RegistrationID;
  bundle.DeviceID = static_cast<uint32_t>(b.DeviceID);
  // Needs a bundle that has a one-time pre-key, as its id is read straight away. The key field of
  // the result is optional, so emplace creates it before the copy fills it.
  bundle.PreKeyID = *b.PreKeyID;
  std::copy(b.PreKey.begin(), b.PreKey.end(), bundle.PreKeyPublic.emplace().begin());
  bundle.SignedPreKeyID = b.SignedPreKeyID;
  std::copy(b.SignedPreKey.begin(), b.SignedPreKey.end(), bundle.SignedPreKeyPublic.begin());
  std::copy(b.Signature.begin(), b.Signature.end(), bundle.SignedPreKeySignature.begin());
  std::copy(b.Identity.begin(), b.Identity.end(), bundle.IdentityKey.begin());
  return bundle;
}

class RetryTest : public clienttest::ClientFixture {
 protected:
  sqlstore::testutil::Linked linked = sqlstore::testutil::OpenLinked(dir.path / "session.db", kOwnJID);
  std::unique_ptr<fakewa::Directory> directory;
  std::unique_ptr<fakewa::Messages> messages;
  std::shared_ptr<fakewa::Session> session;
  base::Context ctx = base::Context::Background();
  clienttest::EventRecorder events;

  void SetUp() override {
    // The LID is saved before the client exists, so the client starts with it; simulated devices
    // know this client by that address when they decrypt.
    linked.device->SetLID(kOwnLID);
    ASSERT_TRUE(linked.device->Save({}));
    StartServer();
    directory = std::make_unique<fakewa::Directory>(*server);
    // Device 0 is a phone. The recipient has devices 0 and 3, the own account 0 and 5, and 5 is
    // this client, so one text goes to three devices: 7601, 7601:3 and 99887766.
    directory->Put({.Phone = "916001", .LID = "7601", .Devices = {0, 3}});
    directory->Put({.Phone = "1234567", .LID = "99887766", .Devices = {0, 5}});
    messages = std::make_unique<fakewa::Messages>(*server, J(kOwnJID), kOwnLID);
    messages->AddDevice(kRecipientPhone);
    messages->AddDevice(kRecipientSecond);
    messages->AddDevice(kOwnPhone);
    messages->ExpectRecipient(kRecipientLID, kRecipientPN);

    ClientOptions o = BaseOptions();
    // Several tests count the timers pending on the hand-moved clock or the stanzas received;
    // keepalives could add to both.
    o.KeepAlive = false;
    client = Client::NewClient(linked.device, o);
    client->AddEventHandler([this](const Event& e) { events.Add(e); });
    // Runs between creating and connecting: the options are reached through the client, and a
    // subclass's changes are in place before the first stanza.
    Configure();
    auto st = client->ConnectContext(ctx);
    ASSERT_TRUE(st) << st.error().What();
    ASSERT_TRUE(client->WaitForConnection(testenv::kWait));
    session = server->WaitSession(0);
    ASSERT_TRUE(session);
  }
  virtual void Configure() {}

  void TearDown() override {
    // TearDown runs even when SetUp stopped early, and then messages may still be null. The fake
    // server collects broken rules as problems, so each test also fails on a bad stanza it did not
    // look at itself.
    if (messages) {
      EXPECT_TRUE(messages->Problems().empty()) << ::testing::PrintToString(messages->Problems());
    }
    // The client goes first, so that nothing of it still talks to the fake server's messages while
    // they are taken down.
    client.reset();
    messages.reset();
    ClientFixture::TearDown();
  }

  std::vector<fakewa::Delivery> ResendsOf(const std::string& id) {
    std::vector<fakewa::Delivery> out;
    for (auto& d : messages->Deliveries()) {
      // The first send has retry count 0 and is left out, so the sizes compared in the tests count
      // resends alone.
      if (d.StanzaID == id && d.RetryCount > 0) out.push_back(d);
    }
    return out;
  }
  bool WaitResends(const std::string& id, size_t n) {
    // Real time, not the fixture's clock: that one stands still until a test moves it, and a
    // deadline on it would not come.
    auto until = std::chrono::steady_clock::now() + testenv::kWait;
    while (std::chrono::steady_clock::now() < until) {
      if (ResendsOf(id).size() >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // A message stanza this device could not decrypt, as the server delivered it.
  static Node Undecryptable(const std::string& id, const JID& from, std::optional<int> enc_count = {}) {
    // Exactly one enc child, as the client reads the sender's number only then; the number travels
    // as text. The three content bytes are filler, since tests hand the node straight to
    // SendRetryReceipt and nothing tries to decrypt it.
    binary::Attrs enc_attrs{{"v", "2"}, {"type", "msg"}};
    if (enc_count) enc_attrs["count"] = std::to_string(*enc_count);
    return Node{"message",
                {{"from", from}, {"id", id}, {"t", "1700000000"}, {"type", "text"}},
                std::vector<Node>{Node{"enc", std::move(enc_attrs), binary::Bytes{1, 2, 3}}}};
  }
  // Must get the same id and sender as the stanza it goes with: the client counts by the stanza's
  // id, and puts the id from here on the receipt. The chat is the sender without its device.
  static types::MessageInfo InfoOf(const std::string& id, const JID& from, bool from_me = false,
                                   const std::string& type = "text") {
    types::MessageInfo info;
    info.ID = id;
    info.Chat = from.ToNonAD();
    info.Sender = from;
    info.IsFromMe = from_me;
    info.Type = type;
    return info;
  }
  // The retry receipts for id that reached the server so far.
  std::vector<Node> RetryReceiptsFor(const std::string& id) {
    std::vector<Node> out;
    for (const auto& n : session->Received()) {
      if (n.Tag == "receipt" && Attr(n, "type") == "retry" && Attr(n, "id") == id) out.push_back(n);
    }
    return out;
  }
  Node WaitRetryReceipt(const std::string& id, size_t nth) {
    auto until = std::chrono::steady_clock::now() + testenv::kWait;
    while (std::chrono::steady_clock::now() < until) {
      auto got = RetryReceiptsFor(id);
      // nth counts from 1. On timeout the failure is recorded but does not stop the test, which
      // goes on with an empty node.
      if (got.size() >= nth) return got[nth - 1];
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "no retry receipt #" << nth << " for " << id;
    return Node{};
  }

  std::string SendText(const std::string& text) {
    // Addressed to the phone number; the client records the message under the LID, as a later test
    // relies on. A failed send gives an empty id, so callers check for that before going on.
    auto sent = client->SendMessage(ctx, kRecipientPN, Text(text));
    EXPECT_TRUE(sent) << sent.error().What();
    return sent ? sent->MessageID : std::string();
  }
};

// ---- Sending retry receipts ----

TEST_F(RetryTest, RetryReceiptsCountUpGetKeysFromTheSecondAndStopAfterTheLimit) {
  // The five calls take the numbers 1 to 5: four receipts go out, the first without keys, and the
  // fifth leaves only the log line.
  RetryTestPeer peer{*client};
  const JID from = J("555:2@lid");
  Node msg = Undecryptable("3EB0AAAA", from);
  for (int i = 0; i < 5; i++) peer.sendRetryReceipt(ctx, msg, InfoOf("3EB0AAAA", from), false);
  // A later message's receipt marks the end of what the five calls sent.
  peer.sendRetryReceipt(ctx, Undecryptable("3EB0BBBB", from), InfoOf("3EB0BBBB", from), false);
  WaitRetryReceipt("3EB0BBBB", 1);
  auto receipts = RetryReceiptsFor("3EB0AAAA");
  ASSERT_EQ(receipts.size(), 4u);
  EXPECT_EQ(LogCount("Not sending any more retry receipts for 3EB0AAAA"), 1u);

  const auto& dev = *linked.device;
  // The registration id as four bytes, highest first: 258 would be 0, 0, 1, 2.
  std::string reg{char(dev.RegistrationID >> 24), char(dev.RegistrationID >> 16), char(dev.RegistrationID >> 8),
                  char(dev.RegistrationID)};
  for (int i = 0; i < 4; i++) {
    const Node& r = receipts[i];
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(Attr(r, "to"), from.String());
    EXPECT_EQ(Attr(r, "category"), "");
    const Node& retry = r.GetChildByTag("retry");
    EXPECT_EQ(Attr(retry, "count"), std::to_string(i + 1));
    EXPECT_EQ(Attr(retry, "id"), "3EB0AAAA");
    EXPECT_EQ(Attr(retry, "t"), "1700000000");
    EXPECT_EQ(Attr(retry, "v"), "1");
    EXPECT_EQ(Bytes(r.GetChildByTag("registration")), reg);
    bool has_keys = r.GetOptionalChildByTag("keys").second;
    // i counts from 0, so this is the rule that keys start with count 2.
    EXPECT_EQ(has_keys, i > 0);
    if (!has_keys) continue;
    const Node& keys = r.GetChildByTag("keys");
    std::vector<std::string> tags;
    for (const auto& c : keys.GetChildren()) tags.push_back(c.Tag);
    EXPECT_EQ(tags, (std::vector<std::string>{"type", "identity", "key", "skey", "device-identity"}));
    EXPECT_EQ(Bytes(keys.GetChildByTag("type")), std::string(1, '\x05'));
    EXPECT_EQ(Bytes(keys.GetChildByTag("identity")),
              std::string(dev.IdentityKey.Pub.begin(), dev.IdentityKey.Pub.end()));
    // The bundle the receipt carries is one the sender can use: it reads back whole.
    auto bundle = nodeToPreKeyBundle(from.Device, r);
    ASSERT_TRUE(bundle) << bundle.error().What();
    EXPECT_TRUE(bundle->PreKeyID.has_value());
    EXPECT_EQ(bundle->SignedPreKeyID, dev.SignedPreKey.KeyID);
    EXPECT_EQ(bundle->RegistrationID, dev.RegistrationID);
  }
  // Every receipt with keys carries a pre-key of its own.
  EXPECT_NE(Bytes(receipts[1].GetChildByTag("keys", "key", "id")),
            Bytes(receipts[2].GetChildByTag("keys", "key", "id")));
}

// An enc count of 2 makes the first number 3, which brings keys; 4 makes it 5, past the limit, so
// nothing is sent and want_count is empty. A missing sender key brings keys while the count is
// still 1. The peer category needs both an own message and the type peer_msg, as the last two rows
// show.
TEST_F(RetryTest, RetryReceiptNumbersAndKeysTable) {
  RetryTestPeer peer{*client};
  struct Case {
    std::string name;
    std::optional<int> enc_count;
    bool force_identity;
    bool from_me;
    std::string type;
    std::string want_count;
    bool want_keys;
    std::string want_category;
  };
  std::vector<Case> cases{
      {"sender resent twice", 2, false, false, "text", "3", true, ""},
      {"sender resent four times: past the limit", 4, false, false, "text", "", false, ""},
      {"missing sender key", {}, true, false, "text", "1", true, ""},
      {"own peer message", {}, false, true, "peer_msg", "1", false, "peer"},
      {"own ordinary message", {}, false, true, "text", "1", false, ""},
  };
  const JID from = J("555:2@lid");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "3EB0C" + std::to_string(n++);
    peer.sendRetryReceipt(ctx, Undecryptable(id, from, c.enc_count), InfoOf(id, from, c.from_me, c.type),
                          c.force_identity);
    // A receipt that must not come cannot be waited for. The marker is sent after it on the same
    // connection, so once the marker is in, the receipt for id would be in as well. The new id of
    // each case gives it a counter of its own.
    std::string marker = id + "M";
    peer.sendRetryReceipt(ctx, Undecryptable(marker, from), InfoOf(marker, from), false);
    WaitRetryReceipt(marker, 1);
    auto got = RetryReceiptsFor(id);
    if (c.want_count.empty()) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Attr(got[0].GetChildByTag("retry"), "count"), c.want_count);
    EXPECT_EQ(got[0].GetOptionalChildByTag("keys").second, c.want_keys);
    EXPECT_EQ(Attr(got[0], "category"), c.want_category);
  }
}

// The fixture's options leave the automatic request off, so RequestFromPhoneLater returns before
// it records anything or starts a timer.
TEST_F(RetryTest, WithTheProgramsSettingsThePhoneIsNeverAsked) {
  RetryTestPeer peer{*client};
  const JID from = J("555:2@lid");
  peer.sendRetryReceipt(ctx, Undecryptable("3EB0D1", from), InfoOf("3EB0D1", from), false);
  WaitRetryReceipt("3EB0D1", 1);
  EXPECT_EQ(peer.pendingPhoneRequests(), 0u);
  // The handler's watchdog timer goes with the handler, which may still be finishing;
  // a phone request's timer would stay, since this clock does not move.
  (void)testenv::WaitUntil([&] { return clock->Pending() == 0; });
  EXPECT_EQ(clock->Pending(), 0u);
}

class PhoneRerequestTest : public RetryTest {
  void Configure() override { ClientSeam::Options(*client).AutomaticMessageRerequestFromPhone = true; }
};

TEST_F(PhoneRerequestTest, DecryptedInTimeIsNotRequestedAndALateOneIs) {
  RetryTestPeer peer{*client};
  const JID from = J("555:2@lid");
  // The client may have timers of its own, so the test waits for one more than this. Moving the
  // clock before the task has set its timer would leave the delay still to run.
  size_t timers = clock->Pending();
  peer.sendRetryReceipt(ctx, Undecryptable("3EB0E1", from), InfoOf("3EB0E1", from), false);
  ASSERT_TRUE(clock->WaitPending(timers + 1));
  // A second request for the same id while the first waits starts nothing.
  peer.delayed(InfoOf("3EB0E1", from));
  EXPECT_EQ(peer.pendingPhoneRequests(), 1u);
  peer.cancelDelayed("3EB0E1");
  // The task stops its timer before it logs this line. After it the clock can move without waking
  // the first request, and one timer above the old number then means the second request's.
  ASSERT_TRUE(WaitLog("Cancelled delayed request for message 3EB0E1 from phone"));
  clock->Advance(10s);

  peer.sendRetryReceipt(ctx, Undecryptable("3EB0E2", from), InfoOf("3EB0E2", from), false);
  ASSERT_TRUE(clock->WaitPending(timers + 1));
  // The phone has no session in this test, so the request fails in the open. Time
  // moves on until it does, in case the wait was not yet asleep when time first moved.
  bool requested = false;
  // Up to 100 rounds, each moving the clock by the whole delay and looking for the log line for
  // 100 ms of real time.
  for (int i = 0; i < 100 && !requested; i++) {
    clock->Advance(Client::PhoneRerequestDelay);
    requested = WaitLog("Failed to send request for unavailable message 3EB0E2 to phone", 1, 100ms);
  }
  ASSERT_TRUE(requested);
  EXPECT_EQ(LogCount("unavailable message 3EB0E1"), 0u);
  // The task logs the failed request first and erases its entry after that, so the map may still
  // hold it for a moment.
  auto until = std::chrono::steady_clock::now() + testenv::kWait;
  while (peer.pendingPhoneRequests() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(peer.pendingPhoneRequests(), 0u);
}

// The clock stands still in this test, so the delay cannot run out and only the disconnect can end
// the wait.
TEST_F(PhoneRerequestTest, DisconnectEndsTheWaitingRequests) {
  RetryTestPeer peer{*client};
  const JID from = J("555:2@lid");
  size_t timers = clock->Pending();
  peer.sendRetryReceipt(ctx, Undecryptable("3EB0F1", from), InfoOf("3EB0F1", from), false);
  ASSERT_TRUE(clock->WaitPending(timers + 1));
  client->Disconnect();
  // Disconnect joined the waiting task: it has logged and removed itself.
  EXPECT_EQ(LogCount("Cancelled delayed request for message 3EB0F1 from phone"), 1u);
  EXPECT_EQ(peer.pendingPhoneRequests(), 0u);
}

// ---- Answering retry receipts ----

TEST_F(RetryTest, ARecipientDeviceGetsTheResendAndDecryptsIt) {
  std::string id = SendText("Invoice 42 is attached");
  ASSERT_FALSE(id.empty());

  // Taken after the first send, which may fetch bundles itself, so the comparison at the end
  // covers the two resends alone.
  size_t fetches_before = messages->PreKeyFetches().size();
  // First over the session it has, then with a fresh bundle of its own.
  ASSERT_TRUE(messages->AskAgain(*session, kRecipientSecond, id, 1, false));
  ASSERT_TRUE(WaitResends(id, 1));
  ASSERT_TRUE(messages->AskAgain(*session, kRecipientSecond, id, 2, true));
  ASSERT_TRUE(WaitResends(id, 2));

  auto resends = ResendsOf(id);
  ASSERT_EQ(resends.size(), 2u);
  for (const auto& r : resends) {
    EXPECT_EQ(r.Device, kRecipientSecond);
    EXPECT_EQ(r.Message.conversation(), "Invoice 42 is attached");
  }
  std::sort(resends.begin(), resends.end(), [](auto& a, auto& b) { return a.RetryCount < b.RetryCount; });
  EXPECT_EQ(resends[0].RetryCount, 1);
  EXPECT_EQ(resends[1].RetryCount, 2);
  // The bundle in the receipt started a new session: a pre-key message, with the identity.
  EXPECT_EQ(resends[1].EncType, "pkmsg");
  // No pre-keys were fetched for it: the session existed, then the receipt had them.
  EXPECT_EQ(messages->PreKeyFetches().size(), fetches_before);
  // A resend goes to one device and has its enc right under the message, which sets it apart from
  // the first send with the same id.
  for (const auto& s : messages->Stanzas()) {
    if (Attr(s, "id") != id || !s.GetOptionalChildByTag("enc").second) continue;
    EXPECT_EQ(Attr(s, "to"), kRecipientSecond.String());
    EXPECT_EQ(Attr(s, "type"), "text");
    EXPECT_EQ(Attr(s, "t").empty(), false);
  }
  EXPECT_EQ(LogCount("Failed to handle retry receipt"), 0u);
}

// The own account's other devices keep a copy of every message this device sends, so
// a resend to one of them comes wrapped as a device-sent message naming the chat, as
// the first send did; a recipient device gets the bare message. (The fake server's
// checker holds every resend to these rules.)
TEST_F(RetryTest, AnOwnDeviceGetsTheResendWrappedForTheChat) {
  std::string id = SendText("Invoice 7 is attached");
  ASSERT_FALSE(id.empty());
  struct Case {
    JID device;
    bool wrapped;
  };
  std::vector<Case> cases{{kOwnPhone, true}, {kRecipientSecond, false}};
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.device.String());
    auto receipt = messages->AskAgain(*session, c.device, id, 1, false);
    ASSERT_TRUE(receipt) << receipt.error().What();
    // The own device names the chat: without it the message could not be found.
    EXPECT_EQ(Attr(*receipt, "recipient"), c.wrapped ? kRecipientLID.String() : "");
    // Resends add up over the cases, so the first case waits for one and the second for two.
    ASSERT_TRUE(WaitResends(id, i + 1));
    auto resends = ResendsOf(id);
    auto it = std::find_if(resends.begin(), resends.end(), [&](const auto& d) { return d.Device == c.device; });
    ASSERT_NE(it, resends.end());
    EXPECT_EQ(it->RetryCount, 1);
    EXPECT_EQ(it->Message.has_devicesentmessage(), c.wrapped);
    if (c.wrapped) {
      EXPECT_EQ(it->Message.devicesentmessage().destinationjid(), kRecipientLID.String());
      EXPECT_EQ(it->Message.devicesentmessage().message().conversation(), "Invoice 7 is attached");
    } else {
      EXPECT_EQ(it->Message.conversation(), "Invoice 7 is attached");
    }
  }
  // The stanza around the resend must name the chat too, not only the encrypted message within.
  for (const auto& s : messages->Stanzas()) {
    if (Attr(s, "id") == id && s.GetOptionalChildByTag("enc").second && Attr(s, "to") == kOwnPhone.String()) {
      EXPECT_EQ(Attr(s, "recipient"), kRecipientLID.String());
      EXPECT_EQ(Attr(s, "device_fanout"), "false");
    }
  }
  EXPECT_EQ(LogCount("Failed to handle retry receipt"), 0u);
}

TEST_F(RetryTest, TheTenthRetryFromOneDeviceIsDroppedAndOtherDevicesAreStillAnswered) {
  std::string id = SendText("hello");
  ASSERT_FALSE(id.empty());
  // Each request says count 1, so the number in the receipt cannot be what stops the tenth. The
  // client's own count per device and message does: 1 to 9 are answered, 10 is dropped.
  for (int i = 0; i < 10; i++) ASSERT_TRUE(messages->AskAgain(*session, kRecipientSecond, id, 1, false));
  ASSERT_TRUE(WaitLog("Dropping retry request from " + kRecipientSecond.String() + " for " + id +
                      ": internal retry counter is 10"));
  ASSERT_TRUE(WaitResends(id, 9));
  ASSERT_TRUE(messages->AskAgain(*session, kRecipientPhone, id, 1, false));
  // Nine resends to the first device and one to the phone make ten; the phone's count starts on
  // its own.
  ASSERT_TRUE(WaitResends(id, 10));
  size_t second = 0, phone = 0;
  for (const auto& r : ResendsOf(id)) {
    if (r.Device == kRecipientSecond) second++;
    if (r.Device == kRecipientPhone) phone++;
  }
  EXPECT_EQ(second, 9u);
  EXPECT_EQ(phone, 1u);
}

// The receipts fail in different places, the first at finding the message and the second at
// reading the stanza, yet each must be acknowledged.
TEST_F(RetryTest, RetryForAnUnknownMessageOrWithoutRetryElementIsLoggedAndAcknowledged) {
  fakewa::ReceiptPusher pusher(session);
  Node unknown = fakewa::RetryReceipt(kRecipientSecond, "3EB0FFFF", 1700000000, 1, 7);
  ASSERT_TRUE(pusher.Push(unknown));
  ASSERT_TRUE(pusher.WaitAck(unknown));
  ASSERT_TRUE(
      WaitLog("Failed to handle retry receipt for 7601@lid/3EB0FFFF from 7601:3@lid: couldn't find message 3EB0FFFF"));

  fakewa::ReceiptStanza bare{.From = kRecipientSecond, .ID = "3EB0EEEE", .Type = "retry", .T = 1700000000};
  Node no_retry = bare.Build();
  ASSERT_TRUE(pusher.Push(no_retry));
  ASSERT_TRUE(pusher.WaitAck(no_retry));
  ASSERT_TRUE(WaitLog("missing <retry> element in retry receipt"));
}

// Each message is recorded under one address of the chat and looked up by the other, once in each
// direction. The sender of the receipt uses the same kind of address as its chat.
TEST_F(RetryTest, TheMessageIsFoundUnderTheOtherAddressOfTheChat) {
  RetryTestPeer peer{*client};
  MessageTestPeer mp{*client};
  std::string id = SendText("recorded under the LID");  // also stores the number's LID
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(
      mp.addRecentMessage(kRecipientPN, "3EB0PN01", std::make_shared<E2EMessage>(Text("recorded under the number"))));
  auto receipt = [](const JID& chat, const JID& sender) {
    events::Receipt r;
    r.Chat = chat;
    r.Sender = sender;
    return r;
  };
  auto by_number = peer.findMessageForRetry(receipt(kRecipientPN, J("916001:3@s.whatsapp.net")), id);
  ASSERT_TRUE(by_number) << by_number.error().What();
  ASSERT_FALSE(by_number->IsEmpty());
  EXPECT_EQ(by_number->wa->conversation(), "recorded under the LID");
  auto by_lid = peer.findMessageForRetry(receipt(kRecipientLID, kRecipientSecond), "3EB0PN01");
  ASSERT_TRUE(by_lid) << by_lid.error().What();
  ASSERT_FALSE(by_lid->IsEmpty());
  EXPECT_EQ(by_lid->wa->conversation(), "recorded under the number");
  // Beyond the ring the default hook knows nothing.
  auto missing = peer.findMessageForRetry(receipt(kRecipientLID, kRecipientSecond), "3EB0NONE");
  // Not finding the message is a success with an empty result, not an error.
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->IsEmpty());
  // Puts the id it was asked for into the text, so the check below shows that the right id came
  // through.
  ClientSeam::Options(*client).GetMessageForRetry = [](const JID&, const JID&, const std::string& mid) {
    return std::make_shared<const E2EMessage>(Text("from the hook " + mid));
  };
  auto hooked = peer.findMessageForRetry(receipt(kRecipientLID, kRecipientSecond), "3EB0NONE");
  ASSERT_TRUE(hooked && !hooked->IsEmpty());
  EXPECT_EQ(hooked->wa->conversation(), "from the hook 3EB0NONE");
}

// At count 1 an existing session is kept. At count 2 it is recreated, but a second call at the
// same time is refused; 61 minutes later it is allowed again. A device without a session gets true
// even at count 1.
TEST_F(RetryTest, SessionRecreationFollowsTheCountAndTheHour) {
  RetryTestPeer peer{*client};
  std::string id = SendText("hi");  // leaves sessions with both recipient devices
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(peer.shouldRecreateSession(1, kRecipientSecond), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(peer.shouldRecreateSession(2, kRecipientSecond),
            (std::pair<std::string, bool>{"retry count > 1 and over an hour since last recreation", true}));
  EXPECT_FALSE(peer.shouldRecreateSession(2, kRecipientSecond).second);
  clock->Advance(61min);
  EXPECT_TRUE(peer.shouldRecreateSession(3, kRecipientSecond).second);
  EXPECT_EQ(peer.shouldRecreateSession(1, J("4242:1@lid")),
            (std::pair<std::string, bool>{"we don't have a Signal session with them", true}));
  // Entries older than the hour go: they would not stop a recreation anyway.
  clock->Advance(2h);
  // By now the entries for 7601:3 and 4242:1 are two hours old. This call drops them and adds its
  // own, which leaves one.
  EXPECT_TRUE(peer.shouldRecreateSession(1, J("4243:1@lid")).second);
  EXPECT_EQ(peer.recreateHistorySize(), 1u);
}

// ---- Media retry notifications ----

TEST(MediaRetryNotification, ParseTable) {
  // participant is optional: with it the parsed sender is set, without it the sender stays zero,
  // as the checks after the loop show.
  auto rmr = [](bool participant) {
    binary::Attrs a{{"jid", J("7601@lid")}, {"from_me", "true"}};
    if (participant) a["participant"] = J("7601:3@lid");
    return Node{"rmr", std::move(a), {}};
  };
  auto notif = [](std::vector<Node> children, bool with_t = true) {
    binary::Attrs a{{"id", "3EB0MR"}, {"type", "mediaretry"}};
    if (with_t) a["t"] = "1700000000";
    return Node{"notification", std::move(a), std::move(children)};
  };
  Node enc_both{
      "encrypt", {}, std::vector<Node>{Node{"enc_p", {}, binary::Bytes{1, 2}}, Node{"enc_iv", {}, binary::Bytes{3}}}};
  Node enc_no_iv{"encrypt", {}, std::vector<Node>{Node{"enc_p", {}, binary::Bytes{1, 2}}}};
  struct Case {
    std::string name;
    Node node;
    std::string want_error;  // empty: parses
  };
  // The first two rows are read again by position after the loop, so they must stay in front. Each
  // error row leaves out one required part.
  std::vector<Case> cases{
      {"encrypted answer", notif({rmr(true), enc_both}), ""},
      {"error answer", notif({rmr(false), Node{"error", {{"code", "2"}}, {}}}), ""},
      {"no iv", notif({rmr(true), enc_no_iv}), "missing <enc_iv> element in retry notification 3EB0MR"},
      {"no encrypt", notif({rmr(true)}), "missing <enc_p> element in retry notification 3EB0MR"},
      {"no rmr", notif({enc_both}), "missing <rmr> element in retry notification"},
      {"no t", notif({rmr(true), enc_both}, false), "didn't find required attribute 't'"},
      {"rmr without jid", notif({Node{"rmr", {{"from_me", "true"}}, {}}, enc_both}),
       "missing attributes in <rmr> tag: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseMediaRetryNotification(c.node);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().What().find(c.want_error), std::string::npos) << got.error().What();
      continue;
    }
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(got->MessageID, "3EB0MR");
    EXPECT_EQ(base::UnixSeconds(got->Timestamp), 1700000000);
    EXPECT_EQ(got->ChatID, J("7601@lid"));
    EXPECT_TRUE(got->FromMe);
  }
  auto ok = parseMediaRetryNotification(cases[0].node);
  EXPECT_EQ(ok->Ciphertext, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(ok->IV, (std::vector<uint8_t>{3}));
  EXPECT_EQ(ok->SenderID, J("7601:3@lid"));
  EXPECT_FALSE(ok->Error);
  // An error answer has a code in place of ciphertext and iv, and this one names no participant.
  auto err = parseMediaRetryNotification(cases[1].node);
  ASSERT_TRUE(err->Error);
  EXPECT_EQ(err->Error->Code, 2);
  EXPECT_TRUE(err->Ciphertext.empty());
  EXPECT_TRUE(err->IV.empty());
  EXPECT_TRUE(err->SenderID.IsZero());
}

// Pushes a good notification and then one without rmr through the connected client: the first
// becomes an event, both are acknowledged.
TEST_F(RetryTest, AMediaRetryNotificationBecomesAnEventAndIsAcknowledged) {
  Node n{"notification",
         {{"from", J("s.whatsapp.net")}, {"id", "3EB0MR1"}, {"type", "mediaretry"}, {"t", "1700000000"}},
         std::vector<Node>{
             Node{"rmr", {{"jid", kRecipientLID}, {"from_me", "true"}}, {}},
             Node{"encrypt",
                  {},
                  std::vector<Node>{Node{"enc_p", {}, binary::Bytes{9}}, Node{"enc_iv", {}, binary::Bytes{8}}}}}};
  ASSERT_TRUE(session->Push(n));
  auto evt = events.Wait<events::MediaRetry>();
  ASSERT_TRUE(evt);
  EXPECT_EQ(evt->MessageID, "3EB0MR1");
  EXPECT_EQ(evt->Ciphertext, (std::vector<uint8_t>{9}));
  ASSERT_TRUE(session->WaitFor([](const Node& a) { return a.Tag == "ack" && Attr(a, "id") == "3EB0MR1"; }));

  Node bad{"notification", {{"from", J("s.whatsapp.net")}, {"id", "3EB0MR2"}, {"type", "mediaretry"}, {"t", "1"}}, {}};
  ASSERT_TRUE(session->Push(bad));
  ASSERT_TRUE(session->WaitFor([](const Node& a) { return a.Tag == "ack" && Attr(a, "id") == "3EB0MR2"; }));
  // The acknowledgement alone does not show that parsing has failed, so the log line is awaited
  // before the events are counted.
  EXPECT_TRUE(WaitLog("Failed to parse media retry notification: missing <rmr> element in retry notification"));
  EXPECT_EQ(events.Count(events::Kind::MediaRetry), 1u);
}

// ---- Messenger consumer messages, version 3 ----

TEST(ConsumerMessageAttrs, Table) {
  // mutable_content creates the content even when set does nothing, so the "empty content" row
  // differs from CA{}, which has no payload at all.
  auto content = [](auto set) {
    CA m;
    set(*m.mutable_payload()->mutable_content());
    return m;
  };
  auto revoke = [](bool from_me) {
    CA m;
    m.mutable_payload()->mutable_applicationdata()->mutable_revoke()->mutable_key()->set_fromme(from_me);
    return m;
  };
  using C = CA::Content;
  struct Case {
    std::string name;
    CA msg;
    InteropAttrs want;
  };
  // The expected values stand by position, and those left out at the end are empty. Media messages
  // put their kind second, an edit has "1" third, a revoke "7" for an own message and "8" for
  // another's. View-once messages count as what they wrap, and an empty wrapper as text.
  std::vector<Case> cases{
      {"no payload", CA{}, {"text"}},
      {"text", content([](C& c) { c.mutable_messagetext()->set_text("x"); }), {"text"}},
      {"extended text", content([](C& c) { c.mutable_extendedtextmessage(); }), {"text"}},
      {"image", content([](C& c) { c.mutable_imagemessage(); }), {"media", "image"}},
      {"video", content([](C& c) { c.mutable_videomessage(); }), {"media", "video"}},
      {"voice note", content([](C& c) { c.mutable_audiomessage()->set_ptt(true); }), {"media", "ptt"}},
      {"audio", content([](C& c) { c.mutable_audiomessage(); }), {"media", "audio"}},
      {"document", content([](C& c) { c.mutable_documentmessage(); }), {"media", "document"}},
      {"sticker", content([](C& c) { c.mutable_stickermessage(); }), {"media", "sticker"}},
      {"location", content([](C& c) { c.mutable_locationmessage(); }), {"media", "location"}},
      {"live location", content([](C& c) { c.mutable_livelocationmessage(); }), {"media", "location"}},
      {"contact", content([](C& c) { c.mutable_contactmessage(); }), {"media", "vcard"}},
      {"contacts", content([](C& c) { c.mutable_contactsarraymessage(); }), {"media", "contact_array"}},
      {"view-once image",
       content([](C& c) { c.mutable_viewoncemessage()->mutable_imagemessage(); }),
       {"media", "image"}},
      {"view-once video",
       content([](C& c) { c.mutable_viewoncemessage()->mutable_videomessage(); }),
       {"media", "video"}},
      {"view-once empty", content([](C& c) { c.mutable_viewoncemessage(); }), {"text"}},
      {"reaction", content([](C& c) { c.mutable_reactionmessage(); }), {"reaction", "", "", "hide"}},
      {"edit", content([](C& c) { c.mutable_editmessage(); }), {"text", "", "1", "hide"}},
      {"poll creation", content([](C& c) { c.mutable_pollcreationmessage(); }), {"poll", "", "", "", "creation"}},
      {"poll vote", content([](C& c) { c.mutable_pollupdatemessage(); }), {"poll", "", "", "hide", "vote"}},
      {"group invite", content([](C& c) { c.mutable_groupinvitemessage(); }), {"text"}},
      {"empty content", content([](C&) {}), {"text"}},
      {"revoke of own", revoke(true), {"text", "", "7", "hide"}},
      {"revoke of other", revoke(false), {"text", "", "8", "hide"}},
      {"signal payload",
       [] {
         CA m;
         m.mutable_payload()->mutable_signal();
         return m;
       }(),
       {"text"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(getAttrsFromFBConsumerMessage(c.msg), c.want);
    // The general function must agree with the specific one for a consumer message; for an E2E
    // message, after the loop, it gives plain text.
    EXPECT_EQ(getAttrsFromFBMessage(c.msg), c.want);
  }
  EXPECT_EQ(getAttrsFromFBMessage(E2EMessage{}), InteropAttrs{"text"});
}

TEST_F(RetryTest, VersionThreeTransportIsPaddedInsideAndDecryptsAtTheDevice) {
  RetryTestPeer peer{*client};
  auto device = sp::Peer::New(7, 4);
  const JID to = J("5550:7@lid");
  PreKeyBundle bundle = BundleOf(device->OwnBundle(1));

  WAMsgTransport::MessageTransport_Payload payload;
  payload.mutable_applicationpayload()->set_payload("application bytes");
  payload.mutable_applicationpayload()->set_version(2);

  // Without a session and without a bundle: the plain error, no address after it.
  auto none = peer.encryptV3(payload, nullptr, std::nullopt, to);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "can't encrypt message for device: no signal session established");

  // With the bundle a session is started, so the first message is a pkmsg. The session stays for
  // the last part of the test, which encrypts without a bundle.
  auto enc = peer.encryptV3(payload, nullptr, bundle, to);
  ASSERT_TRUE(enc) << enc.error().What();
  EXPECT_EQ(Attr(*enc, "v"), "3");
  EXPECT_EQ(Attr(*enc, "type"), "pkmsg");
  EXPECT_EQ(Attr(*enc, "mediatype"), "image");
  // From the device's side the sender is this client's LID user and device, not its phone number.
  auto pt = device->Decrypt(sp::Address{kOwnLID.SignalAddressUser(), kOwnLID.Device}, "pkmsg", Bytes(*enc));
  ASSERT_TRUE(pt) << pt.error().What();
  WAMsgTransport::MessageTransport transport;
  ASSERT_TRUE(transport.ParseFromString(*pt)) << "the plaintext is the transport itself, unpadded";
  EXPECT_EQ(transport.payload().applicationpayload().payload(), "application bytes");
  const std::string& padding = transport.protocol().integral().padding();
  ASSERT_FALSE(padding.empty());
  ASSERT_LE(padding.size(), 15u);
  // Each padding byte holds the padding's length: three bytes would be 3, 3, 3. The length runs
  // from 1 to 15, so the padding is not empty.
  for (char ch : padding) EXPECT_EQ(static_cast<size_t>(ch), padding.size());
  // The ancillary part is there even when no sender key is passed along; the second encryption
  // fills it.
  EXPECT_TRUE(transport.protocol().has_ancillary());
  EXPECT_FALSE(transport.protocol().ancillary().has_skdm());

  WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage skdm;
  skdm.set_groupid("120363@g.us");
  auto again = peer.encryptV3(payload, &skdm, std::nullopt, to);
  ASSERT_TRUE(again) << again.error().What();
  // The type comes from the stanza, because a Signal session goes on sending pre-key messages
  // until the other side has answered.
  auto pt2 =
      device->Decrypt(sp::Address{kOwnLID.SignalAddressUser(), kOwnLID.Device}, Attr(*again, "type"), Bytes(*again));
  ASSERT_TRUE(pt2) << pt2.error().What();
  ASSERT_TRUE(transport.ParseFromString(*pt2));
  EXPECT_EQ(transport.protocol().ancillary().skdm().groupid(), "120363@g.us");
}

// A device reinstalled with a new identity: its fresh bundle starts a new session on
// both encryption paths once the old identity is cleared, and only when identities are
// trusted automatically.
TEST_F(RetryTest, ABundleWithANewIdentityStartsOverOnlyWhenIdentitiesAreTrusted) {
  RetryTestPeer peer{*client};
  WAMsgTransport::MessageTransport_Payload payload;
  payload.mutable_applicationpayload()->set_payload("application bytes");
  struct Case {
    const char* name;
    bool v3;
    bool auto_trust;
  };
  const Case cases[] = {{"direct, trusted", false, true},
                        {"direct, not trusted", false, false},
                        {"v3, trusted", true, true},
                        {"v3, not trusted", true, false}};
  // Raised before use, so the cases get devices 21 to 24 and none starts with the session or
  // identity an earlier one stored.
  uint16_t device_id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JID to{"5551", 0, ++device_id, 0, types::HiddenUserServer};
    // The ciphertext's type and bytes, or the error.
    auto encrypt = [&](const PreKeyBundle& bundle) -> base::Result<std::pair<std::string, std::string>> {
      if (c.v3) {
        auto enc = peer.encryptV3(payload, nullptr, bundle, to);
        if (!enc) return base::Fail(enc.error());
        return std::pair{Attr(*enc, "type"), Bytes(*enc)};
      }
      auto enc = peer.encryptDM("invoice", bundle, to);
      if (!enc) return base::Fail(enc.error());
      return std::pair{Attr(enc->Node, "type"), Bytes(enc->Node)};
    };
    ClientSeam::Options(*client).AutoTrustIdentity = c.auto_trust;
    auto before = sp::Peer::New(device_id, 4);
    // Stores the first identity for the address. Without it the second bundle would be the first
    // one seen and nothing would conflict.
    ASSERT_TRUE(encrypt(BundleOf(before->OwnBundle(1))));
    // The log keeps lines from earlier cases, so the checks compare with this number rather than
    // with 1 or 0.
    size_t cleared = LogCount("clearing stored identity and retrying");

    // The same device number with newly made keys, so the bundle disagrees with the stored
    // identity.
    auto reinstalled = sp::Peer::New(device_id, 4);
    auto got = encrypt(BundleOf(reinstalled->OwnBundle(1)));
    if (c.auto_trust) {
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_EQ(got->first, "pkmsg");
      auto pt = reinstalled->Decrypt(sp::Address{kOwnLID.SignalAddressUser(), kOwnLID.Device}, got->first, got->second);
      EXPECT_TRUE(pt) << pt.error().What();
      EXPECT_EQ(LogCount("clearing stored identity and retrying"), cleared + 1);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), "failed to process prekey bundle: untrusted identity");
      // The text has a prefix added on the way, yet the original error must still be recognisable
      // through it.
      EXPECT_TRUE(got.error().Is(store::ErrUntrustedIdentity));
      EXPECT_EQ(LogCount("clearing stored identity and retrying"), cleared);
    }
  }
  ClientSeam::Options(*client).AutoTrustIdentity = true;
}

TEST_F(RetryTest, AMessengerMessageIsResentAsVersionThreeWithItsFrankingTag) {
  RetryTestPeer peer{*client};
  std::string id = SendText("opens the session");  // the device has a session from here on
  ASSERT_FALSE(id.empty());
  // Built from the inside out: the consumer message is serialised into bytes inside the
  // application message. Its image content is what later gives the stanza type media and the
  // mediatype image.
  auto fb = std::make_shared<WAMsgApplication::MessageApplication>();
  CA consumer;
  consumer.mutable_payload()->mutable_content()->mutable_imagemessage();
  auto* sub = fb->mutable_payload()->mutable_subprotocol()->mutable_consumermessage();
  sub->set_payload(consumer.SerializeAsString());
  sub->set_version(1);
  fb->mutable_metadata()->set_frankingkey("franking key");
  // Only recorded, not sent, so the first stanza with this id on the connection is the resend.
  ASSERT_TRUE(peer.addRecentFB(kRecipientLID, "3EB0FB01", fb));

  fakewa::ReceiptPusher pusher(session);
  Node receipt = fakewa::RetryReceipt(kRecipientSecond, "3EB0FB01", 1700000000, 1, 7);
  ASSERT_TRUE(pusher.Push(receipt));
  auto resend = session->WaitFor([](const Node& n) { return n.Tag == "message" && Attr(n, "id") == "3EB0FB01"; });
  ASSERT_TRUE(resend) << resend.error().What();
  EXPECT_EQ(Attr(*resend, "type"), "media");
  EXPECT_EQ(Attr(*resend, "device_fanout"), "false");
  const Node& enc = resend->GetChildByTag("enc");
  EXPECT_EQ(Attr(enc, "v"), "3");
  EXPECT_EQ(Attr(enc, "mediatype"), "image");
  EXPECT_EQ(Attr(enc, "count"), "1");
  EXPECT_EQ(Bytes(resend->GetChildByTag("franking", "franking_tag")).size(), 32u);
  // The device decrypted it (the fake server's check runs once the stanza is in).
  ASSERT_TRUE(messages->WaitStanzas(2));
}

// ---- Bounds ----

TEST(BoundedCounter, ForgetsOldKeysAndTheOldestBeyondTheLimit) {
  base::Time t0 = base::Time{} + std::chrono::hours(1000);
  BoundedCounter<std::string> c(24h, 100);
  EXPECT_EQ(c.Increment("a", t0), 1);
  EXPECT_EQ(c.Increment("a", t0 + 1h), 2);
  c.Increment("b", t0);
  // A day after "b" was last touched it is gone; "a" was touched later and stays.
  c.Increment("c", t0 + 24h + 30min);
  // The call for "c" comes 24.5 hours after "b" was touched and 23.5 hours after "a", so only "b"
  // is past the day. An unknown key reads as 0.
  EXPECT_EQ(c.Get("b"), 0);
  EXPECT_EQ(c.Get("a"), 2);
  // One second apart, the thousand keys span under 17 minutes, so age removes none of them and the
  // limit of 100 must. The different times also make clear which is oldest.
  for (int i = 0; i < 1000; i++) c.Increment("k" + std::to_string(i), t0 + 25h + std::chrono::seconds(i));
  EXPECT_LE(c.Size(), 100u);
  // The newest keys survive the cut.
  EXPECT_EQ(c.Get("k999"), 1);
  EXPECT_EQ(c.Get("k0"), 0);
}

}  // namespace retry_test
}  // namespace corvimbel
