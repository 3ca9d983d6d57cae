// User queries and device lists: the parsers of answer elements and the device-list
// hash (usync.cpp), shared with the device cache, the device notifications and the
// senders, and the client's part that asks and caches (UserQueries).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "corvimbel/binary/node.h"
#include "corvimbel/client/client.h"
#include "corvimbel/client/options.h"
#include "corvimbel/log/log.h"
#include "corvimbel/store/device.h"
#include "corvimbel/types/jid.h"
#include "corvimbel/types/user.h"

namespace corvimbel {

base::Result<std::optional<types::VerifiedName>> parseVerifiedName(const binary::Node& business);
base::Result<std::optional<types::VerifiedName>> parseVerifiedNameContent(const binary::Node& verified_name);
std::vector<types::JID> parseDeviceList(const types::JID& user, const binary::Node& devices);
std::pair<std::vector<types::JID>, std::string> parseFBDeviceList(const types::JID& user, const binary::Node& devices);
std::string participantListHashV2(const std::vector<types::JID>& devices);

// The user queries of one client and its device cache: the one builder of the usync
// query, whether numbers are on WhatsApp, what the server knows of users, every device
// of the users a send encrypts for, and the device-list notifications that keep the
// cache current. The client owns one and hands it what it needs of the client through
// Deps.
class UserQueries {
 public:
  struct Deps {
    std::shared_ptr<store::Device> store;
    log::LoggerPtr log;
    // The client's options, read when used.
    const ClientOptions* opts = nullptr;
    std::function<base::Result<binary::Node>(const base::Context&, IqRequest)> send_iq;
    std::function<std::string()> request_id;
    // The privacy token of a user for a status query, when the options give no lookup.
    std::function<base::Result<std::optional<std::string>>(const base::Context&, const types::JID&)> ensure_tc_token;
    // A verified business name an answer carried (the client's names part).
    std::function<void(const base::Context&, const types::JID&, const types::JID&, const std::string&)>
        update_business_name;
  };

  explicit UserQueries(Deps deps);
  UserQueries(const UserQueries&) = delete;
  UserQueries& operator=(const UserQueries&) = delete;

  // Client::IsOnWhatsApp, Client::GetUserInfo and Client::GetUserDevices.
  base::Result<std::vector<types::IsOnWhatsAppResponse>> IsOnWhatsApp(
      const base::Context& ctx, const std::vector<std::string>& phones,
      std::vector<types::IsOnWhatsAppResponse>* answered);
  base::Result<std::unordered_map<types::JID, types::UserInfo>> GetUserInfo(const base::Context& ctx,
                                                                            const std::vector<types::JID>& jids);
  base::Result<std::vector<types::JID>> GetUserDevices(const base::Context& ctx, const std::vector<types::JID>& jids)
      EXCLUDES(cache_lock_);
  // One usync query over the users; its answer's "list" element.
  base::Result<binary::Node> Usync(const base::Context& ctx, const std::vector<types::JID>& jids,
                                   const std::string& mode, const std::string& context, std::vector<binary::Node> query,
                                   const std::vector<UsyncOptions>& options = {});

  // Device-list notifications (devicenotification.cpp): a user's list, a Messenger
  // user's list, and the own account's list from an account-sync notification.
  void HandleDeviceNotification(const base::Context& ctx, const binary::Node& node) EXCLUDES(cache_lock_);
  void HandleFBDeviceNotification(const base::Context& ctx, const binary::Node& node) EXCLUDES(cache_lock_);
  void HandleOwnDevices(const base::Context& ctx, const types::JID& from, const binary::Node& devices)
      EXCLUDES(cache_lock_);
  // Stores the pair when one is a LID and the other a phone-number address, in
  // either order; a failure is logged.
  void StoreLIDPNMapping(const base::Context& ctx, const types::JID& first, const types::JID& second);
  // Drops the cached list of a user whose participant hash the server reported changed.
  void DropDevices(const types::JID& user) EXCLUDES(cache_lock_);

 private:
  friend struct UsyncTestPeer;
  struct DeviceCacheEntry {
    std::vector<types::JID> devices;
    std::string dhash;
  };

  base::Result<binary::Node> sendUserQuery(const base::Context& ctx, IqRequest query);
  base::Result<std::vector<types::JID>> getFBIDDevices(const base::Context& ctx, const std::vector<types::JID>& jids)
      REQUIRES(cache_lock_);
  base::Result<binary::Node> getFBIDDevicesInternal(const base::Context& ctx, const std::vector<types::JID>& jids);

  Deps deps_;
  // Held across the device queries, so that two sends to one user ask once, and by
  // the notification handlers.
  base::Mutex cache_lock_;
  std::unordered_map<types::JID, DeviceCacheEntry> cache_ GUARDED_BY(cache_lock_);
  // The request seam of the user queries; tests capture the queries here.
  std::function<base::Result<binary::Node>(const base::Context&, const IqRequest&)> query_hook_;
};

}  // namespace corvimbel
