// The whole road on a long history: the real service (`velqor service`) linked to the
// fake WhatsApp network program, whose simulated recipient devices confirm every
// message by themselves (each device a delivery receipt, the primary one a read
// receipt), on an app.db whose queue holds 1,000 and then 1,000,000 rows of history
// across the five linked numbers, put in one transaction while
// the service is stopped. For each history:
//   - start-up to a signed health answer;
//   - request -> `sent`, one text at a time, while a Messages page polls every 3 s
//     (the list, /api/queue/by-number and /api/safety, signed, as the page asks);
//   - a burst of 30 from another number started as a poll of the page starts, and a
//     burst of 30 from a third number with no page open (messages a second);
//   - the service's CPU per message sent with its two receipts (a burst of 40, from
//     the first request until the last row is read), and its minor page faults (a
//     count that a busy machine does not change);
//   - each read of the page: its time, what the service's threads ran and how long
//     they waited for a CPU meanwhile, its page faults, and what the benchmark was
//     doing (a read that neither ran nor waited for a CPU waited for the disk);
//   - a page polling with nothing else to do (what its reads cost by themselves);
//   - idle (the numbers connected, nothing to send): the share of a core the service
//     uses, and its resident memory;
//   - the machine's load average (the machine may be shared: the figures are only
//     comparable within one run).
// Goals at 1,000,000 rows: request -> `sent` p50 at most 50 ms and p99 at most 200 ms,
// CPU per message at most twice the 1,000 figure, each poll at most 50 ms, start-up at
// most 2 s, idle at most 0.1 % of a core, resident at most 64 MiB. The issue's
// figures were taken pinned to two CPUs: `taskset -c 0,1 velqor_history_road_bench`
// (the children inherit it). argv[1] sets the large history (1,000,000);
// VELQOR_BENCH_IDLE_S the idle window (30 s).
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <stop_token>

#include "base/mutex.h"
#include "bench/history_fill.h"
#include "bench/proc_stat.h"
#include "bench/service/road.h"
#include "internal/store/store.h"

namespace {

namespace fs = std::filesystem;
namespace road = velqor::bench::road;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kRegistry = "HKCU\\Software\\VelqorRoadBench";
// The numbers, each measurement with numbers of its own so that none of them meets the
// per-minute cap (60): the burst with the page open, the quiet burst, the CPU burst,
// and the one-at-a-time texts (the first and the last number in turn).
const std::vector<std::string> kPhones = {"15550001234", "15550002222", "15550003333", "15550004444", "15550005555"};
// Over about 45 s, so that the page polls some 15 times meanwhile.
constexpr int kLatencyMessages = 100;
constexpr auto kLatencyPause = 450ms;
constexpr int kBurst = 30;
constexpr int kCPUBurst = 40;
constexpr int kQuietPolls = 6;

// One read of the page: when it ran, how long it took, and what the service's threads
// did meanwhile (the machine may be shared: a read that waited for a CPU is not a
// slow read).
struct Read {
  int poll = 0;
  double at_s = 0;    // since the page opened
  double mono_s = 0;  // CLOCK_MONOTONIC at its start (as `perf record -k mono` stamps)
  std::string path;
  double ms = 0;
  double service_run_ms = 0, service_wait_ms = 0;  // ran, waited for a CPU
  double faults = 0;                               // the service's minor page faults
  std::vector<std::pair<long, double>> busiest;    // the threads that ran most: id, ms
  std::string doing;                               // what the benchmark was doing meanwhile
};

// An open Messages page: every 3 s the list, the counts by number and the safety view,
// one after the other, each timed.
class Page {
 public:
  Page(std::shared_ptr<velqor::client::Client> api, pid_t service)
      : api_(std::move(api)), service_(service), thread_([this](const std::stop_token& st) { loop(st); }) {}
  ~Page() {
    thread_.request_stop();
    thread_.join();
  }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // Waits until the next poll starts.
  void WaitPollStart() {
    base::MutexLock g(mu_);
    int64_t seen = started_;
    cv_.wait_for(g.Native(), 60s, [&]() REQUIRES(mu_) { return started_ > seen; });
  }
  // What the benchmark does now, for the reads that run meanwhile.
  void Doing(const char* what) { doing_.store(what); }
  // Each poll's time (its three reads in turn), in ms.
  std::vector<double> Polls() const {
    base::MutexLock g(mu_);
    return polls_;
  }
  std::vector<Read> Reads() const {
    base::MutexLock g(mu_);
    return reads_;
  }
  std::string Failure() const {
    base::MutexLock g(mu_);
    return failure_;
  }

