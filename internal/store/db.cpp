#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <thread>

#include "base/pathtext.h"
#include "base/ulid.h"
#include "internal/platform/file.h"
#include "internal/sqlitedsn/sqlitedsn.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"
#include "store_migrations_embed.h"

namespace velqor::store {

const base::Error ErrNotFound("not found");
const base::Error ErrNotWaiting("item is not waiting to be sent");
const base::Error ErrInProgress("item is still in progress");
const base::Error ErrProfileBusy("profile still has messages waiting to be sent");
const base::Error ErrNoProfile("no WhatsApp number is set up");
const base::Error ErrSeveralProfiles("several WhatsApp numbers are set up and none was chosen");
const base::Error ErrCampaignFinished("the campaign has finished");
const base::Error ErrReceiptStatus("receipt status must be delivered or read");
const base::Error ErrNotSending("item is not being sent");
const base::Error ErrHasMessageID("item already has a WhatsApp message id");

base::Status checkCtx(const base::Context& ctx) {
  if (auto e = ctx.Err()) return base::Fail(e);
  return base::Ok();
}

bool Terminal(std::string_view s) {
  return s == StatusSent || s == StatusDelivered || s == StatusRead || s == StatusFailedFinal || s == StatusCancelled ||
         s == StatusBlocked;
}

std::string EarlierState(std::string_view s, std::string_view last_error) {
  if (s == StatusSent || s == StatusDelivered || s == StatusRead) return "";
  if (s == StatusCancelled) return "Cancelled earlier";
  if (s == StatusFailedFinal) {
    return last_error.empty() ? "Failed earlier" : "Failed earlier: " + std::string(last_error);
  }
  // A held row has not failed: it goes out by itself once its number links again,
  // so a repeat needs neither a resend nor a force.
  if (s == StatusBlocked) {
    return (last_error.empty() ? std::string("Held earlier") : "Held earlier (" + std::string(last_error) + ")") +
           ": it will be sent when the number is linked again";
  }
  return "Queued earlier, not sent yet";
}

Item scanItem(const base::sqlite::Row& r, size_t o) {
  Item it;
  it.ID = r.Text(o + 0);
  it.ProfileID = r.Text(o + 1);
  it.CompanyGUID = r.Text(o + 2);
  it.VoucherType = r.Text(o + 3);
  it.VoucherGUID = r.Text(o + 4);
  it.Recipient = r.Text(o + 5);
  it.IdemKey = r.Text(o + 6);
  it.FilePath = r.Text(o + 7);
  it.CaptionRaw = r.Text(o + 8);
  it.MessageText = r.Text(o + 9);
  it.Status = r.Text(o + 10);
  it.Attempts = static_cast<int>(r.Int(o + 11));
  it.Auto = !r.IsNull(o + 12) && r.Int(o + 12) == 1;
  it.NextAttemptAt = base::ParseDBTime(r.Text(o + 13));
  it.LastError = r.Text(o + 14);
  it.WAMessageID = r.Text(o + 15);
  it.ResendOf = r.Text(o + 16);  // NULL reads as ""
  it.Source = r.Text(o + 17);
  it.SourceRef = r.Text(o + 18);
  it.CreatedAt = base::ParseDBTime(r.Text(o + 19));
  it.UpdatedAt = base::ParseDBTime(r.Text(o + 20));
  it.SentAt = base::ParseDBTime(r.Text(o + 21));
  it.DeliveredAt = base::ParseDBTime(r.Text(o + 22));
  it.ReadAt = base::ParseDBTime(r.Text(o + 23));
  return it;
}

Profile scanProfile(const base::sqlite::Row& r, size_t o) {
  Profile p;
  p.ID = r.Text(o + 0);
  p.Label = r.Text(o + 1);
  p.WAJID = r.Text(o + 2);
  p.WAPhone = r.Text(o + 3);
  p.State = r.Text(o + 4);
  p.CreatedAt = base::ParseDBTime(r.Text(o + 5));
  p.UpdatedAt = base::ParseDBTime(r.Text(o + 6));
  p.LastConnected = base::ParseDBTime(r.Text(o + 7));
  return p;
}

const char kInsertItemSQL[] =
    "INSERT INTO queue (id, profile_id, company_guid, voucher_type, voucher_guid, recipient, idem_key, "
    "file_path, caption_raw, status, resend_of, source, source_ref, auto, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'queued', ?, ?, ?, ?, ?, ?)";

base::sqlite::Args insertItemArgs(const std::string& id, base::Time now, const NewItem& it) {
  std::string ts = base::FormatDBTime(now);
  return {id,
          it.ProfileID,
          it.CompanyGUID,
          it.VoucherType,
          it.VoucherGUID,
          it.Recipient,
          it.IdemKey,
          it.FilePath,
          it.CaptionRaw,
          it.ResendOf.empty() ? base::sqlite::Value() : base::sqlite::Value(it.ResendOf),
          it.Source.empty() ? std::string(SourceBridge) : it.Source,
          it.SourceRef,
          it.Auto ? 1 : 0,
          ts,
          ts};
}

// ---- migrations

std::vector<Migration> builtinMigrations() {
  std::vector<Migration> out;
  for (const auto& f : embedded::store_migrations()) {
    std::string name(f.name);
    if (auto slash = name.find_last_of('/'); slash != std::string::npos) name = name.substr(slash + 1);
    out.push_back({name, f.data});
  }
  std::sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return a.name < b.name; });
  return out;
}

