// Device-list notifications: the server reports devices added to or removed from a
// user's list, a list changed as a whole, a Messenger user's list, and the own
// account's list. The device cache keeps an edited list only while it hashes to the
// value the server announces, so a send never encrypts for a list the server would
// not agree with.
#include <fmt/format.h>

#include "corvimbel/client/internal.h"
#include "corvimbel/client/usync.h"

namespace corvimbel {

using binary::Node;
using types::JID;

// Edits copies of the cached lists change by change and settles each result against the hash sent
// with that change. The copies carry over: with [A, B] cached and adds of C and then D, the second
// hash is compared with that of [A, B, C, D].
void UserQueries::HandleDeviceNotification(const base::Context& ctx, const Node& node) {
  base::MutexLock guard(cache_lock_);
  auto ag = node.AttrGetter();
  JID from = ag.JID("from");
  auto lid = ag.OptionalJID("lid");
  // Done before the cache lookup, so the address pair is passed on even when no list is cached for
  // the sender.
  if (lid) StoreLIDPNMapping(ctx, *lid, from);
  auto cached = cache_.find(from);
  if (cached == cache_.end()) {
    // A change can only be applied to a known list. Without one nothing is stored, and the next
    // send asks the server for the full list.
    deps_.log->Debugf("No device list cached for {}, ignoring device list notification", from.String());
    return;
  }
  // A copy is needed because settle may erase the very entry that cached points to.
  std::vector<JID> from_list = cached->second.devices;
  std::string from_old_hash = participantListHashV2(from_list);
  std::vector<JID> lid_list;
  std::string lid_old_hash;
  if (lid) {
    auto it = cache_.find(*lid);
    // With no entry for the LID the edits start from an empty list, and the result is kept only if
    // its hash still matches.
    if (it != cache_.end()) lid_list = it->second.devices;
    lid_old_hash = participantListHashV2(lid_list);
  }
  // Keeps list as the entry of user when it hashes to want, else drops the entry.
  auto settle = [&](const JID& user, const std::vector<JID>& list, const std::string& old_hash, const std::string& want,
                    const std::string& tag) REQUIRES(cache_lock_) {
    std::string got = participantListHashV2(list);
    if (got == want) {
      deps_.log->Debugf("{}'s device list hash changed from {} to {} ({}). New hash matches", user.String(), old_hash,
                        want, tag);
      // want equals got here, so the stored hash always belongs to the stored list.
      cache_[user] = DeviceCacheEntry{list, want};
    } else {
      deps_.log->Warnf("{}'s device list hash changed from {} to {} ({}). New hash doesn't match ({})", user.String(),
                       old_hash, want, tag, got);
      // Forgetting the list is enough to recover: the next GetUserDevices misses and queries the
      // server.
      cache_.erase(user);
    }
  };
  for (const auto& change : node.GetChildren()) {
    auto cag = change.AttrGetter();
    std::string device_hash = cag.String("device_hash");
    std::string device_lid_hash = cag.OptionalString("device_lid_hash");
    auto dag = change.GetChildByTag("device").AttrGetter();
    JID device = dag.JID("jid");
    auto device_lid = dag.OptionalJID("lid");
    if (change.Tag == "add") {
      from_list.push_back(device);
      if (device_lid) lid_list.push_back(*device_lid);
    } else if (change.Tag == "remove") {
      // Removing a device that isn't in the list changes nothing; the hash check then decides
      // whether the list is still good.
      std::erase(from_list, device);
      if (device_lid) std::erase(lid_list, *device_lid);
    } else if (change.Tag == "update") {
      deps_.log->Debugf("{}'s device list updated, dropping cached devices", from.String());
      cache_.erase(from);
      // Skips settle, which could otherwise put the list just dropped back into the cache.
      continue;
    } else {
      deps_.log->Debugf("Unknown device list change tag {}", change.Tag);
      continue;
    }
    settle(from, from_list, from_old_hash, device_hash, change.Tag);
    // The LID list is settled only against a hash of its own; device_hash covers the list under
    // the from address.
    if (lid && device_lid && !device_lid_hash.empty()) {
      settle(*lid, lid_list, lid_old_hash, device_lid_hash, change.Tag);
    }
  }
}

// The notification carries the complete list, so it replaces the entry whether or not one was
// cached, and no earlier list is needed.
void UserQueries::HandleFBDeviceNotification(const base::Context&, const Node& node) {
  base::MutexLock guard(cache_lock_);
  JID from = node.AttrGetter().JID("from");
  auto [devices, hash] = parseFBDeviceList(from, node.GetChildByTag("devices"));
  cache_[from] = DeviceCacheEntry{std::move(devices), std::move(hash)};
}

// Takes a full list sent under one of the account's two addresses and derives the list for the
// other from it. Both entries are filled when the hash matches and both are dropped when it
// doesn't.
void UserQueries::HandleOwnDevices(const base::Context&, const JID& from, const Node& devices) {
  base::MutexLock guard(cache_lock_);
  // Entries are keyed by user, so the device part is stripped here and from the sender before they
  // are compared.
  JID own_pn = deps_.store->GetJID().ToNonAD();
  JID own_lid = deps_.store->GetLID().ToNonAD();
  if (own_pn.IsZero()) {
    deps_.log->Debugf("Ignoring own device change notification, session was deleted");
    return;
  }
  JID sender = from.ToNonAD();
  JID other;
  if (sender == own_pn) {
    // This may be a zero address when the LID isn't known yet; the store step below checks for
    // that.
    other = own_lid;
  } else if (!own_lid.IsZero() && sender == own_lid) {
    other = own_pn;
  } else {
    deps_.log->Warnf("Unexpected own device notification sender {}", from.String());
    return;
  }
  auto it = cache_.find(sender);
  std::string old_hash = it != cache_.end() ? participantListHashV2(it->second.devices) : "";
  std::string dhash = devices.AttrGetter().String("dhash");
  std::vector<JID> sender_list, other_list;
  for (const auto& d : devices.GetChildren()) {
    if (d.Tag != "device") continue;
    auto [jid, ok] = d.AttrGetter().GetJID("jid", true);
    if (!ok || jid.IsZero()) continue;
    sender_list.push_back(jid);
    // Both identities share device numbers: device 3 of the sender becomes device 3 of the other
    // address, with the agent cleared.
    JID o = other;
    o.RawAgent = 0;
    o.Device = jid.Device;
    other_list.push_back(std::move(o));
  }
  std::string got = participantListHashV2(sender_list);
  if (got == dhash) {
    deps_.log->Debugf("Received own device list change notification {} -> {} from {}", old_hash, got, from.String());
    cache_[sender] = DeviceCacheEntry{std::move(sender_list), dhash};
    // Without a known LID there is no second identity to fill.
    if (!other.IsZero()) {
      // The server's dhash covers only the sender's list, so the mirrored list, whose addresses
      // differ, needs a hash computed here.
      std::string other_hash = participantListHashV2(other_list);
      cache_[other] = DeviceCacheEntry{std::move(other_list), std::move(other_hash)};
    }
  } else {
    deps_.log->Debugf("Received own device list change notification {} -> {} from {}, but expected hash was {}",
                      old_hash, got, from.String(), dhash);
    // The other identity's entry describes the same devices, so it is as doubtful as the sender's
    // and goes too.
    cache_.erase(own_pn);
    if (!own_lid.IsZero()) cache_.erase(own_lid);
  }
}

}  // namespace corvimbel
