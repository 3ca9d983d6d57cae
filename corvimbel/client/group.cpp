// Group metadata for sending: the group info query, the reading of a group element,
// and the cache of what a send to a group needs. Cache entries are immutable
// snapshots: changes store a changed copy under the lock, so that a send reading an
// entry it was handed never races with a notification that changes the group.
#include <algorithm>

#include "corvimbel/client/group.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/events/events.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace corvimbel {

const base::Error ErrGroupNotFound("that group does not exist");
const base::Error ErrNotInGroup("you're not participating in that group");

namespace {

// Takes out the first equal address: the last one moves into its place.
void RemoveFirst(std::vector<types::JID>& list, const types::JID& jid) {
  auto it = std::find(list.begin(), list.end(), jid);
  // An absent address is no error: updateGroupParticipantCache takes every leaver out of Admins
  // too, though many never were admins. Order isn't kept: removing B from A, B, C, D leaves A, D,
  // C.
  if (it == list.end()) return;
  *it = list.back();
  list.pop_back();
}

void AppendMissing(std::vector<types::JID>& list, const types::JID& jid) {
  // Keeps a repeated join or promotion from adding a second copy, which matters because
  // RemoveFirst takes out just one.
  if (std::find(list.begin(), list.end(), jid) == list.end()) list.push_back(jid);
}

}  // namespace

Groups::Groups(Deps deps) : deps_(std::move(deps)) {}

base::Result<binary::Node> Groups::sendGroupIQ(const base::Context& ctx, const std::string& iq_type,
                                               const types::JID& to, binary::Node content) {
  IqRequest q;
  q.Namespace = "w:g2";
  q.Type = iq_type;
  q.To = to;
  q.Content = std::vector<binary::Node>{std::move(content)};
  return deps_.send_iq(ctx, std::move(q));
}

// Asks the server, parses the answer, puts it in the cache and only then writes the revealed
// addresses to the stores. The lock flag goes on to cacheGroupInfo unchanged and says whether that
// must take the cache's mutex itself.
base::Result<types::GroupInfo> Groups::getGroupInfo(const base::Context& ctx, const types::JID& jid, bool lock) {
  auto resp = sendGroupIQ(ctx, "get", jid, binary::Node{"query", {{"request", "interactive"}}, {}});
  if (!resp) {
    // Statuses 404 and 403 get a readable text while callers can still match the IQ error; any
    // other failure, such as a timeout, is passed on as it came.
    if (IsIQError(resp.error(), ErrIQItemNotFound())) return base::Fail(WrapIQError(ErrGroupNotFound, resp.error()));
    if (IsIQError(resp.error(), ErrIQForbidden())) return base::Fail(WrapIQError(ErrNotInGroup, resp.error()));
    return base::Fail(resp.error());
  }
  auto [group, ok] = resp->GetOptionalChildByTag("group");
  if (!ok) return base::Fail(ElementMissingError{"groups", "response to group info query"}.AsError());
  auto info = parseGroupNode(group);
  if (!info) return base::Fail(info.error());
  auto [mappings, redacted] = cacheGroupInfo(*info, lock);
  // A failed store write is only logged, here and for the phones below: the group was read and
  // cached already, so the send can go on.
  if (auto st = deps_.store->LIDs()->PutManyLIDMappings(ctx, mappings); !st) {
    deps_.log->Warnf("Failed to store LID mappings for members of {}: {}", jid.String(), st.error().What());
  }
  if (auto st = deps_.store->Contacts()->PutManyRedactedPhones(ctx, redacted); !st) {
    deps_.log->Warnf("Failed to store redacted phones for members of {}: {}", jid.String(), st.error().What());
  }
  return info;
}

base::Result<GroupMetaPtr> Groups::Cached(const base::Context& ctx, const types::JID& jid) {
  // Held through the query, so that two sends to one uncached group ask only once.
  // Answers reach their waiter without this lock.
  base::MutexLock g(group_cache_lock_);
  // The caller gets shared ownership of the snapshot, so it stays valid even if Drop or a
  // notification takes it out of the map meanwhile.
  if (auto it = group_cache_.find(jid); it != group_cache_.end()) return it->second;
  // Passes false because this thread already holds the mutex and cacheGroupInfo must not lock it
  // again. A failed query stores nothing, so the next call asks the server anew.
  auto info = getGroupInfo(ctx, jid, false);
  if (!info) return base::Fail(info.error());
  return group_cache_.at(jid);
}

void Groups::Drop(const types::JID& jid) {
  // Waits for a query that Cached has running, since that holds the same mutex. Erasing a group
  // that isn't cached does nothing.
  base::MutexLock g(group_cache_lock_);
  group_cache_.erase(jid);
}