namespace {

// The version at the start of a script's name, which must be followed by "_".
bool migrationVersion(const std::string& name, int64_t& version) {
  size_t us = name.find('_');
  if (us == std::string::npos || us == 0) return false;
  for (size_t i = 0; i < us; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  auto [p, ec] = std::from_chars(name.data(), name.data() + us, version);
  return ec == std::errc() && p == name.data() + us;
}

}  // namespace

base::Status migrate(const base::Context& ctx, base::sqlite::DB& sql, std::vector<Migration> files) {
  if (auto c = checkCtx(ctx); !c) return c;
  auto made =
      sql.Exec("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)");
  if (!made) return base::Fail(made.error());
  auto top = sql.QueryRow("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
  if (!top) return base::Fail(top.error());
  int64_t current = *top ? (*top)->Int(0) : 0;

  std::sort(files.begin(), files.end(), [](const Migration& a, const Migration& b) { return a.name < b.name; });
  for (const auto& f : files) {
    int64_t version = 0;
    if (!migrationVersion(f.name, version)) return base::Fail("bad migration name " + base::Quote(f.name));
    if (version <= current) continue;
    if (auto c = checkCtx(ctx); !c) return c;
    auto tx = sql.Begin();
    if (!tx) return base::Fail(tx.error());
    if (auto r = tx->ExecScript(f.sql); !r) {
      (void)tx->Rollback();
      return base::Fail(base::Wrap("migration " + f.name, r.error()));
    }
    auto ins = tx->Exec("INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)",
                        {version, base::FormatDBTime(base::Now())});
    if (!ins) {
      (void)tx->Rollback();
      return base::Fail(ins.error());
    }
    if (auto r = tx->Commit(); !r) return r;
  }
  return base::Ok();
}

// ---- the handle

base::Result<std::shared_ptr<DB>> Open(const base::Context& ctx, const std::string& path) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  base::sqlite::Options opts;
  opts.busy_timeout_ms = 5000;
  opts.wal = true;
  opts.foreign_keys = true;
  // The dashboard's and the API's reads run on connections of their own, so a slow
  // one never holds up a send, a receipt or a signed request's nonce.
  opts.readers = 2;
  // base::sqlite::DB opens one connection, pings it, and closes it when released.
  auto sql = base::sqlite::DB::Open(sqlitedsn::File(path), opts);
  if (!sql) return base::Fail(sql.error());
  if (auto r = migrate(ctx, **sql, builtinMigrations()); !r) {
    (void)(*sql)->Close();
    return base::Fail(r.error());
  }
  // app.db holds customers' numbers and messages: it and its WAL files are kept to
  // the service's account. SQLite gives the WAL files it makes later the mode of the
  // database file.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (auto r = platform::KeepPrivate(base::U8Path(path + suffix)); !r) {
      (void)(*sql)->Close();
      return base::Fail(r.error());
    }
  }
  // A campaign start cut short by a stop or crash left rows that are never due. Only
  // which starts left them is found here (a look at the staged rows alone): removing
  // them waits for DropAbandonedStaged, so that opening never takes longer with them.
  auto abandoned = abandonedStaged(**sql);
  if (!abandoned) {
    (void)(*sql)->Close();
    return base::Fail(abandoned.error());
  }
  std::shared_ptr<DB> db(new DB(*sql));
  {
    base::MutexLock g(db->abandoned_mu_);
    db->abandoned_ = std::move(*abandoned);
  }
  return db;
}

