// A small RAII layer over SQLite: one connection, prepared statements with positional
// parameters, transactions, and a Result on every call. Statements from many threads
// run one at a time; a transaction holds the connection for its whole length. With
// Options::readers, reads given to the Read calls run on read-only connections of
// their own (in WAL mode readers and the writer never wait for each other), so a long
// read never holds up a write.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

struct sqlite3;
struct sqlite3_stmt;

namespace base::sqlite {

struct Blob {
  std::string data;
};

// A parameter or column value.
class Value {
 public:
  using Variant = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(static_cast<int64_t>(b ? 1 : 0)) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(long i) : v_(static_cast<int64_t>(i)) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned long i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Blob b) : v_(std::move(b)) {}
  template <class T>
  Value(const std::optional<T>& o) : v_(nullptr) {
    if (o) *this = Value(*o);
  }

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  const Variant& Get() const { return v_; }
  // Conversions in SQLite's spirit: NULL reads as 0 / "".
  int64_t Int() const;
  double Real() const;
  std::string Text() const;

 private:
  Variant v_;
};

using Args = std::vector<Value>;

class Row {
 public:
  explicit Row(std::vector<Value> cols) : cols_(std::move(cols)) {}
  size_t size() const { return cols_.size(); }
  bool IsNull(size_t i) const { return cols_.at(i).IsNull(); }
  int64_t Int(size_t i) const { return cols_.at(i).Int(); }
  double Real(size_t i) const { return cols_.at(i).Real(); }
  std::string Text(size_t i) const { return cols_.at(i).Text(); }
  std::optional<std::string> OptText(size_t i) const { return IsNull(i) ? std::nullopt : std::optional(Text(i)); }
  const Value& at(size_t i) const { return cols_.at(i); }

 private:
  std::vector<Value> cols_;
};

// The error of a failed statement carries SQLite's result codes.
struct SqliteError {
  int code = 0;           // primary result code (SQLITE_CONSTRAINT, SQLITE_BUSY, ...)
  int extended_code = 0;  // e.g. SQLITE_CONSTRAINT_UNIQUE
};
// True when err came from a UNIQUE or PRIMARY KEY constraint.
bool IsUniqueViolation(const Error& err);

struct ExecResult {
  int64_t changes = 0;
  int64_t last_insert_id = 0;
};

// A statement being stepped by Each: read its current row's columns.
class Cursor {
 public:
  explicit Cursor(sqlite3_stmt* s) : s_(s) {}
  int Columns() const;
  bool IsNull(int i) const;
  int64_t Int(int i) const;
  double Real(int i) const;
  std::string_view Text(int i) const;

 private:
  sqlite3_stmt* s_;
};

struct Options {
  int busy_timeout_ms = 5000;
  bool wal = true;
  bool foreign_keys = true;
  // Read-only connections opened as reads need them, at most this many (0: every
  // read runs on the one connection). Used only for a file in WAL mode.
  int readers = 0;
};

class Tx;

class DB {
 public:
  // Opens (creating when missing) the database at a path or a "file:" URI.
  static Result<std::shared_ptr<DB>> Open(const std::string& address, const Options& opts = {});
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Status Close();

  // Several statements without parameters (migration scripts).
  Status ExecScript(std::string_view sql);
  Result<ExecResult> Exec(std::string_view sql, const Args& args = {});
  Result<std::vector<Row>> Query(std::string_view sql, const Args& args = {});
  // The first row, or nullopt when there is none.
  Result<std::optional<Row>> QueryRow(std::string_view sql, const Args& args = {});
  // Steps through the rows without copying them; fn returning an error stops.
  Status Each(std::string_view sql, const Args& args, const std::function<Status(const Cursor&)>& fn);

  // Begins a transaction ("BEGIN" or "BEGIN IMMEDIATE"); the Tx owns the connection
  // until it commits, rolls back or is destroyed (which rolls back).
  Result<Tx> Begin(bool immediate = false);

  // Reads on a read-only connection: each statement sees what was committed when it
  // started, the caller's own commits included. A thread that holds this connection
  // (a transaction or a Hold) reads on it instead, so it sees its own writes; so does
  // every read when there are no read-only connections.
  Result<std::vector<Row>> Read(std::string_view sql, const Args& args = {});
  Result<std::optional<Row>> ReadRow(std::string_view sql, const Args& args = {});
  Status ReadEach(std::string_view sql, const Args& args, const std::function<Status(const Cursor&)>& fn);

  // Calls fn with the text of every statement that starts on this connection or its
  // read-only ones, parameters filled in (for tests of query plans); empty: none.
  void Trace(std::function<void(const std::string& sql)> fn);
  // Runs fn in a transaction: commit when it succeeds, roll back when it fails.
  Status Transaction(const std::function<Status(Tx&)>& fn);
  // Holds the connection for a run of statements (a transaction of this thread keeps
  // it already). A caller that guards its own state beside the database takes this
  // first, so its lock always comes after the connection's and cannot deadlock
  // against a transaction that calls back into it: its mutex is declared
  // ACQUIRED_AFTER(<its DB>.Mutex()), and the analysis checks the order.
  // (NO_THREAD_SAFETY_ANALYSIS: the analysis cannot follow a lock this function hands
  // to its caller; that the caller holds it is checked.)
  RecursiveLock Hold() ACQUIRE(mu_) NO_THREAD_SAFETY_ANALYSIS { return RecursiveLock(mu_); }
  // The connection's lock, as the capability that Hold takes and that the callers'
  // ACQUIRED_AFTER, GUARDED_BY and REQUIRES name.
  RecursiveMutex& Mutex() RETURN_CAPABILITY(mu_) { return mu_; }

 private:
  DB() = default;
  friend class Tx;

 public:
  struct Readers;  // the read-only connections and the checkpoints (sqlite.cpp)

 private:
  static Result<std::shared_ptr<DB>> OpenConnection(const std::string& address, const Options& opts, bool read_only);
  // A read-only connection for one read, or null when the read runs here.
  std::shared_ptr<DB> TakeReader();
  void GiveBack(std::shared_ptr<DB> reader);
  template <class F>
  auto OnReader(F&& f) -> decltype(f(*this));
  Result<sqlite3_stmt*> Prepare(std::string_view sql);
  Status Bind(sqlite3_stmt* s, const Args& args);
  Error LastError(std::string_view what);

  sqlite3* db_ = nullptr;
  RecursiveMutex mu_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  std::unique_ptr<Readers> readers_;
  std::shared_ptr<const std::function<void(const std::string&)>> trace_;
};

class Tx {
 public:
  Tx(Tx&& o) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  Result<ExecResult> Exec(std::string_view sql, const Args& args = {}) { return db_->Exec(sql, args); }
  Result<std::vector<Row>> Query(std::string_view sql, const Args& args = {}) { return db_->Query(sql, args); }
  Result<std::optional<Row>> QueryRow(std::string_view sql, const Args& args = {}) { return db_->QueryRow(sql, args); }
  Status ExecScript(std::string_view sql) { return db_->ExecScript(sql); }
  Status Commit();
  Status Rollback();

 private:
  friend class DB;
  Tx(DB* db, std::unique_lock<RecursiveMutex> lk) : db_(db), lk_(std::move(lk)) {}
  DB* db_;
  std::unique_lock<RecursiveMutex> lk_;
  bool done_ = false;
};

}  // namespace base::sqlite
