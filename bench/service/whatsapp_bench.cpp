// Messages per second for one number through the whole road on loopback: the signed
// API, the queue with the most permissive safety settings, the adapter and the client's
// fan-out to the recipient's devices, up to the fake network's ack; against the bare
// client sending the same texts to the same network in the same run, printed as a
// share of it. Then the time from one send request to its row's `sent` with pacing
// off, one message at a time from a second number; and the service with three linked
// numbers idle: its resident memory, the share of a core it uses and how often its
// threads wake, apart from the keep-alive pings (VELQOR_BENCH_IDLE_S sets the idle
// window, 60 s by default).
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/time.h"
#include "bench/proc_stat.h"
#include "bench/service/road.h"
#include "corvimbel/client/client.h"
#include "corvimbel/client/qrchan.h"
#include "corvimbel/events/events.h"
#include "corvimbel/sqlstore/sqlstore.h"
#include "internal/client/client.h"
#include "internal/platform/registry.h"
#include "testing/e2e/e2e_util.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using velqor::bench::road::Control;
using velqor::bench::road::Eventually;
using velqor::bench::road::Percentile;
using velqor::e2e::ReadFile;

constexpr const char* kRegistry = "HKCU\\Software\\VelqorBench";
// Below the per-minute cap of the most permissive settings (60), so the cap never
// holds the burst back and the figure is the road's own.
constexpr int kMessages = 50;
const char* kPhones[3] = {"15550001234", "15550002222", "15550003333"};

// The times the process's threads went to sleep so far: each voluntary context switch
// ends one wake-up of one thread.
long long Sleeps(pid_t pid) {
  long long sum = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sum += std::stoll(line.substr(24));
    }
  }
  return sum;
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "whatsapp bench: %s\n", why.c_str());
  return 1;
}

// The bare client: paired to the network by its phone, then kMessages texts one after
// the other (the service's queue sends a number's messages one at a time too).
std::string BareClient(const json& desc, const fs::path& dir, double& per_second) {
  auto db = corvimbel::sqlstore::OpenSessionDB(dir / "bare.db");
  if (!db) return db.error().What();
  auto container = corvimbel::sqlstore::Container::NewWithDB(*db, "sqlite3", nullptr);
  if (auto st = container->Upgrade({}); !st) return st.error().What();
  auto device = container->GetFirstDevice({});
  if (!device) return device.error().What();
  corvimbel::ClientOptions o;
  o.WebSocketURL = desc["websocket_url"];
  o.TrustedCertificates = ReadFile(desc["ca_file"].get<std::string>());
  std::string root;
  if (!base::HexDecode(desc["cert_root_key"].get<std::string>(), root) || root.size() != 32) return "bad root key";
  corvimbel::keys::Key k;
  std::copy(root.begin(), root.end(), k.begin());
  o.CertRootPublicKey = k;
  const char* names[3] = {"account_signature_prefix", "hosted_account_signature_prefix", "device_signature_prefix"};
  for (size_t i = 0; i < 3; ++i) {
    if (!base::HexDecode(desc[names[i]].get<std::string>(), o.SignaturePrefixes[i])) return "bad prefix";
  }
  o.QRLinkHost = desc["qr_link_host"];
  auto client = corvimbel::Client::NewClient(*device, o);
  auto qr = client->GetQRChannel(base::Context::Background());
  if (!qr) return qr.error().What();
  if (auto st = client->Connect(); !st) return st.error().What();
  auto code = (*qr)->RecvFor(30s);
  if (!code || code->Event != corvimbel::QRChannelEventCode) return "no QR code";
  auto scan = Control(desc, "POST", "/scan?phone=15550009999", code->Code);
  if (scan.first != 200) return "scan: " + scan.second.dump();
  // After the pairing the client reconnects as the new device.
  if (!Eventually([&] { return client->IsLoggedIn(); }, 30s)) return "the bare client did not log in";
  auto to = corvimbel::types::NewJID(desc["recipient"].get<std::string>(), corvimbel::types::DefaultUserServer);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kMessages; ++i) {
    WAWebProtobufsE2E::Message m;
    m.set_conversation("bare " + std::to_string(i));
    auto r = client->SendMessage(base::Context::Background(), to, m);
    if (!r) return r.error().What();
  }
  per_second = kMessages / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  client->Disconnect();
  return "";
}

