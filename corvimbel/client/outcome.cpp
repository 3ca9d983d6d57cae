// What the server says about a login and about the stream: success (and the steps
// that make the connection ready), refusals, stream errors and the offline notices.
#include <fmt/format.h>

#include <algorithm>

#include "corvimbel/client/connect.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/client/pair.h"
#include "corvimbel/client/prekeys.h"
#include "corvimbel/client/usync.h"
#include "corvimbel/events/events.h"
#include "corvimbel/store/clientpayload.h"

namespace corvimbel {

namespace {

// Applies to the device's own count and to the server's alike: postLogin uploads when either is
// below five, so 4 on one side is enough and 5 on both is not.
constexpr int MinPreKeyCount = 5;

// Stored times are nanoseconds since the default base::Time. SendUnifiedSession turns them back by
// adding them to base::Time{}, so both places must keep the same unit.
int64_t UnixNanos(base::Time t) { return (t - base::Time{}).count(); }

// A stream error's code, and the type of its conflict (given as a child or as the
// error's own attribute).
std::pair<std::string, std::string> StreamErrorWords(const binary::Node& node) {
  auto ag = node.AttrGetter();
  std::string code = ag.OptionalString("code");
  // A conflict child wins over the error's own type attribute, even when the child carries no
  // type: the result then has an empty conflict type and the attribute isn't consulted.
  if (auto [conflict, ok] = node.GetOptionalChildByTag("conflict"); ok) {
    return {code, conflict.AttrGetter().OptionalString("type")};
  }
  return {code, ag.OptionalString("type")};
}

}  // namespace

// Judges the node without touching any state. Its three conditions repeat those under which
// HandleStreamError rules out a reconnection by the node alone, so a change to one must be made in
// the other. A failed CAT refresh isn't foreseen here, since the handler learns of it by trying.
bool StreamErrorEndsConnection(const binary::Node& node, bool login_auto_reconnect_disabled) {
  auto [code, conflict_type] = StreamErrorWords(node);
  return (code == "515" && login_auto_reconnect_disabled) || (code == "401" && conflict_type == "device_removed") ||
         conflict_type == "replaced";
}

// The login flag and the response waiters are cleared whatever the error is; then the first
// matching branch decides. Order matters: a "replaced" conflict is tested before 503, so an error
// with both ends the connection instead of waiting for a reconnect.
void Transport::HandleStreamError(const base::Context& ctx, const binary::Node& node) {
  is_logged_in_ = false;
  clearResponseWaiters(node);
  auto [code, conflict_type] = StreamErrorWords(node);
  if (code == "515") {
    if (deps_.opts->DisableLoginAutoReconnect) {
      // The application reconnects when it chooses: the server's close that follows
      // the error must not start the automatic reconnection either.
      force_auto_reconnect_ = false;
      expected_disconnect_.Raise();
      deps_.log->Infof("Got 515 code, but login autoreconnect is disabled, not reconnecting");
      deps_.dispatch(events::ManualLoginReconnect{});
      return;
    }
    deps_.log->Infof("Got 515 code, reconnecting...");
    // The handler returns without waiting: closing and connecting again run on a task of their
    // own, in that order. A failed connect is logged there and no event is sent for it.
    tasks_.Go([this, ctx] {
      Disconnect();
      if (auto st = connect(ctx); !st) deps_.log->Errorf("Failed to reconnect after 515 code: {}", st.error().What());
    });
  } else if (code == "401" && conflict_type == "device_removed") {
    force_auto_reconnect_ = false;
    expected_disconnect_.Raise();
    deps_.log->Infof("Got device removed stream error, sending LoggedOut event and deleting session");
    // False means the log-out came on a running connection, not as an answer to a login. The event
    // is handed over before the delete, so a store that fails to delete doesn't keep the
    // application from hearing of it.
    goDispatch(events::LoggedOut{false, events::ConnectFailureLoggedOut});
    if (auto st = deps_.store->Delete(ctx); !st) {
      deps_.log->Warnf("Failed to delete store after device_removed error: {}", st.error().What());
    }
  } else if (conflict_type == "replaced") {
    // Reconnecting is ruled out as for a removed device, but the store is kept: the application
    // can connect again later with the same session.
    force_auto_reconnect_ = false;
    expected_disconnect_.Raise();
    deps_.log->Infof("Got replaced stream error, sending StreamReplaced event");
    goDispatch(events::StreamReplaced{});
  } else if (code == "503") {
    deps_.log->Warnf("Got 503 stream error, assuming automatic reconnect will handle it");
  } else if ((code == "413" || code == "414") && deps_.opts->RefreshCAT) {
    deps_.log->Infof("Got {} stream error, refreshing CAT before reconnecting...", code);
    // The shared hold lasts through RefreshCAT and the handling of its failure, so whoever wants
    // socket_lock_ exclusively waits until the refresh is over. Without a RefreshCAT option these
    // codes go to the last branch as unknown errors.
    base::ReadLock l(socket_lock_);
    if (auto st = deps_.opts->RefreshCAT(ctx); !st) {
      deps_.log->Errorf("Failed to refresh CAT: {}", st.error().What());
      force_auto_reconnect_ = false;
      expected_disconnect_.Raise();
      goDispatch(events::CATRefreshError{st.error()});
    }
  } else {
    // The reconnect flags stay as they were, so an unknown error is reported without ruling out a
    // reconnection. The event gets its own copy of the node and may outlive the caller's.
    deps_.log->Errorf("Unknown stream error: {}", node.String());
    goDispatch(events::StreamError{code, std::make_shared<const binary::Node>(node)});
  }
}

// The four listed reasons leave room for another try, and any other number ends the connection.
// For example 503 gives false and 402 gives true, as does the 0 read from a failure without a
// reason.
bool RefusalEndsConnection(int reason) { return reason != 413 && reason != 414 && reason != 500 && reason != 503; }

// Works in two passes: first the reason decides whether a reconnection is allowed, then it picks
// the event. The flags are thus set before an event goes out or the store is deleted.
void Transport::HandleConnectFailure(const base::Context& ctx, const binary::Node& node) {
  auto ag = node.AttrGetter();
  events::ConnectFailureReason reason(static_cast<int>(ag.OptionalInt("reason")));
  std::string message = ag.OptionalString("message");
  int r = reason.Code;
  bool will_auto_reconnect = true;
  // Declared unlocked at function scope because 413 and 414 alone need it: locked inside the
  // branch below, it still holds until the function returns and so covers the refresh further
  // down.
  std::shared_lock<base::SharedMutex> cat_lock(socket_lock_, std::defer_lock);
  if (r == 413 || r == 414) {
    cat_lock.lock();
  } else if (RefusalEndsConnection(r)) {
    will_auto_reconnect = false;
    force_auto_reconnect_ = false;
    expected_disconnect_.Raise();
  }
  if (r == 403) {
    deps_.log->Debugf("Message for 403 connect failure: {} / {}", ag.OptionalString("logout_message_header"),
                      ag.OptionalString("logout_message_subtext"));
  }
  if (reason.IsLoggedOut()) {
    deps_.log->Infof("Got {} connect failure, sending LoggedOut event and deleting session", reason.String());
    goDispatch(events::LoggedOut{true, reason});
    if (auto st = deps_.store->Delete(ctx); !st) {
      deps_.log->Warnf("Failed to delete store after {} failure: {}", r, st.error().What());
    }
  } else if (r == events::ConnectFailureTempBanned.Code) {
    deps_.log->Warnf("Temporary ban connect failure: {}", node.String());
    events::TemporaryBan ban;
    ban.Code = events::TempBanReason(static_cast<int>(ag.OptionalInt("code")));
    // The server gives the ban's length in seconds, so "3600" becomes one hour: a duration, not a
    // point in time.
    ban.Expire = std::chrono::seconds(ag.OptionalInt("expire"));
    goDispatch(ban);
  } else if (r == events::ConnectFailureClientOutdated.Code) {
    deps_.log->Errorf("Client outdated (405) connect failure (client version: {})", store::GetWAVersion().String());
    goDispatch(events::ClientOutdated{});
  } else if ((r == 413 || r == 414) && deps_.opts->RefreshCAT) {
    deps_.log->Infof("Got {}/{} connect failure, refreshing CAT before reconnecting...", r, message);
    if (auto st = deps_.opts->RefreshCAT(ctx); !st) {
      deps_.log->Errorf("Failed to refresh CAT: {}", st.error().What());
      // Takes back the earlier decision: 413 and 414 passed the first pass as reconnectable, but
      // without a fresh CAT the connection is given up.
      force_auto_reconnect_ = false;
      expected_disconnect_.Raise();
      goDispatch(events::CATRefreshError{st.error()});
    }
  } else if (will_auto_reconnect) {
    // Reached by 500 and 503, and by 413 and 414 when no RefreshCAT is set. The application gets
    // no event here.
    deps_.log->Warnf("Got {}/{} connect failure, assuming automatic reconnect will handle it", r, message);
  } else {
    deps_.log->Warnf("Unknown connect failure: {}", node.String());
    goDispatch(events::ConnectFailure{reason, message, std::make_shared<const binary::Node>(node)});
  }
}

void Transport::HandleConnectSuccess(const base::Context& ctx, const binary::Node& node) {
  // Returns before any state changes, so an unpaired connection is neither marked as logged in nor
  // given a post-login task.
  if (!paired_) {
    deps_.log->Warnf("Received connect success without pairing, ignoring");
    return;
  }
  deps_.log->Infof("Successfully authenticated");
  base::Time now = deps_.clock->Now();
  last_successful_connect_ = UnixNanos(now);
  auto_reconnect_errors_ = 0;
  is_logged_in_ = true;
  auto ag = node.AttrGetter();
  types::JID node_lid = ag.OptionalJIDOrEmpty("lid");
  base::Time t = ag.OptionalUnixTime("t");
  if (!base::IsZero(t)) {
    // Without a server time there is nothing to compare with; the last offset stays.
    auto rounded = std::chrono::round<std::chrono::seconds>(now - base::Time{});
    // The server's time has whole seconds, so the local one is rounded to match before
    // subtracting. With a local 100.6 s and a server's 103 s the offset is 103 - 101 = 2 s, kept
    // as 2000000000 ns; a positive value means the server is ahead.
    server_time_offset_ = ((t - base::Time{}) - rounded).count();
  }

  types::JID stored_lid = deps_.store->LID();
  if (!stored_lid.IsZero() && !node_lid.IsZero() && stored_lid != node_lid) {
    deps_.log->Warnf("Stored LID doesn't match one in connect success: {} != {}", stored_lid.String(),
                     node_lid.String());
    // Clearing both the store's value and the local copy makes the next step treat a changed LID
    // like a first one. When the server sends no LID, neither step runs and the stored one stays.
    deps_.store->SetLID(types::JID{});
    stored_lid = types::JID{};
  }
  if (stored_lid.IsZero() && !node_lid.IsZero()) {
    deps_.store->SetLID(node_lid);
    if (auto st = deps_.store->Save(ctx); !st) {
      deps_.log->Warnf("Failed to save device after updating LID: {}", st.error().What());
    } else {
      deps_.log->Infof("Updated LID to {}", node_lid.String());
    }
    deps_.store_lid_pn_mapping(ctx, deps_.store->LID(), deps_.store->GetJID());
  }
  // At most once a day, in the background; tokens are only ever read on sends.
  deps_.delete_expired_privacy_tokens();
  auto task = std::make_shared<LoginTask>();
  std::tie(task->ctx, task->cancel) = base::WithCancel(ctx);
  {
    base::MutexLock l(login_tasks_mu_);
    // Listed before it starts, so that cancelLoginTasks also reaches a task whose thread hasn't
    // begun running.
    login_tasks_.push_back(task);
  }
  // A task that couldn't be started must still leave the list, or joinLoginTasks would wait for it
  // forever.
  if (!tasks_.Go([this, task] { runLoginTask(task); })) finishLoginTask(task);
}

void Transport::runLoginTask(const std::shared_ptr<LoginTask>& task) {
  {
    base::MutexLock l(login_tasks_mu_);
    // Recorded before any work, so that joinLoginTasks can recognise a call made from within this
    // very task.
    task->thread = std::this_thread::get_id();
  }
  postLogin(task->ctx);
  finishLoginTask(task);
}

void Transport::finishLoginTask(const std::shared_ptr<LoginTask>& task) {
  {
    base::MutexLock l(login_tasks_mu_);
    // The entry goes under the lock and the wake-up follows, so a waiting joiner sees the list
    // without it when it checks again.
    std::erase(login_tasks_, task);
  }
  login_tasks_cv_.notify_all();
  task->cancel();
}

void Transport::cancelLoginTasks() {
  std::vector<std::shared_ptr<LoginTask>> running;
  {
    base::MutexLock l(login_tasks_mu_);
    // The copy lets the cancels run without the lock, which finishing tasks need, and keeps a task
    // alive if it leaves the list meanwhile.
    running = login_tasks_;
  }
  for (const auto& t : running) t->cancel();
}

void Transport::joinLoginTasks() {
  // One that started after the cancel (a login that completed meanwhile) ends here too.
  cancelLoginTasks();
  auto self = std::this_thread::get_id();
  base::MutexLock l(login_tasks_mu_);
  // Waits until no listed task belongs to another thread; an empty list passes at once. A task
  // that joins from its own thread is exempt, as it would otherwise wait for its own end.
  login_tasks_cv_.wait(l.Native(), [&]() REQUIRES(login_tasks_mu_) {
    return std::ranges::all_of(login_tasks_, [&](const auto& t) { return t->thread == self; });
  });
}

void Transport::postLogin(base::Context ctx) {
  // A connection closed under the task (a disconnect, a log-out that deletes the device
  // next) ends it: what it would still do belongs to that connection.
  auto stopped = [&] {
    if (!ctx.Done()) return false;
    deps_.log->Debugf("Post-login work stopped as the connection closed");
    return true;
  };
  // Wrapped in a lambda so that a failed key step returns from here alone: the connection still
  // goes active and Connected is still sent.
  [&] {
    auto pre_keys = deps_.store->PreKeys();
    if (!pre_keys) {
      deps_.log->Errorf("Failed to get number of prekeys in database: {}", "the device has no pre-key store");
      return;
    }
    auto db_count = pre_keys->UploadedPreKeyCount(ctx);
    if (!db_count) {
      deps_.log->Errorf("Failed to get number of prekeys in database: {}", db_count.error().What());
      return;
    }
    auto server_count = deps_.server_pre_key_count(ctx);
    if (!server_count) {
      // A closed connection also fails the query, so this leaves without a warning and the check
      // after the lambda logs the stop once.
      if (ctx.Done()) return;
      deps_.log->Warnf("Failed to get number of prekeys on server: {}", server_count.error().What());
      return;
    }
    deps_.log->Debugf("Database has {} prekeys, server says we have {}", *db_count, *server_count);
    if (*server_count < MinPreKeyCount || *db_count < MinPreKeyCount) {
      // The flag is true when neither side has any keys, which marks the first upload. With 812 in
      // the store and 4 on the server it is false.
      deps_.upload_pre_keys(ctx, *db_count == 0 && *server_count == 0);
      auto after = deps_.server_pre_key_count(ctx);
      deps_.log->Debugf("Prekey count after upload: {}", after ? *after : 0);
    }
  }();
  if (stopped()) return;
  if (auto st = SetPassive(ctx, false); !st) {
    if (stopped()) return;
    deps_.log->Warnf("Failed to send post-connect passive IQ: {}", st.error().What());
  }
  deps_.dispatch(events::Connected{});
  closeSocketWaitChan();
  if (deps_.opts->UnifiedSessionInterval > base::Duration::zero()) SendUnifiedSession(true);
}

// Children are handled one by one, so a single node can raise several events, and tags without a
// branch are passed over. Missing or non-numeric counts read as 0.
void Transport::HandleIB(const base::Context&, const binary::Node& node) {
  for (const auto& child : node.GetChildren()) {
    auto ag = child.AttrGetter();
    if (child.Tag == "offline") {
      deps_.dispatch(events::OfflineSyncCompleted{static_cast<int>(ag.OptionalInt("count"))});
    } else if (child.Tag == "offline_preview") {
      events::OfflineSyncPreview p;
      p.Total = static_cast<int>(ag.OptionalInt("count"));
      p.AppDataChanges = static_cast<int>(ag.OptionalInt("appdata"));
      p.Messages = static_cast<int>(ag.OptionalInt("message"));
      p.Notifications = static_cast<int>(ag.OptionalInt("notification"));
      p.Receipts = static_cast<int>(ag.OptionalInt("receipt"));
      deps_.dispatch(p);
    } else if (child.Tag == "downgrade_webclient") {
      goDispatch(events::QRScannedWithoutMultidevice{});
    }
  }
}

base::Status Transport::SetPassive(const base::Context& ctx, bool passive) {
  IqRequest q;
  q.Namespace = "passive";
  q.Type = "set";
  q.To = types::ServerJID();
  // The wish is expressed by the child's tag, not by an attribute: false sends an "active" child.
  q.Content = std::vector<binary::Node>{binary::Node{passive ? "passive" : "active", {}, {}}};
  auto r = SendIQ(ctx, std::move(q));
  if (!r) return base::Fail(r.error());
  return {};
}

std::string Transport::UnifiedSessionID() const {
  constexpr int64_t day_ms = int64_t{24} * 3600 * 1000;
  int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       (deps_.clock->Now() - base::Time{}) + std::chrono::nanoseconds(server_time_offset_.load()))
                       .count();
  // The epoch fell on a Thursday, so three days' shift makes the value count milliseconds since
  // Monday 00:00 UTC. The remainder of a negative number is negative in C++, hence the added week
  // and the second remainder; without them a time before the epoch could give a negative id.
  return std::to_string(((now_ms + 3 * day_ms) % (7 * day_ms) + 7 * day_ms) % (7 * day_ms));
}

void Transport::SendUnifiedSession(bool rate_limited) {
  base::Time now = deps_.clock->Now();
  int64_t last = last_unified_session_.load();
  // A last time of 0 means nothing was sent yet, so the first send passes. A gap of exactly one
  // interval passes too: with 1h, a send at 10:00 blocks 10:59 but not 11:00.
  if (rate_limited && last != 0 &&
      now - (base::Time{} + std::chrono::nanoseconds(last)) < deps_.opts->UnifiedSessionInterval)
    return;
  // Set before the send and for unlimited sends too, so a failed attempt also uses up the
  // interval.
  last_unified_session_ = UnixNanos(now);
  binary::Node n{
      "ib", {}, std::vector<binary::Node>{binary::Node{"unified_session", {{"id", UnifiedSessionID()}}, {}}}};
  if (auto st = SendNode(deps_.background, n); !st) {
    deps_.log->Debugf("Failed to send unified_session telemetry: {}", st.error().What());
  }
}

}  // namespace corvimbel
