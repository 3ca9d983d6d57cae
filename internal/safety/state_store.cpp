/*
 * Reads and writes the database rows behind send pacing: the pause state of each profile, the log
 * of sends, the list of invalid numbers, per-profile settings, and the queue items being claimed
 * or put off. Each function checks the context first, then returns database errors to the caller.
 * Times are stored as text that sorts in time order, which is why the queries can compare them
 * directly. A lookup that finds nothing is a normal result, not an error. Changes to the pause
 * state or the settings also wake the profile's watchers, after the write has succeeded.
 */
#include "internal/safety/state_store.h"

#include <algorithm>

#include "internal/store/internal.h"

namespace velqor::store {

// A profile with no saved row gets a default state carrying only its id, so callers needn't create
// one before the first SaveSafety.
base::Result<SafetyState> GetSafety(DB& db, const base::Context& ctx, const std::string& id) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  auto r = db.SQL().QueryRow(
      "SELECT paused, pause_reason, paused_at, failures, next_send_at, since_long, long_after "
      "FROM safety_state WHERE profile_id = ?",
      {id});
  if (!r) return base::Fail(r.error());
  SafetyState st;
  st.ProfileID = id;
  // The outer result carries a query error and the inner optional tells whether a row was found,
  // hence the two separate checks.
  if (!*r) return st;
  const auto& row = **r;
  st.Paused = row.Int(0) == 1;
  st.PauseReason = row.Text(1);
  st.PausedAt = base::ParseDBTime(row.Text(2));
  st.Failures = row.Int(3);
  st.NextSendAt = base::ParseDBTime(row.Text(4));
  st.SinceLong = row.Int(5);
  st.LongAfter = row.Int(6);
  return st;
}

// Inserts the row or overwrites every column of the existing one. Start from what GetSafety
// returned and change that, since a field left at its default replaces the stored value.
base::Status SaveSafety(DB& db, const base::Context& ctx, const SafetyState& st) {
  if (auto c = checkCtx(ctx); !c) return c;
  auto r = db.SQL().Exec(
      "INSERT INTO safety_state (profile_id, paused, pause_reason, paused_at, failures, next_send_at, since_long, "
      "long_after) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(profile_id) DO UPDATE SET paused = excluded.paused, "
      "pause_reason = excluded.pause_reason, paused_at = excluded.paused_at, failures = excluded.failures, "
      "next_send_at = excluded.next_send_at, since_long = excluded.since_long, long_after = excluded.long_after",
      {st.ProfileID, st.Paused ? 1 : 0, st.PauseReason, base::FormatDBTime(st.PausedAt), st.Failures,
       base::FormatDBTime(st.NextSendAt), st.SinceLong, st.LongAfter});
  if (!r) return base::Fail(r.error());
  db.notifyWatchers(st.ProfileID);  // a pause lifted, or the next send's time moved
  return base::Ok();
}

// Adds one row per call, with no check for duplicates. These rows are what the counting functions,
// LastSendTo and FirstSendSince work from, so a send not logged here doesn't count towards them.
base::Status LogSend(DB& db, const base::Context& ctx, const std::string& id, const std::string& recipient,
                     base::Time at) {
  if (auto c = checkCtx(ctx); !c) return c;
  auto r = db.SQL().Exec("INSERT INTO send_log (profile_id, recipient, at) VALUES (?, ?, ?)",
                         {id, recipient, base::FormatDBTime(at)});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// The bound is inclusive: a send exactly at since is counted.
base::Result<int64_t> CountSent(DB& db, const base::Context& ctx, const std::string& id, base::Time since) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  auto r = db.SQL().QueryRow("SELECT COUNT(*) FROM send_log WHERE profile_id = ? AND at >= ?",
                             {id, base::FormatDBTime(since)});
  if (!r) return base::Fail(r.error());
  return *r ? (*r)->Int(0) : 0;
}

// Takes two counts in one query, so both see the same state of the log. Each comparison yields 1
// or 0 and SUM adds them up; COALESCE is needed because SUM over no rows is NULL.
base::Result<std::pair<int64_t, int64_t>> CountSentSince(DB& db, const base::Context& ctx, const std::string& id,
                                                         base::Time first, base::Time second) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  const std::string a = base::FormatDBTime(first), b = base::FormatDBTime(second);
  // The stored texts compare as the times do.
  auto r = db.SQL().QueryRow(
      "SELECT COALESCE(SUM(at >= ?), 0), COALESCE(SUM(at >= ?), 0) FROM send_log WHERE profile_id = ? AND at >= ?",
      {a, b, id, std::min(a, b)});
  if (!r) return base::Fail(r.error());
  if (!*r) return std::make_pair<int64_t, int64_t>(0, 0);
  return std::make_pair((*r)->Int(0), (*r)->Int(1));
}

