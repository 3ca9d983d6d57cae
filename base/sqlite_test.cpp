#include "base/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <latch>
#include <mutex>
#include <thread>
#include "testing/testenv/testenv.h"

#include "base/diskfull.h"

namespace base::sqlite {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("velqor-sqlite-" + std::to_string(testenv::Pid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto db = DB::Open((dir_ / "t.db").string());
    ASSERT_TRUE(db) << db.error().What();
    db_ = *db;
    ASSERT_TRUE(db_->ExecScript("CREATE TABLE kv (k TEXT PRIMARY KEY, v TEXT NOT NULL, n INTEGER);"));
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::shared_ptr<DB> db_;
};

TEST_F(SqliteTest, PositionalParametersAndRows) {
  ASSERT_TRUE(db_->Exec("INSERT INTO kv (k, v, n) VALUES (?, ?, ?)", {"a", "x", 1}));
  ASSERT_TRUE(db_->Exec("INSERT INTO kv (k, v, n) VALUES (?, ?, ?)", {"b", "y", nullptr}));
  auto rows = db_->Query("SELECT k, v, n FROM kv ORDER BY k");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Text(1), "x");
  EXPECT_EQ((*rows)[0].Int(2), 1);
  EXPECT_TRUE((*rows)[1].IsNull(2));
  auto none = db_->QueryRow("SELECT v FROM kv WHERE k = ?", {"zzz"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto res = db_->Exec("UPDATE kv SET n = 5");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->changes, 2);
  // Wrong parameter counts and bad SQL are errors, not crashes.
  EXPECT_FALSE(db_->Exec("INSERT INTO kv (k, v) VALUES (?, ?)", {"only one"}));
  auto bad = db_->Query("SELECT nope FROM kv");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "no such column: nope");
}

TEST_F(SqliteTest, UniqueViolationIsRecognised) {
  ASSERT_TRUE(db_->Exec("INSERT INTO kv (k, v) VALUES ('a', 'x')"));
  auto dup = db_->Exec("INSERT INTO kv (k, v) VALUES ('a', 'y')");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueViolation(dup.error()));
  EXPECT_FALSE(IsUniqueViolation(Error("other")));
}

// The database at its page limit stands for a full disk: the refusal is told apart
// from other failures, by a single statement, a script and a commit alike, and the
// rows already stored stay readable.
TEST_F(SqliteTest, AFullDiskIsRecognised) {
  ASSERT_TRUE(db_->Exec("INSERT INTO kv (k, v) VALUES ('kept', 'x')"));
  auto pages = db_->QueryRow("PRAGMA page_count");
  ASSERT_TRUE(pages && *pages);
  ASSERT_TRUE(db_->ExecScript("PRAGMA max_page_count = " + std::to_string((*pages)->Int(0)) + ";"));
  const std::string big(size_t{64} * 1024, 'y');
  auto one = db_->Exec("INSERT INTO kv (k, v) VALUES ('big', ?)", {big});
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().Is(ErrDiskFull)) << one.error().What();
  EXPECT_NE(one.error().As<SqliteError>(), nullptr);
  auto script = db_->ExecScript("INSERT INTO kv (k, v) VALUES ('big2', '" + big + "');");
  ASSERT_FALSE(script);
  EXPECT_TRUE(script.error().Is(ErrDiskFull)) << script.error().What();
  auto tx = db_->Transaction([&](Tx& t) -> Status {
    auto r = t.Exec("INSERT INTO kv (k, v) VALUES ('big3', ?)", {big});
    if (!r) return Fail(r.error());
    return Ok();
  });
  ASSERT_FALSE(tx);
  EXPECT_TRUE(tx.error().Is(ErrDiskFull)) << tx.error().What();
  auto dup = db_->Exec("INSERT INTO kv (k, v) VALUES ('kept', 'z')");
  ASSERT_FALSE(dup);
  EXPECT_FALSE(dup.error().Is(ErrDiskFull));
  auto kept = db_->QueryRow("SELECT v FROM kv WHERE k = 'kept'");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->Text(0), "x");
}

TEST_F(SqliteTest, TransactionsCommitRollBackAndHoldTheConnection) {
  auto st = db_->Transaction([](Tx& tx) -> Status {
    if (auto r = tx.Exec("INSERT INTO kv (k, v) VALUES ('a', '1')"); !r) return Fail(r.error());
    return Fail(Error("stop"));
  });
  EXPECT_FALSE(st);
  EXPECT_FALSE((*db_->QueryRow("SELECT v FROM kv WHERE k='a'")).has_value());

  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO kv (k, v) VALUES ('b', '1')"));
  // Another thread's statement waits until the transaction ends, then sees what it
  // left: the row as changed after that thread had started, never an earlier state.
  std::optional<std::string> seen;
  std::atomic<bool> answered{false};
  std::latch started(1);
  std::thread other([&] {
    started.count_down();
    auto r = db_->QueryRow("SELECT v FROM kv WHERE k='b'");
    if (r && r->has_value()) seen = (*r)->Text(0);
    answered = true;
  });
  started.wait();
  EXPECT_TRUE(tx->Exec("UPDATE kv SET v = '2' WHERE k = 'b'"));
  EXPECT_FALSE(answered.load());
  EXPECT_TRUE(tx->Commit());
  other.join();
  EXPECT_EQ(seen, "2");
  EXPECT_FALSE(tx->Commit());
}

