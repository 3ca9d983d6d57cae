// Queue rows and their status machine.
#include <algorithm>
#include <set>
#include <tuple>

#include "base/check.h"
#include "base/ulid.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace velqor::store {

namespace {

using base::sqlite::Args;

const std::string kSelectItem = std::string("SELECT ") + kItemColumns + " FROM queue ";

base::Result<std::optional<Item>> itemByKey(base::sqlite::DB& sql, const std::string& key) {
  auto r = sql.QueryRow(kSelectItem + "WHERE idem_key = ? AND resend_of IS NULL", {key});
  if (!r) return base::Fail(r.error());
  if (!*r) return std::optional<Item>();
  return std::optional<Item>(scanItem(**r));
}

// A row just written, read back before its transaction commits: once it commits (and
// its number's worker is woken) the worker may take it at once, and a read after that
// would show the row sending or sent instead of what was queued. A failed read undoes
// the write, so the caller's error never hides a queued row.
base::Result<Item> newRow(base::sqlite::DB& sql, const std::string& id) {
  auto r = sql.QueryRow(kSelectItem + "WHERE id = ?", {id});
  if (!r) return base::Fail(r.error());
  if (!*r) return base::Fail(ErrNotFound);
  return scanItem(**r);
}

// A resend's key is the key of the row it repeats followed by this mark, so every
// row made again from a key (a resend of a resend too) carries the key as its prefix.
constexpr std::string_view kResendMark = "|resend|";

// The rows of one key: the row queued under it and every resend made of it since,
// each found through an index on its key.
base::Result<std::vector<Item>> chainRows(base::sqlite::DB& sql, const std::string& key) {
  std::vector<Item> out;
  auto first = itemByKey(sql, key);
  if (!first) return base::Fail(first.error());
  if (*first) out.push_back(std::move(**first));
  // The keys that begin with the key and the mark: from the mark up to the text
  // where its last byte is one higher.
  const std::string from = key + std::string(kResendMark);
  std::string to = from;
  to.back() = static_cast<char>(to.back() + 1);
  auto rows = sql.Query(kSelectItem + "WHERE resend_of IS NOT NULL AND idem_key >= ? AND idem_key < ?", {from, to});
  if (!rows) return base::Fail(rows.error());
  for (const auto& r : *rows) out.push_back(scanItem(r));
  return out;
}

// The row that stands for a key's rows now: one that will still go out by itself
// (waiting or being sent), else one held for its number, else the newest. A copy is
// only ever queued once every row of its key has finished, so this is the newest
// row; preferring the unfinished ones keeps the answer right where copies queued
// side by side by an older version, or a clock set back, make the newest another.
const Item* chainCurrent(const std::vector<Item>& rows) {
  auto rank = [](const Item& it) { return !Terminal(it.Status) ? 2 : it.Status == StatusBlocked ? 1 : 0; };
  const Item* best = nullptr;
  for (const auto& it : rows) {
    if (!best || std::make_tuple(rank(it), it.CreatedAt, std::string_view(it.ID)) >
                     std::make_tuple(rank(*best), best->CreatedAt, std::string_view(best->ID))) {
      best = &it;
    }
  }
  return best;
}

// What a repeat of the key finds: the row that stands for it, or nullopt.
base::Result<std::optional<Item>> chainAnswer(base::sqlite::DB& sql, const std::string& key) {
  auto rows = chainRows(sql, key);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return std::optional<Item>();
  return std::optional<Item>(*chainCurrent(*rows));
}

// The key whose rows the row belongs to: the key of the first row it goes back to
// through resend_of. When that one was deleted, the oldest row left stands for it,
// its key up to the resend mark.
base::Result<std::string> chainKeyOf(base::sqlite::DB& sql, const std::string& id) {
  auto r = sql.QueryRow(
      "WITH RECURSIVE up(id, resend_of, idem_key, depth) AS ("
      "SELECT id, resend_of, idem_key, 0 FROM queue WHERE id = ? "
      "UNION ALL SELECT q.id, q.resend_of, q.idem_key, up.depth + 1 FROM queue q JOIN up ON q.id = up.resend_of "
      "WHERE up.depth < 100000) "
      "SELECT resend_of IS NULL, idem_key FROM up ORDER BY depth DESC LIMIT 1",
      {id});
  if (!r) return base::Fail(r.error());
  if (!*r) return base::Fail(ErrNotFound);
  std::string key = (*r)->Text(1);
  if ((*r)->Int(0) == 0) {
    if (auto at = key.find(kResendMark); at != std::string::npos) key.resize(at);
  }
  return key;
}

// The copy of a row that a resend of it queues, under the row's key, the mark and a
// new ULID.
NewItem resendOfRow(const Item& old) {
  NewItem ni;
  ni.ProfileID = old.ProfileID;
  ni.CompanyGUID = old.CompanyGUID;
  ni.VoucherType = old.VoucherType;
  ni.VoucherGUID = old.VoucherGUID;
  ni.Recipient = old.Recipient;
  ni.FilePath = old.FilePath;
  ni.CaptionRaw = old.CaptionRaw;
  ni.Source = old.Source;
  ni.SourceRef = old.SourceRef;
  ni.Auto = old.Auto;
  ni.IdemKey = old.IdemKey + std::string(kResendMark) + base::NewULID();
  ni.ResendOf = old.ID;
  return ni;
}

// What a forced repeat of a key came to.
struct Forced {
  Item item;                          // the new row, or the waiting row that answers for the repeat
  bool queued = false;                // item is new
  std::vector<std::string> replaced;  // the held rows item took the place of
};

// A forced repeat of a key, inside the caller's write transaction, so that two
// repeats at once cannot both queue: rows are the key's rows (not empty). When one
// of them will still go out by itself (waiting or being sent), it answers for the
// repeat and nothing is written. Otherwise make(the row that stands for the key)
// gives the resend, queued here as a resend of that row; and every held row of the
// key is cancelled, "replaced by resend <id>", since it would go out beside the
// resend once its number links again.
base::Result<Forced> forceChain(const base::Context& ctx, base::sqlite::Tx& tx, base::sqlite::DB& sql, base::Time now,
                                const std::string& key, const std::vector<Item>& rows,
                                const std::function<NewItem(const Item&)>& make) {
  const Item* cur = chainCurrent(rows);
  CHECK(cur != nullptr, "a forced repeat finds the rows of its key");
  if (!Terminal(cur->Status)) return Forced{*cur, false, {}};
  NewItem ni = make(*cur);
  ni.ResendOf = cur->ID;
  // A copy under another key would not be found by the next repeat.
  CHECK(ni.IdemKey.starts_with(key + std::string(kResendMark)), "a resend's key begins with its message's key");
  auto id = insertItem(ctx, tx, now, ni);
  if (!id) return base::Fail(id.error());
  auto got = newRow(sql, *id);
  if (!got) return base::Fail(got.error());
  Forced out{std::move(*got), true, {}};
  for (const auto& it : rows) {
    if (it.Status != StatusBlocked) continue;
    auto u = tx.Exec(
        "UPDATE queue SET status = 'cancelled', last_error = ?, updated_at = ? WHERE id = ? AND status = 'blocked'",
        {"replaced by resend " + *id, base::FormatDBTime(now), it.ID});
    if (!u) return base::Fail(u.error());
    CHECK(u->changes == 1, "the held row read in this transaction is still held");
    out.replaced.push_back(it.ID);
  }
  return out;
}

// Runs fn in a write transaction taken at its start, so what fn reads stays as read
// until it commits, whoever else opens the file.
base::Status writeTx(base::sqlite::DB& sql, const std::function<base::Status(base::sqlite::Tx&)>& fn) {
  auto tx = sql.Begin(true);
  if (!tx) return base::Fail(tx.error());
  if (auto r = fn(*tx); !r) {
    (void)tx->Rollback();
    return r;
  }
  return tx->Commit();
}

}  // namespace

