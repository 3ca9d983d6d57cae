// Contacts' chat states (composing, paused) and presence (online, last seen), and the
// account's privacy settings: fetched once, cached, and changed by the phone's
// privacy notifications.
#include <fmt/format.h>

#include "corvimbel/client/internal.h"
#include "corvimbel/client/notification.h"
#include "corvimbel/events/events.h"
#include "corvimbel/types/user.h"

namespace corvimbel {

// Turns chat state and presence nodes into events, and keeps one cached copy of the account's
// privacy settings. A chat state must have exactly one child, whose tag becomes the state; an
// unknown tag is logged but still dispatched. TryFetchPrivacySettings fills the cache from the
// server. A change notification starts from those settings, applies its node through
// parsePrivacySettings, stores the result and then dispatches it. Cached objects are replaced and
// not edited, so a reader holding the old one sees no half-made change.
void Notifications::HandleChatState(const base::Context&, const binary::Node& node) {
  auto src = deps_.parse_message_source(node, true);
  if (!src) {
    log_->Warnf("Failed to parse chat state update: {}", src.error().What());
    return;
  }
  const auto& children = node.GetChildren();
  if (children.size() != 1) {
    log_->Warnf("Failed to parse chat state update: unexpected number of children in element ({})", children.size());
    return;
  }
  const binary::Node& child = children[0];
  if (child.Tag != "composing" && child.Tag != "paused") log_->Warnf("Unrecognized chat presence state {}", child.Tag);
  events::ChatPresence evt;
  // Fills only the MessageSource base of the event; State and Media are set separately below.
  static_cast<types::MessageSource&>(evt) = std::move(*src);
  evt.State = types::ChatPresence(child.Tag);
  evt.Media = types::ChatPresenceMedia(child.AttrGetter().OptionalString("media"));
  DispatchEvent(evt);
}

void Notifications::HandlePresence(const base::Context&, const binary::Node& node) {
  auto ag = node.AttrGetter();
  events::Presence evt;
  evt.From = ag.JID("from");
  std::string type = ag.OptionalString("type");
  // With an empty type Unavailable keeps its default. So it does with an unknown one, which is
  // logged but doesn't hold the event back.
  if (type == "unavailable") {
    evt.Unavailable = true;
  } else if (!type.empty()) {
    log_->Debugf("Unrecognized presence type '{}' in presence event from {}", type, evt.From.String());
  }
  std::string last = ag.OptionalString("last");
  // "deny" isn't a timestamp, so it is kept away from UnixTime, and LastSeen stays at its default
  // as it does when the attribute is missing.
  if (!last.empty() && last != "deny") evt.LastSeen = ag.UnixTime("last");
  // The getter collects errors as it goes, so this one check covers both "from" and "last".
  if (!ag.OK()) {
    log_->Warnf("Error parsing presence event: {}", ErrorListText(ag.Errors()));
    return;
  }
  DispatchEvent(evt);
}

base::Result<types::PrivacySettings> Notifications::TryFetchPrivacySettings(const base::Context& ctx,
                                                                            bool ignore_cache) {
  // With ignore_cache the query is sent even when a copy exists, and a good answer replaces that
  // copy.
  if (!ignore_cache) {
    if (auto cached = privacy_settings_cache_.load()) return *cached;
  }
  IqRequest q;
  q.Namespace = "privacy";
  q.Type = "get";
  q.To = types::ServerJID();
  q.Content = std::vector<binary::Node>{binary::Node{"privacy", {}, {}}};
  auto resp = deps_.send_iq(ctx, std::move(q));
  if (!resp) return base::Fail(resp.error());
  auto [privacy, found] = resp->GetOptionalChildByTag("privacy");
  if (!found) return base::Fail(ElementMissingError{"privacy", "response to privacy settings query"}.AsError());
  auto settings = std::make_shared<types::PrivacySettings>();
  (void)parsePrivacySettings(privacy, *settings);
  // Reached only after a usable answer, so a failed refresh leaves the earlier settings in the
  // cache.
  privacy_settings_cache_.store(settings);
  return *settings;
}

// Writes just the categories the node names and leaves the other fields of settings as they were,
// so it works on a fresh object and on a copy of the current settings. A flag means that the
// category was present, not that its value differs from the old one.
events::PrivacySettings Notifications::parsePrivacySettings(const binary::Node& privacy,
                                                            types::PrivacySettings& settings) {
  events::PrivacySettings evt;
  for (const auto& child : privacy.GetChildren()) {
    if (child.Tag != "category") continue;
    auto ag = child.AttrGetter();
    std::string name = ag.OptionalString("name");
    types::PrivacySetting value(ag.OptionalString("value"));
    struct Row {
      const char* name;
      types::PrivacySetting types::PrivacySettings::*field;
      bool events::PrivacySettings::*flag;
    };
    // Ties a category name to its setting and its flag: "last" writes LastSeen and sets
    // LastSeenChanged. A new category needs a row here, as a name without one is skipped silently.
    static const Row kRows[] = {
        {"groupadd", &types::PrivacySettings::GroupAdd, &events::PrivacySettings::GroupAddChanged},
        {"last", &types::PrivacySettings::LastSeen, &events::PrivacySettings::LastSeenChanged},
        {"status", &types::PrivacySettings::Status, &events::PrivacySettings::StatusChanged},
        {"profile", &types::PrivacySettings::Profile, &events::PrivacySettings::ProfileChanged},
        {"readreceipts", &types::PrivacySettings::ReadReceipts, &events::PrivacySettings::ReadReceiptsChanged},
        {"online", &types::PrivacySettings::Online, &events::PrivacySettings::OnlineChanged},
        {"calladd", &types::PrivacySettings::CallAdd, &events::PrivacySettings::CallAddChanged},
        {"messages", &types::PrivacySettings::Messages, &events::PrivacySettings::MessagesChanged},
        {"defense", &types::PrivacySettings::Defense, &events::PrivacySettings::DefenseChanged},
        {"stickers", &types::PrivacySettings::Stickers, &events::PrivacySettings::StickersChanged},
    };
    for (const auto& row : kRows) {
      if (name != row.name) continue;
      settings.*row.field = value;
      evt.*row.flag = true;
    }
  }
  return evt;
}

void Notifications::handlePrivacySettingsNotification(const base::Context& ctx, const binary::Node& privacy) {
  log_->Debugf("Parsing privacy settings change notification");
  // The parser touches only the categories it is given, so the full settings are needed as a base;
  // with nothing cached this sends a query first.
  auto current = TryFetchPrivacySettings(ctx, false);
  if (!current) {
    log_->Errorf("Failed to fetch privacy settings when handling change: {}", current.error().What());
    return;
  }
  auto changed = std::make_shared<types::PrivacySettings>(*current);
  events::PrivacySettings evt = parsePrivacySettings(privacy, *changed);
  // The event carries the settings after the change, not only which ones changed.
  evt.NewSettings = *changed;
  // Stored before the event goes out, so a handler that asks for the cached settings doesn't get
  // the old ones.
  privacy_settings_cache_.store(changed);
  DispatchEvent(evt);
}

}  // namespace corvimbel
