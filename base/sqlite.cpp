#include "base/sqlite.h"

#include <sqlite3.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/diskfull.h"

namespace base::sqlite {

int64_t Value::Int() const {
  struct V {
    int64_t operator()(std::nullptr_t) const { return 0; }
    int64_t operator()(int64_t i) const { return i; }
    int64_t operator()(double d) const { return static_cast<int64_t>(d); }
    int64_t operator()(const std::string& s) const {
      int64_t v = 0;
      std::from_chars(s.data(), s.data() + s.size(), v);
      return v;
    }
    int64_t operator()(const Blob&) const { return 0; }
  };
  return std::visit(V{}, v_);
}

double Value::Real() const {
  struct V {
    double operator()(std::nullptr_t) const { return 0; }
    double operator()(int64_t i) const { return static_cast<double>(i); }
    double operator()(double d) const { return d; }
    double operator()(const std::string& s) const { return std::strtod(s.c_str(), nullptr); }
    double operator()(const Blob&) const { return 0; }
  };
  return std::visit(V{}, v_);
}

std::string Value::Text() const {
  struct V {
    std::string operator()(std::nullptr_t) const { return ""; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return std::to_string(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Blob& b) const { return b.data; }
  };
  return std::visit(V{}, v_);
}

bool IsUniqueViolation(const Error& err) {
  const auto* e = err.As<SqliteError>();
  return e && (e->extended_code == SQLITE_CONSTRAINT_UNIQUE || e->extended_code == SQLITE_CONSTRAINT_PRIMARYKEY);
}

int Cursor::Columns() const { return sqlite3_column_count(s_); }
bool Cursor::IsNull(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
int64_t Cursor::Int(int i) const { return sqlite3_column_int64(s_, i); }
double Cursor::Real(int i) const { return sqlite3_column_double(s_, i); }
std::string_view Cursor::Text(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
  if (!p) return {};
  return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s_, i)));
}

namespace {
// The error of a failed call with SQLite's codes. A full disk (or the database at its
// size limit) is told apart from other failures, so the service can say what to do.
Error sqliteError(int code, int ext, std::string msg) {
  if ((code & 0xFF) == SQLITE_FULL) return Error::Typed(SqliteError{code, ext}, std::move(msg), ErrDiskFull);
  return Error::Typed(SqliteError{code, ext}, std::move(msg));
}
}  // namespace

Error DB::LastError(std::string_view what) {
  int code = db_ ? sqlite3_errcode(db_) : SQLITE_MISUSE;
  int ext = db_ ? sqlite3_extended_errcode(db_) : SQLITE_MISUSE;
  std::string msg = db_ ? sqlite3_errmsg(db_) : "database is closed";
  (void)what;
  return sqliteError(code, ext, std::move(msg));
}

struct DB::Readers {
  std::string address;
  Options opts;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<DB>> idle;
  int open = 0;
  // A read-only connection could not be opened (or the handle is closing): reads
  // run on the writer from then on.
  bool off = false;
  std::shared_ptr<const std::function<void(const std::string&)>> trace;
  // The WAL is copied back into the file by a connection of its own on its own
  // thread once it has grown (as SQLite would do on the writer at a commit), so the
  // writer never waits for that copy and its flush to disk.
  std::condition_variable checkpoint_cv;
  bool checkpoint_due = false;
  bool closing = false;
  bool checkpoint_failed = false;  // then the writer checkpoints, as SQLite would
  std::jthread checkpointer;
  void Checkpoints();
};

