// A pass over a small inbox must not slow down as done fills up: the pass lists
// only inbox, and finishing a file looks at one name in done.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/drop/drop.h"
#include "internal/store/store.h"

namespace fs = std::filesystem;
using namespace velqor;

static void BM_PassWithFilesInDone(benchmark::State& state) {
  const base::Context bg = base::Context::Background();
  fs::path root = fs::temp_directory_path() / ("drop-bench-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "drop" / "done");
  auto db = *store::Open(bg, (root / "app.db").string());
  auto p = *db->CreateProfile(bg, "Main", base::Now());
  (void)db->SetProfileState(bg, p.ID, store::StateConnected, "919812345678@s.whatsapp.net", "919812345678",
                            base::Now());
  for (int64_t i = 0; i < state.range(0); i++) {
    std::ofstream(root / "drop" / "done" / ("OLD-" + std::to_string(i) + ".json")) << "{}";
  }
  drop::Config d;
  d.Enabled = true;
  d.Dir = (root / "drop").string();
  d.StableWait = std::chrono::nanoseconds(1);
  auto svc = drop::New(db, d, base::Logger());
  svc->Sleep = [](const base::Context&, base::Duration) {};
  svc->Scan(bg);  // the day's sweep runs at the first pass; not what is measured
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int k = 0; k < 10; k++) {
      std::ofstream(root / "drop" / "inbox" / ("INV-" + std::to_string(n++) + ".json"))
          << R"({"recipients":["9876543210"],"text":"Bill )" << n << R"("})";
    }
    state.ResumeTiming();
    auto c = svc->Scan(bg);
    if (c.Queued != 10) state.SkipWithError("files were not queued");
  }
  state.SetLabel(std::to_string(state.range(0)) + " files in done, 10 in inbox per pass");
  svc.reset();
  (void)db->Close();
  fs::remove_all(root);
}
BENCHMARK(BM_PassWithFilesInDone)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(20);

BENCHMARK_MAIN();
