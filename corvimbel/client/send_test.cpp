// Sending one-to-one messages end to end: a logged-in client against the fake server,
// whose simulated devices decrypt every ciphertext with their own Signal state and
// whose acknowledgements the tests script.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/encoding.h"
#include "corvimbel/client/client.h"
#include "corvimbel/sqlstore/sqlstore_testutil.h"
#include "testing/clienttest/client_testutil.h"
#include "testing/clienttest/nodepeer_testutil.h"
#include "testing/fakewa/messages.h"
#include "testing/fakewa/test_values.h"
#include "testing/fakewa/usync.h"
#include "testing/fakewa/wa.h"
#include "testing/testenv/wait.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace corvimbel {
namespace send_test {

namespace fakewa = velqor::testing::fakewa;
using binary::Node;
using types::JID;
using E2EMessage = WAWebProtobufsE2E::Message;

// Device 5 of the own account. SetUp lists 0 and 5 for this number, so a send's copies to the own
// account leave just device 0, the phone.
constexpr const char* kOwnJID = "1234567:5@s.whatsapp.net";
// Dereferences the parse result directly, so it is meant for literals that are known to parse.
JID J(std::string_view s) { return *types::ParseJID(s); }

// Carries the same device number as kOwnJID, because it is the same device under its LID.
const JID kOwnLID = J("99887766:5@lid");
const JID kOwnPhone = J("99887766@lid");  // the own primary phone
const JID kRecipientPN = J("916001@s.whatsapp.net");
const JID kRecipientLID = J("7601@lid");
// Equal in value to kRecipientLID: an address without a device part stands for device 0, so the
// user and the user's primary device are written the same way.
const JID kRecipientPhone = J("7601@lid");
const JID kRecipientSecond = J("7601:3@lid");

E2EMessage Text(const std::string& t) {
  E2EMessage m;
  m.set_conversation(t);
  return m;
}

// Title, file name and caption are the values the tests compare after decryption; the media key is
// 32 bytes of filler.
E2EMessage Document() {
  E2EMessage m;
  auto* d = m.mutable_documentmessage();
  d->set_url("https://mmg.example/d/f/abc.enc");
  d->set_mimetype("application/pdf");
  d->set_title("Invoice 42");
  d->set_filename("invoice-42.pdf");
  d->set_caption("Your invoice");
  d->set_mediakey(std::string(32, 'k'));
  return m;
}

// Each test starts from a client that is logged in to the fake server with an empty LID store and
// no sessions for its peers. The directory says which devices exist, while `messages` plays those
// devices, scripts the acknowledgements and records stanzas and deliveries. The two are filled
// separately, so a test can make them disagree on purpose.
class SendTest : public clienttest::ClientFixture {
 protected:
  sqlstore::testutil::Linked linked = sqlstore::testutil::OpenLinked(dir.path / "session.db", kOwnJID);
  std::unique_ptr<fakewa::Directory> directory;
  std::unique_ptr<fakewa::Messages> messages;
  base::Context ctx = base::Context::Background();
  clienttest::EventRecorder events;