base::Status DB::Close() {
  // What waits for a batch is written before the connection goes.
  stopNonceBatches();
  return sql_->Close();
}

base::Result<std::optional<std::string>> DB::GetSetting(const base::Context& ctx, const std::string& key) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  auto r = sql_->ReadRow("SELECT value FROM settings WHERE key = ?", {key});
  if (!r) return base::Fail(r.error());
  if (!*r) return std::optional<std::string>();
  return std::optional<std::string>((*r)->Text(0));
}

base::Status DB::SetSetting(const base::Context& ctx, const std::string& key, const std::string& value) {
  if (auto c = checkCtx(ctx); !c) return c;
  auto r = sql_->Exec(
      "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {key, value});
  if (!r) return base::Fail(r.error());
  settingsChanged();
  notifyWatchers();
  return base::Ok();
}

base::Result<bool> recordNonce(base::sqlite::Tx& tx, const std::string& nonce, base::Time now, base::Time expires) {
  const std::string at = base::FormatDBTime(now);
  auto pruned = tx.Exec("DELETE FROM api_nonces WHERE expires_at < ?", {at});
  if (!pruned) return base::Fail(pruned.error());
  // One statement decides, so two requests with the same nonce cannot both pass: a
  // live row is left as it is (no change), an expired one takes the new expiry.
  auto r = tx.Exec(
      "INSERT INTO api_nonces (nonce, expires_at) VALUES (?, ?) "
      "ON CONFLICT(nonce) DO UPDATE SET expires_at = excluded.expires_at WHERE api_nonces.expires_at <= ?",
      {nonce, base::FormatDBTime(expires), at});
  if (!r) return base::Fail(r.error());
  return r->changes == 1;
}

// ---- the replay guard's nonces

struct DB::NonceBatches {
  struct Waiting {
    std::string nonce;
    base::Time at, expires;  // its use, and when it may pass again
  };
  base::Mutex mu;
  std::condition_variable cv;
  std::deque<Waiting> waiting GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  std::jthread writer GUARDED_BY(mu);

  // What waits now. Only a holder of the writer takes and removes (appends come from
  // anywhere), so the first n are still the ones it took when it calls written(n).
  std::vector<Waiting> take() {
    base::MutexLock g(mu);
    return {waiting.begin(), waiting.end()};
  }
  void written(size_t n) {
    base::MutexLock g(mu);
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(std::min(n, waiting.size())));
  }
  // A batch that could not be written stays for the next one, less what has expired
  // meanwhile, so a writer that fails for long does not hold the list at its cap.
  void expire(base::Time now) {
    base::MutexLock g(mu);
    std::erase_if(waiting, [&](const Waiting& w) { return w.expires <= now; });
  }
  static base::Status write(base::sqlite::Tx& tx, const std::vector<Waiting>& batch);
};