const char kFirstWaitingCompanySQL[] =
    "SELECT MIN(company_guid) FROM queue WHERE profile_id = ? AND status IN ('queued', 'scheduled')";
const char kNextWaitingCompanySQL[] =
    "SELECT MIN(company_guid) FROM queue WHERE profile_id = ? AND status IN ('queued', 'scheduled') "
    "AND company_guid > ?";
const std::string kFirstDueInCompanySQL =
    kSelectItem +
    "WHERE profile_id = ? AND company_guid = ? AND auto = ? AND status IN ('queued', 'scheduled') "
    "AND (next_attempt_at = '' OR next_attempt_at <= ?) ORDER BY created_at, id LIMIT 1";

base::Result<std::optional<Item>> nextDueItem(base::sqlite::DB& sql, const std::string& profile_id, base::Time now,
                                              bool operator_only) {
  // Sorting every waiting row by its company's last send costs more with each row
  // the queue holds (and the sort spills to a temporary file), while the worker asks
  // for its next row all the time. The waiting-rows index gives instead the number's
  // companies one by one, and within a company its rows oldest first: the first due
  // row of each company, automatic and operator rows apart, is a candidate, and the
  // fairness order only has to compare these few. Rows of one company share its
  // last-send time, so the winner is the row the full sort would have picked.
  // The connection is held throughout, so no write comes between the steps.
  auto hold = sql.Hold();
  const std::string at = base::FormatDBTime(now);
  // The candidate so far and its sort key: last send, creation time text, id.
  std::optional<Item> best;
  std::tuple<std::string, std::string, std::string> best_key;
  std::optional<std::string> company;
  while (true) {
    auto g = company ? sql.QueryRow(kNextWaitingCompanySQL, {profile_id, *company})
                     : sql.QueryRow(kFirstWaitingCompanySQL, {profile_id});
    if (!g) return base::Fail(g.error());
    if (!*g || (*g)->IsNull(0)) break;
    company = (*g)->Text(0);
    auto last = sql.QueryRow("SELECT at FROM company_last_sent WHERE profile_id = ? AND company_guid = ?",
                             {profile_id, *company});
    if (!last) return base::Fail(last.error());
    std::string last_sent = *last && !(*last)->IsNull(0) ? (*last)->Text(0) : std::string();
    for (int automatic = 0; automatic <= (operator_only ? 0 : 1); ++automatic) {
      auto r = sql.QueryRow(kFirstDueInCompanySQL, {profile_id, *company, automatic, at});
      if (!r) return base::Fail(r.error());
      if (!*r) continue;
      // The stored texts are compared, as the database would order them.
      auto key = std::make_tuple(last_sent, (**r).Text(19), (**r).Text(0));
      if (!best || key < best_key) {
        best = scanItem(**r);
        best_key = std::move(key);
      }
    }
  }
  return best;
}