  void SetUp() override {
    // The own LID has to be in the store before the client is built on it; the tests expect it as
    // the sender address of their sends.
    linked.device->SetLID(kOwnLID);
    ASSERT_TRUE(linked.device->Save({}));
    StartServer();
    directory = std::make_unique<fakewa::Directory>(*server);
    // Three accounts: the recipient with a phone and a second device, a number that is not
    // registered, and the own account. A full send therefore makes three copies: 7601, 7601:3 and
    // 99887766.
    directory->Put({.Phone = "916001", .LID = "7601", .Devices = {0, 3}});
    directory->Put({.Phone = "916002", .Registered = false});
    directory->Put({.Phone = "1234567", .LID = "99887766", .Devices = {0, 5}});
    messages = std::make_unique<fakewa::Messages>(*server, J(kOwnJID), kOwnLID);
    // The Add calls are virtual, and they run from SetUp rather than a constructor so that a
    // derived fixture's override takes effect. `messages` must exist by now, since the overrides
    // use it.
    AddRecipientPhone();
    messages->AddDevice(kRecipientSecond);
    AddOwnPhone();
    messages->ExpectRecipient(kRecipientLID, kRecipientPN);

    ClientOptions o = BaseOptions();
    // The time-out tests count the waits pending on the manual clock and move it by more than a
    // minute at a time, so keep-alive stays out of the picture.
    o.KeepAlive = false;
    client = Client::NewClient(linked.device, o);
    // Registered before connecting, so that events of the login itself are recorded too.
    client->AddEventHandler([this](const Event& e) { events.Add(e); });
    auto st = client->ConnectContext(ctx);
    ASSERT_TRUE(st) << st.error().What();
    ASSERT_TRUE(client->WaitForConnection(testenv::kWait));
  }

  // Derived fixtures override this hook or the next one to replace or leave out a single device;
  // the rest of SetUp stays the same for them.
  virtual void AddRecipientPhone() { messages->AddDevice(kRecipientPhone); }
  virtual void AddOwnPhone() { messages->AddDevice(kOwnPhone); }

  void TearDown() override {
    // Any problem the simulated devices noted fails the test here, even when its own checks
    // passed. A test that causes a problem on purpose checks it and then resets `messages`, which
    // skips this block.
    if (messages) {
      EXPECT_TRUE(messages->Problems().empty()) << ::testing::PrintToString(messages->Problems());
    }
    // The client is a member of the base class and would outlive `events`, which its handler
    // writes to through `this`. It goes first, then `messages`, which was built on the server, and
    // only then the base's own teardown runs.
    client.reset();
    messages.reset();
    ClientFixture::TearDown();
  }

  // What each device got from the stanza with this id.
  std::map<JID, fakewa::Delivery> DeliveredOf(const std::string& id) {
    std::map<JID, fakewa::Delivery> out;
    for (auto& d : messages->Deliveries()) {
      // emplace keeps the first delivery for a device, so a stanza that arrives twice still counts
      // once per device.
      if (d.StanzaID == id) out.emplace(d.Device, d);
    }
    return out;
  }

