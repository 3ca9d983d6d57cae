// Event records of groups, contacts and profiles, presence, privacy settings and the
// block list (emitted by the notification and account code).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "corvimbel/events/event.h"
#include "corvimbel/types/group.h"
#include "corvimbel/types/jid.h"
#include "corvimbel/types/kind.h"
#include "corvimbel/types/message.h"
#include "corvimbel/types/user.h"

namespace corvimbel::events {

// ---- Groups ----

// The own account was added to a group or created one. The group's fields are
// reachable directly; the whole group is the base (const types::GroupInfo&).
struct JoinedGroup : types::GroupInfo {
  static constexpr Kind kKind = Kind::JoinedGroup;
  std::string Reason;                  // the create node's "reason"
  std::string Type;                    // "type"
  std::string CreateKey;               // "key"
  std::optional<types::JID> Sender;    // who added the account ("participant")
  std::optional<types::JID> SenderPN;  // the adder's phone-number JID ("participant_pn")
  std::string Notify;                  // the adder's display name
};

// One group notification with all the changes it carried; each optional part is
// present only when the notification held that change.
struct GroupInfo {
  static constexpr Kind kKind = Kind::GroupInfo;
  types::JID JID;
  std::string Notify;                  // display name of who made the change
  std::optional<types::JID> Sender;    // "participant"
  std::optional<types::JID> SenderPN;  // "participant_pn"
  base::Time Timestamp{};              // "t"

  std::optional<types::GroupName> Name;
  std::optional<types::GroupTopic> Topic;
  std::optional<types::GroupLocked> Locked;
  std::optional<types::GroupAnnounce> Announce;
  std::optional<types::GroupEphemeral> Ephemeral;
  std::optional<types::GroupMembershipApprovalMode> MembershipApprovalMode;
  std::optional<types::GroupDelete> Delete;
  std::optional<types::GroupLinkChange> Link;    // a group was linked to this one
  std::optional<types::GroupLinkChange> Unlink;  // a group was unlinked
  std::optional<std::string> NewInviteLink;      // the invite link prefix and the new code

  std::string PrevParticipantVersionID;
  std::string ParticipantVersionID;
  std::string JoinReason;  // "reason" of an add
  std::vector<types::JID> Join;
  std::vector<types::JID> Leave;
  std::vector<types::JID> Promote;
  std::vector<types::JID> Demote;
  bool Suspended = false;
  bool Unsuspended = false;
  std::vector<NodePtr> UnknownChanges;  // children the library did not recognise
};

// ---- Contacts and profiles ----

struct PushName {
  static constexpr Kind kKind = Kind::PushName;
  types::JID JID;                             // whose display name changed
  types::JID JIDAlt;                          // the same user's other identity (LID or phone number)
  std::optional<types::MessageInfo> Message;  // the message that carried the new name
  std::string OldPushName;
  std::string NewPushName;
};

struct BusinessName {
  static constexpr Kind kKind = Kind::BusinessName;
  types::JID JID;  // whose verified business name changed
  std::optional<types::MessageInfo> Message;
  std::string OldBusinessName;
  std::string NewBusinessName;
};

struct Picture {
  static constexpr Kind kKind = Kind::Picture;
  types::JID JID;     // the user or group
  types::JID Author;  // who changed it
  base::Time Timestamp{};
  bool Remove = false;    // the picture was removed
  std::string PictureID;  // the new picture's id
};

struct UserAbout {
  static constexpr Kind kKind = Kind::UserAbout;
  types::JID JID;
  std::string Status;  // the new about text
  base::Time Timestamp{};
};

struct IdentityChange {
  static constexpr Kind kKind = Kind::IdentityChange;
  types::JID JID;  // whose identity key changed
  base::Time Timestamp{};
  // True when found while decrypting a message (the untrusted identity was cleared),
  // false when a notification announced it.
  bool Implicit = false;
};

// ---- Presence ----

struct Presence {
  static constexpr Kind kKind = Kind::Presence;
  types::JID From;
  bool Unavailable = false;  // "type" is "unavailable"
  base::Time LastSeen{};     // "last" in Unix seconds; zero when absent or "deny"
};

// The chat and sender fields are reachable directly.
struct ChatPresence : types::MessageSource {
  static constexpr Kind kKind = Kind::ChatPresence;
  types::ChatPresence State;       // "composing" or "paused"
  types::ChatPresenceMedia Media;  // the chat state's "media"
};

// ---- Privacy and block list ----

struct PrivacySettings {
  static constexpr Kind kKind = Kind::PrivacySettings;
  types::PrivacySettings NewSettings;  // after the change
  bool GroupAddChanged = false;
  bool LastSeenChanged = false;
  bool StatusChanged = false;
  bool ProfileChanged = false;
  bool ReadReceiptsChanged = false;
  bool OnlineChanged = false;
  bool CallAddChanged = false;
  bool MessagesChanged = false;
  bool DefenseChanged = false;
  bool StickersChanged = false;
};

// The block list node's "action", and one item's "action", as received.
using BlocklistAction = types::TextKind<struct BlocklistActionTag>;
using BlocklistChangeAction = types::TextKind<struct BlocklistChangeActionTag>;

struct BlocklistChange {
  types::JID JID;  // "jid"
  BlocklistChangeAction Action;
};

struct Blocklist {
  static constexpr Kind kKind = Kind::Blocklist;
  BlocklistAction Action;
  std::string DHash;      // the list's new hash ("dhash")
  std::string PrevDHash;  // the hash before ("prev_dhash")
  std::vector<BlocklistChange> Changes;
};

}  // namespace corvimbel::events
