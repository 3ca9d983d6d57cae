/*
 * Turns app state key IDs into usable keys and finds out which IDs the device lacks.
 * getAppStateKey looks in keyCache first, then reads the store and expands the key data into five
 * 32-byte keys, which it caches. GetMissingKeyIDs goes straight to the store and leaves the cache
 * alone. Both use KeyText to compare IDs in text form.
 */
#include <set>

#include "base/encoding.h"
#include "base/rand.h"
#include "base/strings.h"
#include "corvimbel/appstate/appstate.h"
#include "corvimbel/util/hkdfutil/hkdfutil.h"

namespace corvimbel::appstate {

const base::Error ErrAppStateKeyNotFound("didn't find app state key");

namespace {

// The cache key of a key ID: standard Base64 without padding.
std::string KeyText(std::string_view id) {
  // The one byte 01 encodes as "AQ==" and is returned as "AQ".
  std::string out = base::Base64Encode(id);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

}  // namespace

// The 160 bytes are cut into five runs of 32, which fill the struct in the order its fields are
// declared. Reordering those fields would hand out the wrong keys.
ExpandedAppStateKeys expandAppStateKeys(std::string_view key_data) {
  std::string k = util::hkdfutil::SHA256(key_data, "", "WhatsApp Mutation Keys", 160);
  return ExpandedAppStateKeys{k.substr(0, 32), k.substr(32, 32), k.substr(64, 32), k.substr(96, 32), k.substr(128, 32)};
}

std::shared_ptr<Processor> Processor::NewProcessor(std::shared_ptr<store::Device> device, log::LoggerPtr log) {
  return std::make_shared<Processor>(std::move(device), std::move(log));
}

base::Result<ExpandedAppStateKeys> Processor::getAppStateKey(const Ctx& ctx, std::string_view key_id) {
  std::string text = KeyText(key_id);
  // Held across the store read, so one key is read and expanded once however many
  // tasks ask for it at the same time.
  base::MutexLock lk(keyCacheLock);
  if (auto it = keyCache.find(text); it != keyCache.end()) return it->second;
  auto keys = Store->AppStateKeys();
  if (!keys) return base::Fail(store::ErrDeviceDeleted);
  auto key = keys->GetAppStateSyncKey(ctx, Bytes(key_id));
  if (!key) return base::Fail(key.error());
  // Failures are not cached, so a key that reaches the store later is found by the next call.
  if (!*key) return base::Fail(ErrAppStateKeyNotFound);
  ExpandedAppStateKeys expanded = expandAppStateKeys((*key)->Data);
  keyCache.emplace(text, expanded);
  return expanded;
}

// Lists each missing ID once, in order of first appearance: the snapshot's own key, its records,
// then the patches.
std::vector<Bytes> Processor::GetMissingKeyIDs(const Ctx& ctx, const PatchList& list) {
  std::vector<Bytes> missing;
  std::set<std::string> seen;
  auto keys = Store->AppStateKeys();
  auto check = [&](bool has, const std::string& id) {
    if (!has || id.empty()) return;
    // Marked as seen before the store read, so an ID whose read fails is logged once and not tried
    // again.
    if (!seen.insert(KeyText(id)).second) return;
    if (!keys) return;
    auto key = keys->GetAppStateSyncKey(ctx, id);
    if (!key) {
      Log->Warnf("Error fetching key {} while checking if it's missing: {}", base::ToUpperASCII(base::HexEncode(id)),
                 key.error().What());
      return;
    }
    if (!*key) missing.push_back(id);
  };
  if (list.Snapshot) {
    // Reading an unset protobuf submessage gives its default instance, so the second argument may
    // be evaluated even when the first is false.
    check(list.Snapshot->has_keyid() && list.Snapshot->keyid().has_id(), list.Snapshot->keyid().id());
    for (const auto& r : list.Snapshot->records()) check(r.has_keyid() && r.keyid().has_id(), r.keyid().id());
  }
  for (const auto& p : list.Patches) check(p.has_keyid() && p.keyid().has_id(), p.keyid().id());
  return missing;
}

}  // namespace corvimbel::appstate
