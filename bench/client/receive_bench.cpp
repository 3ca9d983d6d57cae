// Incoming messages decrypted and acknowledged per second: one simulated device
// sends batches of Signal "msg" stanzas to a logged-in client over loopback, and a
// batch counts once the client's delivery receipt for every stanza is back. Beside
// it, batch for batch in the same loop, the bare Signal decryption of the same kind
// of messages from a second device with the same session store, so the difference is
// the receive path's own cost: frame decoding, message parsing, the answer and its
// write. The two take turns so that both meet the same disk and the same load.
// Both run with the session database unflushed (synchronous=OFF) and with the
// setting the service opens it with (SQLite's default in WAL mode), and the end
// prints each receive rate as a share of the bare rate of the same setting.
//
// What the fake server does to produce the stanzas is done before the timed part:
// the senders' Signal encryption, the node encoding and the server's Noise sealing
// (the sealed frames are pushed back to back in the timed part). The server declines
// per-message compression, which a server may, so it spends no time deflating.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <sys/resource.h>

#include "base/mutex.h"
#include "corvimbel/client/client.h"
#include "corvimbel/client/msgstanza.h"
#include "corvimbel/sqlstore/sqlstore_testutil.h"
#include "corvimbel/store/signal.h"
#include "testing/fakewa/accounts.h"
#include "testing/fakewa/inject.h"
#include "testing/fakewa/test_values.h"
#include "testing/fakewa/wa.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace {

namespace fakewa = velqor::testing::fakewa;
namespace sqlstore = corvimbel::sqlstore;
namespace store = corvimbel::store;
using corvimbel::binary::Node;
using corvimbel::types::JID;

constexpr int kBatch = 200;
const JID kOwn = *corvimbel::types::ParseJID("15550001234:4@s.whatsapp.net");
const JID kOwnLID = *corvimbel::types::ParseJID("98765432100011:4@lid");

// A logged-in client on the fake network with one device that has heard from it.
struct Setup {
  sqlstore::testutil::TempDir dir;
  sqlstore::testutil::Linked linked;
  std::unique_ptr<fakewa::WAServer> server;
  std::unique_ptr<fakewa::Accounts> accounts;
  std::unique_ptr<corvimbel::Client> client;
  std::shared_ptr<fakewa::Session> session;
  std::unique_ptr<fakewa::Injector> inj;
  base::Mutex mu;
  std::condition_variable cv;
  size_t receipts = 0;
  size_t want = 0;  // the receipt count a waiter waits for
  std::string error;

  // real_sync: the session database flushed as the service has it, not switched off.
  bool Start(bool real_sync) {
    linked = sqlstore::testutil::OpenLinked(dir.path / "bench.db", kOwn.String());
    if (!real_sync) (void)linked.db->Exec("PRAGMA synchronous=OFF", {});
    linked.device->SetLID(kOwnLID);
    if (!linked.device->Save({})) return Fail("save");
    fakewa::WAOptions wo;
    wo.Socket.SplitPattern = {};
    wo.Socket.Deflate = false;
    auto s = fakewa::WAServer::Start(wo);
    if (!s) return Fail(s.error().What());
    server = std::move(*s);
    accounts = std::make_unique<fakewa::Accounts>(*server);
    fakewa::RegisteredDevice d;
    d.ID = kOwn;
    d.LID = kOwnLID;
    const auto& dev = *linked.device;
    std::copy(dev.NoiseKey.Pub.begin(), dev.NoiseKey.Pub.end(), d.NoiseStatic.begin());
    d.Reg.RegistrationID = dev.RegistrationID;
    std::copy(dev.IdentityKey.Pub.begin(), dev.IdentityKey.Pub.end(), d.Reg.Identity.begin());
    d.Reg.SignedPreKeyID = dev.SignedPreKey.KeyID;
    accounts->Register(d);
    server->OnNode("receipt", [this](fakewa::Session&, const Node&) {
      base::MutexLock g(mu);
      // Only the receipt waited for wakes the waiter: one wake-up per batch.
      if (++receipts >= want) cv.notify_all();
    });

    corvimbel::ClientOptions o;
    o.WebSocketURL = server->URL();
    o.TrustedCertificates = server->CA().CACertPEM;
    o.CertRootPublicKey = fakewa::TestRootPublicKey();
    o.SignaturePrefixes = fakewa::kTestSignaturePrefixes;
    o.KeepAlive = false;
    if (std::getenv("RECEIVE_BENCH_LOG")) {
      o.Log = corvimbel::log::FromBase(
          base::Logger(std::make_shared<base::LineSink>(
                           base::LineSink::Form::Console,
                           [](std::string_view l) { std::fprintf(stderr, "%.*s\n", int(l.size()), l.data()); }),
                       base::Level::Debug));
    }
    client = corvimbel::Client::NewClient(linked.device, o);
    if (auto st = client->Connect(); !st) return Fail(st.error().What());
    if (!client->WaitForConnection(std::chrono::seconds(30))) return Fail("no login");
    session = server->WaitSession(0);
    if (!session) return Fail("no session");
    // The client uploads its pre-keys after the login, on a task of its own; a first
    // message needs that bundle, so wait for the upload to reach the server.
    if (!WaitBundle()) return Fail("the client uploaded no pre-keys");
    inj = std::make_unique<fakewa::Injector>(session, *accounts, kOwn, kOwnLID);
    return true;
  }

