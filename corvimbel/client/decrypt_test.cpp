// Signal decryption of pairwise and group messages against a remote party played by
// libsignal-protocol-c over its own stores (testing/signalpeer), the identity reset,
// session migration and the decrypted-event buffer.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/encoding.h"

#include "corvimbel/client/decrypt.h"
#include "corvimbel/client/msgstanza.h"
#include "corvimbel/events/events.h"
#include "corvimbel/sqlstore/sqlstore_testutil.h"
#include "corvimbel/store/signal.h"
#include "testing/clienttest/client_seam.h"
#include "testing/clienttest/collected.h"
#include "testing/clienttest/message_testpeer.h"
#include "testing/clienttest/nodepeer_testutil.h"
#include "testing/signalpeer/signalpeer.h"
#include "testing/testenv/wait.h"

namespace corvimbel {
namespace decrypt_test {

namespace sp = velqor::testing::signalpeer;
using binary::Node;

// User 1234567, device 5, the same pair as the fixture's own address. The two must agree, or the
// remote party would encrypt to a device other than this one.
constexpr const char* kOwnJID = "1234567:5@s.whatsapp.net";
// Dereferences the parse result unchecked, so it is for literals known to be valid.
types::JID J(const char* s) { return *types::ParseJID(s); }

// Builds the enc node the decrypt methods take. Without a state the attribute is left out
// altogether, which is the ordinary case and differs from "false". The default version 2 makes the
// plaintext go through unpadding.
Node Enc(const std::string& type, const std::string& data, std::optional<std::string> state = std::nullopt, int v = 2) {
  binary::Attrs a{{"type", type}, {"v", std::to_string(v)}};
  if (state) a["state"] = *state;
  return Node{"enc", std::move(a), binary::Bytes(data.begin(), data.end())};
}

class DecryptTest : public ::testing::Test {
 protected:
  // Declared before linked, which opens its database inside this directory. Members are destroyed
  // in reverse order, so the directory outlives the database.
  sqlstore::testutil::TempDir dir;
  sqlstore::testutil::Linked linked = sqlstore::testutil::OpenLinked(dir.path / "s.db", kOwnJID);
  // Shared with the client's logger, so a test can read back lines the client wrote.
  std::shared_ptr<base::CaptureSink> sink = std::make_shared<base::CaptureSink>();
  std::unique_ptr<Client> client;
  std::unique_ptr<MessageTestPeer> peer;
  base::Context ctx = base::Context::Background();

  clienttest::Collected<events::IdentityChange> identity_changes;

  // Where the remote party addresses this device, and where this device knows it.
  sp::Address own{"1234567", 5};
  // Names the same device as remote below, user 5551234 and device 2: this form goes into the
  // client's calls, the other into the remote party's sender key calls.
  types::JID remote_jid = J("5551234:2@s.whatsapp.net");
  sp::Address remote{"5551234", 2};

  void SetUp() override {
    ClientOptions o;
    // Debug level is needed, because some tests look for lines that are logged with Debugf.
    o.Log = log::FromBase(base::Logger(sink, base::Level::Debug));
    client = Client::NewClient(linked.device, o);
    // Keeps identity changes only. They are dispatched through deps_.go, so a test that expects
    // one waits for it before reading the collection.
    client->AddEventHandler([this](const Event& e) {
      if (const auto* ic = e.As<events::IdentityChange>()) identity_changes.Add(*ic);
    });
    peer = std::make_unique<MessageTestPeer>(*client);
  }

