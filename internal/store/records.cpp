// Campaign, drop-file and reminder records.
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <tuple>

#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace velqor::store {

namespace {

// A campaign row followed by its four counts over the queue rows that carry it.
const char kSelectCampaign[] =
    "SELECT c.id, c.created_at, c.profile_id, c.text, c.file_name, c.file_path, c.total, c.status, c.stopped_at, "
    "COALESCE(SUM(CASE WHEN q.status IN ('sent', 'delivered', 'read') THEN 1 ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN q.status = 'failed_final' THEN 1 ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN q.status IN ('queued', 'scheduled', 'sending', 'blocked') THEN 1 ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN q.status = 'cancelled' THEN 1 ELSE 0 END), 0) "
    "FROM campaigns c LEFT JOIN queue q ON q.source = 'campaign' AND q.source_ref = c.id ";

Campaign scanCampaign(const base::sqlite::Row& r) {
  Campaign c;
  c.ID = r.Text(0);
  c.CreatedAt = base::ParseDBTime(r.Text(1));
  c.ProfileID = r.Text(2);
  c.Text = r.Text(3);
  c.FileName = r.Text(4);
  c.FilePath = r.Text(5);
  c.Total = r.Int(6);
  c.Status = r.Text(7);
  c.StoppedAt = base::ParseDBTime(r.Text(8));
  c.Sent = r.Int(9);
  c.Failed = r.Int(10);
  c.Waiting = r.Int(11);
  c.Cancelled = r.Int(12);
  return c;
}

// A running campaign with nothing left waiting is finished from its first read on.
void settle(base::sqlite::DB& sql, Campaign& c) {
  if (c.Status != "running" || c.Waiting != 0) return;
  auto u = sql.Exec("UPDATE campaigns SET status = 'finished' WHERE id = ? AND status = 'running'", {c.ID});
  if (u && u->changes > 0) c.Status = "finished";
}

const char kWaiting[] = "('queued', 'scheduled', 'sending', 'blocked')";

}  // namespace

namespace {

// The settings row that ties a start key to the campaign it started.
std::string startKeySetting(const std::string& start_key) { return "campaign.start." + start_key; }

}  // namespace

// Not a time: as text it sorts after every time, so a row that has it is never due,
// and it reads as no time at all (the zero time) wherever a row's next attempt is read.
const char kStagedAt[] = "staged";

namespace {

// A queue row put in as insertItem does, but not due until its campaign starts.
const std::string kInsertStagedSQL = [] {
  std::string sql = kInsertItemSQL;
  sql.replace(sql.find(", created_at, updated_at)"), 25, ", created_at, updated_at, next_attempt_at)");
  sql.replace(sql.rfind("?)"), 2, "?, ?)");
  return sql;
}();

}  // namespace

