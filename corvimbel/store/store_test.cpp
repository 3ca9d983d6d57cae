/*
 * Checks the device record, its client payloads and the Signal adapter without a database. The
 * payload tests compare whole serialized messages as hex, so an added, missing or changed field
 * shows up. The device and adapter tests plug in a NoopStore, which gives zero results or a chosen
 * error, and a container that counts its calls; they then follow errors and deletion through the
 * device. One test reads fields while a second thread writes them.
 */
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/rand.h"
#include "corvimbel/proto/protoutil.h"
#include "corvimbel/store/clientpayload.h"
#include "corvimbel/store/device.h"
#include "corvimbel/store/noop.h"
#include "corvimbel/store/signal.h"

namespace corvimbel::store {
namespace {

std::string Hex(const std::string& s) { return base::HexEncode(s); }
// Only for text known to parse, as the result is dereferenced without a check.
JID J(const std::string& s) { return *types::ParseJID(s); }

TEST(ClientPayloadTest, VersionAndHash) {
  EXPECT_EQ(GetWAVersion().String(), "2.3000.1052556849");
  // The version and this hash are also baked into the payload bytes below, so a new version
  // changes those too: 1052556849 is the varint b1fcf2f503, and the hash follows the bytes 3a10 in
  // the registration payload.
  const auto& h = GetWAVersionHash();
  EXPECT_EQ(Hex(std::string(h.begin(), h.end())), "697f267ddaf911401c994b5966ab14b3");
}

TEST(ClientPayloadTest, LoginPayloadBytes) {
  Device d;
  d.SetID(J("15551234567:7@s.whatsapp.net"));
  auto p = d.GetClientPayload();
  // Encoded by hand from the field table, field by field.
  EXPECT_EQ(Hex(*proto::Marshal(p)),
            "088784b4f73918012a38080e120b080210b81718b1fcf2f5031a0330303022033030302a03302e3132003a074465736b746f7042"
            "03302e3150005a02656e620255533202200060016801900107c00101880201c80201");
  EXPECT_EQ(p.username(), 15551234567u);
  EXPECT_EQ(p.device(), 7u);
  // The base payload is never changed by building one.
  EXPECT_EQ(Hex(*proto::Marshal(BaseClientPayload())),
            "2a38080e120b080210b81718b1fcf2f5031a0330303022033030302a03302e3132003a074465736b746f704203302e3150005a02"
            "656e620255533202200060016801");
  EXPECT_EQ(*proto::Marshal(d.GetClientPayload()), *proto::Marshal(p));
}

TEST(ClientPayloadTest, RegistrationPayloadBytes) {
  Device d;
  // Sent as four big-endian bytes, 01020304 after 0a04.
  d.RegistrationID = 0x01020304;
  d.IdentityKey.Pub.fill(0x11);
  d.SignedPreKey.Pub.fill(0x22);
  d.SignedPreKey.KeyID = 0x01020304;  // only the low three bytes are sent
  keys::Signature sig;
  sig.fill(0x33);
  d.SignedPreKey.Signature = sig;
  auto p = d.GetClientPayload();
  EXPECT_FALSE(p.has_username());
  // Both fields are present with the value false, so the wire carries 1800 and 880200 instead of
  // leaving them out.
  EXPECT_TRUE(p.has_passive() && !p.passive());
  EXPECT_TRUE(p.has_pull() && !p.pull());
  EXPECT_EQ(Hex(*proto::Marshal(p)),
            "18002a38080e120b080210b81718b1fcf2f5031a0330303022033030302a03302e3132003a074465736b746f704203302e315000"
            "5a02656e6202555332022000600168019a01e1010a04010203041201051a20111111111111111111111111111111111111111111"
            "111111111111111111111122030203042a2022222222222222222222222222222222222222222222222222222222222222223240"
            "33333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333"
            "3333333333333333333333333a10697f267ddaf911401c994b5966ab14b342390a09636f7276696d62656c120608001001180018"
            "0020002a20188050200130013801400148015001580160017001780198013ca80101b00101880200");
  // Leading zeros are kept: the key ID is three big-endian bytes whatever its size, so 0x01020304
  // gives 020304 and 1 gives 000001.
  d.SignedPreKey.KeyID = 1;
  EXPECT_EQ(Hex(d.GetClientPayload().devicepairingdata().eskeyid()), "000001");
}

// No ID at all selects the registration payload, as above; an ID that is set but empty ends the
// process with this message.
TEST(ClientPayloadTest, EmptyIDIsAProgrammingFault) {
  Device d;
  d.SetID(JID{});
  EXPECT_DEATH(d.GetClientPayload(), "GetClientPayload called with empty JID");
}

// A container that counts its calls.
class FakeContainer : public DeviceContainer {
 public:
  int deletes = 0, puts = 0;
  // An empty error is false and lets DeleteDevice succeed. PutDevice does not look at it.
  base::Error fail;
  base::Status DeleteDevice(const Ctx&, Device&) override {
    deletes++;
    if (fail) return base::Fail(fail);
    return base::Ok();
  }
  base::Status PutDevice(const Ctx&, Device&) override {
    puts++;
    return base::Ok();
  }
};

TEST(DeviceTest, DeleteOnceThenEverythingRefuses) {
  Device d;
  auto c = std::make_shared<FakeContainer>();
  d.SetContainer(c);
  d.SetID(J("1:2@s.whatsapp.net"));
  d.SetLID(J("9@lid"));
  d.SetAllStores(std::make_shared<NoopStore>());
  // A failed delete must leave the device usable: the ID stays and Deleted() is still false, so
  // the caller can try again.
  c->fail = base::Error("disk full");
  auto st = d.Delete({});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "disk full");
  EXPECT_FALSE(d.Deleted());
  EXPECT_TRUE(d.ID().has_value());
  c->fail = {};
  ASSERT_TRUE(d.Delete({}).has_value());
  // Deleting a deleted device succeeds without reaching the container, which is why the count
  // below stays at two after three calls.
  ASSERT_TRUE(d.Delete({}).has_value());
  EXPECT_EQ(c->deletes, 2);  // the failed one and the real one
  EXPECT_TRUE(d.Deleted());
  EXPECT_TRUE(d.GetJID().IsZero());
  EXPECT_TRUE(d.LID().IsZero());
  EXPECT_EQ(d.Container(), c);
  // Save refuses before it calls the container, so no put is counted.
  EXPECT_EQ(d.Save({}).error().What(), "invalid use of deleted device");
  EXPECT_EQ(c->puts, 0);
  EXPECT_TRUE(d.PreKeys()->GetOrGenPreKeys({}, 1).error().Is(ErrDeviceDeleted));
  EXPECT_TRUE(d.Contacts()->PutPushName({}, J("1@s.whatsapp.net"), "x").error().Is(ErrDeviceDeleted));
  // Unlike the two calls above, this read does not refuse after deletion: it reports an absent
  // event with no error.
  auto ev = d.GetEventBuffer()->GetBufferedEvent({}, std::string(32, 'x'));
  ASSERT_TRUE(ev.has_value());
  EXPECT_FALSE(ev->has_value());
}

TEST(DeviceTest, NoopStoreZeroResults) {
  NoopStore quiet;
  EXPECT_TRUE(quiet.IsTrustedIdentity({}, "a:0", {}).has_value());
  // The call succeeds but the answer is false, so this store trusts no identity.
  EXPECT_FALSE(*quiet.IsTrustedIdentity({}, "a:0", {}));
  auto v = quiet.GetAppStateVersion({}, "regular");
  EXPECT_EQ(v->Version, 0u);
  EXPECT_EQ(v->Hash, AppStateHash{});
  EXPECT_TRUE(quiet.GetLIDForPN({}, J("1@s.whatsapp.net"))->IsZero());
  NoopStore loud(base::Error("boom"));
  EXPECT_EQ(loud.GetSession({}, "a:0").error().What(), "boom");
  // These two event-buffer calls succeed even on a store built with an error.
  EXPECT_TRUE(loud.PutBufferedEvent({}, "h", "p", {}).has_value());
  EXPECT_TRUE(loud.DeleteOldOutgoingEvents({}).has_value());
}

TEST(DeviceTest, AltJIDAndJIDs) {
  Device d;
  EXPECT_TRUE(d.GetJID().IsZero());
  EXPECT_TRUE(d.GetAltJID({}, J("1@s.whatsapp.net"))->IsZero());  // no LID store yet
  d.SetLIDs(std::make_shared<NoopStore>());
  EXPECT_TRUE(d.GetAltJID({}, J("123-456@g.us"))->IsZero());
  auto failing = std::make_shared<NoopStore>(base::Error("lookup failed"));
  d.SetLIDs(failing);
  EXPECT_EQ(d.GetAltJID({}, J("1@s.whatsapp.net")).error().What(), "lookup failed");
  EXPECT_EQ(d.GetAltJID({}, J("1@lid")).error().What(), "lookup failed");
  // A group address has no alternate, so the failing store is not asked and the call succeeds.
  EXPECT_TRUE(d.GetAltJID({}, J("123-456@g.us")).has_value());
}

// The writer replaces three string-bearing fields 2000 times while this thread reads them. Each
// read must give a whole value, old or new.
TEST(DeviceTest, FieldsReadWhilePairingWrites) {
  Device d;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; i++) {
      d.SetID(J(std::to_string(1000 + i) + ":1@s.whatsapp.net"));
      d.SetAdvSecretKey(std::string(32, char('a' + i % 26)));
      d.SetPushName("name " + std::to_string(i));
    }
    // Set after the last write, so the reading loop overlaps the writes and then ends.
    stop = true;
  });
  while (!stop) {
    std::string secret = d.AdvSecretKey();
    // Empty before the first write and 32 characters after it; another size would mean a
    // half-written value was read.
    EXPECT_TRUE(secret.empty() || secret.size() == 32);
    (void)d.GetJID().String();
    (void)d.PushName();
  }
  writer.join();
  EXPECT_EQ(d.PushName(), "name 1999");
}

