// Incoming message stanzas end to end: a logged-in client against the fake server,
// whose simulated devices encrypt with their own Signal state (starting from the
// pre-keys the client uploaded), and the one answer the client gives each stanza.
#include <gtest/gtest.h>

#include "corvimbel/client/msgstanza.h"
#include "corvimbel/store/signal.h"
#include "testing/clienttest/login_testutil.h"
#include "testing/fakewa/inject.h"
#include "testing/testenv/wait.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace corvimbel {
namespace message_test {

namespace fakewa = velqor::testing::fakewa;
using binary::Node;
using fakewa::AnswerKind;
using types::JID;
using E2EMessage = WAWebProtobufsE2E::Message;

JID J(std::string_view s) { return *types::ParseJID(s); }

const JID kOwn = J("15550001234:4@s.whatsapp.net");
const JID kOwnLID = J("98765432100011:4@lid");
const JID kOwnPhone = J("98765432100011@lid");  // the own primary phone
const JID kContact = J("7601:2@lid");
const JID kStranger = J("7602:1@lid");  // a device the client has never heard of
const JID kGroup = J("120363001@g.us");
const JID kBot = J("867051314767696@bot");

E2EMessage Text(const std::string& t) {
  E2EMessage m;
  m.set_conversation(t);
  return m;
}

std::string Attr(const Node& n, const char* key) {
  auto it = n.Attrs.find(key);
  return it == n.Attrs.end() ? std::string() : it->second.Text();
}

class MessageTest : public logintest::LoginTest {
 protected:
  std::shared_ptr<fakewa::Session> session;
  std::unique_ptr<fakewa::Injector> inj;
  base::Context ctx = base::Context::Background();

  void SetUp() override {
    StartServer();
    Linked(kOwn.String(), kOwnLID.String());
    ConnectLoggedIn();
    ASSERT_GE(accounts->Uploads(), 1u);
    session = server->WaitSession(0);
    ASSERT_TRUE(session);
    inj = std::make_unique<fakewa::Injector>(session, *accounts, kOwn, kOwnLID);
    inj->AddDevice(kContact);
    inj->AddDevice(kOwnPhone);
  }

  void TearDown() override {
    client.reset();
    inj.reset();
    LoginTest::TearDown();
  }

  // The client answers the device's session with a message of its own (as a send
  // would), so that the device's later messages are plain "msg".
  void ClientWritesTo(const JID& device) {
    auto ct = store::EncryptMessage(*device_(), store::SignalContext(ctx), store::NewSignalAddress(device),
                                    padMessage("ping"));
    ASSERT_TRUE(ct) << ct.error().What();
    auto pt = inj->AddDevice(device).Decrypt({kOwnLID.SignalAddressUser(), kOwnLID.Device},
                                             ct->type == store::Ciphertext::PreKey ? "pkmsg" : "msg", ct->data);
    ASSERT_TRUE(pt) << pt.error().What();
  }
  const std::shared_ptr<store::Device>& device_() { return device; }

