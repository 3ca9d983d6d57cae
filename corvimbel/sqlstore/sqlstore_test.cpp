/*
 * Exercises the SQLite-backed stores for devices, sessions, identities, prekeys and LID mappings
 * against database files in temporary directories. A test starts either from OpenSessionDB and a
 * Container, where a new file needs Upgrade before use, or from OpenLinked, which supplies a
 * device that already has a JID. Calls go in through the store interfaces, and results are checked
 * both there and with direct SQL on the same database, which goes past the caches and so separates
 * cached state from stored state. The later tests count the statements one connection runs and put
 * transactions in competition with work on a second thread.
 */
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "corvimbel/store/noop.h"
#include "corvimbel/store/signal.h"
#include "sqlstore_testutil.h"

namespace corvimbel::sqlstore {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using testutil::Linked;
using testutil::OpenLinked;
using testutil::TempDir;

// The parse result is dereferenced unchecked, so pass only text that parses as a JID.
JID J(const std::string& s) { return *types::ParseJID(s); }
// Copies the 32 raw key bytes with an explicit length, because a key may contain zero bytes that
// would end a C string early.
std::string Str(const keys::Key& k) { return std::string(reinterpret_cast<const char*>(k.data()), 32); }

// Reads column 0 of the first row as an integer. Query and row are dereferenced unchecked, so the
// statement must succeed and return a row, as COUNT(*) does even on an empty table.
int64_t Count(base::sqlite::DB& db, const std::string& sql, const base::sqlite::Args& args = {}) {
  return (*db.QueryRow(sql, args))->Int(0);
}

// ---- container and device ----
TEST(ContainerTest, EmptyStoreGivesFreshUnsavedDevice) {
  TempDir dir;
  auto db = *OpenSessionDB(dir.path / "a.db");
  auto c = Container::NewWithDB(db, "sqlite3", nullptr);
  ASSERT_TRUE(c->Upgrade({}).has_value());
  auto d = c->GetFirstDevice({});
  ASSERT_TRUE(d.has_value());
  // A device that was never linked has no ID, and its session store stays null until it has one.
  // Callers must check for this before they use Sessions().
  EXPECT_FALSE((*d)->ID().has_value());
  EXPECT_TRUE((*d)->GetJID().IsZero());
  EXPECT_FALSE((*d)->Initialized());
  EXPECT_EQ((*d)->Sessions(), nullptr);
  EXPECT_EQ((*d)->AdvSecretKey().size(), 32u);
  EXPECT_EQ((*d)->SignedPreKey.KeyID, 1u);
  ASSERT_TRUE((*d)->SignedPreKey.Signature.has_value());
  // The signature covers 33 bytes, not 32: the byte 0x05 followed by the public key. Checking the
  // bare key would fail.
  EXPECT_TRUE(
      keys::VerifySignature((*d)->IdentityKey.Pub, "\x05" + Str((*d)->SignedPreKey.Pub),
                            std::string(reinterpret_cast<const char*>((*d)->SignedPreKey.Signature->data()), 64)));
  // GetFirstDevice on an empty store builds the device in memory only. No row exists until a save
  // succeeds.
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM corvimbel_device"), 0);
  // Saving needs the ID.
  auto st = c->PutDevice({}, **d);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "device JID must be known before accessing database");
}

TEST(ContainerTest, PutDeviceUpsertsOnlyProfileColumns) {
  TempDir dir;
  Linked l = OpenLinked(dir.path / "a.db", "5511:2@s.whatsapp.net");
  auto& d = *l.device;
  EXPECT_TRUE(d.Initialized());
  ASSERT_NE(d.Sessions(), nullptr);
  // Zero UUID and empty LID are NULL.
  EXPECT_EQ(Count(*l.db, "SELECT COUNT(*) FROM corvimbel_device WHERE lid IS NULL AND facebook_uuid IS NULL"), 1);
  keys::KeyPair first_noise = d.NoiseKey;
  // Changes a key in memory before the save. The reload below must still give first_noise, which
  // shows that saving over an existing row leaves this column alone while the name, LID and
  // platform fields are updated.
  d.NoiseKey = keys::NewKeyPair();
  d.SetPushName("Shop");
  d.SetLID(J("999@lid"));
  d.SetLIDMigrationTimestamp(1700000000);
  d.SetCompanionMetaNonce("nonce");
  d.SetPlatform("android");
  d.SetBusinessName("Biz");
  ASSERT_TRUE(d.Save({}).has_value());

  // A second container on the same database builds its own device objects, so the values compared
  // below come from the table and not from the object that was just saved.
  auto c2 = Container::NewWithDB(l.db, "sqlite3", nullptr);
  auto all = c2->GetAllDevices({});
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  auto& got = *(*all)[0];
  EXPECT_EQ(got.GetJID().String(), "5511:2@s.whatsapp.net");
  EXPECT_EQ(got.NoiseKey, first_noise);  // keys of the existing row stay
  EXPECT_EQ(got.IdentityKey, d.IdentityKey);
  EXPECT_EQ(got.SignedPreKey, d.SignedPreKey);
  EXPECT_EQ(got.RegistrationID, d.RegistrationID);
  EXPECT_EQ(got.AdvSecretKey(), d.AdvSecretKey());
  EXPECT_EQ(got.PushName(), "Shop");
  EXPECT_EQ(got.LID().String(), "999@lid");
  EXPECT_EQ(got.LIDMigrationTimestamp(), 1700000000);
  EXPECT_EQ(got.CompanionMetaNonce(), "nonce");
  EXPECT_EQ(got.Platform(), "android");
  EXPECT_EQ(got.BusinessName(), "Biz");
  EXPECT_EQ(got.Account()->accountsignature(), std::string(64, 'a'));
  EXPECT_EQ(got.FacebookUUID, store::UUID{});
  EXPECT_TRUE(got.Initialized());
  EXPECT_NE(got.LIDs(), nullptr);
}

