// The number of queue rows per number and status. Counting them with a GROUP BY reads
// every row (and sorts them through a temporary file) on every dashboard read and
// every pass of the support-log watcher, which costs more with each row that waits;
// the queue_counts table keeps them instead, changed by the queue's triggers in the
// statements that change the rows (see the upgrade scripts), and read on a read
// connection, so the counts never wait for a write.
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace velqor::store {

base::Result<std::map<std::string, std::map<std::string, int64_t>>> DB::StatsByProfile(const base::Context& ctx) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  auto rows = sql_->Read("SELECT profile_id, status, n FROM queue_counts WHERE n > 0");
  if (!rows) return base::Fail(rows.error());
  std::map<std::string, std::map<std::string, int64_t>> out;
  for (const auto& r : *rows) out[r.Text(0)][r.Text(1)] = r.Int(2);
  return out;
}

base::Result<std::map<std::string, int64_t>> DB::Stats(const base::Context& ctx) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  auto rows = sql_->Read("SELECT status, SUM(n) FROM queue_counts GROUP BY status HAVING SUM(n) > 0");
  if (!rows) return base::Fail(rows.error());
  std::map<std::string, int64_t> out;
  for (const auto& r : *rows) out[r.Text(0)] = r.Int(1);
  return out;
}

}  // namespace velqor::store
