/*
 * Runs the app-state Processor end to end against a simulated server and a real SQL store,
 * comparing versions, hashes and value MACs after decoding. The server object builds sealed
 * patches, snapshots and recoveries while keeping its own version, hash and values, and the
 * fixture feeds those to the Processor and then asks whether the store ended up the same. Order
 * matters throughout: each server call advances the server's state, so tests that spoil a message
 * work on a copy. One test pins the key expansion and MACs to output from Python, and others cover
 * refusals, rollback, parsing of the collection node and the key cache.
 */
#include "corvimbel/appstate/appstate.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/rand.h"
#include "base/strings.h"
#include "corvimbel/appstate/lthash/lthash.h"
#include "corvimbel/sqlstore/sqlstore_testutil.h"
#include "testing/appstate/builder.h"

namespace corvimbel::appstate {
namespace {

namespace tb = velqor::testing::appstate;
using sqlstore::testutil::Linked;
using sqlstore::testutil::OpenLinked;
using sqlstore::testutil::StatementLog;
using sqlstore::testutil::TempDir;
using WAWebProtobufsServerSync::SyncdPatch;

// The explicit length matters: the first byte is NUL, so building the string from the literal
// alone would stop there and give an empty ID. It also proves that key IDs are handled as binary
// and not as C strings.
const std::string kKeyID("\x00\x01\xab", 3);
const std::string kKeyData(32, '\x42');
const char* kName = "regular_high";

std::string HexUp(const std::string& b) { return base::ToUpperASCII(base::HexEncode(b)); }
std::string HashBytes(const store::AppStateHash& h) {
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}
template <size_t N>
std::string HashBytes(const std::array<uint8_t, N>& h) {
  return std::string(reinterpret_cast<const char*>(h.data()), N);
}

// Holds one device store, one Processor on it and one server that share a key. A test normally
// calls the server to make a message, Decode to apply it and ExpectInSync to compare both ends;
// skipping a message made by this server leaves the two apart.
struct Fixture : ::testing::Test {
  TempDir dir;
  Linked l;
  std::shared_ptr<Processor> proc;
  // Stateful: Patch and Snapshot move its Version, Hash and Values forward. Copying it gives an
  // independent server, which the failure tests use so that a spoiled patch does not advance this
  // one.
  tb::Collection server{kName, kKeyID, kKeyData};
  Ctx ctx;