base::Result<bool> dropStaged(base::sqlite::DB& sql, const base::Context& ctx, const std::string& campaign_id,
                              int64_t& removed) {
  while (true) {
    if (ctx.Done()) return false;
    // Each row deleted also looks up its attempts (through their own index), so a
    // batch costs the same however long the history is.
    auto d = sql.Exec(
        "DELETE FROM queue WHERE rowid IN (SELECT rowid FROM queue WHERE source = 'campaign' AND source_ref = ? "
        "AND status = 'queued' AND next_attempt_at = ? LIMIT ?)",
        {campaign_id, kStagedAt, static_cast<int64_t>(kCampaignBatch)});
    if (!d) return base::Fail(d.error());
    removed += d->changes;
    if (d->changes < static_cast<int64_t>(kCampaignBatch)) return true;
    // The lock is not fair: without a pause the next batch would take it again at
    // once, ahead of the sends and receipts waiting for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

const char kAbandonedStagedSQL[] =
    "SELECT DISTINCT source_ref FROM queue WHERE profile_id = ? AND status = 'queued' AND next_attempt_at = ? "
    "AND source = 'campaign' AND NOT EXISTS (SELECT 1 FROM campaigns c WHERE c.id = queue.source_ref)";

base::Result<std::set<std::string>> abandonedStaged(base::sqlite::DB& sql) {
  std::set<std::string> out;
  // Number by number, so the look-up is the due-rows index's.
  auto numbers = sql.Query("SELECT id FROM profiles");
  if (!numbers) return base::Fail(numbers.error());
  for (const auto& n : *numbers) {
    auto ids = sql.Query(kAbandonedStagedSQL, {n.Text(0), kStagedAt});
    if (!ids) return base::Fail(ids.error());
    for (const auto& r : *ids) out.insert(r.Text(0));
  }
  return out;
}

void DB::abandoned(const std::string& campaign_id) {
  base::MutexLock g(abandoned_mu_);
  abandoned_.insert(campaign_id);
}

base::Result<int64_t> DB::DropAbandonedStaged(const base::Context& ctx) {
  std::set<std::string> ids;
  {
    base::MutexLock g(abandoned_mu_);
    ids = abandoned_;
  }
  int64_t removed = 0;
  for (const auto& id : ids) {
    auto gone = dropStaged(*sql_, ctx, id, removed);
    if (!gone) return base::Fail(gone.error());
    if (!*gone) break;  // ctx ended
    base::MutexLock g(abandoned_mu_);
    abandoned_.erase(id);
  }
  return removed;
}

base::Result<Campaign> DB::StartCampaign(const base::Context& ctx, std::vector<NewItem> items, base::Time now,
                                         const Campaign& campaign, const std::string& start_key) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  // Thousands of rows in one transaction would hold the writer (every send, receipt
  // and signed request) for a long moment. The rows go in instead a batch per
  // transaction, staged: queued but due only at a time that never comes, so no
  // worker takes any of them; one short transaction then records the campaign and
  // makes all its rows due at once. A start that fails removes what it staged; what
  // one cut short by a stop or a crash staged is removed by DropAbandonedStaged.
  std::vector<base::sqlite::Args> rows;
  rows.reserve(items.size());
  for (auto& it : items) {
    it.Source = SourceCampaign;
    it.SourceRef = campaign.ID;
    rows.push_back(insertItemArgs(base::NewULID(), now, it));
    rows.back().emplace_back(kStagedAt);
  }
  // A start that fails removes what it staged, unless it was stopped: then the stop
  // must not wait for that, and the rows, never due, go with the next clean-up.
  auto undo = [&](base::Error e) -> base::Result<Campaign> {
    int64_t removed = 0;
    auto gone = dropStaged(*sql_, ctx, campaign.ID, removed);
    if (!gone || !*gone) abandoned(campaign.ID);
    return base::Fail(std::move(e));
  };
  for (size_t from = 0; from < rows.size(); from += kCampaignBatch) {
    if (auto c = checkCtx(ctx); !c) return undo(c.error());
    auto st = sql_->Transaction([&](base::sqlite::Tx& tx) -> base::Status {
      for (size_t i = from; i < std::min(rows.size(), from + kCampaignBatch); ++i) {
        auto r = tx.Exec(kInsertStagedSQL, rows[i]);
        if (!r) return base::Fail(r.error());
      }
      return base::Ok();
    });
    if (!st) return undo(st.error());
    // The lock is not fair: without a pause the next batch would take it again at
    // once, ahead of the sends and receipts waiting for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    auto tx = sql_->Begin(true);
    if (!tx) return undo(tx.error());
    // The staged rows are removed once this transaction has rolled back.
    auto fail = [&](base::Error e) {
      (void)tx->Rollback();
      return undo(std::move(e));
    };
    auto ins = tx->Exec(
        "INSERT INTO campaigns (id, created_at, profile_id, text, file_name, file_path, total, status) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, 'running')",
        {campaign.ID, base::FormatDBTime(now), campaign.ProfileID, campaign.Text, campaign.FileName, campaign.FilePath,
         static_cast<int64_t>(items.size())});
    if (!ins) return fail(ins.error());
    if (!start_key.empty()) {
      // A plain insert: a key that is taken fails the start.
      auto key = tx->Exec("INSERT INTO settings (key, value) VALUES (?, ?)", {startKeySetting(start_key), campaign.ID});
      if (!key) return fail(key.error());
    }
    auto due = tx->Exec(
        "UPDATE queue SET next_attempt_at = '' WHERE source = 'campaign' AND source_ref = ? AND status = 'queued' "
        "AND next_attempt_at = ?",
        {campaign.ID, kStagedAt});
    if (!due) return fail(due.error());
    if (auto c = tx->Commit(); !c) return fail(c.error());
    std::set<std::string> numbers;
    for (const auto& it : items) numbers.insert(it.ProfileID);
    for (const auto& n : numbers) notifyWatchers(n);
  }
  auto got = GetCampaign(base::Context::Background(), campaign.ID);
  if (got) return got;
  // Everything is stored; a failed read-back must not look like a start that stored
  // nothing, so the campaign is answered as it was written.
  Campaign c = campaign;
  c.CreatedAt = base::ParseDBTime(base::FormatDBTime(now));
  c.Status = "running";
  c.StoppedAt = base::Time{};
  c.Total = static_cast<int64_t>(items.size());
  c.Waiting = c.Total;
  c.Sent = c.Failed = c.Cancelled = 0;
  return c;
}

base::Result<std::optional<Campaign>> DB::StartedCampaign(const base::Context& ctx, const std::string& start_key) {
  auto id = GetSetting(ctx, startKeySetting(start_key));
  if (!id) return base::Fail(id.error());
  if (!*id) return std::optional<Campaign>();
  auto c = GetCampaign(ctx, **id);
  if (!c) {
    if (c.error().Is(ErrNotFound)) return std::optional<Campaign>();
    return base::Fail(c.error());
  }
  return std::optional<Campaign>(std::move(*c));
}

base::Result<Campaign> DB::GetCampaign(const base::Context& ctx, const std::string& id) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  auto r = sql_->ReadRow(std::string(kSelectCampaign) + "WHERE c.id = ? GROUP BY c.id", {id});
  if (!r) return base::Fail(r.error());
  if (!*r) return base::Fail(ErrNotFound);
  Campaign c = scanCampaign(**r);
  settle(*sql_, c);
  return c;
}

