// What the linked device does with each decoded app-state mutation: the store it
// writes (chat settings, contact names, the push name, bot secrets, the NCT salt) and
// the event it hands to the application.
#include <fmt/format.h>

#include "base/encoding.h"
#include "corvimbel/appstate/appstate.h"
#include "corvimbel/client/appstate_sync.h"
#include "corvimbel/events/events.h"

namespace corvimbel {

namespace {

using appstate::Mutation;
namespace sa = WAWebProtobufSyncAction;

// A short index and an unreadable address both give the empty JID, so callers can ask for a
// position before knowing whether this kind of mutation has one.
types::JID JIDAt(const std::vector<std::string>& index, size_t i) {
  if (index.size() <= i) return {};
  auto j = types::ParseJID(index[i]);
  return j ? *j : types::JID{};
}

template <class T>
std::shared_ptr<const T> Share(const T& v) {
  // The copy lets an event outlive the mutation it was made from.
  return std::make_shared<const T>(v);
}

std::string Join(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) out += (i ? " " : "") + v[i];
  return out + "]";
}

// The non-contact mutations and the contact entries of the contact ones.
std::pair<std::vector<const Mutation*>, std::vector<store::ContactEntry>> filterContacts(
    const std::vector<Mutation>& mutations) {
  // These are pointers into mutations, so the caller's vector must stay alive and unchanged while
  // they are used.
  std::vector<const Mutation*> rest;
  std::vector<store::ContactEntry> contacts;
  for (const auto& m : mutations) {
    if (m.Index.size() >= 2 && m.Index[0] == "contact") {
      store::ContactEntry e;
      e.jid = JIDAt(m.Index, 1);
      // Without a contact action the entry is still added, with empty names.
      if (m.Action && m.Action->has_contactaction()) {
        e.FirstName = m.Action->contactaction().firstname();
        e.FullName = m.Action->contactaction().fullname();
      }
      contacts.push_back(std::move(e));
    } else {
      rest.push_back(&m);
    }
  }
  return {std::move(rest), std::move(contacts)};
}

}  // namespace

// With a null evts the stores are still written and only the events are dropped. Store failures
// inside applyMutation are logged there; the bulk insert is the one step that can make this return
// an error.
base::Status AppStateSync::collectEvents(const base::Context& ctx, const std::string& name,
                                         const std::vector<Mutation>& mutations, bool full_sync,
                                         std::vector<Event>* evts) {
  std::vector<const Mutation*> todo;
  // The bulk insert skips applyMutation and so raises no contact events. It is therefore taken
  // only on a full sync whose events the application did not ask for; otherwise contacts go one by
  // one like the rest.
  if (name == appstate::WAPatchCriticalUnblockLow && full_sync && !deps_.opts->EmitAppStateEventsOnFullSync) {
    auto [rest, contacts] = filterContacts(mutations);
    deps_.log->Debugf("Mass inserting app state snapshot with {} contacts into the store", contacts.size());
    if (auto st = deps_.store->Contacts()->PutAllContactNames(ctx, contacts); !st) {
      return base::Fail(fmt::format("failed to update contact store with data from snapshot: {}", st.error().What()));
    }
    todo = std::move(rest);
  } else {
    for (const auto& m : mutations) todo.push_back(&m);
  }
  for (const Mutation* m : todo) {
    // The raw event comes before the typed one of the same mutation, and only for SET. A removed
    // contact gives just its typed event.
    if (evts && m->Operation == appstate::SET) {
      events::AppState raw;
      raw.Index = m->Index;
      if (m->Action) raw.SyncActionValue = Share(*m->Action);
      evts->push_back(std::move(raw));
    }
    // Called even when evts is null, because this is where the stores are written.
    auto typed = applyMutation(ctx, name, *m, full_sync);
    if (evts && typed) evts->push_back(std::move(*typed));
  }
  return {};
}