base::Result<Enqueued> DB::Enqueue(const base::Context& ctx, base::Time now, const NewItem& item) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  std::optional<Enqueued> out;
  auto st = sql_->Transaction([&](base::sqlite::Tx& tx) -> base::Status {
    if (item.ResendOf.empty()) {
      auto found = chainAnswer(*sql_, item.IdemKey);
      if (!found) return base::Fail(found.error());
      if (*found) {
        out = Enqueued{std::move(**found), true};
        return base::Ok();
      }
    }
    auto id = insertItem(ctx, tx, now, item);
    if (!id) {
      // Two callers enqueueing one key at the same moment: the second one's request
      // was queued all the same, so it is answered with the row that won.
      if (item.ResendOf.empty() && base::sqlite::IsUniqueViolation(id.error())) {
        auto found = chainAnswer(*sql_, item.IdemKey);
        if (found && *found) {
          out = Enqueued{std::move(**found), true};
          return base::Ok();
        }
      }
      return base::Fail(id.error());
    }
    auto got = newRow(*sql_, *id);
    if (!got) return base::Fail(got.error());
    out = Enqueued{std::move(*got), false};
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  if (!out->existed) notifyWatchers(item.ProfileID);
  return std::move(*out);
}

namespace {

// Queues the rows as Enqueue does, in order, in one transaction with the caller's
// own writes: before runs first, after once every row is found or inserted, with
// the ids of the rows inserted (empty for a row found by its key). A failure of
// either undoes everything. With force, a row whose key is known is sent again as
// forceChain decides, in the same transaction; a resend it queues counts as
// inserted.
base::Result<std::vector<Enqueued>> enqueueTogether(
    DB& db, const base::Context& ctx, base::Time now, const std::vector<NewItem>& items,
    const std::function<base::Status(base::sqlite::Tx&)>& before,
    const std::function<base::Status(base::sqlite::Tx&, const std::vector<std::string>&)>& after, bool force = false) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  // Per row: the row found by its key, or the new one as it was queued (read back
  // before the commit, so no worker woken below has changed it yet).
  std::vector<std::optional<Item>> found(items.size());
  std::vector<std::optional<Item>> made(items.size());
  std::vector<std::string> ids(items.size());
  // Per forced row that queued a resend: the held rows it replaced.
  std::vector<std::vector<std::string>> replaced(items.size());
  // The transaction keeps the connection: no other request's row comes between a
  // key's look-up and its insert.
  auto st = db.SQL().Transaction([&](base::sqlite::Tx& tx) -> base::Status {
    if (before) {
      if (auto b = before(tx); !b) return b;
    }
    for (size_t i = 0; i < items.size(); ++i) {
      found[i].reset();
      made[i].reset();
      ids[i].clear();
      replaced[i].clear();
      if (items[i].ResendOf.empty()) {
        auto rows = chainRows(db.SQL(), items[i].IdemKey);
        if (!rows) return base::Fail(rows.error());
        if (!rows->empty() && force) {
          auto f = forceChain(ctx, tx, db.SQL(), now, items[i].IdemKey, *rows, resendOfRow);
          if (!f) return base::Fail(f.error());
          if (f->queued) {
            ids[i] = f->item.ID;
            replaced[i] = std::move(f->replaced);
            made[i] = std::move(f->item);
          } else {
            found[i] = std::move(f->item);
          }
          continue;
        }
        if (!rows->empty()) {
          found[i] = *chainCurrent(*rows);
          continue;
        }
      }
      auto id = insertItem(ctx, tx, now, items[i]);
      if (!id) return base::Fail(id.error());
      auto got = newRow(db.SQL(), *id);
      if (!got) return base::Fail(got.error());
      ids[i] = *id;
      made[i] = std::move(*got);
    }
    if (after) return after(tx, ids);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  std::set<std::string> numbers;
  for (size_t i = 0; i < items.size(); ++i) {
    if (made[i]) numbers.insert(items[i].ProfileID);
  }
  std::vector<Enqueued> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (found[i]) {
      out.push_back(Enqueued{std::move(*found[i]), true});
    } else {
      out.push_back(Enqueued{std::move(*made[i]), false});
    }
  }
  for (const auto& n : numbers) db.notifyWatchers(n);
  for (size_t i = 0; i < items.size(); ++i) {
    if (!made[i] || made[i]->ResendOf.empty()) continue;
    for (const auto& r : replaced[i]) db.itemEvent(ctx, EventCancelled, r);
    db.itemEvent(ctx, EventResend, out[i].item.ID);
  }
  return out;
}

}  // namespace

base::Result<std::optional<std::vector<Enqueued>>> DB::EnqueueSigned(const base::Context& ctx, base::Time now,
                                                                     const std::vector<NewItem>& items,
                                                                     const std::string& nonce, base::Time expires,
                                                                     bool force) {
  bool replay = false;
  auto out = enqueueTogether(
      *this, ctx, now, items,
      [&](base::sqlite::Tx& tx) -> base::Status {
        if (nonce.empty()) return base::Ok();
        auto first = recordNonce(tx, nonce, now, expires);
        if (!first) return base::Fail(first.error());
        if (!*first) {
          replay = true;
          return base::Fail(base::Error("replayed nonce"));  // undoes the pruning too; answered below
        }
        return base::Ok();
      },
      {}, force);
  if (replay) return std::optional<std::vector<Enqueued>>();
  if (!out) return base::Fail(out.error());
  return std::optional<std::vector<Enqueued>>(std::move(*out));
}

base::Result<std::vector<Enqueued>> DB::EnqueueReminder(const base::Context& ctx, base::Time now,
                                                        const std::vector<NewItem>& items, Reminder reminder) {
  return enqueueTogether(
      *this, ctx, now, items, {}, [&](base::sqlite::Tx& tx, const std::vector<std::string>& ids) -> base::Status {
        auto first = std::find_if(ids.begin(), ids.end(), [](const auto& id) { return !id.empty(); });
        if (first == ids.end()) return base::Ok();  // all queued before: recorded then
        reminder.QueueID = *first;
        return insertReminder(tx, now, reminder);
      });
}

base::Result<std::optional<Item>> DB::ClaimDue(const base::Context& ctx, const std::string& profile_id, base::Time now,
                                               const std::function<std::string()>& new_id) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  // Companies that have waited longest since their last send from this number (or
  // were never sent to) go first, so one company's backlog cannot starve another's.
  while (true) {
    auto r = nextDueItem(*sql_, profile_id, now, false);
    if (!r) return base::Fail(r.error());
    if (!*r) return std::optional<Item>();
    Item it = std::move(**r);
    CHECK(it.Status == StatusQueued || it.Status == StatusScheduled, "only a waiting row may be claimed for sending");
    // The message id goes in with the claim: one write makes both durable before the
    // message is written.
    if (it.WAMessageID.empty() && new_id) it.WAMessageID = new_id();
    // Only this number's single worker claims its rows, but a row can be cancelled
    // between its choice and its claim: the claim takes only a row still waiting (a
    // cancelled one must not be sent), else the next one is chosen.
    auto u = sql_->Exec(
        "UPDATE queue SET status = 'sending', attempts = attempts + 1, wa_message_id = ?, updated_at = ? "
        "WHERE id = ? AND status IN ('queued', 'scheduled')",
        {it.WAMessageID, base::FormatDBTime(now), it.ID});
    if (!u) return base::Fail(u.error());
    if (u->changes == 0) continue;
    it.Status = StatusSending;
    it.Attempts++;
    it.UpdatedAt = base::ParseDBTime(base::FormatDBTime(now));
    return std::optional<Item>(std::move(it));
  }
}