  // This device's published bundle, with a fresh one-time pre-key.
  sp::Bundle OwnBundle() {
    // A new one-time pre-key for each bundle, since the first message built on a bundle uses its
    // pre-key up. Reusing an old bundle for another session would name a key that is gone.
    auto pk = linked.device->PreKeys()->GenOnePreKey(ctx);
    EXPECT_TRUE(pk);
    store::PreKeyBundle b = store::OwnPreKeyBundle(*linked.device, *pk);
    sp::Bundle out;
    out.RegistrationID = b.RegistrationID;
    out.DeviceID = static_cast<int32_t>(b.DeviceID);
    out.PreKeyID = b.PreKey->KeyID;
    std::copy(b.PreKey->Pub.begin(), b.PreKey->Pub.end(), out.PreKey.begin());
    out.SignedPreKeyID = b.SignedPreKey.KeyID;
    std::copy(b.SignedPreKey.Pub.begin(), b.SignedPreKey.Pub.end(), out.SignedPreKey.begin());
    std::copy(b.SignedPreKey.Signature->begin(), b.SignedPreKey.Signature->end(), out.Signature.begin());
    std::copy(b.IdentityKey.begin(), b.IdentityKey.end(), out.Identity.begin());
    return out;
  }

  // The padding length is a parameter so that tests can vary it; the receiving side has to recover
  // the same text whatever the length.
  sp::Encrypted Send(sp::Peer& p, const std::string& text, uint8_t pad = 4) {
    auto e = p.Encrypt(own, sp::Pad(text, pad));
    EXPECT_TRUE(e) << e.error().What();
    return *e;
  }

  // The stanza type decides the is_prekey argument. After a failure the empty string goes back, so
  // the caller's comparison fails as well instead of reading a missing result.
  std::string Decrypt(const sp::Encrypted& e, std::optional<std::string> state = std::nullopt) {
    auto r = peer->decryptDM(ctx, Enc(e.Type, e.Data, std::move(state)), remote_jid, e.Type == "pkmsg");
    EXPECT_TRUE(r) << r.error().What();
    return r ? r->Plaintext : "";
  }

  // This device's padded reply, decrypted and unpadded by the remote party.
  std::string Reply(sp::Peer& p, const std::string& text) {
    // Encrypts straight from the device's stores, not through the client. It therefore works only
    // if the decryption before it really left a usable session there, which is what the tests use
    // it to show.
    auto ct = store::EncryptMessage(*linked.device, store::SignalContext(ctx), store::NewSignalAddress(remote_jid),
                                    padMessage(text));
    EXPECT_TRUE(ct) << ct.error().What();
    auto pt = p.Decrypt(own, ct->type == store::Ciphertext::PreKey ? "pkmsg" : "msg", ct->data);
    EXPECT_TRUE(pt) << pt.error().What();
    // If the reply did not decrypt, an empty string goes in, unpadding refuses it, and the marker
    // text below is returned, which equals none of the expected replies.
    auto unpadded = unpadMessage(pt ? *pt : "", 2);
    return unpadded ? *unpadded : "<bad padding>";
  }

  // Empty when no session is stored for the remote device. Otherwise the serialised bytes, so two
  // calls can be compared to see whether anything was written in between.
  std::optional<store::Bytes> StoredSession() {
    auto s = linked.device->Sessions()->GetSession(ctx, store::NewSignalAddress(remote_jid).String());
    EXPECT_TRUE(s);
    return *s;
  }

  bool WaitIdentityChanges(size_t n) { return identity_changes.WaitFor(n); }
};

// Walks one session through its start and its steady state, then redelivers a message.
TEST_F(DecryptTest, PreKeyThenNormalMessagesAndTheReplies) {
  auto p = sp::Peer::New(2);
  ASSERT_TRUE(p->ProcessBundle(own, OwnBundle()));
  auto first = Send(*p, "hello", 3);
  ASSERT_EQ(first.Type, "pkmsg");
  EXPECT_EQ(Decrypt(first), "hello");
  // This reply is what lets the peer move on: until a sender has heard back, Signal keeps sending
  // pre-key messages, and the type check on the second message would fail.
  EXPECT_EQ(Reply(*p, "hi back"), "hi back");

  auto second = Send(*p, "second", 15);
  ASSERT_EQ(second.Type, "msg");
  EXPECT_EQ(Decrypt(second), "second");

  // The same ciphertext again: its counter is used up.
  auto again = peer->decryptDM(ctx, Enc(second.Type, second.Data), remote_jid, false);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrOldCounter));
  // The prefix names the step and the rest is the translated cause, while the check by identity
  // above still sees through the wrapping.
  EXPECT_EQ(again.error().What(), "failed to decrypt normal message: received message with old counter");
  // The refused duplicate must not have harmed the session, so a reply still has to go through.
  EXPECT_EQ(Reply(*p, "still here"), "still here");
}