namespace {
// SQLite's own threshold for checkpointing at a commit.
constexpr int kCheckpointPages = 1000;

// Past this the writer no longer leaves the copy to the checkpointer: a thread that
// gets no CPU on a busy machine, or whose flush to disk is slow, would otherwise let
// the WAL (and every reader's search through it) grow with each write.
constexpr int kWriterCheckpointPages = 2 * kCheckpointPages;

// Copies the WAL back on the writer's own connection. Another checkpoint under way
// (the checkpointer's) is waited for, up to the busy time-out, so that the copy
// really happens; readers still on older pages are not waited for, as nothing could
// be gained by it.
void checkpointOnWriter(sqlite3* db, int busy_timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
  while (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_BUSY &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int walCommitted(void* arg, sqlite3* db, const char*, int pages) {
  auto* rs = static_cast<DB::Readers*>(arg);
  if (pages < kCheckpointPages) return SQLITE_OK;
  std::unique_lock<std::mutex> lk(rs->mu);
  if (rs->checkpoint_failed || pages >= kWriterCheckpointPages) {
    lk.unlock();
    checkpointOnWriter(db, rs->opts.busy_timeout_ms);
    return SQLITE_OK;
  }
  rs->checkpoint_due = true;
  lk.unlock();
  rs->checkpoint_cv.notify_one();
  return SQLITE_OK;
}
}  // namespace

void DB::Readers::Checkpoints() {
  sqlite3* c = nullptr;
  std::unique_lock<std::mutex> lk(mu);
  while (true) {
    checkpoint_cv.wait(lk, [&] { return checkpoint_due || closing; });
    if (closing) break;
    checkpoint_due = false;
    lk.unlock();
    if (!c) {
      int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
      if (sqlite3_open_v2(address.c_str(), &c, flags, nullptr) != SQLITE_OK) {
        sqlite3_close(c);
        c = nullptr;
        lk.lock();
        checkpoint_failed = true;
        break;
      }
      sqlite3_busy_timeout(c, opts.busy_timeout_ms);
      // A connection learns that the file is in WAL mode on its first read; until
      // then a checkpoint finds no WAL to copy.
      (void)sqlite3_exec(c, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    }
    // PASSIVE: copies what no reader still needs, without waiting for anyone.
    (void)sqlite3_wal_checkpoint_v2(c, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lk.lock();
  }
  lk.unlock();
  if (c) sqlite3_close(c);
}

namespace {
// SQLite gives every page cache it creates a block of 20 pages at once (about 86 KB)
// and writes through the whole block as it takes it. A page cache is created not
// only for each connection but for each temporary b-tree a statement opens, as for
// an IN list of three or more values: every receipt, claim and dashboard count then
// took fresh memory from the system, a page fault per page, and gave it back when
// the statement ended, which cost more than the statement itself. Without the block
// each page is allocated as the cache needs it (a short list's index needs one).
// This is set before SQLite is first used in the process; every connection opens
// here, so it always is.
void configureSQLite() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0); });
}
}  // namespace

Result<std::shared_ptr<DB>> DB::OpenConnection(const std::string& address, const Options& opts, bool read_only) {
  configureSQLite();
  std::shared_ptr<DB> db(new DB());
  int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_URI |
              SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(address.c_str(), &db->db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = db->db_ ? db->LastError("open") : Error("unable to open database file");
    return Fail(e);
  }
  sqlite3_extended_result_codes(db->db_, 1);
  sqlite3_busy_timeout(db->db_, opts.busy_timeout_ms);
  if (!read_only && opts.wal) {
    auto mode = db->QueryRow("PRAGMA journal_mode=WAL");
    if (!mode) return Fail(mode.error());
    // Only a file in WAL mode lets readers and the writer work side by side (an
    // in-memory database has no file to share).
    if (opts.readers > 0 && *mode && (*mode)->Text(0) == "wal") {
      db->readers_ = std::make_unique<Readers>();
      db->readers_->address = address;
      db->readers_->opts = opts;
      sqlite3_wal_hook(db->db_, walCommitted, db->readers_.get());
      db->readers_->checkpointer = std::jthread([rs = db->readers_.get()] { rs->Checkpoints(); });
    }
  }
  if (!read_only && opts.foreign_keys) {
    if (auto r = db->ExecScript("PRAGMA foreign_keys=ON;"); !r) return Fail(r.error());
  }
  // A ping: make sure the file is really a database we can read.
  if (auto r = db->QueryRow("SELECT count(*) FROM sqlite_master"); !r) return Fail(r.error());
  return db;
}

Result<std::shared_ptr<DB>> DB::Open(const std::string& address, const Options& opts) {
  return OpenConnection(address, opts, false);
}

DB::~DB() { (void)Close(); }

Status DB::Close() {
  // The readers go first: the last connection to close checkpoints the WAL into the
  // file and removes it, which a read-only one cannot do.
  if (readers_) {
    std::vector<std::shared_ptr<DB>> idle;
    {
      std::lock_guard<std::mutex> g(readers_->mu);
      readers_->off = true;
      readers_->closing = true;
      idle.swap(readers_->idle);
    }
    readers_->cv.notify_all();
    readers_->checkpoint_cv.notify_all();
    if (readers_->checkpointer.joinable()) readers_->checkpointer.join();
    for (auto& r : idle) (void)r->Close();
  }
  RecursiveLock g(mu_);
  if (!db_) return Ok();
  for (auto& [sql, s] : cache_) sqlite3_finalize(s);
  cache_.clear();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return Fail(LastError("close"));
  db_ = nullptr;
  return Ok();
}