base::Result<std::vector<Campaign>> DB::ListCampaigns(const base::Context& ctx, int limit) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  if (limit < 1 || limit > 500) limit = 100;
  auto rows =
      sql_->Read(std::string(kSelectCampaign) + "GROUP BY c.id ORDER BY c.created_at DESC, c.id DESC LIMIT ?", {limit});
  if (!rows) return base::Fail(rows.error());
  std::vector<Campaign> out;
  for (const auto& r : *rows) out.push_back(scanCampaign(r));
  for (auto& c : out) settle(*sql_, c);
  return out;
}

base::Result<Campaign> DB::StopCampaign(const base::Context& ctx, const std::string& id, base::Time now) {
  auto c = GetCampaign(ctx, id);
  if (!c) return c;
  if (c->Status == "stopped") return c;
  if (c->Status == "finished") return base::Fail(ErrCampaignFinished);
  {
    std::string ts = base::FormatDBTime(now);
    auto tx = sql_->Begin(true);
    if (!tx) return base::Fail(tx.error());
    auto u = tx->Exec(
        "UPDATE queue SET status = 'cancelled', updated_at = ? WHERE source = 'campaign' AND source_ref = ? AND "
        "status IN ('queued', 'scheduled', 'blocked')",
        {ts, id});
    if (!u) return base::Fail(u.error());
    auto s = tx->Exec("UPDATE campaigns SET status = 'stopped', stopped_at = ? WHERE id = ?", {ts, id});
    if (!s) return base::Fail(s.error());
    if (auto r = tx->Commit(); !r) return base::Fail(r.error());
  }
  return GetCampaign(ctx, id);
}

// ---- drop folder

base::Result<Profile> DB::FindProfileByPhone(const base::Context& ctx, const std::string& phone) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  auto r = sql_->ReadRow(std::string("SELECT ") + kProfileColumns +
                             " FROM profiles WHERE archived = 0 AND wa_phone <> '' AND wa_phone = ? "
                             "ORDER BY created_at, id LIMIT 1",
                         {phone});
  if (!r) return base::Fail(r.error());
  if (!*r) return base::Fail(ErrNotFound);
  return scanProfile(**r);
}

base::Result<std::set<std::string>> DB::ReferencedFiles(const base::Context& ctx) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  auto rows =
      sql_->Read(std::string("SELECT DISTINCT file_path FROM queue WHERE file_path <> '' AND status IN ") + kWaiting);
  if (!rows) return base::Fail(rows.error());
  std::set<std::string> out;
  for (const auto& r : *rows) out.insert(r.Text(0));
  return out;
}

base::Status DB::AddDropFile(const base::Context& ctx, base::Time now, const DropFile& f) {
  if (auto c = checkCtx(ctx); !c) return c;
  auto r = sql_->Exec(
      "INSERT INTO drop_files (name, received_at, status, message, sender, company, profile_id, items, warning) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {f.Name, base::FormatDBTime(now), f.Status, f.Message, f.Sender, f.Company, f.ProfileID, f.Items, f.Warning});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<std::vector<DropFile>> DB::ListDropFiles(const base::Context& ctx, int limit) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  auto rows = sql_->Read(
      "SELECT id, name, status, message, sender, company, profile_id, warning, items, received_at FROM drop_files "
      "ORDER BY id DESC LIMIT ?",
      {limit});
  if (!rows) return base::Fail(rows.error());
  std::vector<DropFile> out;
  for (const auto& r : *rows) {
    DropFile f;
    f.ID = r.Int(0);
    f.Name = r.Text(1);
    f.Status = r.Text(2);
    f.Message = r.Text(3);
    f.Sender = r.Text(4);
    f.Company = r.Text(5);
    f.ProfileID = r.Text(6);
    f.Warning = r.Text(7);
    f.Items = r.Int(8);
    f.ReceivedAt = base::ParseDBTime(r.Text(9));
    out.push_back(std::move(f));
  }
  return out;
}