std::optional<Event> AppStateSync::applyMutation(const base::Context& ctx, const std::string& name, const Mutation& m,
                                                 bool full_sync) {
  {
    bool trace = deps_.log->Enabled(base::Level::Trace);
    // The option raises the line from Trace to Debug, but the action's content is added only when
    // Trace itself is enabled.
    base::Level level = deps_.opts->AppStateDebugLogs ? base::Level::Debug : base::Level::Trace;
    if (deps_.log->Enabled(level)) {
      std::string line = fmt::format(
          "Received app state mutation patch_name={} patch_version={} operation={} version={} index={} index_mac={} "
          "value_mac={}",
          name, m.PatchVersion, m.Operation == appstate::SET ? "SET" : "REMOVE", m.Version, Join(m.Index),
          base::HexEncode(m.IndexMAC), base::HexEncode(m.ValueMAC));
      if (trace && m.Action) line += " action=" + m.Action->ShortDebugString();
      deps_.log->Write(level, line);
    }
  }
  const auto& index = m.Index;
  // Handled before the filter below, which would drop a REMOVE that has to clear the salt here.
  if (index.size() == 1 && index[0] == "nct_salt_sync") {
    base::Status st;
    if (m.Operation == appstate::SET) {
      st = deps_.store_nct_salt(ctx, m.Action ? m.Action->nctsaltsyncaction().salt() : "");
    } else if (m.Operation == appstate::REMOVE) {
      st = deps_.clear_nct_salt(ctx);
    }
    if (!st) deps_.log->Warnf("Failed to update NCT salt from app state mutation: {}", st.error().What());
    return std::nullopt;
  }
  if (index.empty()) return std::nullopt;
  // From here on a REMOVE gets through only for a contact, so the other branches can assume SET.
  if (m.Operation != appstate::SET && !(m.Operation == appstate::REMOVE && index[0] == "contact")) return std::nullopt;

  // Stands in for a missing action, so every branch reads default values instead of testing for
  // null. It is static because act is a reference to it.
  static const sa::SyncActionValue kEmpty;
  const sa::SyncActionValue& act = m.Action ? *m.Action : kEmpty;
  base::Time ts = base::FromUnixMilli(act.timestamp());
  types::JID chat = JIDAt(index, 1);
  const std::string& kind = index[0];
  base::Status st;
  std::optional<Event> out;

  if (kind == "mute") {
    const auto& a = act.muteaction();
    base::Time until{};
    // Not muted leaves the zero time. A negative end such as -1 means muted forever, and other
    // values are milliseconds since the Unix epoch.
    if (a.muted()) until = a.muteendtimestamp() < 0 ? store::MutedForever() : base::FromUnixMilli(a.muteendtimestamp());
    st = deps_.store->ChatSettings()->PutMutedUntil(ctx, chat, until);
    out = events::Mute{chat, ts, Share(a), full_sync};
  } else if (kind == "pin_v1") {
    st = deps_.store->ChatSettings()->PutPinned(ctx, chat, act.pinaction().pinned());
    out = events::Pin{chat, ts, Share(act.pinaction()), full_sync};
  } else if (kind == "archive") {
    st = deps_.store->ChatSettings()->PutArchived(ctx, chat, act.archivechataction().archived());
    out = events::Archive{chat, ts, Share(act.archivechataction()), full_sync};
  } else if (kind == "contact") {
    events::Contact e{chat, ts, nullptr, full_sync};
    std::string first, full;
    // A removal leaves both names empty and the event's Action null, so the stored names are
    // overwritten with empty ones.
    if (m.Operation == appstate::SET) {
      e.Action = Share(act.contactaction());
      first = act.contactaction().firstname();
      full = act.contactaction().fullname();
    }
    st = deps_.store->Contacts()->PutContactName(ctx, chat, first, full);
    out = std::move(e);
  } else if ((kind == "star" || kind == "deleteMessageForMe") && index.size() >= 5) {
    // The index holds kind, chat, message id, from-me flag and sender, hence the minimum of five.
    // A sender of "0" means none is given and becomes the empty JID.
    types::JID sender = index[4] == "0" ? types::JID{} : JIDAt(index, 4);
    bool from_me = index[3] == "1";
    if (kind == "star") {
      out = events::Star{chat, sender, from_me, index[2], ts, Share(act.staraction()), full_sync};
    } else {
      out = events::DeleteForMe{chat, sender, from_me, index[2], ts, Share(act.deletemessageformeaction()), full_sync};
    }
  } else if (kind == "clearChat") {
    // An index too short to hold the flag counts as false.
    out = events::ClearChat{chat, ts, Share(act.clearchataction()), full_sync, index.size() > 3 && index[3] == "1"};
  } else if (kind == "deleteChat") {
    out = events::DeleteChat{chat, ts, Share(act.deletechataction()), full_sync, index.size() > 2 && index[2] == "1"};
  } else if (kind == "label_jid" && index.size() >= 3) {
    // Label entries put the label id at position 1 and the chat at position 2, so the chat read
    // above from position 1 is not used.
    out = events::LabelAssociationChat{JIDAt(index, 2), ts, index[1], Share(act.labelassociationaction()), full_sync};
  } else if (kind == "label_edit" && index.size() >= 2) {
    out = events::LabelEdit{ts, index[1], Share(act.labeleditaction()), full_sync};
  } else if (kind == "label_message" && index.size() >= 6) {
    out = events::LabelAssociationMessage{JIDAt(index, 2), ts, index[1], index[3], Share(act.labelassociationaction()),
                                          full_sync};
  } else if (kind == "markChatAsRead") {
    out = events::MarkChatAsRead{chat, ts, Share(act.markchatasreadaction()), full_sync};
  } else if (kind == "userStatusMute") {
    out = events::UserStatusMute{chat, ts, Share(act.userstatusmuteaction()), full_sync};
  } else if (kind == "setting_pushName") {
    out = events::PushNameSetting{ts, Share(act.pushnamesetting()), full_sync};
    // The name is set in memory first and then saved. If saving fails, the new name stays in use
    // and the event is still returned.
    deps_.store->SetPushName(act.pushnamesetting().name());
    if (auto saved = deps_.store->Save(ctx); !saved) {
      deps_.log->Errorf("Failed to save device store after updating push name: {}", saved.error().What());
    }
  } else if (kind == "setting_unarchiveChats") {
    out = events::UnarchiveChatsSetting{ts, Share(act.unarchivechatssetting()), full_sync};
  } else if (kind == "wasa_root_secret" && index.size() >= 2) {
    storeWASARootSecrets(ctx, m);
  }
  // A failed write is only logged; the event still goes out, so the application may hear of a
  // change the store lacks.
  if (!st) deps_.log->Errorf("Failed to update device store after app state mutation: {}", st.error().What());
  return out;
}

