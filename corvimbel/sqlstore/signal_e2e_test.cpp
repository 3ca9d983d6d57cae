// Two devices, each with its own session database, talk through libsignal-protocol-c
// with the device as its store.
#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvimbel/store/signal.h"
#include "corvimbel/store/signal_json.h"
#include "sqlstore_testutil.h"

namespace corvimbel::sqlstore {
namespace {

using store::Ciphertext;
using store::SignalAddress;
using testutil::Linked;
using testutil::OpenLinked;
using testutil::TempDir;

// Returns keys in document order. That works because ordered_json keeps it, whereas plain
// nlohmann::json would sort them and hide a wrong order.
std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Reads the raw session record as stored. A missing one is reported with EXPECT, since ASSERT
// cannot be used in a function that returns a value.
std::string StoredSession(Linked& l, const std::string& addr) {
  auto r = l.device->Sessions()->GetSession({}, addr);
  EXPECT_TRUE(r.has_value() && r->has_value()) << addr;
  return r.has_value() && r->has_value() ? **r : std::string();
}

// Each test gets a fresh folder with one database for Alice and one for Bob, so nothing passes
// between them except the bytes the test hands over.
class SignalE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice = OpenLinked(dir.path / "alice.db", "1111:1@s.whatsapp.net");
    bob = OpenLinked(dir.path / "bob.db", "2222:3@s.whatsapp.net");
  }
  // Closes both databases before opening them again, so whatever works afterwards must have come
  // from the files. The Linked values are replaced; device pointers taken earlier should not be
  // used.
  void Reopen() {
    ASSERT_TRUE(alice.container->Close());
    ASSERT_TRUE(bob.container->Close());
    alice = OpenLinked(dir.path / "alice.db", "");
    bob = OpenLinked(dir.path / "bob.db", "");
  }
  SignalAddress AliceAddr() { return store::NewSignalAddress(alice.device->GetJID()); }
  SignalAddress BobAddr() { return store::NewSignalAddress(bob.device->GetJID()); }

  // Sets up the pairwise session the tests build on: Bob hands out a bundle with a one-time
  // pre-key, Alice processes it and sends the first message. Bob has not answered yet when this
  // returns, so Alice's next message is still of type PreKey.
  void Establish() {
    auto pks = bob.device->PreKeys()->GetOrGenPreKeys({}, 1);
    ASSERT_TRUE(pks.has_value());
    auto bundle = store::OwnPreKeyBundle(*bob.device, pks->at(0));
    auto st = store::ProcessPreKeyBundle(*alice.device, {}, BobAddr(), bundle);
    ASSERT_TRUE(st.has_value()) << st.error().What();
    auto c = store::EncryptMessage(*alice.device, {}, BobAddr(), "hello bob");
    ASSERT_TRUE(c.has_value()) << c.error().What();
    // The first message has to carry the key material Bob needs to build his side of the session.
    EXPECT_EQ(c->type, Ciphertext::PreKey);
    auto p = store::DecryptPreKeyMessage(*bob.device, {}, AliceAddr(), c->data);
    ASSERT_TRUE(p.has_value()) << p.error().What();
    EXPECT_EQ(*p, "hello bob");
    // The one-time pre-key is used up.
    auto gone = bob.device->PreKeys()->GetPreKey({}, pks->at(0).KeyID);
    EXPECT_FALSE(gone->has_value());
  }

  // Bob writes first in each round, so every message changes direction and moves the ratchet on.
  // Exchange(4, "first") sends eight messages, from "first b->a 0" to "first a->b 3". It needs the
  // session from Establish.
  void Exchange(int rounds, const std::string& tag) {
    for (int i = 0; i < rounds; i++) {
      std::string m1 = tag + " b->a " + std::to_string(i);
      auto c = store::EncryptMessage(*bob.device, {}, AliceAddr(), m1);
      ASSERT_TRUE(c.has_value()) << c.error().What();
      // Bob's session came from decrypting Alice's message, so he never sends a PreKey message
      // himself.
      EXPECT_EQ(c->type, Ciphertext::Whisper);
      auto p = store::DecryptMessage(*alice.device, {}, BobAddr(), c->data);
      ASSERT_TRUE(p.has_value()) << p.error().What();
      EXPECT_EQ(*p, m1);
      std::string m2 = tag + " a->b " + std::to_string(i);
      auto c2 = store::EncryptMessage(*alice.device, {}, BobAddr(), m2);
      ASSERT_TRUE(c2.has_value()) << c2.error().What();
      // The two message types have separate decrypt calls, so the type returned by encryption
      // picks the one to use.
      auto p2 = c2->type == Ciphertext::PreKey ? store::DecryptPreKeyMessage(*bob.device, {}, AliceAddr(), c2->data)
                                               : store::DecryptMessage(*bob.device, {}, AliceAddr(), c2->data);
      ASSERT_TRUE(p2.has_value()) << p2.error().What();
      EXPECT_EQ(*p2, m2);
    }
  }

