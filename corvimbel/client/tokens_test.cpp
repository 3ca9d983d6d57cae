// Privacy-token arithmetic and storage, the token issue request, cs tokens, the NCT
// salt, message-secret keys, bot replies, WASA encryption, and the acknowledgement
// modes on a connection to the fake server.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/encoding.h"
#include "corvimbel/client/msgsecret.h"
#include "corvimbel/client/privacytoken.h"
#include "corvimbel/client/reportingtoken.h"
#include "corvimbel/sqlstore/sqlstore_testutil.h"
#include "corvimbel/util/gcmutil/gcmutil.h"
#include "corvimbel/util/hkdfutil/hkdfutil.h"
#include "testing/clienttest/client_seam.h"
#include "testing/clienttest/client_testutil.h"
#include "testing/clienttest/message_testpeer.h"
#include "testing/fakewa/test_values.h"
#include "testing/fakewa/wa.h"
#include "testing/testenv/testenv.h"
#include "testing/testenv/wait.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace corvimbel {
namespace tokens_test {

namespace fakewa = velqor::testing::fakewa;
using binary::Node;
using namespace std::chrono_literals;

types::JID J(const char* s) { return *types::ParseJID(s); }
base::Time Unix(int64_t s) { return base::Time{} + std::chrono::seconds(s); }

constexpr int64_t kWeek = 604800;
constexpr int64_t kBucket = 2900;  // a bucket in 2025
const base::Time kNow = Unix(kBucket * kWeek + 1000);

TEST(PrivacyTokenArithmetic, BucketsAndCutoff) {
  base::Time cutoff = currentTCTokenCutoffTimestamp(kNow);
  EXPECT_EQ(cutoff, Unix((kBucket - 3) * kWeek));
  EXPECT_FALSE(isTCTokenExpired(cutoff, kNow));
  EXPECT_TRUE(isTCTokenExpired(cutoff - 1s, kNow));
  EXPECT_TRUE(isTCTokenExpired(base::Time{}, kNow));
  EXPECT_FALSE(isTCTokenExpired(kNow, kNow));

  EXPECT_TRUE(shouldSendNewTCToken(base::Time{}, kNow));
  EXPECT_FALSE(shouldSendNewTCToken(Unix(kBucket * kWeek), kNow));
  EXPECT_FALSE(shouldSendNewTCToken(kNow, Unix((kBucket + 1) * kWeek - 1)));
  EXPECT_TRUE(shouldSendNewTCToken(kNow, Unix((kBucket + 1) * kWeek)));
  EXPECT_TRUE(shouldSendNewTCToken(Unix(kBucket * kWeek - 1), kNow));
}

TEST(PrivacyTokenArithmetic, EligibleAddresses) {
  struct Case {
    const char* jid;
    bool ok;
  };
  const Case cases[] = {{"5551234@s.whatsapp.net", true},
                        {"5551234:3@s.whatsapp.net", true},
                        {"777@lid", true},
                        {"0@s.whatsapp.net", false},
                        {"1-2@g.us", false},
                        {"1@bot", false},
                        {"13135550002@s.whatsapp.net", false},
                        {"1@newsletter", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(shouldSendTCTokenInChatAction(J(c.jid)), c.ok) << c.jid;
    EXPECT_EQ(shouldSendCsToken(J(c.jid)), c.ok) << c.jid;
  }
}

TEST(PrivacyTokenArithmetic, IssueRequestContent) {
  Node n = buildPrivacyTokenIssueNode(J("5551234.1:3@s.whatsapp.net"), Unix(1700000123));
  EXPECT_EQ(
      n,
      (Node{"tokens",
            {},
            std::vector<Node>{Node{
                "token",
                binary::Attrs{{"jid", J("5551234@s.whatsapp.net")}, {"t", "1700000123"}, {"type", "trusted_contact"}},
                {}}}}));
}

class TokenTest : public clienttest::ClientFixture {
 protected:
  sqlstore::testutil::Linked linked = sqlstore::testutil::OpenLinked(dir.path / "s.db", "1234567:5@s.whatsapp.net");
  std::unique_ptr<MessageTestPeer> peer;
  base::Context ctx = base::Context::Background();

  TokenTest() { clock = std::make_shared<ManualClock>(kNow); }
  // Most cases need no connection: the client is made before any server runs.
  ClientOptions Options() {
    if (server) return BaseOptions();
    ClientOptions o;
    o.Clock = clock;
    o.Log = log::FromBase(base::Logger(sink, base::Level::Debug));
    return o;
  }
  void SetUp() override { MakeClient(); }
  void MakeClient() {
    client = Client::NewClient(linked.device, Options());
    peer = std::make_unique<MessageTestPeer>(*client);
  }
  void Connect() {
    StartServer();
    peer.reset();
    client.reset();
    MakeClient();
    ASSERT_TRUE(client->ConnectContext(ctx));
    ASSERT_TRUE(client->WaitForConnection(testenv::kWait));
  }
  void TearDown() override {
    peer.reset();
    ClientFixture::TearDown();
  }
  std::shared_ptr<store::PrivacyTokenStore> Tokens() { return linked.device->PrivacyTokens(); }
  std::optional<store::PrivacyToken> Row(const char* jid) { return *Tokens()->GetPrivacyToken(ctx, J(jid)); }
};

TEST_F(TokenTest, EnsureFindsTheTokenUnderTheKnownLID) {
  ASSERT_TRUE(linked.device->LIDs()->PutLIDMapping(ctx, J("777@lid"), J("5551234@s.whatsapp.net")));
  base::Time sent = kNow - 48h;
  ASSERT_TRUE(Tokens()->PutPrivacyTokens(ctx, {{J("777@lid"), "tok", kNow - 24h, sent}}));
  auto t = peer->ensureTCToken(ctx, J("5551234:3@s.whatsapp.net"));
  ASSERT_TRUE(t) << t.error().What();
  ASSERT_TRUE(*t);
  EXPECT_EQ(**t, "tok");
  EXPECT_EQ(peer->getTCTokenSenderTS(J("777@lid")), sent);

  // An empty token gives none but still teaches the issue time; an expired one gives none.
  ASSERT_TRUE(Tokens()->PutPrivacyTokens(
      ctx, {{J("888@lid"), "", kNow, kNow - 1h}, {J("999@lid"), "old", currentTCTokenCutoffTimestamp(kNow) - 1s, {}}}));
  auto empty = peer->ensureTCToken(ctx, J("888@lid"));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  EXPECT_EQ(peer->getTCTokenSenderTS(J("888@lid")), kNow - 1h);
  auto expired = peer->ensureTCToken(ctx, J("999@lid"));
  ASSERT_TRUE(expired);
  EXPECT_FALSE(*expired);
  EXPECT_EQ(peer->getTCTokenSenderTS(J("999@lid")), base::Time{});
  peer->joinStoreTasks();

  linked.device->SetID(std::nullopt);
  auto nojid = peer->ensureTCToken(ctx, J("777@lid"));
  ASSERT_FALSE(nojid);
  EXPECT_EQ(nojid.error().What(), "the store doesn't contain a device JID");
}

TEST_F(TokenTest, SenderTimesKeepTheFirstAndAreSweptWeekly) {
  types::JID a = J("1@lid"), b = J("2@lid");
  EXPECT_FALSE(peer->validateAndSetTCTokenSenderTS(a, currentTCTokenCutoffTimestamp(kNow) - 1s));
  EXPECT_FALSE(peer->validateAndSetTCTokenSenderTS(a, base::Time{}));
  EXPECT_TRUE(peer->validateAndSetTCTokenSenderTS(a, kNow - 1h));
  EXPECT_TRUE(peer->validateAndSetTCTokenSenderTS(a, kNow));
  EXPECT_EQ(peer->getTCTokenSenderTS(J("1:4@lid")), kNow - 1h);
  peer->setTCTokenSenderTS(b, kNow);
  EXPECT_EQ(peer->senderTSCount(), 2u);
  // Four weeks on, a's time is past the cutoff; the sweep (at most weekly) drops it.
  clock->Advance(std::chrono::seconds(4 * kWeek));
  peer->setTCTokenSenderTS(J("3@lid"), clock->Now());
  EXPECT_EQ(peer->senderTSCount(), 1u);
}

TEST_F(TokenTest, PruneRunsAtMostOnceADay) {
  base::Time old = currentTCTokenCutoffTimestamp(kNow) - 1s;
  ASSERT_TRUE(Tokens()->PutPrivacyTokens(ctx, {{J("1@lid"), "t", old, {}}, {J("2@lid"), "t", kNow, {}}}));
  peer->deleteExpiredPrivacyTokens();
  peer->joinStoreTasks();
  EXPECT_FALSE(Row("1@lid"));
  EXPECT_TRUE(Row("2@lid"));
  EXPECT_EQ(LogCount("Removed 1 expired tctokens from DB"), 1u);

  ASSERT_TRUE(Tokens()->PutPrivacyTokens(ctx, {{J("3@lid"), "t", old, {}}}));
  clock->Advance(23h);
  peer->deleteExpiredPrivacyTokens();
  peer->joinStoreTasks();
  EXPECT_TRUE(Row("3@lid"));
  clock->Advance(1h);
  peer->deleteExpiredPrivacyTokens();
  peer->joinStoreTasks();
  EXPECT_FALSE(Row("3@lid"));
  EXPECT_FALSE(peer->pruneRunning());
}

TEST_F(TokenTest, CsTokenIsTheSaltedHMACOfTheLID) {
  EXPECT_FALSE(peer->generateCsToken(ctx, J("777@lid")));  // no salt yet
  ASSERT_TRUE(peer->storeNCTSalt(ctx, "salt-bytes"));
  ASSERT_TRUE(peer->storeNCTSalt(ctx, ""));  // ignored
  ASSERT_TRUE(linked.device->LIDs()->PutLIDMapping(ctx, J("777@lid"), J("5551234@s.whatsapp.net")));
  auto direct = peer->generateCsToken(ctx, J("777:2@lid"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->size(), 32u);
  EXPECT_EQ(*direct, computeCsToken("salt-bytes", J("777@lid")));
  EXPECT_EQ(peer->generateCsToken(ctx, J("5551234:1@s.whatsapp.net")), direct);
  for (const char* none : {"0@s.whatsapp.net", "1@bot", "1-2@g.us", "4445555@s.whatsapp.net"}) {
    EXPECT_FALSE(peer->generateCsToken(ctx, J(none))) << none;
  }
  ASSERT_TRUE(peer->clearNCTSalt(ctx));
  EXPECT_FALSE(peer->generateCsToken(ctx, J("777@lid")));
  EXPECT_EQ(LogCount("Stored new NCT salt"), 1u);
  EXPECT_EQ(LogCount("Clearing NCT salt"), 1u);
}

TEST_F(TokenTest, IssueSendsTheRequestAndPersistsTheTime) {
  Connect();
  server->OnIQ("privacy", "set", [](fakewa::Session&, const Node& iq) { return fakewa::ResultFor(iq); });
  ASSERT_TRUE(Tokens()->PutPrivacyTokens(ctx, {{J("777@lid"), "tok", kNow, {}}}));
  base::Time ts = kNow - 10s;
  peer->issuePrivacyTokenAndSave(J("777:3@lid"), ts);
  peer->joinStoreTasks();
  auto iq = server->WaitSession(0)->WaitFor(
      [](const Node& n) { return n.Tag == "iq" && n.AttrGetter().OptionalString("xmlns") == "privacy"; });
  ASSERT_TRUE(iq);
  EXPECT_EQ(iq->Attrs.at("type").Text(), "set");
  EXPECT_EQ(iq->Attrs.at("to").Text(), "s.whatsapp.net");
  ASSERT_EQ(iq->GetChildren().size(), 1u);
  EXPECT_EQ(iq->GetChildren()[0], buildPrivacyTokenIssueNode(J("777@lid"), ts));
  EXPECT_EQ(peer->getTCTokenSenderTS(J("777@lid")), ts);
  EXPECT_EQ(Row("777@lid")->SenderTimestamp, ts);
}

// An issue still waiting for its answer is cancelled and joined by Disconnect, so the
// session database can be closed right after.
TEST_F(TokenTest, DisconnectEndsAPendingIssue) {
  Connect();
  server->DropIQ("privacy", "set");
  peer->issuePrivacyTokenAndSave(J("777@lid"), kNow);
  ASSERT_TRUE(server->WaitSession(0)->WaitFor(
      [](const Node& n) { return n.Tag == "iq" && n.AttrGetter().OptionalString("xmlns") == "privacy"; }));
  client->Disconnect();
  EXPECT_EQ(LogCount("Failed to issue privacy token for 777@lid: "), 1u);
  EXPECT_EQ(peer->getTCTokenSenderTS(J("777@lid")), base::Time{});
}

TEST_F(TokenTest, AcknowledgementModes) {
  Connect();
  auto session = server->WaitSession(0);
  auto acked = [&](const std::string& id) {
    return session->WaitFor([id](const Node& n) { return n.Tag == "ack" && n.AttrGetter().OptionalString("id") == id; },
                            testenv::kWait);
  };
  Node a{"notification", binary::Attrs{{"id", "A"}, {"from", "s.whatsapp.net"}, {"type", "encrypt"}}, {}};
  auto fn = peer->maybeDeferredAck(ctx, a);  // asynchronous: sent at once
  ASSERT_TRUE(acked("A"));
  fn(false);

  ClientSeam::Options(*client).SynchronousAck = true;
  Node b{"receipt", binary::Attrs{{"id", "B"}, {"from", J("1@s.whatsapp.net")}}, {}};
  bool cancelled = true;
  peer->maybeDeferredAck(ctx, b)(cancelled);
  EXPECT_EQ(LogCount("Not sending ack for node ctx_err=<nil> cancelled=true node_tag=receipt"), 1u);
  Node c{"receipt", binary::Attrs{{"id", "C"}, {"from", J("1@s.whatsapp.net")}}, {}};
  peer->maybeDeferredAck(ctx, c)(false);
  ASSERT_TRUE(acked("C"));
  bool ran = false;
  peer->backgroundIfAsyncAck([&] { ran = true; });
  EXPECT_TRUE(ran);  // inline in synchronous mode
  for (const auto& n : session->Received()) EXPECT_NE(n.AttrGetter().OptionalString("id"), "B");

  ASSERT_TRUE(peer->SendProtocolMessageReceipt(ctx, "", types::ReceiptTypeHistorySync));
  ASSERT_TRUE(peer->SendProtocolMessageReceipt(ctx, "P", types::ReceiptTypePeerMsg));
  auto pr = session->WaitFor([](const Node& n) { return n.Tag == "receipt"; });
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->Attrs, (binary::Attrs{{"id", "P"}, {"type", "peer_msg"}, {"to", J("1234567@s.whatsapp.net")}}));
}

// ---- message secrets ----

std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  return out;
}
std::string HexOnly(const std::string& s) {
  std::string out;
  for (char ch : s)
    if (std::isxdigit(static_cast<unsigned char>(ch))) out.push_back(static_cast<char>(std::tolower(ch)));
  return out;
}

// The key and the token against the openssl command line's HKDF and HMAC: their output
// is kept here, so that every system checks against it; where the command is at hand
// it is asked again and must still agree (it prints nothing where it is missing).
TEST(MessageSecret, KeyDerivationMatchesOpenSSL) {
  const std::string openssl_key = "2a4ad737b80eb38fcc9f0c25bb0516e371148d0f75714aeddf6491980528ae8a";
  const std::string openssl_mac = "8e0bb6ddf157beeba71e4274bec999245e7bdb8da4649a1c74c2dfe772ffc8ac";
  std::string secret(32, '\x42');
  types::JID mod = J("2222:1@s.whatsapp.net"), sender = J("1111.1:7@lid");
  MsgSecretKey k = generateMsgSecretKey("Report Token", mod, "MSGID", sender, secret);
  EXPECT_TRUE(k.AdditionalData.empty());
  EXPECT_EQ(base::HexEncode(k.Key), openssl_key);
  std::string info = "MSGID1111@lid2222@s.whatsapp.netReport Token";
  std::string kdf =
      RunCommand("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:" + base::HexEncode(secret) +
                 " -kdfopt hexinfo:" + base::HexEncode(info) + " HKDF 2>/dev/null");
  if (!kdf.empty()) {
    EXPECT_EQ(HexOnly(kdf), openssl_key);
  }

  for (const char* uc : {"", "Poll Vote", "Event Response"}) {
    EXPECT_EQ(generateMsgSecretKey(uc, mod, "MSGID", sender, secret).AdditionalData,
              std::string("MSGID\0", 6) + "2222@s.whatsapp.net")
        << uc;
  }

  // The reporting token is the first 16 bytes of HMAC-SHA256 under that key.
  WAWebProtobufsE2E::Message m;
  m.set_conversation("the invoice");
  std::string content = getReportingToken(m.SerializeAsString());
  unsigned char ours[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), k.Key.data(), 32, reinterpret_cast<const unsigned char*>(content.data()), content.size(), ours,
       &n);
  EXPECT_EQ(base::HexEncode(std::string(reinterpret_cast<char*>(ours), 16)), openssl_mac.substr(0, 32));
  auto path = std::filesystem::temp_directory_path() / ("rt-" + std::to_string(testenv::Pid()));
  { std::ofstream(path, std::ios::binary) << content; }
  std::string mac = RunCommand("openssl mac -digest SHA256 -macopt hexkey:" + base::HexEncode(k.Key) + " -in " +
                               path.string() + " HMAC 2>/dev/null");
  std::filesystem::remove(path);
  if (!mac.empty()) {
    EXPECT_EQ(HexOnly(mac), openssl_mac);
  }
}

