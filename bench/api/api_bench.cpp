// The memory of the real service (`velqor service -fake`) under a burst of refused
// requests: bad JSON, bodies near and over the 1 MiB signed limit, bodies announced
// far past it, invalid UTF-8, unsigned and GET bodies. It reports the resident size
// when idle, at the peak of the burst and 10 s after it, and fails when any answer
// is not the expected refusal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/rand.h"
#include "bench/api/raw_http.h"
#include "bench/api/service.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRequests = 2000;
constexpr int kClients = 8;
constexpr size_t kLimit = size_t(1) << 20;
const char* kKey = "Software\\VelqorBench";

long RSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Kind {
  const char* name;
  std::string method, path, body;
  bool sign;
  size_t announced;  // Content-Length sent; 0 means the body's own size
  int want;
};

std::vector<Kind> Kinds() {
  std::string near(kLimit - 64, 'x');
  std::string over(kLimit + (64 << 10), 'x');
  std::string bad_utf8 = std::string(R"({"contact":"9876543210","message":")") + "\xff\xfe\xc3\x28 invoice" + "\"}";
  std::string bad_utf8_big =
      std::string(R"({"contact":"9876543210","message":")") + std::string(kLimit - 200, '\xc3') + "\"}";
  return {
      {"bad JSON", "POST", "/api/send-message", R"({"contact":"98765)", true, 0, 400},
      {"near limit, unterminated", "POST", "/api/send-message", R"({"message":")" + near, true, 0, 400},
      {"over limit", "POST", "/api/send-message", over, true, 0, 413},
      {"announced 64 MiB", "POST", "/api/send-message", std::string(64 << 10, 'x'), true, size_t(64) << 20, 413},
      {"invalid UTF-8", "POST", "/api/send-message", bad_utf8, true, 0, 400},
      {"invalid UTF-8 near limit", "POST", "/api/send-message", bad_utf8_big, true, 0, 400},
      {"unsigned near limit", "POST", "/api/send-file", near, false, 0, 401},
      {"GET with a 2 MiB body", "GET", "/api/health", std::string(2 * kLimit, 'x'), true, 0, 413},
  };
}

// One request on its own connection; the answer's status, or -1.
int Exchange(int port, const std::string& secret, const Kind& k, int n) {
  std::string head = k.method + " " + k.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  head += "Content-Type: application/json\r\n";
  size_t length = k.announced ? k.announced : k.body.size();
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  if (k.sign) {
    std::string nonce = "bench-" + std::to_string(::getpid()) + "-" + std::to_string(n);
    head += velqor::bench::SignatureLines(secret, k.method, k.path, k.body, nonce);
  }
  head += "\r\n";
  std::string out = head + k.body;
  return velqor::bench::RoundTrip(port, out);
}

// The burst against a running service; the process's exit code.
int Burst(const velqor::bench::FakeService& svc) {
  const int port = svc.Port();
  const std::string& secret = svc.Secret();
  std::this_thread::sleep_for(2s);
  long idle = RSSKiB(svc.Pid());

  std::atomic<bool> sampling{true};
  std::atomic<long> peak{idle};
  std::thread sampler([&] {
    while (sampling) {
      long r = RSSKiB(svc.Pid());
      long p = peak.load();
      while (r > p && !peak.compare_exchange_weak(p, r)) {
      }
      std::this_thread::sleep_for(10ms);
    }
  });

  auto kinds = Kinds();
  std::vector<std::vector<int>> wrong(kinds.size());
  std::vector<int> counts(kinds.size());
  std::atomic<int> next{0};
  std::vector<std::vector<std::pair<size_t, int>>> results(kClients);
  auto started = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> clients;
    clients.reserve(kClients);
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int n = next++; n < kRequests; n = next++) {
          size_t k = static_cast<size_t>(n) % kinds.size();
          results[static_cast<size_t>(c)].emplace_back(k, Exchange(port, secret, kinds[k], n));
        }
      });
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  long after_burst = RSSKiB(svc.Pid());
  std::this_thread::sleep_for(10s);
  sampling = false;
  sampler.join();
  long settled = RSSKiB(svc.Pid());

  int bad = 0;
  for (const auto& list : results) {
    for (auto [k, status] : list) {
      ++counts[k];
      if (status != kinds[k].want) {
        wrong[k].push_back(status);
        ++bad;
      }
    }
  }
  std::printf("api memory: %d refused requests from %d clients in %.1f s\n", kRequests, kClients, secs);
  for (size_t k = 0; k < kinds.size(); ++k) {
    std::printf("  %-28s %4d sent, want %d, wrong %zu", kinds[k].name, counts[k], kinds[k].want, wrong[k].size());
    if (!wrong[k].empty()) std::printf(" (first %d)", wrong[k].front());
    std::printf("\n");
  }
  std::printf("  RSS idle %.1f MB, peak %.1f MB, at the end %.1f MB, 10 s after %.1f MB\n",
              static_cast<double>(idle) / 1024.0, static_cast<double>(peak.load()) / 1024.0,
              static_cast<double>(after_burst) / 1024.0, static_cast<double>(settled) / 1024.0);
  bool aims = peak < long{80} * 1024 && settled - idle < long{10} * 1024;
  std::printf("  aims (peak under 80 MB, back within 10 MB of idle): %s\n", aims ? "met" : "MISSED");
  if (bad > 0) {
    std::fprintf(stderr, "%d answers were not the expected refusal\n", bad);
    return 1;
  }
  return 0;
}

}  // namespace

int main() {
  fs::path root = fs::temp_directory_path() / ("velqor-api-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  int code = 1;
  if (auto svc = velqor::bench::FakeService::Start(
          {.Data = root / "D", .RegistryRoot = root / "reg", .Key = kKey, .Console = root / "console.txt"})) {
    code = Burst(*svc);
  }
  fs::remove_all(root);
  return code;
}
