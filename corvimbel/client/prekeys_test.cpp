/*
 * Checks the pre-key codec on hand-built nodes, then the fetch path against a fake server. KeyNode
 * and UserNode build the input and can leave parts out, so that a bad case differs from a good
 * node in one place. The codec tests need no connection; the last test links and logs in a client
 * first, because Fetch sends its query through it.
 */
#include "testing/clienttest/login_testutil.h"

namespace corvimbel {
namespace {

using namespace logintest;

binary::Bytes Fill(size_t n, uint8_t v) { return binary::Bytes(n, v); }

// An absent id or value, passed as {}, leaves the child out altogether, while a string gives a
// child with the wrong kind of content; the decoder reports the two differently.
Node KeyNode(std::string tag, binary::Value id, binary::Value value, std::optional<binary::Value> sig = std::nullopt) {
  std::vector<Node> c;
  if (!id.IsAbsent()) c.push_back(Node{"id", {}, std::move(id)});
  if (!value.IsAbsent()) c.push_back(Node{"value", {}, std::move(value)});
  if (sig) c.push_back(Node{"signature", {}, std::move(*sig)});
  return Node{std::move(tag), {}, std::move(c)};
}

TEST(PreKeyCodecTest, KeysTravelWithThreeByteIds) {
  // 16777217 is 0x1000001, whose top byte doesn't fit in three bytes, so the node carries 0, 0, 1
  // and the id comes back as 1.
  keys::PreKey k = keys::NewPreKey(16777217);
  Node n = preKeyToNode(k);
  EXPECT_EQ(n.Tag, "key");
  ASSERT_EQ(n.GetChildren().size(), 2u);
  EXPECT_EQ(*n.GetChildByTag("id").Content.AsBytes(), (binary::Bytes{0, 0, 1}));
  auto back = nodeToPreKey(n);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->KeyID, 1u);
  EXPECT_EQ(back->Pub, k.Pub);
  EXPECT_FALSE(back->Signature);