// Gives the latest send to this recipient from this profile, or a zero Time if there was none
// since the given moment.
base::Result<base::Time> LastSendTo(DB& db, const base::Context& ctx, const std::string& id,
                                    const std::string& recipient, base::Time since) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  auto r = db.SQL().QueryRow("SELECT MAX(at) FROM send_log WHERE profile_id = ? AND recipient = ? AND at >= ?",
                             {id, recipient, base::FormatDBTime(since)});
  if (!r) return base::Fail(r.error());
  // MAX without matching rows still returns one row, holding NULL, so the column has to be tested
  // as well as the row.
  if (!*r || (*r)->IsNull(0)) return base::Time{};
  return base::ParseDBTime((*r)->Text(0));
}

// Deletes for all profiles at once and keeps rows exactly at the cutoff. The cutoff must lie
// before the longest period that the counts and LastSendTo are asked about, or sends still inside
// it would be forgotten.
base::Status PruneSendLog(DB& db, const base::Context& ctx, base::Time before) {
  if (auto c = checkCtx(ctx); !c) return c;
  auto r = db.SQL().Exec("DELETE FROM send_log WHERE at < ?", {base::FormatDBTime(before)});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// A number seen again keeps its first_seen and gets the new last_seen and reason: marked on day 1
// and again on day 10, it reads first 1, last 10. The list is keyed by number alone, so it is
// shared by all profiles.
base::Status MarkInvalid(DB& db, const base::Context& ctx, const std::string& number, const std::string& reason,
                         base::Time at) {
  if (auto c = checkCtx(ctx); !c) return c;
  std::string ts = base::FormatDBTime(at);
  auto r = db.SQL().Exec(
      "INSERT INTO invalid_numbers (number, first_seen, last_seen, reason) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(number) DO UPDATE SET last_seen = excluded.last_seen, reason = excluded.reason",
      {number, ts, ts, reason});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Only a mark at or after since counts. Older entries stay in the table and still show up in
// ListInvalid, but no longer make a number invalid here.
base::Result<bool> IsInvalid(DB& db, const base::Context& ctx, const std::string& number, base::Time since) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  auto r = db.SQL().QueryRow("SELECT 1 FROM invalid_numbers WHERE number = ? AND last_seen >= ?",
                             {number, base::FormatDBTime(since)});
  if (!r) return base::Fail(r.error());
  return r->has_value();
}

// Newest mark first, with the number as tie-breaker so that the order is stable. No age limit is
// applied.
base::Result<std::vector<InvalidNumber>> ListInvalid(DB& db, const base::Context& ctx) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  auto r = db.SQL().Query(
      "SELECT number, reason, first_seen, last_seen FROM invalid_numbers ORDER BY last_seen DESC, number");
  if (!r) return base::Fail(r.error());
  std::vector<InvalidNumber> out;
  for (const auto& row : *r)
    out.push_back({row.Text(0), row.Text(1), base::ParseDBTime(row.Text(2)), base::ParseDBTime(row.Text(3))});
  return out;
}

// An empty number clears the whole list, so a caller removing a single entry must make sure it has
// one. Removing a number that isn't listed succeeds.
base::Status ClearInvalid(DB& db, const base::Context& ctx, const std::string& number) {
  if (auto c = checkCtx(ctx); !c) return c;
  auto r = number.empty() ? db.SQL().Exec("DELETE FROM invalid_numbers")
                          : db.SQL().Exec("DELETE FROM invalid_numbers WHERE number = ?", {number});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// An empty optional means the profile has no settings of its own, which differs from a row whose
// text is empty.
base::Result<std::optional<std::string>> GetNumberSafety(DB& db, const base::Context& ctx, const std::string& id) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  auto r = db.SQL().QueryRow("SELECT settings FROM safety_number_settings WHERE profile_id = ?", {id});
  if (!r) return base::Fail(r.error());
  if (!*r) return std::optional<std::string>();
  return std::optional<std::string>((*r)->Text(0));
}

