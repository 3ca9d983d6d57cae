// The app-state, contact, chat-setting, secret, token, salt and buffer operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sqlstore_testutil.h"

namespace corvimbel::sqlstore {
namespace sqlstore_other_test {

using ::testing::ElementsAre;
using testutil::Linked;
using testutil::OpenLinked;
using testutil::RowsOf;
using testutil::StatementLog;
using testutil::TempDir;

// Dereferences the parse result unchecked, so it is only for well-formed JIDs.
JID J(const std::string& s) { return *types::ParseJID(s); }
base::Time T(int64_t s) { return base::Time(std::chrono::seconds(s)); }
// Returns the first column of the first row, so it works for any query that yields one integer,
// such as reading muted_until, not only for COUNT.
int64_t Count(base::sqlite::DB& db, const std::string& sql) { return (*db.QueryRow(sql))->Int(0); }

// Collects the lines a store logs.
struct CaptureLogger : log::Logger, std::enable_shared_from_this<CaptureLogger> {
  std::vector<std::string> lines;
  void Write(base::Level, std::string_view m) override { lines.emplace_back(m); }
  // Hands out the same object, so lines logged through a sub-logger land in the same vector.
  // shared_from_this needs the logger to be owned by a shared_ptr, as the fixture does.
  log::LoggerPtr Sub(std::string_view) override { return shared_from_this(); }
};

// Gives every test its own file with one linked device. Members are destroyed in reverse order, so
// the directory, declared first, outlives the store and the connection that use it.
struct Store : ::testing::Test {
  TempDir dir;
  std::shared_ptr<CaptureLogger> logger = std::make_shared<CaptureLogger>();
  Linked l;
  std::shared_ptr<SQLStore> s;
  // One log shared by all tests, so a test clears it right before the calls whose statements it
  // counts.
  StatementLog& stmts = StatementLog::Get();
  Ctx ctx;
  void SetUp() override {
    stmts.Install();
    l = OpenLinked(dir.path / "s.db", "5511:2@s.whatsapp.net", logger);
    // The device exposes the store through an interface; the cast gives the tests all of the
    // operations on one object.
    s = std::dynamic_pointer_cast<SQLStore>(l.device->Contacts());
    // A fatal failure in SetUp keeps the test body from running with a null store.
    ASSERT_NE(s, nullptr);
  }
  // A second linked device in the same file.
  std::shared_ptr<SQLStore> Second() {
    // The new device gets its own JID and an account before it is saved; its rows then share the
    // tables with those of the first device, which shows whether a statement is limited to one of
    // them.
    auto d = l.container->NewDevice();
    d->SetID(J("5599:3@s.whatsapp.net"));
    d->SetAccount(testutil::FakeAccount());
    EXPECT_TRUE(d->Save({}).has_value());
    return std::dynamic_pointer_cast<SQLStore>(d->Contacts());
  }
};

// Runs the keys and then the versions through missing, stored and replaced states.
TEST_F(Store, AppStateKeysAndVersions) {
  ASSERT_TRUE(s->PutAppStateSyncKey(ctx, "k1", {"data1", "fp1", 10}).has_value());
  // Timestamp 9 is older than the stored 10: the call succeeds but must change nothing.
  ASSERT_TRUE(s->PutAppStateSyncKey(ctx, "k1", {"older", "fp0", 9}).has_value());
  EXPECT_EQ((*s->GetAppStateSyncKey(ctx, "k1"))->Data, "data1");
  ASSERT_TRUE(s->PutAppStateSyncKey(ctx, "k1", {"data2", "fp2", 11}).has_value());
  auto k = **s->GetAppStateSyncKey(ctx, "k1");
  // Joins the three fields so that one comparison shows they were replaced together: "data2",
  // "fp2" and 11.
  EXPECT_EQ(k.Data + k.Fingerprint + std::to_string(k.Timestamp), "data2fp211");
  EXPECT_FALSE(s->GetAppStateSyncKey(ctx, "nope")->has_value());
  ASSERT_TRUE(s->PutAppStateSyncKey(ctx, "k2", {"d", "f", 50}).has_value());
  EXPECT_EQ(*s->GetLatestAppStateSyncKeyID(ctx), "k2");
  EXPECT_EQ(s->GetAllAppStateSyncKeys(ctx)->size(), 2u);

  auto none = s->GetAppStateVersion(ctx, "regular");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Version, 0u);
  EXPECT_EQ(none->Hash, store::AppStateHash{});
  store::AppStateHash h{};
  // The hash is one 0xab byte followed by zeros. The expected error text below has "ab" and 254
  // zeros, 256 hex digits for a hash of 128 bytes.
  h[0] = 0xab;
  ASSERT_TRUE(s->PutAppStateVersion(ctx, "regular", 3, h).has_value());
  ASSERT_TRUE(s->PutAppStateVersion(ctx, "regular", 4, h).has_value());
  EXPECT_EQ(s->GetAppStateVersion(ctx, "regular")->Version, 4u);
  // Writing version 0 is accepted; it is the read that refuses it.
  ASSERT_TRUE(s->PutAppStateVersion(ctx, "regular", 0, h).has_value());
  EXPECT_EQ(s->GetAppStateVersion(ctx, "regular").error().What(),
            "invalid saved app state version 0 for name regular (hash ab" + std::string(254, '0') + ")");
  ASSERT_TRUE(s->DeleteAppStateVersion(ctx, "regular").has_value());
  EXPECT_EQ(s->GetAppStateVersion(ctx, "regular")->Version, 0u);
}

// Builds a 32-byte MAC whose first bytes hold i and whose rest is the tag, so that MACs differ by
// number and by kind.
std::string Mac(int i, char tag) {
  std::string m(32, tag);
  std::memcpy(m.data(), &i, sizeof i);
  return m;
}

TEST_F(Store, MutationMACsGoInChunksOf400AndAllOrNothing) {
  ASSERT_TRUE(s->PutAppStateVersion(ctx, "regular", 1, {}).has_value());
  std::vector<store::AppStateMutationMAC> macs;
  macs.reserve(1000);
  for (int i = 0; i < 1000; i++) macs.push_back({Mac(i, 'i'), Mac(i, 'v')});
  stmts.Clear();
  ASSERT_TRUE(s->PutAppStateMutationMACs(ctx, "regular", 1, macs).has_value());
  // Rows per INSERT, in the order the statements ran.
  std::vector<size_t> rows;
  for (const auto& q : stmts.Starting("INSERT INTO corvimbel_app_state_mutation_macs")) rows.push_back(RowsOf(q));
  EXPECT_THAT(rows, ElementsAre(400, 400, 200));
  EXPECT_EQ(Count(*l.db, "SELECT COUNT(*) FROM corvimbel_app_state_mutation_macs"), 1000);

  // A duplicate in the last chunk leaves none of the thousand stored.
  std::vector<store::AppStateMutationMAC> again;
  again.reserve(1000);
  // The tag 'j' keeps these apart from the stored 'i' MACs, so the only collision is the copy of
  // the first entry added below, which falls in the third chunk.
  for (int i = 0; i < 999; i++) again.push_back({Mac(i, 'j'), Mac(i, 'v')});
  again.push_back(again.front());
  auto st = s->PutAppStateMutationMACs(ctx, "regular", 1, again);
  ASSERT_FALSE(st.has_value());
  // The kind of error is checked too, so that a failure for some other reason does not pass for
  // the expected one.
  EXPECT_TRUE(base::sqlite::IsUniqueViolation(st.error()));
  EXPECT_EQ(Count(*l.db, "SELECT COUNT(*) FROM corvimbel_app_state_mutation_macs"), 1000);
  // An empty list is a success and runs no statement.
  EXPECT_TRUE(s->PutAppStateMutationMACs(ctx, "regular", 1, {}).has_value());

  // The newest version answers; a delete takes every version.
  ASSERT_TRUE(s->PutAppStateVersion(ctx, "regular", 2, {}).has_value());
  ASSERT_TRUE(s->PutAppStateMutationMACs(ctx, "regular", 2, {{Mac(5, 'i'), Mac(5, 'n')}}).has_value());
  EXPECT_EQ(**s->GetAppStateMutationMAC(ctx, "regular", Mac(5, 'i')), Mac(5, 'n'));
  ASSERT_TRUE(s->DeleteAppStateMutationMACs(ctx, "regular", {Mac(5, 'i'), Mac(6, 'i')}).has_value());
  EXPECT_FALSE(s->GetAppStateMutationMAC(ctx, "regular", Mac(5, 'i'))->has_value());
  // There were 1001 rows after the second version. MAC 5 had two of them and MAC 6 one, which
  // leaves 998.
  EXPECT_EQ(Count(*l.db, "SELECT COUNT(*) FROM corvimbel_app_state_mutation_macs"), 998);
  // Deleting the version takes its MACs with it.
  ASSERT_TRUE(s->DeleteAppStateVersion(ctx, "regular").has_value());
  EXPECT_EQ(Count(*l.db, "SELECT COUNT(*) FROM corvimbel_app_state_mutation_macs"), 0);
}

TEST_F(Store, PushNamesAreCachedAndUnchangedNamesCostNoWrite) {
  JID ann = J("111@s.whatsapp.net");
  stmts.Clear();
  // The contact is unknown at this point, so the previous name is empty.
  auto c1 = s->PutPushName(ctx, ann, "Ann");
  ASSERT_TRUE(c1.has_value());
  EXPECT_TRUE(c1->Changed);
  EXPECT_EQ(c1->Previous, "");
  auto c2 = s->PutPushName(ctx, ann, "Ann");
  EXPECT_FALSE(c2->Changed);
  auto c3 = s->PutPushName(ctx, ann, "Annie");
  EXPECT_TRUE(c3->Changed);
  EXPECT_EQ(c3->Previous, "Ann");
  ASSERT_TRUE(s->PutBusinessName(ctx, ann, "Ann's Shop")->Changed);
  ASSERT_TRUE(s->PutContactName(ctx, ann, "Ann", "Ann Lee").has_value());
  auto info = s->GetContact(ctx, ann);
  EXPECT_EQ(*info, (store::ContactInfo{true, "Ann", "Ann Lee", "Annie", "Ann's Shop", ""}));
  EXPECT_EQ(stmts.Starting("SELECT first_name").size(), 1u);  // one read, then the cache
  // Four writes: "Ann", "Annie", the business name and the contact names. The repeated "Ann" adds
  // none.
  EXPECT_EQ(stmts.Starting("INSERT INTO corvimbel_contacts").size(), 4u);

  // An empty name for an unknown contact writes nothing.
  EXPECT_FALSE(s->PutPushName(ctx, J("222@s.whatsapp.net"), "")->Changed);
  EXPECT_EQ(Count(*l.db, "SELECT COUNT(*) FROM corvimbel_contacts"), 1);

  // A name written inside a transaction that rolls back is not kept in the cache.
  auto st = s->DoDecryptionTxn(ctx, [&](const Ctx& tx) -> base::Status {
    EXPECT_TRUE(s->PutPushName(tx, ann, "Rolled back")->Changed);
    return base::Fail("decryption failed");
  });
  EXPECT_FALSE(st.has_value());
  // The write inside the transaction erased the cached entry, so this reads the row again and
  // finds the name from before the rollback.
  EXPECT_EQ(s->GetContact(ctx, ann)->PushName, "Annie");
}

TEST_F(Store, AllContactNamesInChunksOf300WithTheLastEntryWinning) {
  std::vector<store::ContactEntry> entries;
  entries.reserve(701);
  // These are 700 different users, 1000 to 1699; the entry added after the loop repeats the first
  // of them.
  for (int i = 0; i < 700; i++) entries.push_back({J(std::to_string(1000 + i) + "@s.whatsapp.net"), "F", "Full"});
  entries.push_back({J("1000@s.whatsapp.net"), "B", "Bee"});              // A then B: B wins
  ASSERT_TRUE(s->GetContact(ctx, J("1000@s.whatsapp.net")).has_value());  // cached as not found
  stmts.Clear();
  ASSERT_TRUE(s->PutAllContactNames(ctx, entries).has_value());
  std::vector<size_t> rows;
  for (const auto& q : stmts.Starting("INSERT INTO corvimbel_contacts")) rows.push_back(RowsOf(q));
  // Of 701 entries one is dropped as a duplicate, and the remaining 700 split into 300, 300 and
  // 100.
  EXPECT_THAT(rows, ElementsAre(300, 300, 100));
  EXPECT_THAT(logger->lines, ::testing::Contains("1 duplicate contacts found in PutAllContactNames"));
  auto b = s->GetContact(ctx, J("1000@s.whatsapp.net"));  // the cache was emptied
  EXPECT_EQ(b->FirstName, "B");
  EXPECT_EQ(b->FullName, "Bee");
  EXPECT_EQ(s->GetAllContacts(ctx)->size(), 700u);

  // A failing chunk rolls every chunk back and keeps the cache.
  ASSERT_TRUE(l.db->Exec("CREATE TRIGGER no_zed BEFORE UPDATE ON corvimbel_contacts WHEN NEW.first_name='Zed' "
                         "BEGIN SELECT RAISE(ABORT, 'injected'); END")
                  .has_value());
  // All of these contacts already have rows, so each upsert becomes an UPDATE and meets the
  // trigger.
  for (auto& e : entries) e.FirstName = "Zed";
  EXPECT_FALSE(s->PutAllContactNames(ctx, entries).has_value());
  EXPECT_EQ(Count(*l.db, "SELECT COUNT(*) FROM corvimbel_contacts WHERE first_name='Zed'"), 0);
  stmts.Clear();
  EXPECT_EQ(s->GetContact(ctx, J("1000@s.whatsapp.net"))->FirstName, "B");
  // No SELECT was run, so the name came from the cache, which the failed call had left in place.
  EXPECT_TRUE(stmts.Starting("SELECT first_name").empty());
}

TEST_F(Store, RedactedPhonesKeepTheFirstEntry) {
  JID lid = J("77@lid");
  // Puts the contact in the cache with an empty phone, so the bulk write has a stale entry to
  // drop.
  ASSERT_TRUE(s->PutPushName(ctx, lid, "Lid user")->Changed);  // cached
  ASSERT_TRUE(s->PutManyRedactedPhones(ctx, {{lid, "+91 ****10"}, {lid, "+91 ****99"}}).has_value());
  EXPECT_THAT(logger->lines, ::testing::Contains("1 duplicate contacts found in PutManyRedactedPhones"));
  auto c = s->GetContact(ctx, lid);
  EXPECT_EQ(c->RedactedPhone, "+91 ****10");
  // The dropped entry was read again as a whole row, so the push name is still there.
  EXPECT_EQ(c->PushName, "Lid user");
}

TEST_F(Store, ChatSettings) {
  JID chat = J("555@s.whatsapp.net");
  struct Case {
    base::Time t;
    int64_t stored;
  } cases[] = {{store::MutedForever(), -1}, {base::Time{}, 0}, {T(1800000000), 1800000000}};
  // Each case overwrites the same single row, so the raw query reads the value just written. It
  // checks the stored form, and the getter checks the way back.
  for (const auto& c : cases) {
    ASSERT_TRUE(s->PutMutedUntil(ctx, chat, c.t).has_value());
    EXPECT_EQ(Count(*l.db, "SELECT muted_until FROM corvimbel_chat_settings"), c.stored);
    EXPECT_EQ(s->GetChatSettings(ctx, chat)->MutedUntil, c.t);
  }
  ASSERT_TRUE(s->PutPinned(ctx, chat, true).has_value());
  ASSERT_TRUE(s->PutArchived(ctx, chat, true).has_value());
  // The row exists by now, but its id was never set; that reads as empty.
  EXPECT_EQ(s->GetWASARootSecretID(ctx, chat).value(), "");
  ASSERT_TRUE(s->PutWASARootSecretID(ctx, chat, "root-1").has_value());
  EXPECT_EQ(s->GetWASARootSecretID(ctx, chat).value(), "root-1");
  auto cs = *s->GetChatSettings(ctx, chat);
  EXPECT_TRUE(cs.Found && cs.Pinned && cs.Archived);
  EXPECT_EQ(cs.MutedUntil, T(1800000000));  // the other columns stay
  // Reading a chat that has no settings is a success with Found false.
  EXPECT_FALSE(s->GetChatSettings(ctx, J("1@s.whatsapp.net"))->Found);
}

TEST_F(Store, MessageSecretsAndTheirLIDAlternates) {
  ASSERT_TRUE(l.container->LIDMap->PutLIDMapping(ctx, J("900@lid"), J("555@s.whatsapp.net")).has_value());
  ASSERT_TRUE(s->PutMessageSecrets(ctx, {{J("900@lid"), J("900:4@lid"), "m1", "first"},
                                         {J("900@lid"), J("900@lid"), "m1", "second"},  // same keys: first wins
                                         {J("900@lid"), J("900@lid"), "m2", ""},        // empty: skipped
                                         {JID{}, J("900@lid"), "m3", "x"}})
                  .has_value());
  // Four entries leave one row: the first two have the same key once the device 4 is dropped, and
  // the last two are incomplete.
  EXPECT_EQ(Count(*l.db, "SELECT COUNT(*) FROM corvimbel_message_secrets"), 1);
  struct Case {
    const char* chat;
    const char* sender;
    const char* id;
    bool found;
  } cases[] = {
      {"900@lid", "900@lid", "m1", true},
      {"555@s.whatsapp.net", "555:7@s.whatsapp.net", "m1", true},  // through the map, device dropped
      {"556@s.whatsapp.net", "555@s.whatsapp.net", "m1", false},
      {"900@lid", "900@lid", "m2", false},
  };
  // In the third case the sender matches through the map but the chat does not, and both are
  // needed.
  for (const auto& c : cases) {
    auto got = s->GetMessageSecret(ctx, J(c.chat), J(c.sender), c.id);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Secret.has_value(), c.found) << c.chat;
    if (c.found) {
      EXPECT_EQ(*got->Secret, "first");
      // The stored sender comes back even when the question used the phone number.
      EXPECT_EQ(got->Sender.String(), "900@lid");
    }
  }
  ASSERT_TRUE(s->PutMessageSecret(ctx, J("1@g.us"), J("555@s.whatsapp.net"), "m9", "g").has_value());
  // The map works in the other direction as well: stored under the number, found by the LID. The
  // group chat has no other form and matches directly.
  EXPECT_EQ(*s->GetMessageSecret(ctx, J("1@g.us"), J("900@lid"), "m9")->Secret, "g");
}