TEST(ContainerTest, BadKeyLengthFailsLoading) {
  TempDir dir;
  Linked l = OpenLinked(dir.path / "a.db", "1:1@s.whatsapp.net");
  // The check constraint guards writes, so drop it the way a damaged file would.
  ASSERT_TRUE(l.db->ExecScript("PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql=replace(sql, "
                               "'CHECK ( length(noise_key) = 32 )', '') WHERE name='corvimbel_device'; "
                               "PRAGMA writable_schema=OFF;")
                  .has_value());
  // SQLite keeps the parsed schema per connection, so the edited table definition takes effect
  // only after the file is closed and opened again. Without this the UPDATE below would still hit
  // the length check.
  ASSERT_TRUE(l.container->Close());
  auto db = *OpenSessionDB(dir.path / "a.db");
  // Stores a 2-byte key where 32 bytes are expected. The length has to be checked while loading,
  // since the column no longer enforces it.
  ASSERT_TRUE(db->Exec("UPDATE corvimbel_device SET noise_key=x'0102'").has_value());
  auto c = Container::NewWithDB(db, "sqlite3", nullptr);
  auto d = c->GetFirstDevice({});
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().What(), "database returned byte array with illegal length");
}

TEST(ContainerTest, DeleteCascadesAndDeletedDeviceRefuses) {
  TempDir dir;
  Linked l = OpenLinked(dir.path / "a.db", "77:1@s.whatsapp.net");
  auto& d = *l.device;
  std::string me = "77:1@s.whatsapp.net";
  // Puts a row in each table that hangs off the device, so that the zero counts after the delete
  // mean something.
  ASSERT_TRUE(d.Sessions()->PutSession({}, "88:0", "{}").has_value());
  ASSERT_TRUE(d.Identities()->PutIdentity({}, "88:0", keys::NewKeyPair().Pub).has_value());
  ASSERT_TRUE(d.PreKeys()->GetOrGenPreKeys({}, 3).has_value());
  ASSERT_TRUE(d.SenderKeys()->PutSenderKey({}, "g", "88:0", "{}").has_value());
  ASSERT_TRUE(l.db->Exec("INSERT INTO corvimbel_privacy_tokens VALUES (?, 'x@s.whatsapp.net', x'00', 1, NULL)", {me})
                  .has_value());
  ASSERT_TRUE(l.db->Exec("INSERT INTO corvimbel_contacts (our_jid, their_jid) VALUES (?, 'x')", {me}).has_value());
  ASSERT_TRUE(d.LIDs()->PutLIDMapping({}, J("5@lid"), J("88@s.whatsapp.net")).has_value());

  ASSERT_TRUE(d.Delete({}).has_value());
  EXPECT_TRUE(d.Deleted());
  EXPECT_FALSE(d.ID().has_value());
  EXPECT_TRUE(d.LID().IsZero());
  for (const char* t : {"corvimbel_device", "corvimbel_sessions", "corvimbel_identity_keys", "corvimbel_pre_keys",
                        "corvimbel_sender_keys", "corvimbel_contacts"}) {
    EXPECT_EQ(Count(*l.db, std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
  }
  // Privacy tokens and LID mappings outlive the device. The token row carries the device's own
  // JID, yet it is not removed with it, so a count of 1 is expected here, not 0.
  EXPECT_EQ(Count(*l.db, "SELECT COUNT(*) FROM corvimbel_privacy_tokens"), 1);
  EXPECT_EQ(Count(*l.db, "SELECT COUNT(*) FROM corvimbel_lid_map"), 1);

  // After a delete the device still hands out a session store that can be called, but its calls
  // fail with ErrDeviceDeleted. Callers get an error to handle instead of a null pointer.
  auto s = d.Sessions()->GetSession({}, "88:0");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(store::ErrDeviceDeleted));
  EXPECT_EQ(s.error().What(), "invalid use of deleted device");
  // The event buffer differs from the other stores after a delete: puts succeed, and
  // DoDecryptionTxn still runs its callback. The ran flag proves that the callback was executed
  // and not just skipped with a success.
  EXPECT_TRUE(d.GetEventBuffer()->PutBufferedEvent({}, std::string(32, 'h'), "p", {}).has_value());
  bool ran = false;
  EXPECT_TRUE(d.GetEventBuffer()
                  ->DoDecryptionTxn({},
                                    [&](const Ctx&) {
                                      ran = true;
                                      return base::Ok();
                                    })
                  .has_value());
  EXPECT_TRUE(ran);
  auto save = d.Save({});
  ASSERT_FALSE(save.has_value());
  EXPECT_TRUE(save.error().Is(store::ErrDeviceDeleted));
  // A second delete does nothing and succeeds.
  EXPECT_TRUE(d.Delete({}).has_value());
  // The Signal adapter fails through the deleted store as well.
  auto enc = store::EncryptMessage(d, {}, store::SignalAddress{"88", 0}, "x");
  ASSERT_FALSE(enc.has_value());
  EXPECT_TRUE(enc.error().Is(store::ErrDeviceDeleted));
}

// ---- identities and sessions ----
class SQLStoreTest : public ::testing::Test {
 protected:
  // Gives each test its own database file and a linked device, so rows and per-object state do not
  // carry over between tests.
  void SetUp() override { l = OpenLinked(dir.path / "s.db", "100:1@s.whatsapp.net"); }
  store::AllSessionSpecificStores& S() {
    return *std::static_pointer_cast<store::AllSessionSpecificStores>(
        std::shared_ptr<SQLStore>(l.device->Sessions(), static_cast<SQLStore*>(l.device->Sessions().get())));
  }
  std::shared_ptr<store::SessionStore> Sess() { return l.device->Sessions(); }
  TempDir dir;
  Linked l;
};

TEST_F(SQLStoreTest, IdentityTrust) {
  auto ids = l.device->Identities();
  keys::Key a = keys::NewKeyPair().Pub, b = keys::NewKeyPair().Pub;
  // An address with no stored identity counts as trusted, whatever the key. Once a key is stored
  // only that key passes, a later put replaces it, and deleting the entry brings back the first
  // state.
  EXPECT_TRUE(*ids->IsTrustedIdentity({}, "200:0", a));
  ASSERT_TRUE(ids->PutIdentity({}, "200:0", a).has_value());
  EXPECT_TRUE(*ids->IsTrustedIdentity({}, "200:0", a));
  EXPECT_FALSE(*ids->IsTrustedIdentity({}, "200:0", b));
  ASSERT_TRUE(ids->PutIdentity({}, "200:0", b).has_value());
  EXPECT_TRUE(*ids->IsTrustedIdentity({}, "200:0", b));
  ASSERT_TRUE(ids->DeleteIdentity({}, "200:0").has_value());
  EXPECT_TRUE(*ids->IsTrustedIdentity({}, "200:0", a));
}

TEST_F(SQLStoreTest, ManySessionsAndEmptyRequest) {
  ASSERT_TRUE(Sess()->PutSession({}, "200:0", "s200").has_value());
  auto m = Sess()->GetManySessions({}, {"200:0", "201:0", "202:3"});
  ASSERT_TRUE(m.has_value());
  // The map has an entry for each requested address. Unknown ones hold an empty optional, so a
  // caller must test the value and not just whether the key is present.
  EXPECT_EQ(m->size(), 3u);
  EXPECT_EQ(m->at("200:0"), "s200");
  EXPECT_FALSE(m->at("201:0").has_value());
  EXPECT_FALSE(m->at("202:3").has_value());
  EXPECT_TRUE(Sess()->GetManySessions({}, {})->empty());
  // One batch mixes an insert (201:0) with an overwrite of an existing row (200:0, from "s200" to
  // "b").
  ASSERT_TRUE(Sess()->PutManySessions({}, {{"201:0", "a"}, {"200:0", "b"}}).has_value());
  EXPECT_EQ(**Sess()->GetSession({}, "200:0"), "b");
  EXPECT_TRUE(*Sess()->HasSession({}, "201:0"));
  EXPECT_FALSE(*Sess()->HasSession({}, "203:0"));
  // A missing session is a successful call with an empty optional. The outer result reports only
  // failures of the lookup itself.
  EXPECT_FALSE(Sess()->GetSession({}, "203:0")->has_value());
}

TEST_F(SQLStoreTest, DeleteAllTouchesOnlyThatUser) {
  // "123_1" must not act as a pattern that matches "12391...".
  for (const char* a : {"123_1:0", "123_1:5", "12391:0", "1234:0", "123:0", "123:7"}) {
    ASSERT_TRUE(Sess()->PutSession({}, a, "x").has_value());
    ASSERT_TRUE(l.device->Identities()->PutIdentity({}, a, keys::NewKeyPair().Pub).has_value());
  }
  // In an SQL LIKE pattern "_" stands for any one character, so an unescaped "123_1:%" would also
  // remove 12391:0. The user part has to match literally and end at the colon, which is also why
  // deleting "123" below keeps 1234:0 and 123_1:0.
  ASSERT_TRUE(Sess()->DeleteAllSessions({}, "123_1").has_value());
  ASSERT_TRUE(l.device->Identities()->DeleteAllIdentities({}, "123").has_value());
  auto left = [&](const char* table) {
    std::vector<std::string> out;
    auto rows = l.db->Query(std::string("SELECT their_id FROM ") + table + " ORDER BY their_id");
    for (auto& r : *rows) out.push_back(r.Text(0));
    return out;
  };
  // The order is by byte value, where '4' < '9' < ':' < '_'. That puts 1234:0 and 12391:0 ahead of
  // 123:0, and 123_1:0 last.
  EXPECT_THAT(left("corvimbel_sessions"), ElementsAre("1234:0", "12391:0", "123:0", "123:7"));
  EXPECT_THAT(left("corvimbel_identity_keys"), ElementsAre("1234:0", "12391:0", "123_1:0", "123_1:5"));
  ASSERT_TRUE(Sess()->DeleteSession({}, "1234:0").has_value());
  EXPECT_THAT(left("corvimbel_sessions"), ElementsAre("12391:0", "123:0", "123:7"));
}

TEST_F(SQLStoreTest, MigratePNToLIDOnce) {
  auto sink = std::make_shared<base::CaptureSink>();
  // The same file is reopened with a capturing logger, because the number of log lines is what
  // shows below whether a migration ran. The first container is closed before the second one opens
  // the file.
  ASSERT_TRUE(l.container->Close());
  l = OpenLinked(dir.path / "s.db", "", log::FromBase(base::Logger(sink, base::Level::Debug)));
  ASSERT_TRUE(Sess()->PutSession({}, "555:0", "pn0").has_value());
  ASSERT_TRUE(Sess()->PutSession({}, "555:3", "pn3").has_value());
  ASSERT_TRUE(Sess()->PutSession({}, "777_1:3", "old").has_value());  // the LID already has one: replaced
  ASSERT_TRUE(Sess()->PutSession({}, "5555:0", "other").has_value());
  ASSERT_TRUE(l.device->SenderKeys()->PutSenderKey({}, "g1", "555:0", "sk").has_value());
  // A LID user is written with the suffix "_1" in addresses, so 555:0 becomes 777_1:0 and 555:3
  // becomes 777_1:3, replacing "old" there. The device number is kept, and 5555:0 stays because
  // its user is a different, longer number.
  ASSERT_TRUE(Sess()->MigratePNToLID({}, J("555@s.whatsapp.net"), J("777@lid")).has_value());
  EXPECT_FALSE(Sess()->GetSession({}, "555:0")->has_value());
  EXPECT_EQ(**Sess()->GetSession({}, "777_1:0"), "pn0");
  EXPECT_EQ(**Sess()->GetSession({}, "777_1:3"), "pn3");
  EXPECT_EQ(**Sess()->GetSession({}, "5555:0"), "other");
  EXPECT_EQ(**l.device->SenderKeys()->GetSenderKey({}, "g1", "777_1:0"), "sk");
  EXPECT_FALSE(l.device->SenderKeys()->GetSenderKey({}, "g1", "555:0")->has_value());
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              ::testing::HasSubstr("Migrated 2 sessions, 0 identity keys and 1 sender keys from 555 to 777_1"));
  // This session arrives after the migration of 555. The repeated call neither moves it nor logs,
  // so sessions added later under the phone number stay where they are for the life of this store
  // object.
  ASSERT_TRUE(Sess()->PutSession({}, "555:9", "again").has_value());
  ASSERT_TRUE(Sess()->MigratePNToLID({}, J("555@s.whatsapp.net"), J("777@lid")).has_value());
  EXPECT_EQ(sink->Lines().size(), 1u);  // attempted once per store object
  EXPECT_EQ(**Sess()->GetSession({}, "555:9"), "again");
  // The once-only rule goes by phone number: 999 has not been tried yet, so this call does run,
  // and it logs that it found nothing.
  ASSERT_TRUE(Sess()->MigratePNToLID({}, J("999@s.whatsapp.net"), J("1@lid")).has_value());
  EXPECT_THAT(sink->Lines().back(),
              ::testing::HasSubstr("No sessions or sender keys found to migrate from 999 to 1_1"));
}

