// Load targets for the send route over a real app.db.
//
//   velqor_api_bench_send serve DIR COUNT
//     Opens DIR/app.db with one linked number, writes DIR/health.sigs and
//     DIR/send.sigs (one signature a line for the nonces h1.. and s1.., all at one
//     fixed timestamp that the server's clock is pinned to) and DIR/send.json (the
//     request body), prints the port and serves until standard input closes.
//   velqor_api_bench_send wait DIR
//     Measures what waiting send requests cost: 1, 10 and 100 requests each wait 2 s
//     on an item that never finishes (one item read per 50 ms each); prints the CPU
//     time used.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/listen.h"
#include "internal/api/server.h"
#include "internal/api/sign.h"
#include "internal/send/send.h"
#include "internal/store/store.h"

using namespace velqor;
using namespace velqor::api;

namespace {

const std::string kSecret = "bench-secret-0123456789abcdef";
const int64_t kTS = 1765800000;
const std::string kBody = "{\"recipient\":\"9876543210\",\"message\":\"hello\",\"voucher_type\":\"sale\"}";

// Null when app.db cannot be opened, which is written to stderr.
std::shared_ptr<store::DB> OpenWithNumber(const std::string& dir, std::string& id) {
  auto ctx = base::Context::Background();
  auto db = store::Open(ctx, dir + "/app.db");
  if (!db) {
    std::cerr << "open app.db: " << db.error().What() << "\n";
    return nullptr;
  }
  auto p = (*db)->CreateProfile(ctx, "Bench", base::Now());
  (void)(*db)->SetProfileState(ctx, p->ID, "connected", "919800000001@s.whatsapp.net", "919800000001", base::Now());
  id = p->ID;
  return *db;
}

double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int Serve(const std::string& dir, long count) {
  std::string id;
  auto db = OpenWithNumber(dir, id);
  if (!db) return 1;
  {
    std::string t = std::to_string(kTS);
    std::ofstream health(dir + "/health.sigs"), send(dir + "/send.sigs"), body(dir + "/send.json");
    body << kBody;
    for (long i = 1; i <= count; ++i) {
      health << Sign(kSecret, "GET", "/api/health", t, "h" + std::to_string(i), "") << "\n";
      send << Sign(kSecret, "POST", "/api/send-message", t, "s" + std::to_string(i), kBody) << "\n";
    }
  }
  Config cfg;
  cfg.Version = "bench";
  Components parts;
  parts.Now = [] { return base::Time(std::chrono::seconds(kTS)); };
  auto server = *Server::New(db, kSecret, cfg, std::move(parts));
  send::Options so;
  so.DB = db;
  send::AddRoutes(server->Features(), so);
  auto http = *HTTPServer::Listen("127.0.0.1", 0, server->Handler());
  std::thread serve([&] { (void)http->Serve(); });
  std::cout << http->Port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  http->Shutdown();
  serve.join();
  return 0;
}

int Wait(const std::string& dir) {
  std::string id;
  auto db = OpenWithNumber(dir, id);
  if (!db) return 1;
  auto ctx = base::Context::Background();
  std::printf("%-8s %-16s %-18s\n", "waiting", "CPU s in 2 s", "CPU ms per waiter");
  for (int n : {1, 10, 100}) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      store::NewItem ni;
      ni.ProfileID = id;
      ni.Recipient = "919876543210";
      ni.IdemKey = "wait-" + std::to_string(n) + "-" + std::to_string(i);
      ni.CaptionRaw = "x";
      ids.push_back(db->Enqueue(ctx, base::Now(), ni)->item.ID);
    }
    double cpu0 = CPUSeconds();
    std::vector<std::thread> ts;
    ts.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      ts.emplace_back(
          [&, i] { (void)send::waitTerminal(ctx, *db, {ids[i]}, std::chrono::seconds(2), send::Options{}.WaitPoll); });
    }
    for (auto& t : ts) t.join();
    double cpu = CPUSeconds() - cpu0;
    std::printf("%-8d %-16.3f %-18.2f\n", n, cpu, cpu * 1000 / n);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 4) return Serve(argv[2], std::stol(argv[3]));
  if (mode == "wait" && argc == 3) return Wait(argv[2]);
  std::cerr << "usage: velqor_api_bench_send serve DIR COUNT | wait DIR\n";
  return 2;
}