  // The device's first message (a pkmsg), then one from the client back to it, so
  // that what it sends after is plain "msg".
  bool Introduce(const JID& device) {
    inj->AddDevice(device);
    corvimbel::binary::Node first;
    if (auto n = inj->Pairwise(device, Text("hello")); n) {
      first = *n;
    } else {
      return Fail(n.error().What());
    }
    size_t want = Receipts() + 1;
    if (!inj->Push(first) || !WaitReceipts(want)) return Fail("no receipt for the first message");
    auto ct = store::EncryptMessage(*linked.device, store::SignalContext(base::Context::Background()),
                                    store::NewSignalAddress(device), corvimbel::padMessage("ping"));
    if (!ct) return Fail(ct.error().What());
    auto pt = inj->AddDevice(device).Decrypt({kOwnLID.SignalAddressUser(), kOwnLID.Device},
                                             ct->type == store::Ciphertext::PreKey ? "pkmsg" : "msg", ct->data);
    if (!pt) return Fail(pt.error().What());
    return true;
  }

  bool WaitBundle() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!accounts->SignedPreKeyOf(kOwn) || accounts->PreKeysOf(kOwn).empty()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  static WAWebProtobufsE2E::Message Text(const std::string& t) {
    WAWebProtobufsE2E::Message m;
    m.set_conversation(t);
    return m;
  }
  size_t Receipts() {
    base::MutexLock g(mu);
    return receipts;
  }
  bool WaitReceipts(size_t n) {
    base::MutexLock lk(mu);
    want = n;
    return cv.wait_for(lk.Native(), std::chrono::seconds(30), [&]() REQUIRES(mu) { return receipts >= n; });
  }
  bool Fail(std::string why) {
    error = std::move(why);
    return false;
  }
};

std::vector<Node> Batch(Setup& s, const JID& device, int n) {
  std::vector<Node> out;
  for (int i = 0; i < n; i++) {
    auto m = s.inj->Pairwise(device, Setup::Text("invoice " + std::to_string(i) + " is ready"));
    if (m) out.push_back(std::move(*m));
  }
  return out;
}

