// The real service (`velqor service -fake`) on an app.db with a long history: 1,000
// and then 1,000,000 rows across five connected numbers, put in one transaction. For
// each: the time from starting the program to its first signed health answer, its
// resident memory and the share of a core it uses while idle, and the median time of
// the Messages page's reads through the API: the list, /api/queue/by-number, a list
// filtered by status and a search that matches nothing. Goals at 1,000,000 rows:
// start-up at most 2 s, idle at most 0.1 % of a core, resident at most 64 MiB, each
// read at most 50 ms (VELQOR_BENCH_IDLE_S sets the idle time, 20 s by default).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/api/raw_http.h"
#include "bench/api/service.h"
#include "bench/history_fill.h"
#include "bench/proc_stat.h"
#include "internal/store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* kKey = "Software\\VelqorHistoryBench";
constexpr int kReads = 40;

// A signed GET of path; its status, or -1.
int Get(int port, const std::string& secret, const std::string& path) {
  return velqor::bench::RoundTrip(port, velqor::bench::SignedGet(secret, path));
}

double MedianMs(int port, const std::string& secret, const std::string& path) {
  std::vector<double> ms;
  for (int i = 0; i < kReads; ++i) {
    auto start = Clock::now();
    int status = Get(port, secret, path);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (status != 200) {
      std::fprintf(stderr, "GET %s answered %d\n", path.c_str(), status);
      return -1;
    }
  }
  std::nth_element(ms.begin(), ms.begin() + static_cast<std::ptrdiff_t>(ms.size() / 2), ms.end());
  return ms[ms.size() / 2];
}

long RSSKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Figures {
  double start_ms = -1, idle_pct = -1, list_ms = -1, by_number_ms = -1, status_ms = -1, search_ms = -1;
  long rss_kib = -1;
};

bool Measure(const fs::path& root, int64_t rows, double idle_s, Figures& f) {
  std::string tag = std::to_string(rows);
  fs::path data = root / ("D" + tag);
  fs::create_directories(data);
  {
    auto db = velqor::store::Open(base::Context(), (data / "app.db").string());
    if (!db) return false;
    if (auto e = velqor::bench::FillHistory((*db)->SQL(), rows, 5); !e.empty()) {
      std::fprintf(stderr, "cannot fill the history: %s\n", e.c_str());
      return false;
    }
    (void)(*db)->Close();
  }
  auto t0 = Clock::now();
  auto svc = velqor::bench::FakeService::Start({.Data = data,
                                                .RegistryRoot = root / ("reg" + tag),
                                                .Key = kKey,
                                                .Console = root / ("console" + tag + ".txt"),
                                                .Wait = 60s});
  if (!svc) return false;
  while (Get(svc->Port(), svc->Secret(), "/api/health") != 200) {
    if (Clock::now() - t0 > 60s) return false;
    std::this_thread::sleep_for(5ms);
  }
  f.start_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  f.list_ms = MedianMs(svc->Port(), svc->Secret(), "/api/queue/list?limit=50");
  f.by_number_ms = MedianMs(svc->Port(), svc->Secret(), "/api/queue/by-number");
  f.status_ms = MedianMs(svc->Port(), svc->Secret(), "/api/queue/list?limit=50&status=failed_final");
  f.search_ms = MedianMs(svc->Port(), svc->Secret(), "/api/queue/list?limit=50&q=5555555");
  // The reads' own work is over; the service settles before the idle window.
  std::this_thread::sleep_for(3s);
  long long c0 = velqor::bench::CPUTicks(svc->Pid());
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(idle_s));
  double real = std::chrono::duration<double>(Clock::now() - start).count();
  long long ticks = velqor::bench::CPUTicks(svc->Pid()) - c0;
  f.idle_pct = 100.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / real;
  f.rss_kib = RSSKiB(svc->Pid());
  return f.list_ms >= 0 && f.by_number_ms >= 0 && f.status_ms >= 0 && f.search_ms >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t big = argc > 1 ? std::atoll(argv[1]) : 1000000;
  double idle_s = 20;
  if (const char* e = std::getenv("VELQOR_BENCH_IDLE_S")) idle_s = std::max(5.0, std::atof(e));
  fs::path root = fs::temp_directory_path() / ("velqor-history-svc-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  Figures small, large;
  bool ok = Measure(root, 1000, idle_s, small) && Measure(root, big, idle_s, large);
  fs::remove_all(root);
  if (!ok) {
    std::fprintf(stderr, "the benchmark failed\n");
    return 1;
  }
  std::printf("service on a history of five numbers, %d reads of each answer, idle %.0f s:\n", kReads, idle_s);
  std::printf("  %-40s %12s %12s\n", "rows of history", "1000", std::to_string(big).c_str());
  auto line = [](const char* what, double a, double b, const char* unit) {
    std::printf("  %-40s %10.2f%-2s %10.2f%-2s\n", what, a, unit, b, unit);
  };
  line("start to a signed health answer", small.start_ms, large.start_ms, "ms");
  line("idle, share of a core", small.idle_pct, large.idle_pct, "%");
  line("/api/queue/list, newest 50 (p50)", small.list_ms, large.list_ms, "ms");
  line("/api/queue/by-number (p50)", small.by_number_ms, large.by_number_ms, "ms");
  line("list filtered by status (p50)", small.status_ms, large.status_ms, "ms");
  line("search with no match (p50)", small.search_ms, large.search_ms, "ms");
  std::printf("  %-40s %10ldKiB %10ldKiB\n", "resident memory", small.rss_kib, large.rss_kib);
  bool met = large.start_ms <= 2000 && large.idle_pct <= 0.1 && large.rss_kib <= 64L * 1024 && large.list_ms <= 50 &&
             large.by_number_ms <= 50 && large.status_ms <= 50 && large.search_ms <= 50;
  std::printf("  goals at %lld rows (start 2 s, idle 0.1 %%, 64 MiB, reads 50 ms): %s\n", static_cast<long long>(big),
              met ? "met" : "MISSED");
  return 0;
}