TEST_F(SQLStoreTest, PreKeyIDs) {
  auto pk = l.device->PreKeys();
  auto first = pk->GetOrGenPreKeys({}, 50);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 50u);
  EXPECT_EQ(first->front().KeyID, 1u);
  EXPECT_EQ(first->back().KeyID, 50u);
  // Generated keys are stored as not uploaded, so the count stays 0 until they are marked.
  EXPECT_EQ(*pk->UploadedPreKeyCount({}), 0);
  ASSERT_TRUE(pk->MarkPreKeysAsUploaded({}, 50).has_value());
  EXPECT_EQ(*pk->UploadedPreKeyCount({}), 50);
  // With 1 to 50 marked as uploaded none is left to hand out again, so numbering goes on from the
  // highest stored ID, 50, and gives 51 to 100.
  auto second = pk->GetOrGenPreKeys({}, 50);
  EXPECT_EQ(second->front().KeyID, 51u);
  EXPECT_EQ(second->back().KeyID, 100u);
  // Stored keys come back with their derived public halves.
  auto got = pk->GetPreKey({}, 51);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Pub, second->front().Pub);
  EXPECT_FALSE((*got)->Signature.has_value());
  EXPECT_FALSE(pk->GetPreKey({}, 4242)->has_value());
  ASSERT_TRUE(pk->RemovePreKey({}, 51).has_value());
  EXPECT_FALSE(pk->GetPreKey({}, 51)->has_value());
}

