/*
 * Drives a real Client against a fake server and checks the handshake, info queries, reconnects,
 * logout, event dispatch and the node queue. The fixture opens a linked device store; a test
 * starts the server, then makes the client, whose events go to a recorder from the start. Most
 * time limits run on an injected clock: a test first waits until a timer is pending and then
 * advances the clock, since an advance made earlier would not count for that timer. Outcomes are
 * read from the recorded events, the log lines and the nodes each server session received.
 */
#include "corvimbel/client/client.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "corvimbel/client/connect.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/events/events.h"
#include "corvimbel/sqlstore/sqlstore_testutil.h"
#include "testing/clienttest/client_seam.h"
#include "testing/clienttest/client_testutil.h"
#include "testing/fakewa/test_values.h"
#include "testing/fakewa/wa.h"
#include "testing/testenv/wait.h"

namespace corvimbel {

// Client names this struct as a friend, so the tests can reach the connection and the handler
// queue without public accessors.
struct ClientTestPeer {
  // Calls the check on the connection part directly, so a certificate can be judged on a client
  // that never connected.
  static base::Status VerifyServerCert(const Client& c, std::span<const uint8_t> cert, std::span<const uint8_t> key) {
    return c.connection_->VerifyServerCert(cert, key);
  }
  // Installs h for the nodes with this tag. The tests here call it before they connect or run the
  // queue, so the handler is in place when the first node comes.
  static void SetHandler(Client& c, const std::string& tag, HandlerQueue::NodeHandler h) {
    c.handler_queue_->SetHandler(tag, std::move(h));
  }
  static void SendAck(Client& c, const base::Context& ctx, const binary::Node& n) { c.sendAck(ctx, n, 0); }
  // Runs the handler-queue task over these nodes on a socket that has already closed.
  static void RunQueueOfClosedSocket(Client& c, const std::vector<binary::Node>& nodes) {
    auto conn = std::make_shared<Connection>();
    // Nothing reads the queue yet, so the nodes are put in with TrySend, and one that does not fit
    // shows up as a failed expectation.
    for (const auto& n : nodes) EXPECT_TRUE(conn->queue.TrySend(n));
    auto [sctx, close] = base::WithCancel(base::Context::Background());
    // The socket's context has to end before Run starts: Run then finds a closed connection with
    // nodes still queued, which is the state under test.
    close();
    conn->socket_ctx = sctx;
    std::tie(conn->done_ctx, conn->done) = base::WithCancel(base::Context::Background());
    // Run works on the calling thread here and is handed a background context that stays alive, so
    // the ended socket context is what makes it return. By then it has to have ended done_ctx,
    // which the next line checks.
    c.handler_queue_->Run(base::Context::Background(), conn);
    EXPECT_TRUE(conn->done_ctx.Done());
  }
};

namespace {

namespace fakewa = velqor::testing::fakewa;
using binary::Node;

// The device part, 5, matters as well: the logout test expects this exact text as the jid of the
// companion to remove.
constexpr const char* kOwnJID = "1234567:5@s.whatsapp.net";

using clienttest::IDOf;
using clienttest::Latch;
using Events = clienttest::EventRecorder;

class ClientTest : public clienttest::ClientFixture {
 protected:
  // Opening the store needs dir, which belongs to the base fixture and is therefore built before
  // this member.
  sqlstore::testutil::Linked linked = sqlstore::testutil::OpenLinked(dir.path / "session.db", kOwnJID);
  Events events;

  ClientOptions Options() {
    ClientOptions o = BaseOptions();
    o.KeepAlive = false;  // these tests drive the clock for other timers
    return o;
  }

  // The recorder is registered before anything connects, so it misses no event, and it comes
  // before the handlers a test adds itself. Without an argument the options of this fixture apply.
  void MakeClient(std::optional<ClientOptions> o = std::nullopt) {
    client = Client::NewClient(linked.device, o ? *o : Options());
    client->AddEventHandler([this](const Event& e) { events.Add(e); });
  }

  // Connected and logged in.
  void ConnectLoggedIn() {
    // A client the test has already made is kept, with its own options and node handlers.
    if (!client) MakeClient();
    auto st = client->ConnectContext(base::Context::Background());
    ASSERT_TRUE(st) << st.error().What();
    // Waits for the event as well as the login state, so that a test which counts events later
    // starts from a known number. The ASSERT macros return from the function they stand in, which
    // is why this helper has to return void.
    ASSERT_TRUE(events.WaitCount(events::Kind::Connected, 1));
    ASSERT_TRUE(client->WaitForConnection(testenv::kWait));
  }
};

using clienttest::IsIQ;

// ID and Timeout stay unset, so SendIQ fills in an ID and applies the default of 75 s. Namespace
// and Type match the "test" and "get" under which the tests register their server answers.
IqRequest TestQuery() {
  IqRequest q;
  q.Namespace = "test";
  q.Type = "get";
  q.To = types::ServerJID();
  return q;
}

TEST_F(ClientTest, HandshakeDeliversTheStorePayloadAndLogsIn) {
  StartServer();
  ConnectLoggedIn();
  auto s = server->WaitSession(0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ClientPayload(), linked.device->GetClientPayload().SerializeAsString());
  EXPECT_EQ(s->ClientStatic(), linked.device->NoiseKey.Pub);
  EXPECT_TRUE(client->IsConnected());
  EXPECT_TRUE(client->IsLoggedIn());
  // Nothing advances the injected clock in this test, so the login time can be compared exactly.
  EXPECT_EQ(client->LastSuccessfulConnect(), clock->Now());

  // A second connect is refused with an error of its own, and the running connection has to
  // survive it.
  auto again = client->ConnectContext(base::Context::Background());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrAlreadyConnected));
  EXPECT_TRUE(client->IsConnected());
}

