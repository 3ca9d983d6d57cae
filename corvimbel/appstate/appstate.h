// The app-state codec: the keys, hashes and MACs of app-state collections, the
// decoding of the patches and snapshots that the server sends, and the recovery
// snapshot that the primary phone sends when a collection cannot be repaired.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "corvimbel/binary/node.h"
#include "corvimbel/log/log.h"
#include "corvimbel/store/device.h"
#include "corvimbel/store/store.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waServerSync/WAWebProtobufsServerSync.pb.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"
#include "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"

namespace corvimbel::appstate {

using Bytes = std::string;
using Ctx = base::Context;
using SyncdOperation = WAWebProtobufsServerSync::SyncdMutation::SyncdOperation;
using MutationList = google::protobuf::RepeatedPtrField<WAWebProtobufsServerSync::SyncdMutation>;
inline constexpr SyncdOperation SET = WAWebProtobufsServerSync::SyncdMutation::SET;
inline constexpr SyncdOperation REMOVE = WAWebProtobufsServerSync::SyncdMutation::REMOVE;

// ---- Collections -------------------------------------------------------------------
using WAPatchName = std::string;
inline constexpr std::string_view WAPatchCriticalBlock = "critical_block";
inline constexpr std::string_view WAPatchCriticalUnblockLow = "critical_unblock_low";
inline constexpr std::string_view WAPatchRegularHigh = "regular_high";
inline constexpr std::string_view WAPatchRegular = "regular";
inline constexpr std::string_view WAPatchRegularLow = "regular_low";
// Every collection, in the order a first sync fetches them.
inline constexpr std::array<std::string_view, 5> AllPatchNames = {
    WAPatchCriticalBlock, WAPatchCriticalUnblockLow, WAPatchRegularHigh, WAPatchRegular, WAPatchRegularLow};

// ---- Errors ------------------------------------------------------------------------
extern const base::Error ErrAppStateKeyNotFound;     // "didn't find app state key"
extern const base::Error ErrPrevSetValueMACMissing;  // "missing value MAC of previous SET operation"
extern const base::Error ErrLTHashMismatch;          // "mismatching LTHash"
extern const base::Error ErrPatchMACMismatch;        // "mismatching patch MAC"
extern const base::Error ErrContentMACMismatch;      // "mismatching content MAC"
extern const base::Error ErrIndexMACMismatch;        // "mismatching index MAC"
// "missing or zero version": a stored version 0 would make the collection unreadable.
extern const base::Error ErrMissingVersion;

// ---- Keys --------------------------------------------------------------------------
// The five 32-byte working keys of one app-state sync key.
struct ExpandedAppStateKeys {
  Bytes Index;            // HMAC-SHA256 of the index MAC
  Bytes ValueEncryption;  // AES-256-CBC of the value
  Bytes ValueMAC;         // HMAC-SHA512 of the content MAC
  Bytes SnapshotMAC;      // HMAC-SHA256 of the snapshot MAC
  Bytes PatchMAC;         // HMAC-SHA256 of the patch MAC
};
ExpandedAppStateKeys expandAppStateKeys(std::string_view key_data);

// ---- Hashes and MACs ---------------------------------------------------------------
// MACs compared without an early exit: equal only when the lengths are equal and
// every byte is.
bool EqualMAC(std::string_view a, std::string_view b);

// The value MAC that an index had before a mutation (none when unknown); arguments
// the mutation's index MAC and its position in the list.
using PrevValueLookup = std::function<base::Result<std::optional<Bytes>>(std::string_view index_mac, size_t i)>;

struct HashState {
  uint64_t Version = 0;
  store::AppStateHash Hash{};

