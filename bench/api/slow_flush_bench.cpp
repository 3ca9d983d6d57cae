// The road with a slow disk: app.db's flushes of its WAL take 500 ms now and then (a
// file system in front of SQLite's own that sleeps on one WAL sync in kSlowEvery, or
// in the count the first argument names), as the shared disk's tail does. Over the
// API server, the send and queue routes, the queue worker and the fake transport, in
// one process: a Messages page polls the queue list, a health check runs beside it,
// number A sends texts and waits for each to be sent (the send route's own wait,
// looking every 5 ms), and number B has its texts accepted. Prints the percentiles of
// each against their goals.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "bench/api/raw_http.h"
#include "internal/api/listen.h"
#include "internal/api/server.h"
#include "internal/queue/endpoints.h"
#include "internal/queue/queue.h"
#include "internal/send/send.h"
#include "internal/store/store.h"
#include "internal/wa/fake.h"
#include "testing/testenv/sync_vfs.h"

using namespace velqor;
using Clock = std::chrono::steady_clock;

namespace {

// One WAL sync in this many is slow (the first argument may name another count).
int kSlowEvery = 10;
constexpr auto kSlowSync = std::chrono::milliseconds(500);
constexpr auto kRun = std::chrono::seconds(15);
const std::string kSecret = "bench-secret-0123456789abcdef";

// SQLite's files with one WAL sync in kSlowEvery made to take kSlowSync longer, while
// it lives.
class SlowSyncVFS {
 public:
  int Slow() const { return slow_.load(); }
  int WALSyncs() const { return wal_syncs_.load(); }

 private:
  void onSync(bool wal) {
    if (wal && ++wal_syncs_ % kSlowEvery == 0) {
      slow_++;
      std::this_thread::sleep_for(kSlowSync);
    }
  }
  std::atomic<int> wal_syncs_{0};
  std::atomic<int> slow_{0};
  testenv::SyncHookVFS vfs_{"velqor-slow-sync", [this](bool wal) { onSync(wal); }};
};

// Milliseconds taken by each call, kept for the percentiles.
class Samples {
 public:
  void Add(Clock::duration d) {
    base::MutexLock g(mu_);
    ms_.push_back(std::chrono::duration<double, std::milli>(d).count());
  }
  double At(double p) {
    base::MutexLock g(mu_);
    if (ms_.empty()) return 0;
    std::vector<double> v = ms_;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[i];
  }
  size_t Count() {
    base::MutexLock g(mu_);
    return ms_.size();
  }