TEST_F(ClientTest, ConnectWithoutRootKeyRefusesWithTheMissingSetting) {
  StartServer();
  auto o = Options();
  o.CertRootPublicKey.reset();
  MakeClient(o);
  auto st = client->ConnectContext(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoRootKey));
  EXPECT_NE(st.error().What().find("certificate root key"), std::string::npos);
  // No accepted connection means that the missing key is noticed before the client dials.
  EXPECT_EQ(server->Accepted(), 0u);
}

// Each case changes one thing in an otherwise valid chain and compares the error text. The check
// is called directly, without a handshake, so a single client serves all the cases.
TEST_F(ClientTest, CertificateChecksGiveTheirTexts) {
  StartServer();
  MakeClient();
  const auto& static_key = server->StaticKey().Public;
  struct Case {
    const char* name;
    std::function<void(fakewa::CertOptions&)> set;
    // An empty text means that the chain has to pass.
    std::string want;  // exact text, or prefix when it ends with "..."
  };
  // The texts fix some less obvious rules too: a leaf without an end time counts as expired, and a
  // missing part gives the same message whichever part it is.
  std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"wrong root", [](auto& o) { o.WrongRoot = true; }, "failed to verify intermediate cert signature"},
      {"bad leaf signature", [](auto& o) { o.BadLeafSignature = true; },
       "failed to verify intermediate cert signature"},
      {"short intermediate signature", [](auto& o) { o.IntermediateSignatureLength = 63; },
       "unexpected length of intermediate cert signature 63 (expected 64)"},
      {"long leaf signature", [](auto& o) { o.LeafSignatureLength = 65; },
       "unexpected length of leaf cert signature 65 (expected 64)"},
      {"intermediate issuer serial", [](auto& o) { o.IntermediateIssuerSerial = 1; },
       "unexpected intermediate issuer serial 1 (expected 0)"},
      {"intermediate key", [](auto& o) { o.IntermediateKeyLength = 33; },
       "unexpected length of intermediate cert key 33 (expected 32)"},
      {"leaf issuer serial", [](auto& o) { o.LeafIssuerSerial = 9; }, "unexpected leaf issuer serial 9 (expected 7)"},
      {"leaf key", [](auto& o) { o.LeafKeyMismatch = true; }, "cert key doesn't match decrypted static"},
      {"no intermediate", [](auto& o) { o.MissingIntermediate = true; }, "missing parts of noise certificate"},
      {"no intermediate details", [](auto& o) { o.MissingIntermediateDetails = true; },
       "missing parts of noise certificate"},
      {"no intermediate signature", [](auto& o) { o.MissingIntermediateSignature = true; },
       "missing parts of noise certificate"},
      {"no leaf details", [](auto& o) { o.MissingLeafDetails = true; }, "missing parts of noise certificate"},
      {"no leaf signature", [](auto& o) { o.MissingLeafSignature = true; }, "missing parts of noise certificate"},
      {"garbage", [](auto& o) { o.Garbage = true; }, "failed to unmarshal noise certificate: ..."},
      {"leaf without end", [](auto& o) { o.LeafNotAfter.reset(); },
       "leaf cert cert certificate expired (current time ..."},
      {"intermediate not yet valid", [](auto& o) { o.IntermediateNotBefore = 4102444800; },
       "intermediate cert certificate not valid yet (current time ..."},
  };
  // These cases need the clock's current second, so they are added after the table. Both ends of
  // the validity period are inclusive: with the clock at second N, a leaf ending or starting at N
  // passes, and one that ended at N - 1 is expired.
  uint64_t now = static_cast<uint64_t>(base::UnixSeconds(clock->Now()));
  cases.push_back({"leaf ends now", [now](auto& o) { o.LeafNotAfter = now; }, ""});
  cases.push_back({"leaf starts now", [now](auto& o) { o.LeafNotBefore = now; }, ""});
  cases.push_back({"leaf ended a second ago", [now](auto& o) { o.LeafNotAfter = now - 1; },
                   "leaf cert cert certificate expired (current time ..."});
  for (const auto& c : cases) {
    // Fresh options for each case keep the change of one case out of the next.
    fakewa::CertOptions o;
    c.set(o);
    std::string chain = fakewa::BuildCertChain(o, static_key);
    // The span only views the bytes of chain, so chain has to live until the call returns.
    auto st = ClientTestPeer::VerifyServerCert(
        *client, std::span(reinterpret_cast<const uint8_t*>(chain.data()), chain.size()), static_key);
    if (c.want.empty()) {
      // The macro evaluates what is streamed into it only when the expectation fails, so error()
      // is not called on a success.
      EXPECT_TRUE(st) << c.name << ": " << st.error().What();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    if (c.want.ends_with("...")) {
      // The three dots are cut off before comparing: "failed to unmarshal noise certificate: ..."
      // becomes the prefix "failed to unmarshal noise certificate: ". The rest of such a text
      // varies with the clock or the parser.
      EXPECT_TRUE(st.error().What().starts_with(c.want.substr(0, c.want.size() - 3)))
          << c.name << ": " << st.error().What();
    } else {
      EXPECT_EQ(st.error().What(), c.want) << c.name;
    }
  }
}