// Messages per second of the road and of the bare client; a skip says why a figure is
// missing.
struct Throughput {
  double road = 0, bare = 0;
  std::string road_skip, bare_skip;
};

// kMessages texts from the first number through the API, timed until the last is
// sent, then the bare client's; "" unless a send is refused.
std::string MeasureThroughput(velqor::client::Client& api, const json& desc, const fs::path& root, Throughput& out) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kMessages; ++i) {
    std::string row;
    auto why = velqor::bench::road::Send(api, desc, kPhones[0], "road " + std::to_string(i),
                                         "bench-" + std::to_string(i), row);
    if (!why.empty()) return why;
  }
  bool done = Eventually(
      [&] {
        auto r = api.Do("GET", "/api/queue/stats");
        if (!r) return false;
        return r->second.value("stats", json::object()).value("sent", 0) >= kMessages;
      },
      300s);
  if (done) {
    out.road = kMessages / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } else {
    out.road_skip = "the messages were not all sent";
  }
  out.bare_skip = BareClient(desc, root, out.bare);
  return "";
}

constexpr int kLatencyMessages = 20;

struct Latency {
  std::vector<double> request_ms;  // from the request to the row's `sent`, as the caller sees it
  std::vector<double> stored_ms;   // from the row's created_at to its sent_at
  std::string skip;
};

// Request to `sent`, one message at a time, from the second number: the per-minute
// cap counts per number, and the first one's burst has used this minute's.
Latency MeasureLatency(velqor::client::Client& api, const json& desc) {
  Latency out;
  for (int i = 0; i < kLatencyMessages; ++i) {
    auto start = std::chrono::steady_clock::now();
    std::string row;
    out.skip = velqor::bench::road::Send(api, desc, kPhones[1], "latency " + std::to_string(i),
                                         "latency-" + std::to_string(i), row);
    if (!out.skip.empty()) break;
    // Asked every 2 ms, finer than the goal, so the figure is the road's and not the poll's.
    json item;
    if (!velqor::bench::road::WaitSent(api, row, item)) {
      out.skip = "not sent: " + item.dump();
      break;
    }
    out.request_ms.push_back(velqor::bench::road::Ms(std::chrono::steady_clock::now() - start));
    if (double ms = velqor::bench::road::StoredMs(item); ms >= 0) out.stored_ms.push_back(ms);
  }
  return out;
}

struct Idle {
  long rss_kib = 0;
  double seconds = 0;   // the idle window as it was
  double cpu_pct = 0;   // of one core
  double wakeups = 0;   // per second, all of them
  double apart = 0;     // per second, apart from the keep-alive pings'
  long long pings = 0;  // keep-alive pings the network answered in the window
};

// Idle: the three numbers connected and nothing to send. The fake network counts the
// keep-alive pings it answers; a thread's sleeps within a moment of one are the ping's.
Idle MeasureIdle(const json& desc, pid_t pid) {
  Idle out;
  std::this_thread::sleep_for(10s);
  out.rss_kib = velqor::bench::RSSKiB(pid);
  double idle_s = 60;
  if (const char* e = std::getenv("VELQOR_BENCH_IDLE_S")) idle_s = std::max(5.0, std::atof(e));
  const auto sample = 20ms;
  auto pings_now = [&] { return Control(desc, "GET", "/status").second.value("pings", 0ll); };
  long long ticks0 = velqor::bench::CPUTicks(pid), sleeps0 = Sleeps(pid), pings0 = pings_now();
  long long keepalive_sleeps = 0, last_sleeps = sleeps0, last_pings = pings0;
  auto idle_start = std::chrono::steady_clock::now();
  auto idle_end = idle_start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(idle_s));
  // The sleeps of the samples around a ping: the one before the poll that saw it, the
  // poll's and the next two (the answer read, the handler done).
  std::vector<long long> recent;  // sleeps per sample since the last poll
  int after_ping = 0;
  for (int n = 1; std::chrono::steady_clock::now() < idle_end; ++n) {
    std::this_thread::sleep_for(sample);
    long long now_sleeps = Sleeps(pid);
    long long d = now_sleeps - last_sleeps;
    last_sleeps = now_sleeps;
    if (after_ping > 0) {
      keepalive_sleeps += d;
      after_ping--;
      continue;
    }
    recent.push_back(d);
    if (n % 5 == 0) {
      long long p = pings_now();
      if (p != last_pings) {
        // The ping came since the last poll: every sleep since then is counted as its.
        for (long long r : recent) keepalive_sleeps += r;
        after_ping = 2;
        last_pings = p;
      }
      recent.clear();
    }
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_start).count();
  long long ticks = velqor::bench::CPUTicks(pid) - ticks0, sleeps = Sleeps(pid) - sleeps0;
  out.pings = last_pings - pings0;
  out.cpu_pct = 100.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / out.seconds;
  out.wakeups = static_cast<double>(sleeps) / out.seconds;
  out.apart = static_cast<double>(std::max(0ll, sleeps - keepalive_sleeps)) / out.seconds;
  return out;
}

