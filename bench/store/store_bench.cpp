// The queue's hot paths: enqueueing (against plain INSERTs of the same rows), the
// claim query of a number's worker as the queue's history grows, and the store work
// of a send request with 0 and 100,000 rows waiting, alone and together with the
// worker's look-up of the next due row, and the queue's counts. The send rates are
// printed side by side at the end.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>

#include "base/ulid.h"
#include "internal/queue/queue.h"
#include "internal/safety/state_store.h"
#include "internal/store/store.h"
#include "internal/wa/fake.h"

// Every flush to disk of this process, counted: SQLite's calls reach these before
// the C library's.
namespace {
std::atomic<int64_t> g_syncs{0};
template <class F>
int passOn(const char* name, int fd) {
  static F* real = nullptr;
  if (!real) real = reinterpret_cast<F*>(dlsym(RTLD_NEXT, name));
  g_syncs++;
  return real(fd);
}
}  // namespace
extern "C" int fsync(int fd) { return passOn<int(int)>("fsync", fd); }
extern "C" int fdatasync(int fd) { return passOn<int(int)>("fdatasync", fd); }

namespace {

namespace fs = std::filesystem;
using velqor::store::DB;
using velqor::store::NewItem;

struct TempDB {
  fs::path dir;
  std::shared_ptr<DB> db;
  std::string profile;
  explicit TempDB(const char* name) {
    dir = fs::temp_directory_path() / (std::string("velqor-bench-") + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = *velqor::store::Open(base::Context(), (dir / "app.db").string());
    profile = db->CreateProfile(base::Context(), "Main", base::Now())->ID;
  }
  ~TempDB() {
    db.reset();
    fs::remove_all(dir);
  }
};

NewItem Item(const std::string& profile, int64_t i) {
  NewItem n;
  n.ProfileID = profile;
  n.CompanyGUID = "company-" + std::to_string(i % 7);
  n.VoucherType = "Sales";
  n.Recipient = "91987654" + std::to_string(1000 + i % 9000);
  n.IdemKey = "bench|" + std::to_string(i) + "|" + base::NewULID();
  n.CaptionRaw = "invoice";
  return n;
}

void BM_Enqueue(benchmark::State& state) {
  TempDB t("enqueue");
  int64_t i = 0;
  for (auto _ : state) {
    auto r = t.db->Enqueue(base::Context(), base::Now(), Item(t.profile, i++));
    if (!r) state.SkipWithError(r.error().What().c_str());
  }
}

void BM_PlainInsert(benchmark::State& state) {
  TempDB t("insert");
  int64_t i = 0;
  for (auto _ : state) {
    NewItem n = Item(t.profile, i++);
    auto r = t.db->SQL().Exec(
        "INSERT INTO queue (id, profile_id, company_guid, voucher_type, recipient, idem_key, caption_raw, status, "
        "source, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'queued', 'bridge', ?, ?)",
        {base::NewULID(), n.ProfileID, n.CompanyGUID, n.VoucherType, n.Recipient, n.IdemKey, n.CaptionRaw,
         "2026-12-15T00:00:00.000Z", "2026-12-15T00:00:00.000Z"});
    if (!r) state.SkipWithError(r.error().What().c_str());
  }
}

// A history of finished rows of the given size, 100 rows waiting; one claim and its
// undo per iteration.
void BM_ClaimWithHistory(benchmark::State& state) {
  TempDB t("claim");
  int64_t rows = state.range(0);
  auto tx = t.db->SQL().Begin();
  for (int64_t i = 0; i < rows; ++i) {
    (void)tx->Exec(
        "INSERT INTO queue (id, profile_id, company_guid, voucher_type, recipient, idem_key, status, created_at, "
        "updated_at, sent_at) VALUES (?, ?, ?, 'Sales', '919876543210', ?, 'sent', ?, ?, ?)",
        {base::NewULID(), t.profile, "company-" + std::to_string(i % 50), "h" + std::to_string(i),
         "2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z"});
  }
  (void)tx->Commit();
  for (int64_t i = 0; i < 100; ++i) (void)t.db->Enqueue(base::Context(), base::Now(), Item(t.profile, rows + i));
  for (auto _ : state) {
    auto c = t.db->ClaimDue(base::Context(), t.profile, base::Now());
    if (!c || !*c) {
      state.SkipWithError("nothing to claim");
      break;
    }
    state.PauseTiming();
    (void)t.db->SQL().Exec("UPDATE queue SET status = 'queued' WHERE id = ?", {(*c)->ID});
    state.ResumeTiming();
  }
}

// What one signed send request asks of the store (the default country code, the
// only linked number, the duplicate look-up and the insert) with the given number
// of rows already waiting in the queue; the rate should not depend on it. With
// `worker`, the number's worker looks up its next due row between two requests (it
// does after every send, and twice a second while the pacing holds the number back);
// once per request is more often than the service looks, so a look-up that grows
// with the queue shows at once.
void RunSendRequests(benchmark::State& state, const char* name, bool worker) {
  TempDB t(name);
  int64_t rows = state.range(0);
  auto ctx = base::Context();
  // One commit per row, as the send route writes them, so the file, its indexes
  // and the write-ahead log look as they do after that many requests.
  for (int64_t i = 0; i < rows; ++i) {
    NewItem n = Item(t.profile, i);
    n.IdemKey = "adhoc|" + base::NewULID();
    if (auto r = t.db->Enqueue(ctx, base::Now(), n); !r) return state.SkipWithError(r.error().What().c_str());
  }
  int64_t i = rows;
  for (auto _ : state) {
    auto isd = t.db->GetSetting(ctx, "default_isd");
    auto only = t.db->OnlyProfile(ctx);
    if (!isd || !only) state.SkipWithError("profile or setting look-up failed");
    NewItem n = Item(only->ID, i++);
    n.IdemKey = "adhoc|" + base::NewULID();
    auto r = t.db->Enqueue(ctx, base::Now(), n);
    if (!r) state.SkipWithError(r.error().What().c_str());
    if (worker) {
      auto next = velqor::store::PeekDue(*t.db, ctx, t.profile, base::Now(), false);
      if (!next || !*next) state.SkipWithError("no due row");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SendRequest(benchmark::State& state) { RunSendRequests(state, "send", false); }
void BM_SendWithWorker(benchmark::State& state) { RunSendRequests(state, "worker", true); }

// One message's whole life in app.db with the service's settings: the enqueue, then
// the worker's claim, send (to the fake transport) and outcome with the safety
// limits' record. Counts the flushes to disk a message costs, enqueue included.
void BM_MessageFsyncs(benchmark::State& state) {
  TempDB t("fsyncs");
  base::Time now = base::Now();
  auto fake = velqor::wa::NewFake();
  auto sf = std::make_shared<velqor::safety::Service>(t.db);
  velqor::safety::Settings set = velqor::safety::Defaults();
  set.QuietOn = false;
  if (auto st = sf->Save(base::Context(), set); !st) {
    state.SkipWithError(st.error().What().c_str());
    return;
  }
  // An hour between messages: no pause or limit of the safety rules holds one back.
  sf->Now = [&] { return now; };
  sf->Rand = [] { return 0.0; };
  velqor::queue::Options o;
  o.Now = [&] { return now; };
  o.Safety = sf;
  auto q = velqor::queue::New(t.db, fake, base::Logger(), std::move(o));
  int64_t i = 0, enqueue_syncs = 0;
  int64_t start = g_syncs.load();
  for (auto _ : state) {
    now += std::chrono::hours(1);
    int64_t before = g_syncs.load();
    auto r = t.db->Enqueue(base::Context(), now, Item(t.profile, i++));
    enqueue_syncs += g_syncs.load() - before;
    if (!r) {
      state.SkipWithError(r.error().What().c_str());
      return;
    }
    auto more = q->ProcessOne(base::Context(), t.profile);
    if (!more || !*more || t.db->GetItem(base::Context(), r->item.ID)->Status != velqor::store::StatusSent) {
      state.SkipWithError("the message was not sent");
      return;
    }
  }
  double n = static_cast<double>(state.iterations());
  state.counters["fsyncs_per_message"] = static_cast<double>(g_syncs.load() - start) / n;
  state.counters["of_them_enqueue"] = static_cast<double>(enqueue_syncs) / n;
}

// The queue's counts per status (the dashboard's stats and status answers, the
// updater's busy check and the support-log watcher's pending check) with the given
// number of rows waiting: the time should not grow with the queue.
void BM_QueueStats(benchmark::State& state) {
  TempDB t("stats");
  int64_t rows = state.range(0);
  {
    auto tx = t.db->SQL().Begin(true);
    for (int64_t i = 0; i < rows; ++i) {
      (void)tx->Exec(
          "INSERT INTO queue (id, profile_id, company_guid, voucher_type, recipient, idem_key, status, created_at, "
          "updated_at) VALUES (?, ?, ?, 'Sales', '919876543210', ?, ?, ?, ?)",
          {base::NewULID(), t.profile, "company-" + std::to_string(i % 7), "s" + std::to_string(i),
           i % 10 ? "queued" : "sent", "2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z"});
    }
    (void)tx->Commit();
  }
  for (auto _ : state) {
    auto st = t.db->Stats(base::Context());
    if (!st) state.SkipWithError(st.error().What().c_str());
    benchmark::DoNotOptimize(st);
  }
}

BENCHMARK(BM_PlainInsert);
BENCHMARK(BM_Enqueue);
BENCHMARK(BM_SendRequest)->Arg(0)->Arg(100000)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendWithWorker)->Arg(0)->Arg(100000)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MessageFsyncs)->Iterations(300);
BENCHMARK(BM_QueueStats)->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClaimWithHistory)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// Prints the send rates with 0 and 100,000 rows waiting, and the second as a share
// of the first.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second;
      if (auto f = r.counters.find("fsyncs_per_message"); f != r.counters.end()) {
        fsyncs_ = f->second;
        enqueue_fsyncs_ = r.counters.at("of_them_enqueue");
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto& out = GetOutputStream();
    if (fsyncs_) {
      char buf[160];
      std::snprintf(buf, sizeof buf,
                    "\nFlushes to disk per message (enqueue to sent): %.2f, of them the enqueue: %.2f\n", *fsyncs_,
                    enqueue_fsyncs_);
      out << buf;
    }
    out << "\nSend requests a second with 0 and 100,000 rows waiting (same run):\n";
    for (const char* name : {"BM_SendRequest", "BM_SendWithWorker"}) {
      auto empty = Find(std::string(name) + "/0");
      auto full = Find(std::string(name) + "/100000");
      if (!empty || !full || *empty <= 0) continue;
      char buf[160];
      std::snprintf(buf, sizeof buf, "  %-18s %8.0f at 0 rows, %8.0f at 100000 rows: %.2f\n", name, *empty, *full,
                    *full / *empty);
      out << buf;
    }
  }

 private:
  std::optional<double> Find(const std::string& prefix) const {
    for (const auto& [name, rate] : rates_) {
      // The name carries suffixes such as "/iterations:20000".
      if (name == prefix || name.rfind(prefix + "/", 0) == 0) return rate;
    }
    return std::nullopt;
  }
  std::map<std::string, double> rates_;
  std::optional<double> fsyncs_;
  double enqueue_fsyncs_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