// Here the faults pass through a real connect, so the texts also carry the prefixes that the
// handshake adds. None of these errors may count as retryable, because the server did answer and
// its answer was refused.
TEST_F(ClientTest, HandshakeFailuresThroughTheWire) {
  struct Case {
    const char* name;
    std::function<void(fakewa::WAOptions&)> set;
    std::string want;
  };
  std::vector<Case> cases = {
      {"wrong root", [](auto& o) { o.Cert.WrongRoot = true; },
       "noise handshake failed: failed to verify server cert: failed to verify intermediate cert signature"},
      {"short ephemeral", [](auto& o) { o.Faults.ShortEphemeral = true; },
       "noise handshake failed: missing parts of handshake response"},
      {"long static", [](auto& o) { o.Faults.BadStatic = true; },
       "noise handshake failed: unexpected length of server static plaintext 33 (expected 32)"},
  };
  for (const auto& c : cases) {
    // The client of the previous case goes first, which joins its tasks before another server is
    // started.
    client.reset();
    fakewa::WAOptions o;
    c.set(o);
    StartServer(o);
    MakeClient();
    auto st = client->ConnectContext(base::Context::Background());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().What(), c.want) << c.name;
    EXPECT_FALSE(IsRetryableConnectError(st.error())) << c.name;
    EXPECT_FALSE(client->IsConnected()) << c.name;
  }
}

TEST_F(ClientTest, SilentServerTimesOutAfterTwentySecondsAndIsRetryable) {
  fakewa::WAOptions o;
  o.Faults.Silence = true;
  StartServer(o);
  MakeClient();
  // ConnectContext blocks until the handshake ends, so it runs on another thread while this one
  // moves the clock.
  auto f = std::async(std::launch::async, [&] { return client->ConnectContext(base::Context::Background()); });
  // The time-out has to be pending before the clock moves. If the clock were advanced first, the
  // 20 s would be counted from the later time and the call would not end at the last step.
  ASSERT_TRUE(clock->WaitPending(1));
  clock->Advance(19s);
  // At 19 s the call must still be waiting; the 20 ms are real time, given to a result that would
  // come too early. The next second completes the 20 s.
  EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout);
  clock->Advance(1s);
  auto st = f.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "noise handshake failed: timed out waiting for handshake response");
  EXPECT_TRUE(st.error().Is(ErrHandshakeTimedOut));
  EXPECT_TRUE(IsRetryableConnectError(st.error()));
  EXPECT_FALSE(client->IsConnected());
}

// A connect whose caller stops while the server says nothing, at any stage, ends as
// the caller's: nothing is retried in the background and no drop is reported.
TEST_F(ClientTest, AConnectEndedByItsContextIsNotRetried) {
  for (auto stall : {fakewa::Stall::TLS, fakewa::Stall::Upgrade, fakewa::Stall::None}) {
    SCOPED_TRACE(static_cast<int>(stall));
    client.reset();
    // The log and the events are emptied for each stage, so the zero counts at the end speak of
    // this round alone.
    sink->Clear();
    events.Take();
    fakewa::WAOptions o;
    o.Socket.StallAt = stall;
    o.Faults.Silence = stall == fakewa::Stall::None;  // past the upgrade: no server hello
    StartServer(o);
    MakeClient();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto f = std::async(std::launch::async,
                        [&, ctx = ctx] { return client->ConnectContext(ctx, FirstAttemptFailure::RetryInBackground); });
    // The server counts a connection stuck in the socket stages and one left without a hello
    // separately. Their sum reaches 1 at any of the three stages, and only then is the call known
    // to be waiting on the server.
    ASSERT_TRUE(testenv::WaitUntil([&] { return server->Stalled() + server->Held() == 1; }));
    cancel();
    auto st = f.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(base::ErrCanceled)) << st.error().What();
    // Joins every task the client started: a retry would have reported the drop.
    client.reset();
    EXPECT_EQ(events.Count(events::Kind::Disconnected), 0u);
    EXPECT_EQ(LogCount("Initial connection failed"), 0u);
  }
}

TEST_F(ClientTest, StalledUpgradeEndsWithinItsTimeLimitAndIsRetryable) {
  fakewa::WAOptions o;
  o.Socket.StallAt = fakewa::Stall::Upgrade;
  StartServer(o);
  auto opts = Options();
  // Nothing advances the injected clock in this test, so the limit has to run out in real time and
  // is kept short. The stall comes at the upgrade, after TLS, and this limit still ends the dial.
  opts.TLSHandshakeTimeout = 300ms;
  MakeClient(opts);
  auto st = client->ConnectContext(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("failed to dial whatsapp web websocket")) << st.error().What();
  EXPECT_TRUE(IsRetryableConnectError(st.error()));
  EXPECT_FALSE(client->IsConnected());
}

