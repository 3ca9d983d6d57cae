// What the client does with each element the server pushes, case by case: the events
// it dispatches, the acknowledgement it sends and what it writes to the stores.
#include <gtest/gtest.h>

#include "testing/clienttest/notification_testutil.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace corvimbel::pushtest {
namespace {

using types::NewJID;
using Events = std::vector<Event>;

// The numbered names pair up across the cases: kLidA with kPnA and kLidB with kPnB in SampleGroup,
// kLidC with kPnC in the add of "g3". The mapping checks rely on these pairs, so a changed value
// has to keep its partner.
const types::JID kGroup = NewJID("120363000000000001", types::GroupServer);
const types::JID kLidA = NewJID("111", types::HiddenUserServer);
const types::JID kPnA = NewJID("5511", types::DefaultUserServer);
const types::JID kPnB = NewJID("5522", types::DefaultUserServer);
const types::JID kLidB = NewJID("222", types::HiddenUserServer);
const types::JID kPnC = NewJID("5533", types::DefaultUserServer);
const types::JID kLidC = NewJID("333", types::HiddenUserServer);
// The JSON strings of the mex cases spell this same id out as "120363111@newsletter", so both must
// change together.
const types::JID kNewsletter = NewJID("120363111", "newsletter");

Node N(std::string tag, binary::Attrs a = {}, binary::Value content = {}) {
  return Node{std::move(tag), std::move(a), std::move(content)};
}
// Copies by length, so a serialized protobuf passed as a std::string keeps any zero bytes. A plain
// literal would end at its first zero byte.
binary::Bytes B(std::string_view s) { return binary::Bytes(s.begin(), s.end()); }

// With no children the content is a default Value rather than an empty list, so the element has no
// content at all.
Node Typed(std::string id, std::string type, std::vector<Node> children = {}) {
  binary::Attrs a{{"id", id}, {"type", type}, {"from", types::ServerJID()}, {"t", "1700000000"}};
  return N("notification", std::move(a), children.empty() ? binary::Value() : binary::Value(std::move(children)));
}

// Returns the single event of kind T. On a wrong count or kind it records a failure and returns a
// default-built T, so the caller's field checks still have an object to read. The failure is
// non-fatal because gtest's fatal assertions need a function that returns void. On success the
// reference points into the given list and lasts as long as that list does.
template <class T>
const T& One(const Events& got) {
  static const T empty{};
  EXPECT_EQ(got.size(), 1u);
  if (got.size() != 1 || !got[0].Is<T>()) {
    ADD_FAILURE() << "want one " << events::KindName(T::kKind) << ", got " << got.size() << " events"
                  << (got.empty() ? "" : std::string(", first ") + std::string(got[0].Name()));
    return empty;
  }
  return *got[0].As<T>();
}

// The two members are listed in opposite ways: the first under its LID with the phone number
// beside it, the second under its phone number with the LID beside it. The "create" case expects a
// LID to phone number mapping from both forms.
fakewa::FakeGroup SampleGroup() {
  fakewa::FakeGroup g;
  g.ID = kGroup.User;
  g.Subject = "Accounts";
  g.SubjectTime = 1690000000;
  g.Participants = {
      {kLidA, "superadmin", kPnA, std::nullopt, "+55 ••• 11", 0, std::nullopt},
      {kPnB, "", std::nullopt, kLidB, "", 0, std::nullopt},
  };
  return g;
}

// One row of the table. Run calls the event check first and then the store check, which a row
// leaves null when it has nothing more to verify.
struct Case {
  std::string name;
  Node element;
  std::function<void(const Events&)> events;
  // Checks of the stores and the group cache after the element was handled.
  std::function<void()> after = nullptr;
};

class PushTableTest : public PushTest {
 protected:
  // Pushes the elements one at a time and finishes all checks of one before pushing the next. A
  // failed ASSERT here leaves Run and skips the remaining cases, while a failed ASSERT inside a
  // case's own check leaves just that check.
  void Run(const std::vector<Case>& cases) {
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Taken before the push, so events from earlier cases are not counted towards this one.
      size_t from = events.Snapshot().size();
      ASSERT_TRUE(session->Push(c.element));
      // The ack is looked up by this id, which is why the cases carry distinct ids.
      std::string id = c.element.AttrGetter().OptionalString("id");
      auto ack = WaitAck(id);
      ASSERT_TRUE(ack) << "no ack";
      auto ag = ack->AttrGetter();
      EXPECT_EQ(ag.OptionalString("class"), c.element.Tag);
      EXPECT_EQ(ag.OptionalJIDOrEmpty("to"), c.element.AttrGetter().OptionalJIDOrEmpty("from"));
      // OptionalString cannot tell a missing attribute from an empty one, so absence is checked on
      // the attribute map itself. Case "u2" has no type and its ack must not have one either.
      auto type = c.element.Attrs.find("type");
      if (type != c.element.Attrs.end()) {
        EXPECT_EQ(ag.OptionalString("type"), type->second.Text());
      } else {
        EXPECT_FALSE(ack->Attrs.contains("type"));
      }
      // This holds for the elements that fail to parse as well, such as "g6" to "g8": they are
      // acknowledged as plainly as the others.
      EXPECT_FALSE(ack->Attrs.contains("error"));
      // The index makes each case's marker name distinct, so the end of one case's events cannot
      // be mistaken for the end of another's.
      auto got = EventsUntilMarker(from, "marker-" + std::to_string(n++));
      c.events(got);
      if (c.after) c.after();
    }
  }

