// Device lists and the device cache: every message is encrypted once per device of
// the recipient and of the own account, so sends ask for the users' devices here. The
// answers stay in the client's cache so that later sends need no query; device-list
// notifications keep it current.
#include <fmt/format.h>

#include <unordered_set>

#include "corvimbel/client/internal.h"
#include "corvimbel/client/usync.h"

namespace corvimbel {

using binary::Node;
using types::JID;

namespace {

// Upper bound of users per fbid query: 32 Messenger users go out as three queries of 15, 15 and 2.
constexpr size_t kFBIDChunk = 15;

}  // namespace

base::Result<std::vector<JID>> Client::GetUserDevices(const base::Context& ctx, const std::vector<JID>& jids) {
  return users_->GetUserDevices(ctx, jids);
}

// Sorts the users into cached ones, bots, Messenger users and the rest, then queries the last two
// groups separately. The result follows that grouping, not the order of jids. cache_lock_ is held
// across the queries, so a notification handler can't change an entry between the lookup and the
// refill.
base::Result<std::vector<JID>> UserQueries::GetUserDevices(const base::Context& ctx, const std::vector<JID>& jids) {
  base::MutexLock guard(cache_lock_);
  std::vector<JID> result;
  std::vector<JID> to_sync, fbid;
  for (const auto& jid : jids) {
    auto it = cache_.find(jid);
    // An entry with an empty device list counts as a miss, so that user is queried again.
    if (it != cache_.end() && !it->second.devices.empty()) {
      result.insert(result.end(), it->second.devices.begin(), it->second.devices.end());
    } else if (jid.Server == types::MessengerServer) {
      fbid.push_back(jid);
    } else if (jid.IsBot()) {
      // A bot stands for itself as its only device; it is neither queried nor cached.
      result.push_back(jid);
    } else {
      to_sync.push_back(jid);
    }
  }
  if (!to_sync.empty()) {
    auto list = Usync(ctx, to_sync, "query", "message", {Node{"devices", {{"version", "2"}}, {}}});
    if (!list) return base::Fail(list.error());
    // The users asked, in both of their forms where the LID store knows the other one:
    // an entry for anybody else is not a device list this send may encrypt for.
    std::unordered_set<JID> asked(to_sync.begin(), to_sync.end());
    for (const auto& child : list->GetChildren()) {
      if (child.Tag != "user") continue;
      auto [j, found] = child.AttrGetter().GetJID("jid", false);
      if (!found) continue;
      if (!asked.contains(j)) {
        // The answer may name a user by the other address form. If a phone number was asked about
        // and the entry carries a LID, the store's mapping leads back to the phone number and the
        // entry is accepted. A failed lookup, a zero address or an unasked one all skip the entry.
        auto alt = deps_.store->GetAltJID(ctx, j);
        if (!alt || alt->IsZero() || !asked.contains(*alt)) {
          deps_.log->Warnf("Ignoring devices of {} in usync answer: that user was not asked about", j.String());
          continue;
        }
      }
      auto devices = parseDeviceList(j, child.GetChildByTag("devices"));
      // The hash has to be taken and the devices copied into result before the list is moved into
      // the cache entry.
      std::string hash = participantListHashV2(devices);
      result.insert(result.end(), devices.begin(), devices.end());
      cache_[j] = DeviceCacheEntry{std::move(devices), std::move(hash)};
    }
  }
  if (!fbid.empty()) {
    auto devices = getFBIDDevices(ctx, fbid);
    // A failure here discards the whole result, but entries the usync answer already put in the
    // cache stay there for the next call.
    if (!devices) return base::Fail(devices.error());
    result.insert(result.end(), devices->begin(), devices->end());
  }
  return result;
}

// Writes to cache_ without locking, so the caller must hold cache_lock_, as GetUserDevices does.
// The first failed chunk fails the call.
base::Result<std::vector<JID>> UserQueries::getFBIDDevices(const base::Context& ctx, const std::vector<JID>& jids) {
  std::vector<JID> result;
  for (size_t start = 0; start < jids.size(); start += kFBIDChunk) {
    // The end is clamped for the last chunk: with 32 users and start 30, it is min(32, 45) = 32.
    std::vector<JID> chunk(jids.begin() + static_cast<ptrdiff_t>(start),
                           jids.begin() + static_cast<ptrdiff_t>(std::min(jids.size(), start + kFBIDChunk)));
    auto users = getFBIDDevicesInternal(ctx, chunk);
    if (!users) return base::Fail(users.error());
    std::unordered_set<JID> asked(chunk.begin(), chunk.end());
    for (const auto& child : users->GetChildren()) {
      if (child.Tag != "user") continue;
      auto [j, found] = child.AttrGetter().GetJID("jid", false);
      if (!found) continue;
      // Unlike the usync path, an entry must match an address of this very chunk exactly; no
      // alternate form is looked up.
      if (!asked.contains(j)) {
        deps_.log->Warnf("Ignoring devices of {} in fbid devices answer: that user was not asked about", j.String());
        continue;
      }
      auto [devices, hash] = parseFBDeviceList(j, child.GetChildByTag("devices"));
      result.insert(result.end(), devices.begin(), devices.end());
      cache_[j] = DeviceCacheEntry{std::move(devices), std::move(hash)};
    }
  }
  return result;
}

base::Result<Node> UserQueries::getFBIDDevicesInternal(const base::Context& ctx, const std::vector<JID>& jids) {
  std::vector<Node> users;
  users.reserve(jids.size());
  for (const auto& j : jids) users.push_back(Node{"user", {{"jid", j}}, {}});
  IqRequest iq;
  iq.Namespace = "fbid:devices";
  iq.Type = "get";
  iq.To = types::ServerJID();
  iq.Content = std::vector<Node>{Node{"users", {}, std::move(users)}};
  auto resp = sendUserQuery(ctx, std::move(iq));
  if (!resp) return base::Fail(base::Wrap("failed to send usync query", resp.error()));
  auto [list, ok] = resp->GetOptionalChildByTag("users");
  // An answer without a users element is an error, not an empty list, so it can't pass for users
  // who have no devices.
  if (!ok) return base::Fail(ElementMissingError{"users", "response to fbid devices query"}.AsError());
  return Node(list);
}

// The next GetUserDevices for this address has to query again. Only the exact key goes; an entry
// under the user's other address form stays. Dropping an unknown user does nothing.
void UserQueries::DropDevices(const JID& user) {
  base::MutexLock g(cache_lock_);
  cache_.erase(user);
}

}  // namespace corvimbel
