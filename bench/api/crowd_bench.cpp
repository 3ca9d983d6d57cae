// The real service (`velqor service -fake`) crowded by local clients that hold
// connections without finishing a request, the way a hostile or broken local process
// would, while a fresh signed GET /api/health, each on a new connection, is timed from
// connect to the end of the answer every 50 ms. Goal for every crowd: p99 at most
// 100 ms, no fresh request failing. Each connection of a crowd that the service
// closes is opened again at once (within the crowd's 100 ms round).
//
// The service starts as a login starts it, with the soft limit of 1,024 open files
// (it raises that to the hard limit itself), then once more with the hard limit at
// 1,024 too, where it cannot, so that its connection cap must come from the limit.
// The crowds, from 127.0.0.1 and then spread over 127.0.0.1 to 127.0.0.8:
//   - 2,000 connections that never send a byte and 600 unsigned uploads of 1 MiB
//     sent at 20 KiB/s (above the minimum rate, so none is cut off for it);
//   - 1,500 connections that never send a byte;
//   - 1,024 unsigned chunked uploads of 1-byte chunks that each carry a 60 KB chunk
//     extension, sent as fast as the service takes them;
//   - 4,000 unsigned uploads announcing 1 MiB, sent at once but for the last byte:
//     goal, the service stays under 300 MB resident (its latency is shown).
// With the hard limit at 1,024 only the memory is held to a goal (see Round).
// First, 64 connections whose chunk size line never ends, sent as fast as the service
// reads: goal, the service stays under 100 MB resident.
// The benchmark raises its own limit of open files to the hard limit. VELQOR_BENCH_CROWD_S
// sets the time of each measurement (20 s); VELQOR_BENCH_IDLE and VELQOR_BENCH_SLOW
// the size of the first crowd, to see each part alone.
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
constexpr int kReconnecting = 1500;
constexpr int kExtensions = 1024;
constexpr int kStalled = 4000;
constexpr size_t kUpload = size_t(1) << 20;
constexpr size_t kSlowStep = 2 << 10;  // every 100 ms: 20 KiB/s
constexpr int kChunkConns = 64;
constexpr long kStalledGoalMB = 300;

long RSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The service's soft and hard limits of open files, as the system shows them.
std::string OpenFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      unsigned long soft = 0, hard = 0;
      if (std::sscanf(line.c_str() + 14, "%lu %lu", &soft, &hard) == 2) {
        return "soft " + std::to_string(soft) + ", hard " + std::to_string(hard);
      }
    }
  }
  return "unknown";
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

enum class Kind {
  kIdle,       // never sends a byte
  kSlow,       // a 1 MiB upload at 20 KiB/s
  kExtension,  // 1-byte chunks, each with a 60 KB extension, as fast as they go
  kStalled,    // a 1 MiB upload sent at once but for its last byte
};

struct Held {
  Kind kind = Kind::kIdle;
  int fd = -1;
  int from = 1;
  bool head = false;  // the head has gone out
  size_t sent = 0;    // of the body, or of the piece being sent
};

struct CrowdSize {
  int idle = 0, slow = 0, extension = 0, stalled = 0;
};

// Keeps the crowd's connections open, feeding those that send, until stop.
class Crowd {
 public:
  Crowd(int port, int addresses, CrowdSize size) : port_(port), addresses_(addresses), size_(size) {}

  void Run(const std::atomic<bool>& stop) {
    int i = 0;
    auto add = [&](Kind k, int n) {
      for (int j = 0; j < n; ++j) held_.push_back(Open(k, i++));
    };
    add(Kind::kIdle, size_.idle);
    add(Kind::kSlow, size_.slow);
    add(Kind::kExtension, size_.extension);
    add(Kind::kStalled, size_.stalled);
    ready = true;
    while (!stop) {
      auto next = Clock::now() + 100ms;
      for (auto& h : held_) {
        if (h.fd < 0 || Ended(h.fd)) {
          Reopen(h);
          continue;
        }
        Feed(h);
      }
      std::this_thread::sleep_until(next);
    }
    for (auto& h : held_) Close(h);
  }