// The same device's messages decrypted straight through the Signal adapter and the
// session store, without the network, the codec or the answers.
bool BareDecrypt(Setup& s, const JID& device, const std::vector<Node>& batch, std::string& why) {
  auto addr = store::NewSignalAddress(device);
  store::SignalContext sctx(base::Context::Background());
  for (const auto& n : batch) {
    const auto* b = n.GetChildByTag("enc").Content.AsBytes();
    auto pt = store::DecryptMessage(*s.linked.device, sctx, addr,
                                    std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
    if (!pt) {
      why = pt.error().What();
      return false;
    }
    auto unpadded = corvimbel::unpadMessage(std::move(*pt), 2);
    WAWebProtobufsE2E::Message m;
    if (!unpadded || !m.ParseFromString(*unpadded)) {
      why = "bad plaintext";
      return false;
    }
    benchmark::DoNotOptimize(m);
  }
  return true;
}

// Each iteration: a batch received by the client (the iteration's time), then a
// batch of the second device decrypted bare (timed on its own). Counters: the bare
// rate beside the received one (items_per_second).
void BM_ReceiveAgainstBare(benchmark::State& state) {
  Setup s;
  const JID received = *corvimbel::types::ParseJID("7601:2@lid");
  const JID bare = *corvimbel::types::ParseJID("7602:3@lid");
  if (!s.Start(state.range(0) != 0) || !s.Introduce(received) || !s.Introduce(bare)) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::chrono::duration<double> bare_time{0};
  double recv_cpu = 0;  // CPU seconds of the whole process (client and server) while receiving
  auto process_cpu = [] {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + 1e-6 * double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  };
  for (auto _ : state) {
    auto in = Batch(s, received, kBatch);
    auto frames = s.session->Prepare(in);
    auto plain = Batch(s, bare, kBatch);
    if (!frames || in.size() != size_t{kBatch} || plain.size() != size_t{kBatch}) {
      state.SkipWithError("could not prepare a batch");
      return;
    }
    size_t want = s.Receipts() + size_t{kBatch};
    double cpu0 = process_cpu();
    auto t0 = std::chrono::steady_clock::now();
    if (!s.session->PushPrepared(*frames)) {
      state.SkipWithError("push failed");
      return;
    }
    if (!s.WaitReceipts(want)) {
      std::string why = "receipts missing: " + std::to_string(s.Receipts()) + " of " + std::to_string(want);
      state.SkipWithError(why.c_str());
      return;
    }
    auto t1 = std::chrono::steady_clock::now();
    recv_cpu += process_cpu() - cpu0;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    std::string why;
    if (!BareDecrypt(s, bare, plain, why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    bare_time += std::chrono::steady_clock::now() - t1;
  }
  double n = static_cast<double>(state.iterations()) * kBatch;
  state.SetItemsProcessed(static_cast<int64_t>(n));
  if (bare_time.count() > 0) state.counters["bare_per_second"] = n / bare_time.count();
  // Process CPU per received message (client, fake server and their threads): beside
  // the wall time it shows whether the two sides keep the CPUs busy or wait for each other.
  state.counters["cpu_us_per_msg"] = recv_cpu * 1e6 / n;
  s.client.reset();
}
BENCHMARK(BM_ReceiveAgainstBare)->ArgName("real_sync")->Arg(0)->Arg(1)->UseManualTime()->MinTime(3.0);

// Prints each receive rate as a share of the bare decryption rate of the same setting.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto recv = r.counters.find("items_per_second");
      auto bare = r.counters.find("bare_per_second");
      auto cpu = r.counters.find("cpu_us_per_msg");
      if (recv != r.counters.end() && bare != r.counters.end())
        rates_[r.benchmark_name()] = {recv->second, bare->second};
      if (cpu != r.counters.end()) cpu_[r.benchmark_name()] = cpu->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto& out = GetOutputStream();
    out << "\nReceived and receipted as a share of bare decryption (same run, batches taking turns):\n";
    for (const char* setting : {"real_sync:0", "real_sync:1"}) {
      auto rates = Find(std::string("BM_ReceiveAgainstBare/") + setting);
      if (!rates || rates->second <= 0) continue;
      char buf[200];
      std::snprintf(buf, sizeof buf, "  %-44s %8.0f/s received, %8.0f/s bare: %.2f (goal 0.5)\n",
                    std::string(setting) == "real_sync:0" ? "session database synchronous=OFF"
                                                          : "session database as the service opens it",
                    rates->first, rates->second, rates->first / rates->second);
      out << buf;
      for (const auto& [name, cpu] : cpu_) {
        if (name.rfind(std::string("BM_ReceiveAgainstBare/") + setting, 0) != 0) continue;
        std::snprintf(buf, sizeof buf, "  %-44s %8.1f us CPU per message received (both sides), %.1f us wall\n", "",
                      cpu, 1e6 / rates->first);
        out << buf;
      }
    }
    // The machine's load beside the figures, where the system tells it.
    std::ifstream load("/proc/loadavg");
    std::string l1, l5, l15;
    if (load >> l1 >> l5 >> l15) out << "  load average: " << l1 << " " << l5 << " " << l15 << "\n";
  }

 private:
  std::optional<std::pair<double, double>> Find(const std::string& prefix) const {
    for (const auto& [name, rates] : rates_) {
      if (name == prefix || name.rfind(prefix + "/", 0) == 0) return rates;
    }
    return std::nullopt;
  }
  std::map<std::string, std::pair<double, double>> rates_;
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