  // Adds the value MACs of the SETs and subtracts the previous value MACs; a REMOVE
  // with no known previous value is a warning. Leaves Version alone.
  base::Result<std::vector<base::Error>> updateHash(const MutationList& mutations,
                                                    const PrevValueLookup& get_prev_set_value_mac);
  Bytes generateSnapshotMAC(std::string_view name, std::string_view key) const;
};

Bytes generatePatchMAC(const WAWebProtobufsServerSync::SyncdPatch& patch, std::string_view name, std::string_view key,
                       uint64_t version);
// data is the IV and ciphertext (the value blob without its MAC).
Bytes generateContentMAC(SyncdOperation operation, std::string_view data, std::string_view key_id,
                         std::string_view key);
Bytes generateIndexMAC(std::string_view index, std::string_view key);
// A decrypted action's index: a JSON array of texts.
base::Result<std::vector<std::string>> ParseIndex(std::string_view text);
// "[w1 w2]", the form the warning lines print.
std::string FormatWarnings(const std::vector<base::Error>& warnings);

// ---- Patch lists and mutations -----------------------------------------------------
struct PatchList {
  WAPatchName Name;
  bool HasMorePatches = false;
  std::vector<WAWebProtobufsServerSync::SyncdPatch> Patches;
  std::optional<WAWebProtobufsServerSync::SyncdSnapshot> Snapshot;
};

struct Mutation {
  Bytes KeyID;
  SyncdOperation Operation = SET;
  std::optional<WAWebProtobufSyncAction::SyncActionValue> Action;
  int32_t Version = 0;
  std::vector<std::string> Index;
  Bytes IndexMAC;
  Bytes ValueMAC;
  uint64_t PatchVersion = 0;
};

// Downloads and decrypts an external blob (a snapshot or a patch's mutations).
using DownloadExternalFunc =
    std::function<base::Result<Bytes>(const Ctx&, const WAWebProtobufsServerSync::ExternalBlobReference&)>;

// A parsed "collection" node. A node whose attributes are faulty still gives its list
// beside the error.
struct ParsedPatchList {
  std::optional<PatchList> List;
  base::Error Err;
};
ParsedPatchList ParsePatchList(const Ctx& ctx, const binary::Node& node, const DownloadExternalFunc& download);

// The largest recovery snapshot that is inflated; beyond it the recovery is refused.
inline constexpr size_t MaxRecoverySnapshotSize = 64 << 20;
base::Result<WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery> ParseRecovery(
    const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage::PeerDataOperationResult::
        SyncDSnapshotFatalRecoveryResponse& response,
    size_t max_size = MaxRecoverySnapshotSize);

// What decoding gave: the mutations of every snapshot and patch applied, the state
// after the last one applied, and the first failure.
struct DecodeResult {
  std::vector<Mutation> Mutations;
  HashState State;
  base::Error Err;
};
struct RecoveryResult {
  std::vector<Mutation> Mutations;
  base::Error Err;
};

// The app-state decoder of one client.
class Processor {
 public:
  static std::shared_ptr<Processor> NewProcessor(std::shared_ptr<store::Device> device, log::LoggerPtr log);
  Processor(std::shared_ptr<store::Device> device, log::LoggerPtr log)
      : Store(std::move(device)), Log(log ? std::move(log) : log::Noop()) {}

  // Verifies and decrypts the snapshot and the patches in order. Each snapshot or patch
  // is stored (version, hash, removed and added MACs) in one store transaction once it
  // decoded whole; the first failure stops, leaving the stored state at the last one
  // applied.
  DecodeResult DecodePatches(const Ctx& ctx, const PatchList& list, HashState initial, bool validate_macs);
  // Replaces a collection's stored state with a recovery snapshot, in one transaction.
  RecoveryResult ProcessRecovery(const Ctx& ctx, const WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery& r);
  // The key IDs of the list that the device's key store does not hold, first-seen order.
  std::vector<Bytes> GetMissingKeyIDs(const Ctx& ctx, const PatchList& list);

  // The expanded keys of a key ID, cached for the life of the processor (misses are not).
  base::Result<ExpandedAppStateKeys> getAppStateKey(const Ctx& ctx, std::string_view key_id);

  std::shared_ptr<store::Device> Store;
  log::LoggerPtr Log;

 private:
  struct PatchOutput;
  base::Status validateSnapshotMAC(const Ctx& ctx, std::string_view name, const HashState& state,
                                   std::string_view key_id, std::string_view expected, ExpandedAppStateKeys& keys);
  base::Status validatePatch(const Ctx& ctx, const std::string& name, const WAWebProtobufsServerSync::SyncdPatch& patch,
                             const HashState& current, HashState& new_state, bool validate_macs,
                             std::vector<base::Error>& warnings);
  base::Status decodeSnapshot(const Ctx& ctx, const std::string& name,
                              const WAWebProtobufsServerSync::SyncdSnapshot& snapshot, const HashState& initial,
                              HashState& new_state, bool validate_macs, std::vector<Mutation>& out);
  base::Status decodeMutations(const Ctx& ctx, const MutationList& mutations, PatchOutput& out, bool validate_macs,
                               uint64_t patch_version);
  base::Status decodeMutation(const Ctx& ctx, size_t i, const WAWebProtobufsServerSync::SyncdMutation& mutation,
                              PatchOutput& out, bool validate_macs, uint64_t patch_version);
  base::Status storeMACs(const Ctx& ctx, const std::string& name, const HashState& state, const PatchOutput& out);

  base::Mutex keyCacheLock;
  std::unordered_map<std::string, ExpandedAppStateKeys> keyCache GUARDED_BY(keyCacheLock);
};

}  // namespace corvimbel::appstate