TEST_F(DecryptTest, StatelessPreKeyMessageLeavesTheStoredSession) {
  auto p = sp::Peer::New(2);
  ASSERT_TRUE(p->ProcessBundle(own, OwnBundle()));
  EXPECT_EQ(Decrypt(Send(*p, "one")), "one");
  EXPECT_EQ(Reply(*p, "ack"), "ack");
  // Encrypted now but held back until after the stateless message, so that it tests the session
  // stored before the peer started over.
  auto held = Send(*p, "on the first session");
  ASSERT_EQ(held.Type, "msg");
  auto before = StoredSession();
  ASSERT_TRUE(before);

  // The peer starts over from a new bundle and marks the pre-key message stateless.
  ASSERT_TRUE(p->ProcessBundle(own, OwnBundle()));
  auto stateless = Send(*p, "stateless");
  ASSERT_EQ(stateless.Type, "pkmsg");
  EXPECT_EQ(Decrypt(stateless, "false"), "stateless");
  // Byte for byte the same, so the stateless message decrypted without writing to the stored
  // session.
  EXPECT_EQ(StoredSession(), before);
  EXPECT_GE(sink->Lines().size(), 1u);
  bool logged = false;
  for (const auto& l : sink->Lines())
    logged |=
        l.find("Not storing session from stateless prekey message from 5551234:2@s.whatsapp.net") != std::string::npos;
  EXPECT_TRUE(logged);
  // The held message belongs to the first session and still opens from the stored one.
  EXPECT_EQ(Decrypt(held), "on the first session");
}

// Sends the same ciphertext twice, first with automatic trust off and then with it on, to show
// both the refusal and the recovery.
TEST_F(DecryptTest, ChangedIdentityIsClearedOnceAndReported) {
  auto p = sp::Peer::New(2);
  ASSERT_TRUE(p->ProcessBundle(own, OwnBundle()));
  EXPECT_EQ(Decrypt(Send(*p, "old identity")), "old identity");

  // The same device comes back with a new identity key (a reinstall).
  auto q = sp::Peer::New(2);
  ASSERT_TRUE(q->ProcessBundle(own, OwnBundle()));
  auto fresh = Send(*q, "new identity");
  // Turned off first, since with it on the mismatch would be cleared at once and the refusal could
  // not be seen.
  ClientSeam::Options(*client).AutoTrustIdentity = false;
  auto refused = peer->decryptDM(ctx, Enc(fresh.Type, fresh.Data), remote_jid, true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrUntrustedIdentity));
  EXPECT_EQ(refused.error().What(), "failed to decrypt prekey message: untrusted identity");

  ClientSeam::Options(*client).AutoTrustIdentity = true;
  // The very ciphertext refused above now decrypts, so the refusal had used up neither its pre-key
  // nor its counter.
  EXPECT_EQ(Decrypt(fresh), "new identity");
  // The event is dispatched apart from the decrypt call and may arrive after it has returned.
  ASSERT_TRUE(WaitIdentityChanges(1));
  {
    auto changes = identity_changes.Snapshot();
    EXPECT_EQ(changes[0].JID, remote_jid);
    EXPECT_TRUE(changes[0].Implicit);
  }
  // The reply is opened by q, so the stored session now belongs to the new identity.
  EXPECT_EQ(Reply(*q, "welcome back"), "welcome back");
}