  std::atomic<bool> ready{false};
  std::atomic<long> reopened{0};
  std::atomic<long> failed{0};

 private:
  // Sends what the connection sends in one round; false once it has nothing left.
  void Feed(Held& h) {
    if (h.kind == Kind::kIdle) return;
    const std::string& head = h.kind == Kind::kExtension ? chunked_head_ : upload_head_;
    if (!h.head) {
      // Not connected yet, or the head did not fit: tried again at the next round.
      h.head = ::send(h.fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(head.size());
      if (!h.head) return;
    }
    switch (h.kind) {
      case Kind::kSlow: {
        if (h.sent >= kUpload) return;
        size_t n = std::min(kSlowStep, kUpload - h.sent);
        ssize_t w = ::send(h.fd, body_.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) h.sent += static_cast<size_t>(w);
        return;
      }
      case Kind::kStalled:
        // As much as the connection takes now, up to the last byte.
        while (h.sent + 1 < kUpload) {
          size_t n = std::min(kUpload - 1 - h.sent, body_.size());
          ssize_t w = ::send(h.fd, body_.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (w <= 0) return;
          h.sent += static_cast<size_t>(w);
        }
        return;
      case Kind::kExtension:
        // Chunk after chunk while the connection takes them.
        for (;;) {
          ssize_t w = ::send(h.fd, chunk_.data() + h.sent, chunk_.size() - h.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (w <= 0) return;
          h.sent = (h.sent + static_cast<size_t>(w)) % chunk_.size();
        }
      case Kind::kIdle:
        return;
    }
  }
  Held Open(Kind k, int i) {
    Held h;
    h.kind = k;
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
    Kind k = h.kind;
    Close(h);
    h = Open(k, from - 1);
    ++reopened;
  }

  const int port_;
  const int addresses_;
  const CrowdSize size_;
  const std::string upload_head_ =
      "POST /api/send-message HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(kUpload) + "\r\n\r\n";
  const std::string chunked_head_ =
      "POST /api/send-message HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk_ = "1;x=" + std::string(60000, 'e') + "\r\nx\r\n";
  const std::string body_ = std::string(64 << 10, 'x');
  std::vector<Held> held_;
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

// What a crowd is held to: the fresh requests' p99 (and none failing), the service's
// peak memory (when above 0); neither: its figures are only shown.
struct Aims {
  bool latency = true;
  long rss_mb = 0;
};

// The fresh requests' times under the crowd from that many addresses, and the
// service's peak memory meanwhile; whether the aims held.
bool Crowded(const velqor::bench::FakeService& svc, const char* name, CrowdSize size, int addresses,
             std::chrono::seconds length, Aims aims) {
  std::atomic<bool> stop{false};
  Crowd crowd(svc.Port(), addresses, size);
  std::thread t([&] { crowd.Run(stop); });
  std::atomic<long> peak{RSSKiB(svc.Pid())};
  std::thread sampler([&] {
    while (!stop) {
      peak = std::max(peak.load(), RSSKiB(svc.Pid()));
      std::this_thread::sleep_for(20ms);
    }
  });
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
  stop = true;
  t.join();
  sampler.join();
  double p99 = Percentile(ms, 0.99);
  const double peak_mb = static_cast<double>(peak.load()) / 1024.0;
  const bool fast = failures == 0 && p99 >= 0 && p99 <= 100;
  const bool small = aims.rss_mb <= 0 || peak_mb < static_cast<double>(aims.rss_mb);
  const bool met = (!aims.latency || fast) && small;
  std::string goal;
  if (!aims.latency) goal += " (no latency aim)";
  if (aims.rss_mb > 0) goal += " (aim < " + std::to_string(aims.rss_mb) + " MB)";
  std::printf(
      "  %s, %d address%s: %zu fresh requests, %d failed; p50 %.1f ms, p99 %.1f ms, max %.1f ms "
      "(connecting: p99 %.1f ms); crowd reopened %ld, could not open %ld; service RSS peak %.1f MB%s: %s\n",
      name, addresses, addresses == 1 ? "" : "es", ms.size(), failures, Percentile(ms, 0.5), p99, Percentile(ms, 1.0),
      Percentile(connect_ms, 0.99), crowd.reopened.load(), crowd.failed.load(), peak_mb, goal.c_str(),
      !aims.latency && aims.rss_mb <= 0 ? "shown"
      : met                             ? "met"
                                        : "MISSED");
  std::fflush(stdout);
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
  std::fflush(stdout);
  return met;
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

// Every crowd against one start of the service; whether every aim held. With the
// hard limit at 1,024 the service cannot raise it, and its cap of 768 connections
// leaves most of a crowd of thousands to displace each other: those figures are
// shown, held to no aim but the memory's.
bool Round(const fs::path& root, const char* title, bool hard_too, std::chrono::seconds length) {
  const fs::path dir = root / (hard_too ? "hard" : "soft");
  fs::create_directories(dir);
  auto svc = velqor::bench::FakeService::Start({.Data = dir / "D",
                                                .RegistryRoot = dir / "reg",
                                                .Key = kKey,
                                                .Console = dir / "console.txt",
                                                .OpenFiles = 1024,
                                                .HardToo = hard_too});
  if (!svc) return false;
  std::this_thread::sleep_for(2s);
  std::printf(" %s; the service's open files: %s\n", title, OpenFileLimits(svc->Pid()).c_str());
  std::fflush(stdout);
  bool met = true;
  // The memory first, before the crowd's bodies have grown the heap.
  if (!hard_too) met &= EndlessChunks(*svc, std::chrono::seconds(std::min<long long>(length.count(), 10)));
  const CrowdSize first{.idle = EnvInt("VELQOR_BENCH_IDLE", kIdle), .slow = EnvInt("VELQOR_BENCH_SLOW", kSlow)};
  const char* first_name = "2,000 idle + 600 slow uploads";
  const Aims latency{.latency = !hard_too};
  for (int addresses : {1, 8}) met &= Crowded(*svc, first_name, first, addresses, length, latency);
  for (int addresses : {1, 8}) {
    met &= Crowded(*svc, "1,500 idle, reconnecting", {.idle = kReconnecting}, addresses, length, latency);
  }
  met &= Crowded(*svc, "1,024 chunked uploads of 1-byte chunks with 60 KB extensions", {.extension = kExtensions}, 1,
                 length, latency);
  // The service reads every byte such a crowd pushes, at the speed of loopback, to
  // find the slowest bodies to refuse: the aim is its memory.
  met &= Crowded(*svc, "4,000 uploads of 1 MiB stalled before their last byte", {.stalled = kStalled}, 1, length,
                 {.latency = false, .rss_mb = kStalledGoalMB});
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
  if (lim.rlim_cur < kStalled + 512) {
    std::fprintf(stderr, "the limit of open files (%lu) is too low for %d connections; raise the hard limit\n",
                 static_cast<unsigned long>(lim.rlim_cur), kStalled);
    return 1;
  }
  std::chrono::seconds length(20);
  if (const char* s = std::getenv("VELQOR_BENCH_CROWD_S")) length = std::chrono::seconds(std::max(1, std::atoi(s)));

  fs::path root = fs::temp_directory_path() / ("velqor-crowd-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  std::printf(
      "api crowd: local crowds while a signed health request goes every 50 ms for %lld s each "
      "(goal p99 <= 100 ms, none failed)\n",
      static_cast<long long>(length.count()));
  bool soft = Round(root, "started with a soft limit of 1,024 open files", false, length);
  bool hard = Round(root, "started with soft and hard limits of 1,024 open files", true, length);
  std::printf("  aims: %s\n", soft && hard ? "met" : "MISSED");
  fs::remove_all(root);
  return 0;
}