 private:
  void loop(const std::stop_token& st) {
    auto opened = Clock::now();
    for (int poll = 0; !st.stop_requested(); ++poll) {
      {
        base::MutexLock g(mu_);
        started_++;
      }
      cv_.notify_all();
      double total = 0;
      for (const char* path : {"/api/queue/list?limit=50", "/api/queue/by-number", "/api/safety"}) {
        Read read;
        read.poll = poll;
        read.path = path;
        read.doing = doing_.load();
        timespec mono{};
        ::clock_gettime(CLOCK_MONOTONIC, &mono);
        read.mono_s = static_cast<double>(mono.tv_sec) + static_cast<double>(mono.tv_nsec) / 1e9;
        auto sched0 = velqor::bench::ThreadSched(service_);
        long long faults0 = velqor::bench::MinorFaults(service_);
        auto s = Clock::now();
        auto r = api_->Do("GET", path);
        read.ms = road::Ms(Clock::now() - s);
        auto sched = velqor::bench::SchedSince(sched0, velqor::bench::ThreadSched(service_));
        read.faults = static_cast<double>(velqor::bench::MinorFaults(service_) - faults0);
        read.at_s = std::chrono::duration<double>(s - opened).count();
        read.service_run_ms = static_cast<double>(sched.sum.run_ns) / 1e6;
        read.service_wait_ms = static_cast<double>(sched.sum.wait_ns) / 1e6;
        for (const auto& [tid, t] : sched.threads) {
          double ran = static_cast<double>(t.run_ns) / 1e6;
          if (ran >= 0.05) read.busiest.emplace_back(tid, ran);
        }
        std::sort(read.busiest.begin(), read.busiest.end(),
                  [](const auto& a, const auto& b) { return a.second > b.second; });
        if (read.busiest.size() > 4) read.busiest.resize(4);
        total += read.ms;
        base::MutexLock g(mu_);
        if (!r || r->first != 200)
          failure_ = std::string(path) + ": " + (r ? std::to_string(r->first) : r.error().What());
        reads_.push_back(std::move(read));
      }
      base::MutexLock g(mu_);
      polls_.push_back(total);
      cv_.wait_for(g.Native(), st, 3s, [] { return false; });
    }
  }
  std::shared_ptr<velqor::client::Client> api_;
  pid_t service_;
  std::atomic<const char*> doing_{"connecting"};
  mutable base::Mutex mu_;
  std::condition_variable_any cv_;
  int64_t started_ GUARDED_BY(mu_) = 0;
  std::vector<double> polls_ GUARDED_BY(mu_);
  std::vector<Read> reads_ GUARDED_BY(mu_);
  std::string failure_ GUARDED_BY(mu_);
  std::jthread thread_;
};

struct Figures {
  double start_ms = 0;
  std::vector<double> request_ms, stored_ms;
  double burst_page = 0, burst_quiet = 0;  // messages a second
  double cpu_ms = 0;                       // per message with its two receipts
  double faults = 0;                       // minor page faults per message, the same burst
  std::vector<double> polls;
  std::vector<Read> reads;        // the page's, while texts go out
  std::vector<Read> quiet_reads;  // a page's with nothing else to do
  double idle_pct = 0;            // of one core, the numbers connected, nothing to send
  long rss_kib = 0;
  double load_before = 0, load_after = 0;  // one-minute load average
};

double Load() {
  double l[1] = {0};
  return ::getloadavg(l, 1) == 1 ? l[0] : -1;
}

// n texts from `sender` back to back, timed from the first request until the last row
// has gone out; messages a second, or why not.
std::string Burst(const velqor::client::Client& api, const json& desc, const std::string& sender,
                  const std::string& tag, int n, double& per_second) {
  auto start = Clock::now();
  std::vector<std::string> rows(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto why = road::Send(api, desc, sender, tag + " " + std::to_string(i), tag + "-" + std::to_string(i),
                          rows[static_cast<size_t>(i)]);
    if (!why.empty()) return why;
  }
  // A number's queue sends its rows in turn: the last one goes out last.
  json item;
  if (!road::WaitSent(api, rows.back(), item, 5ms)) return "not sent: " + item.dump();
  per_second = n / std::chrono::duration<double>(Clock::now() - start).count();
  for (const auto& row : rows) {
    if (!road::WaitSent(api, row, item)) return "not sent: " + item.dump();
  }
  return "";
}

int64_t ReadCount(const velqor::client::Client& api) {
  auto r = api.Do("GET", "/api/queue/stats");
  return r && r->first == 200 ? r->second.value("stats", json::object()).value("read", int64_t{-1}) : -1;
}

// Measures the running service on its history; "" or why it failed.
std::string Measure(const fs::path& root, const std::shared_ptr<velqor::client::Client>& api, const json& desc,
                    pid_t pid, const std::string& tag, Figures& f) {
  int64_t read0 = ReadCount(*api);
  int sent = 0;
  {
    auto page_api = road::ConnectAPI(root, kRegistry);
    if (!page_api) return "the page's connection";
    Page page(page_api, pid);
    for (int i = 0; i < kLatencyMessages; ++i) {
      page.Doing("a text in flight");
      auto start = Clock::now();
      std::string row;
      auto why = road::Send(*api, desc, kPhones[i % 2 ? kPhones.size() - 1 : 0], "latency " + std::to_string(i),
                            tag + "-latency-" + std::to_string(i), row);
      if (!why.empty()) return why;
      json item;
      if (!road::WaitSent(*api, row, item)) return "not sent: " + item.dump();
      f.request_ms.push_back(road::Ms(Clock::now() - start));
      if (double ms = road::StoredMs(item); ms >= 0) f.stored_ms.push_back(ms);
      sent++;
      // Spread over many polls of the page, the receipts of the earlier texts coming
      // in between.
      page.Doing("between texts");
      std::this_thread::sleep_for(kLatencyPause);
    }
    page.WaitPollStart();
    page.Doing("a burst of 30");
    if (auto why = Burst(*api, desc, kPhones[1], tag + "-page", kBurst, f.burst_page); !why.empty()) return why;
    sent += kBurst;
    // A last poll after the burst.
    page.Doing("after the burst");
    page.WaitPollStart();
    f.polls = page.Polls();
    f.reads = page.Reads();
    if (auto why = page.Failure(); !why.empty()) return "the page's poll: " + why;
  }
  if (auto why = Burst(*api, desc, kPhones[2], tag + "-quiet", kBurst, f.burst_quiet); !why.empty()) return why;
  sent += kBurst;
  // Every receipt of the texts so far has come, so that the CPU burst's window holds
  // its own messages' receipts and no others.
  if (!road::Eventually([&] { return ReadCount(*api) >= read0 + sent; }, 120s)) {
    return "the earlier texts were not all read";
  }
  long long ticks0 = velqor::bench::CPUTicks(pid), faults0 = velqor::bench::MinorFaults(pid);
  for (int i = 0; i < kCPUBurst; ++i) {
    std::string row;
    auto why = road::Send(*api, desc, kPhones[3], "cpu " + std::to_string(i), tag + "-cpu-" + std::to_string(i), row);
    if (!why.empty()) return why;
  }
  sent += kCPUBurst;
  // Asked seldom: each signed question costs the service CPU of its own.
  for (auto until = Clock::now() + 120s; ReadCount(*api) < read0 + sent;) {
    if (Clock::now() > until) return "the burst's texts were not all read";
    std::this_thread::sleep_for(250ms);
  }
  long long ticks = velqor::bench::CPUTicks(pid) - ticks0;
  f.cpu_ms = 1000.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / kCPUBurst;
  f.faults = static_cast<double>(velqor::bench::MinorFaults(pid) - faults0) / kCPUBurst;
  // A page polling with nothing else to do: what its reads cost by themselves.
  std::fprintf(stderr, "history of %s rows: a quiet page\n", tag.c_str());
  {
    auto page_api = road::ConnectAPI(root, kRegistry);
    if (!page_api) return "the quiet page's connection";
    Page page(page_api, pid);
    page.Doing("nothing else");
    for (int i = 0; i < kQuietPolls; ++i) page.WaitPollStart();
    f.quiet_reads = page.Reads();
    if (auto why = page.Failure(); !why.empty()) return "the quiet page's poll: " + why;
  }
  // Idle, the numbers connected: after a pause for the last work to settle, the time
  // the service's threads ran over the window.
  std::fprintf(stderr, "history of %s rows: idle\n", tag.c_str());
  std::this_thread::sleep_for(10s);
  double idle_s = 30;
  if (const char* e = std::getenv("VELQOR_BENCH_IDLE_S")) idle_s = std::max(5.0, std::atof(e));
  auto sched0 = velqor::bench::ThreadSched(pid);
  auto idle_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(idle_s));
  double window_ns = std::chrono::duration<double, std::nano>(Clock::now() - idle_start).count();
  auto ran = velqor::bench::SchedSince(sched0, velqor::bench::ThreadSched(pid)).sum.run_ns;
  f.idle_pct = 100.0 * static_cast<double>(ran) / window_ns;
  f.rss_kib = velqor::bench::RSSKiB(pid);
  return "";
}

