#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <cstdio>
#include <filesystem>

#include "corvimbel/socket/memory_conn.h"
#include "corvimbel/socket/noise_handshake.h"
#include "corvimbel/socket/noise_socket.h"
#include "testing/clienttest/socket_testutil.h"
#include "testing/nodeproc/nodeproc.h"
#include "testing/testenv/wait.h"

namespace corvimbel::socket {

struct NoiseSocketTestPeer {
  static void SetWriteCounter(NoiseSocket& s, uint64_t n) {
    base::MutexLock g(s.write_->mu);
    s.write_->counter = n;
  }
};

namespace {

using namespace testhelp;

std::vector<uint8_t> Sha(std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
  std::vector<uint8_t> in(a.begin(), a.end());
  in.insert(in.end(), b.begin(), b.end());
  std::vector<uint8_t> out(32);
  SHA256(in.data(), in.size(), out.data());
  return out;
}

template <size_t N>
std::vector<uint8_t> V(const std::array<uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::vector<uint8_t> Unhex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(NoiseHandshake, StartTakesThePaddedPatternAsTheHash) {
  const std::vector<uint8_t> pattern(NoiseStartPattern.begin(), NoiseStartPattern.end());
  ASSERT_EQ(pattern.size(), 32u);
  NoiseHandshake nh;
  nh.Start(NoiseStartPattern, {});
  // Authenticating the empty prologue hashes the pattern bytes once.
  EXPECT_EQ(V(nh.ChainingKey()), pattern);
  EXPECT_EQ(V(nh.Hash()), Sha(pattern));

  nh.Start(NoiseStartPattern, WAConnHeader);
  EXPECT_EQ(V(nh.ChainingKey()), pattern);
  EXPECT_EQ(V(nh.Hash()), Sha(pattern, WAConnHeader));

  // A pattern of another length is hashed first.
  std::string_view unpadded = NoiseStartPattern.substr(0, 28);
  nh.Start(unpadded, {});
  auto digest = Sha(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(unpadded.data()), 28));
  EXPECT_EQ(V(nh.ChainingKey()), digest);
  EXPECT_EQ(V(nh.Hash()), Sha(digest));
}

TEST(NoiseHandshake, EncryptDecryptCountersAndHash) {
  NoiseHandshake a, b;
  a.Start(NoiseStartPattern, WAConnHeader);
  b.Start(NoiseStartPattern, WAConnHeader);
  std::vector<uint8_t> secret(32, 5);
  a.MixIntoKey(secret);
  b.MixIntoKey(secret);
  EXPECT_EQ(a.Counter(), 0u);

  auto before = V(a.Hash());
  auto tag_only = a.Encrypt({});
  EXPECT_EQ(tag_only.size(), 16u);
  EXPECT_EQ(V(a.Hash()), Sha(before, tag_only));
  EXPECT_EQ(a.Counter(), 1u);
  ASSERT_TRUE(b.Decrypt(tag_only));
  EXPECT_EQ(V(b.Hash()), V(a.Hash()));

  auto ct = a.Encrypt(Bytes("payload"));
  auto damaged = ct;
  damaged.back() ^= 1;
  auto h = V(b.Hash());
  auto r = b.Decrypt(damaged);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(util::gcmutil::ErrOpen));
  EXPECT_EQ(r.error().What(), "cipher: message authentication failed");
  EXPECT_EQ(V(b.Hash()), h);
  EXPECT_EQ(b.Counter(), 2u);
  // The good ciphertext now meets the next nonce and fails too.
  EXPECT_FALSE(b.Decrypt(ct));
  EXPECT_EQ(b.Counter(), 3u);