DB::DB(std::shared_ptr<base::sqlite::DB> sql)
    : sql_(std::move(sql)), nonce_batches_(std::make_unique<NonceBatches>()) {}

DB::~DB() { stopNonceBatches(); }

// Keeps a batch of nonces the guard in memory has already let pass: each is kept
// until its expiry, a longer one already kept stays. Nonces that have expired by
// the batch's latest use are left out.
base::Status DB::NonceBatches::write(base::sqlite::Tx& tx, const std::vector<Waiting>& batch) {
  base::Time latest;
  for (const auto& w : batch) latest = std::max(latest, w.at);
  for (const auto& w : batch) {
    if (w.expires <= latest) continue;
    auto r = tx.Exec(
        "INSERT INTO api_nonces (nonce, expires_at) VALUES (?, ?) "
        "ON CONFLICT(nonce) DO UPDATE SET expires_at = MAX(api_nonces.expires_at, excluded.expires_at)",
        {w.nonce, base::FormatDBTime(w.expires)});
    if (!r) return base::Fail(r.error());
  }
  return base::Ok();
}

base::Result<bool> DB::FirstNonceUse(const base::Context& ctx, const std::string& nonce, base::Time now,
                                     base::Time expires) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  // The pruning and the use are one commit: once nonces expire, every signed request
  // prunes one, and a commit of its own would be a second flush to disk per request.
  // That commit is not flushed to disk either: the request's own change, which comes
  // after it, flushes the log up to and with it, and a stop, restart or crash of the
  // service keeps it all the same (it has reached the system's cache). The nonces
  // waiting for a batch ride along.
  auto hold = sql_->Hold();
  auto batch = nonce_batches_->take();
  if (auto r = sql_->ExecScript("PRAGMA synchronous=NORMAL"); !r) return base::Fail(r.error());
  bool first = false;
  auto st = sql_->Transaction([&](base::sqlite::Tx& tx) -> base::Status {
    auto r = recordNonce(tx, nonce, now, expires);
    if (!r) return base::Fail(r.error());
    first = *r;
    return NonceBatches::write(tx, batch);
  });
  auto full = sql_->ExecScript("PRAGMA synchronous=FULL");
  if (!st) return base::Fail(st.error());
  nonce_batches_->written(batch.size());
  if (!full) return base::Fail(full.error());
  return first;
}

void DB::KeepNonceLater(const std::string& nonce, base::Time now, base::Time expires) {
  auto& nb = *nonce_batches_;
  base::MutexLock g(nb.mu);
  if (nb.stopping || nb.waiting.size() >= kMaxWaitingNonces) return;
  nb.waiting.push_back({nonce, now, expires});
  if (!nb.writer.joinable()) {
    nb.writer = std::jthread([this] { nonceBatches(); });
  } else if (nb.waiting.size() == 1) {
    nb.cv.notify_one();
  }
}

base::Status DB::WriteWaitingNonces() {
  auto hold = sql_->Hold();
  auto batch = nonce_batches_->take();
  if (batch.empty()) return base::Ok();
  base::Time latest;
  for (const auto& w : batch) latest = std::max(latest, w.at);
  // A batch in a commit that is not flushed to disk (as FirstNonceUse's): the next
  // commit that flushes takes it there.
  if (auto r = sql_->ExecScript("PRAGMA synchronous=NORMAL"); !r) {
    nonce_batches_->expire(latest);
    return r;
  }
  auto st = sql_->Transaction([&](base::sqlite::Tx& tx) -> base::Status {
    auto pruned = tx.Exec("DELETE FROM api_nonces WHERE expires_at < ?", {base::FormatDBTime(latest)});
    if (!pruned) return base::Fail(pruned.error());
    return NonceBatches::write(tx, batch);
  });
  auto full = sql_->ExecScript("PRAGMA synchronous=FULL");
  if (!st) {
    nonce_batches_->expire(latest);
    return st;
  }
  nonce_batches_->written(batch.size());
  return full;
}