TEST_F(ClientTest, FramesReachHandlersInOrderCompressedOrNot) {
  StartServer();
  MakeClient();
  clienttest::Collected<std::string> seen;
  ClientTestPeer::SetHandler(*client, "message", [&](const base::Context&, const Node& n) { seen.Add(IDOf(n)); });
  ConnectLoggedIn();
  auto s = server->WaitSession(0);
  // The last argument of Push is true for the odd numbers, so compressed and plain frames
  // alternate. A difference in how the two kinds are handled would show up as a wrong order.
  for (int i = 0; i < 40; i++) {
    ASSERT_TRUE(s->Push(Node{"message",
                             {{"id", std::to_string(i)}, {"from", "1@s.whatsapp.net"}},
                             std::vector<Node>{Node{"body", {}, std::string(200, 'x')}}},
                        i % 2 == 1));
  }
  ASSERT_TRUE(seen.WaitFor(40));
  auto ids = seen.Snapshot();
  ASSERT_EQ(ids.size(), 40u);
  for (int i = 0; i < 40; i++) EXPECT_EQ(ids[i], std::to_string(i));
  // Unknown tags go to the debug log; acks without a waiter vanish silently.
  ASSERT_TRUE(s->Push(Node{"mystery", {}, {}}));
  ASSERT_TRUE(s->Push(Node{"ack", {{"id", "nobody"}}, {}}));
  EXPECT_TRUE(WaitLog("Didn't handle WhatsApp node mystery"));
  EXPECT_EQ(LogCount("Didn't handle WhatsApp node ack"), 0u);
}

TEST_F(ClientTest, InfoQueriesGetTheirAnswersById) {
  StartServer();
  // The answer repeats in a child the ID that the server saw, so the loop below can compare it
  // with the ID on the result the client got back.
  server->OnIQ("test", "get", [](fakewa::Session&, const Node& iq) {
    return std::optional<Node>(fakewa::ResultFor(iq, {Node{"echo", {{"id", IDOf(iq)}}, {}}}));
  });
  server->OnIQ("test", "set", [](fakewa::Session&, const Node& iq) {
    return std::optional<Node>(fakewa::ErrorFor(iq, 404, "item-not-found"));
  });
  ConnectLoggedIn();

  // A generated ID is two numbers of up to three digits joined by a dot, then a dash and a
  // counter.
  std::regex id_form(R"((\d{1,3})\.(\d{1,3})-(\d+))");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; i++) {
    auto r = client->SendIQ(base::Context::Background(), TestQuery());
    ASSERT_TRUE(r) << r.error().What();
    std::string id = IDOf(*r);
    EXPECT_EQ(r->GetChildByTag("echo").AttrGetter().OptionalString("id"), id);
    ids.push_back(id);
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_match(ids[0], m, id_form)) << ids[0];
  // The prefix runs up to and including the dash: for "12.34-7" it is "12.34-", and the next two
  // IDs have to be "12.34-8" and "12.34-9". The test takes the first counter value as it comes and
  // does not assume where counting starts.
  std::string prefix = ids[0].substr(0, ids[0].find('-') + 1);
  uint64_t first = std::stoull(m[3]);
  EXPECT_EQ(ids[1], prefix + std::to_string(first + 1));
  EXPECT_EQ(ids[2], prefix + std::to_string(first + 2));

  auto q = TestQuery();
  q.ID = "explicit-1";
  auto kept = client->SendIQ(base::Context::Background(), q);
  ASSERT_TRUE(kept);
  EXPECT_EQ(IDOf(*kept), "explicit-1");

  // Starts from a new query so that the explicit ID is not used again.
  q = TestQuery();
  q.Type = "set";
  auto err = client->SendIQ(base::Context::Background(), q);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().What(), "info query returned status 404: item-not-found");
  // The error is matched by its kind as well as its text, and it must not match another kind of
  // query error.
  EXPECT_TRUE(IsIQError(err.error(), ErrIQItemNotFound()));
  EXPECT_FALSE(IsIQError(err.error(), ErrIQForbidden()));
}

TEST_F(ClientTest, InfoQueryTimesOutAfterSeventyFiveSeconds) {
  StartServer();
  server->DropIQ("test", "get");
  ConnectLoggedIn();
  auto s = server->WaitSession(0);
  auto f = std::async(std::launch::async, [&] { return client->SendIQ(base::Context::Background(), TestQuery()); });
  // Once the server has the query it has been sent, and the wait for its answer is what the clock
  // is about to run out.
  ASSERT_TRUE(s->WaitFor([](const Node& n) { return IsIQ(n, "test"); }));
  ASSERT_TRUE(clock->WaitPending(1));
  // TestQuery sets no time-out, so the default of 75 s applies: 74 s leave the query pending and
  // one more second ends it.
  clock->Advance(74s);
  EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout);
  clock->Advance(1s);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrIQTimedOut));
  EXPECT_EQ(r.error().What(), "info query timed out");
}