  TempDir dir;
  Linked alice, bob;
};

TEST_F(SignalE2ETest, SessionRatchetsAndSurvivesReopen) {
  Establish();
  Exchange(4, "first");
  // Out-of-order delivery keeps skipped message keys in the stored record.
  auto c1 = store::EncryptMessage(*alice.device, {}, BobAddr(), "one");
  auto c2 = store::EncryptMessage(*alice.device, {}, BobAddr(), "two");
  ASSERT_TRUE(c1 && c2);
  // "two" is read before "one", so Bob must derive the key for "one" and keep it for later.
  EXPECT_EQ(*store::DecryptMessage(*bob.device, {}, AliceAddr(), c2->data), "two");

  // Stored rows are JSON records in the stored key order.
  auto rec = nlohmann::ordered_json::parse(StoredSession(bob, AliceAddr().String()));
  // ElementsAre checks order and completeness, so an added, missing or moved key fails the test.
  EXPECT_THAT(Keys(rec), ::testing::ElementsAre("SessionState", "PreviousStates"));
  EXPECT_THAT(
      Keys(rec["SessionState"]),
      ::testing::ElementsAre("LocalIdentityPublic", "LocalRegistrationID", "NeedsRefresh", "PendingKeyExchange",
                             "PendingPreKey", "PreviousCounter", "ReceiverChains", "RemoteIdentityPublic",
                             "RemoteRegistrationID", "RootKey", "SenderBaseKey", "SenderChain", "SessionVersion"));
  EXPECT_EQ(rec["SessionState"]["SessionVersion"], 3);
  // Local and remote are seen from Bob, whose record this is.
  EXPECT_EQ(rec["SessionState"]["LocalRegistrationID"], bob.device->RegistrationID);
  EXPECT_EQ(rec["SessionState"]["RemoteRegistrationID"], alice.device->RegistrationID);
  ASSERT_FALSE(rec["SessionState"]["ReceiverChains"].empty());
  // There can be several receiver chains after four rounds. The one holding a skipped key is
  // wanted; if none does, the first is kept and the MessageKeys assertion below fails.
  nlohmann::ordered_json chain = rec["SessionState"]["ReceiverChains"].at(0);
  for (const auto& c : rec["SessionState"]["ReceiverChains"]) {
    if (!c["MessageKeys"].empty()) chain = c;
  }
  EXPECT_THAT(Keys(chain),
              ::testing::ElementsAre("SenderRatchetKeyPublic", "SenderRatchetKeyPrivate", "ChainKey", "MessageKeys"));
  // For a receiving chain Bob knows only the public half of Alice's ratchet key.
  EXPECT_TRUE(chain["SenderRatchetKeyPrivate"].is_null());
  ASSERT_FALSE(chain["MessageKeys"].empty());  // the skipped "one"
  EXPECT_THAT(Keys(chain["MessageKeys"][0]), ::testing::ElementsAre("CipherKey", "MacKey", "IV", "Index"));
  // Identity keys: 33 bytes at the boundary in the record, 32 in the identity table.
  EXPECT_EQ(rec["SessionState"]["RemoteIdentityPublic"].get<std::string>().size(), 44u);  // base64 of 33
  auto ident =
      bob.db->QueryRow("SELECT length(identity) FROM corvimbel_identity_keys WHERE their_id=?", {AliceAddr().String()});
  EXPECT_EQ((*ident)->Int(0), 32);

  Reopen();
  // Succeeds only if the skipped message key was written to the database and read back after the
  // reopen.
  EXPECT_EQ(*store::DecryptMessage(*bob.device, {}, AliceAddr(), c1->data), "one");
  Exchange(3, "after reopen");
  // A replayed message is refused as a duplicate.
  auto dup = store::DecryptMessage(*bob.device, {}, AliceAddr(), c1->data);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().Is(store::ErrDuplicateMessage));
}

