// Number profiles and their message counts.
#include <algorithm>
#include <chrono>

#include "base/ulid.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace velqor::store {

namespace {

// Keeps the rows of the profiles table and works out how many messages each number has sent or
// failed. Each method first stops if its context has ended, then passes database errors on to its
// caller. Single lookups meet in one helper, and the profile reads share one column list because
// the row reader takes columns by position. Updates by id read zero changed rows as an unknown
// profile. The message counts join kept totals, kept daily sums and a few queue ranges into one
// map keyed by profile id.
const std::string kSelectProfile = std::string("SELECT ") + kProfileColumns + " FROM profiles ";

// The where text is joined into the SQL as it stands, so callers pass fixed text with placeholders
// and put their values in args. A query that succeeds without a row becomes ErrNotFound.
base::Result<Profile> oneProfile(base::sqlite::DB& sql, const std::string& where, const base::sqlite::Args& args) {
  auto r = sql.QueryRow(kSelectProfile + where, args);
  if (!r) return base::Fail(r.error());
  if (!*r) return base::Fail(ErrNotFound);
  return scanProfile(**r);
}

}  // namespace

base::Result<Profile> DB::CreateProfile(const base::Context& ctx, const std::string& label, base::Time now) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  std::string id = base::NewULID();
  std::string ts = base::FormatDBTime(now);
  auto r =
      sql_->Exec("INSERT INTO profiles (id, label, created_at, updated_at) VALUES (?, ?, ?, ?)", {id, label, ts, ts});
  if (!r) return base::Fail(r.error());
  notifyWatchers();  // a new number: the queue starts its worker
  // Read back under a background context: the row is already stored, so a caller's context ending
  // now must not turn the creation into an error. The read also picks up the columns the insert
  // left to the table.
  return GetProfile(base::Context::Background(), id);
}

// Finds archived profiles too, unlike ActiveProfile, which answers ErrNotFound for them.
base::Result<Profile> DB::GetProfile(const base::Context& ctx, const std::string& id) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  return oneProfile(*sql_, "WHERE id = ?", {id});
}

base::Result<Profile> DB::ActiveProfile(const base::Context& ctx, const std::string& id) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  return oneProfile(*sql_, "WHERE id = ? AND archived = 0", {id});
}

base::Result<std::vector<Profile>> DB::ListProfiles(const base::Context& ctx) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  auto rows = sql_->Read(kSelectProfile + "WHERE archived = 0 ORDER BY created_at, id");
  if (!rows) return base::Fail(rows.error());
  std::vector<Profile> out;
  for (const auto& r : *rows) out.push_back(scanProfile(r));
  return out;
}

base::Result<Profile> DB::OnlyProfile(const base::Context& ctx) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  // Two rows are enough to tell one profile from several, so the rest are never read.
  auto rows = sql_->Read(kSelectProfile + "WHERE archived = 0 ORDER BY created_at, id LIMIT 2");
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(ErrNoProfile);
  if (rows->size() > 1) return base::Fail(ErrSeveralProfiles);
  return scanProfile(rows->front());
}

base::Status DB::SetProfileState(const base::Context& ctx, const std::string& id, const std::string& state,
                                 const std::string& address, const std::string& phone, base::Time now) {
  if (auto c = checkCtx(ctx); !c) return c;
  std::string ts = base::FormatDBTime(now);
  // An empty address or phone keeps the stored one, so a disconnect or a refusal
  // keeps the link details.
  auto u = sql_->Exec(
      "UPDATE profiles SET state = ?, wa_jid = CASE WHEN ? = '' THEN wa_jid ELSE ? END, "
      "wa_phone = CASE WHEN ? = '' THEN wa_phone ELSE ? END, "
      "last_connected = CASE WHEN ? = 'connected' THEN ? ELSE last_connected END, updated_at = ? WHERE id = ?",
      {state, address, address, phone, phone, state, ts, ts, id});
  if (!u) return base::Fail(u.error());
  if (u->changes == 0) return base::Fail(ErrNotFound);
  notifyWatchers(id);  // a number back from a restriction may send again
  return base::Ok();
}