void DB::nonceBatches() {
  auto& nb = *nonce_batches_;
  const auto every = std::chrono::milliseconds(kNonceBatchEveryMs);
  while (true) {
    bool stop = false;
    {
      base::MutexLock lk(nb.mu);
      nb.cv.wait(lk.Native(), [&]() REQUIRES(nb.mu) { return nb.stopping || !nb.waiting.empty(); });
      // A moment for more to come, so a run of requests shares one commit.
      if (!nb.stopping) nb.cv.wait_for(lk.Native(), every, [&]() REQUIRES(nb.mu) { return nb.stopping; });
      stop = nb.stopping;
    }
    // A batch that fails stays waiting and is tried again with the next one.
    (void)WriteWaitingNonces();
    if (stop) return;
  }
}

void DB::stopNonceBatches() {
  auto& nb = *nonce_batches_;
  std::jthread writer;
  {
    base::MutexLock g(nb.mu);
    nb.stopping = true;
    writer = std::move(nb.writer);
  }
  nb.cv.notify_all();
  if (writer.joinable()) writer.join();
}

base::Result<std::vector<std::pair<std::string, base::Time>>> DB::LiveNonces(const base::Context& ctx, base::Time now) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  auto rows = sql_->Read("SELECT nonce, expires_at FROM api_nonces WHERE expires_at > ? ORDER BY expires_at DESC",
                         {base::FormatDBTime(now)});
  if (!rows) return base::Fail(rows.error());
  std::vector<std::pair<std::string, base::Time>> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.emplace_back(r.Text(0), base::ParseDBTime(r.Text(1)));
  return out;
}

base::Result<std::optional<std::string>> DB::GetTemplate(const base::Context& ctx, const std::string& voucher_type) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  auto r = sql_->ReadRow("SELECT body FROM templates WHERE voucher_type = ?", {voucher_type});
  if (!r) return base::Fail(r.error());
  if (!*r) return std::optional<std::string>();
  return std::optional<std::string>((*r)->Text(0));
}

uint64_t DB::WatchChanges(std::function<void(const std::string&)> f) {
  uint64_t id;
  {
    base::MutexLock g(watch_mu_);
    id = next_watch_++;
    watchers_.emplace(id, std::move(f));
  }
  return id;
}

void DB::UnwatchChanges(uint64_t id) {
  base::MutexLock g(watch_mu_);
  watchers_.erase(id);
}

void DB::notifyWatchers(const std::string& profile_id) {
  base::MutexLock g(watch_mu_);
  for (const auto& [id, f] : watchers_) f(profile_id);
}

void DB::OnItemEvent(ItemHook hook) {
  std::shared_ptr<const ItemHook> h;
  if (hook) h = std::make_shared<const ItemHook>(std::move(hook));
  base::MutexLock g(hook_mu_);
  hook_ = std::move(h);
}

std::shared_ptr<const DB::ItemHook> DB::hook() const {
  base::MutexLock g(hook_mu_);
  return hook_;
}

void DB::itemEvent(const base::Context& ctx, const std::string& event, const std::string& id) {
  auto h = hook();
  if (!h) return;
  // The row is read even when ctx has ended: the change is stored and its event
  // must not be lost because the caller's request finished.
  auto it = GetItem(base::Context::Background(), id);
  if (!it) return;
  (*h)(event, *it);
}

base::Result<Item> DB::GetItem(const base::Context& ctx, const std::string& id) {
  if (auto c = checkCtx(ctx); !c) return base::Fail(c.error());
  auto r = sql_->ReadRow(std::string("SELECT ") + kItemColumns + " FROM queue WHERE id = ?", {id});
  if (!r) return base::Fail(r.error());
  if (!*r) return base::Fail(ErrNotFound);
  return scanItem(**r);
}

}  // namespace velqor::store