TEST_F(Store, PrivacyTokensKeepTheNewestAndTheKnownSenderTime) {
  JID u = J("555@s.whatsapp.net");
  ASSERT_TRUE(s->PutPrivacyTokens(ctx, {{u, "t1", T(100), T(90)}}).has_value());
  ASSERT_TRUE(s->PutPrivacyTokens(ctx, {{u, "old", T(50), T(40)}}).has_value());  // older: ignored
  auto t = **s->GetPrivacyToken(ctx, u);
  EXPECT_EQ(t.Token, "t1");
  ASSERT_TRUE(s->PutPrivacyTokens(ctx, {{u, "t2", T(100), base::Time{}}}).has_value());  // equal time: replaces
  t = **s->GetPrivacyToken(ctx, u);
  EXPECT_EQ(t.Token, "t2");
  // Equal to the stored time, which the upsert accepts because it compares with >= and not with >.
  EXPECT_EQ(t.Timestamp, T(100));
  EXPECT_EQ(t.SenderTimestamp, T(90));  // no sender time keeps the stored one

  // Found through the LID alternate, newest first; the asked-for JID comes back.
  ASSERT_TRUE(l.container->LIDMap->PutLIDMapping(ctx, J("900@lid"), u).has_value());
  ASSERT_TRUE(
      s->PutPrivacyTokens(ctx, {{J("900@lid"), "lid", T(200), base::Time{}}, {J("7@s.whatsapp.net"), "x", T(10), {}}})
          .has_value());
  t = **s->GetPrivacyToken(ctx, J("555:3@s.whatsapp.net"));
  EXPECT_EQ(t.Token, "lid");
  EXPECT_EQ(t.User.String(), "555:3@s.whatsapp.net");
  // The LID row won and has no sender time. The 90 of the number's row is not carried over, since
  // only one row is read.
  EXPECT_TRUE(base::IsZero(t.SenderTimestamp));
  EXPECT_FALSE(s->GetPrivacyToken(ctx, J("8@s.whatsapp.net"))->has_value());
  // The rows stamped 100 and 10 are older than 150 and go; the LID row at 200 stays.
  EXPECT_EQ(*s->DeleteExpiredPrivacyTokens(ctx, T(150)), 2);
}