// Writes the empty texts directly, since SetProfileState takes an empty address or phone as "keep
// the stored one" and so cannot clear them.
base::Status DB::ClearProfileLink(const base::Context& ctx, const std::string& id, base::Time now) {
  if (auto c = checkCtx(ctx); !c) return c;
  auto u = sql_->Exec("UPDATE profiles SET state = 'unlinked', wa_jid = '', wa_phone = '', updated_at = ? WHERE id = ?",
                      {base::FormatDBTime(now), id});
  if (!u) return base::Fail(u.error());
  if (u->changes == 0) return base::Fail(ErrNotFound);
  return base::Ok();
}

base::Status DB::UpdateProfile(const base::Context& ctx, const std::string& id, const std::string& label,
                               base::Time now) {
  if (auto c = checkCtx(ctx); !c) return c;
  auto u = sql_->Exec("UPDATE profiles SET label = ?, updated_at = ? WHERE id = ? AND archived = 0",
                      {label, base::FormatDBTime(now), id});
  if (!u) return base::Fail(u.error());
  if (u->changes == 0) return base::Fail(ErrNotFound);
  return base::Ok();
}

namespace {
// Shared by PendingCount and ArchiveProfile, so the number shown as pending is the one that holds
// up archiving. Blocked rows count as well.
const char kPendingSQL[] =
    "SELECT COUNT(*) FROM queue WHERE profile_id = ? AND status IN ('queued', 'scheduled', 'sending', 'blocked')";
}

// An unknown id gives 0, not ErrNotFound, as no queue row matches it.
base::Result<int64_t> DB::PendingCount(const base::Context& ctx, const std::string& id) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  auto r = sql_->ReadRow(kPendingSQL, {id});
  if (!r) return base::Fail(r.error());
  return *r ? (*r)->Int(0) : 0;
}

base::Status DB::ArchiveProfile(const base::Context& ctx, const std::string& id, base::Time now) {
  if (auto c = checkCtx(ctx); !c) return c;
  // The count and the archiving form one transaction, so no row can be enqueued
  // for the number in between and be left behind with an archived number.
  auto tx = sql_->Begin(true);
  if (!tx) return base::Fail(tx.error());
  // Without this look an unknown id would count no pending rows, update nothing and still commit
  // as a success.
  auto p = tx->QueryRow("SELECT id FROM profiles WHERE id = ?", {id});
  if (!p) return base::Fail(p.error());
  if (!*p) return base::Fail(ErrNotFound);
  auto n = tx->QueryRow(kPendingSQL, {id});
  if (!n) return base::Fail(n.error());
  if (*n && (*n)->Int(0) > 0) return base::Fail(ErrProfileBusy);
  // The row stays, with its link details emptied, so GetProfile can still find it by id.
  auto u = tx->Exec(
      "UPDATE profiles SET archived = 1, state = 'unlinked', wa_jid = '', wa_phone = '', updated_at = ? WHERE id = ?",
      {base::FormatDBTime(now), id});
  if (!u) return base::Fail(u.error());
  return tx->Commit();
}

namespace {

// Each start is included and each end excluded, so neighbouring days or months share no instant.
struct Bounds {
  base::Time day_start, day_end, month_start, month_end;
};

Bounds calendarBounds(base::Time now, Zone zone) {
  using namespace std::chrono;
  if (zone == Zone::UTC) {
    auto day = floor<days>(now);
    year_month_day ymd{day};
    auto month_first = sys_days(ymd.year() / ymd.month() / 1);
    // Adding a month to a year and month carries into the year: December 2024 gives 1 January
    // 2025.
    auto next_month = sys_days((ymd.year() / ymd.month() + months(1)) / 1);
    return {base::Time(day), base::Time(day + days(1)), base::Time(month_first), base::Time(next_month)};
  }
  // The C library's zone rules normalise day 32 and month 13 to the next day / year.
  base::LocalParts p = base::ToLocal(now);
  return {base::FromLocal(p.year, p.month, p.day, 0, 0, 0), base::FromLocal(p.year, p.month, p.day + 1, 0, 0, 0),
          base::FromLocal(p.year, p.month, 1, 0, 0, 0), base::FromLocal(p.year, p.month + 1, 1, 0, 0, 0)};
}

}  // namespace

