// What the client keeps per group for sending to it (and the cache that holds it), and
// the outcome of reading a group notification.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "corvimbel/client/client.h"
#include "corvimbel/store/store.h"
#include "corvimbel/events/event.h"
#include "corvimbel/types/group.h"
#include "corvimbel/types/jid.h"
#include "corvimbel/types/message.h"

namespace WAWebProtobufsE2E {
class Message;
}

namespace corvimbel::events {
struct GroupInfo;
}

namespace corvimbel {

// The human errors of a group info query; both also match the IQ error they stand for.
extern const base::Error ErrGroupNotFound;  // "that group does not exist"
extern const base::Error ErrNotInGroup;     // "you're not participating in that group"

// The little that a send to a group needs. Entries are immutable once stored: a change
// notification stores a changed copy, so that a send holding an entry never sees a
// list in the middle of a change.
struct groupMetaCache {
  types::AddressingMode AddressingMode;
  bool CommunityAnnouncementGroup = false;
  bool ReadOnly = false;
  std::vector<types::JID> Members;
  std::vector<types::JID> Admins;

  // Whether the account (own, any device) may post msg in the group: always outside
  // announce-only groups, and there only admins, except for reactions, poll votes,
  // comments and responses, which every member may send.
  bool CanSend(const types::JID& own, const WAWebProtobufsE2E::Message& msg) const;
};
using GroupMetaPtr = std::shared_ptr<const groupMetaCache>;
// A missing entry may post anything.
bool CanSend(const GroupMetaPtr& entry, const types::JID& own, const WAWebProtobufsE2E::Message& msg);

// A group notification read: the event to dispatch (JoinedGroup or GroupInfo) and what
// the notification revealed about addresses, for the stores.
struct GroupNotification {
  std::optional<events::Event> Event;
  std::vector<store::LIDMapping> LIDMappings;
  std::vector<store::RedactedPhoneEntry> RedactedPhones;
};

// The group metadata cache of group.cpp and group_notification.cpp; entries are
// replaced, never changed in place.
struct Client::GroupState {
  base::Mutex group_cache_lock_;
  std::map<types::JID, GroupMetaPtr> group_cache_ GUARDED_BY(group_cache_lock_);
};

}  // namespace corvimbel
