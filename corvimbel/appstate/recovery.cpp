/*
 * Rebuilds a collection's app state from a recovery snapshot. ParseRecovery unpacks the response
 * into a protobuf message, and ProcessRecovery checks it, turns its records into mutations and
 * replaces the stored version, hash and mutation MACs. Nothing is written until every record has
 * its key and a parsed index, so one bad record ends the work with the stored state untouched.
 */
#include "base/inflate.h"
#include "base/rand.h"
#include "corvimbel/appstate/appstate.h"

namespace corvimbel::appstate {

namespace {

// Gunzips data, refusing output beyond max_size so that a small message cannot fill
// the memory.
base::Result<std::string> Gunzip(const std::string& data, size_t max_size) {
  if (auto st = base::CheckCompressedHeader(data, base::Compression::Gzip); !st) {
    return base::Fail(base::Wrap("failed to start decompressing", st.error()));
  }
  auto out = base::Inflate(data, base::Compression::Gzip, max_size);
  // The limit error is caught ahead of the general case so that the message can name the size
  // allowed.
  if (!out && out.error().Is(base::ErrInflateLimit)) {
    return base::Fail(base::Wrap("failed to decompress",
                                 base::Error("snapshot is larger than " + std::to_string(max_size) + " bytes")));
  }
  if (!out) return base::Fail(base::Wrap("failed to decompress", out.error()));
  return out;
}

}  // namespace

base::Result<WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery> ParseRecovery(
    const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage::PeerDataOperationResult::
        SyncDSnapshotFatalRecoveryResponse& response,
    size_t max_size) {
  std::string data = response.collectionsnapshot();
  if (response.iscompressed()) {
    auto inflated = Gunzip(data, max_size);
    if (!inflated) return base::Fail(inflated.error());
    data = std::move(*inflated);
  }
  WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery r;
  if (!r.ParseFromString(data)) return base::Fail("proto: cannot parse invalid wire-format data");
  return r;
}

RecoveryResult Processor::ProcessRecovery(const Ctx& ctx,
                                          const WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery& r) {
  RecoveryResult res;
  const std::string& lthash = r.collectionlthash();
  // The copy into hash further down relies on this length.
  if (lthash.size() != 128) {
    res.Err = base::Error("invalid lthash length: " + std::to_string(lthash.size()));
    return res;
  }
  const std::string& name = r.collectionname();
  uint64_t version = r.version().version();
  if (version == 0) {
    res.Err = base::Wrap("invalid recovery", ErrMissingVersion);
    return res;
  }
  std::vector<Mutation> muts;
  muts.reserve(size_t(r.mutationrecords_size()));
  std::vector<store::AppStateMutationMAC> macs;
  for (int i = 0; i < r.mutationrecords_size(); i++) {
    const auto& rec = r.mutationrecords(i);
    // Messages count mutations from 1, so the record at position 0 is reported as #1.
    const std::string n = std::to_string(i + 1);
    auto keys = getAppStateKey(ctx, rec.keyid());
    if (!keys) {
      res.Err = base::Wrap("failed to get key " + base::HexEncode(rec.keyid()) + " for mutation #" + n, keys.error());
      return res;
    }
    auto index = ParseIndex(rec.value().index());
    if (!index) {
      res.Err = base::Wrap("failed to unmarshal index for mutation #" + n, index.error());
      return res;
    }
    Mutation m;
    m.KeyID = rec.keyid();
    // Every record becomes a SET, as a snapshot lists values that exist and holds no removals.
    m.Operation = SET;
    if (rec.value().has_value()) m.Action = rec.value().value();
    // Version belongs to the single action, while PatchVersion below is that of the whole
    // collection.
    m.Version = rec.value().version();
    m.Index = std::move(*index);
    // Computed over the raw index bytes as received, not over the parsed form, since any
    // difference in bytes would change the MAC.
    m.IndexMAC = generateIndexMAC(rec.value().index(), keys->Index);
    m.ValueMAC = rec.mac();
    m.PatchVersion = version;
    // One index twice keeps its last value, as one version cannot hold it twice.
    auto same = std::find_if(macs.begin(), macs.end(),
                             [&](const store::AppStateMutationMAC& x) { return EqualMAC(x.IndexMAC, m.IndexMAC); });
    // If records 1 and 3 share an index, macs holds one entry with the MAC of record 3, while muts
    // still receives both records in order.
    if (same != macs.end()) {
      same->ValueMAC = m.ValueMAC;
    } else {
      macs.push_back({m.IndexMAC, m.ValueMAC});
    }
    muts.push_back(std::move(m));
  }

  store::AppStateHash hash{};
  std::copy(lthash.begin(), lthash.end(), hash.begin());
  auto app_state = Store->AppState();
  auto buffer = Store->GetEventBuffer();
  base::Status st;
  if (!app_state || !buffer) {
    st = base::Fail(store::ErrDeviceDeleted);
  } else {
    // Wholesale, in one transaction: a failure keeps the state from before.
    st = buffer->DoDecryptionTxn(ctx, [&](const Ctx& tx) -> base::Status {
      if (auto s = app_state->DeleteAppStateVersion(tx, name); !s) {
        return base::Fail(base::Wrap("failed to reset app state version in database", s.error()));
      }
      if (auto s = app_state->PutAppStateVersion(tx, name, version, hash); !s) {
        return base::Fail(base::Wrap("failed to update app state version in the database", s.error()));
      }
      if (auto s = app_state->PutAppStateMutationMACs(tx, name, version, macs); !s) {
        return base::Fail(base::Wrap("failed to insert added mutation MACs to the database", s.error()));
      }
      return base::Ok();
    });
  }
  // The mutations are handed over even when the store failed, so a caller has to look at Err
  // before treating them as saved. The earlier returns leave Mutations empty.
  res.Mutations = std::move(muts);
  if (!st) res.Err = st.error();
  return res;
}

}  // namespace corvimbel::appstate
