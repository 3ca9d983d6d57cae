/*
 * Turns a collection node into a patch list, and a patch list into decrypted mutations plus a new
 * hash state. DecodePatches takes the snapshot first and then the patches in list order; each one
 * goes through hash update, MAC checks, decryption and a single store transaction before the next
 * begins. PatchOutput gathers the MAC changes of one such step, so nothing is written until all
 * its mutations have decoded. A later patch depends on the rows its predecessors stored, because
 * the value MACs it replaces are looked up there, so the steps cannot be reordered or run side by
 * side.
 */
#include <nlohmann/json.hpp>

#include "base/rand.h"
#include "base/strings.h"
#include "corvimbel/appstate/appstate.h"
#include "corvimbel/util/cbcutil/cbcutil.h"

namespace corvimbel::appstate {

using WAWebProtobufsServerSync::SyncdMutation;
using WAWebProtobufsServerSync::SyncdPatch;
using WAWebProtobufsServerSync::SyncdSnapshot;

// These are wrapped with context on the way out, so callers should compare with Is and not by
// text. validatePatch itself depends on that to tell a hash mismatch, which it may forgive, from a
// missing key, which it may not.
const base::Error ErrLTHashMismatch("mismatching LTHash");
const base::Error ErrPatchMACMismatch("mismatching patch MAC");
const base::Error ErrContentMACMismatch("mismatching content MAC");
const base::Error ErrIndexMACMismatch("mismatching index MAC");
const base::Error ErrMissingVersion("missing or zero version");

namespace {

// Protobuf parsing reports only success or failure, so every parse error here shares this one text
// and the wrapping says what was being read.
const base::Error ErrProtoParse("proto: cannot parse invalid wire-format data");

std::string HexX(std::string_view b) { return base::ToUpperASCII(base::HexEncode(b)); }

// A blob of exactly 48 bytes passes with an empty ciphertext, which is then left to the decryption
// step.
constexpr size_t kMinValueBlob = 16 + 32;  // IV and MAC around a ciphertext

// Needs a blob of at least 32 bytes: with fewer, the subtraction wraps round and substr throws.
// The view points into the blob and must not outlive it.
std::string_view ValueMACOf(const std::string& blob) { return std::string_view(blob).substr(blob.size() - 32); }

// A value blob too short to hold an IV and a MAC cannot be hashed or decrypted: the
// whole snapshot or patch is refused before anything is read from it.
base::Status CheckValueBlobs(const MutationList& mutations) {
  for (int i = 0; i < mutations.size(); i++) {
    size_t n = mutations[i].record().value().blob().size();
    if (n < kMinValueBlob) {
      return base::Fail("invalid value of mutation #" + std::to_string(i + 1) + ": " + std::to_string(n) +
                        " bytes is shorter than an IV and a MAC");
    }
  }
  return base::Ok();
}

// Zero is the hash of a collection that holds no values, whether it has never been synced or had
// everything removed again.
bool AllZero(const store::AppStateHash& h) {
  for (uint8_t b : h)
    if (b) return false;
  return true;
}

}  // namespace

// Index JSON: an array of texts (null reads as an empty list).
base::Result<std::vector<std::string>> ParseIndex(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    std::vector<std::string> out;
    if (j.is_null()) return out;
    if (!j.is_array())
      return base::Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into a list of texts");
    for (const auto& e : j) {
      if (!e.is_string()) return base::Fail("json: cannot unmarshal " + std::string(e.type_name()) + " into a text");
      out.push_back(e.get<std::string>());
    }
    return out;
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

// The pending MAC changes of one snapshot or one patch. It is filled mutation by mutation and
// handed to storeMACs only if all of them decode; after a failure it is simply dropped.
struct Processor::PatchOutput {
  std::vector<Bytes> RemovedMACs;
  std::vector<store::AppStateMutationMAC> AddedMACs;
  // Not owned, and dereferenced without a check, so it must be set before decodeMutation runs.
  std::vector<Mutation>* Mutations = nullptr;

  // Also cancels a SET of the same index queued earlier in this step. Since storeMACs deletes
  // first and inserts afterwards, the pair would otherwise be written after its own removal. The
  // other order, REMOVE and then SET, keeps both entries: the old row goes and the new one stays.
  void RemoveMAC(const Bytes& index_mac) {
    RemovedMACs.push_back(index_mac);
    std::erase_if(AddedMACs, [&](const store::AppStateMutationMAC& m) { return EqualMAC(m.IndexMAC, index_mac); });
  }
  // A second SET of one index in the same step replaces the first pair: both would
  // be stored under one version, which the store refuses.
  void AddMAC(const Bytes& index_mac, const Bytes& value_mac) {
    for (auto& m : AddedMACs) {
      if (EqualMAC(m.IndexMAC, index_mac)) {
        m.ValueMAC = value_mac;
        return;
      }
    }
    AddedMACs.push_back({index_mac, value_mac});
  }
};

base::Status Processor::validateSnapshotMAC(const Ctx& ctx, std::string_view name, const HashState& state,
                                            std::string_view key_id, std::string_view expected,
                                            ExpandedAppStateKeys& keys) {
  auto k = getAppStateKey(ctx, key_id);
  if (!k) {
    return base::Fail(
        base::Wrap("failed to get key " + HexX(key_id) + " to verify patch v" + std::to_string(state.Version) + " MACs",
                   k.error()));
  }
  // Handed out before the comparison on purpose: after a hash mismatch validatePatch still needs
  // the keys to check the patch MAC.
  keys = std::move(*k);
  // The MAC is computed from our own hash, version and collection name, so a difference means that
  // our hash is not the one the sender had at that version.
  if (!EqualMAC(state.generateSnapshotMAC(name, keys.SnapshotMAC), expected)) {
    return base::Fail(base::Wrap("failed to verify patch v" + std::to_string(state.Version), ErrLTHashMismatch));
  }
  return base::Ok();
}

// Works out the state after one patch and checks it, without writing anything. The new state is
// built on a copy, so the caller's current state stays good if a check fails.
base::Status Processor::validatePatch(const Ctx& ctx, const std::string& name, const SyncdPatch& patch,
                                      const HashState& current, HashState& new_state, bool validate_macs,
                                      std::vector<base::Error>& warnings) {
  uint64_t version = patch.version().version();
  // A message with no version field reads as zero, so this one test covers both cases.
  if (version == 0) return base::Fail(base::Wrap("invalid patch", ErrMissingVersion));
  // Must come before updateHash: the look-up below takes the last 32 bytes of earlier blobs and
  // relies on their length.
  if (auto st = CheckValueBlobs(patch.mutations()); !st)
    return base::Fail(base::Wrap("invalid patch v" + std::to_string(version), st.error()));
  new_state = current;
  new_state.Version = version;
  auto app_state = Store->AppState();
  if (!app_state) return base::Fail(store::ErrDeviceDeleted);
  const auto& muts = patch.mutations();
  // Finds the value MAC that mutation i replaces, so that it can be subtracted. Earlier mutations
  // of the same patch come first, newest to oldest, as the store does not know them yet. With two
  // SETs of one index at positions 0 and 1, the second gets the MAC of the first and not the
  // stored one.
  auto w = new_state.updateHash(muts, [&](std::string_view index_mac, size_t i) -> base::Result<std::optional<Bytes>> {
    for (size_t j = i; j-- > 0;) {
      const auto& m = muts[int(j)];
      if (EqualMAC(m.record().index().blob(), index_mac)) {
        // The earlier REMOVE has already subtracted the old value. Falling through to the store
        // would find that value again and subtract it twice.
        if (m.operation() == REMOVE) return std::optional<Bytes>();
        return std::optional<Bytes>(Bytes(ValueMACOf(m.record().value().blob())));
      }
    }
    return app_state->GetAppStateMutationMAC(ctx, name, Bytes(index_mac));
  });
  if (!w) return base::Fail(base::Wrap("failed to update state hash", w.error()));
  // Handed over before the MAC checks, so that the caller can log them if one of those fails; they
  // often explain a hash mismatch.
  warnings = std::move(*w);
  if (!validate_macs) return base::Ok();

  ExpandedAppStateKeys keys;
  auto st = validateSnapshotMAC(ctx, name, new_state, patch.keyid().id(), patch.snapshotmac(), keys);
  bool tolerating = false;
  if (!st) {
    // Any other failure, such as an unknown key, leaves no keys to check the patch MAC with and so
    // cannot be forgiven.
    if (!st.error().Is(ErrLTHashMismatch)) return st;
    // A hash that drifted is forgiven for the very next patch when the patch MAC
    // vouches for it, unless the stored hash is still empty past the first version.
    bool next = version == current.Version + 1;
    // From version 5 with a non-zero hash, patch 6 may go on and patch 7 may not. From an empty
    // hash, only patch 1 on version 0 may.
    if (!next || (AllZero(current.Hash) && version != 1)) return st;
    tolerating = true;
  }
  // This MAC covers the snapshot MAC as sent and the value MACs of the patch, not our hash, so it
  // can hold even when our hash has drifted.
  if (!EqualMAC(generatePatchMAC(patch, name, keys.PatchMAC, version), patch.patchmac())) {
    return base::Fail(base::Wrap("failed to verify patch v" + std::to_string(version), ErrPatchMACMismatch));
  }
  // Our own computed hash is kept as it is, so the same drift can show up again at the next patch.
  if (tolerating) {
    Log->Warnf("Ignoring mismatching LTHash in {} v{} as patch MAC is valid (warnings: {})", name, version,
               FormatWarnings(warnings));
  }
  return base::Ok();
}

// Checks and decrypts one mutation. The order is fixed: the content MAC is tested before
// decryption, while the index MAC can only be tested afterwards because the index text is inside
// the ciphertext. The MAC change and the mutation are recorded only once everything has passed.
base::Status Processor::decodeMutation(const Ctx& ctx, size_t i, const SyncdMutation& mutation, PatchOutput& out,
                                       bool validate_macs, uint64_t patch_version) {
  const std::string n = std::to_string(i + 1);
  const auto& record = mutation.record();
  // Each record names its own key, which need not be the one that signed the patch.
  const std::string& key_id = record.keyid().id();
  auto keys = getAppStateKey(ctx, key_id);
  if (!keys) return base::Fail(base::Wrap("failed to get key " + HexX(key_id) + " to decode mutation", keys.error()));
  std::string blob = record.value().blob();
  if (blob.size() < kMinValueBlob) {
    return base::Fail("invalid value of mutation #" + n + ": " + std::to_string(blob.size()) +
                      " bytes is shorter than an IV and a MAC");
  }
  // The blob is IV, ciphertext and MAC in a row. With 80 bytes, the IV is bytes 0 to 15, the
  // ciphertext 16 to 47 and the MAC 48 to 79. The views point into the local copy of the blob.
  std::string_view content = std::string_view(blob).substr(0, blob.size() - 32);
  Bytes value_mac(ValueMACOf(blob));
  SyncdOperation op = mutation.operation();
  // The operation is part of the MAC input, so a SET relabelled as a REMOVE fails here.
  if (validate_macs && !EqualMAC(generateContentMAC(op, content, key_id, keys->ValueMAC), value_mac)) {
    return base::Fail(
        base::Wrap("failed to verify mutation #" + n + " with key " + HexX(key_id), ErrContentMACMismatch));
  }
  auto plain = util::cbcutil::Decrypt(keys->ValueEncryption, content.substr(0, 16), content.substr(16));
  if (!plain) return base::Fail(base::Wrap("failed to decrypt mutation #" + n, plain.error()));
  WAWebProtobufSyncAction::SyncActionData data;
  if (!data.ParseFromString(*plain)) return base::Fail(base::Wrap("failed to unmarshal mutation #" + n, ErrProtoParse));
  const Bytes& index_mac = record.index().blob();
  // Ties the index MAC sent in the clear to the decrypted index. It is the key for the stored rows
  // and for later look-ups, so a wrong one would change another entry's row.
  if (validate_macs && !EqualMAC(generateIndexMAC(data.index(), keys->Index), index_mac)) {
    return base::Fail(base::Wrap("failed to verify mutation #" + n + " with key " + HexX(key_id), ErrIndexMACMismatch));
  }
  auto index = ParseIndex(data.index());
  if (!index) return base::Fail(base::Wrap("failed to unmarshal index of mutation #" + n, index.error()));
  if (op == REMOVE) {
    out.RemoveMAC(index_mac);
  } else {
    out.AddMAC(index_mac, value_mac);
  }
  Mutation m;
  m.KeyID = key_id;
  m.Operation = op;
  // Stays empty when the decrypted data has no value, so readers must test for it.
  if (data.has_value()) m.Action = data.value();
  m.Version = data.version();
  m.Index = std::move(*index);
  m.IndexMAC = index_mac;
  // Moved only here, after AddMAC has taken its copy.
  m.ValueMAC = std::move(value_mac);
  m.PatchVersion = patch_version;
  out.Mutations->push_back(std::move(m));
  return base::Ok();
}

base::Status Processor::decodeMutations(const Ctx& ctx, const MutationList& mutations, PatchOutput& out,
                                        bool validate_macs, uint64_t patch_version) {
  for (int i = 0; i < mutations.size(); i++) {
    if (auto st = decodeMutation(ctx, size_t(i), mutations[i], out, validate_macs, patch_version); !st) return st;
  }
  return base::Ok();
}

base::Status Processor::storeMACs(const Ctx& ctx, const std::string& name, const HashState& state,
                                  const PatchOutput& out) {
  // Both handles are fetched up front, so a deleted device fails before a transaction is opened.
  auto app_state = Store->AppState();
  auto buffer = Store->GetEventBuffer();
  if (!app_state || !buffer) return base::Fail(store::ErrDeviceDeleted);
  // One transaction: a failure in any of the three writes leaves the collection as it
  // was, never with a new hash over old MACs.
  return buffer->DoDecryptionTxn(ctx, [&](const Ctx& tx) -> base::Status {
    // All three writes use tx and not the outer ctx, which is what puts them inside the
    // transaction.
    if (auto st = app_state->PutAppStateVersion(tx, name, state.Version, state.Hash); !st) {
      return base::Fail(base::Wrap("failed to update app state version in the database", st.error()));
    }
    // Deletes go before inserts: for an index removed and set again in one patch, the reverse
    // order would delete the new row too.
    if (auto st = app_state->DeleteAppStateMutationMACs(tx, name, out.RemovedMACs); !st) {
      return base::Fail(base::Wrap("failed to remove deleted mutation MACs from the database", st.error()));
    }
    if (auto st = app_state->PutAppStateMutationMACs(tx, name, state.Version, out.AddedMACs); !st) {
      return base::Fail(base::Wrap("failed to insert added mutation MACs to the database", st.error()));
    }
    return base::Ok();
  });
}

base::Status Processor::decodeSnapshot(const Ctx& ctx, const std::string& name, const SyncdSnapshot& snapshot,
                                       const HashState& initial, HashState& new_state, bool validate_macs,
                                       std::vector<Mutation>& muts_out) {
  new_state = initial;
  uint64_t version = snapshot.version().version();
  if (version == 0) return base::Fail(base::Wrap("invalid snapshot", ErrMissingVersion));
  new_state.Version = version;
  // Snapshot records carry no operation. Wrapping each one as a SET lets them share the hashing
  // and decoding code of patches.
  MutationList muts;
  muts.Reserve(snapshot.records_size());
  for (const auto& r : snapshot.records()) {
    auto* m = muts.Add();
    m->set_operation(SET);
    *m->mutable_record() = r;
  }
  if (auto st = CheckValueBlobs(muts); !st)
    return base::Fail(base::Wrap("invalid snapshot v" + std::to_string(version), st.error()));
  auto warnings = new_state.updateHash(
      muts, [](std::string_view, size_t) -> base::Result<std::optional<Bytes>> { return std::optional<Bytes>(); });
  if (!warnings) return base::Fail(base::Wrap("failed to update state hash", warnings.error()));
  if (validate_macs) {
    ExpandedAppStateKeys keys;
    // Unlike in validatePatch, a hash mismatch is final here: there is no patch MAC that could
    // vouch for the records instead.
    if (auto st = validateSnapshotMAC(ctx, name, new_state, snapshot.keyid().id(), snapshot.mac(), keys); !st) {
      if (!warnings->empty()) Log->Warnf("Warnings while updating hash for {}: {}", name, FormatWarnings(*warnings));
      return base::Fail(base::Wrap("failed to verify snapshot", st.error()));
    }
  }
  PatchOutput out;
  out.Mutations = &muts_out;
  if (auto st = decodeMutations(ctx, muts, out, validate_macs, version); !st) {
    return base::Fail(base::Wrap("failed to decode snapshot of v" + std::to_string(version), st.error()));
  }
  // Commits the snapshot by itself, so it stays stored even if the first patch after it fails.
  return storeMACs(ctx, name, new_state, out);
}

// Applies the list in order and stops at the first failure. When a patch fails, the result still
// holds the state and mutations of the steps committed before it, together with the error, so the
// caller can use those and resume from that state.
DecodeResult Processor::DecodePatches(const Ctx& ctx, const PatchList& list, HashState initial, bool validate_macs) {
  DecodeResult res;
  res.State = initial;
  size_t expected = list.Snapshot ? size_t(list.Snapshot->records_size()) : 0;
  for (const auto& p : list.Patches) expected += size_t(p.mutations_size());
  res.Mutations.reserve(expected);

  if (list.Snapshot) {
    HashState snap_state;
    std::vector<Mutation> muts;
    muts.reserve(size_t(list.Snapshot->records_size()));
    if (auto st = decodeSnapshot(ctx, list.Name, *list.Snapshot, res.State, snap_state, validate_macs, muts); !st) {
      return DecodeResult{{}, snap_state, st.error()};
    }
    res.State = snap_state;
    res.Mutations = std::move(muts);
    // The move above replaced the buffer reserved at the start, so room for the patches' mutations
    // is asked for again.
    res.Mutations.reserve(expected);
  }

  for (const auto& patch : list.Patches) {
    HashState new_state;
    std::vector<base::Error> warnings;
    if (auto st = validatePatch(ctx, list.Name, patch, res.State, new_state, validate_macs, warnings); !st) {
      if (!warnings.empty()) Log->Warnf("Warnings while updating hash for {}: {}", list.Name, FormatWarnings(warnings));
      res.Err = st.error();
      return res;
    }
    std::vector<Mutation> muts;
    PatchOutput out;
    out.Mutations = &muts;
    if (auto st = decodeMutations(ctx, patch.mutations(), out, validate_macs, new_state.Version); !st) {
      res.Err = st.error();
      return res;
    }
    // The store comes first and the result second: if the commit fails, the returned state and
    // mutations do not run ahead of the database.
    if (auto st = storeMACs(ctx, list.Name, new_state, out); !st) {
      res.Err = st.error();
      return res;
    }
    res.State = new_state;
    for (auto& m : muts) res.Mutations.push_back(std::move(m));
  }
  return res;
}

// ---- the collection node ----
ParsedPatchList ParsePatchList(const Ctx& ctx, const binary::Node& node, const DownloadExternalFunc& download) {
  ParsedPatchList res;
  PatchList list;
  auto [snapshot_node, has_snapshot] = node.GetOptionalChildByTag("snapshot");
  // A snapshot node without byte content is treated as if there were no snapshot.
  if (has_snapshot && snapshot_node.Content.AsBytes()) {
    const auto& raw = *snapshot_node.Content.AsBytes();
    WAWebProtobufsServerSync::ExternalBlobReference ref;
    if (!ref.ParseFromArray(raw.data(), int(raw.size()))) {
      res.Err = base::Wrap("failed to unmarshal snapshot", ErrProtoParse);
      return res;
    }
    // The node holds only a reference to the snapshot, so it cannot be read without a download
    // function.
    if (!download) {
      res.Err = base::Error("failed to download external mutations: no download function given");
      return res;
    }
    auto data = download(ctx, ref);
    if (!data) {
      res.Err = base::Wrap("failed to download external mutations", data.error());
      return res;
    }
    SyncdSnapshot snapshot;
    if (!snapshot.ParseFromString(*data)) {
      res.Err = base::Wrap("failed to unmarshal mutation list", ErrProtoParse);
      return res;
    }
    list.Snapshot = std::move(snapshot);
  }

  auto [patches_node, has_patches] = node.GetOptionalChildByTag("patches");
  // Patches may be wrapped in a patches node or sit directly under the collection; both are read
  // by the same loop.
  const binary::Node& parent = has_patches ? patches_node : node;
  const auto& children = parent.GetChildren();
  for (size_t i = 0; i < children.size(); i++) {
    const auto& child = children[i];
    const auto* raw = child.Content.AsBytes();
    // Skipped children still count in the numbers of error messages: a bad patch in fourth place
    // is reported as #4 even if only one before it was used.
    if (child.Tag != "patch" || !raw) continue;
    SyncdPatch patch;
    if (!patch.ParseFromArray(raw->data(), int(raw->size()))) {
      res.Err = base::Wrap("failed to unmarshal patch #" + std::to_string(i + 1), ErrProtoParse);
      return res;
    }
    if (patch.has_externalmutations() && download) {
      auto data = download(ctx, patch.externalmutations());
      if (!data) {
        res.Err = base::Wrap("failed to download external mutations", data.error());
        return res;
      }
      WAWebProtobufsServerSync::SyncdMutations downloaded;
      if (!downloaded.ParseFromString(*data)) {
        res.Err = base::Wrap("failed to unmarshal mutation list", ErrProtoParse);
        return res;
      }
      // Empty bytes are a valid protobuf message with no entries, so parsing alone would accept an
      // empty download.
      if (downloaded.mutations_size() == 0) {
        res.Err = base::Error("didn't get any mutations from download");
        return res;
      }
      *patch.mutable_mutations() = std::move(*downloaded.mutable_mutations());
    }
    list.Patches.push_back(std::move(patch));
  }

  // Attribute errors are collected and reported together with the finished list, so a missing name
  // gives both a list and an error. The earlier failures return no list, and callers must
  // therefore look at the error even when a list is present.
  auto ag = node.AttrGetter();
  list.Name = ag.String("name");
  list.HasMorePatches = ag.OptionalBool("has_more_patches");
  res.List = std::move(list);
  res.Err = ag.Error();
  return res;
}

}  // namespace corvimbel::appstate