void DB::record(const std::string& id, const char* outcome, const std::string& error_text, base::Time now) {
  // The history is secondary to the row's status: its failure is not reported.
  (void)sql_->Exec("INSERT INTO attempts (queue_id, finished_at, outcome, error) VALUES (?, ?, ?, ?)",
                   {id, base::FormatDBTime(now), outcome, error_text});
}

base::Status DB::SetMessageID(const base::Context& ctx, const std::string& id, const std::string& wa_message_id,
                              base::Time now) {
  if (auto c = checkCtx(ctx); !c) return c;
  auto u = sql_->Exec(
      "UPDATE queue SET wa_message_id = ?, updated_at = ? WHERE id = ? AND status = 'sending' AND wa_message_id = ''",
      {wa_message_id, base::FormatDBTime(now), id});
  if (!u) return base::Fail(u.error());
  if (u->changes > 0) return base::Ok();
  auto it = GetItem(ctx, id);
  if (!it) return base::Fail(it.error());
  if (it->Status != StatusSending) return base::Fail(ErrNotSending);
  if (it->WAMessageID == wa_message_id) return base::Ok();
  return base::Fail(ErrHasMessageID);
}

base::Status DB::Complete(const base::Context& ctx, const std::string& id, const std::string& sent_text,
                          const std::string& wa_message_id, base::Time now, const std::function<base::Status()>& also,
                          base::Status* also_status) {
  if (auto c = checkCtx(ctx); !c) return c;
  std::string ts = base::FormatDBTime(now);
  // The status, its history row and the company's last-send time are written
  // together: a crash between them must not leave a sent row without its attempt.
  // A receipt kept on the row for this same id (it overtook the send's return) is
  // applied in the same statement, so no receipt falls between the two.
  bool changed = false;
  std::string status;
  auto row = [&](base::sqlite::Tx& tx) -> base::Status {
    auto u = tx.Exec(
        "UPDATE queue SET status = CASE WHEN wa_message_id = ? AND read_at != '' THEN 'read' "
        "WHEN wa_message_id = ? AND delivered_at != '' THEN 'delivered' ELSE 'sent' END, "
        "delivered_at = CASE WHEN wa_message_id = ? THEN delivered_at ELSE '' END, "
        "read_at = CASE WHEN wa_message_id = ? THEN read_at ELSE '' END, "
        "message_text = ?, wa_message_id = ?, last_error = '', sent_at = ?, updated_at = ? WHERE id = ?",
        {wa_message_id, wa_message_id, wa_message_id, wa_message_id, sent_text, wa_message_id, ts, ts, id});
    if (!u) return base::Fail(u.error());
    // An id that names no row changes nothing and has no history to write.
    changed = u->changes > 0;
    if (!changed) return base::Ok();
    auto a =
        tx.Exec("INSERT INTO attempts (queue_id, finished_at, outcome, error) VALUES (?, ?, 'sent', '')", {id, ts});
    if (!a) return base::Fail(a.error());
    auto l = tx.Exec(
        "INSERT INTO company_last_sent (profile_id, company_guid, at) SELECT profile_id, company_guid, ? FROM queue "
        "WHERE id = ? ON CONFLICT(profile_id, company_guid) DO UPDATE SET at = excluded.at",
        {ts, id});
    if (!l) return base::Fail(l.error());
    auto s = tx.QueryRow("SELECT status FROM queue WHERE id = ?", {id});
    if (!s) return base::Fail(s.error());
    if (*s) status = (*s)->Text(0);
    CHECK(status == StatusSent || status == StatusDelivered || status == StatusRead,
          "a completed send leaves its row sent, delivered or read");
    return base::Ok();
  };
  // One commit for the whole record of a send. The extra writes run inside a savepoint
  // of their own: their failure must not cost the row its "sent".
  auto st = sql_->Transaction([&](base::sqlite::Tx& tx) -> base::Status {
    if (auto r = row(tx); !r) return r;
    if (!also) return base::Ok();
    if (auto sp = tx.Exec("SAVEPOINT send_record"); !sp) return base::Fail(sp.error());
    base::Status more = also();
    if (!more) {
      if (auto rb = tx.Exec("ROLLBACK TO send_record"); !rb) return base::Fail(rb.error());
    }
    if (auto rel = tx.Exec("RELEASE send_record"); !rel) return base::Fail(rel.error());
    if (also_status) *also_status = more;
    return base::Ok();
  });
  if (!st) return st;
  if (changed) {
    itemEvent(ctx, EventSent, id);
    if (status == StatusDelivered) itemEvent(ctx, EventDelivered, id);
    if (status == StatusRead) itemEvent(ctx, EventRead, id);
  }
  return base::Ok();
}

