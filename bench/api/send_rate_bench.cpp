// Signed send-message requests a second through the real service (`velqor service
// -fake`, its queue worker and pacing at work on the same queue), with an empty queue
// and with 100,000 rows already waiting for the one number. Each figure comes from a
// service of its own on a fresh data folder; the second is printed as a share of the
// first, which should stay above 0.9.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
#include "internal/store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRequests = 4000;
constexpr int kClients = 8;
const char* kKey = "Software\\VelqorSendBench";

// One signed send-message request on its own connection; the answer's status, or -1.
int Send(int port, const std::string& secret, const std::string& nonce) {
  std::string body = R"({"recipient":"9876543210","message":"invoice )" + nonce +
                     R"(","voucher_type":"sale","company_guid":"company-1"})";
  std::string out =
      "POST /api/send-message HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n" +
      velqor::bench::SignatureLines(secret, "POST", "/api/send-message", body, nonce) + "\r\n" + body;
  return velqor::bench::RoundTrip(port, out);
}

// The number, and `waiting` rows queued for it, one commit each as the route writes them.
std::string Prepare(const fs::path& data, int waiting) {
  auto db = velqor::store::Open(base::Context(), (data / "app.db").string());
  if (!db) return db.error().What();
  auto p = (*db)->CreateProfile(base::Context(), "Main", base::Now());
  if (!p) return p.error().What();
  for (int i = 0; i < waiting; ++i) {
    velqor::store::NewItem n;
    n.ProfileID = p->ID;
    n.CompanyGUID = "company-" + std::to_string(i % 7);
    n.VoucherType = "sale";
    n.Recipient = "91987654" + std::to_string(1000 + i % 9000);
    n.IdemKey = "adhoc|" + base::NewULID();
    n.CaptionRaw = "invoice";
    if (auto r = (*db)->Enqueue(base::Context(), base::Now(), n); !r) return r.error().What();
  }
  return "";
}

// Requests a second with `waiting` rows in the queue, or a negative figure on failure.
double Rate(const fs::path& root, int waiting) {
  fs::path data = root / ("D" + std::to_string(waiting));
  fs::create_directories(data);
  if (auto e = Prepare(data, waiting); !e.empty()) {
    std::fprintf(stderr, "cannot prepare the queue: %s\n", e.c_str());
    return -1;
  }
  auto svc = velqor::bench::FakeService::Start({.Data = data,
                                                .RegistryRoot = root / ("reg" + std::to_string(waiting)),
                                                .Key = kKey,
                                                .Console = root / ("console" + std::to_string(waiting) + ".txt"),
                                                .Wait = 20s});
  if (!svc) return -1;
  const int port = svc->Port();
  const std::string& secret = svc->Secret();
  // The worker starts on the queue and the pacing holds it back, as in daily use.
  std::this_thread::sleep_for(2s);
  std::atomic<int> next{0}, wrong{0}, first_wrong{0};
  auto started = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> clients;
    clients.reserve(kClients);
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int n = next++; n < kRequests; n = next++) {
          int status = Send(port, secret, "rate-" + std::to_string(waiting) + "-" + std::to_string(n));
          if (status != 202 && status != 200) {
            if (wrong++ == 0) first_wrong = status;
          }
        }
        (void)c;
      });
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (wrong > 0) {
    std::fprintf(stderr, "%d of %d requests were not queued (first answer %d)\n", wrong.load(), kRequests,
                 first_wrong.load());
    return -1;
  }
  return kRequests / secs;
}

}  // namespace

int main() {
  fs::path root = fs::temp_directory_path() / ("velqor-send-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  double empty = Rate(root, 0);
  double full = empty > 0 ? Rate(root, 100000) : -1;
  fs::remove_all(root);
  if (empty <= 0 || full <= 0) return 1;
  std::printf("signed send-message, %d requests from %d clients, one number, its worker at work:\n", kRequests,
              kClients);
  std::printf("  %8.0f requests a second with 0 rows waiting\n", empty);
  std::printf("  %8.0f requests a second with 100000 rows waiting: %.2f of the first\n", full, full / empty);
  return 0;
}
