// What a campaign start cut short costs the next start on a long history: a copy of
// app.db at version 14 (before the attempts' own index) is filled with `rows` rows of
// history, each with one attempt, and `staged` rows that a start killed between its
// batches and its commit left behind. It prints what one staged row's removal cost
// there before the index, how long the opening takes (its upgrade builds the index,
// and it only notes the staged rows), and the clean-up that the service runs once it
// listens: its whole time and the longest wait of a write made beside it.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/sqlite.h"
#include "bench/history_fill.h"
#include "internal/sqlitedsn/sqlitedsn.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace velqor;
using Clock = std::chrono::steady_clock;

const base::Context bg = base::Context::Background();
const char kCutShort[] = "01BENCHCUTSHORT00000000001";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool Check(const base::Status& st, const char* what) {
  if (!st) std::fprintf(stderr, "%s: %s\n", what, st.error().What().c_str());
  return static_cast<bool>(st);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int64_t staged = argc > 2 ? std::atoll(argv[2]) : 5000;
  const int64_t probe = 20;  // staged rows removed the old way, to time one
  fs::path dir = fs::temp_directory_path() / ("velqor-staged-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "app.db").string();

  double fill_s = 0, old_row_s = 0;
  {
    auto raw = base::sqlite::DB::Open(sqlitedsn::File(path), {.foreign_keys = true});
    if (!raw) return std::fprintf(stderr, "open: %s\n", raw.error().What().c_str()), 1;
    auto files = store::builtinMigrations();
    files.resize(14);
    if (!Check(store::migrate(bg, **raw, files), "migrate to 14")) return 1;
    auto t0 = Clock::now();
    if (auto e = bench::FillHistory(**raw, rows, 5); !e.empty())
      return std::fprintf(stderr, "fill: %s\n", e.c_str()), 1;
    auto att = (*raw)->Exec(
        "INSERT INTO attempts (queue_id, finished_at, outcome) SELECT id, updated_at, "
        "CASE status WHEN 'failed_final' THEN 'failed_final' ELSE 'sent' END FROM queue");
    if (!att) return std::fprintf(stderr, "attempts: %s\n", att.error().What().c_str()), 1;
    auto st = (*raw)->Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO queue (id, profile_id, voucher_type, voucher_guid, recipient, idem_key, caption_raw, status, "
        "next_attempt_at, source, source_ref, auto, created_at, updated_at) "
        "SELECT printf('0S%024d', i), 'P0', 'campaign', ?, printf('9197%08d', i), printf('campaign|%s|%d', ?, i), "
        "'Offer', 'queued', ?, 'campaign', ?, 1, 't', 't' FROM n",
        {staged + probe, std::string(kCutShort), std::string(kCutShort), std::string(store::kStagedAt),
         std::string(kCutShort)});
    if (!st) return std::fprintf(stderr, "staged rows: %s\n", st.error().What().c_str()), 1;
    fill_s = Seconds(Clock::now() - t0);
    // The old clean-up's step: one staged row deleted while attempts has no index.
    t0 = Clock::now();
    auto d = (*raw)->Exec(
        "DELETE FROM queue WHERE rowid IN (SELECT rowid FROM queue WHERE source = 'campaign' AND source_ref = ? "
        "AND status = 'queued' AND next_attempt_at = ? LIMIT ?)",
        {std::string(kCutShort), std::string(store::kStagedAt), probe});
    if (!d || d->changes != probe) return std::fprintf(stderr, "probe delete failed\n"), 1;
    old_row_s = Seconds(Clock::now() - t0) / static_cast<double>(probe);
    if (!Check((*raw)->Close(), "close")) return 1;
  }

  // The start after the kill: the opening (with its upgrade) before the API listens,
  // the clean-up after.
  auto t0 = Clock::now();
  auto db = store::Open(bg, path);
  if (!db) return std::fprintf(stderr, "store open: %s\n", db.error().What().c_str()), 1;
  const double open_s = Seconds(Clock::now() - t0);
  // Beside the clean-up, another writer (as a send or a signed request would): the
  // longest it waited is how long one batch held the writer.
  std::atomic<bool> cleaning{true};
  Clock::duration longest{};
  int writes = 0;
  std::thread writer([&] {
    while (cleaning) {
      auto w0 = Clock::now();
      if (!(*db)->SetSetting(bg, "bench.probe", std::to_string(writes++))) break;
      longest = std::max(longest, Clock::now() - w0);
    }
  });
  t0 = Clock::now();
  auto removed = (*db)->DropAbandonedStaged(bg);
  const double clean_s = Seconds(Clock::now() - t0);
  cleaning = false;
  writer.join();
  if (!removed) return std::fprintf(stderr, "clean-up: %s\n", removed.error().What().c_str()), 1;
  if (!Check((*db)->Close(), "close")) return 1;
  t0 = Clock::now();
  auto again = store::Open(bg, path);
  const double reopen_s = Seconds(Clock::now() - t0);
  if (!again) return 1;
  (void)(*again)->Close();
  fs::remove_all(dir);

  std::printf("history: %lld queue rows with %lld attempts, %lld staged rows (filled in %.1f s)\n",
              static_cast<long long>(rows), static_cast<long long>(rows), static_cast<long long>(staged), fill_s);
  std::printf("one staged row removed without the attempts index: %.3f s (%.0f s for all %lld)\n", old_row_s,
              old_row_s * static_cast<double>(staged), static_cast<long long>(staged));
  std::printf("opening with the upgrade that builds the index: %.2f s; opening again: %.3f s\n", open_s, reopen_s);
  std::printf("clean-up after listening: %lld rows in %.3f s; a write beside it waited at most %.1f ms (%d writes)\n",
              static_cast<long long>(*removed), clean_s, Seconds(longest) * 1000, writes);
  return *removed == staged ? 0 : 1;
}
