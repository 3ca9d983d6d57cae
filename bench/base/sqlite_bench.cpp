// Settings rows written and read back through base's SQLite wrapper, against the same
// statements through the SQLite C API, so the wrapper's own cost shows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/sqlite.h"

namespace {

constexpr const char* kSchema = "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);";
// The loops come back to the same 1,000 keys (key0 to key999), so from the 1,001st round on each
// write meets an existing row; a plain INSERT would fail there on the primary key.
constexpr const char* kUpsert =
    "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value";
constexpr const char* kSelect = "SELECT value FROM settings WHERE key = ?";

// The process id keeps two runs at the same time apart. The -wal and -shm files are removed with
// the database, because SQLite could otherwise take a leftover WAL for part of the new file.
// Removing a file that isn't there is no error.
std::string DbPath(const char* name) {
  auto p = std::filesystem::temp_directory_path() /
           (std::string("velqor-bench-") + name + "-" + std::to_string(::getpid()) + ".db");
  std::filesystem::remove(p);
  std::filesystem::remove(p.string() + "-wal");
  std::filesystem::remove(p.string() + "-shm");
  return p.string();
}

void BM_WrapperSettings(benchmark::State& state) {
  std::string path = DbPath("wrapper");
  auto db = *base::sqlite::DB::Open(path);
  (void)db->ExecScript(kSchema);
  int64_t i = 0;
  for (auto _ : state) {
    std::string key = "key" + std::to_string(i++ % 1000);
    auto w = db->Exec(kUpsert, {key, "value"});
    auto r = db->QueryRow(kSelect, {key});
    benchmark::DoNotOptimize(r);
    if (!w || !r || !r->has_value()) state.SkipWithError("statement failed");
  }
  db.reset();
  std::filesystem::remove(path);
}

void BM_RawSettings(benchmark::State& state) {
  std::string path = DbPath("raw");
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  sqlite3_stmt* up = nullptr;
  sqlite3_stmt* sel = nullptr;
  // Prepared once, outside the timed loop, so a raw round pays for binding, stepping and resetting
  // but not for parsing; the wrapper is handed the SQL text on every call.
  sqlite3_prepare_v2(db, kUpsert, -1, &up, nullptr);
  sqlite3_prepare_v2(db, kSelect, -1, &sel, nullptr);
  int64_t i = 0;
  for (auto _ : state) {
    std::string key = "key" + std::to_string(i++ % 1000);
    sqlite3_bind_text(up, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(up, 2, "value", 5, SQLITE_TRANSIENT);
    int rc = sqlite3_step(up);
    sqlite3_reset(up);
    sqlite3_clear_bindings(up);
    sqlite3_bind_text(sel, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    int rc2 = sqlite3_step(sel);
    std::string value(reinterpret_cast<const char*>(sqlite3_column_text(sel, 0)),
                      static_cast<size_t>(sqlite3_column_bytes(sel, 0)));
    benchmark::DoNotOptimize(value);
    // Has to follow the copy into value, as a reset ends the life of the column's pointer. The
    // select stopped at its row, short of SQLITE_DONE, so the reset also ends the read it holds
    // open.
    sqlite3_reset(sel);
    sqlite3_clear_bindings(sel);
    if (rc != SQLITE_DONE || rc2 != SQLITE_ROW) state.SkipWithError("statement failed");
  }
  // Both statements go first: sqlite3_close refuses with SQLITE_BUSY while one is left, and the
  // connection would stay open.
  sqlite3_finalize(up);
  sqlite3_finalize(sel);
  sqlite3_close(db);
  std::filesystem::remove(path);
}

BENCHMARK(BM_RawSettings);
BENCHMARK(BM_WrapperSettings);

}  // namespace

BENCHMARK_MAIN();