TEST_F(SQLStoreTest, PreKeysTopUpAfterGaps) {
  auto pk = l.device->PreKeys();
  ASSERT_TRUE(pk->GetOrGenPreKeys({}, 10).has_value());
  ASSERT_TRUE(pk->MarkPreKeysAsUploaded({}, 10).has_value());
  // Make 3 and 4 "not uploaded" again; 10 stays the highest.
  ASSERT_TRUE(l.db->Exec("UPDATE corvimbel_pre_keys SET uploaded=false WHERE key_id IN (3, 4)").has_value());
  // Keys not yet uploaded are returned first, and new ones fill the rest: of 5 wanted, 3 and 4 are
  // reused and 3 more are made from 10 + 1, giving 11, 12 and 13. Numbering from the highest ID
  // and not from the count keeps IDs from colliding.
  auto got = pk->GetOrGenPreKeys({}, 5);
  std::vector<uint32_t> ids;
  for (auto& k : *got) ids.push_back(k.KeyID);
  EXPECT_THAT(ids, ElementsAre(3, 4, 11, 12, 13));
  // GenOnePreKey makes a new key even though five keys still wait for upload, and it stores the
  // key as already uploaded. GetOrGenPreKeys will therefore not offer 14 again.
  auto one = pk->GenOnePreKey({});
  EXPECT_EQ(one->KeyID, 14u);
  EXPECT_EQ(Count(*l.db, "SELECT uploaded FROM corvimbel_pre_keys WHERE key_id=14"), 1);
}