TEST_F(SqliteTest, ReadsRunBesideTheWriterAndSeeWhatWasCommitted) {
  Options opts;
  opts.readers = 2;
  auto opened = DB::Open((dir_ / "t.db").string(), opts);
  ASSERT_TRUE(opened) << opened.error().What();
  auto db = *opened;
  db_.reset();  // the only connection left to the file is this one's
  ASSERT_TRUE(db->Exec("INSERT INTO kv (k, v) VALUES ('a', '1')"));
  std::vector<std::string> traced;
  std::mutex traced_mu;
  db->Trace([&](const std::string& sql) {
    std::lock_guard<std::mutex> g(traced_mu);
    traced.push_back(sql);
  });
  // A read right after a commit sees it.
  auto r = db->ReadRow("SELECT v FROM kv WHERE k = ?", {"a"});
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().What());
  EXPECT_EQ((*r)->Text(0), "1");

  auto tx = db->Begin(true);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("UPDATE kv SET v = '2' WHERE k = 'a'"));
  // The transaction's own thread reads its uncommitted write; another thread is not
  // held up by the open transaction and sees the last commit.
  auto own = db->ReadRow("SELECT v FROM kv WHERE k = 'a'");
  ASSERT_TRUE(own && *own);
  EXPECT_EQ((*own)->Text(0), "2");
  std::string other_saw;
  std::thread other([&] {
    auto o = db->Read("SELECT v FROM kv WHERE k = 'a'");
    if (o && o->size() == 1) other_saw = (*o)[0].Text(0);
    int n = 0;
    (void)db->ReadEach("SELECT v FROM kv", {}, [&](const Cursor&) -> Status {
      ++n;
      return Ok();
    });
    if (n != 1) other_saw += " rows " + std::to_string(n);
  });
  other.join();  // would wait forever if reads waited for the writer
  EXPECT_EQ(other_saw, "1");
  ASSERT_TRUE(tx->Commit());
  auto after = db->ReadRow("SELECT v FROM kv WHERE k = 'a'");
  EXPECT_EQ((*after)->Text(0), "2");
  db->Trace({});
  {
    std::lock_guard<std::mutex> g(traced_mu);
    EXPECT_NE(std::find(traced.begin(), traced.end(), "SELECT v FROM kv WHERE k = 'a'"), traced.end());
  }
  // The handle's own checkpoints copy the WAL back into the file off the writer once
  // it has grown past SQLite's checkpoint size, so it is used again from its start
  // instead of growing with every write (this run writes some 25 MB of pages). When
  // the checkpointer falls behind, as on a machine whose every core is busy, the
  // writer copies it itself, so the bound holds however the threads are scheduled.
  std::string big(4000, 'x');
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(db->Exec("INSERT OR REPLACE INTO kv (k, v) VALUES (?, ?)", {std::to_string(i % 50), big}));
    if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LT(std::filesystem::file_size(dir_ / "t.db-wal"), 16u << 20);
  auto n = db->ReadRow("SELECT COUNT(*) FROM kv");
  EXPECT_EQ((*n)->Int(0), 51);
  // Closing closes the readers first, so the WAL is folded into the file.
  ASSERT_TRUE(db->Close());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "t.db-wal"));
  EXPECT_FALSE(db->ReadRow("SELECT 1"));
}

TEST_F(SqliteTest, ConnectionSettings) {
  auto wal = db_->QueryRow("PRAGMA journal_mode");
  EXPECT_EQ((*wal)->Text(0), "wal");
  auto fk = db_->QueryRow("PRAGMA foreign_keys");
  EXPECT_EQ((*fk)->Int(0), 1);
  auto bt = db_->QueryRow("PRAGMA busy_timeout");
  EXPECT_EQ((*bt)->Int(0), 5000);
  // A file that is not a database fails to open with SQLite's reason.
  std::FILE* f = std::fopen((dir_ / "junk.db").string().c_str(), "w");
  std::fputs("this is not a database, just some text that is long enough to be a header...", f);
  std::fclose(f);
  auto junk = DB::Open((dir_ / "junk.db").string());
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().What(), "file is not a database");
}

// A statement's temporary b-tree (an IN list of three values on an indexed column
// is looked up through one) takes its page cache page by page, not as a block of
// pages each time the statement runs: that block, fresh memory every time, cost
// each receipt and each dashboard count more than its query.
TEST_F(SqliteTest, AStatementsTemporaryIndexTakesNoBlockOfPages) {
  ASSERT_TRUE(db_->ExecScript("CREATE INDEX kv_v ON kv(v);"));
  ASSERT_TRUE(
      db_->Exec("WITH RECURSIVE i(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM i WHERE x < 99) "
                "INSERT INTO kv (k, v) SELECT 'k' || x, x % 5 FROM i"));
  const std::string sql = "SELECT count(*) FROM kv WHERE v IN ('1', '2', '3')";
  auto program = db_->Query("EXPLAIN " + sql);
  ASSERT_TRUE(program);
  EXPECT_TRUE(std::any_of(program->begin(), program->end(), [](const Row& r) { return r.Text(1) == "OpenEphemeral"; }))
      << "the list is no longer looked up through a temporary index: the case shows nothing";
  ASSERT_TRUE(db_->QueryRow(sql));  // prepared
  sqlite3_int64 last = 0, largest = 0;
  sqlite3_status64(SQLITE_STATUS_MALLOC_SIZE, &last, &largest, 1);
  for (int i = 0; i < 3; ++i) {
    auto n = db_->QueryRow(sql);
    ASSERT_TRUE(n && *n);
    EXPECT_EQ((*n)->Int(0), 60);
  }
  sqlite3_status64(SQLITE_STATUS_MALLOC_SIZE, &last, &largest, 0);
  ASSERT_GT(largest, 4096) << "SQLite keeps no memory statistics, or allocated no page";
  // One page and its header, not the block of 20 (about 86 KB).
  EXPECT_LT(largest, 16 * 1024);
}

}  // namespace
}  // namespace base::sqlite