base::Status DB::Fail(const base::Context& ctx, const std::string& id, const std::string& error_text, bool final,
                      base::Time next_attempt, base::Time now, const std::string& unsent_id) {
  if (auto c = checkCtx(ctx); !c) return c;
  std::string ts = base::FormatDBTime(now);
  // The row and its history row are one commit.
  auto st = sql_->Transaction([&](base::sqlite::Tx& tx) -> base::Status {
    auto u = final ? tx.Exec(
                         "UPDATE queue SET status = 'failed_final', last_error = ?, updated_at = ?, "
                         "wa_message_id = CASE WHEN ? != '' AND wa_message_id = ? THEN '' ELSE wa_message_id END "
                         "WHERE id = ?",
                         {error_text, ts, unsent_id, unsent_id, id})
                   : tx.Exec(
                         "UPDATE queue SET status = 'scheduled', last_error = ?, next_attempt_at = ?, updated_at = ?, "
                         "wa_message_id = CASE WHEN ? != '' AND wa_message_id = ? THEN '' ELSE wa_message_id END "
                         "WHERE id = ?",
                         {error_text, base::FormatDBTime(next_attempt), ts, unsent_id, unsent_id, id});
    if (!u) return base::Fail(u.error());
    record(id, final ? "failed_final" : "retry", error_text, now);
    return base::Ok();
  });
  if (!st) return st;
  itemEvent(ctx, final ? EventFailed : EventRetry, id);
  return base::Ok();
}