TEST(SignalAdapterTest, SignedPreKeyOnlyForOwnID) {
  Device d;
  d.IdentityKey = keys::NewKeyPair();
  d.SignedPreKey = d.IdentityKey.CreateSignedPreKey(5);
  EXPECT_TRUE(LoadSignedPreKey(d, 5).has_value());
  EXPECT_FALSE(LoadSignedPreKey(d, 6).has_value());
  // On the phone-number server the ".1" part is dropped, while a LID user gets the suffix "_1",
  // which keeps the two kinds of address apart.
  EXPECT_EQ(NewSignalAddress(J("123.1:4@s.whatsapp.net")).String(), "123:4");
  EXPECT_EQ(NewSignalAddress(J("77:2@lid")).String(), "77_1:2");
}

// The adapter puts the operation and the address or key ID in front of the store's own text, so a
// log line tells which peer was concerned.
TEST(SignalAdapterTest, StoreErrorsAreWrapped) {
  Device d;
  d.SetAllStores(std::make_shared<NoopStore>(base::Error("db gone")));
  SignalAddress a{"55", 3};
  EXPECT_EQ(LoadSession(d, {}, a).error().What(), "failed to load session with 55:3: db gone");
  EXPECT_EQ(ContainsSession(d, {}, a).error().What(), "failed to check if store has session for 55:3: db gone");
  EXPECT_EQ(IsTrustedIdentity(d, {}, a, {}).error().What(), "failed to check if 55:3's identity is trusted: db gone");
  EXPECT_EQ(SaveIdentity(d, {}, a, {}).error().What(), "failed to save identity of 55:3: db gone");
  EXPECT_EQ(LoadPreKey(d, {}, 9).error().What(), "failed to load prekey 9: db gone");
  EXPECT_EQ(RemovePreKey(d, {}, 9).error().What(), "failed to remove prekey 9: db gone");
  EXPECT_EQ(LoadSenderKey(d, {}, "g@g.us", a).error().What(),
            "failed to load sender key from 55:3 for g@g.us: db gone");
  EXPECT_EQ(d.WithCachedSessions({}, {"55:3"}).error().What(), "failed to prefetch sessions: db gone");
  // No cache, nothing to do; an empty list gives no cache.
  EXPECT_TRUE(d.PutCachedSessions({}).has_value());
  auto none = d.WithCachedSessions({}, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Cache, nullptr);
  // The library's own error passes through the adapter with the store's error kept.
  auto enc = EncryptMessage(d, {}, a, "x");
  ASSERT_FALSE(enc.has_value());
  EXPECT_EQ(enc.error().What(), "failed to load session with 55:3: db gone");
}

}  // namespace
}  // namespace corvimbel::store