TEST_F(ClientTest, DropInTheMiddleOfAQueryResendsItOnceWithTheSameId) {
  StartServer();
  server->OnIQ("test", "get", [](fakewa::Session& s, const Node& iq) {
    // The first session drops the connection instead of answering. The second one, made by the
    // reconnect, gets the resent query and answers it.
    if (s.Index() == 0) {
      s.Drop();
      return std::optional<Node>();
    }
    return std::optional<Node>(fakewa::ResultFor(iq));
  });
  ConnectLoggedIn();
  auto r = client->SendIQ(base::Context::Background(), TestQuery());
  ASSERT_TRUE(r) << r.error().What();
  auto first = server->WaitSession(0)->WaitFor([](const Node& n) { return IsIQ(n, "test"); });
  auto second = server->WaitSession(1)->WaitFor([](const Node& n) { return IsIQ(n, "test"); });
  ASSERT_TRUE(first && second);
  EXPECT_EQ(IDOf(*first), IDOf(*second));
  EXPECT_EQ(IDOf(*r), IDOf(*first));
  auto after = server->WaitSession(1)->Received();
  // The resend has to appear exactly once on the new connection, and the last check shows that the
  // application still hears of the drop.
  EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const Node& n) { return IsIQ(n, "test"); }), 1);
  EXPECT_TRUE(events.WaitCount(events::Kind::Disconnected, 1));
}

// The server drops the connection at each query, so the resend on the second session is lost as
// well. The error then names the query with "(retry)", and the caller gets it instead of another
// resend.
TEST_F(ClientTest, InterruptedResendFailsAsRetry) {
  StartServer();
  server->OnIQ("test", "get", [](fakewa::Session& s, const Node&) {
    s.Drop();
    return std::optional<Node>();
  });
  ConnectLoggedIn();
  auto r = client->SendIQ(base::Context::Background(), TestQuery());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "websocket disconnected before info query (retry) returned response");
  EXPECT_TRUE(IsDisconnectedError(r.error(), "info query (retry)"));
  EXPECT_TRUE(server->WaitSession(1));
}

// A stream error with code 401 ends the connection for good. The pending query fails without a
// resend, hence no "(retry)" in the text, and the session count stays at 1 because nothing
// reconnects.
TEST_F(ClientTest, StreamError401FailsAPendingQueryAtOnce) {
  StartServer();
  server->OnIQ("test", "get", [](fakewa::Session& s, const Node&) {
    (void)s.Push(Node{"stream:error", {{"code", "401"}}, {}});
    return std::optional<Node>();
  });
  ConnectLoggedIn();
  auto r = client->SendIQ(base::Context::Background(), TestQuery());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "websocket disconnected before info query returned response");
  EXPECT_TRUE(IsDisconnectedError(r.error(), "info query"));
  // The error keeps the node that ended the wait, so a caller can tell a stream error from a plain
  // drop.
  const auto* d = r.error().As<DisconnectedError>();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Node.Tag, "stream:error");
  EXPECT_FALSE(client->IsLoggedIn());
  EXPECT_EQ(server->Sessions(), 1u);
}

TEST_F(ClientTest, ReconnectDelaysGrowByTwoSecondsOnTheClock) {
  StartServer();
  ConnectLoggedIn();
  // Destroying the server also cuts the current connection, which starts the reconnect loop.
  server.reset();  // every later dial is refused
  ASSERT_TRUE(events.WaitCount(events::Kind::Disconnected, 1));
  ASSERT_TRUE(WaitLog("Automatically reconnecting after 0s"));
  // The first attempt comes after 0 s without any advance, and its failure leads to the 2 s delay.
  // In round i, i attempts have failed and the counter stands at i + 1: in round 3 the delay is 6
  // s, with 3 logged errors and a counter of 4.
  for (int i = 1; i <= 3; i++) {
    std::string next = "Automatically reconnecting after " + std::to_string(2 * i) + "s";
    ASSERT_TRUE(WaitLog(next)) << next;
    EXPECT_EQ(LogCount("Error reconnecting after autoreconnect sleep"), static_cast<size_t>(i));
    EXPECT_EQ(client->AutoReconnectErrors(), i + 1);
    ASSERT_TRUE(clock->WaitPending(1));
    clock->Advance(std::chrono::seconds(2 * i));
  }
  ASSERT_TRUE(WaitLog("Automatically reconnecting after 8s"));
  EXPECT_EQ(LogCount("Error reconnecting after autoreconnect sleep"), 4u);
}

TEST_F(ClientTest, DisconnectEmitsNothingAndDoesNotReconnect) {
  StartServer();
  ConnectLoggedIn();
  auto s = server->WaitSession(0);
  client->Disconnect();
  // 1000 is the WebSocket status for a normal closure, so the client closed the connection
  // properly and did not just cut it.
  EXPECT_EQ(s->WaitClosed(), 1000);
  EXPECT_FALSE(client->IsConnected());
  EXPECT_FALSE(client->WaitForConnection(10s));  // at once: the disconnect was requested
  EXPECT_EQ(events.Count(events::Kind::Disconnected), 0u);
  EXPECT_EQ(LogCount("Automatically reconnecting"), 0u);
  // Still a single accepted connection: nothing dialled again after the requested disconnect.
  EXPECT_EQ(server->Accepted(), 1u);
  auto q = client->SendIQ(base::Context::Background(), TestQuery());
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().Is(ErrNotConnected));
}

