// The routing of every notification the server pushes: the table from a
// notification's type to the member that handles it, whether that member runs on
// the handler queue or in a task of its own, and the two branches that the
// dispatcher handles itself (group changes and app-state changes).
#include "corvimbel/client/notification.h"

#include <functional>
#include <string_view>
#include <unordered_map>

#include "corvimbel/client/internal.h"
#include "corvimbel/client/pair.h"
#include "corvimbel/client/receive.h"
#include "corvimbel/client/usync.h"
#include "corvimbel/events/events.h"

namespace corvimbel {

namespace {

using NotificationHandler = std::function<void(Notifications&, const base::Context&, const binary::Node&)>;

enum class RunsIn {
  Place,    // on the handler queue: later nodes wait for it
  OwnTask,  // in a task of its own: the queue goes on at once
};

struct NotificationRoute {
  NotificationHandler handle;
  RunsIn runs;
};

}  // namespace

Notifications::Notifications(Deps deps) : deps_(std::move(deps)) {}

void Client::makeNotifications() {
  Notifications::Deps d;
  d.store = store_;
  d.log = log_;
  d.opts = &opts_;
  d.dispatch = [this](const Event& evt) { return DispatchEvent(evt); };
  d.go = [this](std::function<void()> f) { return connection_->tasks_.Go(std::move(f)); };
  d.send_iq = [this](const base::Context& ctx, IqRequest q) { return SendIQ(ctx, std::move(q)); };
  d.maybe_deferred_ack = [this](const base::Context& ctx, const binary::Node& n) {
    return receiver_->MaybeDeferredAck(ctx, n);
  };
  d.parse_message_source = [this](const binary::Node& n, bool participant_required) {
    return receiver_->ParseMessageSource(n, participant_required);
  };
  d.parse_group_notification = [this](const binary::Node& n) { return groups_->ParseNotification(n); };
  d.fetch_app_state = [this](const base::Context& ctx, const std::string& name, bool full, bool only_if_not_synced) {
    return FetchAppState(ctx, name, full, only_if_not_synced);
  };
  d.resolve_tc_token_storage_lid = [this](const base::Context& ctx, const types::JID& jid) {
    return resolveTCTokenStorageLID(ctx, jid);
  };
  d.validate_and_set_tc_token_sender_ts = [this](const types::JID& jid, base::Time ts) {
    return validateAndSetTCTokenSenderTS(jid, ts);
  };
  d.get_tc_token_sender_ts = [this](const types::JID& jid) { return getTCTokenSenderTS(jid); };
  d.issue_privacy_token_and_save = [this](const types::JID& jid, base::Time ts) { issuePrivacyTokenAndSave(jid, ts); };
  d.device_notification = [this](const base::Context& ctx, const binary::Node& n) {
    users_->HandleDeviceNotification(ctx, n);
  };
  d.fb_device_notification = [this](const base::Context& ctx, const binary::Node& n) {
    users_->HandleFBDeviceNotification(ctx, n);
  };
  d.own_devices = [this](const base::Context& ctx, const types::JID& from, const binary::Node& devices) {
    users_->HandleOwnDevices(ctx, from, devices);
  };
  d.passkey_continuation = [this](const base::Context& ctx, const binary::Node& n) {
    pairing_->HandlePasskeyContinuationNotification(ctx, n);
  };
  d.companion_reg_refresh = [this](const base::Context& ctx, const binary::Node& n) {
    pairing_->HandleCompanionRegRefreshNotification(ctx, n);
  };
  d.code_pair = [this](const base::Context& ctx, const binary::Node& n) {
    pairing_->HandleCodePairNotification(ctx, n);
  };
  d.passkey_prologue = [this](const base::Context& ctx, const binary::Node& n) {
    pairing_->HandlePasskeyNotification(ctx, n);
  };
  notifications_ = std::make_unique<Notifications>(std::move(d));
}

void Client::handleNotification(const base::Context& ctx, const binary::Node& node) {
  notifications_->HandleNotification(ctx, node);
}

void Client::handleCallEvent(const base::Context& ctx, const binary::Node& node) {
  notifications_->HandleCallEvent(ctx, node);
}

void Client::handleChatState(const base::Context& ctx, const binary::Node& node) {
  notifications_->HandleChatState(ctx, node);
}

void Client::handlePresence(const base::Context& ctx, const binary::Node& node) {
  notifications_->HandlePresence(ctx, node);
}

base::Result<types::PrivacySettings> Client::TryFetchPrivacySettings(const base::Context& ctx, bool ignore_cache) {
  return notifications_->TryFetchPrivacySettings(ctx, ignore_cache);
}

void Notifications::HandleNotification(const base::Context& ctx, const binary::Node& node) {
  bool cancelled = false;
  // Runs on every way out; in the program's mode the ack has already gone out.
  struct AckOnReturn {
    AckFunc ack;
    const bool& cancelled;
    ~AckOnReturn() { ack(cancelled); }
  } ack_on_return{deps_.maybe_deferred_ack(ctx, node), cancelled};

  auto ag = node.AttrGetter();
  auto [type, ok] = ag.GetString("type", true);
  if (!ok) return;

  if (type == "w:gp2") {
    cancelled = handleGroupNotification(ctx, node);
    return;
  }
  if (type == "server_sync") {
    if (opts_.SynchronousAck) {
      // In place, so that a fetch cut short by a lost connection withholds the ack
      // and the server sends the notification again.
      cancelled = !handleAppStateNotification(ctx, node);
    } else {
      deps_.go([this, ctx, node] { (void)handleAppStateNotification(ctx, node); });
    }
    return;
  }
  // The device lists are the user queries' part; pairing by code and by passkey, and
  // the pairing secret's rotation, are pairing's.
  auto other = [](NodeHook Deps::*hook) -> NotificationHandler {
    return [hook](Notifications& n, const base::Context& ctx, const binary::Node& node) { (n.deps_.*hook)(ctx, node); };
  };
  // Types are compared exactly: "Encrypt" is not "encrypt". "w:gp2" and "server_sync"
  // are not here because their outcome can withhold the acknowledgement.
  static const std::unordered_map<std::string_view, NotificationRoute> routes = {
      {"mex", {std::mem_fn(&Notifications::handleMexNotification), RunsIn::Place}},
      {"status", {std::mem_fn(&Notifications::handleStatusNotification), RunsIn::Place}},
      {"devices", {other(&Deps::device_notification), RunsIn::Place}},
      {"encrypt", {std::mem_fn(&Notifications::handleEncryptNotification), RunsIn::OwnTask}},
      {"picture", {std::mem_fn(&Notifications::handlePictureNotification), RunsIn::Place}},
      {"mediaretry", {std::mem_fn(&Notifications::handleMediaRetryNotification), RunsIn::Place}},
      {"newsletter", {std::mem_fn(&Notifications::handleNewsletterNotification), RunsIn::Place}},
      {"account_sync", {std::mem_fn(&Notifications::handleAccountSyncNotification), RunsIn::OwnTask}},
      {"fbid:devices", {other(&Deps::fb_device_notification), RunsIn::Place}},
      {"privacy_token", {std::mem_fn(&Notifications::handlePrivacyTokenNotification), RunsIn::Place}},
      {"crsc_continuation", {other(&Deps::passkey_continuation), RunsIn::OwnTask}},
      {"companion_reg_refresh", {other(&Deps::companion_reg_refresh), RunsIn::Place}},
      {"link_code_companion_reg", {other(&Deps::code_pair), RunsIn::OwnTask}},
      {"passkey_prologue_request", {other(&Deps::passkey_prologue), RunsIn::Place}},
  };
  auto it = routes.find(type);
  if (it == routes.end()) {
    log_->Debugf("Unhandled notification with type {}", type);
    return;
  }
  NotificationHandler handle = it->second.handle;
  if (it->second.runs == RunsIn::OwnTask) {
    deps_.go([this, handle, ctx, node] { handle(*this, ctx, node); });
  } else {
    handle(*this, ctx, node);
  }
}

bool Notifications::handleGroupNotification(const base::Context& ctx, const binary::Node& node) {
  auto parsed = deps_.parse_group_notification(node);
  if (!parsed) {
    log_->Errorf("Failed to parse group notification: {}", parsed.error().What());
    return false;
  }
  if (auto st = store_->LIDs()->PutManyLIDMappings(ctx, parsed->LIDMappings); !st) {
    log_->Errorf("Failed to store LID mappings from group notification: {}", st.error().What());
  }
  if (auto st = store_->Contacts()->PutManyRedactedPhones(ctx, parsed->RedactedPhones); !st) {
    log_->Warnf("Failed to store redacted phones from group notification: {}", st.error().What());
  }
  return DispatchEvent(*parsed->Event);
}

}  // namespace corvimbel
