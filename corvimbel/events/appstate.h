// Event records of the app-state synchronisation: one event per applied mutation of a
// synchronised collection. Chat and user keys of the mutation index are read with
// ParseJID; timestamps are the sync action's (Unix milliseconds); each record's
// kIndexName is the action name that index key 0 carries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "corvimbel/events/event.h"
#include "corvimbel/types/jid.h"

namespace WAWebProtobufSyncAction {
class SyncActionValue;
class MuteAction;
class PinAction;
class ArchiveChatAction;
class ContactAction;
class StarAction;
class DeleteMessageForMeAction;
class ClearChatAction;
class DeleteChatAction;
class MarkChatAsReadAction;
class UserStatusMuteAction;
class LabelEditAction;
class LabelAssociationAction;
class PushNameSetting;
class UnarchiveChatsSetting;
}  // namespace WAWebProtobufSyncAction

namespace corvimbel::events {

// The raw form of every applied mutation that sets a value, sent ahead of the specific
// event. The value's message operations are reached through it: appstate->GetDescriptor(),
// appstate->GetReflection(), (*appstate).DebugString().
struct AppState {
  static constexpr Kind kKind = Kind::AppState;
  std::vector<std::string> Index;  // the action name first, then its keys
  std::shared_ptr<const WAWebProtobufSyncAction::SyncActionValue> SyncActionValue;  // may be absent

