// Account-level notifications: changes to the account itself (own devices, own
// picture, privacy settings, block list), contacts' pictures and about texts, and the
// trusted-contact tokens that contacts give this account.
#include <fmt/format.h>

#include "corvimbel/client/internal.h"
#include "corvimbel/client/notification.h"
#include "corvimbel/events/events.h"

namespace corvimbel {

// One notification can carry several items, handled in order; an unknown one is logged and the
// rest still run.
void Notifications::handleAccountSyncNotification(const base::Context& ctx, const binary::Node& node) {
  for (const auto& child : node.GetChildren()) {
    if (child.Tag == "devices") {
      deps_.own_devices(ctx, node.AttrGetter().JID("from"), child);
    } else if (child.Tag == "picture") {
      events::Picture evt;
      // The own address comes from the store, without its device part. No picture id or author is
      // read here, so the event says only that the picture changed.
      evt.JID = store_->GetJID().ToNonAD();
      evt.Timestamp = node.AttrGetter().GetUnixTime("t", true).first;
      DispatchEvent(evt);
    } else if (child.Tag == "privacy") {
      handlePrivacySettingsNotification(ctx, child);
    } else if (child.Tag == "blocklist") {
      handleBlocklist(ctx, child);
    } else {
      log_->Debugf("Unhandled account sync item {}", child.Tag);
    }
  }
}

void Notifications::handleBlocklist(const base::Context&, const binary::Node& node) {
  auto ag = node.AttrGetter();
  events::Blocklist evt;
  evt.Action = events::BlocklistAction(ag.OptionalString("action"));
  evt.DHash = ag.GetString("dhash", true).first;
  evt.PrevDHash = ag.OptionalString("prev_dhash");
  for (const auto& child : node.GetChildren()) {
    auto cag = child.AttrGetter();
    events::BlocklistChange change;
    change.JID = cag.JID("jid");
    change.Action = events::BlocklistChangeAction(cag.String("action"));
    // Each child has its own getter, so a bad one drops only itself: of three children with the
    // second lacking a jid, the first and third are kept, in order.
    if (!cag.OK()) {
      log_->Warnf("Unexpected data in blocklist event child {}: {}", child.String(), ErrorListText(cag.Errors()));
      continue;
    }
    evt.Changes.push_back(std::move(change));
  }
  // Sent even when no change was kept, so a handler must accept an empty Changes.
  DispatchEvent(evt);
}

void Notifications::handlePictureNotification(const base::Context&, const binary::Node& node) {
  // The time stands on the outer node and is shared by the events of all children.
  base::Time ts = node.AttrGetter().GetUnixTime("t", true).first;
  for (const auto& child : node.GetChildren()) {
    auto ag = child.AttrGetter();
    events::Picture evt;
    evt.Timestamp = ts;
    evt.JID = ag.JID("jid");
    evt.Author = ag.OptionalJIDOrEmpty("author");
    // A removal is reported without an id; only set and add require one.
    if (child.Tag == "delete") {
      evt.Remove = true;
    } else if (child.Tag == "set" || child.Tag == "add") {
      evt.PictureID = ag.String("id");
    } else {
      continue;
    }
    // Checked after the branch because reading the id can also record an error in ag.
    if (!ag.OK()) {
      log_->Debugf("Ignoring picture change notification with unexpected attributes: {}", ErrorListText(ag.Errors()));
      continue;
    }
    DispatchEvent(evt);
  }
}

void Notifications::handlePrivacyTokenNotification(const base::Context& ctx, const binary::Node& node) {
  // Without an own JID there is no session left to store tokens for.
  if (store_->GetJID().IsZero()) {
    log_->Debugf("Ignoring privacy token notification, session was deleted");
    return;
  }
  const binary::Node& tokens = node.GetChildByTag("tokens");
  // A missing child shows as a node with another tag, so the tag itself is compared.
  if (tokens.Tag != "tokens") {
    log_->Warnf("privacy_token notification didn't contain <tokens> tag");
    return;
  }
  auto ag = node.AttrGetter();
  types::JID sender = ag.JID("from").ToNonAD();
  auto sender_lid = ag.OptionalJID("sender_lid");
  types::JID storage;
  // A non-zero sender_lid wins; otherwise the address is resolved from the sender. All tokens of
  // the notification are filed under this one address.
  if (sender_lid && !sender_lid->IsZero()) {
    storage = sender_lid->ToNonAD();
  } else {
    storage = deps_.resolve_tc_token_storage_lid(ctx, sender);
  }
  // Covers the attributes of the outer node and returns before any token is stored.
  if (!ag.OK()) {
    log_->Warnf("privacy_token notification didn't have a sender ({})", ErrorListText(ag.Errors()));
    return;
  }
  for (const auto& child : tokens.GetChildren()) {
    if (child.Tag != "token") {
      log_->Warnf("privacy_token notification contained unexpected <{}> tag", child.Tag);
      continue;
    }
    auto cag = child.AttrGetter();
    std::string type = cag.String("type");
    if (type != "trusted_contact") {
      log_->Warnf("privacy_token notification contained unexpected token type {}", type);
      continue;
    }
    const binary::Bytes* bytes = child.Content.AsBytes();
    if (!bytes) {
      log_->Warnf("privacy_token notification contained non-binary token");
      continue;
    }
    base::Time ts = cag.UnixTime("t");
    // The type was matched above, so an error here concerns the time. It is only logged, and the
    // token is still saved.
    if (!cag.OK()) log_->Warnf("privacy_token notification is missing some fields: {}", ErrorListText(cag.Errors()));
    store::PrivacyToken token{storage, store::Bytes(bytes->begin(), bytes->end()), ts, base::Time{}};
    // A failed save is logged and the loop goes on, so the remaining tokens still get their turn.
    if (auto st = store_->PrivacyTokens()->PutPrivacyTokens(ctx, {token}); !st) {
      log_->Errorf("Failed to save privacy token from {}: {}", storage.String(), st.error().What());
    } else {
      log_->Debugf("Received privacy token from {} (ts: {})", storage.String(), base::FormatRFC3339(ts));
    }
  }
}

void Notifications::handleStatusNotification(const base::Context&, const binary::Node& node) {
  auto [set, found] = node.GetOptionalChildByTag("set");
  if (!found) {
    log_->Debugf("Status notifcation did not contain child with tag 'set'");
    return;
  }
  const binary::Bytes* bytes = set.Content.AsBytes();
  // The test is on the pointer, not the length: zero-length bytes behind a valid pointer pass and
  // give an event with an empty Status.
  if (!bytes) {
    log_->Warnf("Set status notification has unexpected content ({})", set.Content.TypeName());
    return;
  }
  auto ag = node.AttrGetter();
  events::UserAbout evt;
  evt.JID = ag.JID("from");
  evt.Timestamp = ag.GetUnixTime("t", true).first;
  evt.Status = std::string(bytes->begin(), bytes->end());
  DispatchEvent(evt);
}

}  // namespace corvimbel
