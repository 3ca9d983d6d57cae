// The real service (`velqor service -fake`) crowded by local clients that hold
// connections without finishing a request, the way a hostile or broken local process
// would: 2,000 connections that never send a byte and 600 unsigned uploads of 1 MiB
// sent at 20 KiB/s (above the server's minimum rate, so none is cut off early), all
// from 127.0.0.1 and then spread over 127.0.0.1 to 127.0.0.8. Each closed one is
// opened again at once. Meanwhile a fresh signed GET /api/health, each on a new
// connection, is timed from connect to the end of the answer. Goal: p99 at most 100 ms.
// First 64 connections whose chunk size line never ends, sent as fast as the service
// reads: goal, the service stays under 100 MB resident.
// The benchmark raises its limit of open files to the hard limit; the service, its
// child, inherits it. VELQOR_BENCH_CROWD_S sets the time of each measurement (20 s);
// VELQOR_BENCH_IDLE and VELQOR_BENCH_SLOW the size of the crowd, to see each part alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/api/raw_http.h"
#include "bench/api/service.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* kKey = "Software\\VelqorCrowdBench";
constexpr int kIdle = 2000;
constexpr int kSlow = 600;
constexpr size_t kUpload = size_t(1) << 20;
constexpr size_t kSlowStep = 2 << 10;  // every 100 ms: 20 KiB/s
constexpr int kChunkConns = 64;

long RSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A connection to the service on 127.0.0.1 from 127.0.0.<from>; -1 on a failure.
int Connect(int port, int from, bool nonblocking) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  if (from > 1) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(from - 1));
    if (::bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(s);
      return -1;
    }
  }
  // The crowd does not wait for its connections to be taken: one the service is slow
  // to accept would hold up every other.
  if (nonblocking) ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && !(nonblocking && errno == EINPROGRESS)) {
    ::close(s);
    return -1;
  }
  return s;
}

// Whether the service has answered or closed: the connection is then opened again.
bool Ended(int s) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

struct Held {
  int fd = -1;
  int from = 1;
  bool head = false;  // a slow upload's head has gone out
  size_t sent = 0;
};

// Keeps the idle and slow connections open, feeding the slow ones, until stop.
class Crowd {
 public:
  Crowd(int port, int addresses) : port_(port), addresses_(addresses) {}