  std::vector<Case> DispatchAndGroupCases();
  std::vector<Case> NewsletterMexAndCallCases();

  // A missing mapping becomes the zero JID, so callers can compare directly and the failed-parse
  // case can test IsZero.
  types::JID PNFor(const types::JID& lid) {
    auto pn = linked.device->LIDs()->GetPNForLID(base::Context::Background(), lid);
    return pn ? *pn : types::JID{};
  }
  // An unknown contact and a contact without a redacted phone both read as "", so only a non-empty
  // expectation proves that something was stored.
  std::string RedactedPhone(const types::JID& jid) {
    auto c = linked.device->Contacts()->GetContact(base::Context::Background(), jid);
    return c ? c->RedactedPhone : "";
  }
};

// The streamed message is evaluated only when the expectation fails, that is when the list is
// non-empty, so got[0] is never read from an empty list.
auto None = [](const Events& got) { EXPECT_TRUE(got.empty()) << got.size() << " events, first " << got[0].Name(); };

// The order of these cases matters. "create" caches kGroup with two members, "g3" leaves it with
// three, "g3b" repeats part of that change, "g4" makes it read-only and "g7" counts the same three
// members again. Inserting, removing or moving a case that changes kGroup shifts what the later
// ones must expect.
std::vector<Case> PushTableTest::DispatchAndGroupCases() {
  std::vector<Case> cases;
  // A kind the client does not know is still acknowledged, with "future_kind" echoed as the type.
  cases.push_back({"unknown type", Typed("u1", "future_kind"), None});
  cases.push_back({"no type", N("notification", {{"id", "u2"}, {"from", types::ServerJID()}}), None});
  // The secret's value is not known beforehand, so the check is just that one is present.
  cases.push_back({"rotate qr", Typed("u3", "companion_reg_refresh", {N("pair-device-rotate-qr")}),
                   [](const Events& got) { EXPECT_FALSE(One<events::RotateADVSecret>(got).NewSecret.empty()); }});

  // A new group: the notification's addressing mode fills in for the group's, the
  // members' mappings and redacted phones are stored, the group is cached.
  cases.push_back({"create", fakewa::GroupCreateNotification("g1", SampleGroup(), kPnC, "lid"),
                   [](const Events& got) {
                     const auto& j = One<events::JoinedGroup>(got);
                     EXPECT_EQ(j.JID, kGroup);
                     EXPECT_EQ(j.AddressingMode.Value, "lid");
                     EXPECT_EQ(j.Name, "Accounts");
                     EXPECT_EQ(j.Reason, "invite");
                     EXPECT_EQ(j.CreateKey, "key-1");
                     EXPECT_EQ(j.Type, "new");
                     EXPECT_EQ(j.Notify, "Adder");
                     // The sender given to the notification is a phone number, and it is reported
                     // as it came. SenderPN stays unset although the group is addressed by LID.
                     EXPECT_EQ(j.Sender, std::optional<types::JID>(kPnC));
                     EXPECT_FALSE(j.SenderPN.has_value());
                     // Fatal, because the lines below index both participants.
                     ASSERT_EQ(j.Participants.size(), 2u);
                     EXPECT_TRUE(j.Participants[0].IsSuperAdmin);
                     EXPECT_EQ(j.Participants[0].PhoneNumber, kPnA);
                     EXPECT_EQ(j.Participants[1].LID, kLidB);
                   },
                   [this] {
                     EXPECT_EQ(PNFor(kLidA), kPnA);
                     EXPECT_EQ(PNFor(kLidB), kPnB);
                     EXPECT_EQ(RedactedPhone(kLidA), "+55 ••• 11");
                     auto entry = GroupTestPeer::Peek(*client, kGroup);
                     ASSERT_TRUE(entry);
                     EXPECT_EQ(entry->AddressingMode.Value, "lid");
                     // Each member is cached under the identifier it was listed by, so the second
                     // stays kPnB although its LID is known.
                     EXPECT_EQ(entry->Members, (std::vector<types::JID>{kLidA, kPnB}));
                     EXPECT_EQ(entry->Admins, (std::vector<types::JID>{kLidA}));
                   }});
  // A lone create gives JoinedGroup, as in "g1". With a sibling the element is read as a set of
  // changes to a group, where create has no meaning of its own and is kept as unknown, while
  // locked is still applied.
  cases.push_back({"create beside another child is an unknown change",
                   fakewa::GroupNotification("g2", kGroup, {N("create"), N("locked")}), [](const Events& got) {
                     const auto& e = One<events::GroupInfo>(got);
                     ASSERT_EQ(e.UnknownChanges.size(), 1u);
                     EXPECT_EQ(e.UnknownChanges[0]->Tag, "create");
                     ASSERT_TRUE(e.Locked);
                     EXPECT_TRUE(e.Locked->IsLocked);
                   }});
  // Every member child adds to the event and to the mappings; none replaces an earlier one.
  cases.push_back(
      {"member changes add up",
       fakewa::GroupNotification(
           "g3", kGroup,
           {N("add", {{"reason", "invite"}, {"v_id", "5"}, {"prev_v_id", "4"}},
              std::vector<Node>{fakewa::ChangeParticipant(kLidC, kPnC)}),
            N("add", {{"v_id", "6"}},
              std::vector<Node>{fakewa::ChangeParticipant(NewJID("5544", "s.whatsapp.net"), NewJID("444", "lid")),
                                N("other")}),
            N("promote", {}, std::vector<Node>{fakewa::ChangeParticipant(kLidC)}),
            N("remove", {}, std::vector<Node>{fakewa::ChangeParticipant(kPnB, kLidB)}),
            N("demote", {}, std::vector<Node>{fakewa::ChangeParticipant(kLidA)})},
           kLidA),
       [](const Events& got) {
         // Five member changes in one notification still give a single event.
         const auto& e = One<events::GroupInfo>(got);
         EXPECT_EQ(e.JID, kGroup);
         EXPECT_EQ(e.Sender, std::optional<types::JID>(kLidA));
         EXPECT_EQ(e.JoinReason, "");  // the second add had none
         // The version id follows the latest member change, as the reason does: 5 from the first
         // add, 6 from the second, then empty because the promote, remove and demote that follow
         // have none. The participant lists are appended to instead.
         EXPECT_EQ(e.ParticipantVersionID, "");
         // The "other" child of the second add is not a participant and is left out.
         EXPECT_EQ(e.Join, (std::vector<types::JID>{kLidC, NewJID("5544", "s.whatsapp.net")}));
         EXPECT_EQ(e.Promote, (std::vector<types::JID>{kLidC}));
         EXPECT_EQ(e.Leave, (std::vector<types::JID>{kPnB}));
         EXPECT_EQ(e.Demote, (std::vector<types::JID>{kLidA}));
       },
       [this] {
         EXPECT_EQ(PNFor(kLidC), kPnC);
         // This participant was listed by phone number with the LID second, the reverse of kLidC,
         // and the mapping must come out the same way round.
         EXPECT_EQ(PNFor(NewJID("444", "lid")), NewJID("5544", "s.whatsapp.net"));
         // The children are applied in order. The cache starts as kLidA, kPnB, and the two adds
         // make it kLidA, kPnB, kLidC, 5544 before the remove.
         auto entry = GroupTestPeer::Peek(*client, kGroup);
         ASSERT_TRUE(entry);
         // kPnB left: the last member moved into its place.
         EXPECT_EQ(entry->Members, (std::vector<types::JID>{kLidA, NewJID("5544", "s.whatsapp.net"), kLidC}));
         // Starts as kLidA; the promote adds kLidC and the demote then takes kLidA out.
         EXPECT_EQ(entry->Admins, (std::vector<types::JID>{kLidC}));
       }});
  // The event repeats what the notification says, so it still lists one joined member. The cache
  // is what must ignore duplicates: kLidA is already a member and kLidC already an admin.
  cases.push_back(
      {"joining members and promoting admins again changes nothing",
       fakewa::GroupNotification("g3b", kGroup,
                                 {N("add", {}, std::vector<Node>{fakewa::ChangeParticipant(kLidA)}),
                                  N("promote", {}, std::vector<Node>{fakewa::ChangeParticipant(kLidC)})}),
       [](const Events& got) { EXPECT_EQ(One<events::GroupInfo>(got).Join.size(), 1u); },
       [this] {
         auto entry = GroupTestPeer::Peek(*client, kGroup);
         ASSERT_TRUE(entry);
         // The order must hold too, since this compares vectors and not sets.
         EXPECT_EQ(entry->Members, (std::vector<types::JID>{kLidA, NewJID("5544", "s.whatsapp.net"), kLidC}));
         EXPECT_EQ(entry->Admins, (std::vector<types::JID>{kLidC}));
       }});
  cases.push_back(
      {"settings and links",
       fakewa::GroupNotification(
           "g4", kGroup,
           {N("subject", {{"subject", "Ledger"}, {"s_t", "1700000001"}, {"s_o", kLidA}}),
            N("description", {{"id", "d2"}}, std::vector<Node>{N("body", {}, B("Monthly dues"))}), N("unlocked"),
            N("announcement", {{"v_id", "9"}}), N("ephemeral", {{"expiration", "4294967396"}}),
            N("membership_approval_mode", {}, std::vector<Node>{N("group_join", {{"state", "off"}})}),
            N("link", {{"link_type", "sub_group"}},
              std::vector<Node>{
                  N("group", {{"id", "1203639"}, {"subject", "Sub"}}, std::vector<Node>{N("default_sub_group")})}),
            N("unlink", {{"unlink_type", "sub_group"}, {"unlink_reason", "delete"}},
              std::vector<Node>{N("group", {{"jid", NewJID("1203638", "g.us")}})}),
            N("invite", {{"code", "AbC123"}}), N("delete", {{"reason", "admin"}}), N("suspended"), N("unsuspended"),
            N("future_setting", {{"x", "1"}})},
           kLidA),
       [](const Events& got) {
         const auto& e = One<events::GroupInfo>(got);
         ASSERT_TRUE(e.Name);
         EXPECT_EQ(e.Name->Name, "Ledger");
         // The name's setter comes from the subject's own s_o attribute, whereas the description
         // below has no such attribute and its setter is the notification's sender.
         EXPECT_EQ(e.Name->NameSetBy, kLidA);
         ASSERT_TRUE(e.Topic);
         EXPECT_EQ(e.Topic->Topic, "Monthly dues");
         EXPECT_EQ(e.Topic->TopicID, "d2");
         EXPECT_EQ(e.Topic->TopicSetBy, kLidA);
         // The description carries no time, so the time of the whole notification stands in.
         EXPECT_EQ(e.Topic->TopicSetAt, e.Timestamp);
         // Presence says that the setting was changed and the inner flag says to what. That is how
         // unlocked differs from a notification that does not mention locking, which leaves Locked
         // unset.
         ASSERT_TRUE(e.Locked);
         EXPECT_FALSE(e.Locked->IsLocked);
         ASSERT_TRUE(e.Announce);
         EXPECT_TRUE(e.Announce->IsAnnounce);
         EXPECT_EQ(e.Announce->AnnounceVersionID, "9");
         ASSERT_TRUE(e.Ephemeral);
         // 4294967396 is 4294967296 + 100, so dropping everything above 32 bits leaves 100.
         EXPECT_EQ(e.Ephemeral->DisappearingTimer, 100u);  // low 32 bits
         ASSERT_TRUE(e.MembershipApprovalMode);
         EXPECT_FALSE(e.MembershipApprovalMode->IsJoinApprovalRequired);
         ASSERT_TRUE(e.Link);
         EXPECT_EQ(e.Link->Type.Value, "sub_group");
         // The linked group is given by a bare id and gets the group server added, while the
         // unlinked one below is given by a full jid.
         EXPECT_EQ(e.Link->Group.JID, NewJID("1203639", "g.us"));
         EXPECT_TRUE(e.Link->Group.IsDefaultSubGroup);
         ASSERT_TRUE(e.Unlink);
         EXPECT_EQ(e.Unlink->UnlinkReason.Value, "delete");
         EXPECT_EQ(e.Unlink->Group.JID, NewJID("1203638", "g.us"));
         // The element carries just the code AbC123; the event holds the full link built from it.
         EXPECT_EQ(e.NewInviteLink, std::optional<std::string>("https://chat.whatsapp.com/AbC123"));
         ASSERT_TRUE(e.Delete);
         EXPECT_EQ(e.Delete->DeleteReason, "admin");
         // Both flags can be set in one event, because each element sets its own and neither
         // clears the other.
         EXPECT_TRUE(e.Suspended);
         EXPECT_TRUE(e.Unsuspended);
         // An unrecognised child is kept in the event and does not stop its siblings from being
         // parsed.
         ASSERT_EQ(e.UnknownChanges.size(), 1u);
         EXPECT_EQ(e.UnknownChanges[0]->Tag, "future_setting");
       },
       [this] {
         // The announce change reaches the cache; the other settings do not touch it.
         auto entry = GroupTestPeer::Peek(*client, kGroup);
         ASSERT_TRUE(entry);
         // ReadOnly is the cache's form of the announcement setting, so announcement turns it on.
         EXPECT_TRUE(entry->ReadOnly);
       }});
  // Deletion is reported as a present Topic with the deleted flag and empty text, which keeps it
  // apart from a notification that leaves the description alone.
  cases.push_back(
      {"deleted description",
       fakewa::GroupNotification("g5", kGroup, {N("description", {{"id", "d3"}}, std::vector<Node>{N("delete")})}),
       [](const Events& got) {
         const auto& e = One<events::GroupInfo>(got);
         ASSERT_TRUE(e.Topic);
         EXPECT_TRUE(e.Topic->TopicDeleted);
         EXPECT_EQ(e.Topic->Topic, "");
         // "g4" unlocked the same group, but an event carries just the changes of its own
         // notification.
         EXPECT_FALSE(e.Locked);
       }});
  // Parse failures dispatch and store nothing; the ack still goes out.
  cases.push_back({"description without body",
                   fakewa::GroupNotification("g6", kGroup, {N("description", {{"id", "d4"}})}), None, [this] {
                     EXPECT_EQ(LogCount("Failed to parse group notification: group change description has unexpected "
                                        "body: <description id=\"d4\"/>"),
                               1u);
                   }});
  // The valid add stands before the broken child on purpose. If changes were applied while
  // parsing, its member and mapping would already be stored when not_announcement fails, so this
  // shows that parsing completes before anything is written.
  cases.push_back(
      {"not_announcement without v_id",
       fakewa::GroupNotification(
           "g7", kGroup,
           {N("add", {},
              std::vector<Node>{fakewa::ChangeParticipant(NewJID("999", "lid"), NewJID("5599", "s.whatsapp.net"))}),
            N("not_announcement")}),
       None, [this] {
         EXPECT_EQ(LogCount("Failed to parse group notification: group change not_announcement element "
                            "doesn't contain required attributes: [didn't find required attribute 'v_id']"),
                   1u)
             << "log:\n"
             << ::testing::PrintToString(sink->Lines());
         EXPECT_TRUE(PNFor(NewJID("999", "lid")).IsZero());
         // Still kLidA, 5544 and kLidC: the add of 999 did not reach the cache.
         EXPECT_EQ(GroupTestPeer::Peek(*client, kGroup)->Members.size(), 3u);
       }});
  {
    // Here the missing attribute is on the notification itself, so the logged text names no child
    // element.
    Node no_t = fakewa::GroupNotification("g8", kGroup, {N("locked")});
    no_t.Attrs.erase("t");
    cases.push_back({"no t", no_t, None, [this] {
                       EXPECT_EQ(LogCount("Failed to parse group notification: group change doesn't contain required "
                                          "attributes: [didn't find required attribute 't']"),
                                 1u);
                     }});
  }
  // The event goes out, but no cache entry is created. An entry made from this add alone would
  // list one member as if that were the whole group.
  cases.push_back({"change of an uncached group",
                   fakewa::GroupNotification("g9", NewJID("120363999", "g.us"),
                                             {N("add", {}, std::vector<Node>{fakewa::ChangeParticipant(kPnC)})}),
                   [](const Events& got) { EXPECT_EQ(One<events::GroupInfo>(got).Join.size(), 1u); },
                   [this] { EXPECT_FALSE(GroupTestPeer::Peek(*client, NewJID("120363999", "g.us"))); }});
  return cases;
}