  a.MixIntoKey(secret);
  EXPECT_EQ(a.Counter(), 0u);
}

TEST(NoiseHandshake, ALowOrderPointIsRefusedAndChangesNothing) {
  NoiseHandshake nh;
  nh.Start(NoiseStartPattern, WAConnHeader);
  (void)nh.Encrypt(Bytes("x"));
  auto ck = V(nh.ChainingKey());
  auto h = V(nh.Hash());
  auto kp = fakewa::GenerateKeyPair();
  auto st = nh.MixSharedSecretIntoKey(kp.Private, std::vector<uint8_t>(32, 0));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "failed to do x25519 scalar multiplication: curve25519: bad input point: low order point");
  EXPECT_EQ(V(nh.ChainingKey()), ck);
  EXPECT_EQ(V(nh.Hash()), h);
  EXPECT_EQ(nh.Counter(), 1u);

  st = nh.MixSharedSecretIntoKey(kp.Private, std::vector<uint8_t>(31, 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "failed to do x25519 scalar multiplication: curve25519: bad point length: 31, expected 32");
}

TEST(NoiseHandshake, NoncesAndKeyDerivation) {
  auto iv1 = GenerateIV(1);
  EXPECT_EQ(V(iv1), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(V(GenerateIV(258)), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}));
  EXPECT_EQ(V(GenerateIV(0xFFFFFFFF)), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}));

  // RFC 5869 test case 3 (empty salt and info) gives its first 42 bytes of output.
  auto [first, second] = ExtractAndExpand({}, std::vector<uint8_t>(22, 0x0b));
  std::string okm = Hex(first) + Hex(second);
  EXPECT_EQ(okm.substr(0, 84), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// A connected frame socket and its server side, with a Noise socket on random keys
// whose peer halves the test holds.
struct Wired {
  std::unique_ptr<fakewa::Server> server;
  std::unique_ptr<Client> client;
  std::shared_ptr<fakewa::Conn> conn;
  HookLog hooks;
  Received received;
  std::shared_ptr<NoiseSocket> ns;
  // The socket the hook should be given, for the hook's thread to compare with.
  base::Mutex made_mu;
  const NoiseSocket* made = nullptr;

  void Start(std::function<void(const std::shared_ptr<NoiseSocket>&, bool)> also = nullptr) {
    server = std::move(fakewa::Server::Start().value());
    client = std::make_unique<Client>(*server);
    ASSERT_TRUE(client->fs->Connect(base::Context::Background()));
    conn = server->Accept();
    ASSERT_TRUE(conn);
    ns = NewNoiseSocket(
        client->fs, util::gcmutil::Prepare(std::vector<uint8_t>(32, 1)).value(),
        util::gcmutil::Prepare(std::vector<uint8_t>(32, 2)).value(), received.Handler(),
        [this, also = std::move(also)](const base::Context&, const std::shared_ptr<NoiseSocket>& s, bool remote) {
          {
            base::MutexLock g(made_mu);
            EXPECT_EQ(s.get(), made);
          }
          if (also) also(s, remote);
          hooks.Add(remote);
        });
    base::MutexLock g(made_mu);
    made = ns.get();
  }
};

TEST(NoiseSocket, StopAndDisconnectReports) {
  struct Case {
    const char* name;
    std::function<void(Wired&)> act;
    std::vector<bool> reports;
    int server_sees;  // close code, 0 for a drop
  };
  std::vector<Case> cases = {
      {"own disconnect: no report", [](Wired& w) { w.ns->Stop(true, false); }, {}, 1000},
      {"forced reconnect: one local report",
       [](Wired& w) {
         w.ns->Stop(true, true);
         ASSERT_TRUE(w.hooks.WaitFor(1));
         w.ns->Stop(false, false);
         w.ns->Stop(true, false);
       },
       {false},
       1000},
      {"server closes: a remote report", [](Wired& w) { ASSERT_TRUE(w.conn->Close(1000)); }, {true}, 1000},
      {"network drop: a remote report", [](Wired& w) { w.conn->Drop(); }, {true}, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Wired w;
    ThreadEnd hook_thread;
    // The client's disconnect handler stops the socket first thing.
    w.Start([&hook_thread](const std::shared_ptr<NoiseSocket>& s, bool) {
      hook_thread.ArmOnThisThread();
      s->Stop(false, false);
    });
    tc.act(w);
    EXPECT_EQ(w.conn->WaitClosed(), std::optional<int>(tc.server_sees));
    if (!tc.reports.empty()) {
      ASSERT_TRUE(w.hooks.WaitFor(tc.reports.size()));
    }
    EXPECT_FALSE(w.ns->IsConnected());
    auto st = w.ns->SendFrame(base::Context::Background(), Bytes("late"));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrSocketClosed));
    // The disconnect task lets go of the socket it reported as it ends; after that
    // the sockets go here, at once. The frame socket joins its disconnect tasks as
    // it goes: a report that should not come has come by the time both are gone.
    if (!tc.reports.empty()) {
      ASSERT_TRUE(hook_thread.WaitEnded());
    }
    w.ns.reset();
    w.client->fs.reset();
    EXPECT_EQ(w.hooks.Get(), tc.reports);
  }
}