base::Status DB::Block(const base::Context& ctx, const std::string& id, const std::string& error_text, base::Time now,
                       const std::string& unsent_id) {
  if (auto c = checkCtx(ctx); !c) return c;
  // The row and its history row are one commit.
  auto st = sql_->Transaction([&](base::sqlite::Tx& tx) -> base::Status {
    auto u = tx.Exec(
        "UPDATE queue SET status = 'blocked', last_error = ?, updated_at = ?, "
        "wa_message_id = CASE WHEN ? != '' AND wa_message_id = ? THEN '' ELSE wa_message_id END WHERE id = ?",
        {error_text, base::FormatDBTime(now), unsent_id, unsent_id, id});
    if (!u) return base::Fail(u.error());
    record(id, "blocked", error_text, now);
    return base::Ok();
  });
  if (!st) return st;
  itemEvent(ctx, EventBlocked, id);
  return base::Ok();
}

base::Result<int64_t> DB::ReleaseBlocked(const base::Context& ctx, const std::string& profile_id, base::Time now) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  auto u = sql_->Exec(
      "UPDATE queue SET status = 'queued', next_attempt_at = '', updated_at = ? WHERE profile_id = ? AND "
      "status = 'blocked'",
      {base::FormatDBTime(now), profile_id});
  if (!u) return base::Fail(u.error());
  if (u->changes > 0) notifyWatchers(profile_id);
  return u->changes;
}

base::Status DB::Cancel(const base::Context& ctx, const std::string& id, base::Time now) {
  if (auto c = checkCtx(ctx); !c) return c;
  auto u = sql_->Exec(
      "UPDATE queue SET status = 'cancelled', updated_at = ? WHERE id = ? AND status IN ('queued', 'scheduled', "
      "'blocked')",
      {base::FormatDBTime(now), id});
  if (!u) return base::Fail(u.error());
  if (u->changes > 0) {
    itemEvent(ctx, EventCancelled, id);
    return base::Ok();
  }
  auto it = GetItem(ctx, id);
  if (!it) return base::Fail(it.error());
  return base::Fail(ErrNotWaiting);
}