void AppStateSync::storeWASARootSecrets(const base::Context& ctx, const Mutation& m) {
  types::JID bot = JIDAt(m.Index, 1);
  // Without an action the list is empty, and the steps below then reset the bot's chosen secret id
  // to "".
  const auto& secrets =
      m.Action ? m.Action->wasarootsecretaction().secrets() : sa::WASARootSecretAction::default_instance().secrets();
  std::vector<store::MessageSecretInsert> inserts;
  std::vector<std::string> ids;
  for (const auto& s : secrets) {
    inserts.push_back({bot, deps_.store->LID(), s.id(), s.rootsecret()});
    ids.push_back(s.id());
  }
  base::Status st = deps_.store->MsgSecrets()->PutMessageSecrets(ctx, inserts);
  // The id is chosen only after the secrets were stored, so it cannot point to one whose write
  // failed.
  if (st && deps_.store->ChatSettings()) {
    const sa::WASARootSecretAction::RootSecretEntry* best = nullptr;
    for (const auto& s : secrets) {
      if (s.status() != sa::WASARootSecretAction::RootSecretEntry::ACTIVE) continue;
      // The active entry with the highest epoch wins, and the first one on a tie. With epochs 3
      // active, 5 not active and 4 active, the result is 4.
      if (!best || s.epoch() > best->epoch()) best = &s;
    }
    st = deps_.store->ChatSettings()->PutWASARootSecretID(ctx, bot, best ? best->id() : "");
  }
  if (!st) {
    deps_.log->Errorf("Failed to update device store after app state mutation: {}", st.error().What());
    return;
  }
  // Only the ids are logged, not the secrets themselves.
  deps_.log->Debugf("Stored WASA root secrets from app state ids={} bot_jid={}", Join(ids), bot.String());
}

}  // namespace corvimbel