  // Runs a send on its own thread (it waits on the manual clock).
  std::future<base::Result<SendOutcome>> SendAsync(E2EMessage m, std::optional<SendOptions> o = {}) {
    // The message and options are moved into the task, so the caller's copies may go away. The
    // future of std::async blocks in its destructor until the send returns, so a test has to let
    // the send finish, by an answer, a time-out or a new login, before it leaves.
    return std::async(std::launch::async, [this, m = std::move(m), o = std::move(o)] {
      return client->SendMessage(ctx, kRecipientPN, m, o);
    });
  }
};

TEST_F(SendTest, TextAndDocumentReachEveryDeviceAndTheOwnPhone) {
  auto text = client->SendMessage(ctx, kRecipientPN, Text("Hello"));
  ASSERT_TRUE(text) << text.error().What();
  // The send was addressed to the phone number, but the outcome names the LID it really went to.
  EXPECT_EQ(text->DestinationJID, kRecipientLID);
  EXPECT_EQ(text->SenderJID, kOwnLID);
  EXPECT_GT(text->AckTime, base::Time{});

  auto doc = client->SendMessage(ctx, kRecipientPN, Document());
  ASSERT_TRUE(doc) << doc.error().What();
  EXPECT_NE(doc->MessageID, text->MessageID);

  auto stanzas = messages->Stanzas();
  ASSERT_EQ(stanzas.size(), 2u);
  EXPECT_EQ(stanzas[0].AttrGetter().OptionalString("type"), "text");
  EXPECT_EQ(stanzas[1].AttrGetter().OptionalString("type"), "media");

  struct Case {
    std::string id;
    bool document;
  } cases[] = {{text->MessageID, false}, {doc->MessageID, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = DeliveredOf(c.id);
    // Two recipient devices plus the own phone; the sending device 5 gets no copy of its own
    // message.
    ASSERT_EQ(got.size(), 3u);
    for (const JID& dev : {kRecipientPhone, kRecipientSecond}) {
      const auto& m = got.at(dev).Message;
      if (c.document) {
        EXPECT_EQ(m.documentmessage().filename(), "invoice-42.pdf");
        EXPECT_EQ(m.documentmessage().caption(), "Your invoice");
        EXPECT_EQ(got.at(dev).MediaType, "document");
      } else {
        EXPECT_EQ(m.conversation(), "Hello");
      }
    }
    // The own phone gets the message inside a device-sent wrapper that names the chat. Without it
    // the phone would see a message from its own account and could not tell whom it was for.
    const auto& own = got.at(kOwnPhone).Message;
    ASSERT_TRUE(own.has_devicesentmessage());
    EXPECT_EQ(own.devicesentmessage().destinationjid(), "7601@lid");
    if (c.document) {
      EXPECT_EQ(own.devicesentmessage().message().documentmessage().title(), "Invoice 42");
    } else {
      EXPECT_EQ(own.devicesentmessage().message().conversation(), "Hello");
    }
  }
  // The first stanza opened every session from a fetched bundle; the second rides on
  // the stored sessions (no new fetch). Both stay pre-key messages until a device
  // answers, as Signal sessions do.
  for (const auto& d : messages->Deliveries()) EXPECT_EQ(d.EncType, "pkmsg") << d.Device;
  EXPECT_EQ(messages->PreKeyFetches().size(), 1u);
  // A stanza with at least one pre-key message also carries the sender's device identity.
  EXPECT_EQ(stanzas[0].GetChildByTag("device-identity").Tag, "device-identity");
}

TEST_F(SendTest, AfterTheRecipientAnswersItsDeviceGetsNormalMessages) {
  auto first = client->SendMessage(ctx, kRecipientPN, Text("Hello"));
  ASSERT_TRUE(first) << first.error().What();
  // Sessions are numbered from 0 in the order of connecting, so this is the one that SetUp opened.
  auto session = server->WaitSession(0);
  ASSERT_TRUE(session);
  auto reply = messages->Reply(*session, kRecipientPhone, "Thanks");
  ASSERT_TRUE(reply) << reply.error().What();
  // The client's receive path decrypts the answer, which moves its session on; a
  // second decryption here would race it for the same counter.
  auto answer = events.Wait<events::Message>();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->Message);
  EXPECT_EQ(answer->Message->conversation(), "Thanks");
  EXPECT_EQ(answer->Info.ID, reply->AttrGetter().OptionalString("id"));

  auto second = client->SendMessage(ctx, kRecipientPN, Text("You're welcome"));
  ASSERT_TRUE(second) << second.error().What();
  auto got = DeliveredOf(second->MessageID);
  ASSERT_EQ(got.size(), 3u);
  // Sessions are kept per device: the phone's answer moved its session on to normal messages,
  // while the second device has not answered and still gets a pre-key message. The fetch count
  // stays at 1 because neither needed a new bundle.
  EXPECT_EQ(got.at(kRecipientPhone).EncType, "msg");
  EXPECT_EQ(got.at(kRecipientPhone).Message.conversation(), "You're welcome");
  EXPECT_EQ(got.at(kRecipientSecond).EncType, "pkmsg");
  EXPECT_EQ(messages->PreKeyFetches().size(), 1u);
}

TEST_F(SendTest, PhoneNumbersGoOutToTheirLIDOrAreNotOnWhatsApp) {
  // Nothing in the LID store: the user query finds the LID and stores it.
  size_t before = directory->Queries("full/background");
  // Counted relative to `before`, so queries made ahead of this send do not matter.
  auto first = client->SendMessage(ctx, kRecipientPN, Text("one"));
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_EQ(directory->Queries("full/background"), before + 1);
  auto stored = linked.device->LIDs()->GetLIDForPN(ctx, kRecipientPN);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, kRecipientLID);
  auto stanza = messages->Stanzas().at(0);
  // The stanza is addressed to the LID and names the phone number in an attribute of its own.
  EXPECT_EQ(stanza.AttrGetter().OptionalJIDOrEmpty("to"), kRecipientLID);
  EXPECT_EQ(stanza.AttrGetter().OptionalJIDOrEmpty("peer_recipient_pn"), kRecipientPN);
  // Now the store answers.
  ASSERT_TRUE(client->SendMessage(ctx, kRecipientPN, Text("two")));
  EXPECT_EQ(directory->Queries("full/background"), before + 1);