  // Three different bytes, so that a mix-up in the byte order would show.
  keys::PreKey s = keys::NewKeyPair().CreateSignedPreKey(0x010203);
  Node sn = preKeyToNode(s);
  EXPECT_EQ(sn.Tag, "skey");
  auto sback = nodeToPreKey(sn);
  ASSERT_TRUE(sback);
  EXPECT_EQ(sback->KeyID, 0x010203u);
  EXPECT_EQ(sback->Signature, s.Signature);
  // A "key" never yields a signature.
  sn.Tag = "key";
  // The signature child is still in the node; only the tag has changed.
  EXPECT_FALSE(nodeToPreKey(sn)->Signature);
  EXPECT_EQ(preKeysToNodes({k, s}).size(), 2u);
}

TEST(PreKeyCodecTest, MalformedKeysNameWhatIsWrong) {
  struct Row {
    Node node;
    std::string error;
  };
  // The parts are decoded in the order id, value, signature, stopping at the first error, so
  // whatever comes before the broken part of a row has to be good.
  std::vector<Row> rows = {
      {KeyNode("key", {}, Fill(32, 1)), "prekey node doesn't contain ID tag"},
      {KeyNode("key", "abc", Fill(32, 1)), "prekey ID has unexpected content (string)"},
      {KeyNode("key", Fill(4, 0), Fill(32, 1)), "prekey ID has unexpected number of bytes (4, expected 3)"},
      {KeyNode("key", Fill(3, 0), {}), "prekey node doesn't contain value tag"},
      {KeyNode("key", Fill(3, 0), "v"), "prekey value has unexpected content (string)"},
      {KeyNode("key", Fill(3, 0), Fill(31, 1)), "prekey value has unexpected number of bytes (31, expected 32)"},
      {KeyNode("skey", Fill(3, 0), Fill(32, 1)), "prekey node doesn't contain signature tag"},
      {KeyNode("skey", Fill(3, 0), Fill(32, 1), binary::Value("s")),
       "prekey signature has unexpected content (string)"},
      {KeyNode("skey", Fill(3, 0), Fill(32, 1), binary::Value(Fill(63, 2))),
       "prekey signature has unexpected number of bytes (63, expected 64)"},
  };
  for (const auto& r : rows) {
    auto k = nodeToPreKey(r.node);
    // ASSERT ends the test at a row that decodes, since error() below needs a failed result; the
    // message tells which row it was.
    ASSERT_FALSE(k) << r.error;
    EXPECT_EQ(k.error().What(), r.error);
  }
}

// Puts the same keys either under "keys" or beside "registration", which is why the two shapes can
// be compared for equality.
Node UserNode(bool wrap, bool with_key, bool with_skey) {
  std::vector<Node> keys{Node{"identity", {}, Fill(32, 9)}};
  if (with_key) keys.push_back(KeyNode("key", binary::Bytes{0, 0, 7}, Fill(32, 3)));
  if (with_skey) keys.push_back(KeyNode("skey", binary::Bytes{0, 0, 1}, Fill(32, 4), binary::Value(Fill(64, 5))));
  std::vector<Node> c{Node{"registration", {}, binary::Bytes{0, 0, 1, 2}}};
  if (wrap) {
    c.push_back(Node{"keys", {}, std::move(keys)});
  } else {
    for (auto& k : keys) c.push_back(std::move(k));
  }
  return Node{"user", {{"jid", *types::ParseJID("1:2@s.whatsapp.net")}}, std::move(c)};
}

TEST(PreKeyCodecTest, BundlesDecodeWithOrWithoutKeysWrapper) {
  auto a = nodeToPreKeyBundle(2, UserNode(true, true, true));
  auto b = nodeToPreKeyBundle(2, UserNode(false, true, true));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // The registration bytes 0, 0, 1, 2 make 1 * 256 + 2 = 258.
  EXPECT_EQ(a->RegistrationID, 258u);
  EXPECT_EQ(a->DeviceID, 2u);
  EXPECT_EQ(a->PreKeyID, 7u);
  EXPECT_EQ(a->SignedPreKeyID, 1u);
  // A bundle is still good without a one-time key, but not without a signed one, as the next case
  // shows.
  auto no_key = nodeToPreKeyBundle(2, UserNode(true, false, true));
  ASSERT_TRUE(no_key);
  EXPECT_FALSE(no_key->PreKeyID);
  auto no_skey = nodeToPreKeyBundle(2, UserNode(true, true, false));
  ASSERT_FALSE(no_skey);
  // The decoder puts an empty "skey" in place of the missing one, so the inner message speaks of
  // the ID tag.
  EXPECT_EQ(no_skey.error().What(), "invalid signed prekey in prekey response: prekey node doesn't contain ID tag");
  Node err{"user", {}, std::vector<Node>{Node{"error", {{"code", "404"}}, {}}}};
  EXPECT_EQ(nodeToPreKeyBundle(0, err).error().What(), "got error getting prekeys: <error code=\"404\"/>");
  // Only the first child, the registration, is replaced by three bytes; the rest would decode, so
  // the error has to come from the length check.
  Node bad_reg = UserNode(true, true, true);
  (*bad_reg.Content.AsNodes())[0].Content = binary::Bytes{1, 2, 3};
  EXPECT_EQ(nodeToPreKeyBundle(0, bad_reg).error().What(), "invalid registration ID in prekey response");
}

TEST_F(LoginTest, FetchGivesBundlesAndPerUserErrors) {
  StartServer();
  Linked();
  ConnectLoggedIn();
  auto peer = *types::ParseJID("15550009999:2@s.whatsapp.net");
  // Never added to the fake accounts, so its entry should carry an error while the peer's carries
  // a bundle.
  auto missing = *types::ParseJID("15550008888:1@s.whatsapp.net");
  fakewa::PeerBundle pb;
  pb.RegistrationID = 4242;
  pb.Identity = std::string(32, '\x11');
  pb.PreKey = fakewa::StoredPreKey{77, std::string(32, '\x22'), ""};
  pb.SignedPreKey = fakewa::StoredPreKey{5, std::string(32, '\x33'), std::string(64, '\x44')};
  pb.WrapInKeys = false;
  accounts->AddPeer(peer, pb);
  auto r = LoginTestPeer::Fetch(*client, {peer, missing});
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_TRUE(r->at(peer).bundle);
  EXPECT_EQ(r->at(peer).bundle->RegistrationID, 4242u);
  EXPECT_EQ(r->at(peer).bundle->DeviceID, 2u);
  EXPECT_EQ(r->at(peer).bundle->PreKeyID, 77u);
  EXPECT_TRUE(r->at(missing).err);
  auto no_error = LoginTestPeer::FetchNoError(*client, {peer, missing});
  ASSERT_TRUE(no_error);
  // The failed device has no entry here; its error is seen only in the log.
  EXPECT_EQ(no_error->size(), 1u);
  EXPECT_TRUE(no_error->count(peer));
  EXPECT_TRUE(WaitLog("Failed to fetch prekey for 15550008888:1@s.whatsapp.net"));
  EXPECT_FALSE(LoginTestPeer::FetchNoError(*client, {}));
  // The "key" child tells this query from the one for the pre-key count, which is an "encrypt" get
  // too.
  auto sent = server->WaitSession(0)->WaitFor(
      [](const Node& n) { return IsIQ(n, "encrypt", "get") && n.GetOptionalChildByTag("key").second; });
  ASSERT_TRUE(sent);
  auto users = sent->GetChildByTag("key").GetChildren();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].AttrGetter().OptionalString("reason"), "identity");
}

}  // namespace
}  // namespace corvimbel