std::shared_ptr<DB> DB::TakeReader() {
  if (!readers_ || mu_.HeldByThisThread()) return nullptr;
  Readers& rs = *readers_;
  std::unique_lock<std::mutex> lk(rs.mu);
  while (true) {
    if (rs.off) return nullptr;
    if (!rs.idle.empty()) {
      auto r = std::move(rs.idle.back());
      rs.idle.pop_back();
      return r;
    }
    if (rs.open < rs.opts.readers) break;
    rs.cv.wait(lk);
  }
  rs.open++;
  auto trace = rs.trace;
  lk.unlock();
  auto r = OpenConnection(rs.address, rs.opts, true);
  if (!r) {
    lk.lock();
    rs.open--;
    rs.off = true;
    rs.cv.notify_all();
    return nullptr;
  }
  (*r)->Trace(trace ? *trace : std::function<void(const std::string&)>());
  return *r;
}

void DB::GiveBack(std::shared_ptr<DB> reader) {
  Readers& rs = *readers_;
  std::unique_lock<std::mutex> lk(rs.mu);
  if (rs.off) {
    rs.open--;
    lk.unlock();
    (void)reader->Close();
    return;
  }
  auto trace = rs.trace;
  reader->Trace(trace ? *trace : std::function<void(const std::string&)>());
  rs.idle.push_back(std::move(reader));
  lk.unlock();
  rs.cv.notify_one();
}

template <class F>
auto DB::OnReader(F&& f) -> decltype(f(*this)) {
  auto r = TakeReader();
  if (!r) return f(*this);
  auto out = f(*r);
  GiveBack(std::move(r));
  return out;
}

Result<std::vector<Row>> DB::Read(std::string_view sql, const Args& args) {
  return OnReader([&](DB& c) { return c.Query(sql, args); });
}

Result<std::optional<Row>> DB::ReadRow(std::string_view sql, const Args& args) {
  return OnReader([&](DB& c) { return c.QueryRow(sql, args); });
}

Status DB::ReadEach(std::string_view sql, const Args& args, const std::function<Status(const Cursor&)>& fn) {
  return OnReader([&](DB& c) { return c.Each(sql, args, fn); });
}

namespace {
int traceStatement(unsigned type, void* ctx, void* p, void* x) {
  if (type != SQLITE_TRACE_STMT) return 0;
  const auto* fn = static_cast<const std::function<void(const std::string&)>*>(ctx);
  const char* text = static_cast<const char*>(x);
  // A trigger's statements come as a comment naming the trigger: not a statement of ours.
  if (!text || std::string_view(text).starts_with("--")) return 0;
  char* full = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
  (*fn)(full ? full : text);
  sqlite3_free(full);
  return 0;
}
}  // namespace

void DB::Trace(std::function<void(const std::string& sql)> fn) {
  std::shared_ptr<const std::function<void(const std::string&)>> t;
  if (fn) t = std::make_shared<const std::function<void(const std::string&)>>(std::move(fn));
  if (readers_) {
    std::lock_guard<std::mutex> g(readers_->mu);
    readers_->trace = t;
    for (auto& r : readers_->idle) r->Trace(t ? *t : std::function<void(const std::string&)>());
  }
  RecursiveLock g(mu_);
  trace_ = t;
  if (!db_) return;
  if (trace_) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, traceStatement,
                     const_cast<std::function<void(const std::string&)>*>(trace_.get()));
  } else {
    sqlite3_trace_v2(db_, 0, nullptr, nullptr);
  }
}

Result<sqlite3_stmt*> DB::Prepare(std::string_view sql) {
  if (!db_) return Fail(Error("sql: database is closed"));
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end()) return it->second;
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) return Fail(LastError("prepare"));
  if (!s) return Fail(Error("sql: empty statement"));
  cache_.emplace(std::string(sql), s);
  return s;
}

Status DB::Bind(sqlite3_stmt* s, const Args& args) {
  int want = sqlite3_bind_parameter_count(s);
  if (want != static_cast<int>(args.size())) {
    return Fail(Error("sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size())));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    const auto& v = args[i].Get();
    if (std::holds_alternative<std::nullptr_t>(v)) {
      rc = sqlite3_bind_null(s, idx);
    } else if (auto p = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(s, idx, *p);
    } else if (auto d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(s, idx, *d);
    } else if (auto t = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text(s, idx, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
    } else if (auto b = std::get_if<Blob>(&v)) {
      rc = sqlite3_bind_blob(s, idx, b->data.data(), static_cast<int>(b->data.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return Fail(LastError("bind"));
  }
  return Ok();
}

namespace {
// Resets a cached statement however the call ends.
struct ResetGuard {
  sqlite3_stmt* s;
  ~ResetGuard() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

Value ColumnValue(sqlite3_stmt* s, int i) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<long long>(sqlite3_column_int64(s, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(s, i));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      return Value(std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, i))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
      return Value(Blob{std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, i)))});
    }
    default:
      return Value();
  }
}
}  // namespace

Status DB::ExecScript(std::string_view sql) {
  RecursiveLock g(mu_);
  if (!db_) return Fail(Error("sql: database is closed"));
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return Fail(sqliteError(rc & 0xFF, sqlite3_extended_errcode(db_), std::move(msg)));
  }
  return Ok();
}