  // An unregistered number has no LID to send to, so the send fails while resolving the recipient.
  // The stanza count stays at 2, from "one" and "two".
  auto gone = client->SendMessage(ctx, J("916002@s.whatsapp.net"), Text("hello?"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrRecipientNotOnWhatsApp));
  EXPECT_EQ(gone.error().What(), "recipient is not on WhatsApp: no LID found for 916002@s.whatsapp.net from server");
  EXPECT_EQ(messages->Stanzas().size(), 2u);

  // A recipient must be a user, not one device; the device part ":2" alone gets this address
  // refused.
  auto with_device = client->SendMessage(ctx, J("916001:2@s.whatsapp.net"), Text("x"));
  ASSERT_FALSE(with_device);
  EXPECT_TRUE(with_device.error().Is(ErrRecipientADJID));
}

TEST_F(SendTest, UnansweredSendTimesOutOnTheClock) {
  messages->ScriptAck({.NoAck = true});
  // Read before the send starts, so that pending + 1 below means the send's own time-out is
  // registered. Moving the clock earlier would let the wait begin at the later time, and the 75
  // seconds would not be used up.
  size_t pending = clock->Pending();
  auto f = SendAsync(Text("anyone?"));
  ASSERT_TRUE(messages->WaitStanzas(1));
  ASSERT_TRUE(clock->WaitPending(pending + 1));
  // 74 s leaves the send waiting and one more second ends it, which pins the default limit at
  // exactly 75 s.
  clock->Advance(74s);
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  clock->Advance(1s);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrMessageTimedOut)) << r.error().What();
  EXPECT_EQ(r.error().What(), "timed out waiting for message send response");
}

TEST_F(SendTest, ResendAfterADropWaitsNoLongerThanTheAckTimeOut) {
  // Scripts are used up in order, one per stanza: the first copy loses its connection and the
  // resent one is never answered.
  messages->ScriptAck({.DropBeforeAck = true});
  messages->ScriptAck({.NoAck = true});
  auto f = SendAsync(Text("into the void"));
  ASSERT_TRUE(messages->WaitStanzas(2));
  // The resend's wait ends on the clock; a wait without limit never would.
  ASSERT_TRUE(clock->WaitPending(1));
  // The pending wait seen above need not be the resend's own, so one jump may not be enough. Each
  // pass moves the clock by 76 s, just over the 75 s limit, and real time bounds the loop so that
  // a hanging send fails the test instead of blocking here.
  for (auto until = std::chrono::steady_clock::now() + testenv::kWait;
       f.wait_for(20ms) != std::future_status::ready && std::chrono::steady_clock::now() < until;)
    clock->Advance(76s);
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrMessageTimedOut)) << r.error().What();
}

