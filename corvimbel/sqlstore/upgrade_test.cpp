/*
 * Runs schema upgrades on throwaway SQLite files and checks what is left on disk: the version row,
 * tables, columns, indexes and error text. The usual path is a TempDir, a database opened inside
 * it, a Container built on that handle and a call to Upgrade, after which the test queries the
 * same handle. Databases start out empty, with a hand-written version row, or from the v2 fixture,
 * which one test first advances with the scripts of Container::Upgrades(). Tests share no state.
 * TempDir is declared before the handle, so the local handle is released before the folder is
 * deleted.
 */
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvimbel/sqlstore/sqlstore.h"
#include "sqlstore_testutil.h"
#include "testing/testenv/sqlite_schema.h"

namespace corvimbel::sqlstore {
namespace {

using testutil::TempDir;

// Binary mode keeps line endings as they are on disk, so the schema comparison is byte for byte. A
// file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Needs a version table that has a compat column and a row. A database that began with a
// one-column table can therefore be read here only after Upgrade has run.
std::pair<int64_t, int64_t> VersionRow(base::sqlite::DB& db) {
  auto row = db.QueryRow("SELECT version, compat FROM corvimbel_version");
  EXPECT_TRUE(row.has_value() && row->has_value());
  // A NULL compat becomes -1, which keeps it apart from a stored number: the row (17, NULL) reads
  // as {17, -1}.
  return {(*row)->Int(0), (*row)->IsNull(1) ? -1 : (*row)->Int(1)};
}

// table -> "name type notnull default pk" per column, in declared order.
std::map<std::string, std::vector<std::string>> Columns(base::sqlite::DB& db) {
  std::map<std::string, std::vector<std::string>> out;
  auto tables = db.Query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
  for (const auto& t : *tables) {
    auto cols = db.Query("PRAGMA table_info(" + t.Text(0) + ")");
    for (const auto& c : *cols) {
      // Field 5 is the column's 1-based place in the primary key and 0 outside it, so a two-column
      // key gives PK1 and PK2. NOT NULL appears only where it was declared: a plain TEXT key reads
      // "jid TEXT PK1".
      out[t.Text(0)].push_back(c.Text(1) + " " + c.Text(2) + (c.Int(3) ? " NOT NULL" : "") +
                               (c.IsNull(4) ? "" : " DEFAULT " + c.Text(4)) + (c.Int(5) ? " PK" + c.Text(5) : ""));
    }
  }
  return out;
}

TEST(UpgradeTest, EmptyFileGetsLatestSchemaInOneStep) {
  TempDir dir;
  auto path = dir.path / "new.db";
  auto db = OpenSessionDB(path);
  ASSERT_TRUE(db.has_value()) << db.error().What();
  auto c = Container::NewWithDB(*db, "sqlite3", nullptr);
  ASSERT_TRUE(c->Upgrade({}).has_value());
  // 16 is the schema version reached and 8 the oldest version whose code may still use the file.
  EXPECT_EQ(VersionRow(**db), std::make_pair(int64_t(16), int64_t(8)));
  ASSERT_TRUE(c->Upgrade({}).has_value());  // a second run changes nothing
  EXPECT_EQ(VersionRow(**db), std::make_pair(int64_t(16), int64_t(8)));
  // This compares text, so a schema change needs latest.schema updated along with the script.
  EXPECT_EQ(testenv::CheckedSchema(path.string()), ReadFile(std::string(VELQOR_TESTDATA) + "/latest.schema"));

  // The tables and columns, independently of how the script spells them.
  auto cols = Columns(**db);
  std::vector<std::string> names;
  names.reserve(cols.size());
  for (auto& [t, _] : cols) names.push_back(t);
  // The map iterates in name order, so the list is alphabetical. ElementsAre also checks the
  // count, so an extra table fails as surely as a missing one.
  EXPECT_THAT(names,
              ::testing::ElementsAre("corvimbel_app_state_mutation_macs", "corvimbel_app_state_sync_keys",
                                     "corvimbel_app_state_version", "corvimbel_chat_settings", "corvimbel_contacts",
                                     "corvimbel_device", "corvimbel_event_buffer", "corvimbel_identity_keys",
                                     "corvimbel_lid_map", "corvimbel_message_secrets", "corvimbel_nct_salt",
                                     "corvimbel_pre_keys", "corvimbel_privacy_tokens", "corvimbel_retry_buffer",
                                     "corvimbel_sender_keys", "corvimbel_sessions", "corvimbel_version"));
  EXPECT_THAT(cols["corvimbel_device"],
              ::testing::ElementsAre(
                  "jid TEXT PK1", "lid TEXT", "facebook_uuid uuid", "registration_id BIGINT NOT NULL",
                  "noise_key bytea NOT NULL", "identity_key bytea NOT NULL", "signed_pre_key bytea NOT NULL",
                  "signed_pre_key_id INTEGER NOT NULL", "signed_pre_key_sig bytea NOT NULL", "adv_key bytea NOT NULL",
                  "adv_details bytea NOT NULL", "adv_account_sig bytea NOT NULL", "adv_account_sig_key bytea NOT NULL",
                  "adv_device_sig bytea NOT NULL", "platform TEXT NOT NULL DEFAULT ''",
                  "business_name TEXT NOT NULL DEFAULT ''", "push_name TEXT NOT NULL DEFAULT ''",
                  "lid_migration_ts BIGINT NOT NULL DEFAULT 0", "companion_meta_nonce TEXT NOT NULL DEFAULT ''"));
  EXPECT_THAT(cols["corvimbel_privacy_tokens"],
              ::testing::ElementsAre("our_jid TEXT PK1", "their_jid TEXT PK2", "token bytea NOT NULL",
                                     "timestamp BIGINT NOT NULL", "sender_timestamp BIGINT"));
  EXPECT_THAT(cols["corvimbel_lid_map"], ::testing::ElementsAre("lid TEXT PK1", "pn TEXT NOT NULL"));
  // Indexes that SQLite creates by itself for primary keys have a NULL sql column; the filter
  // leaves just those the script declares.
  auto idx = (*db)->Query("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name");
  ASSERT_TRUE(idx.has_value());
  ASSERT_EQ(idx->size(), 2u);
  EXPECT_EQ((*idx)[0].Text(0), "corvimbel_retry_buffer_timestamp_idx");
  EXPECT_EQ((*idx)[1].Text(0), "idx_corvimbel_privacy_tokens_our_jid_timestamp");
}

// The "sessions" folder does not exist yet, so opening the database has to create it as well as
// the file.
TEST(UpgradeTest, SessionDatabaseOptionsAndPrivateFolder) {
  TempDir dir;
  auto path = dir.path / "sessions" / "n1.db";
  auto db = OpenSessionDB(path);
  ASSERT_TRUE(db.has_value());
  // foreign_keys and busy_timeout belong to a connection, not to the file, so they must be asked
  // of the returned handle. The timeout is in milliseconds: 10000 is ten seconds.
  EXPECT_EQ((*(*db)->QueryRow("PRAGMA foreign_keys"))->Int(0), 1);
  EXPECT_EQ((*(*db)->QueryRow("PRAGMA journal_mode"))->Text(0), "wal");
  EXPECT_EQ((*(*db)->QueryRow("PRAGMA busy_timeout"))->Int(0), 10000);
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps a private folder by its access list, not by mode bits";
#endif
  // Masking with perms::all drops the set-id and sticky bits, leaving the nine access bits to
  // equal owner-only 0700.
  EXPECT_EQ(std::filesystem::status(dir.path / "sessions").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(UpgradeTest, ForeignKeysOffIsRefusedUntouched) {
  TempDir dir;
  base::sqlite::Options opts;
  opts.foreign_keys = false;
  // Opened through DB::Open because OpenSessionDB turns foreign keys on.
  auto db = base::sqlite::DB::Open((dir.path / "fk.db").string(), opts);
  ASSERT_TRUE(db.has_value());
  auto c = Container::NewWithDB(*db, "sqlite3", nullptr);
  auto st = c->Upgrade({});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "foreign keys are not enabled");
  // An empty sqlite_master shows that the refusal came before any table was created, the version
  // table included.
  EXPECT_TRUE((*db)->Query("SELECT name FROM sqlite_master")->empty());
}

TEST(UpgradeTest, VersionRowsAndCompatRules) {
  struct Case {
    std::string setup;
    std::pair<int64_t, int64_t> want;
    // Empty means that Upgrade must succeed; otherwise this is the whole expected message.
    std::string error;
  };
  // What decides is compat against the latest known version, 16, not the version itself: v20 with
  // compat 8 passes, while v20 with compat 18 does not.
  std::vector<Case> cases = {
      // newer but compatible code's database is used unchanged
      {"CREATE TABLE corvimbel_version (version INTEGER, compat INTEGER); INSERT INTO corvimbel_version VALUES (20, "
       "8);",
       {20, 8},
       ""},
      {"CREATE TABLE corvimbel_version (version INTEGER, compat INTEGER); INSERT INTO corvimbel_version VALUES (20, "
       "18);",
       {20, 18},
       "unsupported database schema version: currently on v20 (compatible down to v18), latest known: v16"},
      // compat NULL counts as version, so v17 without compat is refused
      {"CREATE TABLE corvimbel_version (version INTEGER, compat INTEGER); INSERT INTO corvimbel_version VALUES (17, "
       "NULL);",
       {17, -1},
       "unsupported database schema version: currently on v17 (compatible down to v17), latest known: v16"},
  };
  for (const auto& tc : cases) {
    TempDir dir;
    auto db = OpenSessionDB(dir.path / "v.db");
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->ExecScript(tc.setup).has_value());
    auto c = Container::NewWithDB(*db, "sqlite3", nullptr);
    auto st = c->Upgrade({});
    if (tc.error.empty()) {
      EXPECT_TRUE(st.has_value()) << tc.setup;
    } else {
      ASSERT_FALSE(st.has_value()) << tc.setup;
      EXPECT_EQ(st.error().What(), tc.error);
      EXPECT_TRUE(st.error().Is(ErrUnsupportedVersion));
    }
    // Checked for accepted and refused cases alike: the row must stay exactly as the setup wrote
    // it.
    EXPECT_EQ(VersionRow(**db), tc.want) << tc.setup;
  }
}

TEST(UpgradeTest, FromVersionTwoRunsEveryScriptAndKeepsData) {
  TempDir dir;
  auto db = OpenSessionDB(dir.path / "v2.db");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->ExecScript(ReadFile(std::string(VELQOR_TESTDATA) + "/v2-schema.sql")).has_value());
  auto c = Container::NewWithDB(*db, "sqlite3", nullptr);
  auto st = c->Upgrade({});
  ASSERT_TRUE(st.has_value()) << st.error().What();
  EXPECT_EQ(VersionRow(**db), std::make_pair(int64_t(16), int64_t(8)));
  // v5 rewrote the account JID, and the cascade carried it into the sessions.
  auto s = (*db)->QueryRow("SELECT our_jid FROM corvimbel_sessions");
  EXPECT_EQ((*s)->Text(0), "123:4@s.whatsapp.net");