TEST(NoiseSocket, FullHandshakeWithTheTestResponderThenFramesBothWays) {
  auto server = fakewa::Server::Start().value();
  Client c(*server);
  ASSERT_TRUE(c.fs->Connect(base::Context::Background()));
  auto conn = server->Accept();
  ASSERT_TRUE(conn);
  auto server_key = fakewa::GenerateKeyPair();
  auto client_key = fakewa::GenerateKeyPair();

  base::Result<fakewa::RawHandshake> srv = base::Fail("not run");
  std::thread responder([&] { srv = fakewa::RespondRaw(*conn, server_key, Bytes("certificate chain")); });
  Received received;
  HookLog hooks;
  auto hs =
      RunClientHandshake(c.fs, client_key, Bytes("login payload"), received.Handler(),
                         [&](const base::Context&, const std::shared_ptr<NoiseSocket>&, bool r) { hooks.Add(r); });
  responder.join();
  ASSERT_TRUE(hs) << hs.error().What();
  ASSERT_TRUE(srv) << srv.error().What();
  EXPECT_EQ(hs->server_payload, Bytes("certificate chain"));
  EXPECT_EQ(hs->server_static, V(server_key.Public));
  EXPECT_EQ(V(srv->ClientStatic), V(client_key.Public));
  EXPECT_EQ(srv->ClientPayload, Bytes("login payload"));
  auto ns = hs->socket;

  // Client to server: counter 0 first, 16 bytes of tag on each frame.
  ASSERT_TRUE(ns->SendFrame(base::Context::Background(), Bytes("hello")));
  ASSERT_TRUE(ns->SendFrame(base::Context::Background(), {}));
  auto f1 = conn->NextFrame().value();
  EXPECT_EQ(f1.size(), 5u + 16u);
  EXPECT_EQ(srv->Receive.DecryptWithAd({}, f1).value(), Bytes("hello"));
  auto f2 = conn->NextFrame().value();
  EXPECT_EQ(f2.size(), 16u);
  EXPECT_TRUE(srv->Receive.DecryptWithAd({}, f2).value().empty());

  // An already cancelled send seals nothing: the next one uses the same counter.
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto st = ns->SendFrame(cancelled, Bytes("never"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled));
  ASSERT_TRUE(ns->SendFrame(base::Context::Background(), Bytes("after cancel")));
  EXPECT_EQ(srv->Receive.DecryptWithAd({}, conn->NextFrame().value()).value(), Bytes("after cancel"));

  // Server to client: a damaged frame and a frame too short for a tag are dropped
  // with a warning, each using up one counter; the connection stays.
  ASSERT_TRUE(conn->SendFrame(srv->Send.EncryptWithAd({}, Bytes("one"))));
  auto bad = srv->Send.EncryptWithAd({}, Bytes("two"));
  bad[0] ^= 0x80;
  ASSERT_TRUE(conn->SendFrame(bad));
  (void)srv->Send.EncryptWithAd({}, Bytes("skipped"));
  ASSERT_TRUE(conn->SendFrame(Bytes("short")));
  ASSERT_TRUE(conn->SendFrames({srv->Send.EncryptWithAd({}, Bytes("three")), srv->Send.EncryptWithAd({}, {})}, {}));
  ASSERT_TRUE(received.WaitFor(3));
  {
    base::MutexLock g(received.mu);
    EXPECT_EQ(received.frames, (std::vector<std::vector<uint8_t>>{Bytes("one"), Bytes("three"), {}}));
  }
  EXPECT_EQ(c.Count("warn Socket: Failed to decrypt frame: cipher: message authentication failed"), 2u);
  EXPECT_TRUE(ns->IsConnected());
  EXPECT_TRUE(hooks.Get().empty());
  ns->Stop(true, false);
  EXPECT_EQ(conn->WaitClosed(), std::optional<int>(1000));
}

