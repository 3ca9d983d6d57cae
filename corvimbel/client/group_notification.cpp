// Group notifications ("w:gp2"): a group the account was added to, or the changes of a
// group, read into one event, with the address mappings they reveal. Member changes
// keep the group cache in step.
#include "corvimbel/client/group.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/events/events.h"

namespace corvimbel {

namespace {

// The members a change child lists, and the LID mappings of those that carry both
// addresses (LID first).
void ParseParticipantList(const binary::Node& node, std::vector<types::JID>& out,
                          std::vector<store::LIDMapping>& mappings) {
  // Only appends to both outputs and never clears them, which lets parseGroupChange pass the same
  // vectors for several children.
  for (const auto& child : node.GetChildren()) {
    if (child.Tag != "participant") continue;
    auto ag = child.AttrGetter();
    // The jid is asked for as not required, so a participant without one is skipped and doesn't
    // fail the notification.
    auto [jid, ok] = ag.GetJID("jid", false);
    if (!ok) continue;
    out.push_back(jid);
    // Whichever kind the listed address is, the pair comes out the same way round: a LID with a
    // phone_number gives {jid, pn}, a phone number with a lid gives {lid, jid}. If the second
    // address is absent, the member is still listed but adds no mapping.
    if (jid.Server == types::HiddenUserServer) {
      auto pn = ag.OptionalJIDOrEmpty("phone_number");
      if (!pn.IsZero()) mappings.push_back({jid, pn});
    } else if (jid.Server == types::DefaultUserServer) {
      auto lid = ag.OptionalJIDOrEmpty("lid");
      if (!lid.IsZero()) mappings.push_back({lid, jid});
    }
  }
}

base::Result<types::GroupLinkTarget> ParseGroupLinkTargetNode(const binary::Node& node) {
  auto ag = node.AttrGetter();
  types::GroupLinkTarget t;
  auto jid = ag.OptionalJIDOrEmpty("jid");
  // The id is read only when jid is absent, and only then does a missing id count as an error.
  // With id "123" and no jid, the target is user 123 on the group server.
  t.JID = !jid.IsZero() ? jid : types::NewJID(ag.String("id"), types::GroupServer);
  t.Name = ag.OptionalString("subject");
  t.NameSetAt = ag.OptionalUnixTime("s_t");
  t.IsDefaultSubGroup = node.GetOptionalChildByTag("default_sub_group").second;
  if (!ag.OK()) return base::Fail(ag.Error());
  return t;
}

// Missing type or reason attributes are recorded in cag, the caller's reader, and reported by
// parseGroupChange after its branch. A missing or bad group element fails right here, so that
// error is the one seen when both are wrong.
base::Result<types::GroupLinkChange> ParseLinkChange(const binary::Node& child, binary::AttrUtility& cag, bool unlink) {
  types::GroupLinkChange change;
  const char* what = unlink ? "group unlink" : "group link";
  change.Type = types::GroupLinkChangeType(cag.String(unlink ? "unlink_type" : "link_type"));
  if (unlink) change.UnlinkReason = types::GroupUnlinkReason(cag.String("unlink_reason"));
  auto [group, ok] = child.GetOptionalChildByTag("group");
  if (!ok) return base::Fail(ElementMissingError{"group", what}.AsError());
  auto target = ParseGroupLinkTargetNode(group);
  if (!target) {
    return base::Fail(base::Wrap(unlink ? "failed to parse group unlink node in group change"
                                        : "failed to parse group link node in group change",
                                 target.error()));
  }
  change.Group = std::move(*target);
  return change;
}

}  // namespace

base::Result<GroupNotification> Groups::ParseNotification(const binary::Node& node) {
  const auto& children = node.GetChildren();
  // Only a lone create child counts as a new group. A create next to other children goes through
  // parseGroupChange, which files it under UnknownChanges.
  if (children.size() == 1 && children.front().Tag == "create") return parseGroupCreate(node, children.front());
  auto change = parseGroupChange(node);
  if (!change) return base::Fail(change.error());
  // Runs only once the whole notification has parsed, so a malformed one leaves the cache as it
  // was. The cast holds because parseGroupChange sets Event to a GroupInfo whenever it succeeds.
  updateGroupParticipantCache(*change->Event->As<events::GroupInfo>());
  return change;
}

// Reads the group with the same parser as the info query and caches it at once, so a first send
// needs no query. Unlike getGroupInfo it doesn't write the address mappings to the stores but
// hands them back in the result.
base::Result<GroupNotification> Groups::parseGroupCreate(const binary::Node& node, const binary::Node& create) {
  auto [group, ok] = create.GetOptionalChildByTag("group");
  if (!ok) return base::Fail("group create notification didn't contain group info");
  events::JoinedGroup evt;
  auto cag = create.AttrGetter();
  evt.Reason = cag.OptionalString("reason");
  evt.CreateKey = cag.OptionalString("key");
  evt.Type = cag.OptionalString("type");
  auto ag = node.AttrGetter();
  evt.Sender = ag.OptionalJID("participant");
  evt.SenderPN = ag.OptionalJID("participant_pn");
  evt.Notify = ag.OptionalString("notify");
  auto info = parseGroupNode(group);
  if (!info) return base::Fail(base::Wrap("failed to parse group info in create notification", info.error()));
  // The mode on the group element wins, and the notification's is only a fallback. This has to
  // precede the next two steps, which copy the mode into the event and into the cache entry.
  if (info->AddressingMode.empty()) info->AddressingMode = types::AddressingMode(ag.OptionalString("addressing_mode"));
  // Assigns just the GroupInfo base of the event, so the reason, key, type and sender set above
  // are kept.
  static_cast<types::GroupInfo&>(evt) = *info;
  // True, because ParseNotification runs without the cache's mutex.
  auto [mappings, redacted] = cacheGroupInfo(*info, true);
  GroupNotification out;
  out.Event = events::Event(std::move(evt));
  out.LIDMappings = std::move(mappings);
  out.RedactedPhones = std::move(redacted);
  return out;
}

// Folds all children into one event, and the first bad child fails the whole notification, so no
// half-read change is returned.
base::Result<GroupNotification> Groups::parseGroupChange(const binary::Node& node) {
  events::GroupInfo evt;
  std::vector<store::LIDMapping> mappings;
  auto ag = node.AttrGetter();
  evt.JID = ag.JID("from");
  evt.Notify = ag.OptionalString("notify");
  evt.Sender = ag.OptionalJID("participant");
  evt.SenderPN = ag.OptionalJID("participant_pn");
  evt.Timestamp = ag.UnixTime("t");
  // Checked before any child is read, because a description takes its time from this timestamp.
  if (!ag.OK()) return base::Fail(base::Wrap("group change doesn't contain required attributes", ag.Error()));

  for (const auto& child : node.GetChildren()) {
    auto cag = child.AttrGetter();
    const std::string& tag = child.Tag;
    if (tag == "add" || tag == "remove" || tag == "promote" || tag == "demote") {
      // Later member children overwrite these: an add with v_id "7" followed by a promote with "8"
      // leaves "8". The same goes for JoinReason, while the member lists grow.
      evt.PrevParticipantVersionID = cag.OptionalString("prev_v_id");
      evt.ParticipantVersionID = cag.OptionalString("v_id");
    }
    // Several member children of one notification add up: a later one never
    // discards what an earlier one listed, nor its mappings.
    if (tag == "add") {
      evt.JoinReason = cag.OptionalString("reason");
      ParseParticipantList(child, evt.Join, mappings);
    } else if (tag == "remove") {
      ParseParticipantList(child, evt.Leave, mappings);
    } else if (tag == "promote") {
      ParseParticipantList(child, evt.Promote, mappings);
    } else if (tag == "demote") {
      ParseParticipantList(child, evt.Demote, mappings);
    } else if (tag == "subject") {
      types::GroupName name;
      name.Name = cag.String("subject");
      name.NameSetAt = cag.UnixTime("s_t");
      name.NameSetBy = cag.OptionalJIDOrEmpty("s_o");
      name.NameSetByPN = cag.OptionalJIDOrEmpty("s_o_pn");
      evt.Name = std::move(name);
    } else if (tag == "description") {
      types::GroupTopic topic;
      topic.TopicID = cag.String("id");
      // Time and author come from the notification itself, whereas parseGroupNode reads them from
      // the description element's own attributes.
      topic.TopicSetAt = evt.Timestamp;
      topic.TopicSetBy = evt.Sender.value_or(types::JID{});
      topic.TopicDeleted = child.GetOptionalChildByTag("delete").second;
      // A deleted description has no text to read, so the body check is skipped and Topic stays
      // empty.
      if (!topic.TopicDeleted) {
        // Without a body the description element itself is what gets examined.
        const binary::Node& body = child.GetChildByTag("body");
        const auto* bytes = body.Content.AsBytes();
        if (!bytes) return base::Fail("group change description has unexpected body: " + body.String());
        topic.Topic.assign(bytes->begin(), bytes->end());
      }
      evt.Topic = std::move(topic);
    } else if (tag == "locked") {
      // Either tag sets the field, so an unset one means that the notification said nothing about
      // locking, not that the group is unlocked.
      evt.Locked = types::GroupLocked{true};
    } else if (tag == "unlocked") {
      evt.Locked = types::GroupLocked{false};
    } else if (tag == "announcement") {
      // updateGroupParticipantCache copies this flag into the entry's ReadOnly, which decides
      // whether CanSend looks at the admins at all.
      evt.Announce = types::GroupAnnounce{true, cag.String("v_id")};
    } else if (tag == "not_announcement") {
      evt.Announce = types::GroupAnnounce{false, cag.String("v_id")};
    } else if (tag == "ephemeral") {
      evt.Ephemeral = types::GroupEphemeral{true, static_cast<uint32_t>(cag.Uint64("expiration"))};
    } else if (tag == "not_ephemeral") {
      evt.Ephemeral = types::GroupEphemeral{false, 0};
    } else if (tag == "membership_approval_mode") {
      auto [join, has_join] = child.GetOptionalChildByTag("group_join");
      std::string state = has_join ? join.AttrGetter().OptionalString("state") : cag.OptionalString("state");
      // Same rule as in parseGroupNode: only "off" turns approval off, and an empty state counts
      // as on.
      evt.MembershipApprovalMode = types::GroupMembershipApprovalMode{state != "off"};
    } else if (tag == "link" || tag == "unlink") {
      auto change = ParseLinkChange(child, cag, tag == "unlink");
      if (!change) return base::Fail(change.error());
      (tag == "link" ? evt.Link : evt.Unlink) = std::move(*change);
    } else if (tag == "invite") {
      // The two parts are joined as they are, so any separator has to be part of
      // GroupInviteLinkBase.
      evt.NewInviteLink = deps_.opts->GroupInviteLinkBase + cag.String("code");
    } else if (tag == "delete") {
      evt.Delete = types::GroupDelete{true, cag.OptionalString("reason")};
    } else if (tag == "suspended") {
      evt.Suspended = true;
    } else if (tag == "unsuspended") {
      evt.Unsuspended = true;
    } else {
      // Keeps a copy of the whole element, so an unfamiliar change reaches the event's receiver
      // and doesn't fail the notification.
      evt.UnknownChanges.push_back(std::make_shared<const binary::Node>(child));
    }
    // Stricter than parseGroupNode, which only logs such problems: here a child without a required
    // attribute, such as an invite without its code, fails everything.
    if (!cag.OK()) {
      return base::Fail(
          base::Wrap("group change " + tag + " element doesn't contain required attributes", cag.Error()));
    }
  }
  // RedactedPhones stays empty on this path, as changes collect addresses only.
  GroupNotification out;
  out.Event = events::Event(std::move(evt));
  out.LIDMappings = std::move(mappings);
  return out;
}

}  // namespace corvimbel