base::Result<std::map<std::string, std::map<std::string, int64_t>>> DB::DropMessageStatuses(
    const base::Context& ctx, const std::vector<std::string>& refs) {
  std::map<std::string, std::map<std::string, int64_t>> out;
  if (refs.empty()) return out;
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  // References are looked up in chunks to stay far below SQLite's parameter limit;
  // a key belongs to one reference, so chunks never split a key's rows.
  constexpr size_t kChunk = 500;
  for (size_t start = 0; start < refs.size(); start += kChunk) {
    size_t end = std::min(refs.size(), start + kChunk);
    std::string sql =
        "SELECT source_ref, recipient, file_path, status FROM queue WHERE source = 'drop' AND source_ref IN (";
    base::sqlite::Args args;
    for (size_t i = start; i < end; ++i) {
      sql += i == start ? "?" : ", ?";
      args.emplace_back(refs[i]);
    }
    sql += ") ORDER BY created_at, id";
    auto rows = sql_->Read(sql, args);
    if (!rows) return base::Fail(rows.error());
    // The last row of each (reference, recipient, file) is its newest: a resent
    // message counts once, with the status of its latest row.
    std::map<std::tuple<std::string, std::string, std::string>, std::string> last;
    for (const auto& r : *rows) last[{r.Text(0), r.Text(1), r.Text(2)}] = r.Text(3);
    for (const auto& [k, status] : last) out[std::get<0>(k)][status]++;
  }
  return out;
}

base::Status DB::PruneDropFiles(const base::Context& ctx, base::Time before) {
  if (auto c = checkCtx(ctx); !c) return c;
  auto r = sql_->Exec("DELETE FROM drop_files WHERE received_at < ?", {base::FormatDBTime(before)});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// ---- reminders

base::Status DB::AddReminder(const base::Context& ctx, base::Time now, const Reminder& m) {
  if (auto c = checkCtx(ctx); !c) return c;
  return insertReminder(*sql_, now, m);
}

base::Result<base::Time> DB::LastReminder(const base::Context& ctx, const std::string& company,
                                          const std::string& party) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  auto r = sql_->ReadRow("SELECT MAX(at) FROM reminder_history WHERE company = ? AND party = ? COLLATE NOCASE",
                         {company, party});
  if (!r) return base::Fail(r.error());
  if (!*r || (*r)->IsNull(0)) return base::Time{};
  return base::ParseDBTime((*r)->Text(0));
}

base::Result<std::vector<Reminder>> DB::ListReminders(const base::Context& ctx, int limit) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  auto rows = sql_->Read(
      "SELECT r.id, r.company, r.party, r.mobile, r.amount, r.bills, r.at, r.queue_id, COALESCE(q.status, '') "
      "FROM reminder_history r LEFT JOIN queue q ON q.id = r.queue_id ORDER BY r.id DESC LIMIT ?",
      {limit});
  if (!rows) return base::Fail(rows.error());
  std::vector<Reminder> out;
  for (const auto& r : *rows) {
    Reminder m;
    m.ID = r.Int(0);
    m.Company = r.Text(1);
    m.Party = r.Text(2);
    m.Mobile = r.Text(3);
    m.Amount = r.Text(4);
    m.Bills = r.Int(5);
    m.At = base::ParseDBTime(r.Text(6));
    m.QueueID = r.Text(7);
    m.Status = r.Text(8);
    out.push_back(std::move(m));
  }
  return out;
}

base::Result<int64_t> DB::CancelQueuedReminders(const base::Context& ctx, base::Time now) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  auto u = sql_->Exec(
      "UPDATE queue SET status = 'cancelled', updated_at = ? WHERE source = 'reminder' AND status IN ('queued', "
      "'scheduled', 'blocked')",
      {base::FormatDBTime(now)});
  if (!u) return base::Fail(u.error());
  return u->changes;
}

base::Status DB::PruneReminders(const base::Context& ctx, base::Time before) {
  if (auto c = checkCtx(ctx); !c) return c;
  auto r = sql_->Exec("DELETE FROM reminder_history WHERE at < ?", {base::FormatDBTime(before)});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace velqor::store