std::pair<std::vector<store::LIDMapping>, std::vector<store::RedactedPhoneEntry>> Groups::cacheGroupInfo(
    const types::GroupInfo& info, bool lock) {
  // The entry is filled while no other thread can see it; once it is in the map it counts as
  // immutable.
  auto entry = std::make_shared<groupMetaCache>();
  entry->AddressingMode = info.AddressingMode;
  entry->ReadOnly = info.IsAnnounce;
  entry->CommunityAnnouncementGroup = info.IsAnnounce && info.IsDefaultSubGroup;
  // One slot per participant, filled by index. A participant lacking either address leaves its
  // slot default-constructed: with three participants, the second without a LID, the result has
  // three mappings and the middle one is empty. The redacted list, in contrast, holds only real
  // entries.
  std::vector<store::LIDMapping> mappings(info.Participants.size());
  std::vector<store::RedactedPhoneEntry> redacted;
  for (size_t i = 0; i < info.Participants.size(); i++) {
    const auto& p = info.Participants[i];
    entry->Members.push_back(p.JID);
    // Admins are listed in Members as well, so Admins is a subset that CanSend can search alone.
    if (p.IsAdmin || p.IsSuperAdmin) entry->Admins.push_back(p.JID);
    if (!p.LID.IsZero() && !p.PhoneNumber.IsZero()) mappings[i] = store::LIDMapping{p.LID, p.PhoneNumber};
    if (!p.DisplayName.empty() && !p.LID.IsZero()) redacted.push_back(store::RedactedPhoneEntry{p.LID, p.DisplayName});
  }
  // parseGroupCreate comes here without the mutex and passes true; Cached comes through
  // getGroupInfo holding it and passes false. Mixing them up would either lock twice or write the
  // map unguarded.
  if (lock) {
    base::MutexLock g(group_cache_lock_);
    group_cache_[info.JID] = std::move(entry);
  } else {
    group_cache_lock_.AssertHeld();  // getCachedGroupData's, through the query
    group_cache_[info.JID] = std::move(entry);
  }
  return {std::move(mappings), std::move(redacted)};
}

namespace {

// Reads through the caller's reader, so a missing jid is recorded there and shows up in
// parseGroupNode's check after the branch.
types::GroupParticipant ParseParticipant(binary::AttrUtility& ag, const binary::Node& child) {
  types::GroupParticipant p;
  std::string type = ag.OptionalString("type");
  // A superadmin gets both flags, so code that asks only for IsAdmin covers both ranks.
  p.IsAdmin = type == "admin" || type == "superadmin";
  p.IsSuperAdmin = type == "superadmin";
  p.JID = ag.JID("jid");
  p.DisplayName = ag.OptionalString("display_name");
  // The participant's own address fills the field of its kind, and the attribute supplies the
  // other one. With any other server both stay empty, and cacheGroupInfo then makes no mapping.
  if (p.JID.Server == types::HiddenUserServer) {
    p.LID = p.JID;
    p.PhoneNumber = ag.OptionalJIDOrEmpty("phone_number");
  } else if (p.JID.Server == types::DefaultUserServer) {
    p.PhoneNumber = p.JID;
    p.LID = ag.OptionalJIDOrEmpty("lid");
  }
  p.Error = static_cast<int>(ag.OptionalInt("error"));
  if (p.Error != 0) {
    auto [req, ok] = child.GetOptionalChildByTag("add_request");
    if (ok) {
      // Problems here leave the fields empty; they are not the participant's.
      auto rag = req.AttrGetter();
      p.AddRequest = types::GroupParticipantAddRequest{rag.OptionalString("code"), rag.OptionalUnixTime("expiration")};
    }
  }
  return p;
}

}  // namespace

