// Incoming messages decrypted and acknowledged per second: one simulated device
// sends batches of Signal "msg" stanzas to a logged-in client over loopback, and a
// batch counts once the client's delivery receipt for every stanza is back. Beside
// it, in the same run, the bare Signal decryption of the same kind of messages with
// the same session store, so the difference is the receive path's own cost: frame
// decoding, message parsing, the answer and its write. Both run with the session
// database unflushed (synchronous=OFF) and with the setting the service opens it with
// (SQLite's default in WAL mode), and the end prints each receive rate as a share of
// the bare rate of the same setting.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include "corvimbel/client/client.h"
#include "corvimbel/client/msgstanza.h"
#include "corvimbel/store/signal.h"
#include "corvimbel/store/sqlstore/sqlstore_testutil.h"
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
  std::mutex mu;
  std::condition_variable cv;
  size_t receipts = 0;
  std::string error;

  // real_sync: the session database flushed as the service has it, not switched off.
  bool Start(bool real_sync) {
    linked = sqlstore::testutil::OpenLinked(dir.path / "bench.db", kOwn.String());
    if (!real_sync) (void)linked.db->Exec("PRAGMA synchronous=OFF", {});
    linked.device->SetLID(kOwnLID);
    if (!linked.device->Save({})) return Fail("save");
    fakewa::WAOptions wo;
    wo.Socket.SplitPattern = {};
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
      std::lock_guard g(mu);
      receipts++;
      cv.notify_all();
    });

    corvimbel::ClientOptions o;
    o.WebSocketURL = server->URL();
    o.TrustedCertificates = server->CA().CACertPEM;
    o.CertRootPublicKey = fakewa::TestRootPublicKey();
    o.SignaturePrefixes = fakewa::kTestSignaturePrefixes;
    o.KeepAlive = false;
    if (std::getenv("RECEIVE_BENCH_LOG")) {
      o.Log = corvimbel::log::FromBase(base::Logger(
          std::make_shared<base::LineSink>(base::LineSink::Form::Console,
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
    std::lock_guard g(mu);
    return receipts;
  }
  bool WaitReceipts(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return receipts >= n; });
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

void BM_ReceiveDecryptAck(benchmark::State& state) {
  Setup s;
  const JID device = *corvimbel::types::ParseJID("7601:2@lid");
  if (!s.Start(state.range(0) != 0) || !s.Introduce(device)) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = Batch(s, device, kBatch);
    size_t want = s.Receipts() + batch.size();
    state.ResumeTiming();
    for (const auto& n : batch) {
      if (!s.inj->Push(n)) {
        state.SkipWithError("push failed");
        return;
      }
    }
    if (!s.WaitReceipts(want)) {
      std::string why = "receipts missing: " + std::to_string(s.Receipts()) + " of " + std::to_string(want);
      state.SkipWithError(why.c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  s.client.reset();
}
BENCHMARK(BM_ReceiveDecryptAck)->ArgName("real_sync")->Arg(0)->Arg(1)->UseRealTime()->MinTime(3.0);

// The same device's messages decrypted straight through the Signal adapter and the
// session store, without the network, the codec or the answers.
void BM_BareSignalDecrypt(benchmark::State& state) {
  Setup s;
  const JID device = *corvimbel::types::ParseJID("7601:2@lid");
  if (!s.Start(state.range(0) != 0) || !s.Introduce(device)) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  auto addr = store::NewSignalAddress(device);
  store::SignalContext sctx(base::Context::Background());
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = Batch(s, device, kBatch);
    state.ResumeTiming();
    for (const auto& n : batch) {
      const auto* b = n.GetChildByTag("enc").Content.AsBytes();
      auto pt = store::DecryptMessage(*s.linked.device, sctx, addr, std::string_view(
                                                                          reinterpret_cast<const char*>(b->data()), b->size()));
      if (!pt) {
        state.SkipWithError(pt.error().What().c_str());
        return;
      }
      auto unpadded = corvimbel::unpadMessage(std::move(*pt), 2);
      WAWebProtobufsE2E::Message m;
      if (!unpadded || !m.ParseFromString(*unpadded)) {
        state.SkipWithError("bad plaintext");
        return;
      }
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  s.client.reset();
}
BENCHMARK(BM_BareSignalDecrypt)->ArgName("real_sync")->Arg(0)->Arg(1)->UseRealTime()->MinTime(3.0);

// Prints each receive rate as a share of the bare decryption rate of the same setting.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      if (auto it = r.counters.find("items_per_second"); it != r.counters.end()) rates_[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto& out = GetOutputStream();
    out << "\nReceived and receipted as a share of bare decryption (same run):\n";
    for (const char* setting : {"real_sync:0", "real_sync:1"}) {
      auto recv = Find(std::string("BM_ReceiveDecryptAck/") + setting);
      auto bare = Find(std::string("BM_BareSignalDecrypt/") + setting);
      if (!recv || !bare || *bare <= 0) continue;
      char buf[200];
      std::snprintf(buf, sizeof buf, "  %-44s %8.0f/s received, %8.0f/s bare: %.2f (goal 0.5)\n",
                    std::string(setting) == "real_sync:0" ? "session database synchronous=OFF"
                                                          : "session database as the service opens it",
                    *recv, *bare, *recv / *bare);
      out << buf;
    }
  }

 private:
  std::optional<double> Find(const std::string& prefix) const {
    for (const auto& [name, rate] : rates_) {
      if (name == prefix || name.rfind(prefix + "/", 0) == 0) return rate;
    }
    return std::nullopt;
  }
  std::map<std::string, double> rates_;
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