TEST_F(SendTest, ServerAnswersDecideTheOutcome) {
  // A normal send fills the device cache; a different phash in the ack drops the
  // recipient's entry, so the next send asks for the devices again.
  ASSERT_TRUE(client->SendMessage(ctx, kRecipientPN, Text("warm up")));
  // Each case sends once under its script and then once more with a normal acknowledgement; the
  // second send shows whether the cached device list survived. A refusal with an error code leaves
  // the cache alone, as does an answer without a hash.
  struct Case {
    const char* name;
    fakewa::AckScript ack;
    std::string error;  // empty: success
    bool asks_devices;  // the following send queries the device list again
  } cases[] = {
      {"refused", {.Error = 479}, "server returned error 479", false},
      {"no phash", {}, "", false},
      {"different hash", {.PHash = "2:AAAAAAAA"}, "", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    messages->ScriptAck(c.ack);
    auto r = client->SendMessage(ctx, kRecipientPN, Text(c.name));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().What();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().What(), c.error);
      EXPECT_TRUE(r.error().Is(ErrServerReturnedError));
      // The typed error carries the outcome as well as the code, so a caller still learns the
      // message ID and destination of a refused send.
      const auto* se = r.error().As<ServerSendError>();
      ASSERT_NE(se, nullptr);
      EXPECT_EQ(se->Code, 479);
      EXPECT_EQ(se->Outcome.DestinationJID, kRecipientLID);
      EXPECT_FALSE(se->Outcome.MessageID.empty());
    }
    // Taken between the two sends, so only the queries of the "after" send are counted: one for
    // "different hash", none for the others.
    size_t queries = directory->Queries("query/message");
    ASSERT_TRUE(client->SendMessage(ctx, kRecipientPN, Text("after")));
    EXPECT_EQ(directory->Queries("query/message"), queries + (c.asks_devices ? 1 : 0));
  }
}

// A device list of the client's that lacks a device makes a stanza without it; the
// server takes the stanza for the devices it names and answers with the hash of the
// list it knows, so the client drops its list and the next send reaches every device.
TEST_F(SendTest, AStanzaThatLeavesADeviceOutIsAnsweredWithTheServersHash) {
  // Only the directory forgets device 3; `messages` still has it. The client's list and the
  // server's therefore differ, and so do their hashes.
  directory->Put({.Phone = "916001", .LID = "7601", .Devices = {0}});
  auto first = client->SendMessage(ctx, kRecipientPN, Text("to a stale list"));
  ASSERT_TRUE(first) << first.error().What();
  // The recipient's phone and the own phone; 7601:3 is missing.
  EXPECT_EQ(DeliveredOf(first->MessageID).size(), 2u);
  EXPECT_EQ(LogCount("Server returned different participant list hash"), 1u);
  directory->Put({.Phone = "916001", .LID = "7601", .Devices = {0, 3}});
  auto second = client->SendMessage(ctx, kRecipientPN, Text("to every device"));
  ASSERT_TRUE(second) << second.error().What();
  EXPECT_EQ(DeliveredOf(second->MessageID).size(), 3u);
  // Still one warning in all: with the full list fetched again, the second send's hash matched the
  // server's.
  EXPECT_EQ(LogCount("Server returned different participant list hash"), 1u);
  EXPECT_EQ(messages->Problems(), std::vector<std::string>{"no ciphertext for 7601:3@lid in " + first->MessageID});
  messages.reset();  // the one problem is the one this test made
}

TEST_F(SendTest, DroppedConnectionResendsTheSameStanzaOnce) {
  messages->ScriptAck({.DropBeforeAck = true});
  auto r = client->SendMessage(ctx, kRecipientPN, Text("through the drop"),
                               SendOptions{.MessageID = "3EB0AAAAAAAAAAAAAAAAAA"});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->MessageID, "3EB0AAAAAAAAAAAAAAAAAA");
  auto stanzas = messages->Stanzas();
  // The resend writes the stored bytes again. Encrypting afresh would move the Signal sessions on
  // and give other ciphertexts, and the comparison below would fail.
  ASSERT_EQ(stanzas.size(), 2u);
  EXPECT_EQ(stanzas[0], stanzas[1]);  // identical bytes, so the devices drop the copy
  EXPECT_EQ(DeliveredOf(r->MessageID).size(), 3u);
}