  void SetUp() override {
    StatementLog::Get().Install();
    l = OpenLinked(dir.path / "s.db", "5511:2@s.whatsapp.net");
    // The key has to be in the store before anything is decoded, since the Processor looks it up
    // by the ID found in the messages.
    ASSERT_TRUE(l.device->AppStateKeys()->PutAppStateSyncKey(ctx, kKeyID, {kKeyData, "fp", 1}).has_value());
    proc = Processor::NewProcessor(l.device, nullptr);
  }
  // Dereferences without a check. That works for a collection with no row too, because the store
  // still returns a value then, as SnapshotWithoutVersionIsRefusedBeforeStoring confirms.
  store::AppStateVersion Stored() { return *l.device->AppState()->GetAppStateVersion(ctx, kName); }
  // Counts rows, not indexes: an index set in two versions has two rows. Tests compare it with
  // exact numbers only where that cannot happen.
  int64_t MACRows() { return (*l.db->QueryRow("SELECT COUNT(*) FROM corvimbel_app_state_mutation_macs"))->Int(0); }
  // Starts from whatever the store holds at the time of the call, so successive calls continue
  // from one another just as long as the earlier ones committed. After a failed call the next one
  // starts again from the last stored version.
  DecodeResult Decode(std::vector<SyncdPatch> patches, bool validate = true,
                      std::optional<WAWebProtobufsServerSync::SyncdSnapshot> snap = std::nullopt) {
    PatchList list{kName, false, std::move(patches), std::move(snap)};
    auto v = Stored();
    return proc->DecodePatches(ctx, list, HashState{v.Version, v.Hash}, validate);
  }
  // The stored state must equal the server's.
  void ExpectInSync() {
    // Compares three things: the version, the hash, and for each index the server still holds, the
    // newest stored value MAC. The distinct count catches rows left behind for removed indexes,
    // which the loop over the server's values would not notice.
    auto v = Stored();
    EXPECT_EQ(v.Version, server.Version);
    EXPECT_EQ(HashBytes(v.Hash), HashBytes(server.Hash));
    // An index set again in a later version keeps its older row; look-ups take the newest.
    EXPECT_EQ((*l.db->QueryRow("SELECT COUNT(DISTINCT index_mac) FROM corvimbel_app_state_mutation_macs"))->Int(0),
              int64_t(server.Values.size()));
    for (const auto& [im, e] : server.Values) {
      auto got = l.device->AppState()->GetAppStateMutationMAC(ctx, kName, im);
      ASSERT_TRUE(got.has_value() && got->has_value());
      EXPECT_EQ(**got, e.value_mac);
    }
  }
};

// Key expansion, LT-hash and the four MACs against Python's hashlib and hmac.
TEST_F(Fixture, KeysHashAndMACsMatchAnIndependentImplementation) {
  // One SET and one REMOVE, so that the script has two different value MACs to work with. Only
  // their bytes are used below; the hash check adds both and subtracts neither, whatever their
  // operations are.
  auto p = server.Patch({tb::Pin("1@s.whatsapp.net", true), tb::Remove(tb::Mute("2@s.whatsapp.net", true))});
  const auto& m0 = p.mutations(0).record();
  std::string blob = m0.value().blob();
  // The last 32 bytes of a value blob are its MAC, and that MAC, not the plaintext, is what goes
  // into the LT-hash and the patch MAC.
  std::string vm0 = blob.substr(blob.size() - 32);
  std::string vm1 = p.mutations(1).record().value().blob().substr(p.mutations(1).record().value().blob().size() - 32);
  // Each print yields one value, in the order in which they are read back further down. The
  // expanded key is 160 bytes cut into five 32-byte parts: bytes 0 to 31 key the index MAC, 64 to
  // 95 the content MAC, 96 to 127 the snapshot MAC and 128 to 159 the patch MAC. The hash is 64
  // little-endian 16-bit lanes, each added modulo 65536, so 65535 plus 2 gives 1 with no carry
  // into the next lane.
  std::string script = R"PY(
import hashlib, hmac, struct
def hkdf(ikm, info, n):
    prk = hmac.new(b'\0'*32, ikm, hashlib.sha256).digest()
    out, t, i = b'', b'', 1
    while len(out) < n:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest(); out += t; i += 1
    return out[:n]
k = hkdf(bytes.fromhex('KEYDATA'), b'WhatsApp Mutation Keys', 160)
print(k.hex())
h = [0]*64
for v in [bytes.fromhex('VM0'), bytes.fromhex('VM1')]:
    e = hkdf(v, b'WhatsApp Patch Integrity', 128)
    for i in range(64):
        h[i] = (h[i] + struct.unpack_from('<H', e, 2*i)[0]) % 65536
hb = b''.join(struct.pack('<H', x) for x in h)
print(hb.hex())
kid = bytes.fromhex('KEYID')
blob = bytes.fromhex('BLOB')
print(hmac.new(k[64:96], b'\x01' + kid + blob[:-32] + struct.pack('>Q', len(kid)+1), hashlib.sha512).digest()[:32].hex())
print(hmac.new(k[0:32], b'INDEX', hashlib.sha256).hexdigest())
snap = hmac.new(k[96:128], hb + struct.pack('>Q', 9) + b'regular_high', hashlib.sha256).digest()
print(snap.hex())
print(hmac.new(k[128:160], snap + bytes.fromhex('VM0') + bytes.fromhex('VM1') + struct.pack('>Q', 9) + b'regular_high', hashlib.sha256).hexdigest())
)PY";
  // Replaces until the placeholder is gone, so a replacement must not contain its own placeholder
  // or the loop would not end. Lower-case hex and the JSON index text meet that.
  auto sub = [&](const std::string& from, const std::string& to) {
    for (size_t at; (at = script.find(from)) != std::string::npos;) script.replace(at, from.size(), to);
  };
  sub("KEYDATA", base::HexEncode(kKeyData));
  sub("VM0", base::HexEncode(vm0));
  sub("VM1", base::HexEncode(vm1));
  sub("KEYID", base::HexEncode(kKeyID));
  sub("BLOB", base::HexEncode(blob));
  sub("INDEX", "[\"pin_v1\",\"1@s.whatsapp.net\"]");
  // Python's output for these inputs (the IVs count up, so the blobs are the same on
  // every run), kept here so that every system checks against it; where python3 is at
  // hand the script is run again and must still agree.
  const std::string python =
      "1886c18df3da08fbaba681194ead03c304f7103e3b187ebb3153603f0f0e40bbb456017edc40900bdbfb071dd0445b89"
      "eff55e3f66d6c7223286c5554c9445c9eeaeaf320176f546be1bcc355fbcb4c7166f78113e6b942ef65a04456966e690"
      "4fe5ad29784c42f41164e6c11a6602abbbbc15fd2617f8f2fa50b496930edbc5f3ab1eab24f1b6401ad83e4f6c1dc404"
      "eb703f4d379ece96ff512554685cbbc0\n"
      "699636b9659bffa16c2322c78cc449b4ddf6ccc4eb4d94ab00d9a93c5e7081ab6377c5654acabec8ac6e2a1563c68b61"
      "d093c675445fd6ba4214bb827f506b9addafff3cd0beb1e12f2adf70354608f36c3bec3e0534bdb4b827344d677b2654"
      "20c587d5ebee00327a1a854613d64f8ca0fad5f1607ecb917f06ef0dee5f01be\n"
      "31fb785f9f13ca4e2cc0e7eb7c7ad25f48f1f90b34dfa2605629327f5e8dfe1b\n"
      "54efce965cc8d8c82fba34c84bd1dbf0ac7668040c9a21179d71567aa3c463a5\n"
      "d4afb26f1dede39829937869aec7d48c54eee260f3bf2e225cfd449b59be410f\n"
      "932f5547078bc99d38a9b795ebae452326cc745443fe27a5ffc646c01bff8261";
#ifndef _WIN32
  // The whole output is compared as one string, so a change to the script, its inputs or the
  // server's blobs needs the constant above renewed as well.
  EXPECT_EQ(tb::Python(script), python);
#endif
  std::istringstream want(python);
  std::string keys, lthash, content, index, snap, patch;
  // Extraction splits on whitespace, so the six output lines land in the six strings in print
  // order.
  want >> keys >> lthash >> content >> index >> snap >> patch;

