// The "encrypt" notifications (the server's count of the device's one-time pre-keys,
// a contact's new identity key) and the "server_sync" notifications that announce new
// app-state patches.
#include <fmt/format.h>

#include "corvimbel/client/internal.h"
#include "corvimbel/client/notification.h"
#include "corvimbel/events/events.h"

namespace corvimbel {

namespace {

// Below this many one-time pre-keys on the server, a new batch is uploaded.
constexpr int64_t kMinPreKeyCount = 5;

}  // namespace

void Notifications::handleEncryptNotification(const base::Context& ctx, const binary::Node& node) {
  auto ag = node.AttrGetter();
  types::JID from = ag.JID("from");
  if (from == types::ServerJID()) {
    const binary::Node& count = node.GetChildByTag("count");
    auto cag = count.AttrGetter();
    int64_t left = cag.Int("value");
    if (!cag.OK()) {
      log_->Warnf("Didn't get number of OTKs left in encryption notification {}", node.String());
      return;
    }
    log_->Infof("Got prekey count from server: {}", node.String());
    if (left < kMinPreKeyCount) {
      if (opts_.Hooks.UploadPreKeys) {
        opts_.Hooks.UploadPreKeys(ctx);
      } else {
        log_->Errorf("Server holds {} one-time pre-keys but no pre-key upload is set up", left);
      }
    }
    return;
  }
  auto [identity, has_identity] = node.GetOptionalChildByTag("identity");
  if (!has_identity) {
    log_->Debugf("Got unknown encryption notification from server: {}", node.String());
    return;
  }
  log_->Debugf("Got identity change for {}: {}, deleting all identities/sessions for that number", from.String(),
               node.String());
  // Stored Signal addresses carry the user with its agent ("111" for a phone number,
  // "111_1" for a LID), so the bare user would miss every LID device.
  const std::string user = from.SignalAddressUser();
  if (auto st = store_->Identities()->DeleteAllIdentities(ctx, user); !st) {
    log_->Warnf("Failed to delete all identities of {} from store after identity change: {}", from.String(),
                st.error().What());
  }
  if (auto st = store_->Sessions()->DeleteAllSessions(ctx, user); !st) {
    log_->Warnf("Failed to delete all sessions of {} from store after identity change: {}", from.String(),
                st.error().What());
  }
  base::Time ts = ag.GetUnixTime("t", true).first;

  // A contact to whom this device recently gave its trusted-contact token gets a fresh
  // one, since the old one was bound to the identity that is gone.
  types::JID storage = deps_.resolve_tc_token_storage_lid(ctx, from);
  base::Time sender_ts{};
  auto stored = store_->PrivacyTokens()->GetPrivacyToken(ctx, storage);
  if (!stored) {
    log_->Debugf("Failed to load tctoken for identity change re-issue {}: {}", storage.String(), stored.error().What());
  } else if (*stored) {
    sender_ts = (*stored)->SenderTimestamp;
  }
  if (deps_.validate_and_set_tc_token_sender_ts(storage, sender_ts)) {
    base::Time remembered = deps_.get_tc_token_sender_ts(storage);
    if (!base::IsZero(remembered)) {
      log_->Debugf("Identity changed for {}, re-issuing tctoken", from.String());
      deps_.issue_privacy_token_and_save(storage, remembered);  // on a task of its own
    }
  }
  DispatchEvent(events::IdentityChange{from, ts, false});
}

bool Notifications::handleAppStateNotification(const base::Context& ctx, const binary::Node& node) {
  for (const auto& collection : node.GetChildrenByTag("collection")) {
    auto ag = collection.AttrGetter();
    std::string name = ag.GetString("name", true).first;
    uint64_t version = ag.GetUint64("version", true).first;
    log_->Debugf("Got server sync notification that app state {} has updated to version {}", name, version);
    auto st = deps_.fetch_app_state(ctx, name, false, false);
    if (st) continue;
    const base::Error& err = st.error();
    if (err.As<DisconnectedError>() || err.Is(ErrNotConnected)) {
      log_->Debugf("Failed to sync app state after notification: {}, not trying to sync other states", err.What());
      return false;
    }
    if (err.Is(ErrAppStateRateLimited)) {
      log_->Debugf("Not syncing app state after notification: {}", err.What());
    } else {
      log_->Errorf("Failed to sync app state after notification: {}", err.What());
    }
  }
  return true;
}

}  // namespace corvimbel
