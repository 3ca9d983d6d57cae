// The group cache over the group info query: what one query fills in, when the
// server is asked, how its refusals read, who may post in a read-only group, and that
// a send keeps a consistent entry while notifications change the group.
#include <gtest/gtest.h>

#include <future>

#include "testing/clienttest/notification_testutil.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace corvimbel::pushtest {
namespace group_test {

using types::NewJID;

// kLidA goes with kPnA and kLidB with kPnB: the same person under a hidden-user address and under
// a phone number. kOwnPN is not among the members FullGroup lists, so only a test that names it as
// an admin makes it one.
const types::JID kOwnPN = NewJID("1234567", types::DefaultUserServer);
const types::JID kLidA = NewJID("111", types::HiddenUserServer);
const types::JID kPnA = NewJID("5511", types::DefaultUserServer);
const types::JID kPnB = NewJID("5522", types::DefaultUserServer);
const types::JID kLidB = NewJID("222", types::HiddenUserServer);

// The result differs between calls only by id. The tests rely on the participants' order: they
// index the parsed list by position, and one test cuts it down to the first two.
fakewa::FakeGroup FullGroup(std::string id) {
  fakewa::FakeGroup g;
  g.ID = std::move(id);
  g.Creator = kPnA;
  g.Subject = "Ledger";
  g.SubjectTime = 1690000000;
  g.Creation = 1680000000;
  g.AddressingMode = "lid";
  // Each row covers another shape: an admin listed by LID with its number, an admin listed by
  // number with its LID, a LID member with no number, and an entry that carries error 409 and an
  // add request.
  g.Participants = {
      {kLidA, "superadmin", kPnA, std::nullopt, "+55 ••• 11", 0, std::nullopt},
      {kPnB, "admin", std::nullopt, kLidB, "", 0, std::nullopt},
      {NewJID("333", "lid"), "", std::nullopt, std::nullopt, "", 0, std::nullopt},
      {NewJID("5544", "s.whatsapp.net"), "", std::nullopt, std::nullopt, "", 409,
       fakewa::FakeAddRequest{"ABCD", 1700000000}},
  };
  g.Description = "Monthly dues";
  g.Announcement = true;
  g.Locked = true;
  g.Ephemeral = 604800;
  g.DefaultSubGroup = true;
  g.ApprovalState = "on";
  g.MemberAddMode = "admin_add";
  // An element the parser doesn't know must not fail the query: the test expects one log line for
  // it, naming the group, and the other fields still filled in.
  g.Extra = {binary::Node{"future_flag", {}, {}}};
  return g;
}

class GroupTest : public PushTest {
 protected:
  fakewa::FakeGroups groups;
  // The base fixture goes first, because Install dereferences server, which this class takes from
  // the base.
  void SetUp() override {
    PushTest::SetUp();
    groups.Install(*server);
  }
};

TEST_F(GroupTest, OneQueryFillsTheCacheAndTheStores) {
  auto g = FullGroup("120363000000000010");
  groups.Put(g);
  Connect();
  auto info = GroupTestPeer::Info(*client, g.Address());
  ASSERT_TRUE(info) << info.error().What();
  EXPECT_EQ(info->JID, g.Address());
  EXPECT_EQ(info->OwnerJID, kPnA);
  EXPECT_EQ(info->Name, "Ledger");
  EXPECT_EQ(info->NameSetAt, base::Time{std::chrono::seconds(1690000000)});
  EXPECT_EQ(info->GroupCreated, base::Time{std::chrono::seconds(1680000000)});
  EXPECT_EQ(info->AddressingMode.Value, "lid");
  // The entry with error 409 counts too, here and in the cached member list.
  EXPECT_EQ(info->ParticipantCount, 4);
  EXPECT_EQ(info->Topic, "Monthly dues");
  // FullGroup sets only the description's text, so this id comes from the fake server.
  EXPECT_EQ(info->TopicID, "desc-1");
  EXPECT_TRUE(info->IsAnnounce);
  EXPECT_TRUE(info->IsLocked);
  EXPECT_TRUE(info->IsEphemeral);
  EXPECT_EQ(info->DisappearingTimer, 604800u);
  EXPECT_TRUE(info->IsDefaultSubGroup);
  EXPECT_TRUE(info->IsJoinApprovalRequired);
  EXPECT_EQ(info->MemberAddMode.Value, "admin_add");
  // This must stop the test on failure, since the checks below index four participants.
  ASSERT_EQ(info->Participants.size(), 4u);
  const auto& p = info->Participants;
  EXPECT_TRUE(p[0].IsAdmin && p[0].IsSuperAdmin);
  EXPECT_EQ(p[0].LID, kLidA);
  EXPECT_EQ(p[0].PhoneNumber, kPnA);
  // This member is listed by number, so the LID checked below comes from its paired address; for
  // the first member it is the other way round. Either way both fields must end up filled.
  EXPECT_TRUE(p[1].IsAdmin && !p[1].IsSuperAdmin);
  EXPECT_EQ(p[1].PhoneNumber, kPnB);
  EXPECT_EQ(p[1].LID, kLidB);
  EXPECT_TRUE(p[2].PhoneNumber.IsZero());  // a LID member without its number
  EXPECT_EQ(p[3].Error, 409);
  ASSERT_TRUE(p[3].AddRequest);
  EXPECT_EQ(p[3].AddRequest->Code, "ABCD");
  EXPECT_EQ(p[3].AddRequest->Expiration, base::Time{std::chrono::seconds(1700000000)});
  EXPECT_EQ(LogCount("Unknown element in group node 120363000000000010@g.us: <future_flag/>"), 1u);

  // Only complete pairs are stored; the display name is kept as the LID's redacted phone.
  auto ctx = base::Context::Background();
  EXPECT_EQ(*linked.device->LIDs()->GetPNForLID(ctx, kLidA), kPnA);
  EXPECT_EQ(*linked.device->LIDs()->GetPNForLID(ctx, kLidB), kPnB);
  EXPECT_EQ(linked.device->Contacts()->GetContact(ctx, kLidA)->RedactedPhone, "+55 ••• 11");

  auto entry = GroupTestPeer::Cached(*client, g.Address());
  ASSERT_TRUE(entry) << entry.error().What();
  EXPECT_EQ(groups.Queries(g.ID), 1u);  // filled by the query above
  EXPECT_TRUE((*entry)->ReadOnly);
  EXPECT_TRUE((*entry)->CommunityAnnouncementGroup);
  EXPECT_EQ((*entry)->AddressingMode.Value, "lid");
  EXPECT_EQ((*entry)->Members.size(), 4u);
  // Admins keep the address each was listed under, even in a group whose addressing mode is "lid":
  // kPnB stays a number although its LID is known.
  EXPECT_EQ((*entry)->Admins, (std::vector<types::JID>{kLidA, kPnB}));
}

// Holding the answer keeps the first query in flight while the second caller starts. Whether that
// caller gets in before or after the release, it must share the first one's result and not send a
// query of its own.
TEST_F(GroupTest, ConcurrentSendsToAnUncachedGroupAskOnce) {
  auto g = FullGroup("120363000000000011");
  groups.Put(g);
  Connect();
  groups.Hold();
  auto first = std::async(std::launch::async, [&] { return GroupTestPeer::Cached(*client, g.Address()); });
  ASSERT_TRUE(groups.WaitQueries(g.ID, 1));
  auto second = std::async(std::launch::async, [&] { return GroupTestPeer::Cached(*client, g.Address()); });
  groups.Release();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  // The values are shared pointers, so equality means the same object and not just equal contents.
  EXPECT_EQ(*a, *b);  // the same snapshot
  EXPECT_EQ(groups.Queries(g.ID), 1u);

  // Dropped after a participant-hash mismatch: the next send asks again.
  GroupTestPeer::Drop(*client, g.Address());
  ASSERT_TRUE(GroupTestPeer::Cached(*client, g.Address()));
  EXPECT_EQ(groups.Queries(g.ID), 2u);
}

TEST_F(GroupTest, RefusalsReadAsTheirHumanErrorsAndCacheNothing) {
  Connect();
  struct Case {
    std::string id;
    fakewa::GroupAnswer answer;
    std::string text;
    // Null when the answer is malformed rather than refused. human and iq are set or null
    // together, so the loop tests only human before it dereferences both.
    const base::Error* human;
    const IQError* iq;
  };
  std::vector<Case> cases = {
      {"120363000000000020", fakewa::GroupAnswer::NotFound, "that group does not exist", &ErrGroupNotFound,
       &ErrIQItemNotFound()},
      {"120363000000000021", fakewa::GroupAnswer::Forbidden, "you're not participating in that group", &ErrNotInGroup,
       &ErrIQForbidden()},
      {"120363000000000022", fakewa::GroupAnswer::NoGroupChild,
       "missing <groups> element in response to group info query", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    groups.Put(FullGroup(c.id), c.answer);
    auto jid = NewJID(c.id, types::GroupServer);
    // The attempt number doubles as the expected query count: 1 after the first try, 2 after the
    // second. A remembered failure would leave the count at 1.
    for (size_t attempt = 1; attempt <= 2; attempt++) {
      auto r = GroupTestPeer::Cached(*client, jid);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().What(), c.text);
      if (c.human) {
        // One error must match both the readable group error and the IQ error beneath it, so
        // callers can test for either.
        EXPECT_TRUE(r.error().Is(*c.human));
        EXPECT_TRUE(IsIQError(r.error(), *c.iq));
      } else {
        EXPECT_TRUE(r.error().As<ElementMissingError>());
      }
      // The query count is read after this, so it also shows that peeking sends no query.
      EXPECT_FALSE(GroupTestPeer::Peek(*client, jid));
      EXPECT_EQ(groups.Queries(c.id), attempt);  // a failure is asked again next time
    }
  }
}

// CanSend needs no connection, so the entries are built by hand and no fixture is used.
TEST(GroupCanSend, ReadOnlyGroupsLetAdminsAndReactionsThrough) {
  using Msg = WAWebProtobufsE2E::Message;
  auto text = [] {
    Msg m;
    m.set_conversation("hi");
    return m;
  }();
  auto own_device = NewJID("1234567", types::DefaultUserServer);
  // The admin list holds the number without a device, so the row with this address passes only if
  // the comparison ignores the device.
  own_device.Device = 3;
  groupMetaCache open;
  groupMetaCache announce_no_admins;
  announce_no_admins.ReadOnly = true;
  // Copied after ReadOnly is set, so this entry and the next are read-only as well.
  groupMetaCache announce_own_admin = announce_no_admins;
  announce_own_admin.Admins = {kLidA, kOwnPN};
  groupMetaCache announce_lid_admin = announce_no_admins;
  // It has the same digits as the own number but sits on the LID server. Comparing the user part
  // alone would wrongly let this sender through.
  announce_lid_admin.Admins = {NewJID("1234567", types::HiddenUserServer)};

  struct Row {
    const char* name;
    // Null stands for a group with no cached entry, where sending is allowed.
    const groupMetaCache* entry;
    types::JID own;
    // Null keeps the plain text message.
    std::function<void(Msg&)> set;
    bool want;
  };
  std::vector<Row> rows = {
      {"no entry", nullptr, kOwnPN, nullptr, true},
      {"open group", &open, kOwnPN, nullptr, true},
      {"announce, no admins, text", &announce_no_admins, kOwnPN, nullptr, false},
      {"poll vote", &announce_no_admins, kOwnPN, [](Msg& m) { m.mutable_pollupdatemessage(); }, true},
      {"reaction", &announce_no_admins, kOwnPN, [](Msg& m) { m.mutable_reactionmessage(); }, true},
      {"encrypted reaction", &announce_no_admins, kOwnPN, [](Msg& m) { m.mutable_encreactionmessage(); }, true},
      {"encrypted event response", &announce_no_admins, kOwnPN, [](Msg& m) { m.mutable_enceventresponsemessage(); },
       true},
      {"question response", &announce_no_admins, kOwnPN, [](Msg& m) { m.mutable_questionresponsemessage(); }, true},
      {"comment", &announce_no_admins, kOwnPN, [](Msg& m) { m.mutable_commentmessage(); }, true},
      {"encrypted comment", &announce_no_admins, kOwnPN, [](Msg& m) { m.mutable_enccommentmessage(); }, true},
      {"own admin on device 3", &announce_own_admin, own_device, nullptr, true},
      {"someone else", &announce_own_admin, kPnB, nullptr, false},
      {"admin listed by LID, own by number", &announce_lid_admin, own_device, nullptr, false},
  };
  for (const auto& r : rows) {
    Msg m = text;
    // The text is cleared so that the message holds nothing but the kind under test; the comma
    // keeps both calls under the if.
    if (r.set) m.clear_conversation(), r.set(m);
    GroupMetaPtr entry = r.entry ? std::make_shared<const groupMetaCache>(*r.entry) : nullptr;
    EXPECT_EQ(CanSend(entry, r.own, m), r.want) << r.name;
  }
}

// A send holds an entry while a notification changes the group: the send keeps
// reading the snapshot it was handed, the cache moves on to the changed copy.
TEST_F(GroupTest, SendReadsASnapshotWhileNotificationsChangeTheGroup) {
  auto g = FullGroup("120363000000000030");
  // Both members left are admins, and no notification below touches them. kLidA alone therefore
  // gives one LID among the members and one among the admins in every consistent entry.
  g.Participants.resize(2);
  groups.Put(g);
  Connect();
  auto first = GroupTestPeer::Cached(*client, g.Address());
  ASSERT_TRUE(first);
  const GroupMetaPtr held = *first;
  // A separate copy, because comparing the held entry with itself later would prove nothing.
  const auto held_members = held->Members;

  // Keep this a multiple of 4. Changes come in pairs, so an odd count would leave a member behind;
  // the last index, 39, gives 39 % 4 == 3 and so not_announcement, while 38 changes would end at
  // 37 % 4 == 1 and leave the group read-only.
  constexpr int kChanges = 40;
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::jthread sender([&] {
    WAWebProtobufsE2E::Message m;
    m.set_conversation("dues");
    while (!stop.load()) {
      auto entry = GroupTestPeer::Cached(*client, g.Address());
      if (!entry) continue;
      // The untouched group gives 2. Between an even change and the next odd one the added member
      // counts in both lists, which gives 4.
      size_t lids = 0;
      for (const auto& j : (*entry)->Members) lids += j.Server == types::HiddenUserServer;
      for (const auto& j : (*entry)->Admins) lids += j.Server == types::HiddenUserServer;
      (void)(*entry)->CanSend(kOwnPN, m);
      EXPECT_GT(lids, 0u);  // both members and admins always hold a LID member
      reads.fetch_add(1);
    }
  });
  for (int i = 0; i < kChanges; i++) {
    auto member = NewJID("9" + std::to_string(i), types::HiddenUserServer);
    std::vector<binary::Node> children;
    // Even steps add and promote a member in one notification; the odd step after it removes that
    // member. For example, step 0 adds and promotes "90", and step 1 removes it and sets
    // announcement. No demote is sent, so the removal has to clear the admin list too.
    if (i % 2 == 0) {
      children = {binary::Node{"add", {}, std::vector<binary::Node>{fakewa::ChangeParticipant(member)}},
                  binary::Node{"promote", {}, std::vector<binary::Node>{fakewa::ChangeParticipant(member)}}};
    } else {
      auto prev = NewJID("9" + std::to_string(i - 1), types::HiddenUserServer);
      children = {binary::Node{"remove", {}, std::vector<binary::Node>{fakewa::ChangeParticipant(prev)}},
                  binary::Node{i % 4 == 1 ? "announcement" : "not_announcement", {{"v_id", std::to_string(i)}}, {}}};
    }
    ASSERT_TRUE(session->Push(fakewa::GroupNotification("chg-" + std::to_string(i), g.Address(), children)));
  }
  // The sender is stopped only after this wait, so it goes on reading while the pushed
  // notifications are worked through.
  EventsUntilMarker(0, "snapshot-done");
  stop = true;
  sender.join();
  // The sender skips its checks when it gets no entry, so without this the test could pass having
  // checked nothing.
  EXPECT_GT(reads.load(), 0);

  EXPECT_EQ(held->Members, held_members);  // the held snapshot never changed
  auto now = GroupTestPeer::Peek(*client, g.Address());
  ASSERT_TRUE(now);
  // A different object shows that the change was made on a copy and not in place.
  EXPECT_NE(now.get(), held.get());
  EXPECT_EQ(now->Members.size(), held_members.size());  // every added member left again
  EXPECT_EQ(now->Admins.size(), held->Admins.size());
  // The group starts read-only, since FullGroup sets Announcement, so false here also proves that
  // the notifications were applied.
  EXPECT_FALSE(now->ReadOnly);  // the last change was not_announcement
  // The notifications updated the entry instead of dropping it, and the sender's repeated lookups
  // were answered from the cache.
  EXPECT_EQ(groups.Queries(g.ID), 1u);
}

}  // namespace group_test
}  // namespace corvimbel::pushtest
