// Push names and verified business names of contacts: stored in the contact store
// and reported to the application when they change.
#include <fmt/format.h>

#include "corvimbel/client/internal.h"
#include "corvimbel/client/receive.h"
#include "corvimbel/events/events.h"

namespace corvimbel {

using types::JID;

namespace {

// The other identity of user: the one given, or the LID store's.
JID AltOf(const store::Device& device, const base::Context& ctx, const JID& user, const JID& given) {
  JID alt = given.ToNonAD();
  if (!alt.IsZero()) return alt;
  // A failed look-up is not reported: it gives a zero JID, just as callers expect when no other
  // identity is known, and they then skip the second write.
  auto found = device.GetAltJID(ctx, user);
  return found ? *found : JID{};
}

}  // namespace

void Receiver::UpdatePushName(const base::Context& ctx, const JID& user_in, const JID& user_alt,
                              const std::optional<types::MessageInfo>& info, const std::string& name) {
  auto contacts = store_->Contacts();
  if (!contacts) return;
  JID user = user_in.ToNonAD();
  auto change = contacts->PutPushName(ctx, user, name);
  if (!change) {
    log_->Errorf("Failed to save push name of {} in device store: {}", user.String(), change.error().What());
    return;
  }
  // The store compares with the saved name, so repeated names end here without an event. The other
  // identity is then not written either: its copy is refreshed only when the name under this one
  // changes.
  if (!change->Changed) return;
  JID alt = AltOf(*store_, ctx, user, user_alt);
  if (!alt.IsZero()) {
    // A failure here is only logged. The name is already saved under the main address, so the
    // event still has to go out.
    if (auto st = contacts->PutPushName(ctx, alt, name); !st) {
      log_->Errorf("Failed to save push name of {} in device store: {}", alt.String(), st.error().What());
    }
  }
  log_->Debugf("Push name of {} changed from {} to {}, dispatching event", user.String(), change->Previous, name);
  DispatchEvent(events::PushName{user, alt, info, change->Previous, name});
}

// The name is stored and reported under the user form of the address: a sender's
// companion device is the same contact, and look-ups go by user.
void Receiver::UpdateBusinessName(const base::Context& ctx, const JID& user_in, const JID& user_alt,
                                  const std::optional<types::MessageInfo>& info, const std::string& name) {
  auto contacts = store_->Contacts();
  if (!contacts) return;
  JID user = user_in.ToNonAD();
  auto change = contacts->PutBusinessName(ctx, user, name);
  if (!change) {
    log_->Errorf("Failed to save business name of {} in device store: {}", user.String(), change.error().What());
    return;
  }
  if (!change->Changed) return;
  JID alt = AltOf(*store_, ctx, user, user_alt);
  if (!alt.IsZero()) {
    if (auto st = contacts->PutBusinessName(ctx, alt, name); !st) {
      log_->Errorf("Failed to save business name of {} in device store: {}", alt.String(), st.error().What());
    }
  }
  log_->Debugf("Business name of {} changed from {} to {}, dispatching event", user.String(), change->Previous, name);
  // The other identity is stored but not part of this event, unlike the push name event, which
  // carries it and may carry a zero one.
  DispatchEvent(events::BusinessName{user, info, change->Previous, name});
}

// Bulk counterpart of UpdatePushName for history sync. It writes each name under the given address
// only, with no look-up of the other identity and no event, so the application is not told of
// these changes one by one. A bad or unsaved entry is logged and the rest still go through.
void Receiver::HandleHistoricalPushNames(const base::Context& ctx, const std::vector<HistoricalPushName>& names) {
  auto contacts = store_->Contacts();
  if (!contacts) return;
  log_->Infof("Updating contact store with {} push names from history sync", names.size());
  for (const auto& entry : names) {
    // A lone dash is not taken as a name; storing it would overwrite a name already saved for the
    // contact.
    if (entry.Pushname == "-") continue;
    auto jid = types::ParseJID(entry.ID);
    if (!jid) {
      log_->Warnf("Failed to parse user ID '{}' in push name history sync: {}", entry.ID, jid.error().What());
      continue;
    }
    JID user = jid->ToNonAD();
    auto change = contacts->PutPushName(ctx, user, entry.Pushname);
    if (!change) {
      log_->Warnf("Failed to store push name of {} from history sync: {}", user.String(), change.error().What());
    } else if (change->Changed) {
      log_->Debugf("Got push name {} for {} in history sync", entry.Pushname, user.String());
    }
  }
}

}  // namespace corvimbel