// Unlike Disconnect, a reset counts as a drop: the application gets Disconnected and the client
// logs in again, although the old socket is closed normally.
TEST_F(ClientTest, ResetConnectionEmitsDisconnectedAndReconnects) {
  StartServer();
  ConnectLoggedIn();
  client->ResetConnection();
  ASSERT_TRUE(events.WaitCount(events::Kind::Disconnected, 1));
  ASSERT_TRUE(server->WaitSession(1));
  // The recorder counts from the start, so the second Connected is the one of the new session.
  ASSERT_TRUE(events.WaitCount(events::Kind::Connected, 2));
  EXPECT_TRUE(client->WaitForConnection(testenv::kWait));
  EXPECT_EQ(server->WaitSession(0)->WaitClosed(), 1000);
}

TEST_F(ClientTest, LogoutRemovesTheCompanionAndDeletesTheDevice) {
  StartServer();
  // Logout waits for the server's answer to the removal before it deletes the device, so the
  // server has to answer this query.
  server->AnswerIQ("md", "set");
  ConnectLoggedIn();
  auto st = client->Logout(base::Context::Background());
  ASSERT_TRUE(st) << st.error().What();
  auto req = server->WaitSession(0)->WaitFor([](const Node& n) { return IsIQ(n, "md"); });
  ASSERT_TRUE(req);
  const Node& rm = req->GetChildByTag("remove-companion-device");
  EXPECT_EQ(rm.Tag, "remove-companion-device");
  EXPECT_EQ(rm.AttrGetter().OptionalJIDOrEmpty("jid").String(), kOwnJID);
  EXPECT_EQ(rm.AttrGetter().OptionalString("reason"), "user_initiated");
  EXPECT_EQ(req->AttrGetter().OptionalString("type"), "set");
  EXPECT_TRUE(linked.device->Deleted());
  EXPECT_FALSE(client->IsConnected());
  // The device is gone from the store, so the same client cannot connect again; it is refused with
  // a text of its own.
  auto again = client->ConnectContext(base::Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().What(), "invalid use of deleted device");
  EXPECT_EQ(events.Count(events::Kind::Disconnected), 0u);
}

// When the server refuses the removal, nothing is torn down: the connection and the stored device
// stay, so the logout can be tried again.
TEST_F(ClientTest, LogoutRequestFailureKeepsConnectionAndStore) {
  StartServer();
  server->OnIQ("md", "set", [](fakewa::Session&, const Node& iq) {
    return std::optional<Node>(fakewa::ErrorFor(iq, 500, "internal-server-error"));
  });
  ConnectLoggedIn();
  auto st = client->Logout(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "error sending logout request: info query returned status 500: internal-server-error");
  EXPECT_TRUE(client->IsConnected());
  EXPECT_FALSE(linked.device->Deleted());
}

TEST_F(ClientTest, EventHandlersRunInOrderAndAFailureStopsTheRest) {
  StartServer();
  MakeClient();  // registers the recorder first
  std::vector<std::string> calls;
  auto a = client->AddEventHandlerWithSuccessStatus([&](const Event&) {
    calls.push_back("a");
    return true;
  });
  auto b = client->AddEventHandlerWithSuccessStatus([&](const Event&) {
    calls.push_back("b");
    return false;
  });
  auto c = client->AddEventHandler([&](const Event&) { calls.push_back("c"); });
  // Dispatch returns true when a handler reported failure. Handler b does, so c is not reached,
  // and with b removed the same dispatch returns false and runs a and c.
  EXPECT_TRUE(ClientSeam::Dispatch(*client, events::Connected{}));
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));

  calls.clear();
  EXPECT_TRUE(client->RemoveEventHandler(b));
  // Removing an ID twice, or one that was never given out, reports false and changes nothing.
  EXPECT_FALSE(client->RemoveEventHandler(b));
  EXPECT_FALSE(client->RemoveEventHandler(999999));
  EXPECT_FALSE(ClientSeam::Dispatch(*client, events::Connected{}));
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "c"}));
  EXPECT_LT(a, c);

  calls.clear();
  EXPECT_TRUE(client->RemoveEventHandler(a));
  auto thrower = client->AddEventHandler([&](const Event&) { throw std::runtime_error("boom"); });
  auto after = client->AddEventHandler([&](const Event&) { calls.push_back("after"); });
  // A handler that throws also stops the ones after it, so "after" is not called. The dispatch
  // still returns false, because an exception is logged but not counted as a reported failure.
  EXPECT_FALSE(ClientSeam::Dispatch(*client, events::Disconnected{}));
  EXPECT_EQ(calls, (std::vector<std::string>{"c"}));
  EXPECT_EQ(LogCount("Event handler panicked while handling a Disconnected: boom"), 1u);
  (void)thrower;
  (void)after;
}

