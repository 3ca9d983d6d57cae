// What the client keeps per group for sending to it (and the cache that holds it), and
// the outcome of reading a group notification.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "corvimbel/binary/node.h"
#include "corvimbel/client/client.h"
#include "corvimbel/client/options.h"
#include "corvimbel/events/event.h"
#include "corvimbel/log/log.h"
#include "corvimbel/store/device.h"
#include "corvimbel/store/store.h"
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

// The groups of one client: the group info query, the metadata cache that sends to
// groups read (entries are replaced, never changed in place) and the reading of group
// notifications, which keeps the cache current. The client owns one and hands it what
// it needs through Deps.
class Groups {
 public:
  struct Deps {
    std::shared_ptr<store::Device> store;
    log::LoggerPtr log;
    // The client's options, read when used.
    const ClientOptions* opts = nullptr;
    std::function<base::Result<binary::Node>(const base::Context&, IqRequest)> send_iq;
  };

  explicit Groups(Deps deps);
  Groups(const Groups&) = delete;
  Groups& operator=(const Groups&) = delete;

  // The cached entry of the group, asking the server when there is none.
  base::Result<GroupMetaPtr> Cached(const base::Context& ctx, const types::JID& jid) EXCLUDES(group_cache_lock_);
  // Drops a group's entry, so that the next send asks the server again.
  void Drop(const types::JID& jid) EXCLUDES(group_cache_lock_);
  // A "w:gp2" notification read; a change updates the cached entry.
  base::Result<GroupNotification> ParseNotification(const binary::Node& node) EXCLUDES(group_cache_lock_);

 private:
  friend struct GroupTestPeer;

  base::Result<binary::Node> sendGroupIQ(const base::Context& ctx, const std::string& iq_type, const types::JID& to,
                                         binary::Node content);
  // lock false: the caller holds the cache's lock (Cached, through the query).
  base::Result<types::GroupInfo> getGroupInfo(const base::Context& ctx, const types::JID& jid, bool lock);
  std::pair<std::vector<store::LIDMapping>, std::vector<store::RedactedPhoneEntry>> cacheGroupInfo(
      const types::GroupInfo& info, bool lock);
  base::Result<types::GroupInfo> parseGroupNode(const binary::Node& node);
  void updateGroupParticipantCache(const events::GroupInfo& evt) EXCLUDES(group_cache_lock_);
  base::Result<GroupNotification> parseGroupCreate(const binary::Node& node, const binary::Node& create);
  base::Result<GroupNotification> parseGroupChange(const binary::Node& node);

  Deps deps_;
  // Held across the info query of Cached, so that two sends to one uncached group ask
  // only once.
  base::Mutex group_cache_lock_;
  std::map<types::JID, GroupMetaPtr> group_cache_ GUARDED_BY(group_cache_lock_);
};

}  // namespace corvimbel