  // How often the message reached the decrypted-message handler: its event, or the
  // line of the handler that does not build events yet.
  size_t Handled(const std::string& id) {
    size_t n = LogCount("Not handling decrypted message " + id);
    for (const auto& e : rec.Snapshot()) {
      if (const auto* m = e.As<events::Message>(); m && m->Info.ID == id) n++;
    }
    return n;
  }
  std::vector<events::UndecryptableMessage> Undecryptable(const std::string& id) {
    std::vector<events::UndecryptableMessage> out;
    for (const auto& e : rec.Snapshot()) {
      if (const auto* u = e.As<events::UndecryptableMessage>(); u && u->Info.ID == id) out.push_back(*u);
    }
    return out;
  }
  // The retry receipt was asked for: sent, or logged by a build that cannot send it yet.
  bool RetryReceiptReached(const std::string& id) {
    auto until = std::chrono::steady_clock::now() + testenv::kWait;
    while (std::chrono::steady_clock::now() < until) {
      if (LogCount("Not sending retry receipt for " + id) > 0) return true;
      for (const auto& a : inj->Answers(id)) {
        if (fakewa::Injector::IsAnswer(a, id, AnswerKind::RetryReceipt)) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
};

// One row per answer the receive path gives. The rows share one connection and run
// in order: the duplicate redelivers the stanza of the row before it.
TEST_F(MessageTest, EveryStanzaGetsItsOneAnswer) {
  struct Row {
    std::string name;
    std::function<base::Result<Node>()> make;
    AnswerKind answer;
    int error = 0;                      // for ErrorAck
    std::string receipt_type;           // for Receipt
    size_t handled = 0;                 // times the plaintext reached the message handler
    std::optional<bool> undecryptable;  // IsUnavailable of the one UndecryptableMessage; none: no such event
    std::string log;                    // a line the client must have written ("{id}" is replaced)
    size_t nth = 1;                     // the answer's number for a stanza delivered again
  };
  std::optional<Node> last_msg;
  std::vector<Row> rows = {
      {"pkmsg from a contact", [&] { return inj->Pairwise(kContact, Text("hello")); }, AnswerKind::Receipt, 0,
       "inactive", 1},
      {"pkmsg from the own phone", [&] { return inj->Pairwise(kOwnPhone, Text("note to self")); }, AnswerKind::Receipt,
       0, "sender", 1},
      {"msg in an established session",
       [&]() -> base::Result<Node> {
         ClientWritesTo(kContact);
         auto n = inj->Pairwise(kContact, Text("again"));
         if (n) last_msg = *n;
         if (n && Attr(n->GetChildByTag("enc"), "type") != "msg") return base::Fail(base::Error("not a msg"));
         return n;
       },
       AnswerKind::Receipt, 0, "inactive", 1},
      {"the same msg delivered again", [&]() -> base::Result<Node> { return *last_msg; }, AnswerKind::Receipt, 0,
       "inactive", 1, std::nullopt,
       "Ignoring message {id} from 7601:2@lid in 7601@lid: failed to decrypt normal message", 2},
      {"no children", [&]() -> base::Result<Node> { return fakewa::MessageStanza(kContact, {}); }, AnswerKind::ErrorAck,
       488},
      {"no t", [&] { return inj->Pairwise(kContact, Text("when?"), {.OmitT = true}); }, AnswerKind::ErrorAck, 487, "",
       0, std::nullopt, "Failed to parse message"},
      {"plaintext that is no message",
       [&] {
         return inj->Pairwise(kContact, std::string_view("\x0a\x05"
                                                         "ab",
                                                         4));
       },
       AnswerKind::ErrorAck, 491, "", 0, std::nullopt,
       "Error unmarshaling decrypted message from 7601:2@lid in 7601@lid"},
      {"bot payload without its secret",
       [&]() -> base::Result<Node> {
         return fakewa::MessageStanza(kBot, {fakewa::EncNode("msmsg", "\x12\x02iv", 2)},
                                      {.Children = {Node{"meta", {{"target_id", "3EB0AA"}}, {}}}});
       },
       AnswerKind::ErrorAck, 495, "", 0, false, "message secret for 3EB0AA not found"},
      {"msg without a session", [&] { return inj->WithoutSession(kStranger, Text("who am I")); }, AnswerKind::Ack, 0,
       "", 0, false, "Error decrypting message {id} from 7602:1@lid in 7602@lid: failed to decrypt normal message"},
      {"group message without the sender key",
       [&] { return inj->Group(kGroup, kContact, Text("to all"), {}, /*with_skdm=*/false); }, AnswerKind::Ack, 0, "", 0,
       true, "Error decrypting message {id} from 7601:2@lid in 120363001@g.us"},
      {"unavailable placeholder", [&] { return fakewa::Injector::Unavailable(kContact, "view_once"); }, AnswerKind::Ack,
       0, "", 0, true, "Unavailable message {id} from 7601:2@lid in 7601@lid (type: \"view_once\")"},
      {"status that is not a newsletter's",
       [&]() -> base::Result<Node> {
         Node n = fakewa::MessageStanza(kContact, {});
         n.Tag = "status";
         return n;
       },
       AnswerKind::Ack},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto stanza = row.make();
    ASSERT_TRUE(stanza) << stanza.error().What();
    std::string id = Attr(*stanza, "id");
    auto got = inj->PushAndWait(*stanza, row.answer, row.nth);
    ASSERT_TRUE(got) << got.error().What() << "; answers so far: " << ::testing::PrintToString(inj->Answers(id).size());
    if (row.answer == AnswerKind::ErrorAck) {
      EXPECT_EQ(Attr(*got, "error"), std::to_string(row.error));
    }
    if (row.answer == AnswerKind::Receipt) {
      EXPECT_EQ(Attr(*got, "type"), row.receipt_type);
      EXPECT_EQ(Attr(*got, "to"), Attr(*stanza, "from"));
    }
    if (stanza->Tag == "message" && row.answer != AnswerKind::Receipt) {
      EXPECT_EQ(Attr(*got, "type"), "");
    }
    EXPECT_EQ(Handled(id), row.handled);
    auto u = Undecryptable(id);
    if (row.undecryptable) {
      ASSERT_EQ(u.size(), 1u);
      EXPECT_EQ(u[0].IsUnavailable, *row.undecryptable);
    } else {
      EXPECT_TRUE(u.empty());
    }
    if (!row.log.empty()) {
      std::string line = row.log;
      if (auto p = line.find("{id}"); p != std::string::npos) line.replace(p, 4, id);
      EXPECT_TRUE(WaitLog(line)) << line;
    }
    if (row.name == "msg without a session") {
      EXPECT_TRUE(RetryReceiptReached(id));
    }
  }

  // Each stanza got exactly its answers and no other: one each, two for the stanza
  // delivered twice. (Retry receipts are counted apart: they come beside the ack.)
  std::map<std::string, size_t> per_id;
  for (const auto& n : session->Received()) {
    if ((n.Tag == "ack" && (Attr(n, "class") == "message" || Attr(n, "class") == "status")) ||
        (n.Tag == "receipt" && Attr(n, "type") != "retry")) {
      per_id[Attr(n, "id")]++;
    }
  }
  ASSERT_TRUE(last_msg);
  EXPECT_EQ(per_id[Attr(*last_msg, "id")], 2u);
  for (const auto& [id, count] : per_id) {
    if (id != Attr(*last_msg, "id")) {
      EXPECT_EQ(count, 1u) << id;
    }
  }
}

TEST_F(MessageTest, NewsletterPlaintextBecomesAMessageEvent) {
  const JID newsletter = J("120363999@newsletter");
  Node stanza = fakewa::Injector::NewsletterPlaintext(
      newsletter, Text("news"),
      {.Children = {Node{"meta", {{"msg_edit_t", "1700000000123"}, {"original_msg_t", "bad"}}, {}}}});
  std::string id = Attr(stanza, "id");
  ASSERT_TRUE(inj->PushAndWait(stanza, AnswerKind::Ack));
  auto m = rec.Wait<events::Message>();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Info.ID, id);
  EXPECT_EQ(m->Info.Chat, newsletter);
  ASSERT_TRUE(m->Message);
  EXPECT_EQ(m->Message->conversation(), "news");
  ASSERT_TRUE(m->NewsletterMeta);
  EXPECT_EQ(base::UnixMilli(m->NewsletterMeta->EditTS), 1700000000123);
  EXPECT_EQ(m->NewsletterMeta->OriginalTS, base::Time{});
  EXPECT_EQ(inj->Answers(id).size(), 1u);
}

// Every pairwise enc the fake builds carries the attributes a test asks for (a sender
// key's "skmsg" does not: it is no pairwise enc), and the client reads them off a
// message it cannot decrypt: "hide" reaches its undecryptable-message event.
TEST_F(MessageTest, InjectedPairwiseEncsCarryTheRequestedAttributes) {
  const fakewa::StanzaOptions hide{.EncAttrs = {{"decrypt-fail", "hide"}}};
  struct Row {
    std::string name;
    std::function<base::Result<Node>()> make;
  };
  std::vector<Row> rows{
      {"pairwise", [&] { return inj->Pairwise(kContact, Text("one"), hide); }},
      {"group", [&] { return inj->Group(kGroup, kContact, Text("two"), hide); }},
      {"sender key", [&] { return inj->SenderKey(kGroup, kContact, hide); }},
      {"without a session", [&] { return inj->WithoutSession(kStranger, Text("three"), hide); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto stanza = row.make();
    ASSERT_TRUE(stanza) << stanza.error().What();
    size_t pairwise = 0;
    for (const auto& enc : stanza->GetChildrenByTag("enc")) {
      if (Attr(enc, "type") == "skmsg") {
        EXPECT_FALSE(enc.Attrs.contains("decrypt-fail"));
        continue;
      }
      pairwise++;
      EXPECT_EQ(Attr(enc, "decrypt-fail"), "hide");
    }
    EXPECT_EQ(pairwise, 1u);
  }

  auto stanza = inj->WithoutSession(kStranger, Text("hidden"), hide);
  ASSERT_TRUE(stanza) << stanza.error().What();
  std::string id = Attr(*stanza, "id");
  ASSERT_TRUE(inj->PushAndWait(*stanza, AnswerKind::Ack));
  auto u = Undecryptable(id);
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].DecryptFailMode.String(), events::DecryptFailHide.String());
}

// Receipts are written from tasks of their own, many at once: every one must reach
// the server, none may be lost to another writer holding the socket.
TEST_F(MessageTest, ABurstOfMessagesIsAnsweredInFull) {
  auto first = inj->Pairwise(kContact, Text("hello"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(inj->PushAndWait(*first, AnswerKind::Receipt));
  ClientWritesTo(kContact);
  std::vector<Node> burst;
  for (int i = 0; i < 100; i++) {
    auto n = inj->Pairwise(kContact, Text("invoice " + std::to_string(i)));
    ASSERT_TRUE(n) << n.error().What();
    burst.push_back(std::move(*n));
  }
  for (const auto& n : burst) ASSERT_TRUE(inj->Push(n));
  for (const auto& n : burst) {
    auto got = inj->WaitAnswer(Attr(n, "id"), AnswerKind::Receipt);
    EXPECT_TRUE(got) << Attr(n, "id") << ": " << got.error().What();
  }
  EXPECT_EQ(LogCount("Failed to send receipt"), 0u);
}

// A contact first known by its phone number moves to its LID: the session the
// client built under the phone number is moved there, and later messages decrypt
// under the LID whether or not the stanza names it.
TEST_F(MessageTest, PhoneNumberSenderMovesToItsLID) {
  const JID lid_dev = J("7700:3@lid");
  const JID pn_dev = J("917700:3@s.whatsapp.net");
  inj->AddDevice(lid_dev);
  auto sessions = device->Sessions();
  auto has_session = [&](const JID& j) {
    auto s = sessions->GetSession(ctx, store::NewSignalAddress(j).String());
    return s && s->has_value();
  };

  auto first = inj->Pairwise(lid_dev, Text("one"), {.From = pn_dev});
  ASSERT_TRUE(first);
  ASSERT_TRUE(inj->PushAndWait(*first, AnswerKind::Receipt));
  EXPECT_TRUE(WaitLog("No LID found for 917700:3@s.whatsapp.net"));
  EXPECT_TRUE(has_session(pn_dev));
  EXPECT_FALSE(has_session(lid_dev));

  auto second = inj->Pairwise(lid_dev, Text("two"), {.From = pn_dev, .Attrs = {{"sender_lid", J("7700@lid")}}});
  ASSERT_TRUE(second);
  ASSERT_TRUE(inj->PushAndWait(*second, AnswerKind::Receipt));
  EXPECT_TRUE(has_session(lid_dev));
  EXPECT_FALSE(has_session(pn_dev));
  auto mapped = device->LIDs()->GetLIDForPN(ctx, pn_dev);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, lid_dev);

  // The stanza names only the phone number now; the stored mapping finds the LID.
  auto third = inj->Pairwise(lid_dev, Text("three"), {.From = pn_dev});
  ASSERT_TRUE(third);
  ASSERT_TRUE(inj->PushAndWait(*third, AnswerKind::Receipt));
  EXPECT_EQ(LogCount("No LID found for"), 1u);
  for (const auto* n : {&*first, &*second, &*third}) {
    std::string id = Attr(*n, "id");
    EXPECT_EQ(Handled(id), 1u) << id;
    EXPECT_TRUE(Undecryptable(id).empty()) << id;
  }
}

// A member's sender key arrives in a pairwise message (with the group message in the
// same stanza, or in a stanza of its own before it); from then on the member's group
// messages decrypt with it. Each message becomes one event in the group's name and is
// confirmed with a delivery receipt to the group naming the member.
TEST_F(MessageTest, AGroupMessageDecryptsWithTheDistributedSenderKey) {
  const JID second_member = J("7603:1@lid");
  inj->AddDevice(second_member);
  struct Row {
    std::string name;
    JID member;
    std::function<base::Result<std::vector<Node>>(const E2EMessage&)> make;  // the last stanza holds the text
  };
  std::vector<Row> rows{
      {"key and message in one stanza", kContact,
       [&](const E2EMessage& m) -> base::Result<std::vector<Node>> {
         auto n = inj->Group(kGroup, kContact, m);
         if (!n) return base::Fail(n.error());
         return std::vector<Node>{*n};
       }},
      {"the same member's next message without the key", kContact,
       [&](const E2EMessage& m) -> base::Result<std::vector<Node>> {
         auto n = inj->Group(kGroup, kContact, m, {}, /*with_skdm=*/false);
         if (!n) return base::Fail(n.error());
         return std::vector<Node>{*n};
       }},
      {"key in a stanza of its own, message after", second_member,
       [&](const E2EMessage& m) -> base::Result<std::vector<Node>> {
         auto key = inj->SenderKey(kGroup, second_member);
         if (!key) return base::Fail(key.error());
         auto n = inj->Group(kGroup, second_member, m, {}, /*with_skdm=*/false);
         if (!n) return base::Fail(n.error());
         return std::vector<Node>{*key, *n};
       }},
  };
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = "group text " + std::to_string(++i);
    auto stanzas = row.make(Text(text));
    ASSERT_TRUE(stanzas) << stanzas.error().What();
    for (const Node& stanza : *stanzas) {
      std::string id = Attr(stanza, "id");
      auto got = inj->PushAndWait(stanza, AnswerKind::Receipt);
      ASSERT_TRUE(got) << got.error().What() << "; answers: " << inj->Answers(id).size();
      EXPECT_EQ(Attr(*got, "type"), "inactive");
      EXPECT_EQ(Attr(*got, "to"), kGroup.String());
      EXPECT_EQ(Attr(*got, "participant"), row.member.String());
      EXPECT_TRUE(Undecryptable(id).empty());
    }
    const std::string id = Attr(stanzas->back(), "id");
    auto found = rec.WaitFor([&](const Event& e) {
      const auto* m = e.As<events::Message>();
      return m && m->Info.ID == id && m->Message && m->Message->conversation() == text;
    });
    ASSERT_GE(found, 0) << "no message event with the text";
    std::vector<events::Message> with_text;
    for (const auto& e : rec.Snapshot()) {
      const auto* m = e.As<events::Message>();
      if (m && m->Message && m->Message->conversation() == text) with_text.push_back(*m);
    }
    ASSERT_EQ(with_text.size(), 1u);
    const auto& info = with_text[0].Info;
    EXPECT_EQ(info.Chat, kGroup);
    EXPECT_EQ(info.Sender, row.member);
    EXPECT_TRUE(info.IsGroup);
    EXPECT_FALSE(info.IsFromMe);
    EXPECT_EQ(info.Type, "text");
    for (const Node& stanza : *stanzas) EXPECT_EQ(inj->Answers(Attr(stanza, "id")).size(), 1u);
  }
  EXPECT_EQ(LogCount("Failed to process sender key distribution"), 0u);
  EXPECT_EQ(LogCount("Error decrypting message"), 0u);
}

// A LID store that fails in the worst way, once, when armed: it throws.
class ThrowingLIDs : public store::LIDStore {
 public:
  explicit ThrowingLIDs(std::shared_ptr<store::LIDStore> inner) : inner_(std::move(inner)) {}
  // fault throws; the next phone-number lookup runs it, once.
  void Arm(std::function<void()> fault) {
    base::MutexLock g(mu_);
    arm_ = std::move(fault);
  }

  base::Result<JID> GetLIDForPN(const store::Ctx& ctx, const JID& pn) override {
    std::function<void()> fire;
    {
      base::MutexLock g(mu_);
      fire = std::exchange(arm_, nullptr);
    }
    if (fire) fire();
    return inner_->GetLIDForPN(ctx, pn);
  }
  base::Result<std::unordered_map<JID, JID>> GetManyLIDsForPNs(const store::Ctx& ctx,
                                                               const std::vector<JID>& pns) override {
    return inner_->GetManyLIDsForPNs(ctx, pns);
  }
  base::Result<JID> GetPNForLID(const store::Ctx& ctx, const JID& lid) override {
    return inner_->GetPNForLID(ctx, lid);
  }
  base::Status PutLIDMapping(const store::Ctx& ctx, const JID& lid, const JID& pn) override {
    return inner_->PutLIDMapping(ctx, lid, pn);
  }
  base::Status PutManyLIDMappings(const store::Ctx& ctx, const std::vector<store::LIDMapping>& m) override {
    return inner_->PutManyLIDMappings(ctx, m);
  }

 private:
  base::Mutex mu_;
  std::function<void()> arm_ GUARDED_BY(mu_);
  std::shared_ptr<store::LIDStore> inner_;
};

// A fault inside decryption (here a store that throws while the sender's LID is looked
// up) is caught, logged with the message id, and the stanza is acknowledged once, so
// that the server does not deliver it forever; the next stanza is handled as usual.
TEST_F(MessageTest, AFaultWhileDecryptingIsLoggedAndTheStanzaAcknowledgedOnce) {
  auto lids = std::make_shared<ThrowingLIDs>(device->LIDs());
  device->SetLIDs(lids);
  const JID pn_sender = J("917609:2@s.whatsapp.net");
  struct Row {
    std::string name;
    std::function<void()> fault;
    std::string want;
  };
  std::vector<Row> rows{
      {"an exception", [] { throw std::runtime_error("lid table is corrupt"); }, "lid table is corrupt"},
      {"a thrown value of another kind", [] { throw 42; }, "unknown exception"},
  };
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    lids->Arm(row.fault);
    Node stanza = fakewa::MessageStanza(pn_sender, {fakewa::EncNode("msg", "ciphertext never read")});
    std::string id = Attr(stanza, "id");
    auto got = inj->PushAndWait(stanza, AnswerKind::Ack);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_TRUE(WaitLog("Message decryption for " + id + " panicked: " + row.want));
    // The handler queue goes on: a contact's message right after is decrypted and confirmed.
    auto next = inj->Pairwise(kContact, Text("after the fault " + std::to_string(++i)));
    ASSERT_TRUE(next) << next.error().What();
    ASSERT_TRUE(inj->PushAndWait(*next, AnswerKind::Receipt));
    EXPECT_EQ(Handled(Attr(*next, "id")), 1u);
    // By now the faulty stanza has had every answer it will get: exactly the one ack.
    auto answers = inj->Answers(id);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].Attrs.contains("error"));
    EXPECT_EQ(Handled(id), 0u);
    EXPECT_TRUE(Undecryptable(id).empty());
  }
  EXPECT_EQ(LogCount("panicked"), 2u);
}

}  // namespace message_test
}  // namespace corvimbel