TEST_F(SendTest, ResendAfterADropWaitsForTheNewLogin) {
  // Later logins get no verdict until the test gives it.
  server->OnLogin([](fakewa::Session&) {});
  messages->ScriptAck({.DropBeforeAck = true});
  // Sent from another thread, because the send cannot return until this test lets the second login
  // succeed.
  auto f = SendAsync(Text("after the login"), SendOptions{.MessageID = "3EB0BBBBBBBBBBBBBBBBBB"});
  // Index 1 is the connection the client opens by itself after the drop.
  auto second = server->WaitSession(1);
  ASSERT_TRUE(second);
  // Handshake done, no <success> yet: the stanza must not go out on this socket.
  EXPECT_FALSE(second->WaitFor([](const Node& n) { return n.Tag == "message"; }, 300ms));
  EXPECT_FALSE(client->IsLoggedIn());
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  // Completes the login by hand; "t" is the server's time in Unix seconds. Only now may the
  // waiting send write its stanza again.
  ASSERT_TRUE(second->Push(Node{"success", {{"t", std::to_string(std::time(nullptr))}}, {}}));
  auto r = f.get();
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(second->WaitFor([](const Node& n) { return n.Tag == "message"; }));
  EXPECT_EQ(messages->Stanzas().size(), 2u);
}

TEST_F(SendTest, StreamErrorsOfAuthGiveNoResend) {
  struct Case {
    const char* name;
    Node error;
  } cases[] = {
      {"replaced", Node{"stream:error", {}, std::vector<Node>{Node{"conflict", {{"type", "replaced"}}, {}}}}},
      {"401", Node{"stream:error", {{"code", "401"}}, {}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = messages->Stanzas().size();
    // The first case ends the client's connection, so the next one has to connect again before it
    // can send.
    if (!client->IsConnected()) {
      ASSERT_TRUE(client->ConnectContext(ctx));
      ASSERT_TRUE(client->WaitForConnection(testenv::kWait));
    }
    messages->ScriptAck({.Instead = c.error});
    auto r = client->SendMessage(ctx, kRecipientPN, Text(c.name));
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsDisconnectedError(r.error(), "message send")) << r.error().What();
    // Exactly one more stanza than before, the original; a resend would make it two.
    EXPECT_EQ(messages->Stanzas().size(), before + 1);
    // A 401 logs the device out; nothing more can be sent after it.
    if (std::string(c.name) == "401") break;
  }
}

TEST_F(SendTest, SendsOfOneClientDoNotOverlap) {
  clienttest::Latch first_held, release;
  // The hook runs on the server's side before the first acknowledgement and holds it back, so the
  // second send starts while the first is still waiting for its answer.
  messages->ScriptAck({.Before = [&] {
    first_held.Open();
    release.Wait();
  }});
  auto a = SendAsync(Text("first"));
  ASSERT_TRUE(first_held.Wait());
  auto b = SendAsync(Text("second"));
  release.Open();
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  // The second stanza reached the server only after the first was answered.
  auto acks = messages->AcksBeforeEach();
  // For each stanza, the number of acknowledgements already given when it arrived. A value of 1
  // for the second proves the order whatever the timing of the threads; overlapping sends could
  // give 0.
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[1], 1u);
}

// The recipient's phone is played by Signal's own client library.
// The own phone is listed, but the server has no bundle for it (a network that lost
// the phone's keys): the client cannot encrypt for it.
class SendWithoutOwnPhoneBundleTest : public SendTest {
 protected:
  void AddOwnPhone() override {}
};