// A frame socket connected over mem (no connection header) and a noise socket on
// it that seals and opens with key; both empty when the connection fails.
struct OverMemory {
  std::shared_ptr<FrameSocket> fs;
  std::shared_ptr<NoiseSocket> ns;
};
OverMemory OpenOverMemory(const std::shared_ptr<MemoryConn>& mem, const std::vector<uint8_t>& key) {
  auto fs = NewFrameSocket(base::Logger());
  fs->Dial = MemoryConn::DialTo(mem);
  fs->Header.clear();
  if (!fs->Connect(base::Context::Background())) return {};
  auto ns =
      NewNoiseSocket(fs, util::gcmutil::Prepare(key).value(), util::gcmutil::Prepare(key).value(), nullptr, nullptr);
  return {std::move(fs), std::move(ns)};
}

// A send's callback that notes name, or "name: <error>", in results under mu.
std::function<void(base::Status)> Record(base::Mutex& mu, std::vector<std::string>& results, std::string name) {
  return [&mu, &results, name = std::move(name)](base::Status st) {
    base::MutexLock g(mu);
    results.push_back(name + (st ? "" : ": " + st.error().What()));
  };
}

TEST(NoiseSocket, AnAbandonedSendStillGoesOutBeforeTheNext) {
  auto mem = std::make_shared<MemoryConn>();
  base::Mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<uint8_t>, std::function<void(base::Status)>>> writes;
  mem->OnWrite = [&](std::vector<uint8_t> data, std::function<void(base::Status)> done) {
    base::MutexLock g(mu);
    writes.emplace_back(std::move(data), std::move(done));
    cv.notify_all();
  };
  auto key = std::vector<uint8_t>(32, 9);
  auto [fs, ns] = OpenOverMemory(mem, key);
  ASSERT_TRUE(ns);

  // The first send's caller gives up while its write is still under way.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  auto st = ns->SendFrame(ctx, Bytes("first"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrDeadlineExceeded));
  cancel();

  // The next send waits for it rather than overtaking it: one that gives up while
  // waiting has written nothing and used up no counter.
  auto [short_ctx, short_cancel] = base::WithTimeout(base::Context::Background(), 20ms);
  auto waited = ns->SendFrame(short_ctx, Bytes("never"));
  short_cancel();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(base::ErrDeadlineExceeded));
  base::Status second;
  std::thread t([&] { second = ns->SendFrame(base::Context::Background(), Bytes("second")); });
  base::MutexLock lk(mu);
  ASSERT_EQ(writes.size(), 1u);
  auto first_done = std::move(writes[0].second);
  lk.Unlock();
  first_done({});
  lk.Lock();
  ASSERT_TRUE(cv.wait_for(lk.Native(), testenv::kWait, [&]() REQUIRES(mu) { return writes.size() == 2; }));
  auto second_done = std::move(writes[1].second);
  lk.Unlock();
  second_done({});
  t.join();
  EXPECT_TRUE(second);

  // In counter order on the wire.
  auto cipher = util::gcmutil::Prepare(key).value();
  for (size_t i = 0; i < 2; i++) {
    std::vector<uint8_t> body(writes[i].first.begin() + 3, writes[i].first.end());
    auto plain = cipher->Open(GenerateIV(static_cast<uint32_t>(i)), body);
    ASSERT_TRUE(plain) << i;
    EXPECT_EQ(*plain, Bytes(i == 0 ? "first" : "second"));
  }
  ns->Stop(true, false);
}