std::span<const uint8_t> S(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST_F(TokenTest, BotReplyDecryptsWithItsAdditionalData) {
  std::string secret(32, '\x07');
  types::MessageInfo info;
  info.Sender = J("1807055946647697@bot");
  types::JID target_sender = J("1234567@s.whatsapp.net");
  std::string bot_secret = util::hkdfutil::SHA256(secret, "", "Bot Message", 32);
  std::string key = util::hkdfutil::SHA256(bot_secret, "", "T1" + target_sender.String() + info.Sender.String(), 32);
  std::string nonce(12, '\x01');
  std::string ad = std::string("T1\0", 3) + info.Sender.String();
  auto sealed = util::gcmutil::Encrypt(S(key), S(nonce), S("bot says hi"), S(ad));
  ASSERT_TRUE(sealed);
  MessageTestPeer::messageEncryptedSecret ms{nonce, std::string(sealed->begin(), sealed->end())};
  auto pt = peer->decryptBotMessage(secret, ms, info, "T1", target_sender);
  ASSERT_TRUE(pt) << pt.error().What();
  EXPECT_EQ(*pt, "bot says hi");

  auto other = util::gcmutil::Encrypt(S(key), S(nonce), S("bot says hi"), S("other"));
  MessageTestPeer::messageEncryptedSecret bad{nonce, std::string(other->begin(), other->end())};
  auto refused = peer->decryptBotMessage(secret, bad, info, "T1", target_sender);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().What().starts_with("failed to decrypt secret message: ")) << refused.error().What();
  MessageTestPeer::messageEncryptedSecret short_nonce{"abc", ms.EncPayload};
  EXPECT_FALSE(peer->decryptBotMessage(secret, short_nonce, info, "T1", target_sender));
}