Result<ExecResult> DB::Exec(std::string_view sql, const Args& args) {
  RecursiveLock g(mu_);
  auto s = Prepare(sql);
  if (!s) return Fail(s.error());
  ResetGuard rg{*s};
  if (auto b = Bind(*s, args); !b) return Fail(b.error());
  int rc;
  while ((rc = sqlite3_step(*s)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return Fail(LastError("exec"));
  return ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
}

Status DB::Each(std::string_view sql, const Args& args, const std::function<Status(const Cursor&)>& fn) {
  RecursiveLock g(mu_);
  auto s = Prepare(sql);
  if (!s) return Fail(s.error());
  ResetGuard rg{*s};
  if (auto b = Bind(*s, args); !b) return Fail(b.error());
  Cursor c(*s);
  int rc;
  while ((rc = sqlite3_step(*s)) == SQLITE_ROW) {
    if (auto r = fn(c); !r) return r;
  }
  if (rc != SQLITE_DONE) return Fail(LastError("query"));
  return Ok();
}

Result<std::vector<Row>> DB::Query(std::string_view sql, const Args& args) {
  RecursiveLock g(mu_);
  auto s = Prepare(sql);
  if (!s) return Fail(s.error());
  ResetGuard rg{*s};
  if (auto b = Bind(*s, args); !b) return Fail(b.error());
  std::vector<Row> rows;
  int n = sqlite3_column_count(*s);
  int rc;
  while ((rc = sqlite3_step(*s)) == SQLITE_ROW) {
    std::vector<Value> cols;
    cols.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) cols.push_back(ColumnValue(*s, i));
    rows.emplace_back(std::move(cols));
  }
  if (rc != SQLITE_DONE) return Fail(LastError("query"));
  return rows;
}

Result<std::optional<Row>> DB::QueryRow(std::string_view sql, const Args& args) {
  RecursiveLock g(mu_);
  auto s = Prepare(sql);
  if (!s) return Fail(s.error());
  ResetGuard rg{*s};
  if (auto b = Bind(*s, args); !b) return Fail(b.error());
  int rc = sqlite3_step(*s);
  if (rc == SQLITE_DONE) return std::optional<Row>();
  if (rc != SQLITE_ROW) return Fail(LastError("query"));
  int n = sqlite3_column_count(*s);
  std::vector<Value> cols;
  cols.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) cols.push_back(ColumnValue(*s, i));
  return std::optional<Row>(Row(std::move(cols)));
}

Result<Tx> DB::Begin(bool immediate) {
  std::unique_lock<RecursiveMutex> lk(mu_);
  if (auto r = ExecScript(immediate ? "BEGIN IMMEDIATE" : "BEGIN"); !r) return Fail(r.error());
  return Tx(this, std::move(lk));
}

Status DB::Transaction(const std::function<Status(Tx&)>& fn) {
  auto tx = Begin();
  if (!tx) return Fail(tx.error());
  if (auto r = fn(*tx); !r) {
    (void)tx->Rollback();
    return r;
  }
  return tx->Commit();
}

Tx::Tx(Tx&& o) noexcept : db_(o.db_), lk_(std::move(o.lk_)), done_(o.done_) { o.done_ = true; }

Tx::~Tx() {
  if (!done_) (void)Rollback();
}

Status Tx::Commit() {
  if (done_) return Fail(Error("sql: transaction has already been committed or rolled back"));
  done_ = true;
  auto r = db_->ExecScript("COMMIT");
  if (!r) (void)db_->ExecScript("ROLLBACK");
  lk_.unlock();
  return r;
}

Status Tx::Rollback() {
  if (done_) return Fail(Error("sql: transaction has already been committed or rolled back"));
  done_ = true;
  auto r = db_->ExecScript("ROLLBACK");
  lk_.unlock();
  return r;
}

}  // namespace base::sqlite