  // The value, or the empty value when it is absent.
  const WAWebProtobufSyncAction::SyncActionValue& operator*() const;
  const WAWebProtobufSyncAction::SyncActionValue* operator->() const { return &**this; }
  // The value's text form on one line.
  std::string Text() const;
};

struct AppStateSyncComplete {
  static constexpr Kind kKind = Kind::AppStateSyncComplete;
  std::string Name;       // the collection ("regular_high", ...)
  uint64_t Version = 0;   // its version after the sync
  bool Recovery = false;  // restored from a recovery snapshot the phone sent
};

struct AppStateSyncError {
  static constexpr Kind kKind = Kind::AppStateSyncError;
  std::string Name;  // the collection
  base::Error Error;
  bool FullSync = false;  // the failed fetch was a full sync
};

struct Mute {
  static constexpr Kind kKind = Kind::Mute;
  static constexpr std::string_view kIndexName = "mute";
  types::JID JID;  // key 1: chat
  base::Time Timestamp{};
  std::shared_ptr<const WAWebProtobufSyncAction::MuteAction> Action;
  bool FromFullSync = false;
};

struct Pin {
  static constexpr Kind kKind = Kind::Pin;
  static constexpr std::string_view kIndexName = "pin_v1";
  types::JID JID;  // key 1: chat
  base::Time Timestamp{};
  std::shared_ptr<const WAWebProtobufSyncAction::PinAction> Action;
  bool FromFullSync = false;
};

struct Archive {
  static constexpr Kind kKind = Kind::Archive;
  static constexpr std::string_view kIndexName = "archive";
  types::JID JID;  // key 1: chat
  base::Time Timestamp{};
  std::shared_ptr<const WAWebProtobufSyncAction::ArchiveChatAction> Action;
  bool FromFullSync = false;
};

// Also sent when a contact mutation is a removal.
struct Contact {
  static constexpr Kind kKind = Kind::Contact;
  static constexpr std::string_view kIndexName = "contact";
  types::JID JID;  // key 1: contact
  base::Time Timestamp{};
  std::shared_ptr<const WAWebProtobufSyncAction::ContactAction> Action;
  bool FromFullSync = false;
};

// Keys 1: chat, 2: message id, 3: from me when exactly "1", 4: sender (zero when
// exactly "0"); fewer than five keys give no event.
struct Star {
  static constexpr Kind kKind = Kind::Star;
  static constexpr std::string_view kIndexName = "star";
  types::JID ChatJID;
  types::JID SenderJID;
  bool IsFromMe = false;
  std::string MessageID;
  base::Time Timestamp{};
  std::shared_ptr<const WAWebProtobufSyncAction::StarAction> Action;
  bool FromFullSync = false;
};

// Keys as Star.
struct DeleteForMe {
  static constexpr Kind kKind = Kind::DeleteForMe;
  static constexpr std::string_view kIndexName = "deleteMessageForMe";
  types::JID ChatJID;
  types::JID SenderJID;
  bool IsFromMe = false;
  std::string MessageID;
  base::Time Timestamp{};
  std::shared_ptr<const WAWebProtobufSyncAction::DeleteMessageForMeAction> Action;
  bool FromFullSync = false;
};

// Keys 1: chat; 3: delete media when exactly "1".
struct ClearChat {
  static constexpr Kind kKind = Kind::ClearChat;
  static constexpr std::string_view kIndexName = "clearChat";
  types::JID JID;
  base::Time Timestamp{};
  std::shared_ptr<const WAWebProtobufSyncAction::ClearChatAction> Action;
  bool FromFullSync = false;
  bool DeleteMedia = false;
};

// Keys 1: chat; 2: delete media when exactly "1".
struct DeleteChat {
  static constexpr Kind kKind = Kind::DeleteChat;
  static constexpr std::string_view kIndexName = "deleteChat";
  types::JID JID;
  base::Time Timestamp{};
  std::shared_ptr<const WAWebProtobufSyncAction::DeleteChatAction> Action;
  bool FromFullSync = false;
  bool DeleteMedia = false;
};

struct MarkChatAsRead {
  static constexpr Kind kKind = Kind::MarkChatAsRead;
  static constexpr std::string_view kIndexName = "markChatAsRead";
  types::JID JID;  // key 1: chat
  base::Time Timestamp{};
  std::shared_ptr<const WAWebProtobufSyncAction::MarkChatAsReadAction> Action;
  bool FromFullSync = false;
};

struct UserStatusMute {
  static constexpr Kind kKind = Kind::UserStatusMute;
  static constexpr std::string_view kIndexName = "userStatusMute";
  types::JID JID;  // key 1: user
  base::Time Timestamp{};
  std::shared_ptr<const WAWebProtobufSyncAction::UserStatusMuteAction> Action;
  bool FromFullSync = false;
};

struct LabelEdit {
  static constexpr Kind kKind = Kind::LabelEdit;
  static constexpr std::string_view kIndexName = "label_edit";
  base::Time Timestamp{};
  std::string LabelID;  // key 1
  std::shared_ptr<const WAWebProtobufSyncAction::LabelEditAction> Action;
  bool FromFullSync = false;
};

// Keys 1: label id, 2: chat; fewer than three keys give no event.
struct LabelAssociationChat {
  static constexpr Kind kKind = Kind::LabelAssociationChat;
  static constexpr std::string_view kIndexName = "label_jid";
  types::JID JID;
  base::Time Timestamp{};
  std::string LabelID;
  std::shared_ptr<const WAWebProtobufSyncAction::LabelAssociationAction> Action;
  bool FromFullSync = false;
};

// Keys 1: label id, 2: chat, 3: message id; fewer than six keys give no event.
struct LabelAssociationMessage {
  static constexpr Kind kKind = Kind::LabelAssociationMessage;
  static constexpr std::string_view kIndexName = "label_message";
  types::JID JID;
  base::Time Timestamp{};
  std::string LabelID;
  std::string MessageID;
  std::shared_ptr<const WAWebProtobufSyncAction::LabelAssociationAction> Action;
  bool FromFullSync = false;
};

struct PushNameSetting {
  static constexpr Kind kKind = Kind::PushNameSetting;
  static constexpr std::string_view kIndexName = "setting_pushName";
  base::Time Timestamp{};
  std::shared_ptr<const WAWebProtobufSyncAction::PushNameSetting> Action;
  bool FromFullSync = false;
};

struct UnarchiveChatsSetting {
  static constexpr Kind kKind = Kind::UnarchiveChatsSetting;
  static constexpr std::string_view kIndexName = "setting_unarchiveChats";
  base::Time Timestamp{};
  std::shared_ptr<const WAWebProtobufSyncAction::UnarchiveChatsSetting> Action;
  bool FromFullSync = false;
};

}  // namespace corvimbel::events