// Puts `rows` rows of history into the stopped service's app.db, in place of the
// history an earlier run put there, spread over the linked numbers.
std::string Fill(const fs::path& data, int64_t rows, const std::vector<std::string>& ids) {
  auto db = velqor::store::Open(base::Context::Background(), (data / "app.db").string());
  if (!db) return db.error().What();
  if (auto r = (*db)->SQL().Exec("DELETE FROM queue WHERE idem_key LIKE 'hist|%'"); !r) return r.error().What();
  auto why = velqor::bench::FillHistory((*db)->SQL(), rows, ids);
  (void)(*db)->Close();
  return why;
}

// The slowest poll of reads (its three reads in turn), and the most CPU the service's
// threads ran during one.
double PollSum(const std::vector<Read>& reads, int poll, double Read::*field) {
  double sum = 0;
  for (const auto& r : reads) {
    if (r.poll == poll) sum += r.*field;
  }
  return sum;
}
double Slowest(const std::vector<Read>& reads) {
  double most = 0;
  for (const auto& r : reads) most = std::max(most, PollSum(reads, r.poll, &Read::ms));
  return most;
}
double MostOf(const std::vector<Read>& reads, double Read::*field) {
  double most = 0;
  for (const auto& r : reads) most = std::max(most, PollSum(reads, r.poll, field));
  return most;
}