// The second salt replaces the first, and after the delete the getter is back to an empty
// optional.
TEST_F(Store, NCTSalt) {
  EXPECT_FALSE(s->GetNCTSalt(ctx)->has_value());
  ASSERT_TRUE(s->PutNCTSalt(ctx, "a").has_value());
  ASSERT_TRUE(s->PutNCTSalt(ctx, "b").has_value());
  EXPECT_EQ(**s->GetNCTSalt(ctx), "b");
  ASSERT_TRUE(s->DeleteNCTSalt(ctx).has_value());
  EXPECT_FALSE(s->GetNCTSalt(ctx)->has_value());
}

TEST_F(Store, BuffersArePrunedAt14And7Days) {
  base::Time now = T(1'700'000'000);
  auto other = Second();
  // Both stores read the same variable by reference, so moving `now` forward ages the rows of both
  // devices at once.
  s->Now = other->Now = [&] { return now; };
  std::string h1(32, '1'), h2(32, '2'), h3(32, '3');
  ASSERT_TRUE(s->PutBufferedEvent(ctx, h1, "plain", T(1'699'999'990)).has_value());
  ASSERT_TRUE(other->PutBufferedEvent(ctx, h2, "plain2", T(1)).has_value());
  // The same hash can't be stored twice for one device, and the checks below show that the first
  // row is unchanged.
  EXPECT_TRUE(base::sqlite::IsUniqueViolation(s->PutBufferedEvent(ctx, h1, "again", T(1)).error()));
  auto ev = **s->GetBufferedEvent(ctx, h1);
  EXPECT_EQ(*ev.Plaintext, "plain");
  EXPECT_EQ(ev.InsertTime, now);
  EXPECT_EQ(ev.ServerTime, T(1'699'999'990));
  ASSERT_TRUE(s->ClearBufferedEventPlaintext(ctx, h1).has_value());
  // The event is still found, now without its text.
  EXPECT_FALSE((*s->GetBufferedEvent(ctx, h1))->Plaintext.has_value());

  ASSERT_TRUE(s->AddOutgoingEvent(ctx, J("555@s.whatsapp.net"), "id1", "wa", "p1").has_value());
  ASSERT_TRUE(other->AddOutgoingEvent(ctx, J("555@s.whatsapp.net"), "id1", "wa", "p1").has_value());
  now += std::chrono::hours(24);
  ASSERT_TRUE(s->PutBufferedEvent(ctx, h3, "later", T(5)).has_value());
  ASSERT_TRUE(s->AddOutgoingEvent(ctx, J("555@s.whatsapp.net"), "id1", "fb", "p2").has_value());  // replaces, new time
  ASSERT_TRUE(s->AddOutgoingEvent(ctx, J("556@s.whatsapp.net"), "id2", "wa", "x").has_value());
  // The event was stored under the second JID given, so the match comes from alt_chat.
  auto out = s->GetOutgoingEvent(ctx, J("900@lid"), J("555@s.whatsapp.net"), "id1");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->Format + out->Plaintext, "fbp2");
  EXPECT_TRUE(s->GetOutgoingEvent(ctx, J("555@s.whatsapp.net"), JID{}, "nope").error().Is(ErrNoRows));

  // Seven days and a bit after the first writes: the retry buffer of this device only.
  now += std::chrono::hours(6 * 24 + 1);
  ASSERT_TRUE(s->DeleteOldOutgoingEvents(ctx).has_value());
  // This device's two events were written on day 1 and are 6 days and 1 hour old. The other
  // device's event is over 7 days old but is not this device's to delete.
  EXPECT_EQ(Count(*l.db, "SELECT COUNT(*) FROM corvimbel_retry_buffer"), 3);
  now += std::chrono::hours(24);
  ASSERT_TRUE(s->DeleteOldOutgoingEvents(ctx).has_value());
  EXPECT_EQ(Count(*l.db, "SELECT COUNT(*) FROM corvimbel_retry_buffer"), 1);  // the other device's
  // Fourteen days: the event buffer of every device.
  now = T(1'700'000'000) + std::chrono::hours(14 * 24) + std::chrono::seconds(1);
  ASSERT_TRUE(s->DeleteOldBufferedHashes(ctx).has_value());
  // The rows h1 and h2 are 14 days and 1 second old and go, though h2 belongs to the other device.
  // The row h3 was written a day later and stays.
  EXPECT_EQ(Count(*l.db, "SELECT COUNT(*) FROM corvimbel_event_buffer"), 1);
  EXPECT_TRUE((*s->GetBufferedEvent(ctx, h3)).has_value());
}

// Puts a buffered event and a session in one transaction, once failing and once succeeding, to
// show that neither is kept without the other.
TEST_F(Store, DecryptionTransactionCommitsOrRollsBackTogether) {
  std::string h(32, 'h');
  auto fail = s->DoDecryptionTxn(ctx, [&](const Ctx& tx) -> base::Status {
    // Both writes succeed on their own; it is the failure returned at the end that undoes them.
    EXPECT_TRUE(s->PutBufferedEvent(tx, h, "p", T(1)).has_value());
    EXPECT_TRUE(s->PutSession(tx, "555:0", "session").has_value());
    return base::Fail("bad message");
  });
  // The error returned by the callback reaches the caller unchanged.
  EXPECT_EQ(fail.error().What(), "bad message");
  EXPECT_FALSE(s->GetBufferedEvent(ctx, h)->has_value());
  EXPECT_FALSE(s->HasSession(ctx, "555:0").value());
  ASSERT_TRUE(s->DoDecryptionTxn(ctx, [&](const Ctx& tx) -> base::Status {
                 // A failed step has to be returned from the callback, as that is what makes the
                 // transaction roll back.
                 if (auto st = s->PutBufferedEvent(tx, h, "p", T(1)); !st) return st;
                 return s->PutSession(tx, "555:0", "session");
               }).has_value());
  EXPECT_TRUE(s->GetBufferedEvent(ctx, h)->has_value());
  EXPECT_TRUE(s->HasSession(ctx, "555:0").value());
}

}  // namespace sqlstore_other_test
}  // namespace corvimbel::sqlstore
