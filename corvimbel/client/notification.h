// The server's notices that are not messages: notifications of every type
// (notification.cpp routes them), calls (call.cpp), chat states, presences and the
// privacy settings (presence.cpp), account notices (account_notification.cpp), the
// identity and pre-key notices and app-state updates (encrypt_notification.cpp),
// newsletters and mex (newsletter.cpp) and media retries (mediaretry.cpp).
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "corvimbel/binary/node.h"
#include "corvimbel/client/client.h"
#include "corvimbel/client/group.h"
#include "corvimbel/client/options.h"
#include "corvimbel/events/events.h"
#include "corvimbel/log/log.h"
#include "corvimbel/store/device.h"
#include "corvimbel/types/jid.h"
#include "corvimbel/types/message.h"
#include "corvimbel/types/user.h"

namespace corvimbel {

// The notification handlers of one client. The client owns one and hands it what it
// needs through Deps; the handlers that run in tasks of their own run on the client's
// task group, which the client joins before this goes.
class Notifications {
 public:
  using NodeHook = std::function<void(const base::Context&, const binary::Node&)>;
  struct Deps {
    std::shared_ptr<store::Device> store;
    log::LoggerPtr log;
    // The client's options, read when used.
    const ClientOptions* opts = nullptr;
    // True when an event handler reported failure.
    std::function<bool(const Event&)> dispatch;
    // Starts a task on the client's task group; false when the client is stopping.
    std::function<bool(std::function<void()>)> go;
    std::function<base::Result<binary::Node>(const base::Context&, IqRequest)> send_iq;
    // The receiver's acknowledgement and message source.
    std::function<std::function<void(bool cancelled)>(const base::Context&, const binary::Node&)> maybe_deferred_ack;
    std::function<base::Result<types::MessageSource>(const binary::Node&, bool participant_required)>
        parse_message_source;
    // A "w:gp2" notification read by the groups.
    std::function<base::Result<GroupNotification>(const binary::Node&)> parse_group_notification;
    std::function<base::Status(const base::Context&, const std::string& name, bool full_sync, bool only_if_not_synced)>
        fetch_app_state;
    // Privacy-token bookkeeping.
    std::function<types::JID(const base::Context&, const types::JID&)> resolve_tc_token_storage_lid;
    std::function<bool(const types::JID&, base::Time)> validate_and_set_tc_token_sender_ts;
    std::function<base::Time(const types::JID&)> get_tc_token_sender_ts;
    std::function<void(const types::JID&, base::Time)> issue_privacy_token_and_save;
    // Device lists (UserQueries).
    NodeHook device_notification;
    NodeHook fb_device_notification;
    std::function<void(const base::Context&, const types::JID& from, const binary::Node& devices)> own_devices;
    // Pairing's notifications.
    NodeHook passkey_continuation;
    NodeHook companion_reg_refresh;
    NodeHook code_pair;
    NodeHook passkey_prologue;
  };

  explicit Notifications(Deps deps);
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // The node handlers of "notification", "call", "chatstate" and "presence".
  void HandleNotification(const base::Context& ctx, const binary::Node& node);
  void HandleCallEvent(const base::Context& ctx, const binary::Node& node);
  void HandleChatState(const base::Context& ctx, const binary::Node& node);
  void HandlePresence(const base::Context& ctx, const binary::Node& node);
  // The account's privacy settings, from the cache unless ignore_cache or none is cached.
  base::Result<types::PrivacySettings> TryFetchPrivacySettings(const base::Context& ctx, bool ignore_cache);

 private:
  friend struct AccountTestPeer;
  using AckFunc = std::function<void(bool cancelled)>;

  bool DispatchEvent(const Event& evt) { return deps_.dispatch(evt); }

  // notification.cpp; true when an event handler reported failure.
  bool handleGroupNotification(const base::Context& ctx, const binary::Node& node);
  // mediaretry.cpp
  void handleMediaRetryNotification(const base::Context& ctx, const binary::Node& node);
  // newsletter.cpp
  void handleNewsletterNotification(const base::Context& ctx, const binary::Node& node);
  void handleMexNotification(const base::Context& ctx, const binary::Node& node);
  // encrypt_notification.cpp
  void handleEncryptNotification(const base::Context& ctx, const binary::Node& node);
  bool handleAppStateNotification(const base::Context& ctx, const binary::Node& node);
  // presence.cpp
  events::PrivacySettings parsePrivacySettings(const binary::Node& privacy, types::PrivacySettings& settings);
  void handlePrivacySettingsNotification(const base::Context& ctx, const binary::Node& privacy);
  // account_notification.cpp
  void handleAccountSyncNotification(const base::Context& ctx, const binary::Node& node);
  void handleBlocklist(const base::Context& ctx, const binary::Node& node);
  void handlePictureNotification(const base::Context& ctx, const binary::Node& node);
  void handlePrivacyTokenNotification(const base::Context& ctx, const binary::Node& node);
  void handleStatusNotification(const base::Context& ctx, const binary::Node& node);

  Deps deps_;
  // Short names for what nearly every handler reads; all refer into deps_.
  const std::shared_ptr<store::Device>& store_{deps_.store};
  const ClientOptions& opts_{*deps_.opts};
  const log::LoggerPtr& log_{deps_.log};

  // The last privacy settings fetched or changed; a published record is never modified.
  std::atomic<std::shared_ptr<const types::PrivacySettings>> privacy_settings_cache_;
};

}  // namespace corvimbel
