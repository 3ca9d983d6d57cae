#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/sqlite.h"
#include "internal/platform/file.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"
#include "testing/storetest/storetest.h"
#include "testing/testenv/sqlite_schema.h"
#include "testing/testenv/sync_vfs.h"
#include "testing/testenv/wait.h"

namespace velqor::store {
namespace {

using storetest::MustOpen;
using storetest::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const base::Context bg = base::Context::Background();

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Squash(const std::string& s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == '\n' || c == '\t' || c == ' ') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// A structural description of a schema (tables in name order with their columns,
// keys, foreign keys, and indexes with their columns, uniqueness and condition), so
// two schemas written differently compare equal when they mean the same.
std::string Describe(base::sqlite::DB& db) {
  std::ostringstream out;
  auto tables =
      db.Query("SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  EXPECT_TRUE(tables);
  for (const auto& t : *tables) {
    std::string name = t.Text(0);
    std::string sql = t.Text(1);
    out << "table " << name << (sql.find("AUTOINCREMENT") != std::string::npos ? " autoincrement" : "") << "\n";
    auto cols =
        db.Query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid", {name});
    for (const auto& c : *cols) {
      out << "  col " << c.Text(0) << " " << c.Text(1) << (c.Int(2) ? " notnull" : "")
          << (c.IsNull(3) ? "" : " default " + c.Text(3)) << (c.Int(4) ? " pk" + c.Text(4) : "") << "\n";
    }
    auto fks = db.Query(
        "SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list(?) ORDER BY id, seq", {name});
    for (const auto& f : *fks) {
      out << "  fk " << f.Text(1) << " -> " << f.Text(0) << "(" << f.Text(2) << ") on delete " << f.Text(3) << "\n";
    }
    auto idx = db.Query(
        "SELECT l.name, l.\"unique\", l.partial, COALESCE(m.sql, '') FROM pragma_index_list(?) l "
        "LEFT JOIN sqlite_master m ON m.name = l.name AND m.type = 'index' WHERE l.origin = 'c' ORDER BY l.name",
        {name});
    for (const auto& i : *idx) {
      out << "  index " << i.Text(0) << (i.Int(1) ? " unique" : "") << " (";
      auto ic = db.Query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {i.Text(0)});
      for (size_t k = 0; k < ic->size(); ++k) out << (k ? ", " : "") << (*ic)[k].Text(0);
      out << ")";
      if (i.Int(2)) {
        std::string s = Squash(i.Text(3));
        out << " where " << s.substr(s.find(" WHERE ") + 7);
      }
      out << "\n";
    }
  }
  return out.str();
}

std::string DescribeScript(const std::string& sql) {
  auto db = base::sqlite::DB::Open(":memory:");
  EXPECT_TRUE(db);
  auto r = (*db)->ExecScript(sql);
  EXPECT_TRUE(r) << (r ? "" : r.error().What());
  return Describe(**db);
}

TEST(Open, NewDatabaseHasTheDocumentedSchema) {
  TempDir dir;
  auto db = MustOpen(dir.File("app.db"));
  ASSERT_TRUE(db);
  std::string schema = testenv::CheckedSchema(dir.File("app.db"));
  EXPECT_EQ(schema.find("company_map"), std::string::npos);
  EXPECT_EQ(schema.find("companies"), std::string::npos);
  // The schema of version 11, with what the scripts after it add.
  std::string script = ReadFile(VELQOR_TESTDATA "/schema_v11.sql");
  for (const auto& m : builtinMigrations()) {
    if (m.name >= "012") script += std::string(m.sql) + "\n";
  }
  std::string want = DescribeScript(script);
  // The schema lists SQLite's own sqlite_sequence table, which cannot be created by hand.
  std::string replay;
  std::istringstream lines(schema);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("CREATE TABLE sqlite_sequence", 0) != 0) replay += line + "\n";
  }
  EXPECT_NE(replay.size(), schema.size());
  EXPECT_EQ(DescribeScript(replay), want);