  auto k = expandAppStateKeys(kKeyData);
  // Joining the parts in this order checks both their contents and where the 160 bytes are cut;
  // two swapped parts would fail here.
  EXPECT_EQ(base::HexEncode(k.Index + k.ValueEncryption + k.ValueMAC + k.SnapshotMAC + k.PatchMAC), keys);
  HashState hs;
  // The version is arbitrary but must be the 9 that the script packs as eight big-endian bytes
  // into the snapshot and patch MACs.
  hs.Version = 9;
  lthash::WAPatchIntegrity.SubtractThenAddInPlace(hs.Hash, {}, {vm0, vm1});
  EXPECT_EQ(base::HexEncode(HashBytes(hs.Hash)), lthash);
  // The MAC covers the operation byte, the key ID and the blob without its final 32 bytes,
  // followed by the length of the first two. For this three-byte key ID that length is 4. The
  // SHA-512 result is cut to 32 bytes.
  EXPECT_EQ(
      base::HexEncode(generateContentMAC(SET, std::string_view(blob).substr(0, blob.size() - 32), kKeyID, k.ValueMAC)),
      content);
  EXPECT_EQ(base::HexEncode(generateIndexMAC("[\"pin_v1\",\"1@s.whatsapp.net\"]", k.Index)), index);
  EXPECT_EQ(base::HexEncode(hs.generateSnapshotMAC(kName, k.SnapshotMAC)), snap);
  SyncdPatch p9;
  std::string snap_bytes;
  ASSERT_TRUE(base::HexDecode(snap, snap_bytes));
  // The patch MAC takes the snapshot MAC from the patch message itself, so it has to be set before
  // generatePatchMAC runs. The value MACs of the two mutations follow it in list order.
  p9.set_snapshotmac(snap_bytes);
  *p9.add_mutations() = p.mutations(0);
  *p9.add_mutations() = p.mutations(1);
  EXPECT_EQ(base::HexEncode(generatePatchMAC(p9, kName, k.PatchMAC, 9)), patch);
  // A REMOVE's content MAC message starts with 2: it differs from the SET's.
  EXPECT_NE(generateContentMAC(REMOVE, "x", kKeyID, k.ValueMAC), generateContentMAC(SET, "x", kKeyID, k.ValueMAC));
}

// Goes through the full path once: a snapshot at version 5 with three records, then patches 6 and
// 7 in the same list. The pin set at 5 is set again at 6, so it has two stored rows, and the mute
// set at 5 is removed at 7.
TEST_F(Fixture, SnapshotThenPatchesDecodeAndStoreTheirState) {
  auto snap = server.Snapshot(5, {tb::Mute("1@s.whatsapp.net", true, 1800000000000), tb::Pin("2@s.whatsapp.net", true),
                                  tb::Contact("3@s.whatsapp.net", "Ann", "Ann Lee")});
  auto p6 = server.Patch({tb::Archive("1@s.whatsapp.net", true), tb::Pin("2@s.whatsapp.net", false)});
  auto p7 = server.Patch({tb::Remove(tb::Mute("1@s.whatsapp.net", true))});
  auto res = Decode({p6, p7}, true, snap);
  ASSERT_FALSE(res.Err) << res.Err.What();
  ASSERT_EQ(res.Mutations.size(), 6u);
  std::vector<uint64_t> versions;
  versions.reserve(res.Mutations.size());
  for (const auto& m : res.Mutations) versions.push_back(m.PatchVersion);
  // Every mutation carries the version of the message that brought it: three from the snapshot,
  // two from patch 6 and one from patch 7. The later checks rely on this order, for instance 4
  // being the second pin and 5 the removal.
  EXPECT_THAT(versions, ::testing::ElementsAre(5, 5, 5, 6, 6, 7));
  EXPECT_THAT(res.Mutations[0].Index, ::testing::ElementsAre("mute", "1@s.whatsapp.net"));
  ASSERT_TRUE(res.Mutations[0].Action.has_value());
  EXPECT_EQ(res.Mutations[0].Action->muteaction().muteendtimestamp(), 1800000000000);
  EXPECT_EQ(res.Mutations[2].Action->contactaction().fullname(), "Ann Lee");
  EXPECT_EQ(res.Mutations[4].Action->pinaction().pinned(), false);
  EXPECT_EQ(res.Mutations[5].Operation, REMOVE);
  EXPECT_EQ(res.Mutations[5].KeyID, kKeyID);
  EXPECT_EQ(res.State.Version, 7u);
  EXPECT_EQ(HashBytes(res.State.Hash), HashBytes(server.Hash));
  ExpectInSync();
}

// A drifted LT-hash is forgiven only for the very next patch, and from an empty hash
// only at version 1, when the patch MAC is right.
TEST_F(Fixture, LTHashToleranceRule) {
  struct Case {
    const char* name;
    bool from_snapshot;  // start at v5 with a non-zero hash, else empty
    int skip;            // patches of the server that the device never sees
    bool ok;
  } cases[] = {
      {"next after non-zero hash", true, 0, true},
      {"version 1 from empty", false, 0, true},
      {"two ahead", true, 1, false},
      {"version 3 from empty", false, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own database, device and server, since a version stored by one case would
    // change what counts as the next patch in another.
    TempDir d;
    Linked dl = OpenLinked(d.path / "c.db", "5511:2@s.whatsapp.net");
    ASSERT_TRUE(dl.device->AppStateKeys()->PutAppStateSyncKey(ctx, kKeyID, {kKeyData, "fp", 1}).has_value());
    auto pr = Processor::NewProcessor(dl.device, nullptr);
    tb::Collection srv(kName, kKeyID, kKeyData);
    HashState start;
    if (c.from_snapshot) {
      auto s = srv.Snapshot(5, {tb::Pin("9@s.whatsapp.net", true)});
      auto r = pr->DecodePatches(ctx, PatchList{kName, false, {}, s}, {}, true);
      ASSERT_FALSE(r.Err) << r.Err.What();
      start = r.State;
    }
    // Patches made here are thrown away; they only push the server's version on, so that the patch
    // under test is no longer the next one for the device.
    for (int i = 0; i < c.skip; i++) srv.Patch({});
    auto p = srv.Patch({tb::Archive("8@s.whatsapp.net", true)});
    // Any 32 bytes that are not the true MAC will do. Reseal has to come afterwards, because the
    // patch MAC covers the snapshot MAC and would otherwise fail too, for the wrong reason.
    p.set_snapshotmac(std::string(32, 'x'));
    srv.Reseal(p);
    auto res = pr->DecodePatches(ctx, PatchList{kName, false, {p}, std::nullopt}, start, true);
    if (c.ok) {
      EXPECT_FALSE(res.Err) << res.Err.What();
      EXPECT_EQ(res.State.Version, p.version().version());
    } else {
      ASSERT_TRUE(res.Err);
      EXPECT_TRUE(res.Err.Is(ErrLTHashMismatch));
      EXPECT_EQ(res.Err.What(),
                "failed to verify patch v" + std::to_string(p.version().version()) + ": mismatching LTHash");
      // A refused patch leaves the returned state at the starting version, so the caller can go on
      // from there.
      EXPECT_EQ(res.State.Version, start.Version);
    }
  }
}

// Each verification step fails with its own text; the stored state stays at the last
// patch applied.
TEST_F(Fixture, FailuresNameTheirStepAndKeepThePreviousState) {
  auto p1 = server.Patch({tb::Pin("1@s.whatsapp.net", true)});
  // Gives the cases a non-empty state at version 1 to fall back to, with one stored MAC row.
  // Without it, an unchanged state could not be told from one that was never written.
  ASSERT_FALSE(Decode({p1}).Err);
  auto v1 = Stored();
  std::string kid = HexUp(kKeyID);
  // An empty want skips the text check and an empty is skips the error check, so a case may pin
  // down either or both.
  struct Case {
    const char* name;
    std::function<void(SyncdPatch&)> spoil;
    std::string want;
    base::Error is;
  } cases[] = {
      {"content MAC of mutation 3",
       [](SyncdPatch& p) {
         auto* b = p.mutable_mutations(2)->mutable_record()->mutable_value()->mutable_blob();
         (*b)[20] ^= 1;
       },
       "failed to verify mutation #3 with key " + kid + ": mismatching content MAC", ErrContentMACMismatch},
      {"index MAC",
       [](SyncdPatch& p) { p.mutable_mutations(1)->mutable_record()->mutable_index()->set_blob(std::string(32, 'i')); },
       "", ErrIndexMACMismatch},
      {"patch MAC", [](SyncdPatch& p) { p.set_patchmac(std::string(32, 'p')); },
       "failed to verify patch v2: mismatching patch MAC", ErrPatchMACMismatch},
      {"unknown key", [](SyncdPatch& p) { p.mutable_keyid()->set_id("nokey"); },
       "failed to get key " + HexUp("nokey") + " to verify patch v2 MACs: didn't find app state key",
       ErrAppStateKeyNotFound},
      {"short value",
       [](SyncdPatch& p) { p.mutable_mutations(0)->mutable_record()->mutable_value()->set_blob(std::string(40, 'v')); },
       "invalid patch v2: invalid value of mutation #1: 40 bytes is shorter than an IV and a MAC",
       {}},
      {"no version", [](SyncdPatch& p) { p.clear_version(); }, "invalid patch: missing or zero version",
       ErrMissingVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case patches a copy, so each spoiled patch is version 2 and the real server stays at 1
    // for the decode at the end.
    tb::Collection srv = server;
    auto p = srv.Patch(
        {tb::Pin("2@s.whatsapp.net", true), tb::Mute("3@s.whatsapp.net", true), tb::Archive("4@s.whatsapp.net", true)});
    // The spoiling is done without resealing, so where it hits decides which step fails. Byte 20
    // of a blob lies after the 16-byte IV, in the ciphertext: the hash and patch MAC see only the
    // blob's last 32 bytes and still match, and the content MAC of mutation 3 is the first check
    // to notice. The 40-byte value falls under the 48-byte minimum and is refused before any MAC
    // is computed.
    c.spoil(p);
    auto res = Decode({p});
    ASSERT_TRUE(res.Err);
    if (!c.want.empty()) {
      EXPECT_EQ(res.Err.What(), c.want);
    }
    if (c.is) {
      EXPECT_TRUE(res.Err.Is(c.is)) << res.Err.What();
    }
    // Mutations 1 and 2 of the patch may have decoded before the third failed; none of them may
    // reach the caller, because a patch counts as a whole.
    EXPECT_TRUE(res.Mutations.empty());
    EXPECT_EQ(res.State.Version, 1u);
    EXPECT_EQ(Stored().Version, v1.Version);
    EXPECT_EQ(HashBytes(Stored().Hash), HashBytes(v1.Hash));
    EXPECT_EQ(MACRows(), 1);
  }
  // Without MAC checks a wrong patch MAC decodes.
  auto p = server.Patch({tb::Pin("2@s.whatsapp.net", true)});
  // With checks off neither the hash nor the MACs are compared, yet the mutations are still
  // decrypted and the new state is stored, which the comparison with the server then shows.
  p.set_patchmac(std::string(32, 'p'));
  EXPECT_FALSE(Decode({p}, false).Err);
  ExpectInSync();
}

TEST_F(Fixture, OneIndexTwiceInAPatchCommitsOnceAndALaterRemoveSubtractsIt) {
  // The second pin must subtract the value MAC of the first, which is not in the store yet but
  // only earlier in the same patch. Looking in the store alone would leave both values in the
  // hash.
  auto p1 = server.Patch({tb::Pin("1@s.whatsapp.net", true), tb::Pin("1@s.whatsapp.net", false)});
  auto r1 = Decode({p1});
  ASSERT_FALSE(r1.Err) << r1.Err.What();
  EXPECT_EQ(r1.Mutations.size(), 2u);
  ExpectInSync();  // one row, holding the second value
  auto p2 = server.Patch({tb::Remove(tb::Pin("1@s.whatsapp.net", false))});
  ASSERT_FALSE(Decode({p2}).Err);
  ExpectInSync();
  // The removal subtracts the only value left in the hash, so all 128 bytes return to zero. Any
  // remainder would mean that the first pin of patch 1 had never been subtracted.
  EXPECT_EQ(HashBytes(Stored().Hash), std::string(128, '\0'));
  // SET then REMOVE in one patch leaves no pair.
  auto p3 = server.Patch({tb::Mute("5@s.whatsapp.net", true), tb::Remove(tb::Mute("5@s.whatsapp.net", true))});
  ASSERT_FALSE(Decode({p3}).Err);
  ExpectInSync();
  // The removal must also drop the pair that the same patch had queued for insertion; deleting
  // from the table alone would find nothing, and the insert would then add a row for a removed
  // index.
  EXPECT_EQ(MACRows(), 0);
}

TEST_F(Fixture, AFailureInsideTheCommitLeavesTheStoredStateUnchanged) {
  ASSERT_FALSE(Decode({server.Patch({tb::Pin("1@s.whatsapp.net", true)})}).Err);
  auto before = Stored();
  // The insert of new MACs is the last of the three writes, so when the trigger aborts it the
  // version has been updated and the old MAC deleted. Only a rollback of the whole transaction can
  // bring both back.
  ASSERT_TRUE(l.db->Exec("CREATE TRIGGER fail_macs BEFORE INSERT ON corvimbel_app_state_mutation_macs "
                         "BEGIN SELECT RAISE(ABORT, 'injected'); END")
                  .has_value());
  tb::Collection srv = server;
  // The patch needs both mutations: the REMOVE gives the transaction something to delete, and the
  // SET gives it something to insert and so fires the trigger.
  auto res = Decode({srv.Patch({tb::Remove(tb::Pin("1@s.whatsapp.net", true)), tb::Mute("2@s.whatsapp.net", true)})});
  ASSERT_TRUE(res.Err);
  EXPECT_THAT(res.Err.What(), ::testing::StartsWith("failed to insert added mutation MACs to the database: "));
  EXPECT_EQ(Stored().Version, before.Version);
  EXPECT_EQ(HashBytes(Stored().Hash), HashBytes(before.Hash));
  EXPECT_EQ(MACRows(), 1);  // the removed MAC is back too
}

TEST_F(Fixture, SnapshotWithoutVersionIsRefusedBeforeStoring) {
  auto snap = server.Snapshot(3, {tb::Pin("1@s.whatsapp.net", true)});
  snap.clear_version();
  auto res = Decode({}, true, snap);
  ASSERT_TRUE(res.Err);
  EXPECT_EQ(res.Err.What(), "invalid snapshot: missing or zero version");
  // Counts rows directly, because reading the version through the store also succeeds when there
  // is no row and so could not show that nothing was written.
  EXPECT_EQ((*l.db->QueryRow("SELECT COUNT(*) FROM corvimbel_app_state_version"))->Int(0), 0);
  EXPECT_TRUE(l.device->AppState()->GetAppStateVersion(ctx, kName).has_value());
}

TEST_F(Fixture, RemoveOfAnUnknownIndexIsAWarning) {
  auto p = server.Patch({tb::Remove(tb::Pin("7@s.whatsapp.net", true))});
  HashState hs;
  // Calls updateHash directly with a look-up that finds nothing. There is no value to subtract, so
  // the result is a success carrying one warning that names the index MAC in upper-case hex.
  auto w = hs.updateHash(p.mutations(), [](std::string_view, size_t) -> base::Result<std::optional<Bytes>> {
    return std::optional<Bytes>();
  });
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(w->size(), 1u);
  EXPECT_TRUE((*w)[0].Is(ErrPrevSetValueMACMissing));
  EXPECT_EQ((*w)[0].What(),
            "missing value MAC of previous SET operation for " + HexUp(p.mutations(0).record().index().blob()));
  // A look-up that fails is different from one that finds nothing: it must stop the update, since
  // the true previous value is unknown and the hash would be wrong.
  auto fail = hs.updateHash(p.mutations(), [](std::string_view, size_t) -> base::Result<std::optional<Bytes>> {
    return base::Fail("disk gone");
  });
  EXPECT_EQ(fail.error().What(), "failed to get value MAC of previous SET operation: disk gone");
  EXPECT_FALSE(Decode({p}).Err);
}

TEST_F(Fixture, RecoveryPlainAndGzipped) {
  // Leaves the server at version 5 with three values, two set at 4 and one at 5.
  server.Snapshot(4, {tb::Pin("1@s.whatsapp.net", true), tb::Contact("2@s.whatsapp.net", "Bo", "Bo Ek")});
  server.Patch({tb::Mute("3@s.whatsapp.net", true)});
  // Something stale that the recovery replaces.
  ASSERT_FALSE(Decode({tb::Collection(kName, kKeyID, kKeyData).Patch({tb::Archive("9@s.whatsapp.net", true)})}).Err);
  std::string raw = server.Recovery().SerializeAsString();
  // The second pass recovers onto a state that already matches, so it also shows that repeating a
  // recovery neither fails nor leaves extra rows.
  for (bool gz : {false, true}) {
    SCOPED_TRACE(gz);
    WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage::PeerDataOperationResult::
        SyncDSnapshotFatalRecoveryResponse resp;
    resp.set_collectionsnapshot(gz ? tb::Gzip(raw) : raw);
    resp.set_iscompressed(gz);
    auto rec = ParseRecovery(resp);
    ASSERT_TRUE(rec.has_value()) << rec.error().What();
    auto res = proc->ProcessRecovery(ctx, *rec);
    ASSERT_FALSE(res.Err) << res.Err.What();
    ASSERT_EQ(res.Mutations.size(), 3u);
    // Recovered mutations carry the version of the recovery, also for the two records that the
    // server set at version 4.
    for (const auto& m : res.Mutations) EXPECT_EQ(m.PatchVersion, 5u);
    ExpectInSync();
  }
  // Decoding goes on from the recovered state.
  ASSERT_FALSE(Decode({server.Patch({tb::Remove(tb::Pin("1@s.whatsapp.net", true))})}).Err);
  ExpectInSync();
}

TEST_F(Fixture, RecoveryRefusals) {
  server.Snapshot(4, {tb::Pin("1@s.whatsapp.net", true)});
  // One byte below and one above the 128 bytes of an LT-hash, so a check for only a minimum or
  // only a maximum would be caught.
  for (size_t n : {127u, 129u}) {
    auto r = server.Recovery();
    r.set_collectionlthash(std::string(n, 'h'));
    EXPECT_EQ(proc->ProcessRecovery(ctx, r).Err.What(), "invalid lthash length: " + std::to_string(n));
  }
  auto r = server.Recovery();
  r.clear_version();
  EXPECT_EQ(proc->ProcessRecovery(ctx, r).Err.What(), "invalid recovery: missing or zero version");
  r = server.Recovery();
  r.mutable_mutationrecords(0)->set_keyid("zz");
  EXPECT_EQ(proc->ProcessRecovery(ctx, r).Err.What(),
            "failed to get key 7a7a for mutation #1: didn't find app state key");
  // All the refusals above came before any write, including the one that got as far as looking up
  // a key for the first record.
  EXPECT_EQ((*l.db->QueryRow("SELECT COUNT(*) FROM corvimbel_app_state_version"))->Int(0), 0);

  WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage::PeerDataOperationResult::
      SyncDSnapshotFatalRecoveryResponse resp;
  resp.set_iscompressed(true);
  resp.set_collectionsnapshot(tb::Gzip(std::string(4096, 'a')));
  // The 4096 equal bytes compress to far less than 1000, so the limit has to apply to the
  // decompressed size for this to fail.
  EXPECT_EQ(ParseRecovery(resp, 1000).error().What(), "failed to decompress: snapshot is larger than 1000 bytes");
  resp.set_collectionsnapshot("plain bytes");
  EXPECT_EQ(ParseRecovery(resp).error().What(), "failed to start decompressing: gzip: invalid header");
  std::string gz = tb::Gzip(server.Recovery().SerializeAsString());
  // The gzip header is intact but the stream is cut in half, so the failure comes while reading
  // the data and not when starting.
  resp.set_collectionsnapshot(gz.substr(0, gz.size() / 2));
  EXPECT_EQ(ParseRecovery(resp).error().What(), "failed to decompress: unexpected EOF");
}

TEST_F(Fixture, ParsePatchListReadsTheCollectionNode) {
  auto snap = server.Snapshot(2, {tb::Pin("1@s.whatsapp.net", true)});
  auto p3 = server.Patch({tb::Mute("2@s.whatsapp.net", true)});
  auto p4 = server.Patch({tb::Archive("3@s.whatsapp.net", true)});
  WAWebProtobufsServerSync::SyncdPatch p4_external = p4;
  // The server's patch without its inline mutations, pointing to a download instead. Its MACs were
  // made over the real mutations, so it verifies later only if the downloaded ones are put back in
  // the same order.
  p4_external.clear_mutations();
  p4_external.mutable_externalmutations()->set_directpath("/ext/p4");
  WAWebProtobufsServerSync::ExternalBlobReference snap_ref;
  snap_ref.set_directpath("/ext/snap");
  // Wraps the text as binary content; patch and snapshot nodes are read only when their content is
  // bytes, and the first child below shows that text is passed over.
  auto bytes = [](const std::string& s) { return binary::Value(binary::Bytes(s.begin(), s.end())); };
  std::vector<binary::Node> patches = {
      binary::Node{"patch", {}, binary::Value("text content is skipped")},
      binary::Node{"patch", {}, bytes(p3.SerializeAsString())},
      binary::Node{"other", {}, nullptr},
      binary::Node{"patch", {}, bytes(p4_external.SerializeAsString())},
  };
  binary::Node node{
      "collection",
      {{"name", kName}, {"has_more_patches", "true"}},
      binary::Value(std::vector<binary::Node>{binary::Node{"snapshot", {}, bytes(snap_ref.SerializeAsString())},
                                              binary::Node{"patches", {}, binary::Value(patches)}})};
  std::vector<std::string> asked;
  auto download = [&](const Ctx&, const WAWebProtobufsServerSync::ExternalBlobReference& ref) -> base::Result<Bytes> {
    asked.push_back(ref.directpath());
    // The snapshot node holds a reference and not the snapshot, so both kinds of download arrive
    // here and are told apart by their path.
    if (ref.directpath() == "/ext/snap") return snap.SerializeAsString();
    WAWebProtobufsServerSync::SyncdMutations m;
    *m.mutable_mutations() = p4.mutations();
    return m.SerializeAsString();
  };
  auto parsed = ParsePatchList(ctx, node, download);
  ASSERT_FALSE(parsed.Err) << parsed.Err.What();
  ASSERT_TRUE(parsed.List.has_value());
  EXPECT_EQ(parsed.List->Name, kName);
  EXPECT_TRUE(parsed.List->HasMorePatches);
  EXPECT_THAT(asked, ::testing::ElementsAre("/ext/snap", "/ext/p4"));
  // Four children, two patches: the one with text content and the one with another tag are skipped
  // without an error.
  ASSERT_EQ(parsed.List->Patches.size(), 2u);
  ASSERT_TRUE(parsed.List->Snapshot.has_value());
  auto res = proc->DecodePatches(ctx, *parsed.List, {}, true);
  ASSERT_FALSE(res.Err) << res.Err.What();
  EXPECT_EQ(res.Mutations.size(), 3u);
  ExpectInSync();

  // Failures: a bad patch counts every child before it; no name still gives the list.
  patches[3].Content = bytes("\xff\xff\xff");
  node.Content = binary::Value(std::vector<binary::Node>{binary::Node{"patches", {}, binary::Value(patches)}});
  EXPECT_EQ(ParsePatchList(ctx, node, download).Err.What(),
            "failed to unmarshal patch #4: proto: cannot parse invalid wire-format data");
  node.Attrs.erase("name");
  // With no children there is nothing else to fail, so the only error left is the one for the
  // missing name.
  node.Content = binary::Value(std::vector<binary::Node>{});
  auto no_name = ParsePatchList(ctx, node, download);
  EXPECT_TRUE(no_name.List.has_value());
  EXPECT_TRUE(no_name.Err);
  auto empty_download = [](const Ctx&, const WAWebProtobufsServerSync::ExternalBlobReference&) -> base::Result<Bytes> {
    return Bytes();
  };
  // Here the patch sits directly under the collection, with no patches node around it, which the
  // parser accepts as well. The name is still missing, but the empty download is reported first
  // because attributes are read last.
  node.Content =
      binary::Value(std::vector<binary::Node>{binary::Node{"patch", {}, bytes(p4_external.SerializeAsString())}});
  EXPECT_EQ(ParsePatchList(ctx, node, empty_download).Err.What(), "didn't get any mutations from download");
}

TEST_F(Fixture, MissingKeysAndTheKeyCache) {
  auto& log = StatementLog::Get();
  auto snap = server.Snapshot(2, {tb::Pin("1@s.whatsapp.net", true)});
  tb::Collection other(kName, "other", kKeyData);
  // Braced initialisers run from left to right, so the two server patches get versions 3 and 4
  // with the foreign one between them. Four key references in all name two distinct keys.
  PatchList list{kName, false, {server.Patch({}), other.Patch({}), server.Patch({})}, snap};
  log.Clear();
  auto missing = proc->GetMissingKeyIDs(ctx, list);
  EXPECT_THAT(missing, ::testing::ElementsAre("other"));
  EXPECT_EQ(log.Starting("SELECT key_data").size(), 2u);  // one read per distinct key

  // A miss is not cached: the key that arrives later is found.
  auto miss = proc->getAppStateKey(ctx, "other");
  EXPECT_TRUE(miss.error().Is(ErrAppStateKeyNotFound));
  ASSERT_TRUE(l.device->AppStateKeys()->PutAppStateSyncKey(ctx, "other", {kKeyData, "fp", 1}).has_value());
  ASSERT_TRUE(proc->getAppStateKey(ctx, "other").has_value());
  log.Clear();
  // The look-up just before has filled the cache, so these three must not reach the database at
  // all.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(proc->getAppStateKey(ctx, "other").has_value());
  EXPECT_TRUE(log.Starting("SELECT key_data").empty());

  // Concurrent first look-ups of one processor read and expand the key once.
  auto fresh = Processor::NewProcessor(l.device, nullptr);
  log.Clear();
  std::atomic<int> ok{0};
  {
    // The inner scope ends by destroying the jthreads, which joins them, so the counter and the
    // statement log are read only after all six look-ups are done.
    std::vector<std::jthread> threads;
    threads.reserve(6);
    for (int i = 0; i < 6; i++) threads.emplace_back([&] { ok += fresh->getAppStateKey(ctx, kKeyID).has_value(); });
  }
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(log.Starting("SELECT key_data").size(), 1u);
}

}  // namespace
}  // namespace corvimbel::appstate