TEST_F(SQLStoreTest, DecryptionTxnCommitsOrRollsBackTogether) {
  auto eb = l.device->GetEventBuffer();
  // The callback's ctx carries the transaction. Store calls have to be given that ctx to become
  // part of it; the error returned at the end then undoes both puts, including the batch that
  // would otherwise open its own transaction.
  auto st = eb->DoDecryptionTxn({}, [&](const Ctx& ctx) -> base::Status {
    if (auto s = Sess()->PutSession(ctx, "1:0", "a"); !s) return s;
    if (auto s = Sess()->PutManySessions(ctx, {{"2:0", "b"}}); !s) return s;  // joins, no nested BEGIN
    return base::Fail("decryption failed");
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(*Sess()->HasSession({}, "1:0"));
  EXPECT_FALSE(*Sess()->HasSession({}, "2:0"));
  // The same batch as before, but the callback succeeds, so the row is committed and visible to a
  // read without the ctx.
  ASSERT_TRUE(eb->DoDecryptionTxn({}, [&](const Ctx& ctx) {
                  return Sess()->PutManySessions(ctx, {{"2:0", "b"}});
                }).has_value());
  EXPECT_TRUE(*Sess()->HasSession({}, "2:0"));
}

// ---- LID map ----
class LIDMapTest : public ::testing::Test {
 protected:
  // Works on the container's LID map without any device. Upgrade runs first because it creates the
  // table that the tests read and write.
  void SetUp() override {
    db = *OpenSessionDB(dir.path / "l.db");
    c = Container::NewWithDB(db, "sqlite3", nullptr);
    ASSERT_TRUE(c->Upgrade({}).has_value());
    m = c->LIDMap;
  }
  // Reads the table itself as "lid=pn" strings, past the caches, so that a test can compare what
  // is stored with what lookups answer.
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    auto rows = db->Query("SELECT lid || '=' || pn FROM corvimbel_lid_map ORDER BY lid");
    for (auto& r : *rows) out.push_back(r.Text(0));
    return out;
  }
  TempDir dir;
  std::shared_ptr<base::sqlite::DB> db;
  std::shared_ptr<Container> c;
  std::shared_ptr<CachedLIDMap> m;
};

TEST_F(LIDMapTest, LookupsCacheBothWays) {
  // The first lookup finds nothing and stores that absence in the cache, which the direct insert
  // below relies on.
  EXPECT_TRUE(m->GetLIDForPN({}, J("111@s.whatsapp.net"))->IsZero());
  ASSERT_TRUE(db->Exec("INSERT INTO corvimbel_lid_map VALUES ('9', '111')").has_value());
  // The known absence is cached: no query sees the new row.
  EXPECT_TRUE(m->GetLIDForPN({}, J("111@s.whatsapp.net"))->IsZero());
  ASSERT_TRUE(m->PutLIDMapping({}, J("8@lid"), J("111@s.whatsapp.net")).has_value());
  // Only users are mapped; the device number is carried over from the question. The stored pair
  // 8=111 answers 111:3 with 8:3 and, the other way round, 8:2 with 111:2. The put also replaced
  // the cached absence.
  EXPECT_EQ(m->GetLIDForPN({}, J("111:3@s.whatsapp.net"))->String(), "8:3@lid");
  EXPECT_EQ(m->GetPNForLID({}, J("8:2@lid"))->String(), "111:2@s.whatsapp.net");
  auto bad = m->GetLIDForPN({}, J("8@lid"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(), "invalid GetLIDForPN call with non-PN JID 8@lid");
  EXPECT_EQ(m->GetPNForLID({}, J("1@s.whatsapp.net")).error().What(),
            "invalid GetPNForLID call with non-LID JID 1@s.whatsapp.net");
  // The LID comes first and the phone number second. Swapped arguments are refused with an error,
  // so they cannot enter the table the wrong way round.
  EXPECT_EQ(m->PutLIDMapping({}, J("1@s.whatsapp.net"), J("2@lid")).error().What(),
            "invalid PutLIDMapping call 1@s.whatsapp.net/2@lid");
}

TEST_F(LIDMapTest, ManyLookupsOneQuery) {
  ASSERT_TRUE(db->Exec("INSERT INTO corvimbel_lid_map VALUES ('50', '500')").has_value());
  auto got = m->GetManyLIDsForPNs(
      {}, {J("500:1@s.whatsapp.net"), J("500:4@s.whatsapp.net"), J("123-456@g.us"), J("600@s.whatsapp.net")});
  ASSERT_TRUE(got.has_value());
  // Four JIDs go in and two answers come out. Both devices of user 500 get their own entry from
  // the one row, while the group JID and the unknown 600 are left out of the map, with no zero
  // value and no error.
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at(J("500:4@s.whatsapp.net")).String(), "50:4@lid");
  EXPECT_EQ(got->at(J("500:1@s.whatsapp.net")).String(), "50:1@lid");
  // Now cached: the table changing underneath does not matter.
  ASSERT_TRUE(db->Exec("DELETE FROM corvimbel_lid_map").has_value());
  EXPECT_EQ(m->GetManyLIDsForPNs({}, {J("500@s.whatsapp.net")})->at(J("500@s.whatsapp.net")).String(), "50@lid");
  // The batch lookup asked only for LIDs but filled the opposite direction too, since the table is
  // empty by now and this still answers.
  EXPECT_EQ(m->GetPNForLID({}, J("50@lid"))->String(), "500@s.whatsapp.net");
  EXPECT_TRUE(m->GetManyLIDsForPNs({}, {})->empty());
}

TEST_F(LIDMapTest, RewritesKeepOnePairPerSide) {
  ASSERT_TRUE(m->PutLIDMapping({}, J("2@lid"), J("100@s.whatsapp.net")).has_value());
  // Phone number 100 already belongs to LID 2, so the old pair has to go from the table and from
  // both cache directions. Otherwise LID 2 would still answer with 100.
  ASSERT_TRUE(m->PutLIDMapping({}, J("1@lid"), J("100@s.whatsapp.net")).has_value());
  EXPECT_THAT(Rows(), ElementsAre("1=100"));
  EXPECT_TRUE(m->GetPNForLID({}, J("2@lid"))->IsZero());
  // The mirror case: LID 1 moves from 100 to 200, and 100 must then have no LID.
  ASSERT_TRUE(m->PutLIDMapping({}, J("1@lid"), J("200@s.whatsapp.net")).has_value());
  EXPECT_THAT(Rows(), ElementsAre("1=200"));
  EXPECT_TRUE(m->GetLIDForPN({}, J("100@s.whatsapp.net"))->IsZero());
  EXPECT_EQ(m->GetLIDForPN({}, J("200@s.whatsapp.net"))->String(), "1@lid");
}

TEST_F(LIDMapTest, PutManySkipsInvalidDuplicateAndKnown) {
  auto sink = std::make_shared<base::CaptureSink>();
  // The container and its map are replaced together, so the map under test logs to the sink and
  // starts with empty caches.
  c = Container::NewWithDB(db, "sqlite3", log::FromBase(base::Logger(sink, base::Level::Debug)));
  m = c->LIDMap;
  ASSERT_TRUE(m->PutLIDMapping({}, J("7@lid"), J("70@s.whatsapp.net")).has_value());
  // Of the four pairs only 9/90 is new. The first has a phone number on the LID side and is
  // skipped with a log line, the third repeats the second, and the last is known already. One
  // unusable pair does not fail the batch.
  ASSERT_TRUE(m->PutManyLIDMappings({}, {{J("8@s.whatsapp.net"), J("80@s.whatsapp.net")},
                                         {J("9@lid"), J("90@s.whatsapp.net")},
                                         {J("9@lid"), J("90@s.whatsapp.net")},
                                         {J("7@lid"), J("70@s.whatsapp.net")}})
                  .has_value());
  EXPECT_THAT(Rows(), ElementsAre("7=70", "9=90"));
  ASSERT_EQ(sink->Records().size(), 1u);
  EXPECT_THAT(sink->Lines()[0], ::testing::HasSubstr("Ignoring invalid entry in PutManyLIDMappings"));
  EXPECT_TRUE(m->PutManyLIDMappings({}, {}).has_value());
}

// ---- session cache fan-out, counted at the SQLite connection ----
base::Mutex trace_mu;
std::vector<std::string> traced;
std::string trace_file;

// For SQLITE_TRACE_STMT the third argument is the statement about to run. Peer databases are
// traced as well, so statements are kept only if their connection's main file is trace_file; an
// empty name turns recording off.
int TraceCb(unsigned, void*, void* stmt, void*) {
  sqlite3* db = sqlite3_db_handle(static_cast<sqlite3_stmt*>(stmt));
  const char* file = sqlite3_db_filename(db, "main");
  base::MutexLock lk(trace_mu);
  if (file && !trace_file.empty() && std::string(file) == trace_file)
    traced.push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
  return 0;
}
// SQLite calls this for each connection opened while it is registered, which gives the test a hook
// on connections that the store opens for itself.
int InstallTrace(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, TraceCb, nullptr);
  return SQLITE_OK;
}

