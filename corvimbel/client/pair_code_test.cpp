/*
 * Plays the phone and the server against a logged-in client to test the two pairings that need no
 * QR code, by linking code and by passkey. A notification is either handed to the handler through
 * LoginTestPeer, which returns its status, or pushed through the server's session, after which the
 * test waits for an event or a log line. Pending state has to be planted in the client before the
 * notification that needs it. For the linking code the test owns the phone's private keys and
 * derives the shared secret a second time from the other end.
 */
#include <openssl/evp.h>

#include "base/encoding.h"
#include "base/rand.h"
#include "corvimbel/util/gcmutil/gcmutil.h"
#include "corvimbel/util/hkdfutil/hkdfutil.h"
#include "testing/clienttest/login_testutil.h"
#include "testing/fakewa/notifications.h"

namespace corvimbel {
namespace {

using namespace logintest;

std::string Raw(const keys::Key& k) { return std::string(reinterpret_cast<const char*>(k.data()), 32); }
// A view without ownership: the string has to outlive the call it is passed to. A temporary such
// as b.substr(44) lasts until the end of the full expression, which is enough for a direct
// argument but not for a span that is kept.
std::span<const uint8_t> Span(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The phone's side of a code pairing: its ephemeral key wrapped under the linking code.
std::string WrapEphemeral(const std::string& code, const keys::Key& ephemeral_pub) {
  std::string salt = base::SecureRandomBytes(32), ctr = base::SecureRandomBytes(16);
  uint8_t key[32];
  // 1 << 17 is 131072 rounds, and the client has to arrive at the same key from the same code. CTR
  // mode has no integrity check, so a different key would raise no error when unwrapping; it would
  // give 32 other bytes and surface later as secrets that differ.
  PKCS5_PBKDF2_HMAC(code.data(), static_cast<int>(code.size()), reinterpret_cast<const uint8_t*>(salt.data()), 32,
                    1 << 17, EVP_sha256(), 32, key);
  std::string out(32, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, key, reinterpret_cast<const uint8_t*>(ctr.data()));
  // CTR works as a stream: 32 bytes in give 32 bytes out in this one call, with no padding and no
  // final block to collect.
  EVP_EncryptUpdate(c, reinterpret_cast<uint8_t*>(out.data()), &len, ephemeral_pub.data(), 32);
  EVP_CIPHER_CTX_free(c);
  // Salt at 0 to 31, counter block at 32 to 47, wrapped key at 48 to 79, so 80 bytes together.
  return salt + ctr + out;
}

class CodePairTest : public LoginTest {
 protected:
  void SetUp() override {
    StartServer();
    Linked();
    ConnectLoggedIn();
    // The pairing steps send "md" set queries and treat a failed query as a failed step, so the
    // answer is arranged before a test triggers one.
    server->AnswerIQ("md", "set");
  }
};

TEST_F(CodePairTest, WithoutPendingPairingNothingChanges) {
  // Set first, so that the check after both failures can tell whether a rejected notification
  // clears the flag.
  LoginTestPeer::SetPaired(*client, true);
  // 80 and 32 bytes are the lengths of a well-formed notification, which leaves the absent pending
  // pairing as the reason for the refusal.
  auto n = fakewa::LinkCodeCompanionRegNotification("ref", std::string(80, 'x'), std::string(32, 'y'));
  auto st = LoginTestPeer::CodePair(*client, n);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "received code pair notification without a pending pairing");
  // There is still no pending pairing, yet the error names the element, so the element is looked
  // up before the pending state.
  Node bare{"notification", {{"type", "link_code_companion_reg"}}, {}};
  st = LoginTestPeer::CodePair(*client, bare);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "missing <link_code_companion_reg> element in notification");
  EXPECT_TRUE(LoginTestPeer::Paired(*client));
  // Through the notification table: logged, acknowledged.
  ASSERT_TRUE(server->WaitSession(0)->Push(n));
  EXPECT_TRUE(
      WaitLog("Failed to handle code pair notification: received code pair notification without a pending pairing"));
}

TEST_F(CodePairTest, PendingPairingDerivesTheSecretAndSendsTheKeyBundle) {
  // The state a linking-code request would leave behind. The ref is compared with the
  // notification, the code unwraps the phone's key, the key pair gives the first shared secret and
  // the JID goes out again in the reply.
  auto pending = std::make_shared<PhoneLinkingCache>();
  pending->jid = *types::ParseJID("15550001234@s.whatsapp.net");
  pending->keyPair = keys::NewKeyPair();
  pending->linkingCode = "ABCD1234";
  pending->pairingRef = "the-ref";
  LoginTestPeer::SetPhoneLinking(*client, pending);
  keys::KeyPair phone_eph = keys::NewKeyPair(), phone_ident = keys::NewKeyPair();
  std::string wrapped = WrapEphemeral("ABCD1234", phone_eph.Pub);

  // Checks that fail leave the secret alone.
  std::string before = device->AdvSecretKey();
  auto st = LoginTestPeer::CodePair(*client,
                                    fakewa::LinkCodeCompanionRegNotification("the-reg", wrapped, Raw(phone_ident.Pub)));
  EXPECT_EQ(st.error().What(), "pairing ref mismatch in code pair notification");
  // One byte short of the 80 that WrapEphemeral returns; the ref is right this time, so the length
  // check is reached.
  st = LoginTestPeer::CodePair(
      *client, fakewa::LinkCodeCompanionRegNotification("the-ref", wrapped.substr(0, 79), Raw(phone_ident.Pub)));
  EXPECT_EQ(st.error().What(), "unexpected length of link_code_pairing_wrapped_primary_ephemeral_pub: 79");
  EXPECT_EQ(device->AdvSecretKey(), before);

  // 96 bytes: the last 16 are ignored.
  st = LoginTestPeer::CodePair(*client, fakewa::LinkCodeCompanionRegNotification(
                                            "the-ref", wrapped + std::string(16, 'z'), Raw(phone_ident.Pub)));
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_FALSE(LoginTestPeer::Paired(*client));
  auto finish = server->WaitSession(0)->WaitFor(
      [](const Node& n) { return IsIQ(n, "md", "set") && n.GetOptionalChildByTag("link_code_companion_reg").second; });
  ASSERT_TRUE(finish);
  const Node& reg = finish->GetChildByTag("link_code_companion_reg");
  EXPECT_EQ(reg.AttrGetter().OptionalString("stage"), "companion_finish");
  EXPECT_EQ(reg.AttrGetter().OptionalJIDOrEmpty("jid"), pending->jid);
  ASSERT_EQ(reg.GetChildren().size(), 3u);
  const auto& bundle = *reg.GetChildren()[0].Content.AsBytes();
  EXPECT_EQ(reg.GetChildren()[0].Tag, "link_code_pairing_wrapped_key_bundle");
  // 156 is 32 bytes of salt, a 12-byte nonce, 96 bytes of plaintext and the 16-byte GCM tag.
  ASSERT_EQ(bundle.size(), 156u);
  EXPECT_EQ(*reg.GetChildren()[1].Content.AsBytes(),
            binary::Bytes(device->IdentityKey.Pub.begin(), device->IdentityKey.Pub.end()));
  EXPECT_EQ(reg.GetChildren()[2].Tag, "link_code_pairing_ref");

  // As the phone: open the bundle and derive the same secret.
  std::string b(bundle.begin(), bundle.end());
  // X25519 gives both ends the same value: the phone's private key with the client's public key
  // here, the reverse in the client.
  auto eph_shared = x25519(phone_eph.Priv, Raw(pending->keyPair.Pub));
  ASSERT_TRUE(eph_shared);
  std::string key =
      util::hkdfutil::SHA256(*eph_shared, b.substr(0, 32), "link_code_pairing_key_bundle_encryption_key", 32);
  // The nonce sits at 32 to 43, and ciphertext plus tag start at 44. Decryption fails if the key
  // derived above differs from the client's in any bit.
  auto plain = util::gcmutil::Decrypt(Span(key), Span(b.substr(32, 12)), Span(b.substr(44)));
  ASSERT_TRUE(plain);
  std::string p(plain->begin(), plain->end());
  // Three parts of 32 bytes: the client's identity key, the phone's identity key, and a last part
  // that the phone can learn from this bundle alone.
  ASSERT_EQ(p.size(), 96u);
  EXPECT_EQ(p.substr(0, 32), Raw(device->IdentityKey.Pub));
  EXPECT_EQ(p.substr(32, 32), Raw(phone_ident.Pub));
  auto ident_shared = x25519(phone_ident.Priv, Raw(device->IdentityKey.Pub));
  ASSERT_TRUE(ident_shared);
  // The order of the three inputs matters: ephemeral secret, identity secret, then the last 32
  // bytes of the bundle. Swapping two of them would give another secret.
  EXPECT_EQ(device->AdvSecretKey(),
            util::hkdfutil::SHA256(*eph_shared + *ident_shared + p.substr(64), "", "adv_secret", 32));
}

const char* kOptions =
    R"({"challenge":"AAEC","timeout":60000,"rpId":"whatsapp.com","userVerification":"preferred",)"
    R"("allowCredentials":[{"id":"_w","type":"public-key","transports":["hybrid"]}],"extensions":{"x":1}})";

TEST_F(CodePairTest, PasskeyPrologueRotatesTheSecretAndAsksTheApplication) {
  std::string before = base::Base64Encode(device->AdvSecretKey());
  ASSERT_TRUE(server->WaitSession(0)->Push(fakewa::PasskeyPrologueNotification(kOptions)));
  auto req = rec.Wait<events::PairPasskeyRequest>();
  ASSERT_TRUE(req && req->PublicKey);
  EXPECT_EQ(req->PublicKey->Challenge, (types::Bytes{0, 1, 2}));
  EXPECT_EQ(req->PublicKey->Timeout, 60000);
  EXPECT_EQ(req->PublicKey->RelyingPartID, "whatsapp.com");
  ASSERT_EQ(req->PublicKey->AllowCredentials.size(), 1u);
  EXPECT_EQ(req->PublicKey->AllowCredentials[0].ID, (types::Bytes{0xff}));
  // Extension values are kept as JSON text, so the number 1 comes back as the string "1".
  EXPECT_EQ(req->PublicKey->Extensions.at("x"), "1");
  // The rotation reaches a QR channel, so codes on show are renewed, not silently broken.
  auto rot = rec.Wait<events::RotateADVSecret>();
  ASSERT_TRUE(rot);
  EXPECT_EQ(rot->OldSecret, before);
  EXPECT_EQ(rot->NewSecret, base::Base64Encode(device->AdvSecretKey()));
  EXPECT_NE(rot->NewSecret, before);
}

TEST_F(CodePairTest, PasskeyPrologueFallsBackToTheOptionsQueryAndIgnoresOtherSenders) {
  // Registered before the push, because the client sends this query while it is still handling the
  // notification.
  server->OnIQ("md", "get", [](fakewa::Session&, const Node& iq) {
    std::string opts = R"({"challenge":"AAEC","rpId":"fetched"})";
    return std::optional<Node>(
        fakewa::ResultFor(iq, {Node{"passkey_request_options", {}, binary::Bytes(opts.begin(), opts.end())}}));
  });
  // Padding in the challenge is not unpadded URL-safe Base64.
  ASSERT_TRUE(server->WaitSession(0)->Push(fakewa::PasskeyPrologueNotification(R"({"challenge":"AAE="})")));
  auto req = rec.Wait<events::PairPasskeyRequest>();
  ASSERT_TRUE(req && req->PublicKey);
  // The pushed JSON has no rpId, so this value proves that the options came from the query.
  EXPECT_EQ(req->PublicKey->RelyingPartID, "fetched");
  EXPECT_TRUE(WaitLog("Successfully fetched passkey options after failing to parse notification"));
  // The request event is dispatched after the rotation, so having waited for it, this reads the
  // rotated secret and not the one before.
  std::string secret = device->AdvSecretKey();
  Node other = fakewa::PasskeyPrologueNotification(kOptions, "n-other");
  other.Attrs["from"] = *types::ParseJID("123@s.whatsapp.net");
  ASSERT_TRUE(server->WaitSession(0)->Push(other));
  // Waiting for the log line makes the two checks below meaningful; without it they could pass
  // before the notification was handled.
  EXPECT_TRUE(WaitLog("Ignoring passkey notification from non-server JID 123@s.whatsapp.net"));
  EXPECT_EQ(device->AdvSecretKey(), secret);
  EXPECT_EQ(rec.Count(events::Kind::PairPasskeyRequest), 1u);
}

TEST_F(CodePairTest, PasskeyContinuationWithoutAndWithPendingState) {
  WACompanionReg::PrimaryEphemeralIdentity pei;
  keys::KeyPair phone = keys::NewKeyPair();
  pei.set_publickey(Raw(phone.Pub));
  // One byte short. The first push does not get as far as this check, since the linking cache is
  // looked for before the message is parsed.
  pei.set_nonce(std::string(31, 'n'));
  ASSERT_TRUE(server->WaitSession(0)->Push(fakewa::PasskeyContinuationNotification(pei.SerializeAsString())));
  auto e1 = rec.Wait<events::PairPasskeyError>();
  ASSERT_TRUE(e1);
  EXPECT_TRUE(e1->Continuation);
  EXPECT_EQ(e1->Error.What(), "received passkey continuation notification without a linking cache");
  EXPECT_EQ(client->SendPasskeyConfirmation(base::Context::Background()).error().What(),
            "no passkey linking cache available");

  // encryptionKey stays empty, as it is until a continuation succeeds; that is what the next
  // confirmation attempt trips over.
  auto pending = std::make_shared<PasskeyLinkingCache>();
  pending->keyPair = keys::NewKeyPair();
  pending->companionNonce = std::string(32, 'c');
  pending->pairingRef = "pref";
  pending->deviceType = 1;
  LoginTestPeer::SetPasskeyLinking(*client, pending);
  EXPECT_EQ(client->SendPasskeyConfirmation(base::Context::Background()).error().What(),
            "passkey linking cache does not have an encryption key yet");
  ASSERT_TRUE(server->WaitSession(0)->Push(fakewa::PasskeyContinuationNotification(pei.SerializeAsString(), "n2")));
  auto e2 = rec.Wait<events::PairPasskeyError>(2);
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->Error.What(),
            "failed to parse passkey continuation notification: unexpected nonce length 31 primary ephemeral identity");

