// The real service (`velqor service -fake`) with five numbers, one of them paused by
// the operator with 100,000 rows waiting for it: the share of a core it uses while
// idle, and the median time of the dashboard's two count reads, /api/queue/stats and
// /api/status. The same figures with an empty queue come first. Goals: idle at most
// 0.1 % of a core, both reads at most 3 ms (VELQOR_BENCH_IDLE_S sets the idle time,
// 30 s by default; the support-log watcher looks every 10 s).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/ulid.h"
#include "bench/api/raw_http.h"
#include "bench/api/service.h"
#include "bench/proc_stat.h"
#include "internal/safety/state_store.h"
#include "internal/store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kKey = "Software\\VelqorIdleBench";
constexpr int kNumbers = 5;
constexpr int kReads = 200;

// The numbers, all linked and connected, the first paused with `waiting` rows queued.
std::string Prepare(const fs::path& data, int waiting) {
  base::Context ctx;
  auto db = velqor::store::Open(ctx, (data / "app.db").string());
  if (!db) return db.error().What();
  std::string first;
  for (int i = 0; i < kNumbers; ++i) {
    auto p = (*db)->CreateProfile(ctx, "Number " + std::to_string(i + 1), base::Now());
    if (!p) return p.error().What();
    std::string phone = "9198100000" + std::to_string(10 + i);
    if (auto r = (*db)->SetProfileState(ctx, p->ID, velqor::store::StateConnected, phone + "@s.whatsapp.net", phone,
                                        base::Now());
        !r) {
      return r.error().What();
    }
    if (i == 0) first = p->ID;
  }
  velqor::store::SafetyState paused;
  paused.ProfileID = first;
  paused.Paused = true;
  paused.PauseReason = "Paused by an operator.";
  paused.PausedAt = base::Now();
  if (auto r = velqor::store::SaveSafety(**db, ctx, paused); !r) return r.error().What();
  // One transaction: the rows as many single sends would have left them.
  auto tx = (*db)->SQL().Begin(true);
  if (!tx) return tx.error().What();
  for (int i = 0; i < waiting; ++i) {
    auto r = tx->Exec(
        "INSERT INTO queue (id, profile_id, company_guid, voucher_type, recipient, idem_key, caption_raw, status, "
        "created_at, updated_at) VALUES (?, ?, ?, 'Sales', ?, ?, 'invoice', 'queued', ?, ?)",
        {base::NewULID(), first, "company-" + std::to_string(i % 7), "91987654" + std::to_string(1000 + i % 9000),
         "idle|" + std::to_string(i), "2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z"});
    if (!r) return r.error().What();
  }
  if (auto c = tx->Commit(); !c) return c.error().What();
  return "";
}

// The median time of a signed GET of path, in milliseconds; negative on a failure.
double MedianMs(int port, const std::string& secret, const std::string& path) {
  std::vector<double> ms;
  for (int i = 0; i < kReads; ++i) {
    std::string req = velqor::bench::SignedGet(secret, path);
    auto start = std::chrono::steady_clock::now();
    int status = velqor::bench::RoundTrip(port, req);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (status != 200) {
      std::fprintf(stderr, "GET %s answered %d\n", path.c_str(), status);
      return -1;
    }
  }
  std::nth_element(ms.begin(), ms.begin() + static_cast<std::ptrdiff_t>(ms.size() / 2), ms.end());
  return ms[ms.size() / 2];
}

struct Figures {
  double cpu_pct = -1, stats_ms = -1, status_ms = -1;
};

Figures Measure(const fs::path& root, int waiting, double idle_s) {
  Figures f;
  std::string tag = std::to_string(waiting);
  fs::path data = root / ("D" + tag);
  fs::create_directories(data);
  if (auto e = Prepare(data, waiting); !e.empty()) {
    std::fprintf(stderr, "cannot prepare the queue: %s\n", e.c_str());
    return f;
  }
  auto svc = velqor::bench::FakeService::Start({.Data = data,
                                                .RegistryRoot = root / ("reg" + tag),
                                                .Key = kKey,
                                                .Console = root / ("console" + tag + ".txt"),
                                                .Wait = 20s});
  if (!svc) return f;
  // The start's own work (opening, the first passes) is not idle time.
  std::this_thread::sleep_for(3s);
  long long t0 = velqor::bench::CPUTicks(svc->Pid());
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(idle_s));
  double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long long ticks = velqor::bench::CPUTicks(svc->Pid()) - t0;
  f.cpu_pct = 100.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / real;
  f.stats_ms = MedianMs(svc->Port(), svc->Secret(), "/api/queue/stats");
  f.status_ms = MedianMs(svc->Port(), svc->Secret(), "/api/status");
  return f;
}

}  // namespace

int main() {
  double idle_s = 30;
  if (const char* e = std::getenv("VELQOR_BENCH_IDLE_S")) idle_s = std::max(5.0, std::atof(e));
  fs::path root = fs::temp_directory_path() / ("velqor-idle-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  Figures empty = Measure(root, 0, idle_s);
  Figures full = Measure(root, 100000, idle_s);
  fs::remove_all(root);
  if (empty.stats_ms < 0 || full.stats_ms < 0 || empty.status_ms < 0 || full.status_ms < 0) return 1;
  std::printf("service with %d connected numbers, idle %.0f s each, %d reads of each answer:\n", kNumbers, idle_s,
              kReads);
  for (const auto& [rows, f] : {std::pair{0, empty}, std::pair{100000, full}}) {
    std::printf("  %6d rows waiting: idle %.3f %% of a core, /api/queue/stats p50 %.2f ms, /api/status p50 %.2f ms\n",
                rows, f.cpu_pct, f.stats_ms, f.status_ms);
  }
  bool met = full.cpu_pct <= 0.1 && full.stats_ms <= 3 && full.status_ms <= 3;
  std::printf("  goals (idle at most 0.1 %%, both reads at most 3 ms, with 100000 rows): %s\n", met ? "met" : "MISSED");
  return 0;
}