// Sends that nobody waits for queue behind a write on its way, in the order they
// were made, and a waiting send queues behind them; each callback gets its own
// write's result, and a refused write does not hold up the ones behind it.
TEST(NoiseSocket, SendsThatDoNotWaitKeepTheirOrderBehindAWriteOnItsWay) {
  auto mem = std::make_shared<MemoryConn>();
  base::Mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<uint8_t>, std::function<void(base::Status)>>> writes;
  mem->OnWrite = [&](std::vector<uint8_t> data, std::function<void(base::Status)> done) {
    base::MutexLock g(mu);
    writes.emplace_back(std::move(data), std::move(done));
    cv.notify_all();
  };
  auto key = std::vector<uint8_t>(32, 7);
  auto [fs, ns] = OpenOverMemory(mem, key);
  ASSERT_TRUE(ns);

  std::vector<std::string> results;  // under mu
  auto record = [&](std::string name) { return Record(mu, results, std::move(name)); };
  ns->SendFrameAsync(Bytes("one"), record("one"));
  ns->SendFrameAsync(Bytes("two"), record("two"));
  std::string big(FrameMaxSize, 'x');  // refused by the frame socket when its turn comes
  ns->SendFrameAsync(Bytes(big), record("big"));
  base::Status waited;
  std::thread t([&] { waited = ns->SendFrame(base::Context::Background(), Bytes("three")); });
  // Only the first is on the wire until its write ends; then each goes in turn.
  for (size_t i = 0; i < 3; i++) {
    base::MutexLock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk.Native(), testenv::kWait, [&]() REQUIRES(mu) { return writes.size() > i; })) << i;
    if (i == 0) {
      EXPECT_EQ(writes.size(), 1u);
    }
    auto done = std::move(writes[i].second);
    lk.Unlock();
    done({});
  }
  t.join();
  EXPECT_TRUE(waited);
  base::MutexLock g(mu);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(results,
            (std::vector<std::string>{"one", "two",
                                      "big: " + ErrFrameTooLarge.What() + " (got " + std::to_string(FrameMaxSize + 16) +
                                          " bytes, max " + std::to_string(FrameMaxSize) + " bytes)"}));
  // In counter order on the wire, the refused one having used its counter.
  auto cipher = util::gcmutil::Prepare(key).value();
  const std::vector<std::pair<uint32_t, std::string>> want = {{0, "one"}, {1, "two"}, {3, "three"}};
  for (size_t i = 0; i < want.size(); i++) {
    std::vector<uint8_t> body(writes[i].first.begin() + 3, writes[i].first.end());
    auto plain = cipher->Open(GenerateIV(want[i].first), body);
    ASSERT_TRUE(plain) << i;
    EXPECT_EQ(*plain, Bytes(want[i].second));
  }
  ns->Stop(true, false);
}