TEST_F(DecryptTest, GroupMessagesNeedTheDistributedSenderKey) {
  types::JID group = J("120363000000000001@g.us");
  auto p = sp::Peer::New(2);
  // Taken before anything is encrypted. A distribution message opens messages from its point in
  // the sender's chain onward, so one made after the next encryption would not cover it.
  auto skdm = p->SenderKeyDistribution(group.String(), remote);
  ASSERT_TRUE(skdm);

  auto early = p->GroupEncrypt(group.String(), remote, sp::Pad("before the key", 2));
  ASSERT_TRUE(early);
  // Fails for want of the key, but the ciphertext stays usable: the same bytes are tried again
  // below and open once the key is installed.
  auto missing = peer->decryptGroupMsg(ctx, Enc("skmsg", *early), remote_jid, group);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNoSenderKey));
  EXPECT_EQ(missing.error().What(), "failed to decrypt group message: no sender key");

  // A distribution message that does not parse is logged and installs nothing.
  peer->handleSenderKeyDistributionMessage(ctx, group, remote_jid, "not a distribution message");
  EXPECT_TRUE(peer->decryptGroupMsg(ctx, Enc("skmsg", *early), remote_jid, group).error().Is(ErrNoSenderKey));

  peer->handleSenderKeyDistributionMessage(ctx, group, remote_jid, *skdm);
  auto r = peer->decryptGroupMsg(ctx, Enc("skmsg", *early), remote_jid, group);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Plaintext, "before the key");

  // Decrypts properly but holds no bytes at all, not even padding, so the failure comes from the
  // unpadding step and carries no "failed to decrypt" prefix.
  auto empty = p->GroupEncrypt(group.String(), remote, "");
  ASSERT_TRUE(empty);
  auto bare = peer->decryptGroupMsg(ctx, Enc("skmsg", *empty), remote_jid, group);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().What(), "plaintext is empty");

  size_t parse_logs = 0, processed_logs = 0;
  for (const auto& l : sink->Lines()) {
    // The comparison gives 0 or 1, so the sums count matching lines: one for the bad distribution
    // message and one for the good one.
    parse_logs += l.find(
                      "Failed to parse sender key distribution message from 5551234:2@s.whatsapp.net for "
                      "120363000000000001@g.us") != std::string::npos;
    // This line shows the sender as the Signal address 5551234:2, while the parse failure above
    // shows the full JID.
    processed_logs += l.find("Processed sender key distribution message from 5551234:2 in 120363000000000001@g.us") !=
                      std::string::npos;
  }
  EXPECT_EQ(parse_logs, 1u);
  EXPECT_EQ(processed_logs, 1u);
}

