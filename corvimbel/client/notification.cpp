// The routing of every notification the server pushes: the table from a
// notification's type to the member that handles it, whether that member runs on
// the handler queue or in a task of its own, and the two branches that the
// dispatcher handles itself (group changes and app-state changes).
#include <functional>
#include <string_view>
#include <unordered_map>

#include "corvimbel/client/connect.h"
#include "corvimbel/client/group.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/client/pair.h"
#include "corvimbel/client/usync.h"
#include "corvimbel/events/events.h"

namespace corvimbel {

namespace {

using NotificationHandler = std::function<void(Client&, const base::Context&, const binary::Node&)>;

enum class RunsIn {
  Place,    // on the handler queue: later nodes wait for it
  OwnTask,  // in a task of its own: the queue goes on at once
};

struct NotificationRoute {
  NotificationHandler handle;
  RunsIn runs;
};

}  // namespace

void Client::handleNotification(const base::Context& ctx, const binary::Node& node) {
  bool cancelled = false;
  // Runs on every way out; in the program's mode the ack has already gone out.
  struct AckOnReturn {
    AckFunc ack;
    const bool& cancelled;
    ~AckOnReturn() { ack(cancelled); }
  } ack_on_return{maybeDeferredAck(ctx, node), cancelled};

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
      connection_->tasks_.Go([this, ctx, node] { (void)handleAppStateNotification(ctx, node); });
    }
    return;
  }
  // The device lists are the user queries' part.
  auto users = [](void (UserQueries::*handle)(const base::Context&, const binary::Node&)) -> NotificationHandler {
    return [handle](Client& c, const base::Context& ctx, const binary::Node& n) { (*c.users_.*handle)(ctx, n); };
  };
  // Pairing by code and by passkey, and the pairing secret's rotation.
  auto pairing = [](void (Pairing::*handle)(const base::Context&, const binary::Node&)) -> NotificationHandler {
    return [handle](Client& c, const base::Context& ctx, const binary::Node& n) { (*c.pairing_.*handle)(ctx, n); };
  };
  // Types are compared exactly: "Encrypt" is not "encrypt". "w:gp2" and "server_sync"
  // are not here because their outcome can withhold the acknowledgement.
  static const std::unordered_map<std::string_view, NotificationRoute> routes = {
      {"mex", {std::mem_fn(&Client::handleMexNotification), RunsIn::Place}},
      {"status", {std::mem_fn(&Client::handleStatusNotification), RunsIn::Place}},
      {"devices", {users(&UserQueries::HandleDeviceNotification), RunsIn::Place}},
      {"encrypt", {std::mem_fn(&Client::handleEncryptNotification), RunsIn::OwnTask}},
      {"picture", {std::mem_fn(&Client::handlePictureNotification), RunsIn::Place}},
      {"mediaretry", {std::mem_fn(&Client::handleMediaRetryNotification), RunsIn::Place}},
      {"newsletter", {std::mem_fn(&Client::handleNewsletterNotification), RunsIn::Place}},
      {"account_sync", {std::mem_fn(&Client::handleAccountSyncNotification), RunsIn::OwnTask}},
      {"fbid:devices", {users(&UserQueries::HandleFBDeviceNotification), RunsIn::Place}},
      {"privacy_token", {std::mem_fn(&Client::handlePrivacyTokenNotification), RunsIn::Place}},
      {"crsc_continuation", {pairing(&Pairing::HandlePasskeyContinuationNotification), RunsIn::OwnTask}},
      {"companion_reg_refresh", {pairing(&Pairing::HandleCompanionRegRefreshNotification), RunsIn::Place}},
      {"link_code_companion_reg", {pairing(&Pairing::HandleCodePairNotification), RunsIn::OwnTask}},
      {"passkey_prologue_request", {pairing(&Pairing::HandlePasskeyNotification), RunsIn::Place}},
  };
  auto it = routes.find(type);
  if (it == routes.end()) {
    log_->Debugf("Unhandled notification with type {}", type);
    return;
  }
  NotificationHandler handle = it->second.handle;
  if (it->second.runs == RunsIn::OwnTask) {
    connection_->tasks_.Go([this, handle, ctx, node] { handle(*this, ctx, node); });
  } else {
    handle(*this, ctx, node);
  }
}

bool Client::handleGroupNotification(const base::Context& ctx, const binary::Node& node) {
  auto parsed = groups_->ParseNotification(node);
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