TEST_F(ClientTest, StuckHandlerOverflowsBoundedAndKeepsOrder) {
  StartServer();
  auto o = Options();
  o.Log = log::FromBase(base::Logger(sink, base::Level::Info));  // no line per node
  MakeClient(o);
  Latch release, first_started;
  clienttest::Collected<int> seen;
  ClientTestPeer::SetHandler(*client, "message", [&](const base::Context&, const Node& n) {
    // Node 0 blocks the queue until the latch opens and is recorded only afterwards, so it has to
    // come first in the recorded order.
    int id = std::stoi(IDOf(n));
    if (id == 0) {
      first_started.Open();
      release.Wait(60s);
    }
    seen.Add(id);
  });
  ConnectLoggedIn();
  auto s = server->WaitSession(0);
  ASSERT_TRUE(s->Push(Node{"message", {{"id", "0"}}, {}}));
  ASSERT_TRUE(first_started.Wait());
  // The watchdog warns on every 30 s tick of the injected clock.
  for (int i = 1; i <= 2; i++) {
    ASSERT_TRUE(clock->WaitPending(1));
    clock->Advance(30s);
    ASSERT_TRUE(WaitLog("Node handling is taking long for <message id=\"0\"", i));
  }
  // With node 0 still being handled, 20 nodes more than the queue holds are sent, so the queue has
  // to overflow.
  const int total = static_cast<int>(HandlerQueueSize) + 20;
  std::vector<Node> batch;
  for (int i = 1; i <= total; i++) batch.push_back(Node{"message", {{"id", std::to_string(i)}}, {}});
  ASSERT_TRUE(s->PushAll(batch));
  ASSERT_TRUE(WaitLog("Handler queue is full, message ordering is no longer guaranteed"));
  release.Open();
  // The result of the wait is not checked here, because the comparisons below say more. The order
  // is checked before the count, so the first misplaced node is named; total + 1 includes node 0.
  seen.WaitFor(static_cast<size_t>(total) + 1);
  auto ids = seen.Snapshot();
  for (int i = 0; i < static_cast<int>(ids.size()); i++) ASSERT_EQ(ids[i], i);
  ASSERT_EQ(ids.size(), static_cast<size_t>(total) + 1);
  EXPECT_GE(LogCount("Handler queue is full"), 1u);
}

