// Records of a group as the group query and the group notifications describe it. The
// parts of GroupInfo are bases, so their fields are reachable directly (info.Name,
// info.IsLocked) and each part as a whole by conversion (const GroupName&).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "corvimbel/types/jid.h"
#include "corvimbel/types/kind.h"
#include "corvimbel/types/message.h"

namespace corvimbel::types {

// Who may add members (the "member_add_mode" child's text), as received.
using GroupMemberAddMode = TextKind<struct GroupMemberAddModeTag>;
// "link_type" or "unlink_type" of a community link change, as received.
using GroupLinkChangeType = TextKind<struct GroupLinkChangeTypeTag>;
// "unlink_reason", as received.
using GroupUnlinkReason = TextKind<struct GroupUnlinkReasonTag>;

struct GroupName {
  std::string Name;        // "subject"
  base::Time NameSetAt{};  // "s_t"
  JID NameSetBy;           // "s_o"
  JID NameSetByPN;         // "s_o_pn"
};

struct GroupTopic {
  std::string Topic;  // the description body
  std::string TopicID;
  base::Time TopicSetAt{};
  JID TopicSetBy;
  JID TopicSetByPN;
  bool TopicDeleted = false;
};

struct GroupLocked {
  bool IsLocked = false;
};

struct GroupAnnounce {
  bool IsAnnounce = false;
  std::string AnnounceVersionID;  // "a_v_id"
};

struct GroupEphemeral {
  bool IsEphemeral = false;
  uint32_t DisappearingTimer = 0;  // seconds, "expiration"
};

struct GroupIncognito {
  bool IsIncognito = false;
};

struct GroupParent {
  bool IsParent = false;
  std::string DefaultMembershipApprovalMode;
};

struct GroupLinkedParent {
  JID LinkedParentJID;
};

struct GroupIsDefaultSub {
  bool IsDefaultSubGroup = false;
};

struct GroupMembershipApprovalMode {
  bool IsJoinApprovalRequired = false;
};

struct GroupDelete {
  bool Deleted = false;
  std::string DeleteReason;
};

struct GroupLinkTarget : GroupName, GroupIsDefaultSub {
  types::JID JID;
};

struct GroupLinkChange {
  GroupLinkChangeType Type;        // "link_type" or "unlink_type"
  GroupUnlinkReason UnlinkReason;  // "unlink_reason"
  GroupLinkTarget Group;
};

// The invitation sent instead of an add that failed.
struct GroupParticipantAddRequest {
  std::string Code;
  base::Time Expiration{};
};

struct GroupParticipant {
  types::JID JID;             // "jid"
  types::JID PhoneNumber;     // JID itself on the phone-number server, "phone_number" for a "lid" member
  types::JID LID;             // JID itself on "lid", the "lid" attribute for a phone-number member
  bool IsAdmin = false;       // "type" is "admin" or "superadmin"
  bool IsSuperAdmin = false;  // "type" is "superadmin"
  std::string DisplayName;    // "display_name"
  int Error = 0;              // "error": the code of a failed add, 0 otherwise
  std::optional<GroupParticipantAddRequest> AddRequest;  // read when Error is not 0
};

// One group. The record's own fields come after its parts.
struct GroupInfo : GroupName,
                   GroupTopic,
                   GroupLocked,
                   GroupAnnounce,
                   GroupEphemeral,
                   GroupIncognito,
                   GroupParent,
                   GroupLinkedParent,
                   GroupIsDefaultSub,
                   GroupMembershipApprovalMode {
  types::JID JID;
  types::JID OwnerJID;                   // "creator"
  types::JID OwnerPN;                    // "creator_pn"
  types::AddressingMode AddressingMode;  // "addressing_mode"
  base::Time GroupCreated{};             // "creation"
  std::string CreatorCountryCode;        // "creator_country_code"
  std::string ParticipantVersionID;      // "p_v_id"
  std::vector<GroupParticipant> Participants;
  int ParticipantCount = 0;  // "size"
  GroupMemberAddMode MemberAddMode;
  bool Suspended = false;  // a "suspended" child is present
};

}  // namespace corvimbel::types
