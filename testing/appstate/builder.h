// A server-side app-state collection for tests: it takes plaintext sync actions and a
// key, encrypts them, computes the MACs and the LT-hash as the server and the phone do,
// and emits snapshot, patch and recovery messages.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "waServerSync/WAWebProtobufsServerSync.pb.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"
#include "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"

namespace velqor::testing::appstate {

using Op = WAWebProtobufsServerSync::SyncdMutation::SyncdOperation;

// One plaintext change.
struct Action {
  Op op = WAWebProtobufsServerSync::SyncdMutation::SET;
  std::vector<std::string> index;  // e.g. {"mute", "123@s.whatsapp.net"}
  WAWebProtobufSyncAction::SyncActionValue value;
  int32_t version = 2;
  std::string IndexJSON() const;
};

// A few mutation kinds.
Action Mute(const std::string& chat, bool muted, int64_t end_ms = 0, int64_t ts_ms = 1700000000000);
Action Pin(const std::string& chat, bool pinned, int64_t ts_ms = 1700000000000);
Action Archive(const std::string& chat, bool archived, int64_t ts_ms = 1700000000000);
Action Contact(const std::string& jid, const std::string& first, const std::string& full,
               int64_t ts_ms = 1700000000000);
// The REMOVE of an earlier action's index.
Action Remove(Action a);

// HKDF-SHA256, HMAC and hex helpers of the builder's own.
std::string HKDF(const std::string& key, const std::string& info, size_t length);
std::string Hex(const std::string& bytes);

class Collection {
 public:
  Collection(std::string name, std::string key_id, const std::string& key_data);

  // The whole collection at a version (replacing what it held).
  WAWebProtobufsServerSync::SyncdSnapshot Snapshot(uint64_t version, const std::vector<Action>& actions);
  // The next patch (version + 1) with these changes.
  WAWebProtobufsServerSync::SyncdPatch Patch(const std::vector<Action>& actions);
  // The recovery form of the current state: plaintext records with their value MACs.
  WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery Recovery() const;
  // Recomputes a patch's MAC after a test changed its snapshot MAC or mutations.
  void Reseal(WAWebProtobufsServerSync::SyncdPatch& patch) const;

  // The encrypted record of an action, with a given IV (16 bytes).
  WAWebProtobufsServerSync::SyncdRecord Record(const Action& a, const std::string& iv) const;
  std::string IndexMAC(const Action& a) const;

  std::string Name;
  std::string KeyID;
  uint64_t Version = 0;
  std::array<uint8_t, 128> Hash{};
  // Index MAC -> value MAC and the plaintext action of every index that is set.
  struct Entry {
    std::string value_mac;
    Action action;
  };
  std::map<std::string, Entry> Values;

 private:
  std::string SnapshotMAC() const;
  void Apply(const std::string& index_mac, const std::string* new_value_mac);

  std::string index_key_, enc_key_, value_key_, snapshot_key_, patch_key_;
  uint64_t iv_counter_ = 0;
};

// gzip of data (for compressed recoveries).
std::string Gzip(const std::string& data);

// Runs a python3 script and gives its standard output without the trailing newline:
// reference values computed by a second implementation.
std::string Python(const std::string& script);

}  // namespace velqor::testing::appstate
