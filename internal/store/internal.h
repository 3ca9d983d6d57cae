// Helpers shared by the store's source files: the time text of every time column,
// the column lists and row readers, and the one insert of a queue row.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/sqlite.h"
#include "base/time.h"
#include "base/ulid.h"
#include "internal/store/store.h"

namespace velqor::store {

// The 24 queue columns in Item's field order, for every read of rows.
inline constexpr char kItemColumns[] =
    "id, profile_id, company_guid, voucher_type, voucher_guid, recipient, idem_key, file_path, "
    "caption_raw, message_text, status, attempts, auto, next_attempt_at, last_error, wa_message_id, "
    "resend_of, source, source_ref, created_at, updated_at, sent_at, delivered_at, read_at";
Item scanItem(const base::sqlite::Row& r, size_t offset = 0);

inline constexpr char kProfileColumns[] = "id, label, wa_jid, wa_phone, state, created_at, updated_at, last_connected";
Profile scanProfile(const base::sqlite::Row& r, size_t offset = 0);

// The context's error when it has ended, else success.
base::Status checkCtx(const base::Context& ctx);

// Inserts one queued row through ex (the connection or an open transaction) and
// answers its new id.
template <class Execer>
base::Result<std::string> insertItem(const base::Context& ctx, Execer& ex, base::Time now, const NewItem& it);

// A number's next due row: of the rows queued or scheduled and due, the one of the
// company that has waited longest since its last send from this number (never
// served: first of all), then the oldest. With operator_only, rows put in by an
// automatic feeder are left out.
base::Result<std::optional<Item>> nextDueItem(base::sqlite::DB& sql, const std::string& profile_id, base::Time now,
                                              bool operator_only);
// Its statements, for checks of their query plans.
extern const char kFirstWaitingCompanySQL[];
extern const char kNextWaitingCompanySQL[];
extern const std::string kFirstDueInCompanySQL;

// Prunes the expired nonces of signed requests and records this one until expires;
// false when it is still recorded from an earlier use (a replay).
base::Result<bool> recordNonce(base::sqlite::Tx& tx, const std::string& nonce, base::Time now, base::Time expires);

// A campaign's rows go in this many per transaction, staged (their next attempt is
// kStagedAt) until the campaign is recorded.
inline constexpr size_t kCampaignBatch = 100;
extern const char kStagedAt[];
// The campaign ids of the staged rows of starts cut short (no campaign was recorded),
// found through the due-rows index: a look at the staged rows only, however long the
// history.
base::Result<std::set<std::string>> abandonedStaged(base::sqlite::DB& sql);
// Its statement for one number, for checks of its query plan.
extern const char kAbandonedStagedSQL[];
// Removes a campaign's staged rows a batch per statement, with a pause between so
// that other writers get the connection; stops early when ctx ends. Adds the rows
// removed to removed; true when none is left.
base::Result<bool> dropStaged(base::sqlite::DB& sql, const base::Context& ctx, const std::string& campaign_id,
                              int64_t& removed);

// Inserts one reminder_history row through ex (the connection or an open
// transaction); at is now.
template <class Execer>
base::Status insertReminder(Execer& ex, base::Time now, const Reminder& m) {
  auto r = ex.Exec(
      "INSERT INTO reminder_history (company, party, mobile, amount, bills, at, queue_id) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {m.Company, m.Party, m.Mobile, m.Amount, m.Bills, base::FormatDBTime(now), m.QueueID});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

extern const char kInsertItemSQL[];
base::sqlite::Args insertItemArgs(const std::string& id, base::Time now, const NewItem& it);

template <class Execer>
base::Result<std::string> insertItem(const base::Context& ctx, Execer& ex, base::Time now, const NewItem& it) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  std::string id = base::NewULID();
  auto r = ex.Exec(kInsertItemSQL, insertItemArgs(id, now, it));
  if (!r) return base::Fail(r.error());
  return id;
}

}  // namespace velqor::store

namespace velqor::store {

// One upgrade script: its file name ("001_init.sql") and text.
struct Migration {
  std::string name;
  std::string_view sql;
};
// The scripts built into the program, sorted by name.
std::vector<Migration> builtinMigrations();
// Applies, each in its own transaction, the scripts whose version (the decimal number
// before the first "_" of the name) is above the highest one recorded.
base::Status migrate(const base::Context& ctx, base::sqlite::DB& sql, std::vector<Migration> files);

}  // namespace velqor::store