  auto rows = db->SQL().Query("SELECT version, applied_at FROM schema_migrations ORDER BY version");
  ASSERT_TRUE(rows);
  // One version per script, in order.
  const size_t scripts = builtinMigrations().size();
  EXPECT_GE(scripts, 16u);
  ASSERT_EQ(rows->size(), scripts);
  for (int i = 0; i < static_cast<int>(scripts); ++i) {
    EXPECT_EQ((*rows)[i].Int(0), i + 1);
    EXPECT_EQ((*rows)[i].Text(1).size(), 24u);
  }
  auto mode = db->SQL().QueryRow("PRAGMA journal_mode");
  EXPECT_EQ((*mode)->Text(0), "wal");
  auto fk = db->SQL().QueryRow("PRAGMA foreign_keys");
  EXPECT_EQ((*fk)->Int(0), 1);
  EXPECT_TRUE(db->Close());
}

TEST(Open, ReopeningAppliesNothing) {
  TempDir dir;
  auto db = MustOpen(dir.File("app.db"));
  ASSERT_TRUE(db);
  auto before = db->SQL().Query("SELECT version, applied_at FROM schema_migrations ORDER BY version");
  ASSERT_TRUE(db->Close());
  std::string schema = testenv::CheckedSchema(dir.File("app.db"));

  db = MustOpen(dir.File("app.db"));
  ASSERT_TRUE(db);
  auto after = db->SQL().Query("SELECT version, applied_at FROM schema_migrations ORDER BY version");
  ASSERT_EQ(after->size(), before->size());
  for (size_t i = 0; i < after->size(); ++i) EXPECT_EQ((*after)[i].Text(1), (*before)[i].Text(1));
  ASSERT_TRUE(db->Close());
  EXPECT_EQ(testenv::CheckedSchema(dir.File("app.db")), schema);
}

TEST(Open, FailsOnAFileThatIsNotADatabase) {
  TempDir dir;
  std::ofstream(dir.File("app.db")) << "this is not a database file, just some text that is long enough";
  auto db = Open(bg, dir.File("app.db"));
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().What().find("not a database"), std::string::npos) << db.error().What();
}

TEST(Open, EndedContext) {
  TempDir dir;
  auto [ctx, cancel] = base::WithCancel(bg);
  cancel();
  auto db = Open(ctx, dir.File("app.db"));
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Is(base::ErrCanceled));
}

// Opens a raw connection and applies the built-in scripts up to version last.
std::shared_ptr<base::sqlite::DB> RawAt(const std::string& path, int last) {
  auto raw = base::sqlite::DB::Open(path);
  EXPECT_TRUE(raw);
  auto files = builtinMigrations();
  files.resize(last);
  auto r = migrate(bg, **raw, files);
  EXPECT_TRUE(r) << (r ? "" : r.error().What());
  return *raw;
}

TEST(Migrate, Version5SentRowsFillCompanyLastSent) {
  TempDir dir;
  {
    auto raw = RawAt(dir.File("app.db"), 5);
    const char* ins =
        "INSERT INTO queue (id, profile_id, company_guid, voucher_type, recipient, idem_key, status, created_at, "
        "updated_at, sent_at) VALUES (?, ?, ?, 'Sales', '919800000000', ?, ?, 't', 't', ?)";
    ASSERT_TRUE(
        raw->Exec("INSERT INTO profiles (id, label, created_at, updated_at) VALUES ('P1','a','t','t'), "
                  "('P2','b','t','t')"));
    struct R {
      const char *id, *profile, *company, *status, *sent;
    } rows[] = {
        {"Q1", "P1", "C1", "sent", "2025-01-02T10:00:00.000Z"},
        {"Q2", "P1", "C1", "read", "2025-01-03T09:00:00.000Z"},
        {"Q3", "P1", "C1", "queued", ""},
        {"Q4", "P1", "C2", "delivered", "2025-01-01T08:00:00.000Z"},
        {"Q5", "P2", "C1", "sent", "2025-02-01T00:00:00.000Z"},
        {"Q6", "P2", "C3", "failed_final", ""},
    };
    for (const auto& r : rows) ASSERT_TRUE(raw->Exec(ins, {r.id, r.profile, r.company, r.id, r.status, r.sent}));
    ASSERT_TRUE(raw->Close());
  }
  auto db = MustOpen(dir.File("app.db"));
  ASSERT_TRUE(db);
  auto got = db->SQL().Query("SELECT profile_id, company_guid, at FROM company_last_sent ORDER BY 1, 2");
  ASSERT_TRUE(got);
  std::vector<std::string> lines;
  for (const auto& r : *got) lines.push_back(r.Text(0) + " " + r.Text(1) + " " + r.Text(2));
  EXPECT_EQ(lines, (std::vector<std::string>{"P1 C1 2025-01-03T09:00:00.000Z", "P1 C2 2025-01-01T08:00:00.000Z",
                                             "P2 C1 2025-02-01T00:00:00.000Z"}));
}