base::Result<std::map<std::string, Counts>> DB::MessageCounts(const base::Context& ctx, base::Time now, Zone zone) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  Bounds b = calendarBounds(now, zone);
  // The totals come from the counts kept per number and status, the month from the
  // sends kept per day: neither reads the rows.
  auto kept = StatsByProfile(ctx);
  if (!kept) return base::Fail(kept.error());
  std::map<std::string, Counts> out;
  for (const auto& [profile, statuses] : *kept) {
    // Creates the entry even when no status below matches, so a number with only queued rows
    // appears with zeros.
    Counts& c = out[profile];
    for (const auto& [status, n] : statuses) {
      if (status == StatusSent || status == StatusDelivered || status == StatusRead) c.SentTotal += n;
      if (status == StatusFailedFinal) c.FailedTotal += n;
    }
  }
  // Today: the sends of one day, through the index of send times.
  auto sent = [&](base::Time from, base::Time to, int64_t Counts::*field) -> base::Status {
    // An empty range costs no query; the month's ends rely on this when they fall on UTC
    // midnights.
    if (from >= to) return base::Ok();
    auto rows = sql_->Read(
        "SELECT profile_id, COUNT(*) FROM queue WHERE status IN ('sent', 'delivered', 'read') AND sent_at >= ? "
        "AND sent_at < ? GROUP BY profile_id",
        {base::FormatDBTime(from), base::FormatDBTime(to)});
    if (!rows) return base::Fail(rows.error());
    // Adds rather than assigns, because SentMonth is built up from several ranges.
    for (const auto& r : *rows) out[r.Text(0)].*field += r.Int(1);
    return base::Ok();
  };
  if (auto r = sent(b.day_start, b.day_end, &Counts::SentToday); !r) return base::Fail(r.error());
  // This month: its whole UTC days from the sends kept per day, and the hours at its
  // two ends that a local calendar cuts from a UTC day, through the index.
  using namespace std::chrono;
  // Rounds inwards to whole UTC days. At UTC+5:30, March 2025 runs from 28 February 18:30 to 31
  // March 18:30 UTC, so first is 1 March and last is 31 March, both at 00:00. The daily sums then
  // cover 1 to 30 March, leaving 5.5 hours before and 18.5 hours after for the index.
  auto first = base::Time(ceil<days>(b.month_start)), last = base::Time(floor<days>(b.month_end));
  // With no whole UTC day inside, the two end ranges could overlap and count a send twice, so one
  // query takes the full span.
  if (first >= last) {
    if (auto r = sent(b.month_start, b.month_end, &Counts::SentMonth); !r) return base::Fail(r.error());
    return out;
  }
  // The day key is the first ten characters of the time text. The day of last is excluded because
  // its hours are counted from the queue below.
  auto rows =
      sql_->Read("SELECT profile_id, SUM(n) FROM queue_sent_days WHERE day >= ? AND day < ? GROUP BY profile_id",
                 {base::FormatDBTime(first).substr(0, 10), base::FormatDBTime(last).substr(0, 10)});
  if (!rows) return base::Fail(rows.error());
  for (const auto& r : *rows) out[r.Text(0)].SentMonth += r.Int(1);
  if (auto r = sent(b.month_start, first, &Counts::SentMonth); !r) return base::Fail(r.error());
  if (auto r = sent(last, b.month_end, &Counts::SentMonth); !r) return base::Fail(r.error());
  return out;
}

}  // namespace velqor::store
