// GetUserDevices for 1,000 users: served from the device cache, against the same
// look-up with the cache cold, which costs one user-sync query for all of them (the
// fake server builds the answer, the client parses 1,000 entries and hashes each list)
// in the same run.
#include <benchmark/benchmark.h>

#include "base/mutex.h"
#include "corvimbel/client/client.h"
#include "corvimbel/client/usync.h"
#include "corvimbel/sqlstore/sqlstore_testutil.h"
#include "testing/fakewa/test_values.h"
#include "testing/fakewa/usync.h"
#include "testing/fakewa/wa.h"

namespace corvimbel {

// Empties the cache between cold rounds.
struct UsyncTestPeer {
  // Takes the cache's own lock, as the client stays connected and live meanwhile. Only the cached
  // entries go, so a cold round pays for the query and not for a new login.
  static void ClearCache(Client& c) {
    base::MutexLock g(c.users_->cache_lock_);
    c.users_->cache_.clear();
  }
};

}  // namespace corvimbel

namespace {

namespace fakewa = velqor::testing::fakewa;
using corvimbel::types::JID;

constexpr int kUsers = 1000;

// A constructor can't return a failure, so this one leaves the reason in error; callers look there
// before Run, since client may still be null. dir is declared first and so destroyed last, after
// linked, whose database lies in it.
struct Fixture {
  corvimbel::sqlstore::testutil::TempDir dir;
  corvimbel::sqlstore::testutil::Linked linked =
      corvimbel::sqlstore::testutil::OpenLinked(dir.path / "bench.db", "1234567:5@s.whatsapp.net");
  std::unique_ptr<fakewa::WAServer> server;
  std::unique_ptr<fakewa::Directory> directory;
  std::unique_ptr<corvimbel::Client> client;
  std::vector<JID> users;
  std::string error;

  Fixture() {
    fakewa::WAOptions wo;
    wo.Socket.SplitPattern = {};
    auto s = fakewa::WAServer::Start(wo);
    if (!s) {
      error = s.error().What();
      return;
    }
    server = std::move(*s);
    directory = std::make_unique<fakewa::Directory>(*server);
    for (int i = 0; i < kUsers; i++) {
      // For i = 7 the phone is 919000000007 and the LID 50007, so no two users share either.
      std::string phone = std::to_string(919000000000LL + i);
      directory->Put({.Phone = phone, .LID = std::to_string(50000 + i), .Devices = {0, 1, 2}});
      users.push_back(corvimbel::types::NewJID(phone, corvimbel::types::DefaultUserServer));
    }
    corvimbel::ClientOptions o;
    o.WebSocketURL = server->URL();
    o.TrustedCertificates = server->CA().CACertPEM;
    o.CertRootPublicKey = fakewa::TestRootPublicKey();
    client = corvimbel::Client::NewClient(linked.device, o);
    if (auto st = client->Connect(); !st || !client->WaitForConnection(std::chrono::seconds(10))) {
      error = "connect failed";
    }
  }
  ~Fixture() {
    // The client goes while its server is still up; linked, which it was built on, is a member and
    // outlives both.
    client.reset();
    server.reset();
  }
  bool Run(benchmark::State& state) {
    auto r = client->GetUserDevices(base::Context::Background(), users);
    // Three devices for each of 1,000 users make 3,000. Any other count stops the run, so a
    // partial answer can't pass for a fast one.
    if (!r || r->size() != size_t{3} * kUsers) {
      state.SkipWithError(r ? "wrong number of devices" : r.error().What().c_str());
      return false;
    }
    benchmark::DoNotOptimize(r->data());
    return true;
  }
};

void BM_GetUserDevicesCached(benchmark::State& state) {
  Fixture f;
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  if (!f.Run(state)) return;  // fills the cache
  for (auto _ : state) {
    if (!f.Run(state)) break;
  }
  state.SetItemsProcessed(state.iterations() * kUsers);
  // A total for the run, the warm-up call included; if it grows with the iterations, timed rounds
  // are missing the cache.
  state.counters["queries"] = static_cast<double>(f.directory->Queries("query/message"));
}
BENCHMARK(BM_GetUserDevicesCached)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_GetUserDevicesCold(benchmark::State& state) {
  Fixture f;
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    // Emptying the cache stays off the clock. Without it, rounds after the first could be answered
    // from the cache.
    state.PauseTiming();
    corvimbel::UsyncTestPeer::ClearCache(*f.client);
    state.ResumeTiming();
    if (!f.Run(state)) break;
  }
  state.SetItemsProcessed(state.iterations() * kUsers);
  state.counters["queries"] = static_cast<double>(f.directory->Queries("query/message"));
}
// Real time, because a cold call waits for the server's answer, and the calling thread's CPU time
// would leave that wait out.
BENCHMARK(BM_GetUserDevicesCold)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