// Answers queued while more nodes wait go out together, in order; the last node's go
// before its handler ends, and so do those held for a handler that stays stuck.
TEST_F(ClientTest, AnswersOfABurstGoInOrderAndNoneWaitsForAStuckHandler) {
  StartServer();
  auto o = Options();
  o.Log = log::FromBase(base::Logger(sink, base::Level::Info));  // no line per node
  MakeClient(o);
  Latch release_last, release_middle;
  ClientTestPeer::SetHandler(*client, "message", [&](const base::Context& ctx, const Node& n) {
    // The ack is handed over before the handler blocks, so the test can see whether an answer
    // waits for its handler to end.
    ClientTestPeer::SendAck(*client, ctx, n);
    std::string id = IDOf(n);
    if (id == "last") release_last.Wait(60s);
    if (id == "middle") release_middle.Wait(60s);
  });
  ConnectLoggedIn();
  auto s = server->WaitSession(0);
  auto acks = [&] {
    std::vector<std::string> ids;
    for (const auto& n : s->Received())
      if (n.Tag == "ack") ids.push_back(IDOf(n));
    return ids;
  };
  // Polls in real time and returns whatever has arrived by the limit, so a missing or misplaced
  // ack shows up in the comparison instead of as a bare time-out.
  auto wait_acks = [&](size_t n) {
    auto until = std::chrono::steady_clock::now() + testenv::kWait;
    while (acks().size() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return acks();
  };

  std::vector<Node> batch;
  std::vector<std::string> want;
  for (int i = 1; i <= 40; i++) {
    batch.push_back(Node{"message", {{"id", std::to_string(i)}}, {}});
    want.push_back(std::to_string(i));
  }
  batch.push_back(Node{"message", {{"id", "last"}}, {}});
  want.push_back("last");
  // The nodes are pushed as one batch so that more of them wait behind the one being handled,
  // which is when answers are held back and sent together.
  ASSERT_TRUE(s->PushAll(batch));
  // The last handler is still running, and every answer is out.
  EXPECT_EQ(wait_acks(want.size()), want);
  // The second part uses the same queue, which stays blocked until this handler returns.
  release_last.Open();

  // A handler that stays stuck while another node waits behind it: the answers held
  // before it still go, within the watchdog's grace.
  ASSERT_TRUE(s->PushAll({Node{"message", {{"id", "before"}}, {}}, Node{"message", {{"id", "middle"}}, {}},
                          Node{"message", {{"id", "after"}}, {}}}));
  want.push_back("before");
  want.push_back("middle");
  // The list goes on from the first part and has to match exactly, so the ack for "after" must not
  // be there yet: its handler cannot start while "middle" is stuck.
  EXPECT_EQ(wait_acks(want.size()), want);
  release_middle.Open();
  want.push_back("after");
  EXPECT_EQ(wait_acks(want.size()), want);
}

// The server closes right after a stream error (the 515 after pairing does so) or a
// refusal of the login: either must decide what follows even when the close wins the
// race with its handling, also for the node the loop had already taken from the queue.
TEST_F(ClientTest, StreamErrorsAndFailuresQueuedWhenTheSocketClosesAreStillHandled) {
  StartServer();
  MakeClient();
  Latch handled;
  ClientTestPeer::SetHandler(*client, "message", [&](const base::Context&, const Node&) { handled.Open(); });
  // The nodes cover both kinds that survive a closed socket, with an ordinary message between
  // them. The three stream errors and failures lead to three different events, so each one can be
  // seen to have been handled.
  ClientTestPeer::RunQueueOfClosedSocket(
      *client, {Node{"stream:error", {}, std::vector<Node>{Node{"conflict", {{"type", "replaced"}}, {}}}},
                Node{"message", {{"id", "1"}}, {}}, Node{"stream:error", {{"code", "999"}}, {}},
                Node{"failure", {{"reason", "402"}, {"code", "101"}, {"expire", "3600"}}, {}}});
  ASSERT_TRUE(events.WaitCount(events::Kind::StreamReplaced, 1));
  ASSERT_TRUE(events.WaitCount(events::Kind::StreamError, 1));
  ASSERT_TRUE(events.WaitCount(events::Kind::TemporaryBan, 1));
  // The loop logs its end once, and each node handled after the close has its own line: two stream
  // errors and one failure.
  EXPECT_EQ(LogCount("Closing handler queue loop before node handling"), 1u);
  EXPECT_EQ(LogCount("Handling stream:error node in handler queue loop after context cancellation"), 2u);
  EXPECT_EQ(LogCount("Handling failure node in handler queue loop after context cancellation"), 1u);
  EXPECT_FALSE(handled.Wait(50ms));  // other nodes of a closed connection are dropped
}

// The server closes the connection right after a stream error that ends it (here:
// another session took the number over). The close is judged on a task of its own
// and may come before the error's handler runs; it is expected all the same, so no
// Disconnected is reported and nothing reconnects to take the number back.
TEST_F(ClientTest, AStreamErrorThatEndsTheConnectionHoldsBeforeItsHandlerRuns) {
  StartServer();
  MakeClient();
  // Unless the close wins, the handler runs on a worker that a busy machine may start
  // only after the test's end: it keeps the latch alive itself.
  auto release = std::make_shared<Latch>();
  // This handler does nothing but wait, so the connection cannot have been marked as ending by the
  // handler's work. The mark has to be set before the handler runs.
  ClientTestPeer::SetHandler(*client, "stream:error",
                             [release](const base::Context&, const Node&) { release->Wait(); });
  ConnectLoggedIn();
  auto s0 = server->WaitSession(0);
  ASSERT_TRUE(s0);
  ASSERT_TRUE(s0->Push(Node{"stream:error", {}, std::vector<Node>{Node{"conflict", {{"type", "replaced"}}, {}}}}));
  (void)s0->Close(1000);
  // The line is awaited while the latch is still closed, so the close was judged without the
  // handler having finished.
  EXPECT_TRUE(WaitLog("OnDisconnect() called, but it was expected"));
  release->Open();
  EXPECT_EQ(LogCount("Emitting Disconnected event"), 0u);
  EXPECT_EQ(server->Sessions(), 1u);
}

TEST_F(ClientTest, HandlerOutlivingTheWatchdogContinuesInTheBackground) {
  StartServer();
  MakeClient();
  Latch release, first_started, second_done;
  ClientTestPeer::SetHandler(*client, "message", [&](const base::Context&, const Node& n) {
    if (IDOf(n) == "0") {
      first_started.Open();
      release.Wait(60s);
    } else {
      second_done.Open();
    }
  });
  ConnectLoggedIn();
  auto s = server->WaitSession(0);
  ASSERT_TRUE(s->Push(Node{"message", {{"id", "0"}}, {}}));
  ASSERT_TRUE(first_started.Wait());
  // Ten ticks of 30 s make 300 s, after which the queue stops waiting for the handler. Each round
  // waits for its own warning before the next advance, so no tick is lost.
  for (int i = 1; i <= 10; i++) {
    ASSERT_TRUE(clock->WaitPending(1));
    clock->Advance(30s);
    ASSERT_TRUE(WaitLog("Node handling is taking long", i));
  }
  ASSERT_TRUE(WaitLog("Continuing handling of <message id=\"0\"/> in background as it's taking too long"));
  ASSERT_TRUE(s->Push(Node{"message", {{"id", "1"}}, {}}));
  // Node 1 is handled while node 0 still blocks, which shows that the queue has moved on.
  EXPECT_TRUE(second_done.Wait());
  release.Open();
  // The duration is measured on the injected clock: the ten advances of 30 s give exactly 5m0s,
  // however long the test really took.
  EXPECT_TRUE(WaitLog("Node handling took 5m0s for <message id=\"0\"/>"));
}

}  // namespace
}  // namespace corvimbel