// Every read of a page: its time, the service's threads' meanwhile (ran, waited for a
// CPU, the busiest threads), and what the benchmark was doing.
void PrintReads(const std::string& history, const std::vector<Read>& reads) {
  std::printf("\nthe page's reads, history of %s rows (ms; threads: id=ran):\n", history.c_str());
  std::printf("  %4s %7s %12s %-26s %7s %7s %7s %6s  %-18s %s\n", "poll", "at s", "monotonic", "read", "ms", "ran",
              "waited", "faults", "doing", "threads");
  for (const auto& r : reads) {
    std::string threads;
    for (const auto& [tid, ms] : r.busiest)
      threads += std::to_string(tid) + "=" + std::to_string(ms).substr(0, 5) + " ";
    std::printf("  %4d %7.1f %12.3f %-26s %7.1f %7.1f %7.1f %6.0f  %-18s %s\n", r.poll, r.at_s, r.mono_s,
                r.path.c_str(), r.ms, r.service_run_ms, r.service_wait_ms, r.faults, r.doing.c_str(), threads.c_str());
  }
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "history road bench: %s\n", why.c_str());
  return 1;
}

int Run(int64_t big) {
  fs::path root = fs::temp_directory_path() / ("velqor-road-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  auto net = road::StartNetwork(root, kRegistry, {});
  if (!road::Eventually([&] { return fs::exists(root / "fakewa" / "fakewa.json"); })) return Fail(net->Console());
  json desc = json::parse(velqor::e2e::ReadFile(root / "fakewa" / "fakewa.json"));
  const fs::path data = root / "D";

  // The numbers are linked once; each history is then put in with the service stopped.
  std::vector<std::string> ids;
  {
    auto svc = road::StartService(root, data, kRegistry, "console-link.txt");
    auto api = road::ConnectAPI(root, kRegistry);
    if (!api) return Fail("the service did not start:\n" + svc->Console());
    json safety = road::PermissiveSafety();
    if (auto r = api->Do("PUT", "/api/safety/settings", &safety); !r || r->first != 200) return Fail("safety settings");
    if (auto why = road::LinkNumbers(*api, desc, *svc, kPhones, ids); !why.empty()) return Fail(why);
    svc->Signal(SIGINT);
    svc->Wait();
  }
  std::vector<int64_t> sizes = {1000, big};
  std::vector<Figures> figures(sizes.size());
  auto last_send = Clock::now() - 1h;
  for (size_t k = 0; k < sizes.size(); ++k) {
    std::string tag = std::to_string(sizes[k]);
    std::fprintf(stderr, "history of %s rows: filling\n", tag.c_str());
    if (auto why = Fill(data, sizes[k], ids); !why.empty()) return Fail("fill: " + why);
    // A new minute for each number's per-minute cap.
    std::this_thread::sleep_until(last_send + 61s);
    Figures& f = figures[k];
    auto t0 = Clock::now();
    auto svc = road::StartService(root, data, kRegistry, "console-" + tag + ".txt");
    auto api = road::ConnectAPI(root, kRegistry);
    if (!api) return Fail("the service did not start:\n" + svc->Console());
    f.start_ms = road::Ms(Clock::now() - t0);
    if (!road::Eventually([&] { return road::AllConnected(*api, ids); })) return Fail("the numbers did not connect");
    f.load_before = Load();
    std::fprintf(stderr, "history of %s rows: measuring\n", tag.c_str());
    auto why = Measure(root, api, desc, svc->Pid(), tag, f);
    if (!why.empty()) return Fail(why + "\n" + svc->Console());
    last_send = Clock::now();
    f.load_after = Load();
    svc->Signal(SIGINT);
    svc->Wait();
  }
  net->Signal(SIGINT);
  net->Wait();
  fs::remove_all(root);

  const Figures &a = figures[0], &b = figures[1];
  std::printf("the road on a history of five numbers, receipts on (each device delivered, the phone read):\n");
  std::printf("  %-52s %12s %12s   %s\n", "rows of history", "1000", std::to_string(big).c_str(), "goal at the large");
  auto line = [](const char* what, double x, double y, const char* unit, const std::string& goal) {
    std::printf("  %-52s %10.1f%-2s %10.1f%-2s   %s\n", what, x, unit, y, unit, goal.c_str());
  };
  line("start to a signed health answer", a.start_ms, b.start_ms, "ms", "2000 ms");
  line("request -> sent p50, page polling", road::Percentile(a.request_ms, 0.5), road::Percentile(b.request_ms, 0.5),
       "ms", "50 ms");
  line("request -> sent p99, page polling", road::Percentile(a.request_ms, 0.99), road::Percentile(b.request_ms, 0.99),
       "ms", "200 ms");
  line("created_at -> sent_at p50", road::Percentile(a.stored_ms, 0.5), road::Percentile(b.stored_ms, 0.5), "ms", "");
  line("CPU per message with its two receipts (burst of 40)", a.cpu_ms, b.cpu_ms, "ms",
       "2x the 1000 figure: " + std::to_string(2 * a.cpu_ms).substr(0, 5) + " ms");
  line("  minor page faults per message, the same burst", a.faults, b.faults, "", "");
  line("page poll p50 (list + by-number + safety)", road::Percentile(a.polls, 0.5), road::Percentile(b.polls, 0.5),
       "ms", "50 ms");
  line("page poll, the slowest", road::Percentile(a.polls, 1), road::Percentile(b.polls, 1), "ms", "50 ms");
  auto over = [](const std::vector<double>& polls) {
    return std::to_string(std::count_if(polls.begin(), polls.end(), [](double ms) { return ms > 50; })) + " of " +
           std::to_string(polls.size());
  };
  std::printf("  %-52s %12s %12s\n", "page polls over 50 ms", over(a.polls).c_str(), over(b.polls).c_str());
  line("burst of 30 from another number, page polling", a.burst_page, b.burst_page, "/s", "");
  line("burst of 30 from a third number, no page", a.burst_quiet, b.burst_quiet, "/s", "");
  line("a quiet page's poll, the slowest (nothing else to do)", Slowest(a.quiet_reads), Slowest(b.quiet_reads), "ms",
       "");
  line("  the service's CPU in a quiet poll, the most", MostOf(a.quiet_reads, &Read::service_run_ms),
       MostOf(b.quiet_reads, &Read::service_run_ms), "ms", "");
  line("  the service's minor page faults in a quiet poll, the most", MostOf(a.quiet_reads, &Read::faults),
       MostOf(b.quiet_reads, &Read::faults), "", "");
  std::printf("  %-52s %10.3f%-2s %10.3f%-2s   %s\n", "idle, the numbers connected (of a core)", a.idle_pct, "%",
              b.idle_pct, "%", "0.1 %");
  line("resident memory", static_cast<double>(a.rss_kib) / 1024, static_cast<double>(b.rss_kib) / 1024, "Mi", "64 MiB");
  std::printf("  %-52s %6.2f-%-5.2f %6.2f-%-5.2f\n", "load average of the machine (1 min, before-after)", a.load_before,
              a.load_after, b.load_before, b.load_after);
  PrintReads("1000", a.reads);
  PrintReads(std::to_string(big), b.reads);
  PrintReads("1000, a quiet page", a.quiet_reads);
  PrintReads(std::to_string(big) + ", a quiet page", b.quiet_reads);
  bool met = road::Percentile(b.request_ms, 0.5) <= 50 && road::Percentile(b.request_ms, 0.99) <= 200 &&
             b.cpu_ms <= 2 * a.cpu_ms && road::Percentile(b.polls, 1) <= 50 && b.start_ms <= 2000 &&
             b.idle_pct <= 0.1 && b.rss_kib <= 64L * 1024;
  std::printf("  goals at %lld rows: %s\n", static_cast<long long>(big), met ? "met" : "MISSED");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc > 1 ? std::atoll(argv[1]) : 1000000);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}