  // Same columns as a new database (ALTER TABLE appends, so compare as sets).
  auto fresh = OpenSessionDB(dir.path / "fresh.db");
  ASSERT_TRUE(Container::NewWithDB(*fresh, "sqlite3", nullptr)->Upgrade({}).has_value());
  auto a = Columns(**db), b = Columns(**fresh);
  // Equal counts here, together with a match for each fresh table below, leave no room for a
  // leftover table in the upgraded database.
  ASSERT_EQ(a.size(), b.size());
  for (auto& [t, cols] : b) {
    // If the upgraded database lacks table t, a[t] is an empty list, so the comparison fails and
    // names the table.
    std::set<std::string> x(a[t].begin(), a[t].end()), y(cols.begin(), cols.end());
    EXPECT_EQ(x, y) << t;
  }
  // Loading the device shows that the old row can still be read after the later steps changed its
  // table.
  auto dev = c->GetFirstDevice({});
  ASSERT_TRUE(dev.has_value()) << dev.error().What();
  EXPECT_EQ((*dev)->GetJID().String(), "123:4@s.whatsapp.net");
}

TEST(UpgradeTest, StepRulesFromOlderVersions) {
  struct Case {
    int start;
    bool compat_column;
  };
  for (Case tc : {Case{1, true}, Case{5, false}, Case{6, true}, Case{9, true}}) {
    TempDir dir;
    auto db = OpenSessionDB(dir.path / "o.db");
    ASSERT_TRUE((*db)->ExecScript(ReadFile(std::string(VELQOR_TESTDATA) + "/v2-schema.sql")).has_value());
    // Bring the fixture to the start version with the real scripts, then rewrite
    // the version table the way older code wrote it.
    const auto& table = Container::Upgrades();
    // Slot v holds the step that leaves version v, so a start of 5 runs slots 2, 3 and 4, and
    // starts of 1 and 2 would run none. Empty slots are skipped.
    for (int v = 2; v < tc.start; v++) {
      if (table[v]) {
        ASSERT_TRUE((*db)->ExecScript(table[v]->script).has_value()) << v;
      }
    }
    ASSERT_TRUE((*db)->ExecScript("DROP TABLE corvimbel_version").has_value());
    ASSERT_TRUE((*db)
                    ->ExecScript(tc.compat_column ? "CREATE TABLE corvimbel_version (version INTEGER, compat INTEGER)"
                                                  : "CREATE TABLE corvimbel_version (version INTEGER)")
                    .has_value());
    // Only version is written, so compat is NULL where the column exists and absent for start 5.
    // Upgrade has to cope with both forms.
    ASSERT_TRUE((*db)->Exec("INSERT INTO corvimbel_version (version) VALUES (?)", {tc.start}).has_value());
    if (tc.start == 1) {
      // slot 1 is empty: a v1 database goes to v2 without a write, then runs v3 on.
    }
    auto st = Container::NewWithDB(*db, "sqlite3", nullptr)->Upgrade({});
    ASSERT_TRUE(st.has_value()) << tc.start << ": " << st.error().What();
    EXPECT_EQ(VersionRow(**db), std::make_pair(int64_t(16), int64_t(8))) << tc.start;
  }
}

TEST(UpgradeTest, ScriptTableFollowsHeaders) {
  // The index is the version a script starts from. Slot 0 is for an empty file and jumps straight
  // to 16; slot 6 goes to 7 and keeps compat at 6, so code that knows only v6 may still open the
  // result.
  const auto& t = Container::Upgrades();
  EXPECT_FALSE(t[1].has_value());
  ASSERT_TRUE(t[0] && t[6] && t[7] && t[15]);
  EXPECT_EQ(t[0]->to, 16);
  EXPECT_EQ(t[0]->compat, 8);
  EXPECT_EQ(t[2]->to, 3);
  EXPECT_EQ(t[2]->compat, 3);
  EXPECT_EQ(t[6]->to, 7);
  EXPECT_EQ(t[6]->compat, 6);
  EXPECT_EQ(t[7]->to, 8);
  EXPECT_EQ(t[7]->compat, 8);
  EXPECT_EQ(t[15]->to, 16);
}

TEST(UpgradeTest, FailingStepRollsBackAndKeepsCommittedVersion) {
  TempDir dir;
  auto db = OpenSessionDB(dir.path / "f.db");
  ASSERT_TRUE((*db)->ExecScript(ReadFile(std::string(VELQOR_TESTDATA) + "/v2-schema.sql")).has_value());
  // A table the v8 script is about to create makes that step fail.
  ASSERT_TRUE((*db)->ExecScript("CREATE TABLE corvimbel_lid_map (x TEXT)").has_value());
  auto st = Container::NewWithDB(*db, "sqlite3", nullptr)->Upgrade({});
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().What(), ::testing::StartsWith("failed to run upgrade v7->v8: "));
  // (7, 6) is what slot 6 declares. The earlier steps stay committed one by one; a single
  // transaction around the whole run would have put the fixture's version back.
  EXPECT_EQ(VersionRow(**db), std::make_pair(int64_t(7), int64_t(6)));
}

}  // namespace
}  // namespace corvimbel::sqlstore