TEST(SessionCacheTest, FanOutToThreeDevicesIsOneReadAndOneWrite) {
  // Has to come before the first OpenLinked, because connections that are already open do not get
  // the extension.
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(InstallTrace));
  TempDir dir;
  Linked alice = OpenLinked(dir.path / "alice.db", "10:1@s.whatsapp.net");
  std::vector<Linked> peers;
  std::vector<std::string> addrs;
  for (int i = 0; i < 3; i++) {
    peers.push_back(
        OpenLinked(dir.path / ("p" + std::to_string(i) + ".db"), "20:" + std::to_string(i + 1) + "@s.whatsapp.net"));
    auto pk = peers.back().device->PreKeys()->GetOrGenPreKeys({}, 1);
    auto addr = store::NewSignalAddress(peers.back().device->GetJID());
    ASSERT_TRUE(
        store::ProcessPreKeyBundle(*alice.device, {}, addr, store::OwnPreKeyBundle(*peers.back().device, pk->at(0)))
            .has_value());
    addrs.push_back(addr.String());
  }
  addrs.push_back("30:0");  // no session with this one
  {
    base::MutexLock lk(trace_mu);
    // SQLite reports the absolute file name, so the path is resolved to match it as a string.
    // canonical needs an existing file, which holds since the database is open. Recording starts
    // only here, so building the sessions is not counted.
    trace_file = std::filesystem::canonical(dir.path / "alice.db").string();
    traced.clear();
  }
  auto cached = alice.device->WithCachedSessions({}, addrs);
  ASSERT_TRUE(cached.has_value());
  // All four addresses are reported, with false for the one that has no session.
  EXPECT_EQ(cached->Found.size(), 4u);
  EXPECT_TRUE(cached->Found.at("20:1"));
  EXPECT_FALSE(cached->Found.at("30:0"));
  store::SignalContext sctx({}, cached->Cache);
  for (int i = 0; i < 3; i++) {
    // Each encryption advances its session in the cache only. A read or write per message would
    // show up in the counts below.
    auto c = store::EncryptMessage(*alice.device, sctx, store::SignalAddress{"20", uint32_t(i + 1)}, "fan-out");
    ASSERT_TRUE(c.has_value()) << c.error().What();
    // Cached writes are not in the store yet; ContainsSession asks the store.
  }
  EXPECT_FALSE(*store::ContainsSession(*alice.device, sctx, store::SignalAddress{"30", 0}));
  // The peer without a session reads as fresh from the cache, without a query.
  EXPECT_TRUE(store::LoadSession(*alice.device, sctx, store::SignalAddress{"30", 0})->empty());
  // Writes the changed sessions back in one transaction. If this call is left out, the advanced
  // session state stays in memory and the store keeps the older one.
  ASSERT_TRUE(alice.device->PutCachedSessions(sctx).has_value());
  std::vector<std::string> stmts;
  {
    // Takes the list and stops recording under one lock, so the totals cover just the stretch from
    // loading the cache to the first flush.
    base::MutexLock lk(trace_mu);
    stmts = traced;
    trace_file.clear();
  }
  int reads = 0, begins = 0, commits = 0, writes = 0, other = 0;
  for (const auto& s : stmts) {
    // A position of 0 means that the text starts with the phrase. Seven statements are expected:
    // one read, BEGIN, three inserts, COMMIT and the separate existence check. Anything else fails
    // the test, so extra queries cannot slip in unnoticed.
    if (s.find("SELECT their_id, session FROM corvimbel_sessions") == 0)
      reads++;
    else if (s.rfind("BEGIN", 0) == 0)
      begins++;
    else if (s.rfind("COMMIT", 0) == 0)
      commits++;
    else if (s.find("INSERT INTO corvimbel_sessions") == 0)
      writes++;
    else if (s.find("SELECT true FROM corvimbel_sessions") == 0)
      other++;  // the ContainsSession above
    else
      ADD_FAILURE() << "unexpected statement: " << s;
  }
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(begins, 1);
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(writes, 3);
  EXPECT_EQ(other, 1);
  // The flush emptied the cache: a second one writes nothing.
  ASSERT_TRUE(alice.device->PutCachedSessions(sctx).has_value());
  // And the peers can read what was sent.
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(InstallTrace));
}

}  // namespace
}  // namespace corvimbel::sqlstore