// Follows a group sender key from its creation by Alice to its use by Bob, then checks the stored
// form on both sides, a skipped message and a reopen.
TEST_F(SignalE2ETest, SenderKeyGroupExchange) {
  Establish();
  const std::string group = "120363000000000001@g.us";
  // Creates Alice's sender key for the group and returns the message that lets others read what
  // she sends there.
  auto skdm = store::CreateSenderKeyDistribution(*alice.device, {}, group, AliceAddr());
  ASSERT_TRUE(skdm.has_value()) << skdm.error().What();
  // The distribution message travels inside the pairwise session.
  auto wrapped = store::EncryptMessage(*alice.device, {}, BobAddr(), *skdm);
  ASSERT_EQ(wrapped->type, Ciphertext::PreKey);  // Alice has no reply yet
  auto unwrapped = store::DecryptPreKeyMessage(*bob.device, {}, AliceAddr(), wrapped->data);
  ASSERT_TRUE(unwrapped.has_value()) << unwrapped.error().What();
  // Files the key under the group and Alice's address, the same pair GroupDecrypt is given below.
  auto processed = store::ProcessSenderKeyDistribution(*bob.device, {}, group, AliceAddr(), *unwrapped);
  ASSERT_TRUE(processed.has_value()) << processed.error().What();
  for (int i = 0; i < 3; i++) {
    auto g = store::GroupEncrypt(*alice.device, {}, group, AliceAddr(), "group " + std::to_string(i));
    ASSERT_TRUE(g.has_value()) << g.error().What();
    auto p = store::GroupDecrypt(*bob.device, {}, group, AliceAddr(), *g);
    ASSERT_TRUE(p.has_value()) << p.error().What();
    EXPECT_EQ(*p, "group " + std::to_string(i));
  }
  auto stored = bob.device->SenderKeys()->GetSenderKey({}, group, AliceAddr().String());
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  auto rec = nlohmann::ordered_json::parse(**stored);
  EXPECT_THAT(Keys(rec), ::testing::ElementsAre("SenderKeyStates"));
  const auto& st = rec["SenderKeyStates"].at(0);
  EXPECT_THAT(Keys(st),
              ::testing::ElementsAre("Keys", "KeyID", "SenderChainKey", "SigningKeyPrivate", "SigningKeyPublic"));
  EXPECT_TRUE(st["SigningKeyPrivate"].is_null());  // the receiver has only the public half
  EXPECT_THAT(Keys(st["SenderChainKey"]), ::testing::ElementsAre("Iteration", "ChainKey"));
  auto own = alice.device->SenderKeys()->GetSenderKey({}, group, AliceAddr().String());
  auto own_rec = nlohmann::ordered_json::parse(**own);
  // The sender keeps the private half, because she signs each group message with it.
  EXPECT_FALSE(own_rec["SenderKeyStates"][0]["SigningKeyPrivate"].is_null());

  // Skipping a message stores its key with the derived IV and cipher key.
  auto skipped = store::GroupEncrypt(*alice.device, {}, group, AliceAddr(), "skipped");
  auto later = store::GroupEncrypt(*alice.device, {}, group, AliceAddr(), "later");
  // Reading "later" first takes Bob's chain past "skipped", whose key is put aside in Keys.
  EXPECT_EQ(*store::GroupDecrypt(*bob.device, {}, group, AliceAddr(), *later), "later");
  stored = bob.device->SenderKeys()->GetSenderKey({}, group, AliceAddr().String());
  // This replaces the document that st refers into, so st must not be used from here on.
  rec = nlohmann::ordered_json::parse(**stored);
  // Exactly one message was passed over, so exactly one key is kept.
  ASSERT_EQ(rec["SenderKeyStates"][0]["Keys"].size(), 1u);
  EXPECT_THAT(Keys(rec["SenderKeyStates"][0]["Keys"][0]),
              ::testing::ElementsAre("Iteration", "IV", "CipherKey", "Seed"));

  // Both sides' sender-key records convert back to libsignal's form and again to the same JSON.
  for (auto* rec_json : {&**stored, &**own}) {
    // Between them the two records cover both special cases: Bob's has a skipped key and no
    // private signing key, Alice's has the private key.
    auto bin = store::SenderKeyRecordFromJSON(*rec_json);
    ASSERT_TRUE(bin.has_value()) << bin.error().What();
    // Compares the text itself, so key order and formatting have to survive as well as the values.
    EXPECT_EQ(*store::SenderKeyRecordToJSON(*bin), *rec_json);
  }
  // A state without its key ID, chain key and signing keys is rejected.
  EXPECT_FALSE(store::SenderKeyRecordFromJSON(R"({"SenderKeyStates":[{"Keys":[]}]})").has_value());

  Reopen();
  // "skipped" was encrypted before the reopen, so its key has to come from Bob's file.
  EXPECT_EQ(*store::GroupDecrypt(*bob.device, {}, group, AliceAddr(), *skipped), "skipped");
  // Alice continues her own chain from the stored record, and Bob can follow without a new
  // distribution message.
  auto g = store::GroupEncrypt(*alice.device, {}, group, AliceAddr(), "after reopen");
  EXPECT_EQ(*store::GroupDecrypt(*bob.device, {}, group, AliceAddr(), *g), "after reopen");
}