// Goes through the steps in the order they run: content type, parsing, then unpadding. Each
// failure has to be recognisable from its text.
TEST_F(DecryptTest, StepFailuresNameTheStep) {
  // The content is a string rather than bytes, so the decrypt methods stop before any parsing.
  Node text{"enc", binary::Attrs{{"type", "msg"}, {"v", "2"}}, std::string("text")};
  EXPECT_EQ(peer->decryptDM(ctx, text, remote_jid, false).error().What(), "message content is not a byte slice");
  EXPECT_EQ(peer->decryptGroupMsg(ctx, text, remote_jid, J("1-2@g.us")).error().What(),
            "message content is not a byte slice");

  // Compared again after the junk message, to show that bytes rejected by the parser leave the
  // count of uploaded pre-keys alone.
  auto count_before = *linked.device->PreKeys()->UploadedPreKeyCount(ctx);
  auto junk = peer->decryptDM(ctx, Enc("pkmsg", "\x33junk"), remote_jid, true);
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().What().starts_with("failed to parse prekey message: ")) << junk.error().What();
  EXPECT_EQ(*linked.device->PreKeys()->UploadedPreKeyCount(ctx), count_before);
  EXPECT_TRUE(peer->decryptDM(ctx, Enc("msg", "\x33junk"), remote_jid, false)
                  .error()
                  .What()
                  .starts_with("failed to parse normal message: "));
  EXPECT_TRUE(peer->decryptGroupMsg(ctx, Enc("skmsg", "junk"), remote_jid, J("1-2@g.us"))
                  .error()
                  .What()
                  .starts_with("failed to parse group message: "));

  auto p = sp::Peer::New(2);
  ASSERT_TRUE(p->ProcessBundle(own, OwnBundle()));
  // Four bytes sent without Pad, the last one of value 5, which unpadding does not accept. From
  // here on the decryption itself succeeds and the error comes from the step after it.
  auto badpad = p->Encrypt(own, "abc\x05");
  ASSERT_TRUE(badpad);
  auto r = peer->decryptDM(ctx, Enc(badpad->Type, badpad->Data), remote_jid, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to unpad message: plaintext doesn't have expected padding");
  // The peer has had no reply yet, so this and the next message are still pre-key messages on the
  // session that the first one set up.
  auto empty = p->Encrypt(own, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(peer->decryptDM(ctx, Enc(empty->Type, empty->Data), remote_jid, true).error().What(),
            "failed to unpad message: plaintext is empty");
  // Version 3 carries its padding inside the transport.
  auto v3 = p->Encrypt(own, "abc\x05");
  ASSERT_TRUE(v3);
  // The same four bytes that were refused under version 2 are returned whole under version 3, last
  // byte included.
  auto raw = peer->decryptDM(ctx, Enc(v3->Type, v3->Data, std::nullopt, 3), remote_jid, true);
  ASSERT_TRUE(raw) << raw.error().What();
  EXPECT_EQ(raw->Plaintext, "abc\x05");
}

// The running count in calls shows whether the decrypt step ran or the answer came from the
// buffer.
TEST_F(DecryptTest, BufferedDecryptionAnswersRedeliveriesFromTheStore) {
  int calls = 0;
  auto step = [&](const base::Context&) -> base::Result<std::string> {
    calls++;
    return std::string("plain");
  };
  auto off = peer->bufferedDecrypt(ctx, "cipher", {}, step, {"normal", "x"});
  ASSERT_TRUE(off);
  EXPECT_EQ(off->Plaintext, "plain");
  // With the buffer off no hash is computed, so the field keeps its zeros.
  EXPECT_EQ(off->Hash, (std::array<uint8_t, 32>{}));
  EXPECT_EQ(calls, 1);

  ClientSeam::Options(*client).EnableDecryptedEventBuffer = true;
  base::Time server_ts = base::Time{} + std::chrono::seconds(1700000000);
  auto first = peer->bufferedDecrypt(ctx, "cipher", server_ts, step, {"normal", "x"});
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(first->Hash, CiphertextHash("cipher", {"normal", "x"}));
  auto again = peer->bufferedDecrypt(ctx, "cipher", server_ts, step, {"normal", "x"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Plaintext, "plain");
  // Still 2: the second delivery got its plaintext from the buffer and step did not run.
  EXPECT_EQ(calls, 2);

  // The raw 32 bytes, the same form bufferedDecrypt uses as its key; a hex string would not find
  // the record.
  std::string hash(reinterpret_cast<const char*>(first->Hash.data()), 32);
  // Removes the plaintext but keeps the record, so the next delivery is reported as already
  // processed and is not decrypted again.
  ASSERT_TRUE(linked.device->GetEventBuffer()->ClearBufferedEventPlaintext(ctx, hash));
  auto done = peer->bufferedDecrypt(ctx, "cipher", server_ts, step, {"normal", "x"});
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Is(ErrEventAlreadyProcessed));
  // The time in the message is when the record was inserted, which varies from run to run, so only
  // the century and the fixed zone suffix are checked.
  EXPECT_TRUE(done.error().What().starts_with("event was already processed at 20")) << done.error().What();
  EXPECT_TRUE(done.error().What().ends_with(" +0000 UTC")) << done.error().What();
  EXPECT_EQ(calls, 2);

  // The same bytes under other inputs are another event.
  EXPECT_NE(CiphertextHash("cipher", {"prekey", "x"}), CiphertextHash("cipher", {"normal", "x"}));
  // Only the first extra input differs, yet the buffer finds no record and step runs a third time.
  auto other = peer->bufferedDecrypt(ctx, "cipher", server_ts, step, {"prekey", "x"});
  ASSERT_TRUE(other);
  EXPECT_EQ(calls, 3);

  // A failed step stores nothing: the next delivery decrypts again.
  auto failing = [&](const base::Context&) -> base::Result<std::string> {
    calls++;
    return base::Fail(base::Error("nope"));
  };
  EXPECT_FALSE(peer->bufferedDecrypt(ctx, "c2", server_ts, failing, {}));
  EXPECT_TRUE(peer->bufferedDecrypt(ctx, "c2", server_ts, step, {}));
  // The failing step made it 4 and the retry 5. Had the failure been recorded, the retry would
  // have been answered without running step and the count would have stayed at 4.
  EXPECT_EQ(calls, 5);
}

TEST_F(DecryptTest, IdentityResetAndMigrationReportStoreFailures) {
  types::JID pn = J("5551234:2@s.whatsapp.net"), lid = J("777:2@lid");
  ASSERT_TRUE(linked.device->Sessions()->PutSession(ctx, "5551234:2", "{}"));
  peer->migrateSessionStore(ctx, pn.ToNonAD(), lid.ToNonAD());

  // From here on the stores of the deleted device are expected to fail, which drives both error
  // paths below.
  ASSERT_TRUE(linked.device->Delete(ctx));
  auto st = peer->clearUntrustedIdentity(ctx, remote_jid);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("failed to delete identity: ")) << st.error().What();
  // Returns nothing, so its failure can be seen only in the log, searched for below with these two
  // full device JIDs.
  peer->migrateSessionStore(ctx, pn, lid);
  bool logged = false;
  for (const auto& l : sink->Lines()) {
    logged |=
        l.find("Failed to migrate signal store from 5551234:2@s.whatsapp.net to 777:2@lid: ") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  // The event is dispatched only after both deletions have succeeded, and here the first one
  // failed.
  EXPECT_EQ(identity_changes.Size(), 0u);
}

std::string Hex(std::string_view s) { return base::HexEncode(s); }
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& a) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(a.data()), N));
}
// Malformed hex gives an empty string, which then fails in the decrypt or unpad call that receives
// it.
std::string Unhex(const nlohmann::json& v) {
  std::string out;
  if (!base::HexDecode(v.get<std::string>(), out)) return "";
  return out;
}