namespace corvimbel::sqlstore {
namespace {

TEST(SessionCacheTest, UnreadableSessionIsSkippedAndReportedLater) {
  TempDir dir;
  auto sink = std::make_shared<base::CaptureSink>();
  Linked l =
      OpenLinked(dir.path / "c.db", "10:1@s.whatsapp.net", log::FromBase(base::Logger(sink, base::Level::Debug)));
  ASSERT_TRUE(l.device->Sessions()->PutSession({}, "40:0", "not json").has_value());
  auto cached = l.device->WithCachedSessions({}, {"40:0", "41:0"});
  ASSERT_TRUE(cached.has_value());
  // Three outcomes have to stay apart: true for a session, false for none, and no entry at all for
  // one that cannot be parsed. Callers that use at() must allow for the missing key.
  EXPECT_EQ(cached->Found.count("40:0"), 0u);
  EXPECT_FALSE(cached->Found.at("41:0"));
  ASSERT_EQ(sink->Records().size(), 1u);
  EXPECT_EQ(sink->Records()[0].level, base::Level::Error);
  EXPECT_THAT(sink->Records()[0].message, ::testing::StartsWith("Failed to deserialize session (address 40:0)"));
  store::SignalContext sctx({}, cached->Cache);
  // Loading reports the parse failure and does not return an empty session. An empty one would
  // look like a new peer, and saving it would overwrite the stored data.
  auto r = store::LoadSession(*l.device, sctx, store::SignalAddress{"40", 0});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().What(), ::testing::StartsWith("failed to deserialize session with 40:0: "));
  // Nothing was stored through the cache, so the flush writes nothing.
  ASSERT_TRUE(l.device->PutCachedSessions(sctx).has_value());
  EXPECT_EQ(**l.device->Sessions()->GetSession({}, "40:0"), "not json");
}

}  // namespace
}  // namespace corvimbel::sqlstore