// Converts real session records from JSON to libsignal's binary form and back, for the side that
// started the session and the side that answered.
TEST_F(SignalE2ETest, RecordsRoundTripThroughJSON) {
  Establish();
  Exchange(2, "rt");
  for (Linked* l : {&alice, &bob}) {
    auto addr = l == &alice ? BobAddr() : AliceAddr();
    std::string js = StoredSession(*l, addr.String());
    auto bin = store::SessionRecordFromJSON(js);
    ASSERT_TRUE(bin.has_value()) << bin.error().What();
    auto again = store::SessionRecordToJSON(*bin);
    ASSERT_TRUE(again.has_value());
    // Must match character for character, so a field lost or reordered in either direction shows
    // up.
    EXPECT_EQ(*again, js);
  }
  // Broken stored records are reported, never half-read.
  for (std::string bad :
       {"", "{", "[]", R"({"SessionState":null})", R"({"SessionState":{"RootKey":"***"},"PreviousStates":[]})"}) {
    // The inputs are empty text, cut-off JSON, an array in place of an object, a null state, and a
    // state with fields missing and a root key that is not base64.
    EXPECT_FALSE(store::SessionRecordFromJSON(bad).has_value()) << bad;
  }
  // The other direction must also refuse input, here bytes that do not parse as a serialized
  // record.
  EXPECT_FALSE(store::SessionRecordToJSON("\xff\xff garbage").has_value());
}

// Relies on Establish having stored Bob's real identity key on Alice's side; a different key for
// the same address is then a mismatch.
TEST_F(SignalE2ETest, UntrustedIdentityIsRefused) {
  Establish();
  // Bob's address now claims another identity key: Alice's store refuses it.
  keys::KeyPair other = keys::NewKeyPair();
  // Asks the store directly first: the call itself succeeds and the answer is false.
  auto ok = alice.device->Identities()->IsTrustedIdentity({}, BobAddr().String(), other.Pub);
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(*ok);
  // Establish used up the earlier one-time pre-key, so another is fetched for this bundle.
  auto pks = bob.device->PreKeys()->GetOrGenPreKeys({}, 1);
  auto bundle = store::OwnPreKeyBundle(*bob.device, pks->at(0));
  // Only the identity key is swapped. The signed pre-key still carries a signature made with Bob's
  // real key, so it does not verify against the new one either.
  bundle.IdentityKey = other.Pub;
  auto st = store::ProcessPreKeyBundle(*alice.device, {}, BobAddr(), bundle);
  ASSERT_FALSE(st.has_value());
  // Either error is right, depending on whether the identity or the signature is checked first.
  EXPECT_TRUE(st.error().Is(store::ErrUntrustedIdentity) || st.error().Is(store::ErrInvalidKey)) << st.error().What();
}

}  // namespace
}  // namespace corvimbel::sqlstore