  // The failed attempt left the cache in place, so a corrected continuation works without planting
  // it again.
  pei.set_nonce(std::string(32, 'n'));
  ASSERT_TRUE(server->WaitSession(0)->Push(fakewa::PasskeyContinuationNotification(pei.SerializeAsString(), "n3")));
  auto conf = rec.Wait<events::PairPasskeyConfirmation>();
  ASSERT_TRUE(conf);
  // Five bytes are 40 bits, or eight symbols of 5 bits; the dash makes nine.
  ASSERT_EQ(conf->Code.size(), 9u);
  EXPECT_EQ(conf->Code[4], '-');
  EXPECT_EQ(conf->Code.find_first_of("0IOU"), std::string::npos);
  EXPECT_EQ(conf->Code, passkeyPairingCode(pending->companionNonce, Raw(phone.Pub), pei.nonce()));
  EXPECT_TRUE(server->WaitSession(0)->WaitFor(
      [](const Node& n) { return IsIQ(n, "md", "set") && n.GetOptionalChildByTag("companion_nonce").second; }));
  ASSERT_TRUE(client->SendPasskeyConfirmation(base::Context::Background()));
  // Cleared once the request has been sent, so one linking state serves one confirmation.
  EXPECT_FALSE(LoginTestPeer::PasskeyLinking(*client));
  auto sent = server->WaitSession(0)->WaitFor([](const Node& n) {
    return IsIQ(n, "md", "set") && n.GetOptionalChildByTag("encrypted_pairing_request").second;
  });
  ASSERT_TRUE(sent);
}

}  // namespace
}  // namespace corvimbel