// A device the client cannot encrypt for is left out with a warning and the send still
// ends, acknowledged, with the copies of the other devices; the next send asks for
// the device's bundle again.
TEST_F(SendWithoutOwnPhoneBundleTest, ADeviceWithNoSessionAndNoBundleIsLeftOutAndTheSendEnds) {
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    auto r = client->SendMessage(ctx, kRecipientPN, Text("without the phone " + std::to_string(i)));
    ASSERT_TRUE(r) << r.error().What();
    auto got = DeliveredOf(r->MessageID);
    EXPECT_EQ(got.size(), 2u);
    EXPECT_TRUE(got.contains(kRecipientPhone) && got.contains(kRecipientSecond));
    // The warning contains the message ID, so each round finds just its own.
    EXPECT_EQ(LogCount("Failed to encrypt " + r->MessageID + " for 99887766@lid"), 1u);
    // Round 1 asks for the bundles of all the devices. In round 2 the recipient's devices have
    // stored sessions, but the own phone still has none, so a second fetch follows.
    EXPECT_EQ(messages->PreKeyFetches().size(), static_cast<size_t>(i));
  }
}

class SendNodePeerTest : public SendTest {
 protected:
  // The callbacks given to `messages` use this process through `this`, so `messages` must be gone
  // before it; TearDown sees to that.
  NodePeer node;
  std::string skip;

  static std::string Hex(std::string_view s) { return base::HexEncode(s); }
  // Leaves `out` as it was when the value is not a string, is not hex or does not decode to
  // exactly N bytes.
  template <size_t N>
  static void Unhex(const nlohmann::json& v, std::array<uint8_t, N>& out) {
    std::string raw;
    if (v.is_string() && base::HexDecode(v.get<std::string>(), raw) && raw.size() == N) {
      std::copy(raw.begin(), raw.end(), out.begin());
    }
  }

  void AddRecipientPhone() override {
    std::filesystem::path dir = std::filesystem::path(VELQOR_SOURCE_DIR) / "testing" / "signalpeer" / "node";
    // The checks run from cheap to costly: the package directory, then starting node, then loading
    // the library. The first that fails leaves its reason in `skip`.
    if (!std::filesystem::exists(dir / "node_modules" / "@signalapp" / "libsignal-client")) {
      skip = "@signalapp/libsignal-client is not installed (make deps installs it from testing/signalpeer/node)";
    } else if (!node.Start((dir / "peer.js").string())) {
      skip = "node is not on PATH";
    } else if (auto init = node.Call({{"op", "init"}}); !init.contains("ok")) {
      skip = "Signal's client library does not load on this machine: " + init.dump();
    }
    if (!skip.empty()) {
      // SetUp carries on and connects even when the test will be skipped, so an ordinary simulated
      // device takes the phone's place.
      messages->AddDevice(kRecipientPhone);
      return;
    }
    fakewa::ExternalDevice ext;
    // Asks the node process for its public keys whenever the server needs a bundle for the phone.
    // A missing number becomes 0, and a missing key field is left at its initial value by Unhex.
    ext.Bundle = [this] {
      auto b = node.Call({{"op", "bundle"}, {"deviceId", 0}});
      velqor::testing::signalpeer::Bundle out;
      out.RegistrationID = b.value("registrationId", 0u);
      out.DeviceID = b.value("deviceId", 0);
      out.PreKeyID = b.value("preKeyId", 0u);
      out.SignedPreKeyID = b.value("signedPreKeyId", 0u);
      Unhex(b["preKey"], out.PreKey);
      Unhex(b["signedPreKey"], out.SignedPreKey);
      Unhex(b["signature"], out.Signature);
      Unhex(b["identity"], out.Identity);
      return out;
    };
    // Ciphertext and plaintext cross to the node process as hex, because raw bytes do not fit in
    // JSON strings. An answer without a usable plaintext becomes an error that quotes the whole
    // reply.
    ext.Decrypt = [this](const velqor::testing::signalpeer::Address& from, const std::string& type,
                         const std::string& data) -> base::Result<std::string> {
      auto r = node.Call(
          {{"op", "decrypt"}, {"name", from.Name}, {"device", from.Device}, {"type", type}, {"data", Hex(data)}});
      std::string pt;
      if (!r.contains("plaintext") || !base::HexDecode(r["plaintext"].get<std::string>(), pt)) {
        return base::Fail(base::Error("signal client library: " + r.dump()));
      }
      return pt;
    };
    messages->AddExternalDevice(kRecipientPhone, std::move(ext));
  }
};