 private:
  base::Mutex mu_;
  std::vector<double> ms_ GUARDED_BY(mu_);
};

std::string SignedPost(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n" +
         bench::SignatureLines(kSecret, "POST", path, body) + "\r\n" + body;
}

// Calls f every period until the run ends, timing each call; counts the calls that
// did not answer want.
void Every(Clock::time_point end, std::chrono::milliseconds period, Samples& s, std::atomic<int>& bad, int want,
           const std::function<int()>& f) {
  auto next = Clock::now();
  while (Clock::now() < end) {
    auto t = Clock::now();
    if (f() != want) bad++;
    s.Add(Clock::now() - t);
    next += period;
    std::this_thread::sleep_until(next);
  }
}

void Line(const char* what, Samples& s, double goal_p99) {
  double p99 = s.At(0.99);
  std::printf("%-28s n=%-5zu p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms  (goal p99 <= %.0f ms: %s)\n", what, s.Count(),
              s.At(0.5), p99, s.At(1.0), goal_p99, p99 <= goal_p99 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kSlowEvery = std::max(1, std::atoi(argv[1]));
  SlowSyncVFS vfs;
  auto dir = std::filesystem::temp_directory_path() / ("velqor-slow-flush-" + base::NewULID());
  std::filesystem::create_directories(dir);
  auto bg = base::Context::Background();
  {
    auto opened = store::Open(bg, (dir / "app.db").string());
    if (!opened) {
      std::fprintf(stderr, "open app.db: %s\n", opened.error().What().c_str());
      return 1;
    }
    auto db = *opened;
    const char* phones[] = {"919800000001", "919800000002"};
    for (const char* phone : phones) {
      auto p = db->CreateProfile(bg, std::string("Number ") + phone, base::Now());
      if (!p || !db->SetProfileState(bg, p->ID, store::StateConnected, std::string(phone) + "@s.whatsapp.net", phone,
                                     base::Now())) {
        std::fprintf(stderr, "cannot set up the numbers\n");
        return 1;
      }
    }

    auto fake = wa::NewFake();
    queue::Options qo;
    auto worker = queue::New(db, fake, base::Logger(), qo);
    auto [ctx, cancel] = base::WithCancel(bg);
    std::thread work([&, ctx = ctx] { (void)worker->Run(ctx); });

    api::Config cfg;
    cfg.Version = "bench";
    auto server = api::Server::New(db, kSecret, cfg);
    if (!server) {
      std::fprintf(stderr, "%s\n", server.error().What().c_str());
      return 1;
    }
    send::Options so;
    so.DB = db;
    so.WaitPoll = std::chrono::milliseconds(5);
    send::AddRoutes((*server)->Features(), so);
    queue::RouteOptions ro;
    ro.DB = db;
    ro.DataDir = dir.string();
    queue::AddRoutes((*server)->Features(), ro);
    auto http = api::HTTPServer::Listen("127.0.0.1", 0, (*server)->Handler());
    if (!http) {
      std::fprintf(stderr, "%s\n", http.error().What().c_str());
      return 1;
    }
    std::thread serve([&] { (void)(*http)->Serve(); });
    const int port = (*http)->Port();

    Samples poll, health, sent, accepted;
    std::atomic<int> bad_poll{0}, bad_health{0}, bad_sent{0}, bad_accept{0};
    std::atomic<int> n{0};
    const auto end = Clock::now() + kRun;
    auto text = [&](const char* from) {
      return std::string(R"({"recipient":"98765)") + std::to_string(10000 + n++ % 80000) +
             R"(","message":"Invoice due","voucher_type":"sale","sender":")" + from + R"("})";
    };
    std::vector<std::thread> load;
    load.emplace_back([&] {
      Every(end, std::chrono::milliseconds(100), poll, bad_poll, 200,
            [&] { return bench::RoundTrip(port, bench::SignedGet(kSecret, "/api/queue/list?limit=50")); });
    });
    load.emplace_back([&] {
      Every(end, std::chrono::milliseconds(250), health, bad_health, 200,
            [&] { return bench::RoundTrip(port, bench::SignedGet(kSecret, "/api/health")); });
    });
    load.emplace_back([&] {
      Every(end, std::chrono::milliseconds(150), sent, bad_sent, 200,
            [&] { return bench::RoundTrip(port, SignedPost("/api/send-message?wait=10", text(phones[0]))); });
    });
    load.emplace_back([&] {
      Every(end, std::chrono::milliseconds(150), accepted, bad_accept, 202,
            [&] { return bench::RoundTrip(port, SignedPost("/api/send-message", text(phones[1]))); });
    });
    for (auto& t : load) t.join();

    std::printf("slow flush bench: one WAL sync in %d sleeps %lld ms (%d of %d did), %lld s of load\n", kSlowEvery,
                static_cast<long long>(kSlowSync.count()), vfs.Slow(), vfs.WALSyncs(),
                static_cast<long long>(kRun.count()));
    Line("page poll (queue list)", poll, 50);
    Line("health check", health, 50);
    Line("request -> sent (number A)", sent, 200);
    Line("accept (number B)", accepted, 200);
    std::printf("unexpected answers: poll %d, health %d, sent %d, accept %d\n", bad_poll.load(), bad_health.load(),
                bad_sent.load(), bad_accept.load());

    (*http)->Shutdown();
    serve.join();
    cancel();
    work.join();
    (void)db->Close();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