std::vector<Case> PushTableTest::NewsletterMexAndCallCases() {
  WAWebProtobufsE2E::Message content;
  content.set_conversation("hello");
  // The plaintext element of "m1" carries these bytes directly, so the parsed message must give
  // back "hello".
  std::string wire = content.SerializeAsString();
  // The server id, type and time are the same for all messages built here; the id and the children
  // tell them apart.
  auto message = [](std::string id, std::vector<Node> children) {
    return N("message", {{"server_id", "77"}, {"id", id}, {"type", "text"}, {"t", "1700000050"}},
             children.empty() ? binary::Value() : binary::Value(std::move(children)));
  };
  std::vector<Case> cases;
  cases.push_back(
      {"live update",
       fakewa::NewsletterLiveUpdate(
           "n1", kNewsletter,
           {message("m1", {N("reactions", {}, std::vector<Node>{N("reaction", {{"code", "👍"}, {"count", "3"}})}),
                           N("reactions", {},
                             std::vector<Node>{N("reaction", {{"code", "❤"}, {"count", "2"}}),
                                               N("reaction", {{"code", "❤"}, {"count", "5"}})}),
                           N("views_count", {{"count", "40"}}), N("forwards_count", {{"count", "4"}}),
                           N("plaintext", {}, B(wire))}),
            message("m2", {N("plaintext", {}, B("\xff\xff\xff"))}), N("not-a-message")}),
       [](const Events& got) {
         const auto& e = One<events::NewsletterLiveUpdate>(got);
         EXPECT_EQ(e.JID, kNewsletter);
         // This is the time of the notification and not the 1700000050 that the messages carry.
         EXPECT_EQ(e.Time, base::Time{std::chrono::seconds(1700000100)});
         // "not-a-message" is skipped, which leaves two of the three children.
         ASSERT_EQ(e.Messages.size(), 2u);
         const auto& m = e.Messages[0];
         EXPECT_EQ(m.MessageServerID, 77);
         EXPECT_EQ(m.MessageID, "m1");
         EXPECT_EQ(m.Type, "text");
         EXPECT_EQ(m.ViewsCount, 40);
         EXPECT_EQ(m.ForwardsCount, 4);
         // The second reactions element replaces the first, so the thumbs-up count of 3 is gone.
         // Inside one element a repeated code keeps its last count, giving 5 and not 2 + 5.
         EXPECT_EQ(m.ReactionCounts, (std::map<std::string, int64_t>{{"❤", 5}}));
         ASSERT_TRUE(m.Message);
         EXPECT_EQ(m.Message->conversation(), "hello");
         // Three 0xff bytes are a varint that never ends, so the protobuf cannot be parsed. The
         // entry stays in the list without a Message, and the failure is logged once.
         EXPECT_FALSE(e.Messages[1].Message);
         EXPECT_EQ(e.Messages[1].ViewsCount, 0);
         EXPECT_TRUE(e.Messages[1].ReactionCounts.empty());
       },
       [this] { EXPECT_EQ(LogCount("Failed to unmarshal newsletter message: "), 1u); }});
  // The false argument puts the message straight under live_updates, and the client must find it
  // there as well as in the layout of "n1".
  cases.push_back({"messages directly under live_updates",
                   fakewa::NewsletterLiveUpdate("n2", kNewsletter, {message("m3", {})}, false), [](const Events& got) {
                     const auto& e = One<events::NewsletterLiveUpdate>(got);
                     ASSERT_EQ(e.Messages.size(), 1u);
                     EXPECT_EQ(e.Messages[0].MessageID, "m3");
                   }});
  // A missing live_updates is not a failure: the event is still dispatched, with an empty list.
  cases.push_back({"no live_updates",
                   N("notification", {{"id", "n3"}, {"type", "newsletter"}, {"from", kNewsletter}, {"t", "5"}}),
                   [](const Events& got) { EXPECT_TRUE(One<events::NewsletterLiveUpdate>(got).Messages.empty()); }});

  // First means the client's order of keys, not the document's. The first document lists the
  // milestone before the leave, yet the leave is what gets dispatched and the milestone is
  // dropped. Three documents therefore give three events.
  cases.push_back(
      {"mex: first known key wins, one event per update",
       fakewa::MexNotification(
           "x1",
           {R"({"data":{"xwa2_notify_newsletter_milestone":{"newsletter_id":"1@newsletter","message_server_id":"9"},)"
            R"("xwa2_notify_newsletter_on_leave":{"id":"120363111@newsletter","role":"SUBSCRIBER"}}})",
            R"({"data":{"xwa2_notify_newsletter_on_mute_change":{"id":"120363111@newsletter","mute":"ON"}}})",
            R"({"data":{"xwa2_notify_newsletter_milestone":{"newsletter_id":"120363111@newsletter",)"
            R"("message_server_id":"12","type":"views","value":1000,"reaction_code":"x"}}})"}),
       [](const Events& got) {
         ASSERT_EQ(got.size(), 3u);
         auto* leave = got[0].As<events::NewsletterLeave>();
         ASSERT_TRUE(leave);
         EXPECT_EQ(leave->ID, kNewsletter);
         // The JSON has "SUBSCRIBER"; role, mute and state values are compared in lower case
         // throughout these cases.
         EXPECT_EQ(leave->Role.Value, "subscriber");
         EXPECT_EQ(leave->Mex.OpName, "NotificationOp");
         EXPECT_EQ(leave->Mex.Timestamp, base::Time{std::chrono::seconds(1700000000)});
         auto* mute = got[1].As<events::NewsletterMuteChange>();
         ASSERT_TRUE(mute);
         EXPECT_EQ(mute->Mute.Value, "on");
         auto* ms = got[2].As<events::NewsletterMilestone>();
         ASSERT_TRUE(ms);
         // message_server_id arrives as a quoted number here. The next case sends it unquoted, and
         // that document is rejected.
         EXPECT_EQ(ms->MessageServerID, 12);
         EXPECT_EQ(ms->Value, 1000);
         EXPECT_EQ(ms->Type, "views");
       }});
  // Three of the seven documents are logged as errors: the unquoted message_server_id, the end
  // time "soon" and the text that is not JSON. The other four, including a bare null, are well
  // formed but hold no known key, so they pass silently.
  cases.push_back(
      {"mex: nothing to dispatch, and a bad document",
       fakewa::MexNotification("x2", {R"({"data":null})", R"({"data":{}})", R"({"other":1})",
                                      R"({"data":{"xwa2_notify_newsletter_milestone":{"message_server_id":12}}})",
                                      // a good key does not save a document with a bad member
                                      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one document over two lines
                                      R"({"data":{"xwa2_notify_newsletter_on_leave":{"id":"1@newsletter"},)"
                                      R"("xwa2_notify_account_reachout_timelock":{"time_enforcement_ends":"soon"}}})",
                                      "not json", "null"}),
       None, [this] { EXPECT_EQ(LogCount("Failed to unmarshal JSON in mex event: "), 3u); }});
  // The nullopt leaves out the notification's t, which is not an error for mex: both events are
  // dispatched and the timestamp stays zero.
  cases.push_back(
      {"mex: join and time lock without t",
       fakewa::MexNotification(
           "x3",
           {R"({"data":{"xwa2_notify_newsletter_on_join":{"id":"120363111@newsletter","state":{"type":"ACTIVE"},)"
            R"("thread_metadata":{"creation_time":"1690000000","invite":"inv","name":{"text":"Dues","id":"n",)"
            R"("update_time":"1690000000000000"},"subscribers_count":"42","verification":"VERIFIED"},)"
            R"("viewer_metadata":{"mute":"OFF","role":"GUEST"}}}})",
            R"({"data":{"xwa2_notify_account_reachout_timelock":{"enforcement_type":"x","is_active":true,)"
            R"("time_enforcement_ends":"0"}}})"},
           std::nullopt),
       [](const Events& got) {
         ASSERT_EQ(got.size(), 2u);
         auto* join = got[0].As<events::NewsletterJoin>();
         ASSERT_TRUE(join);
         EXPECT_EQ(join->ID, kNewsletter);
         EXPECT_EQ(join->State.Type.Value, "active");
         EXPECT_EQ(join->ThreadMeta.Name.Text, "Dues");
         // update_time is in microseconds: 1690000000000000 / 1000000 gives 1690000000 seconds.
         // The creation_time beside it is already in seconds.
         EXPECT_EQ(join->ThreadMeta.Name.UpdateTime, base::Time{std::chrono::seconds(1690000000)});
         EXPECT_EQ(join->ThreadMeta.SubscriberCount, 42);
         EXPECT_EQ(join->ThreadMeta.VerificationState.Value, "verified");
         ASSERT_TRUE(join->ViewerMeta);
         EXPECT_EQ(join->ViewerMeta->Role.Value, "guest");
         EXPECT_TRUE(base::IsZero(join->Mex.Timestamp));
         auto* lock = got[1].As<events::NotifyAccountReachoutTimelock>();
         ASSERT_TRUE(lock);
         EXPECT_TRUE(lock->IsActive);
         // An end time of "0" comes out as the zero time, even though the lock is active.
         EXPECT_TRUE(base::IsZero(lock->TimeEnforcementEnds));
       }});

  const types::JID caller_lid = NewJID("777", "lid");
  const types::JID caller_pn = NewJID("5577", "s.whatsapp.net");
  // Builds one call step carrying both identities of the caller, so the client can pick whichever
  // one the creator is not. The fixed attributes are written after the extra ones and win if a key
  // repeats. It captures by reference, so it may be used only while this function runs.
  auto step = [&](std::string tag, const types::JID& creator, binary::Attrs extra = {}) {
    binary::Attrs a = std::move(extra);
    a["call-id"] = "CALL1";
    a["call-creator"] = creator;
    a["caller_pn"] = caller_pn;
    a["caller_lid"] = caller_lid;
    return N(std::move(tag), std::move(a));
  };
  // The check captures by copy because it runs after this function has returned and its locals are
  // gone.
  cases.push_back({"offer from a LID creator", fakewa::CallElement("c1", caller_lid, {step("offer", caller_lid)}),
                   [=](const Events& got) {
                     const auto& o = One<events::CallOffer>(got);
                     EXPECT_EQ(o.CallCreatorAlt, caller_pn);
                     EXPECT_EQ(o.CallID, "CALL1");
                     EXPECT_EQ(o.From, caller_lid);
                     EXPECT_TRUE(o.GroupJID.IsZero());
                     EXPECT_EQ(o.RemotePlatform, "android");
                     EXPECT_EQ(o.RemoteVersion, "2.24.1");
                     EXPECT_EQ(o.Timestamp, base::Time{std::chrono::seconds(1700000200)});
                     // Data holds the inner step, so its tag is "offer" and not that of the
                     // enclosing call element.
                     ASSERT_TRUE(o.Data);
                     EXPECT_EQ(o.Data->Tag, "offer");
                   }});
  // The mirror of the case above: with a phone number as creator, the alternate is the LID.
  cases.push_back({"offer from a phone-number creator in a group",
                   fakewa::CallElement("c2", caller_pn, {step("offer", caller_pn, {{"group-jid", kGroup}})}),
                   [=](const Events& got) {
                     const auto& o = One<events::CallOffer>(got);
                     EXPECT_EQ(o.CallCreatorAlt, caller_lid);
                     EXPECT_EQ(o.GroupJID, kGroup);
                   }});
  // The type here belongs to the inner step and ends up in the event. The ack is compared with the
  // outer element's attributes, so this one plays no part there.
  cases.push_back(
      {"offer notice",
       fakewa::CallElement("c3", caller_pn, {step("offer_notice", caller_pn, {{"media", "audio"}, {"type", "group"}})}),
       [](const Events& got) {
         const auto& o = One<events::CallOfferNotice>(got);
         EXPECT_EQ(o.Media, "audio");
         EXPECT_EQ(o.Type, "group");
       }});
  cases.push_back({"terminate without reason", fakewa::CallElement("c4", caller_pn, {step("terminate", caller_pn)}),
                   [](const Events& got) { EXPECT_EQ(One<events::CallTerminate>(got).Reason, ""); }});
  {
    // The platform is an attribute of the outer element, so it is erased after building. Its
    // absence gives an empty string and does not disturb the version read beside it.
    Node accept = fakewa::CallElement("c5", caller_pn, {step("accept", caller_pn)});
    accept.Attrs.erase("platform");
    cases.push_back({"accept without platform", accept, [](const Events& got) {
                       const auto& a = One<events::CallAccept>(got);
                       EXPECT_EQ(a.RemotePlatform, "");
                       EXPECT_EQ(a.RemoteVersion, "2.24.1");
                     }});
  }
  cases.push_back({"the other steps", fakewa::CallElement("c6", caller_pn, {step("preaccept", caller_pn)}),
                   [](const Events& got) { EXPECT_EQ(One<events::CallPreAccept>(got).RemotePlatform, "android"); }});
  // The returned event is ignored in this and the next two cases: One already checks that there is
  // exactly one event and that it has the right kind.
  cases.push_back({"transport", fakewa::CallElement("c7", caller_pn, {step("transport", caller_pn)}),
                   [](const Events& got) { One<events::CallTransport>(got); }});
  cases.push_back({"relay latency", fakewa::CallElement("c8", caller_pn, {step("relaylatency", caller_pn)}),
                   [](const Events& got) { One<events::CallRelayLatency>(got); }});
  cases.push_back({"reject", fakewa::CallElement("c9", caller_pn, {step("reject", caller_pn)}),
                   [](const Events& got) { One<events::CallReject>(got); }});
  // Two ways to be unknown: "c10" has two steps that are each known alone, and "c11" has a single
  // step with an unknown tag. Both give one event for the whole element, not one per step.
  for (auto [id, steps] :
       {std::pair<std::string, std::vector<Node>>{"c10", {step("offer", caller_pn), step("accept", caller_pn)}},
        {"c11", {step("video_upgrade", caller_pn)}}}) {
    Node el = fakewa::CallElement(id, caller_pn, steps);
    cases.push_back({"unknown call " + id, el, [el](const Events& got) {
                       const auto& u = One<events::UnknownCallEvent>(got);
                       ASSERT_TRUE(u.Node);
                       // Compares the entire outer element, so nothing of an unknown call is lost
                       // on its way to the handler.
                       EXPECT_EQ(*u.Node, el);
                     }});
  }
  return cases;
}

// One table of every kind of pushed element, run in order on one connection (the
// group cases build on each other's cache state).
TEST_F(PushTableTest, PushedElementsGiveTheirEventsAcksAndStoreWrites) {
  Connect();
  // All elements and checks are built before the first push, so a check must read the stores when
  // it is called and not while the table is being built.
  auto cases = DispatchAndGroupCases();
  auto more = NewsletterMexAndCallCases();
  cases.insert(cases.end(), more.begin(), more.end());
  Run(cases);
}

}  // namespace
}  // namespace corvimbel::pushtest
