// The number of queue rows per number and status, kept beside the queue. Counting
// them with a GROUP BY reads every row (and sorts them through a temporary file) on
// every dashboard read and every pass of the support-log watcher, which costs more
// with each row that waits.
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace velqor::store {

namespace {

// The table and its triggers are this connection's own (the temp schema): app.db's
// schema stays as its upgrade scripts made it. The triggers change the counts in the
// statement that inserts, deletes or changes the status of a row, so they commit and
// roll back with it.
constexpr char kCountsSchema[] = R"sql(
CREATE TEMP TABLE IF NOT EXISTS queue_counts (
  profile_id TEXT NOT NULL,
  status     TEXT NOT NULL,
  n          INTEGER NOT NULL,
  PRIMARY KEY (profile_id, status)
) WITHOUT ROWID;
CREATE TEMP TRIGGER IF NOT EXISTS queue_counts_insert AFTER INSERT ON queue BEGIN
  INSERT INTO queue_counts (profile_id, status, n) VALUES (NEW.profile_id, NEW.status, 1)
    ON CONFLICT DO UPDATE SET n = n + 1;
END;
CREATE TEMP TRIGGER IF NOT EXISTS queue_counts_delete AFTER DELETE ON queue BEGIN
  UPDATE queue_counts SET n = n - 1 WHERE profile_id = OLD.profile_id AND status = OLD.status;
END;
CREATE TEMP TRIGGER IF NOT EXISTS queue_counts_update AFTER UPDATE OF status, profile_id ON queue
  WHEN OLD.status IS NOT NEW.status OR OLD.profile_id IS NOT NEW.profile_id BEGIN
  UPDATE queue_counts SET n = n - 1 WHERE profile_id = OLD.profile_id AND status = OLD.status;
  INSERT INTO queue_counts (profile_id, status, n) VALUES (NEW.profile_id, NEW.status, 1)
    ON CONFLICT DO UPDATE SET n = n + 1;
END;
)sql";

}  // namespace

base::Status DB::countsFresh() {
  // Another connection's commit (another program on the same file) is not seen by
  // the triggers; the database's data version tells that one came, and the counts
  // are then taken again from the rows.
  auto hold = sql_->Hold();
  auto v = sql_->QueryRow("PRAGMA data_version");
  if (!v) return base::Fail(v.error());
  if (*v && (*v)->Int(0) == counts_version_) return base::Ok();
  int64_t version = -1;
  auto counted = sql_->Transaction([&](base::sqlite::Tx& tx) -> base::Status {
    if (auto r = tx.ExecScript(kCountsSchema); !r) return r;
    if (auto r = tx.Exec("DELETE FROM queue_counts"); !r) return base::Fail(r.error());
    if (auto r = tx.Exec("INSERT INTO queue_counts (profile_id, status, n) "
                         "SELECT profile_id, status, COUNT(*) FROM queue GROUP BY profile_id, status");
        !r) {
      return base::Fail(r.error());
    }
    // Read inside the transaction: the version of the rows just counted.
    auto now = tx.QueryRow("PRAGMA data_version");
    if (!now) return base::Fail(now.error());
    if (*now) version = (*now)->Int(0);
    return base::Ok();
  });
  // Only counts that were committed are fresh: after a failed commit the next read
  // counts again.
  if (counted) counts_version_ = version;
  return counted;
}

base::Result<std::map<std::string, std::map<std::string, int64_t>>> DB::StatsByProfile(const base::Context& ctx) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  auto hold = sql_->Hold();
  if (auto r = countsFresh(); !r) return base::Fail(r.error());
  auto rows = sql_->Query("SELECT profile_id, status, n FROM queue_counts WHERE n > 0");
  if (!rows) return base::Fail(rows.error());
  std::map<std::string, std::map<std::string, int64_t>> out;
  for (const auto& r : *rows) out[r.Text(0)][r.Text(1)] = r.Int(2);
  return out;
}

base::Result<std::map<std::string, int64_t>> DB::Stats(const base::Context& ctx) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  auto hold = sql_->Hold();
  if (auto r = countsFresh(); !r) return base::Fail(r.error());
  auto rows = sql_->Query("SELECT status, SUM(n) FROM queue_counts GROUP BY status HAVING SUM(n) > 0");
  if (!rows) return base::Fail(rows.error());
  std::map<std::string, int64_t> out;
  for (const auto& r : *rows) out[r.Text(0)] = r.Int(1);
  return out;
}

}  // namespace velqor::store
