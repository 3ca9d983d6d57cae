// Load-test target: the signed health route behind the whole middleware chain, and
// beside it a bare HTTP handler with the same answer, so wrk can compare the two in
// one run. Writes one signature per line for the nonces "n1", "n2", ... (all at one
// fixed timestamp, which the server's clock is pinned to) and prints both ports.
//
// usage: velqor_api_bench_health SIGNATURE_FILE COUNT
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "internal/api/listen.h"
#include "internal/api/server.h"
#include "internal/api/sign.h"

using namespace velqor::api;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: velqor_api_bench_health SIGNATURE_FILE COUNT\n";
    return 2;
  }
  const std::string secret = "bench-secret-0123456789abcdef";
  const int64_t ts = 1765800000;
  long count = std::stol(argv[2]);
  {
    std::ofstream out(argv[1]);
    std::string t = std::to_string(ts);
    for (long i = 1; i <= count; ++i) out << Sign(secret, "GET", "/api/health", t, "n" + std::to_string(i), "") << "\n";
  }
  Config cfg;
  cfg.Version = "1.4.2";
  Components parts;
  parts.Now = [ts] { return base::Time(std::chrono::seconds(ts)); };
  auto server = *Server::New(nullptr, secret, cfg, std::move(parts));
  auto http = *HTTPServer::Listen("127.0.0.1", 0, server->Handler());
  std::thread serve([&] { (void)http->Serve(); });

  httplib::Server bare;
  bare.new_task_queue = [] { return new httplib::ThreadPool(32); };
  bare.set_keep_alive_max_count(1000);
  bare.set_tcp_nodelay(true);
  bare.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"ok\":true,\"uptime_s\":0,\"version\":\"1.4.2\"}\n", "application/json; charset=utf-8");
  });
  int bare_port = bare.bind_to_any_port("127.0.0.1");
  std::thread bare_serve([&] { bare.listen_after_bind(); });

  std::cout << http->Port() << " " << bare_port << std::endl;
  // Runs until standard input closes.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  bare.stop();
  http->Shutdown();
  bare_serve.join();
  serve.join();
  return 0;
}