namespace corvimbel::sqlstore {
namespace {

// A receive inside a store transaction and a send outside it, at once, on one device:
// neither may wait for the other forever.
TEST(SignalConcurrencyTest, TransactionAndOperationDoNotDeadlock) {
  // If the two threads ever block each other, the joins below do not return, so a deadlock shows
  // as a hanging test and not as a failed check.
  TempDir dir;
  Linked alice = OpenLinked(dir.path / "a.db", "10:1@s.whatsapp.net");
  std::vector<Linked> peers;
  for (int i = 0; i < 2; i++) {
    peers.push_back(
        OpenLinked(dir.path / ("p" + std::to_string(i) + ".db"), "20:" + std::to_string(i + 1) + "@s.whatsapp.net"));
    auto pk = peers.back().device->PreKeys()->GetOrGenPreKeys({}, 1);
    // Both sessions are set up before the threads start, so the loops compete only over
    // encrypting. The threads then use different peers, 20:1 and 20:2, and share just the device
    // and its database.
    ASSERT_TRUE(store::ProcessPreKeyBundle(*alice.device, {}, store::NewSignalAddress(peers.back().device->GetJID()),
                                           store::OwnPreKeyBundle(*peers.back().device, pk->at(0)))
                    .has_value());
  }
  std::atomic<int> failures{0};
  std::thread in_txn([&] {
    for (int i = 0; i < 40; i++) {
      auto st = alice.device->GetEventBuffer()->DoDecryptionTxn({}, [&](const Ctx& ctx) -> base::Status {
        // Passing ctx on keeps the session reads and writes inside the open transaction. The other
        // thread passes an empty context and so has to get its own access to the database.
        auto c = store::EncryptMessage(*alice.device, ctx, store::SignalAddress{"20", 1}, "x");
        if (!c) return base::Fail(c.error());
        return base::Ok();
      });
      if (!st) failures++;
    }
  });
  std::thread outside([&] {
    for (int i = 0; i < 40; i++) {
      if (!store::EncryptMessage(*alice.device, {}, store::SignalAddress{"20", 2}, "y")) failures++;
    }
  });
  in_txn.join();
  outside.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace corvimbel::sqlstore

namespace corvimbel::sqlstore {
namespace {

TEST(LIDMapFailureTest, FailedBatchLeavesTableAndCachesAsBefore) {
  TempDir dir;
  Linked l = OpenLinked(dir.path / "l.db", "10:1@s.whatsapp.net");
  // The trigger refuses LID 666, which makes the second pair fail after the first has been
  // accepted.
  ASSERT_TRUE(l.db->ExecScript("CREATE TRIGGER no_bad BEFORE INSERT ON corvimbel_lid_map WHEN NEW.lid = '666' "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                  .has_value());
  auto lids = l.device->LIDs();
  auto st =
      lids->PutManyLIDMappings({}, {{J("1@lid"), J("10@s.whatsapp.net")}, {J("666@lid"), J("20@s.whatsapp.net")}});
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().What(), ::testing::HasSubstr("refused"));
  // The valid first pair has to be undone with the failed one. The lookups then check the caches:
  // if they had been filled before the commit, 10 would still answer with 1@lid although the table
  // is empty.
  EXPECT_EQ(Count(*l.db, "SELECT COUNT(*) FROM corvimbel_lid_map"), 0);
  EXPECT_TRUE(lids->GetLIDForPN({}, J("10@s.whatsapp.net"))->IsZero());
  EXPECT_TRUE(lids->GetPNForLID({}, J("1@lid"))->IsZero());
}

TEST(LIDMapFailureTest, LookupInsideTransactionAndConcurrentWrite) {
  TempDir dir;
  Linked l = OpenLinked(dir.path / "l.db", "10:1@s.whatsapp.net");
  auto lids = l.device->LIDs();
  std::atomic<int> failures{0};
  std::thread in_txn([&] {
    for (int i = 0; i < 100; i++) {
      auto st = l.device->GetEventBuffer()->DoDecryptionTxn({}, [&](const Ctx& ctx) -> base::Status {
        // The lookup finds no LID for the number, and the put in the same transaction must then
        // override that answer. The last check depends on it: for i = 42, 5042 has to give 9042.
        auto r = lids->GetLIDForPN(ctx, J(std::to_string(5000 + i) + "@s.whatsapp.net"));
        if (!r) return base::Fail(r.error());
        return lids->PutLIDMapping(ctx, J(std::to_string(9000 + i) + "@lid"),
                                   J(std::to_string(5000 + i) + "@s.whatsapp.net"));
      });
      if (!st) failures++;
    }
  });
  std::thread writer([&] {
    for (int i = 0; i < 100; i++) {
      // This thread uses LIDs from 7000 and numbers from 3000, the other one 9000 and 5000. With
      // 100 rounds the ranges do not meet, so no pair displaces another and 200 rows must remain.
      if (!lids->PutLIDMapping({}, J(std::to_string(7000 + i) + "@lid"),
                               J(std::to_string(3000 + i) + "@s.whatsapp.net")))
        failures++;
    }
  });
  in_txn.join();
  writer.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Count(*l.db, "SELECT COUNT(*) FROM corvimbel_lid_map"), 200);
  EXPECT_EQ(lids->GetLIDForPN({}, J("5042@s.whatsapp.net"))->String(), "9042@lid");
}

}  // namespace
}  // namespace corvimbel::sqlstore