void PrintFigures(const json& desc, size_t numbers, const Throughput& t, const Latency& l, const Idle& idle) {
  std::printf(
      "road (API -> queue -> fan-out to the recipient's %zu devices and the own phone -> ack), one number: %s\n",
      desc.value("recipient_devices", json::array()).size(),
      t.road_skip.empty() ? (std::to_string(t.road) + " messages/s").c_str() : ("skipped: " + t.road_skip).c_str());
  std::printf(
      "bare client SendMessage to the same network: %s\n",
      t.bare_skip.empty() ? (std::to_string(t.bare) + " messages/s").c_str() : ("skipped: " + t.bare_skip).c_str());
  if (t.road_skip.empty() && t.bare_skip.empty() && t.bare > 0) {
    std::printf("road as a share of the bare client: %.2f (goal 0.5)\n", t.road / t.bare);
  }
  if (l.skip.empty()) {
    std::printf(
        "request -> sent, %d texts one at a time, pacing off: p50 %.1f ms, p99 %.1f ms (goal p50 50 ms); "
        "created_at -> sent_at p50 %.1f ms\n",
        kLatencyMessages, Percentile(l.request_ms, 0.5), Percentile(l.request_ms, 0.99), Percentile(l.stored_ms, 0.5));
  } else {
    std::printf("request -> sent: skipped: %s\n", l.skip.c_str());
  }
  std::printf("service with %zu linked numbers idle: %.1f MiB resident\n", numbers,
              static_cast<double>(idle.rss_kib) / 1024.0);
  std::printf(
      "idle %.0f s, %zu linked numbers: %.3f %% of a core (goal 0.1 %%); %.2f wake-ups/s apart from %lld "
      "keep-alive pings (goal 1/s), %.2f/s with them\n",
      idle.seconds, numbers, idle.cpu_pct, idle.apart, idle.pings, idle.wakeups);
}

int Run() {
  fs::path root = fs::temp_directory_path() / ("velqor-wa-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  namespace road = velqor::bench::road;
  auto net = road::StartNetwork(root, kRegistry, {"-no-receipts"});
  if (!Eventually([&] { return fs::exists(root / "fakewa" / "fakewa.json"); })) return Fail(net->Console());
  json desc = json::parse(ReadFile(root / "fakewa" / "fakewa.json"));

  auto svc = road::StartService(root, root / "D", kRegistry);
  auto api = road::ConnectAPI(root, kRegistry);
  if (!api) return Fail("the service did not start:\n" + svc->Console());
  json safety = road::PermissiveSafety();
  if (auto r = api->Do("PUT", "/api/safety/settings", &safety); !r || r->first != 200) return Fail("safety settings");

  std::vector<std::string> ids;
  if (auto why = road::LinkNumbers(*api, desc, *svc, {kPhones[0], kPhones[1], kPhones[2]}, ids); !why.empty())
    return Fail(why);
  Throughput throughput;
  if (auto why = MeasureThroughput(*api, desc, root, throughput); !why.empty()) return Fail(why);
  Latency latency = MeasureLatency(*api, desc);
  Idle idle = MeasureIdle(desc, svc->Pid());
  PrintFigures(desc, ids.size(), throughput, latency, idle);
  svc->Signal(SIGINT);
  svc->Wait();
  fs::remove_all(root);
  return 0;
}

}  // namespace

// A failing file or JSON step throws: it is reported like any other failure, after the
// processes' destructors have stopped them.
int main() {
  try {
    return Run();
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}