// Held writes: sends that do not wait take their place in the order but start no
// write until the hold ends; a send that waits takes them along, in order; a stop
// lets none stay behind unanswered.
TEST(NoiseSocket, HeldWritesGoTogetherInOrder) {
  auto mem = std::make_shared<MemoryConn>();
  base::Mutex mu;
  std::vector<std::vector<uint8_t>> wire;  // under mu
  mem->OnWrite = [&](std::vector<uint8_t> data, const std::function<void(base::Status)>& done) {
    {
      base::MutexLock g(mu);
      wire.push_back(std::move(data));
    }
    done({});
  };
  auto written = [&] {
    base::MutexLock g(mu);
    return wire.size();
  };
  auto key = std::vector<uint8_t>(32, 5);
  auto [fs, ns] = OpenOverMemory(mem, key);
  ASSERT_TRUE(ns);

  std::vector<std::string> results;  // under mu
  auto record = [&](std::string name) { return Record(mu, results, std::move(name)); };
  ns->HoldWrites();
  ns->SendFrameAsync(Bytes("one"), record("one"));
  ns->SendFrameAsync(Bytes("two"), record("two"));
  EXPECT_EQ(written(), 0u);
  ns->FlushWrites();
  EXPECT_EQ(written(), 2u);
  ns->FlushWrites();  // nothing held: nothing happens
  EXPECT_EQ(written(), 2u);

  ns->HoldWrites();
  ns->SendFrameAsync(Bytes("three"), record("three"));
  EXPECT_EQ(written(), 2u);
  ASSERT_TRUE(ns->SendFrame(base::Context::Background(), Bytes("four")));
  EXPECT_EQ(written(), 4u);
  // Still held for the sends that do not wait, until a stop lets them go.
  ns->SendFrameAsync(Bytes("five"), record("five"));
  EXPECT_EQ(written(), 4u);
  ns->Stop(false, false);
  {
    base::MutexLock g(mu);
    EXPECT_EQ(results, (std::vector<std::string>{"one", "two", "three", "five"}));
    ASSERT_EQ(wire.size(), 5u);
  }
  auto cipher = util::gcmutil::Prepare(key).value();
  const std::vector<std::string> want = {"one", "two", "three", "four", "five"};
  for (size_t i = 0; i < want.size(); i++) {
    std::vector<uint8_t> body(wire[i].begin() + 3, wire[i].end());
    auto plain = cipher->Open(GenerateIV(static_cast<uint32_t>(i)), body);
    ASSERT_TRUE(plain) << i;
    EXPECT_EQ(*plain, Bytes(want[i]));
  }
  fs->Close(0);
}

TEST(NoiseSocket, TheConnectionEndsBeforeACounterWouldWrap) {
  auto mem = std::make_shared<MemoryConn>();
  std::vector<std::vector<uint8_t>> wire;
  mem->OnWrite = [&](std::vector<uint8_t> data, const std::function<void(base::Status)>& done) {
    wire.push_back(std::move(data));
    done({});
  };
  auto fs = NewFrameSocket(base::Logger());
  fs->Dial = MemoryConn::DialTo(mem);
  ASSERT_TRUE(fs->Connect(base::Context::Background()));
  auto key = util::gcmutil::Prepare(std::vector<uint8_t>(32, 3)).value();
  HookLog hooks;
  ThreadEnd hook_thread;
  auto ns =
      NewNoiseSocket(fs, key, key, nullptr, [&](const base::Context&, const std::shared_ptr<NoiseSocket>&, bool r) {
        hook_thread.ArmOnThisThread();
        hooks.Add(r);
      });
  NoiseSocketTestPeer::SetWriteCounter(*ns, MaxNonceCounter);
  ASSERT_TRUE(ns->SendFrame(base::Context::Background(), Bytes("last")));
  auto st = ns->SendFrame(base::Context::Background(), Bytes("one too many"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNonceExhausted));
  EXPECT_EQ(wire.size(), 1u);
  EXPECT_FALSE(ns->IsConnected());
  // Dropped, so the client reconnects with fresh keys.
  ASSERT_TRUE(hooks.WaitFor(1));
  EXPECT_EQ(hooks.Get(), std::vector<bool>{true});
  EXPECT_EQ(mem->CloseCode(), 0);
  // The disconnect task lets go of the socket as it ends; the socket goes here.
  EXPECT_TRUE(hook_thread.WaitEnded());
}

// One frame as the peer sends it: sealed with the counter, length in front.
std::vector<uint8_t> PeerFrame(const util::gcmutil::Cipher& key, uint32_t counter, std::string_view text) {
  return fakewa::EncodeFrame(key.Seal(GenerateIV(counter), Bytes(text)).value());
}