TEST(Migrate, Version13HistoryGainsItsLookupsInPlace) {
  // A history of several thousand rows at version 13 (one transaction, as a long-used
  // app.db would hold them) comes through the upgrade with every row as it was.
  TempDir dir;
  const char* digest =
      "SELECT COUNT(*), group_concat(id || profile_id || status || sent_at || wa_message_id || recipient, ',') "
      "FROM (SELECT * FROM queue ORDER BY id)";
  std::string before;
  {
    auto raw = RawAt(dir.File("app.db"), 13);
    ASSERT_TRUE(
        raw->Exec("INSERT INTO profiles (id, label, created_at, updated_at) VALUES ('P1','a','t','t'), "
                  "('P2','b','t','t')"));
    ASSERT_TRUE(raw->Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
        "INSERT INTO queue (id, profile_id, voucher_type, recipient, idem_key, status, created_at, updated_at, "
        "sent_at, wa_message_id, source, source_ref) "
        "SELECT printf('Q%06d', i), CASE i % 2 WHEN 0 THEN 'P1' ELSE 'P2' END, 'Sales', printf('9198%08d', i), "
        "printf('k%d', i), CASE i % 5 WHEN 0 THEN 'failed_final' WHEN 1 THEN 'queued' ELSE 'read' END, 't', 't', "
        "CASE i % 5 WHEN 0 THEN '' WHEN 1 THEN '' ELSE '2025-01-02T10:00:00.000Z' END, printf('W%d', i), "
        "CASE i % 3 WHEN 0 THEN 'campaign' ELSE 'bridge' END, CASE i % 3 WHEN 0 THEN 'CMP' ELSE '' END FROM n"));
    auto d = raw->QueryRow(digest);
    ASSERT_TRUE(d && *d);
    before = (*d)->Text(0) + " " + (*d)->Text(1);
    ASSERT_TRUE(raw->Close());
  }
  auto db = MustOpen(dir.File("app.db"));
  ASSERT_TRUE(db);
  auto d = db->SQL().QueryRow(digest);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->Int(0), 5000);
  EXPECT_EQ((*d)->Text(0) + " " + (*d)->Text(1), before);
  auto idx = db->SQL().QueryRow(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
      "('ix_queue_wa_message_id', 'ix_queue_status_id', 'ix_queue_sent_at')");
  EXPECT_EQ((*idx)->Int(0), 3);
  auto check = db->SQL().QueryRow("PRAGMA integrity_check");
  EXPECT_EQ((*check)->Text(0), "ok");
  // The counts and the look-ups answer from the upgraded file.
  auto counts = db->MessageCounts(bg, base::Time(std::chrono::sys_days(std::chrono::year(2025) / 1 / 2)), Zone::UTC);
  ASSERT_TRUE(counts);
  EXPECT_EQ((*counts)["P1"].SentTotal + (*counts)["P2"].SentTotal, 3000);
  EXPECT_EQ((*counts)["P1"].SentToday + (*counts)["P2"].SentToday, 3000);
  EXPECT_EQ((*counts)["P1"].FailedTotal + (*counts)["P2"].FailedTotal, 1000);
  auto changed = db->ApplyReceipt(bg, "W2", "read", base::Now());
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);  // read already
  auto c = db->SQL().QueryRow("SELECT COUNT(*) FROM queue WHERE source = 'campaign' AND source_ref = 'CMP'");
  EXPECT_EQ((*c)->Int(0), 1666);
}