TEST_F(TokenTest, WASAEncryptionUsesTheChatRootSecret) {
  types::JID to = J("1807055946647697@bot");
  WAWebProtobufsE2E::Message m;
  m.mutable_documentwithcaptionmessage()->mutable_message()->mutable_documentmessage()->set_caption("hi");
  auto none = peer->encryptWASAMessage("ID1", m, to);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "no active WASA root secret for 1807055946647697@bot");

  ASSERT_TRUE(linked.device->ChatSettings()->PutWASARootSecretID(ctx, to, "ROOT"));
  EXPECT_EQ(peer->encryptWASAMessage("ID1", m, to).error().What(), "own LID not available for WASA message");
  linked.device->SetLID(J("42:5@lid"));
  EXPECT_EQ(peer->encryptWASAMessage("ID1", m, to).error().What(), "invalid WASA root secret for 1807055946647697@bot");
  std::string root(32, '\x09');
  ASSERT_TRUE(linked.device->MsgSecrets()->PutMessageSecret(ctx, to, J("42@lid"), "ROOT", root));

  auto out = peer->encryptWASAMessage("ID1", m, to);
  ASSERT_TRUE(out) << out.error().What();
  WAWebProtobufsE2E::Message wrapped;
  ASSERT_TRUE(wrapped.ParseFromString(*out));
  const auto& sem = wrapped.secretencryptedmessage();
  EXPECT_EQ(sem.targetmessagekey().remotejid(), to.String());
  EXPECT_TRUE(sem.targetmessagekey().fromme());
  EXPECT_EQ(sem.targetmessagekey().id(), "ROOT");
  ASSERT_EQ(sem.enciv().size(), 12u);
  std::string k1 = util::hkdfutil::SHA256(root, "", "Bot Message", 32);
  std::string key = util::hkdfutil::SHA256(k1, "", "ID1" + std::string("42@lid") + to.String(), 32);
  auto plain =
      util::gcmutil::Decrypt(S(key), S(sem.enciv()), S(sem.encpayload()), S(std::string("ID1\0", 4) + "42@lid"));
  ASSERT_TRUE(plain);
  WAWebProtobufsE2E::Message inner;
  ASSERT_TRUE(inner.ParseFromString(std::string(plain->begin(), plain->end())));
  EXPECT_EQ(inner.documentmessage().caption(), "hi");
  EXPECT_FALSE(inner.has_documentwithcaptionmessage());
  EXPECT_TRUE(inner.messagecontextinfo().botmetadata().has_capabilitymetadata());

  WAWebProtobufsE2E::Message welcome;
  welcome.mutable_protocolmessage()->set_type(WAWebProtobufsE2E::ProtocolMessage::REQUEST_WELCOME_MESSAGE);
  EXPECT_EQ(*peer->encryptWASAMessage("ID2", welcome, to), welcome.SerializeAsString());
}

}  // namespace tokens_test
}  // namespace corvimbel