  void Run(const std::atomic<bool>& stop) {
    const int idle = std::getenv("VELQOR_BENCH_IDLE") ? std::atoi(std::getenv("VELQOR_BENCH_IDLE")) : kIdle;
    const int slow = std::getenv("VELQOR_BENCH_SLOW") ? std::atoi(std::getenv("VELQOR_BENCH_SLOW")) : kSlow;
    for (int i = 0; i < idle; ++i) idle_.push_back(Open(i));
    for (int i = 0; i < slow; ++i) slow_.push_back(Open(i));
    ready = true;
    while (!stop) {
      auto next = Clock::now() + 100ms;
      for (auto& h : idle_) {
        if (h.fd < 0 || Ended(h.fd)) Reopen(h);
      }
      for (auto& h : slow_) {
        if (h.fd < 0 || Ended(h.fd) || h.sent >= kUpload) {
          Reopen(h);
          continue;
        }
        if (!h.head) {
          // Not connected yet, or the head did not fit: tried again at the next step.
          h.head = ::send(h.fd, head_.data(), head_.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                   static_cast<ssize_t>(head_.size());
          continue;
        }
        size_t n = std::min(kSlowStep, kUpload - h.sent);
        ssize_t w = ::send(h.fd, body_.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) h.sent += static_cast<size_t>(w);
      }
      std::this_thread::sleep_until(next);
    }
    for (auto& h : idle_) Close(h);
    for (auto& h : slow_) Close(h);
  }

  std::atomic<bool> ready{false};
  std::atomic<long> reopened{0};
  std::atomic<long> failed{0};

 private:
  Held Open(int i) {
    Held h;
    h.from = 1 + i % addresses_;
    h.fd = Connect(port_, h.from, true);
    if (h.fd < 0) ++failed;
    return h;
  }
  void Close(Held& h) {
    if (h.fd >= 0) ::close(h.fd);
    h.fd = -1;
  }
  void Reopen(Held& h) {
    int from = h.from;
    Close(h);
    h = Open(from - 1);
    ++reopened;
  }

  const int port_;
  const int addresses_;
  const std::string head_ =
      "POST /api/send-message HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(kUpload) + "\r\n\r\n";
  const std::string body_ = std::string(kSlowStep, 'x');
  std::vector<Held> idle_, slow_;
};

// One signed health request on a new connection: milliseconds to the end of the
// answer, negative when it failed or was not 200.
double SignedHealth(int port, const std::string& secret, double& connect_ms) {
  auto started = Clock::now();
  int s = Connect(port, 1, false);
  connect_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  if (s < 0) return -1;
  timeval tv{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = velqor::bench::SignedGet(secret, "/api/health");
  (void)::send(s, req.data(), req.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[4096];
  for (;;) {
    ssize_t r = ::recv(s, buf, sizeof buf, 0);
    if (r <= 0) break;
    in.append(buf, static_cast<size_t>(r));
  }
  ::close(s);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  return in.rfind("HTTP/1.1 200 ", 0) == 0 ? ms : -1;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(std::lround(p * static_cast<double>(v.size() - 1))));
  return v[i];
}

// The fresh requests' times under the crowd from that many addresses; whether the goal held.
bool Crowded(const velqor::bench::FakeService& svc, int addresses, std::chrono::seconds length) {
  std::atomic<bool> stop{false};
  Crowd crowd(svc.Port(), addresses);
  std::thread t([&] { crowd.Run(stop); });
  while (!crowd.ready) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1s);
  std::vector<double> ms, connect_ms;
  int failures = 0;
  auto until = Clock::now() + length;
  while (Clock::now() < until) {
    double connected = 0;
    double got = SignedHealth(svc.Port(), svc.Secret(), connected);
    connect_ms.push_back(connected);
    if (got < 0) {
      ++failures;
    } else {
      ms.push_back(got);
    }
    std::this_thread::sleep_for(50ms);
  }
  long rss = RSSKiB(svc.Pid());
  stop = true;
  t.join();
  double p99 = Percentile(ms, 0.99);
  bool met = failures == 0 && p99 >= 0 && p99 <= 100;
  std::printf(
      "  %d address%s: %zu fresh requests, %d failed; p50 %.1f ms, p99 %.1f ms, max %.1f ms "
      "(connecting: p99 %.1f ms); crowd reopened %ld, could not open %ld; service RSS %.1f MB: %s\n",
      addresses, addresses == 1 ? "" : "es", ms.size(), failures, Percentile(ms, 0.5), p99, Percentile(ms, 1.0),
      Percentile(connect_ms, 0.99), crowd.reopened.load(), crowd.failed.load(), static_cast<double>(rss) / 1024.0,
      met ? "met" : "MISSED");
  return met;
}

// 64 connections whose chunk size line never ends; whether the service stayed under
// 100 MB resident.
bool EndlessChunks(const velqor::bench::FakeService& svc, std::chrono::seconds length) {
  long idle = RSSKiB(svc.Pid());
  std::atomic<bool> stop{false};
  std::atomic<long> answered{0};
  std::vector<std::thread> senders;
  senders.reserve(kChunkConns);
  for (int i = 0; i < kChunkConns; ++i) {
    senders.emplace_back([&] {
      const std::string head =
          "POST /api/send-message HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
      const std::string digits(64 << 10, 'f');
      while (!stop) {
        int s = Connect(svc.Port(), 1, false);
        if (s < 0) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        timeval tv{1, 0};
        ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        (void)::send(s, head.data(), head.size(), MSG_NOSIGNAL);
        while (!stop && ::send(s, digits.data(), digits.size(), MSG_NOSIGNAL) > 0) {
        }
        char buf[16];
        if (::recv(s, buf, sizeof buf, MSG_DONTWAIT) > 0) ++answered;
        ::close(s);
      }
    });
  }
  long peak = idle;
  auto until = Clock::now() + length;
  while (Clock::now() < until) {
    peak = std::max(peak, RSSKiB(svc.Pid()));
    std::this_thread::sleep_for(20ms);
  }
  stop = true;
  for (auto& t : senders) t.join();
  bool met = peak < long{100} * 1024;
  std::printf("  %d endless chunk lines: RSS idle %.1f MB, peak %.1f MB; %ld connections answered: %s\n", kChunkConns,
              static_cast<double>(idle) / 1024.0, static_cast<double>(peak) / 1024.0, answered.load(),
              met ? "met" : "MISSED");
  return met;
}

}  // namespace

int main() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < kIdle + kSlow + 512) {
    std::fprintf(stderr, "the limit of open files (%lu) is too low for %d connections; raise the hard limit\n",
                 static_cast<unsigned long>(lim.rlim_cur), kIdle + kSlow);
    return 1;
  }
  std::chrono::seconds length(20);
  if (const char* s = std::getenv("VELQOR_BENCH_CROWD_S")) length = std::chrono::seconds(std::max(1, std::atoi(s)));

  fs::path root = fs::temp_directory_path() / ("velqor-crowd-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  int code = 1;
  if (auto svc = velqor::bench::FakeService::Start(
          {.Data = root / "D", .RegistryRoot = root / "reg", .Key = kKey, .Console = root / "console.txt"})) {
    std::printf(
        "api crowd: %d idle connections and %d unsigned uploads at 20 KiB/s; a signed health request "
        "every 50 ms for %lld s (goal p99 <= 100 ms)\n",
        kIdle, kSlow, static_cast<long long>(length.count()));
    std::this_thread::sleep_for(2s);
    // The memory first, before the crowd's bodies have grown the heap.
    bool chunks = EndlessChunks(*svc, std::chrono::seconds(std::min<long long>(length.count(), 10)));
    bool one = Crowded(*svc, 1, length);
    bool eight = Crowded(*svc, 8, length);
    std::printf("  aims: %s\n", one && eight && chunks ? "met" : "MISSED");
    code = 0;
  }
  fs::remove_all(root);
  return code;
}