TEST(Migrate, OlderNumbersGainTheirLastConnectedAndDailyCap) {
  TempDir dir;
  {
    auto raw = RawAt(dir.File("app.db"), 7);
    ASSERT_TRUE(
        raw->Exec("INSERT INTO profiles (id, label, state, daily_limit, created_at, updated_at) VALUES "
                  "('P1','a','connected',150,'2025-01-01T00:00:00.000Z','2025-01-05T00:00:00.000Z'), "
                  "('P2','b','disconnected',NULL,'2025-01-01T00:00:00.000Z','2025-01-06T00:00:00.000Z')"));
    ASSERT_TRUE(raw->Close());
  }
  auto db = MustOpen(dir.File("app.db"));
  ASSERT_TRUE(db);
  auto p = db->SQL().Query("SELECT id, last_connected FROM profiles ORDER BY id");
  EXPECT_EQ((*p)[0].Text(1), "2025-01-05T00:00:00.000Z");
  EXPECT_EQ((*p)[1].Text(1), "");
  auto s = db->SQL().Query("SELECT profile_id, settings, updated_at FROM safety_number_settings");
  ASSERT_EQ(s->size(), 1u);
  EXPECT_EQ((*s)[0].Text(0), "P1");
  EXPECT_EQ((*s)[0].Text(1), "{\"daily_cap\":150}");
  EXPECT_EQ((*s)[0].Text(2), "2025-01-05T00:00:00.000Z");
}

TEST(Migrate, RemindersConfigGainsItsNumber) {
  struct Case {
    std::string name;
    std::string profiles;   // INSERT values for (id, label, archived)
    std::string maps;       // company_map values (company_guid, company_name, profile_id)
    std::string companies;  // companies values (guid, name)
    std::string config;     // reminders_config before
    std::string want;       // after
  } cases[] = {
      {"single active number", "('P1','a',0),('P2','b',1)", "", "", R"({"company":"","enabled":true})",
       R"({"company":"","enabled":true,"profile_id":"P1"})"},
      {"two numbers, no mapping", "('P1','a',0),('P2','b',0)", "('G9','Other Co','P1')", "", R"({"company":"Acme"})",
       R"({"company":"Acme","profile_id":""})"},
      {"company mapped by name", "('P1','a',0),('P2','b',0)", "('G1',' ACME traders ','P2')", "",
       R"({"company":"Acme Traders ","profile_id":""})", R"({"company":"Acme Traders ","profile_id":"P2"})"},
      {"company mapped by known guid", "('P1','a',0),('P2','b',0)", "('G1','Old name','P1')", "('G1','acme')",
       R"({"company":"Acme"})", R"({"company":"Acme","profile_id":"P1"})"},
      {"mapping to two numbers falls back", "('P1','a',0),('P2','b',0)", "('G1','Acme','P1'),('G2','Acme','P2')", "",
       R"({"company":"Acme"})", R"({"company":"Acme","profile_id":""})"},
      {"mapping to an archived number ignored", "('P1','a',0),('P2','b',1),('P3','c',0)", "('G1','Acme','P2')", "",
       R"({"company":"Acme"})", R"({"company":"Acme","profile_id":""})"},
      {"number already chosen", "('P1','a',0)", "", "", R"({"profile_id":"PX"})", R"({"profile_id":"PX"})"},
      {"invalid JSON left alone", "('P1','a',0)", "", "", "{not json", "{not json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto raw = RawAt(dir.File("app.db"), 9);
      std::string sql =
          "INSERT INTO profiles (id, label, archived, created_at, updated_at) SELECT column1, "
          "column2, column3, 't', 't' FROM (VALUES " +
          c.profiles + ")";
      ASSERT_TRUE(raw->Exec(sql));
      if (!c.maps.empty()) {
        ASSERT_TRUE(
            raw->Exec("INSERT INTO company_map (company_guid, company_name, profile_id, updated_at) "
                      "SELECT column1, column2, column3, 't' FROM (VALUES " +
                      c.maps + ")"));
      }
      if (!c.companies.empty()) {
        ASSERT_TRUE(
            raw->Exec("INSERT INTO companies (guid, name, first_seen, last_seen) SELECT column1, column2, "
                      "'t', 't' FROM (VALUES " +
                      c.companies + ")"));
      }
      ASSERT_TRUE(raw->Exec("INSERT INTO settings (key, value) VALUES ('reminders_config', ?)", {c.config}));
      ASSERT_TRUE(raw->Close());
    }
    auto db = MustOpen(dir.File("app.db"));
    ASSERT_TRUE(db);
    auto v = db->GetSetting(bg, "reminders_config");
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(**v, c.want);
  }
}