// Stores the text as given, without parsing or checking it, so validation belongs before this
// call. The change notices go out only once the write has succeeded.
base::Status SetNumberSafety(DB& db, const base::Context& ctx, const std::string& id, const std::string& settings,
                             base::Time at) {
  if (auto c = checkCtx(ctx); !c) return c;
  auto r = db.SQL().Exec(
      "INSERT INTO safety_number_settings (profile_id, settings, updated_at) VALUES (?, ?, ?) "
      "ON CONFLICT(profile_id) DO UPDATE SET settings = excluded.settings, updated_at = excluded.updated_at",
      {id, settings, base::FormatDBTime(at)});
  if (!r) return base::Fail(r.error());
  db.settingsChanged();
  db.notifyWatchers(id);
  return base::Ok();
}

// Succeeds and sends the same notices even if there was no row to delete.
base::Status DeleteNumberSafety(DB& db, const base::Context& ctx, const std::string& id) {
  if (auto c = checkCtx(ctx); !c) return c;
  auto r = db.SQL().Exec("DELETE FROM safety_number_settings WHERE profile_id = ?", {id});
  if (!r) return base::Fail(r.error());
  db.settingsChanged();
  db.notifyWatchers(id);
  return base::Ok();
}

base::Result<std::optional<Item>> PeekDue(DB& db, const base::Context& ctx, const std::string& id, base::Time now,
                                          bool operator_only) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  // Companies that have waited longest since their last send from this number (or
  // were never served) go first, so one company's backlog cannot starve another's.
  return nextDueItem(db.SQL(), id, now, operator_only);
}

// Looks only at waiting items that lie strictly in the future. A zero Time therefore doesn't mean
// the queue is empty: items due now or earlier are not considered.
base::Result<base::Time> NextDueAt(DB& db, const base::Context& ctx, const std::string& id, base::Time now) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  auto r = db.SQL().QueryRow(
      "SELECT MIN(next_attempt_at) FROM queue WHERE profile_id = ? AND status IN ('queued', 'scheduled') "
      "AND next_attempt_at > ?",
      {id, base::FormatDBTime(now)});
  if (!r) return base::Fail(r.error());
  if (!*r || (*r)->IsNull(0)) return base::Time{};
  return base::ParseDBTime((*r)->Text(0));
}

// The oldest send at or after since, or a zero Time if there is none: with sends at 10:00 and
// 10:20 and since at 10:10, the answer is 10:20.
base::Result<base::Time> FirstSendSince(DB& db, const base::Context& ctx, const std::string& id, base::Time since) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  auto r = db.SQL().QueryRow("SELECT MIN(at) FROM send_log WHERE profile_id = ? AND at >= ?",
                             {id, base::FormatDBTime(since)});
  if (!r) return base::Fail(r.error());
  if (!*r || (*r)->IsNull(0)) return base::Time{};
  return base::ParseDBTime((*r)->Text(0));
}

// Takes a waiting item for sending. The status test sits inside the UPDATE, so when two callers
// try the same item only one changes the row. An item that already has a message id keeps it, so a
// repeated attempt goes out under the same id, while attempts goes up on each claim.
base::Result<std::optional<Item>> ClaimItem(DB& db, const base::Context& ctx, const std::string& item_id,
                                            base::Time now, const std::string& message_id) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  auto u = db.SQL().Exec(
      "UPDATE queue SET status = 'sending', attempts = attempts + 1, updated_at = ?, "
      "wa_message_id = CASE WHEN wa_message_id = '' THEN ? ELSE wa_message_id END "
      "WHERE id = ? AND status IN ('queued', 'scheduled')",
      {base::FormatDBTime(now), message_id, item_id});
  if (!u) return base::Fail(u.error());
  // No row changed means the item is gone or no longer waiting. That is reported as an empty
  // optional, and the caller must not send it.
  if (u->changes == 0) return std::optional<Item>();
  auto it = db.GetItem(ctx, item_id);
  if (!it) return base::Fail(it.error());
  return std::optional<Item>(std::move(*it));
}

// Moves a waiting item to a later time without counting an attempt. An item already claimed by
// ClaimItem is left alone, and the result is still Ok, so success doesn't prove that anything was
// moved.
base::Status Defer(DB& db, const base::Context& ctx, const std::string& item_id, base::Time until, base::Time now) {
  if (auto c = checkCtx(ctx); !c) return c;
  auto u = db.SQL().Exec(
      "UPDATE queue SET status = 'scheduled', next_attempt_at = ?, updated_at = ? "
      "WHERE id = ? AND status IN ('queued', 'scheduled')",
      {base::FormatDBTime(until), base::FormatDBTime(now), item_id});
  if (!u) return base::Fail(u.error());
  return base::Ok();
}

}  // namespace velqor::store