// Here Signal's own library, not the simulated devices' code, has to accept the client's bundle
// handling and ciphertexts, so a mistake shared by the client and the test devices would show. The
// second message checks that the session carries on after the first.
TEST_F(SendNodePeerTest, SignalClientLibraryDecryptsOnTheRecipientsPhone) {
  if (!skip.empty()) GTEST_SKIP() << skip;
  auto first = client->SendMessage(ctx, kRecipientPN, Text("Hello"));
  ASSERT_TRUE(first) << first.error().What();
  auto second = client->SendMessage(ctx, kRecipientPN, Document());
  ASSERT_TRUE(second) << second.error().What();
  auto a = DeliveredOf(first->MessageID), b = DeliveredOf(second->MessageID);
  ASSERT_TRUE(a.contains(kRecipientPhone));
  ASSERT_TRUE(b.contains(kRecipientPhone));
  EXPECT_EQ(a.at(kRecipientPhone).EncType, "pkmsg");
  EXPECT_EQ(a.at(kRecipientPhone).Message.conversation(), "Hello");
  EXPECT_EQ(b.at(kRecipientPhone).Message.documentmessage().filename(), "invoice-42.pdf");
}

TEST(SendIDTest, MessageIDsHaveTheirFormAndDiffer) {
  sqlstore::testutil::TempDir dir;
  auto linked = sqlstore::testutil::OpenLinked(dir.path / "s.db", kOwnJID);
  ClientOptions o;
  o.Clock = std::make_shared<ManualClock>();
  auto c = Client::NewClient(linked.device, o);
  std::string a = c->GenerateMessageID(), b = c->GenerateMessageID();
  // 22 characters are the prefix "3EB0" plus 18 upper-case hex digits, which stand for 9 bytes.
  EXPECT_EQ(a.size(), 22u);
  EXPECT_EQ(a.substr(0, 4), "3EB0");
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF", 4), std::string::npos) << a;
  EXPECT_NE(a, b);  // same second: the random bytes differ
  int64_t fb = GenerateFacebookMessageID(*o.Clock);
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(o.Clock->Now().time_since_epoch()).count();
  // The millisecond time sits above the low 22 bits, so shifting them away gives it back exactly;
  // the manual clock does not move between the two calls.
  EXPECT_EQ(fb >> 22, ms);

  auto key = c->BuildMessageKey(J("120363@g.us"), J("555:3@s.whatsapp.net"), "ID1");
  EXPECT_FALSE(key.fromme());
  // In a group the key names the sender as a user, so the device part ":3" is dropped.
  EXPECT_EQ(key.participant(), "555@s.whatsapp.net");
  // Device 9 is not this client's device 5, yet the key counts as its own: the comparison is by
  // user, not by device.
  auto mine = c->BuildMessageKey(J("555@s.whatsapp.net"), J("1234567:9@s.whatsapp.net"), "ID2");
  EXPECT_TRUE(mine.fromme());
  EXPECT_FALSE(mine.has_participant());
  // The request is a peer data operation that wraps the key of the wanted message, here one from
  // the other side of a one-to-one chat.
  auto req = c->BuildUnavailableMessageRequest(J("555@s.whatsapp.net"), J("555@s.whatsapp.net"), "ID3");
  const auto& pdo = req.protocolmessage().peerdataoperationrequestmessage();
  EXPECT_EQ(req.protocolmessage().type(), WAWebProtobufsE2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
  ASSERT_EQ(pdo.placeholdermessageresendrequest_size(), 1);
  EXPECT_EQ(pdo.placeholdermessageresendrequest(0).messagekey().id(), "ID3");
  EXPECT_FALSE(pdo.placeholdermessageresendrequest(0).messagekey().fromme());
}

}  // namespace send_test
}  // namespace corvimbel