TEST(Migrate, BadNameAndFailingScript) {
  TempDir dir;
  auto raw = base::sqlite::DB::Open(dir.File("x.db"));
  ASSERT_TRUE(raw);
  auto r = migrate(bg, **raw, {{"001_a.sql", "CREATE TABLE a (x);"}, {"two_b.sql", "CREATE TABLE b (x);"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "bad migration name \"two_b.sql\"");

  r = migrate(bg, **raw,
              {{"001_a.sql", "CREATE TABLE a (x);"},
               {"002_b.sql", "CREATE TABLE b (x);\nINSERT INTO nowhere VALUES (1);"},
               {"003_c.sql", "CREATE TABLE c (x);"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "migration 002_b.sql: no such table: nowhere");
  auto v = (*raw)->QueryRow("SELECT MAX(version) FROM schema_migrations");
  EXPECT_EQ((*v)->Int(0), 1);
  auto b = (*raw)->QueryRow("SELECT count(*) FROM sqlite_master WHERE name IN ('b', 'c')");
  EXPECT_EQ((*b)->Int(0), 0);  // the failed script left nothing behind

  // The next run resumes after the highest recorded version.
  r = migrate(bg, **raw, {{"001_a.sql", "CREATE TABLE a (x);"}, {"002_b.sql", "CREATE TABLE b (x);"}});
  ASSERT_TRUE(r) << r.error().What();
  v = (*raw)->QueryRow("SELECT MAX(version) FROM schema_migrations");
  EXPECT_EQ((*v)->Int(0), 2);
}

// The replay guard's table: a nonce is refused until its expiry, at the expiry it is
// taken again, and expired rows are removed by later calls; the table lives in the
// file, so a new handle over it refuses the same nonce.
TEST(Nonces, RefusedUntilExpiryAcrossHandles) {
  TempDir dir;
  auto db = MustOpen(dir.File("app.db"));
  ASSERT_TRUE(db);
  const base::Time t0{std::chrono::seconds(1765800000)};
  const auto ttl = std::chrono::seconds(600);
  auto use = [&](DB& d, const std::string& nonce, base::Time now) {
    auto r = d.FirstNonceUse(bg, nonce, now, now + ttl);
    EXPECT_TRUE(r) << r.error().What();
    return r && *r;
  };
  EXPECT_TRUE(use(*db, "a", t0));
  EXPECT_FALSE(use(*db, "a", t0 + std::chrono::seconds(599)));
  EXPECT_TRUE(use(*db, "b", t0 + std::chrono::seconds(1)));
  ASSERT_TRUE(db->Close());

  db = MustOpen(dir.File("app.db"));
  ASSERT_TRUE(db);
  EXPECT_FALSE(use(*db, "a", t0 + std::chrono::milliseconds(599999)));
  EXPECT_TRUE(use(*db, "a", t0 + ttl));  // expired exactly now: a new first use
  EXPECT_FALSE(use(*db, "a", t0 + ttl + std::chrono::seconds(1)));
  // b expired at t0 + 601 s; a later call removes it.
  EXPECT_TRUE(use(*db, "c", t0 + ttl + std::chrono::seconds(2)));
  auto left = db->SQL().Query("SELECT nonce FROM api_nonces ORDER BY nonce");
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].Text(0), "a");
  EXPECT_EQ((*left)[1].Text(0), "c");
}

// SQLite's own files with their flushes to disk counted, while it lives.
class CountingVFS {
 public:
  int Syncs() const { return syncs_.load(); }

 private:
  std::atomic<int> syncs_{0};
  testenv::SyncHookVFS vfs_{"velqor-counting", [this](bool) { syncs_++; }};
};

// A signed request's nonce is kept by a commit that does not wait for a flush to
// disk (each signed read of the dashboard waited for one), and is kept all the same
// when the handle is closed and opened again; the commits after it flush as before.
TEST(Nonces, KeptWithoutAFlushAndStillKeptAcrossHandles) {
  TempDir dir;
  CountingVFS vfs;
  auto db = MustOpen(dir.File("app.db"));
  ASSERT_TRUE(db);
  const base::Time t0{std::chrono::seconds(1765800000)};
  int before = vfs.Syncs();
  for (int i = 0; i < 5; ++i) {
    auto r = db->FirstNonceUse(bg, "n" + std::to_string(i), t0, t0 + 600s);
    ASSERT_TRUE(r && *r);
  }
  EXPECT_EQ(vfs.Syncs(), before);
  ASSERT_TRUE(db->SetSetting(bg, "k", "v"));
  EXPECT_GT(vfs.Syncs(), before) << "a commit of other rows no longer flushes";
  ASSERT_TRUE(db->Close());
  db = MustOpen(dir.File("app.db"));
  ASSERT_TRUE(db);
  auto again = db->FirstNonceUse(bg, "n4", t0 + 1s, t0 + 601s);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// The nonces of requests that changed nothing wait for a batch: keeping one never
// waits for the writer (held here as a commit waiting for a slow flush holds it),
// the batch thread writes them once it is free, a nonce that takes the writer for
// itself takes what waits into its commit (less what has expired by then), and
// closing the handle writes what still waits. A new handle reads back the live ones.
TEST(Nonces, BatchedWithoutWaitingForTheWriter) {
  TempDir dir;
  auto db = MustOpen(dir.File("app.db"));
  ASSERT_TRUE(db);
  const base::Time t0{std::chrono::seconds(1765800000)};
  auto kept = [&](const std::string& nonce) {
    auto r = db->SQL().QueryRow("SELECT COUNT(*) FROM api_nonces WHERE nonce = ?", {nonce});
    return r && *r && (*r)->Int(0) == 1;
  };
  {
    auto hold = db->SQL().Hold();
    std::atomic<bool> returned{false};
    std::thread reader([&] {
      db->KeepNonceLater("read-1", t0, t0 + 600s);
      returned = true;
    });
    EXPECT_TRUE(testenv::WaitUntil([&] { return returned.load(); }));
    reader.join();
    EXPECT_FALSE(kept("read-1"));  // this thread holds the writer: nothing was written
  }
  EXPECT_TRUE(testenv::WaitUntil([&] { return kept("read-1"); })) << "the batch thread did not write it";

  // Waiting, then carried by a commit of a nonce of its own; one that has expired by
  // the latest use is not written.
  db->KeepNonceLater("read-2", t0 + 1s, t0 + 601s);
  db->KeepNonceLater("read-late", t0 - 700s, t0 - 100s);
  auto first = db->FirstNonceUse(bg, "change-1", t0 + 2s, t0 + 602s);
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(kept("read-2"));
  EXPECT_TRUE(kept("change-1"));
  EXPECT_FALSE(kept("read-late"));

  // Closed before the batch thread came round: written all the same.
  db->KeepNonceLater("read-3", t0 + 3s, t0 + 603s);
  ASSERT_TRUE(db->Close());
  db = MustOpen(dir.File("app.db"));
  ASSERT_TRUE(db);
  auto live = db->LiveNonces(bg, t0 + 600s);
  ASSERT_TRUE(live) << live.error().What();
  std::vector<std::string> names;
  for (const auto& [nonce, expires] : *live) names.push_back(nonce + " " + base::FormatDBTime(expires));
  EXPECT_EQ(names, (std::vector<std::string>{"read-3 2025-12-15T12:10:03.000Z", "change-1 2025-12-15T12:10:02.000Z",
                                             "read-2 2025-12-15T12:10:01.000Z"}));
  // Nothing waits, so nothing is written at the close.
  ASSERT_TRUE(db->WriteWaitingNonces());
  ASSERT_TRUE(db->Close());
}

// app.db holds customers' numbers and messages: it and its WAL files are readable by
// the service's account only, also when an older start left them open to all.
// (0600 here; on Windows a list of rights of their own for SYSTEM, Administrators and
// the service's account).
TEST(Open, DatabaseFilesAreKeptToTheOwner) {
  TempDir dir;
  auto kept = [&](const char* suffix) {
    auto r = platform::IsPrivate(dir.File("app.db") + suffix);
    return r ? *r : false;
  };
  {
    // Wine takes a file's rights but keeps none: there only the call is made.
    std::ofstream(dir.File("probe")) << "x";
    ASSERT_TRUE(platform::KeepPrivate(dir.File("probe")));
    auto r = platform::IsPrivate(dir.File("probe"));
    ASSERT_TRUE(r);
    if (!*r) GTEST_SKIP() << "this system does not keep the access rights it is given (Wine)";
  }
  // Made by an older start, with the rights anyone's new file gets.
  {
    auto old = base::sqlite::DB::Open(dir.File("app.db"));
    ASSERT_TRUE(old);
    ASSERT_TRUE((*old)->Close());
  }
  fs::permissions(dir.File("app.db"), fs::perms(0644));
  ASSERT_FALSE(kept(""));
  {
    auto db = MustOpen(dir.File("app.db"));
    ASSERT_TRUE(db);
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_TRUE(kept(suffix)) << suffix;
    ASSERT_TRUE(db->Close());
  }
  fs::permissions(dir.File("app.db"), fs::perms(0644));
  auto db = MustOpen(dir.File("app.db"));
  ASSERT_TRUE(db);
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_TRUE(kept(suffix)) << suffix;
}

TEST(Settings, GetSetAndTemplates) {
  TempDir dir;
  auto db = MustOpen(dir.File("app.db"));
  ASSERT_TRUE(db);
  auto v = db->GetSetting(bg, "default_isd");
  ASSERT_TRUE(v);
  EXPECT_FALSE(*v);
  ASSERT_TRUE(db->SetSetting(bg, "default_isd", "91"));
  ASSERT_TRUE(db->SetSetting(bg, "default_isd", "44"));
  ASSERT_TRUE(db->SetSetting(bg, "empty", ""));
  v = db->GetSetting(bg, "default_isd");
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, "44");
  v = db->GetSetting(bg, "empty");
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, "");

  auto t = db->GetTemplate(bg, "reminder");
  ASSERT_TRUE(t);
  EXPECT_FALSE(*t);
  ASSERT_TRUE(db->SQL().Exec("INSERT INTO templates VALUES ('reminder', 'Dear [Party]', 't')"));
  t = db->GetTemplate(bg, "reminder");
  ASSERT_TRUE(t && *t);
  EXPECT_EQ(**t, "Dear [Party]");

  auto [ctx, cancel] = base::WithCancel(bg);
  cancel();
  EXPECT_TRUE(db->SetSetting(ctx, "k", "v").error().Is(base::ErrCanceled));
  EXPECT_TRUE(db->GetSetting(ctx, "k").error().Is(base::ErrCanceled));
}

TEST(TimeText, FixedFormAndOrder) {
  base::Time t = base::Time(std::chrono::sys_days(std::chrono::year(2025) / 3 / 4)) + 5h + 6min + 7s + 891234us;
  EXPECT_EQ(base::FormatDBTime(t), "2025-03-04T05:06:07.891Z");
  EXPECT_EQ(base::ParseDBTime(base::FormatDBTime(t)), t - 234us);
  EXPECT_EQ(base::ParseDBTime(""), base::Time{});
  EXPECT_EQ(base::ParseDBTime("yesterday"), base::Time{});
  EXPECT_LT(base::FormatDBTime(t), base::FormatDBTime(t + 1ms));
  EXPECT_LT(base::FormatDBTime(t + 999ms), base::FormatDBTime(t + 1s));
}

}  // namespace
}  // namespace velqor::store
