// Cost of checking and starting a large campaign list: 100,000 rows, checked as a
// file and started through the start request (5,000 distinct numbers, the rest
// repeats), with the peak memory of the process at the end.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/campaign/endpoints.h"
#include "internal/store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace velqor;

// Numbers repeat after distinct rows, so distinct must not be 0. A row takes 15 bytes (3 + 10 +
// 2); the 16 reserved leave room for the header when there are many rows.
std::string Rows(int rows, int distinct) {
  std::string csv = "country_code,number\r\n";
  csv.reserve(static_cast<size_t>(rows) * 16);
  for (int i = 0; i < rows; ++i) csv += "91," + std::to_string(9000000000LL + i % distinct) + "\r\n";
  return csv;
}

// All 100,000 numbers differ, far above kMaxNumbers, and the check is still expected to answer
// 200. The CSV is built outside the timed loop.
void BM_Check100k(benchmark::State& state) {
  const std::string csv = Rows(100000, 100000);
  campaign::Env env;
  env.default_isd = "91";
  for (auto _ : state) {
    auto a = campaign::campaignCheck(env, campaign::Body::Text("text/csv", csv));
    if (a.status != 200) state.SkipWithError("check failed");
    benchmark::DoNotOptimize(a);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * csv.size()));
}
BENCHMARK(BM_Check100k)->Unit(benchmark::kMillisecond);

void BM_Start100k(benchmark::State& state) {
  // The process id keeps runs at the same time apart; remove_all clears what an earlier process
  // with that id left.
  fs::path dir = fs::temp_directory_path() / ("campaign-bench-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto ctx = base::Context::Background();
  auto db = store::Open(ctx, (dir / "app.db").string());
  if (!db) {
    state.SkipWithError("open app.db");
    // SkipWithError doesn't leave the function, so the return is needed before db is used.
    return;
  }
  auto number = (*db)->CreateProfile(ctx, "Bench", base::Now());
  const std::string body = nlohmann::json{
      {"profile_id", number->ID},
      {"text", "Hello"},
      {"csv", Rows(100000, 5000)},
      {"confirm_permission",
       true}}.dump();
  campaign::Env env;
  env.ctx = ctx;
  env.db = db->get();
  env.data_dir = dir.string();
  env.default_isd = "91";
  // The rounds share one database and one data directory; only the time is renewed.
  for (auto _ : state) {
    env.now = base::Now();
    auto a = campaign::campaignStart(env, campaign::Body::Text("application/json", body));
    if (a.status != 201) state.SkipWithError("start failed");
  }
  // The database is closed before its directory is deleted.
  if (auto st = (*db)->Close(); !st) state.SkipWithError(st.error().What().c_str());
  fs::remove_all(dir);
}
BENCHMARK(BM_Start100k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Written out to print the peak after the benchmarks have run. ru_maxrss is the high-water mark of
// the whole process, test data included, and Linux gives it in KiB.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak memory: %ld KiB\n", ru.ru_maxrss);
  return 0;
}