// The client lets go of its socket from the socket's own threads: from the frame
// handler (on the read pump) and from the disconnect handler (on the frame socket's
// disconnect task). Each is a thread the sockets' destructors join, and they do,
// before any of their parts is gone.
TEST(NoiseSocket, LetGoOfFromItsOwnCallbacksItStillJoinsTheirThreads) {
  struct Holder {
    base::Mutex mu;
    std::shared_ptr<NoiseSocket> ns;
    void Drop() {
      std::shared_ptr<NoiseSocket> last;
      base::MutexLock g(mu);
      last.swap(ns);
    }
  };
  auto key = util::gcmutil::Prepare(std::vector<uint8_t>(32, 5)).value();
  for (bool from_frame : {true, false}) {
    SCOPED_TRACE(from_frame ? "from the frame handler" : "from the disconnect handler");
    auto mem = std::make_shared<MemoryConn>();
    ThreadEnd own;
    DestroyedAfter destroyed(own);
    auto holder = std::make_shared<Holder>();
    std::vector<std::string> frames;  // the handler's only
    {
      auto fs = NewFrameSocket(base::Logger());
      fs->Dial = DialHolding(mem, destroyed.Token());
      ASSERT_TRUE(fs->Connect(base::Context::Background()));
      std::weak_ptr<Holder> weak = holder;
      auto let_go = [&own, weak] {
        own.ArmOnThisThread();
        if (auto h = weak.lock()) h->Drop();
      };
      FrameHandler on_frame = [&frames, let_go, from_frame](const base::Context&, Frame f) {
        frames.emplace_back(f.data(), f.data() + f.size());
        if (from_frame) let_go();
      };
      DisconnectHandler on_disconnect = nullptr;
      if (!from_frame)
        on_disconnect = [let_go](const base::Context&, const std::shared_ptr<NoiseSocket>&, bool) { let_go(); };
      holder->ns = NewNoiseSocket(std::move(fs), key, key, std::move(on_frame), std::move(on_disconnect));
    }
    if (from_frame) {
      mem->Push(PeerFrame(*key, 0, "last words"));
    } else {
      ASSERT_TRUE(mem->CloseNow());
    }
    EXPECT_EQ(destroyed.Wait(), std::optional<bool>(true));
    // Written by the handler's thread, which has been joined by now.
    EXPECT_EQ(frames, from_frame ? std::vector<std::string>{"last words"} : std::vector<std::string>{});
  }
}

// A stopped socket takes no more frames; those that then wait do not hold up the end
// of the connection, which is still reported.
TEST(NoiseSocket, FramesNobodyTakesAfterAStopDoNotHoldUpTheEnd) {
  auto key = util::gcmutil::Prepare(std::vector<uint8_t>(32, 6)).value();
  auto mem = std::make_shared<MemoryConn>();
  auto log = std::make_shared<WaitableSink>();
  auto fs = NewFrameSocket(base::Logger(log, base::Level::Debug, "Socket"));
  fs->Dial = MemoryConn::DialTo(mem);
  ASSERT_TRUE(fs->Connect(base::Context::Background()));
  Received received;
  HookLog hooks;
  ThreadEnd hook_thread;
  auto ns = NewNoiseSocket(fs, key, key, received.Handler(),
                           [&](const base::Context&, const std::shared_ptr<NoiseSocket>&, bool r) {
                             hook_thread.ArmOnThisThread();
                             hooks.Add(r);
                           });
  mem->Push(PeerFrame(*key, 0, "taken"));
  ASSERT_TRUE(received.WaitFor(1));
  ns->Stop(false, true);
  std::vector<uint8_t> late;
  for (uint32_t i = 1; i <= 3; i++) {
    auto f = PeerFrame(*key, i, "late");
    late.insert(late.end(), f.begin(), f.end());
  }
  mem->Push(late);
  // Read after the late frames: once its warning is out, they wait in the queue.
  mem->Push(Bytes("marker"), 1);
  ASSERT_TRUE(log->WaitForLine("Got unexpected websocket message type 1"));
  ASSERT_TRUE(mem->CloseNow());
  ASSERT_TRUE(hooks.WaitFor(1));
  EXPECT_EQ(hooks.Get(), std::vector<bool>{true});
  EXPECT_TRUE(hook_thread.WaitEnded());
  base::MutexLock g(received.mu);
  EXPECT_EQ(received.frames.size(), 1u);
}

