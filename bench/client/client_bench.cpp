// Info-query round trips per second through the full client stack against the fake
// server on loopback (the server decodes each query and encodes its answer), and the
// bare Noise transport's frame round trips over the same kind of loopback connection,
// so the difference is the client's own cost: codec, request layer and routing.
#include <benchmark/benchmark.h>

#include <condition_variable>

#include "base/mutex.h"
#include "corvimbel/client/client.h"
#include "corvimbel/sqlstore/sqlstore_testutil.h"
#include "testing/clienttest/socket_testutil.h"
#include "testing/fakewa/test_values.h"
#include "testing/fakewa/wa.h"

namespace {

namespace fakewa = velqor::testing::fakewa;
using corvimbel::binary::Node;

void BM_IQRoundTrip(benchmark::State& state) {
  corvimbel::sqlstore::testutil::TempDir dir;
  auto linked = corvimbel::sqlstore::testutil::OpenLinked(dir.path / "bench.db", "1234567:5@s.whatsapp.net");
  fakewa::WAOptions wo;
  wo.Socket.SplitPattern = {};
  auto server = fakewa::WAServer::Start(wo);
  if (!server) {
    state.SkipWithError(server.error().What().c_str());
    return;
  }
  (*server)->AnswerIQ("bench", "get");
  corvimbel::ClientOptions o;
  o.WebSocketURL = (*server)->URL();
  o.TrustedCertificates = (*server)->CA().CACertPEM;
  o.CertRootPublicKey = fakewa::TestRootPublicKey();
  auto client = corvimbel::Client::NewClient(linked.device, o);
  if (auto st = client->Connect(); !st || !client->WaitForConnection(std::chrono::seconds(10))) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    corvimbel::IqRequest q;
    q.Namespace = "bench";
    q.Type = "get";
    q.To = corvimbel::types::ServerJID();
    auto r = client->SendIQ(base::Context::Background(), std::move(q));
    if (!r) {
      state.SkipWithError(r.error().What().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  client.reset();
}
BENCHMARK(BM_IQRoundTrip)->UseRealTime()->MinTime(2.0);

// The server side of the bare transport: the plain test handshake, then every frame
// is opened and sealed back.
void Echo(const std::shared_ptr<fakewa::Conn>& conn) {
  auto hs = fakewa::RespondRaw(*conn, fakewa::GenerateKeyPair(), std::vector<uint8_t>(32, 1));
  if (!hs) return;
  while (true) {
    auto f = conn->NextFrame(std::chrono::seconds(30));
    if (!f) return;
    auto pt = hs->Receive.DecryptWithAd({}, *f);
    if (!pt) return;
    if (!conn->SendFrame(hs->Send.EncryptWithAd({}, *pt))) return;
  }
}

void BM_NoiseFrameRoundTrip(benchmark::State& state) {
  fakewa::Options so;
  so.SplitPattern = {};
  so.Handler = Echo;
  auto server = fakewa::Server::Start(so);
  if (!server) {
    state.SkipWithError(server.error().What().c_str());
    return;
  }
  namespace th = corvimbel::socket::testhelp;
  th::Client c(**server);
  if (auto st = c.fs->Connect(base::Context::Background()); !st) {
    state.SkipWithError(st.error().What().c_str());
    return;
  }
  base::Mutex mu;
  std::condition_variable cv;
  uint64_t received = 0;
  auto hs = th::RunClientHandshake(
      c.fs, fakewa::GenerateKeyPair(), std::vector<uint8_t>(16, 2),
      [&](const base::Context&, const corvimbel::socket::Frame&) {
        base::MutexLock g(mu);
        received++;
        cv.notify_all();
      },
      nullptr);
  if (!hs) {
    state.SkipWithError(hs.error().What().c_str());
    return;
  }
  // About the size of the encoded query above.
  std::vector<uint8_t> frame(48, 0x33);
  uint64_t sent = 0;
  for (auto _ : state) {
    if (!hs->socket->SendFrame(base::Context::Background(), frame)) {
      state.SkipWithError("send failed");
      break;
    }
    sent++;
    base::MutexLock lk(mu);
    if (!cv.wait_for(lk.Native(), std::chrono::seconds(10), [&]() REQUIRES(mu) { return received >= sent; })) {
      state.SkipWithError("no echo");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  hs->socket->Stop(true, false);
}
BENCHMARK(BM_NoiseFrameRoundTrip)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