// Two kinds of reader decide how strict the parsing is. Problems in the group element's own
// attributes gather in ag and fail the whole parse at the end, while problems in a child gather in
// that child's cag and are only logged.
base::Result<types::GroupInfo> Groups::parseGroupNode(const binary::Node& node) {
  types::GroupInfo g;
  auto ag = node.AttrGetter();
  g.JID = types::NewJID(ag.String("id"), types::GroupServer);
  g.OwnerJID = ag.OptionalJIDOrEmpty("creator");
  g.OwnerPN = ag.OptionalJIDOrEmpty("creator_pn");
  g.Name = ag.OptionalString("subject");
  g.NameSetAt = ag.OptionalUnixTime("s_t");
  g.NameSetBy = ag.OptionalJIDOrEmpty("s_o");
  g.NameSetByPN = ag.OptionalJIDOrEmpty("s_o_pn");
  g.GroupCreated = ag.OptionalUnixTime("creation");
  g.CreatorCountryCode = ag.OptionalString("creator_country_code");
  g.AnnounceVersionID = ag.OptionalString("a_v_id");
  g.ParticipantVersionID = ag.OptionalString("p_v_id");
  g.ParticipantCount = static_cast<int>(ag.OptionalInt("size"));
  g.AddressingMode = types::AddressingMode(ag.OptionalString("addressing_mode"));

  for (const auto& child : node.GetChildren()) {
    auto cag = child.AttrGetter();
    const std::string& tag = child.Tag;
    if (tag == "participant") {
      g.Participants.push_back(ParseParticipant(cag, child));
    } else if (tag == "description") {
      auto [body, has_body] = child.GetOptionalChildByTag("body");
      // The id and time are required only when there is a body; a description without one leaves
      // all topic fields empty and logs no warning.
      if (has_body) {
        g.Topic = ContentText(body);
        g.TopicID = cag.String("id");
        g.TopicSetBy = cag.OptionalJIDOrEmpty("participant");
        g.TopicSetByPN = cag.OptionalJIDOrEmpty("participant_pn");
        g.TopicSetAt = cag.UnixTime("t");
      }
    } else if (tag == "announcement") {
      g.IsAnnounce = true;
    } else if (tag == "locked") {
      g.IsLocked = true;
    } else if (tag == "ephemeral") {
      g.IsEphemeral = true;
      g.DisappearingTimer = static_cast<uint32_t>(cag.Uint64("expiration"));
    } else if (tag == "incognito") {
      g.IsIncognito = true;
    } else if (tag == "parent") {
      g.IsParent = true;
      g.DefaultMembershipApprovalMode = cag.OptionalString("default_membership_approval_mode");
    } else if (tag == "linked_parent") {
      g.LinkedParentJID = cag.JID("jid");
    } else if (tag == "default_sub_group") {
      g.IsDefaultSubGroup = true;
    } else if (tag == "membership_approval_mode") {
      auto [join, has_join] = child.GetOptionalChildByTag("group_join");
      std::string state = has_join ? join.AttrGetter().OptionalString("state") : cag.OptionalString("state");
      // Everything but "off" turns approval on, an empty state included: "on" gives true, "" gives
      // true, "off" gives false. The group_join child's state wins over the element's own.
      g.IsJoinApprovalRequired = state != "off";
    } else if (tag == "suspended") {
      g.Suspended = true;
    } else if (tag == "member_add_mode") {
      g.MemberAddMode = types::GroupMemberAddMode(ContentText(child));
    } else {
      // New kinds of elements are let through, so a server that adds one doesn't stop groups from
      // being read.
      deps_.log->Debugf("Unknown element in group node {}: {}", g.JID.String(), child.String());
    }
    if (!cag.OK()) {
      deps_.log->Warnf("Possibly failed to parse {} element in group node: {}", tag,
                       binary::ErrorList{cag.Errors()}.Text());
    }
  }
  if (!ag.OK()) return base::Fail(ag.Error());
  return g;
}

void Groups::updateGroupParticipantCache(const events::GroupInfo& evt) {
  // Only member, admin and announce changes touch what an entry holds; a new subject, for one,
  // returns here without locking or copying.
  if (evt.Join.empty() && evt.Leave.empty() && evt.Promote.empty() && evt.Demote.empty() && !evt.Announce) return;
  base::MutexLock g(group_cache_lock_);
  auto it = group_cache_.find(evt.JID);
  // An uncached group isn't given an entry, since a change alone doesn't tell the full member
  // list; the next Cached call fetches it.
  if (it == group_cache_.end()) return;
  // A changed copy replaces the entry; sends holding the old one keep reading it.
  auto next = std::make_shared<groupMetaCache>(*it->second);
  if (evt.Announce) next->ReadOnly = evt.Announce->IsAnnounce;
  // Joins are applied before leaves and promotions before demotions, so an address listed on both
  // sides of one notification ends up removed.
  for (const auto& j : evt.Join) AppendMissing(next->Members, j);
  for (const auto& j : evt.Leave) {
    RemoveFirst(next->Members, j);
    // Without this a former admin would stay in Admins and CanSend would go on finding the address
    // there.
    RemoveFirst(next->Admins, j);
  }
  for (const auto& j : evt.Promote) AppendMissing(next->Admins, j);
  // Demotion leaves Members alone: the address is still in the group.
  for (const auto& j : evt.Demote) RemoveFirst(next->Admins, j);
  it->second = std::move(next);
}

bool groupMetaCache::CanSend(const types::JID& own, const WAWebProtobufsE2E::Message& msg) const {
  if (!ReadOnly) return true;
  // These kinds pass before the admin check, so in an announce-only group a reaction goes out from
  // any member, while a plain text needs the sender in Admins.
  if (msg.has_pollupdatemessage() || msg.has_reactionmessage() || msg.has_encreactionmessage() ||
      msg.has_enceventresponsemessage() || msg.has_questionresponsemessage() || msg.has_commentmessage() ||
      msg.has_enccommentmessage()) {
    return true;
  }
  // Admins holds the addresses from the participant list, which name users and not devices. An own
  // address with device 12 would find no match, so a copy is reduced to device 0 and agent 0
  // first.
  types::JID user = own;
  user.RawAgent = 0;
  user.Device = 0;
  return std::find(Admins.begin(), Admins.end(), user) != Admins.end();
}

bool CanSend(const GroupMetaPtr& entry, const types::JID& own, const WAWebProtobufsE2E::Message& msg) {
  // The null test must come first, as it keeps the call on the right from going through an empty
  // pointer.
  return !entry || entry->CanSend(own, msg);
}

}  // namespace corvimbel