// How later layers extend the fake server: a handler per connection, here running
// the handshake and then echoing every frame back upper-cased.
TEST(NoiseSocket, AServerHandlerPerConnection) {
  auto server_key = fakewa::GenerateKeyPair();
  fakewa::Options opts;
  opts.Handler = [server_key](const std::shared_ptr<fakewa::Conn>& conn) {
    auto hs = fakewa::RespondRaw(*conn, server_key, Bytes("cert"));
    if (!hs) return;
    while (true) {
      auto f = conn->NextFrame(testenv::kWait);
      if (!f) return;
      auto plain = hs->Receive.DecryptWithAd({}, *f);
      if (!plain) return;
      for (auto& ch : *plain) ch = static_cast<uint8_t>(std::toupper(ch));
      if (!conn->SendFrame(hs->Send.EncryptWithAd({}, *plain))) return;
    }
  };
  auto server = fakewa::Server::Start(opts).value();
  for (int i = 0; i < 2; i++) {
    Client c(*server);
    ASSERT_TRUE(c.fs->Connect(base::Context::Background()));
    Received received;
    auto hs = RunClientHandshake(c.fs, fakewa::GenerateKeyPair(), Bytes("login"), received.Handler(), nullptr);
    ASSERT_TRUE(hs) << hs.error().What();
    ASSERT_TRUE(hs->socket->SendFrame(base::Context::Background(), Bytes("ping")));
    ASSERT_TRUE(hs->socket->SendFrame(base::Context::Background(), Bytes("pong")));
    ASSERT_TRUE(received.WaitFor(2));
    base::MutexLock g(received.mu);
    EXPECT_EQ(received.frames, (std::vector<std::vector<uint8_t>>{Bytes("PING"), Bytes("PONG")}));
  }
}

// The node process, talking hex lines.
struct NodeProcess : velqor::testing::NodeProcess {
  void Send(std::span<const uint8_t> b) { (void)velqor::testing::NodeProcess::Send(Hex(b)); }
};

TEST(NoiseSocket, FullHandshakeWithNodeCrypto) {
  NodeProcess node;
  if (!node.Start(std::string(VELQOR_TESTDATA) + "/noise_responder.js")) GTEST_SKIP() << "node is not on PATH";
  std::string first = node.Line();
  ASSERT_EQ(first.rfind("static ", 0), 0u) << first;
  auto node_static = Unhex(first.substr(7));

  auto server = fakewa::Server::Start().value();
  Client c(*server);
  ASSERT_TRUE(c.fs->Connect(base::Context::Background()));
  auto conn = server->Accept();
  ASSERT_TRUE(conn);

  // The fake server relays the handshake frames between the client and node.
  std::string client_line, frame_line;
  std::thread relay([&] {
    auto hello = conn->NextFrame();
    if (!hello) return;
    node.Send(*hello);
    (void)conn->SendFrame(Unhex(node.Line()));
    auto finish = conn->NextFrame();
    if (!finish) return;
    node.Send(*finish);
    client_line = node.Line();
    frame_line = node.Line();
  });
  auto client_key = fakewa::GenerateKeyPair();
  Received received;
  auto hs = RunClientHandshake(c.fs, client_key, Bytes("login via node"), received.Handler(), nullptr);
  relay.join();
  ASSERT_TRUE(hs) << hs.error().What();
  EXPECT_EQ(hs->server_payload, Bytes("node-payload"));
  EXPECT_EQ(hs->server_static, node_static);
  EXPECT_EQ(client_line, "client " + Hex(client_key.Public) + " " + Hex(Bytes("login via node")));

  // Transport keys agree both ways.
  ASSERT_EQ(frame_line.rfind("frame ", 0), 0u) << frame_line;
  ASSERT_TRUE(conn->SendFrame(Unhex(frame_line.substr(6))));
  ASSERT_TRUE(received.WaitFor(1));
  {
    base::MutexLock g(received.mu);
    EXPECT_EQ(received.frames[0], Bytes("from node"));
  }
  ASSERT_TRUE(hs->socket->SendFrame(base::Context::Background(), Bytes("to node")));
  node.Send(conn->NextFrame().value());
  EXPECT_EQ(node.Line(), "plain " + Hex(Bytes("to node")));
  hs->socket->Stop(true, false);
}

}  // namespace
}  // namespace corvimbel::socket