// Repeats the exchange with Signal's own client library, run in a node process, as the remote
// device. Keys and messages cross as hex inside JSON. The test is skipped, not failed, where the
// package, node or a loadable library is absent.
TEST_F(DecryptTest, SignalClientLibraryIsTheRemoteDevice) {
  std::filesystem::path dir = std::filesystem::path(VELQOR_SOURCE_DIR) / "testing" / "signalpeer" / "node";
  if (!std::filesystem::exists(dir / "node_modules" / "@signalapp" / "libsignal-client")) {
    GTEST_SKIP() << "@signalapp/libsignal-client is not installed (make deps installs it from testing/signalpeer/node)";
  }
  NodePeer node;
  if (!node.Start((dir / "peer.js").string())) GTEST_SKIP() << "node is not on PATH";
  auto init = node.Call({{"op", "init"}});
  if (!init.contains("ok")) {
    GTEST_SKIP() << "Signal's client library does not load on this machine: " << init.dump();
  }
  sp::Bundle b = OwnBundle();
  nlohmann::json bundle = {{"registrationId", b.RegistrationID},
                           {"deviceId", b.DeviceID},
                           {"preKeyId", *b.PreKeyID},
                           {"preKey", Hex(b.PreKey)},
                           {"signedPreKeyId", b.SignedPreKeyID},
                           {"signedPreKey", Hex(b.SignedPreKey)},
                           {"signature", Hex(b.Signature)},
                           {"identity", Hex(b.Identity)}};
  // Takes the command by value and adds this device's address, which the process, encrypt and
  // decrypt operations all send.
  auto at = [&](nlohmann::json cmd) {
    cmd["name"] = own.Name;
    cmd["device"] = own.Device;
    return node.Call(cmd);
  };
  auto processed = at({{"op", "process"}, {"bundle", bundle}});
  ASSERT_TRUE(processed.contains("ok")) << processed.dump();

  for (int round = 0; round < 3; round++) {
    std::string text = "from signal's library " + std::to_string(round);
    auto ct = at({{"op", "encrypt"}, {"plaintext", Hex(sp::Pad(text, uint8_t(3 + round)))}});
    ASSERT_TRUE(ct.contains("type")) << ct.dump();
    // Round 0 opens the session with a pre-key message. The reply at the end of each round lets
    // the library send ordinary messages in rounds 1 and 2.
    EXPECT_EQ(ct["type"], round == 0 ? "pkmsg" : "msg");
    auto r = peer->decryptDM(ctx, Enc(ct["type"], Unhex(ct["data"])), remote_jid, ct["type"] == "pkmsg");
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(r->Plaintext, text);

    std::string reply = "reply " + std::to_string(round);
    // Encrypted from the device's stores, so each reply also shows that the decrypt just before it
    // saved the session.
    auto enc = store::EncryptMessage(*linked.device, store::SignalContext(ctx), store::NewSignalAddress(remote_jid),
                                     padMessage(reply));
    ASSERT_TRUE(enc) << enc.error().What();
    auto pt = at({{"op", "decrypt"},
                  {"type", enc->type == store::Ciphertext::PreKey ? "pkmsg" : "msg"},
                  {"data", Hex(enc->data)}});
    ASSERT_TRUE(pt.contains("plaintext")) << pt.dump();
    auto unpadded = unpadMessage(Unhex(pt["plaintext"]), 2);
    ASSERT_TRUE(unpadded);
    EXPECT_EQ(*unpadded, reply);
  }

  // The device is set up anew (a new identity key): its first message clears the old
  // identity once, and a stateless one leaves the new session unstored.
  ASSERT_TRUE(node.Call({{"op", "init"}}).contains("ok"));
  sp::Bundle b2 = OwnBundle();
  // Only the one-time pre-key is replaced. The identity and signed pre-key in the bundle are this
  // device's own and have not changed; it is the remote side that was set up anew.
  bundle["preKeyId"] = *b2.PreKeyID;
  bundle["preKey"] = Hex(b2.PreKey);
  ASSERT_TRUE(at({{"op", "process"}, {"bundle", bundle}}).contains("ok"));
  auto stateless = at({{"op", "encrypt"}, {"plaintext", Hex(sp::Pad("stateless", 1))}});
  // The old session has to exist at this point, or finding none stored after the stateless message
  // would prove nothing.
  ASSERT_TRUE(StoredSession());
  // Two rules meet here: the changed identity deletes the stored identity and session, and the
  // retry then writes its new session only to the cache of this one call.
  auto r = peer->decryptDM(ctx, Enc("pkmsg", Unhex(stateless["data"]), "false"), remote_jid, true);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Plaintext, "stateless");
  ASSERT_TRUE(WaitIdentityChanges(1));
  // The old session went with the old identity; the new one was not kept.
  EXPECT_FALSE(StoredSession());

  // The pre-key was used up; from a fresh bundle the device's next message sets up a
  // session that stays, with no second identity change.
  sp::Bundle b3 = OwnBundle();
  bundle["preKeyId"] = *b3.PreKeyID;
  bundle["preKey"] = Hex(b3.PreKey);
  ASSERT_TRUE(at({{"op", "process"}, {"bundle", bundle}}).contains("ok"));
  auto fresh = at({{"op", "encrypt"}, {"plaintext", Hex(sp::Pad("new identity", 2))}});
  ASSERT_EQ(fresh["type"], "pkmsg");
  r = peer->decryptDM(ctx, Enc("pkmsg", Unhex(fresh["data"])), remote_jid, true);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Plaintext, "new identity");
  // No state attribute this time, so the session is written to the store.
  EXPECT_TRUE(StoredSession());
  auto changes = identity_changes.Snapshot();
  // Exactly one: the identity accepted with the stateless message was kept although its session
  // was not, so the later message met no mismatch.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].Implicit);
  EXPECT_EQ(changes[0].JID, remote_jid);
}

}  // namespace decrypt_test
}  // namespace corvimbel