base::Result<Item> DB::Resend(const base::Context& ctx, const std::string& id, base::Time now) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  std::optional<Forced> done;
  auto st = writeTx(*sql_, [&](base::sqlite::Tx& tx) -> base::Status {
    auto row = sql_->QueryRow(kSelectItem + "WHERE id = ?", {id});
    if (!row) return base::Fail(row.error());
    if (!*row) return base::Fail(ErrNotFound);
    Item it = scanItem(**row);
    if (!Terminal(it.Status)) return base::Fail(ErrInProgress);
    // The row may be any of its key's rows (an older copy still listed): the
    // message is sent again once, from where its key stands now.
    auto key = chainKeyOf(*sql_, id);
    if (!key) return base::Fail(key.error());
    auto rows = chainRows(*sql_, *key);
    if (!rows) return base::Fail(rows.error());
    if (std::none_of(rows->begin(), rows->end(), [&](const Item& r) { return r.ID == id; })) rows->push_back(it);
    auto f = forceChain(ctx, tx, *sql_, now, *key, *rows, resendOfRow);
    if (!f) return base::Fail(f.error());
    // A later copy is still on its way: that one is the message sent again.
    if (!f->queued) return base::Fail(ErrInProgress);
    done = std::move(*f);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  notifyWatchers(done->item.ProfileID);
  for (const auto& r : done->replaced) itemEvent(ctx, EventCancelled, r);
  itemEvent(ctx, EventResend, done->item.ID);
  return std::move(done->item);
}

base::Result<Enqueued> DB::EnqueueResend(const base::Context& ctx, base::Time now, const NewItem& resend) {
  CHECK(!resend.ResendOf.empty(), "a resend names the row it sends again");
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  std::optional<Forced> done;
  // The key's rows are read and the resend written in one transaction on the one
  // connection, so a release of a held row (its number linked meanwhile), a claim
  // or another forced repeat cannot come between them and let two go out.
  auto st = writeTx(*sql_, [&](base::sqlite::Tx& tx) -> base::Status {
    auto key = chainKeyOf(*sql_, resend.ResendOf);
    if (!key) return base::Fail(key.error());
    auto rows = chainRows(*sql_, *key);
    if (!rows) return base::Fail(rows.error());
    if (std::none_of(rows->begin(), rows->end(), [&](const Item& r) { return r.ID == resend.ResendOf; })) {
      auto row = sql_->QueryRow(kSelectItem + "WHERE id = ?", {resend.ResendOf});
      if (!row) return base::Fail(row.error());
      if (*row) rows->push_back(scanItem(**row));
    }
    auto f = forceChain(ctx, tx, *sql_, now, *key, *rows, [&](const Item&) { return resend; });
    if (!f) return base::Fail(f.error());
    done = std::move(*f);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  if (!done->queued) return Enqueued{std::move(done->item), true};
  notifyWatchers(done->item.ProfileID);
  for (const auto& r : done->replaced) itemEvent(ctx, EventCancelled, r);
  itemEvent(ctx, EventResend, done->item.ID);
  return Enqueued{std::move(done->item), false};
}

base::Result<int64_t> DB::ResetSending(const base::Context& ctx, base::Time now) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  auto u =
      sql_->Exec("UPDATE queue SET status = 'scheduled', next_attempt_at = '', updated_at = ? WHERE status = 'sending'",
                 {base::FormatDBTime(now)});
  if (!u) return base::Fail(u.error());
  if (u->changes > 0) notifyWatchers();
  return u->changes;
}

base::Status DB::DeleteItem(const base::Context& ctx, const std::string& id) {
  auto it = GetItem(ctx, id);
  if (!it) return base::Fail(it.error());
  if (!Terminal(it->Status)) return base::Fail(ErrInProgress);
  // The status guard keeps a row that was released or resent in between.
  auto d = sql_->Exec(
      "DELETE FROM queue WHERE id = ? AND status IN ('sent', 'delivered', 'read', 'failed_final', 'cancelled', "
      "'blocked')",
      {id});
  if (!d) return base::Fail(d.error());
  if (d->changes == 0) return base::Fail(ErrInProgress);
  return base::Ok();
}

base::Result<std::vector<Item>> DB::ListItems(const base::Context& ctx, const std::string& status,
                                              const std::string& profile_id, const std::string& search,
                                              const std::string& before_id, int limit, std::string* searched_to) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  std::string where;
  Args args;
  auto add = [&](const char* cond, const std::string& v) {
    where += where.empty() ? "WHERE " : " AND ";
    where += cond;
    args.emplace_back(v);
  };
  if (!status.empty()) add("status = ?", status);
  if (!profile_id.empty()) add("profile_id = ?", profile_id);
  if (!before_id.empty()) add("id < ?", before_id);
  if (limit < 1 || limit > 500) limit = 50;
  // Cleared once the filters are copied: the caller may pass the last call's answer.
  if (searched_to) searched_to->clear();
  // Every filter but the search is answered by an index in id order. The search is a
  // substring test no index answers, so it looks only at the newest kSearchScan rows
  // the other filters pass.
  std::string sql;
  Args all = args;
  if (search.empty()) {
    sql = kSelectItem + where + " ORDER BY id DESC LIMIT ?";
  } else {
    sql = kSelectItem + "WHERE rowid IN (SELECT rowid FROM queue " + where +
          " ORDER BY id DESC LIMIT ?) AND instr(recipient, ?) > 0 ORDER BY id DESC LIMIT ?";
    all.emplace_back(kSearchScan);
    // A plain substring test: "%" and "_" typed into the search box match themselves.
    all.emplace_back(search);
  }
  all.emplace_back(limit);
  auto rows = sql_->Read(sql, all);
  if (!rows) return base::Fail(rows.error());
  std::vector<Item> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(scanItem(r));
  if (!search.empty() && searched_to && static_cast<int>(out.size()) < limit) {
    // The last row looked at, and whether older ones were left unread.
    args.emplace_back(kSearchScan - 1);
    auto edge = sql_->Read("SELECT id FROM queue " + where + " ORDER BY id DESC LIMIT 2 OFFSET ?", args);
    if (!edge) return base::Fail(edge.error());
    if (edge->size() == 2) *searched_to = (*edge)[0].Text(0);
  }
  return out;
}

base::Result<bool> DB::ApplyReceipt(const base::Context& ctx, const std::string& wa_message_id,
                                    const std::string& receipt, base::Time now) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  std::string ts = base::FormatDBTime(now);
  if (receipt != EventDelivered && receipt != EventRead) return base::Fail(ErrReceiptStatus);
  // Rows not yet given an id have the empty one; a receipt without an id is no one's.
  if (wa_message_id.empty()) return false;
  // A row not sent yet only keeps the time, for Complete to apply. This runs first:
  // a row that Complete turns sent between the two statements is then caught by
  // the second, so the receipt is never lost in between.
  auto pending = receipt == EventDelivered
                     ? sql_->Exec(
                           "UPDATE queue SET delivered_at = ?, updated_at = ? WHERE wa_message_id = ? AND status IN "
                           "('queued', 'scheduled', 'sending', 'blocked') AND delivered_at = '' AND read_at = ''",
                           {ts, ts, wa_message_id})
                     : sql_->Exec(
                           "UPDATE queue SET read_at = ?, updated_at = ? WHERE wa_message_id = ? AND status IN "
                           "('queued', 'scheduled', 'sending', 'blocked') AND read_at = ''",
                           {ts, ts, wa_message_id});
  if (!pending) return base::Fail(pending.error());
  base::Result<base::sqlite::ExecResult> u;
  if (receipt == EventDelivered) {
    u = sql_->Exec(
        "UPDATE queue SET status = 'delivered', delivered_at = ?, updated_at = ? WHERE wa_message_id = ? AND "
        "status = 'sent'",
        {ts, ts, wa_message_id});
  } else {
    u = sql_->Exec(
        "UPDATE queue SET status = 'read', read_at = ?, updated_at = ? WHERE wa_message_id = ? AND status IN "
        "('sent', 'delivered')",
        {ts, ts, wa_message_id});
  }
  if (!u) return base::Fail(u.error());
  if (u->changes == 0) return pending->changes > 0;
  if (hook()) {
    auto r = sql_->QueryRow("SELECT id FROM queue WHERE wa_message_id = ? ORDER BY id LIMIT 1", {wa_message_id});
    if (r && *r) itemEvent(ctx, receipt, (*r)->Text(0));
  }
  return true;
}

}  // namespace velqor::store
