#include "corvimbel/socket/frame_socket.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "corvimbel/socket/frame_reader.h"
#include "corvimbel/socket/memory_conn.h"
#include "testing/clienttest/socket_testutil.h"
#include "testing/fakeproxy/fakeproxy.h"
#include "testing/testenv/testenv.h"
#include "testing/testenv/wait.h"

namespace corvimbel::socket {
namespace {

using namespace testhelp;

std::unique_ptr<fakewa::Server> StartServer(fakewa::Options opts = {}) {
  auto s = fakewa::Server::Start(std::move(opts));
  EXPECT_TRUE(s) << s.error().What();
  return std::move(*s);
}

TEST(FrameSocket, UpgradeHeadersAndTheConnectionHeaderOnce) {
  auto server = StartServer();
  Client c(*server);
  ASSERT_TRUE(c.fs->Connect(base::Context::Background()));
  EXPECT_TRUE(c.fs->IsConnected());
  auto conn = server->Accept();
  ASSERT_TRUE(conn);
  const auto& req = conn->Request();
  EXPECT_EQ(req.Target, "/ws/chat");
  EXPECT_EQ(req.Headers.at("origin"), "https://web.whatsapp.com");
  EXPECT_EQ(req.Headers.at("cache-control"), "no-cache");
  EXPECT_EQ(req.Headers.at("pragma"), "no-cache");
  EXPECT_EQ(req.Headers.at("sec-websocket-extensions"), "permessage-deflate");
  EXPECT_EQ(req.Headers.count("sec-websocket-protocol"), 0u);

  ASSERT_TRUE(c.fs->SendFrame(Bytes("abc")));
  ASSERT_TRUE(c.fs->SendFrame(Bytes("de")));
  EXPECT_EQ(conn->NextFrame().value(), Bytes("abc"));
  EXPECT_EQ(conn->NextFrame().value(), Bytes("de"));
  auto msgs = conn->Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], (std::vector<uint8_t>{'W', 'A', 6, 3, 0, 0, 3, 'a', 'b', 'c'}));
  EXPECT_EQ(msgs[1], (std::vector<uint8_t>{0, 0, 2, 'd', 'e'}));
  EXPECT_FALSE(conn->ProtocolError());

  auto again = c.fs->Connect(base::Context::Background());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrSocketAlreadyOpen));
  EXPECT_EQ(again.error().What(), "frame socket is already open");
  EXPECT_EQ(c.Count("debug Socket: Dialing " + server->URL()), 1u);
}

TEST(FrameSocket, ReassemblesFramesAcrossAndWithinMessages) {
  auto server = StartServer();
  Client c(*server);
  ASSERT_TRUE(c.fs->Connect(base::Context::Background()));
  auto conn = server->Accept();
  ASSERT_TRUE(conn);

  std::vector<uint8_t> big(70000);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7);
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<size_t> cuts;  // byte offsets in the encoded stream where a message ends
    size_t partial_header_warnings;
  };
  std::vector<Case> cases = {
      {"two frames in one message", {Bytes("first"), Bytes("second")}, {}, 0},
      {"one frame over three messages", {Bytes("0123456789abcdef")}, {6, 12}, 0},
      {"header cut after its first byte", {Bytes("xyz")}, {1}, 1},
      {"header cut after its second byte", {Bytes("xyz")}, {2}, 1},
      {"header cut twice", {Bytes("hello")}, {1, 2}, 2},
      {"empty frame", {{}}, {}, 0},
      {"empty frame between two", {Bytes("a"), {}, Bytes("b")}, {}, 0},
      {"second header split across messages", {Bytes("abc"), Bytes("defg")}, {7}, 1},
      {"large frame in pieces", {big}, {3, 1000, 65536}, 0},
      {"header only, then payload", {Bytes("payload")}, {3}, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    c.sink->Clear();
    ASSERT_TRUE(conn->SendFrames(tc.frames, tc.cuts));
    for (const auto& want : tc.frames) {
      auto got = c.Next();
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_EQ(*got, want);
    }
    EXPECT_EQ(c.Count("warn Socket: Received partial header (report if this happens often)"),
              tc.partial_header_warnings);
  }

  // The server's own sending cuts every frame (1 byte, then 3, then the rest).
  ASSERT_TRUE(conn->SendFrame(Bytes("split on purpose")));
  EXPECT_EQ(c.Next().value(), Bytes("split on purpose"));
}

// The reassembly on its own: a frame lying whole in a message is handed over in the
// message's storage, one cut across messages in storage of its own, and a refused
// frame ends the feeding at once.
TEST(FrameReader, SharesWholeFramesCopiesCutOnesAndStopsWhenRefused) {
  auto message = [](std::vector<uint8_t> b) { return std::make_shared<std::vector<uint8_t>>(std::move(b)); };
  auto span = [](const std::shared_ptr<std::vector<uint8_t>>& m) { return std::span<uint8_t>(m->data(), m->size()); };
  FrameReader r;
  std::vector<Frame> got;
  auto take = [&](Frame f) {
    got.push_back(std::move(f));
    return true;
  };
  auto first = message({0, 0, 2, 'a', 'b', 0, 0, 3, 'c'});
  ASSERT_TRUE(r.Feed(first, span(first), take));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data(), first->data() + 3);  // not copied
  EXPECT_TRUE(r.InFrame());
  auto second = message({'d', 'e', 0});
  ASSERT_TRUE(r.Feed(second, span(second), take));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].ToVector(), Bytes("cde"));
  EXPECT_TRUE(got[1].data() < first->data() || got[1].data() >= first->data() + first->size());
  EXPECT_TRUE(r.HoldsPartialHeader());
  auto third = message({0, 1, 'f', 0, 0, 1, 'g', 0, 0, 1, 'h'});
  size_t calls = 0;
  EXPECT_FALSE(r.Feed(third, span(third), [&](Frame f) {
    got.push_back(std::move(f));
    return ++calls < 2;
  }));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].ToVector(), Bytes("f"));
  EXPECT_EQ(got[3].ToVector(), Bytes("g"));
  r.Reset();
  EXPECT_FALSE(r.InFrame());
}

TEST(FrameSocket, TextMessagesAreDroppedAndTheConnectionStays) {
  auto server = StartServer();
  Client c(*server);
  ASSERT_TRUE(c.fs->Connect(base::Context::Background()));
  auto conn = server->Accept();
  ASSERT_TRUE(conn->SendText("hello"));
  ASSERT_TRUE(conn->SendFrame(Bytes("after")));
  EXPECT_EQ(c.Next().value(), Bytes("after"));
  EXPECT_EQ(c.Count("warn Socket: Got unexpected websocket message type 1"), 1u);
  EXPECT_TRUE(c.fs->IsConnected());
}

TEST(FrameSocket, SizeLimits) {
  fakewa::Options opts;
  opts.Deflate = false;  // keep the 16 MiB messages cheap
  auto server = StartServer(opts);
  Client c(*server);
  ASSERT_TRUE(c.fs->Connect(base::Context::Background()));
  auto conn = server->Accept();

  std::vector<uint8_t> too_big(FrameMaxSize, 1);
  auto st = c.fs->SendFrame(too_big);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrFrameTooLarge));
  EXPECT_EQ(st.error().What(), "frame too large (got 16777216 bytes, max 16777216 bytes)");
  // Nothing was written, so the connection header is still to come.
  EXPECT_EQ(c.fs->Header, std::vector<uint8_t>(WAConnHeader.begin(), WAConnHeader.end()));

  too_big.pop_back();
  ASSERT_TRUE(c.fs->SendFrame(too_big));
  auto got = conn->NextFrame(testenv::kWait);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(got->size(), FrameMaxSize - 1);
  EXPECT_TRUE(c.fs->Header.empty());

  // The largest frame arrives whole; a message one byte over the read limit ends
  // the connection as a drop.
  HookLog hooks;
  c.fs->SetDisconnectHook([&](const base::Context&, bool remote) { hooks.Add(remote); });
  std::vector<uint8_t> largest(FrameMaxSize - 1, 2);
  ASSERT_TRUE(conn->SendFrames({largest}, {1 << 20}));  // 3 + 16,777,215 bytes: over one message's limit
  auto in = c.Next(testenv::kWait);
  ASSERT_TRUE(in) << in.error().What();
  EXPECT_EQ(in->size(), FrameMaxSize - 1);
  ASSERT_TRUE(conn->SendBinary(std::vector<uint8_t>(ReadLimit + 1, 0)));
  ASSERT_TRUE(hooks.WaitFor(1, testenv::kWait));
  EXPECT_EQ(hooks.Get(), std::vector<bool>{true});
  EXPECT_FALSE(c.fs->IsConnected());
}

TEST(FrameSocket, CloseCodesAndDropsAreToldApartByTheHook) {
  auto server = StartServer();
  struct Case {
    const char* name;
    std::function<void(fakewa::Conn&, FrameSocket&)> end;
    bool remote;
    int code_seen_by_server;  // -1: not checked
    size_t read_errors;
    size_t server_closes;  // info lines on the server's close handshake
  };
  std::vector<Case> cases = {
      {"local close 1000, twice",
       [](fakewa::Conn&, FrameSocket& fs) {
         fs.Close(1000);
         fs.Close(1000);
       },
       false, 1000, 0, 0},
      {"local drop", [](fakewa::Conn&, FrameSocket& fs) { fs.Close(0); }, true, 0, 0, 0},
      {"server closes 1000", [](fakewa::Conn& conn, FrameSocket&) { ASSERT_TRUE(conn.Close(1000)); }, true, -1, 0, 1},
      {"server drops", [](fakewa::Conn& conn, FrameSocket&) { conn.Drop(); }, true, -1, 1, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(*server);
    HookLog hooks;
    base::Context hook_ctx;
    auto [parent, cancel] = base::WithCancel(base::Context::Background());
    c.fs->SetDisconnectHook([&](const base::Context& ctx, bool remote) {
      hook_ctx = ctx;
      hooks.Add(remote);
    });
    ASSERT_TRUE(c.fs->Connect(parent));
    auto conn = server->Accept();
    ASSERT_TRUE(conn);
    auto conn_ctx = c.fs->Context();
    ASSERT_TRUE(conn_ctx);
    tc.end(*conn, *c.fs);
    ASSERT_TRUE(hooks.WaitFor(1));
    if (tc.code_seen_by_server >= 0) {
      EXPECT_EQ(conn->WaitClosed(), std::optional<int>(tc.code_seen_by_server));
    }
    // The hook runs once, with the context given to Connect (not the connection's).
    c.fs->Close(1000);
    c.fs->Close(0);
    EXPECT_EQ(hooks.Get(), std::vector<bool>{tc.remote});
    EXPECT_FALSE(hook_ctx.Done());
    EXPECT_TRUE(conn_ctx->Done());
    EXPECT_FALSE(c.fs->IsConnected());
    auto st = c.fs->SendFrame(Bytes("late"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "frame socket is closed");
    // The pump's exit is logged once the drop was seen; only an unexpected end is an
    // error: the server's close handshake (its planned end of a connection) is not.
    ASSERT_TRUE(c.sink->WaitForLine("read pump exiting"));
    EXPECT_EQ(c.Count("error Socket: Error reading from websocket: "), tc.read_errors);
    EXPECT_EQ(c.Count("info Socket: Websocket closed by the server: "), tc.server_closes);
    cancel();
  }
}

// Both ends closing at once (the server ends a stream as the client stops) is an
// orderly end: the peer's close frame completes the handshake and aborts ours, and
// neither end reports a failure.
TEST(FrameSocket, ClosesCrossingEachOtherAreNoFailure) {
  auto server = StartServer();
  for (int i = 0; i < 15; ++i) {  // the crossing is a race: most rounds meet it
    SCOPED_TRACE(i);
    Client c(*server);
    HookLog hooks;
    c.fs->SetDisconnectHook([&](const base::Context&, bool remote) { hooks.Add(remote); });
    ASSERT_TRUE(c.fs->Connect(base::Context::Background()));
    auto conn = server->Accept();
    ASSERT_TRUE(conn);
    // As after a pairing: the server's last frame and its close, and the client
    // closing on reading that frame, before its reader has seen the server's close.
    std::jthread peer([&] {
      (void)conn->SendFrames({Bytes("stream end")}, {});
      (void)conn->Close(1000);
    });
    ASSERT_TRUE(c.Next());
    c.fs->Close(1000);
    peer.join();
    ASSERT_TRUE(hooks.WaitFor(1));
    ASSERT_TRUE(c.sink->WaitForLine("read pump exiting"));
    EXPECT_EQ(c.Count("Error sending close to websocket"), 0u);
    EXPECT_EQ(c.Count("Error reading from websocket"), 0u);
  }
}

TEST(FrameSocket, EndingTheConnectContextEndsTheConnection) {
  auto server = StartServer();
  Client c(*server);
  HookLog hooks;
  c.fs->SetDisconnectHook([&](const base::Context&, bool remote) { hooks.Add(remote); });
  auto [parent, cancel] = base::WithCancel(base::Context::Background());
  ASSERT_TRUE(c.fs->Connect(parent));
  auto conn = server->Accept();
  cancel();
  ASSERT_TRUE(hooks.WaitFor(1));
  EXPECT_EQ(hooks.Get(), std::vector<bool>{true});
  EXPECT_EQ(conn->WaitClosed(), std::optional<int>(0));
  EXPECT_EQ(c.Count("Error reading from websocket"), 0u);
}

TEST(FrameSocket, AFrameNobodyTakesDoesNotHoldTheReadPumpAfterClose) {
  auto server = StartServer();
  Client c(*server);
  ASSERT_TRUE(c.fs->Connect(base::Context::Background()));
  auto conn = server->Accept();
  ASSERT_TRUE(conn->SendFrames({Bytes("one"), Bytes("two")}, {}));
  // Both frames come in one message: once the first is taken the pump is handing
  // over the second without waiting on the network, and nobody takes that one.
  auto first = c.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Bytes("one"));
  c.fs->Close(1000);
  ASSERT_TRUE(c.sink->WaitForLine("read pump exiting"));
  EXPECT_EQ(c.Count("read pump exiting"), 1u);
  auto f = c.Next(100ms);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(ErrSocketClosed));
}

// The hand-over keeps arrival order, holds a bounded number of frames and bytes,
// and never leaves either side waiting once it is closed.
TEST(FrameQueue, OrderBoundsAndClose) {
  auto bg = base::Context::Background();
  auto put_within = [](FrameQueue& q, Frame f, std::chrono::milliseconds limit) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    bool ok = q.Put(std::move(f), ctx);
    cancel();
    return ok;
  };
  {
    FrameQueue q;
    for (size_t i = 0; i < FrameQueue::Capacity; i++) {
      ASSERT_TRUE(q.Put(Frame::Copy(Bytes(std::to_string(i))), bg)) << i;
    }
    // Full: the producer waits (here until its context ends) instead of queueing more.
    EXPECT_FALSE(put_within(q, Frame::Copy(Bytes("over")), 30ms));
    for (size_t i = 0; i < FrameQueue::Capacity; i++) {
      auto f = q.Receive(bg);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->ToVector(), Bytes(std::to_string(i)));
    }
    auto [ctx, cancel] = base::WithTimeout(bg, 10ms);
    auto none = q.Receive(ctx);
    cancel();
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().Is(base::ErrDeadlineExceeded)) << none.error().What();
  }
  {
    // The byte budget: a second large frame waits, one larger than the budget passes alone.
    FrameQueue q;
    ASSERT_TRUE(q.Put(Frame::Copy(std::vector<uint8_t>(FrameQueue::ByteBudget + 1, 1)), bg));
    EXPECT_FALSE(put_within(q, Frame::Copy(Bytes("x")), 30ms));
    EXPECT_EQ(q.Receive(bg)->size(), FrameQueue::ByteBudget + 1);
    ASSERT_TRUE(q.Put(Frame::Copy(std::vector<uint8_t>(FrameQueue::ByteBudget / 2 + 1, 2)), bg));
    EXPECT_FALSE(put_within(q, Frame::Copy(std::vector<uint8_t>(FrameQueue::ByteBudget / 2, 3)), 30ms));
  }
  {
    // Close wakes a producer waiting for room and a consumer waiting for a frame, and
    // drops what was waiting.
    FrameQueue q;
    for (size_t i = 0; i < FrameQueue::Capacity; i++) ASSERT_TRUE(q.Put(Frame::Copy(Bytes("f")), bg));
    std::optional<bool> put;
    std::thread producer([&] { put = q.Put(Frame::Copy(Bytes("late")), bg); });
    q.Close();
    producer.join();
    EXPECT_EQ(put, std::optional<bool>(false));
    auto f = q.Receive(bg);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().Is(ErrSocketClosed));
    EXPECT_FALSE(q.Put(Frame::Copy(Bytes("after")), bg));

    FrameQueue idle;
    base::Result<Frame> got = base::Fail(base::ErrCanceled);
    std::thread consumer([&] { got = idle.Receive(bg); });
    idle.Close();
    consumer.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrSocketClosed));
  }
}

// Once a sink is set, frames that waited go to it first, in order, from the thread
// that delivers them; newer ones queue behind until they are through, and then go
// to the sink on the producer's own thread, each as it comes.
TEST(FrameQueue, ASinkTakesWaitingFramesFirstThenEachAsItComes) {
  auto bg = base::Context::Background();
  FrameQueue q;
  for (int i = 0; i < 3; i++) ASSERT_TRUE(q.Put(Frame::Copy(Bytes(std::to_string(i))), bg));
  base::Mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::thread::id>> got;
  bool hold = true;  // the first waiting frame is held until more were put
  auto sink = std::make_shared<FrameQueue::Sink>([&](Frame f) {
    base::MutexLock lk(mu);
    got.emplace_back(std::string(f.data(), f.data() + f.size()), std::this_thread::get_id());
    cv.notify_all();
    cv.wait(lk.Native(), [&]() REQUIRES(mu) { return !hold; });
  });
  ASSERT_TRUE(q.SetSink(sink));
  std::thread backlog([&] { q.DeliverWaiting(); });
  {
    base::MutexLock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk.Native(), testenv::kWait, [&]() REQUIRES(mu) { return got.size() == 1; }));
  }
  // Put while the waiting frames are still being delivered: queued behind them.
  ASSERT_TRUE(q.Put(Frame::Copy(Bytes("3")), bg));
  {
    base::MutexLock g(mu);
    hold = false;
    cv.notify_all();
  }
  backlog.join();
  ASSERT_TRUE(q.Put(Frame::Copy(Bytes("4")), bg));
  base::MutexLock g(mu);
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].first, std::to_string(i));
  for (size_t i = 0; i < 4; i++) EXPECT_NE(got[i].second, std::this_thread::get_id()) << i;
  EXPECT_EQ(got[4].second, std::this_thread::get_id());

  // Removed, the sink gets nothing more: frames wait for Receive again.
  q.RemoveSink(sink, true);
  ASSERT_TRUE(q.Put(Frame::Copy(Bytes("5")), bg));
  EXPECT_EQ(got.size(), 5u);
  EXPECT_EQ(q.Receive(bg)->ToVector(), Bytes("5"));
}

// A socket let go of by its own read pump (a frame sink dropping it) or by its own
// disconnect task (the hook dropping it) is destroyed elsewhere, by a destructor that
// joins that thread before anything of the socket is gone.
TEST(FrameSocket, LetGoOfOnItsOwnThreadItStillJoinsThatThread) {
  struct Holder {
    base::Mutex mu;
    std::shared_ptr<FrameSocket> fs;
    void Drop() {
      std::shared_ptr<FrameSocket> last;
      base::MutexLock g(mu);
      last.swap(fs);
    }
  };
  for (bool from_pump : {true, false}) {
    SCOPED_TRACE(from_pump ? "from the read pump" : "from the disconnect task");
    auto mem = std::make_shared<MemoryConn>();
    ThreadEnd own;
    DestroyedAfter destroyed(own);
    auto holder = std::make_shared<Holder>();
    {
      auto fs = NewFrameSocket(base::Logger());
      fs->Dial = DialHolding(mem, destroyed.Token());
      ASSERT_TRUE(fs->Connect(base::Context::Background()));
      std::weak_ptr<Holder> weak = holder;
      auto let_go = [&own, weak] {
        own.ArmOnThisThread();
        if (auto h = weak.lock()) h->Drop();
      };
      if (from_pump) {
        auto sink = std::make_shared<FrameQueue::Sink>([let_go](const Frame&) { let_go(); });
        EXPECT_FALSE(fs->Frames().SetSink(sink));
      } else {
        fs->SetDisconnectHook([let_go](const base::Context&, bool) { let_go(); });
      }
      holder->fs = std::move(fs);
    }
    if (from_pump) {
      mem->Push(fakewa::EncodeFrame(Bytes("drop me")));
    } else {
      ASSERT_TRUE(mem->CloseNow());
    }
    EXPECT_EQ(destroyed.Wait(), std::optional<bool>(true));
  }
}

// Frames that arrived before the far side went away reach the consumer before the
// connection is reported closed, even when more arrived than the queue holds.
TEST(FrameSocket, FramesBeforeARemoteCloseAreDelivered) {
  auto mem = std::make_shared<MemoryConn>();
  auto fs = NewFrameSocket(base::Logger());
  fs->Dial = MemoryConn::DialTo(mem);
  HookLog hooks;
  fs->SetDisconnectHook([&](const base::Context&, bool remote) { hooks.Add(remote); });
  ASSERT_TRUE(fs->Connect(base::Context::Background()));
  const size_t n = FrameQueue::Capacity + 4;
  std::vector<uint8_t> message;
  for (size_t i = 0; i < n; i++) {
    std::string text = "frame " + std::to_string(i);
    message.insert(message.end(), {0, 0, static_cast<uint8_t>(text.size())});
    message.insert(message.end(), text.begin(), text.end());
  }
  mem->Push(std::move(message));
  auto bg = base::Context::Background();
  auto first = fs->Frames().Receive(bg);  // the pump has read the message
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ToVector(), Bytes("frame 0"));
  ASSERT_TRUE(mem->CloseNow());  // the far side drops the connection
  for (size_t i = 1; i < n; i++) {
    auto f = fs->Frames().Receive(bg);
    ASSERT_TRUE(f) << i << ": " << f.error().What();
    EXPECT_EQ(f->ToVector(), Bytes("frame " + std::to_string(i)));
  }
  ASSERT_TRUE(hooks.WaitFor(1));
  EXPECT_EQ(hooks.Get(), std::vector<bool>{true});
  auto after = fs->Frames().Receive(bg);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrSocketClosed));
}

// The frames that waited for a consumer are handed over on a thread of their own. The
// last of them (a server's refusal of the login, right before it closes) is through
// only when the sink returns: the end is reported after that, not while it runs.
TEST(FrameSocket, TheEndWaitsForAWaitingFrameHandedToTheSink) {
  // Declared before the socket, whose threads use them, so they outlive it.
  base::Mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    base::MutexLock g(mu);
    order.push_back(std::move(what));
  };
  HookLog hooks;
  base::Chan<bool> release(base::kUnbounded);
  auto sink_log = std::make_shared<WaitableSink>();
  auto mem = std::make_shared<MemoryConn>();
  auto fs = NewFrameSocket(base::Logger(sink_log, base::Level::Debug, "Socket"));
  fs->Dial = MemoryConn::DialTo(mem);
  fs->SetDisconnectHook([&](const base::Context&, bool remote) {
    note("end reported");
    hooks.Add(remote);
  });
  ASSERT_TRUE(fs->Connect(base::Context::Background()));
  mem->Push(fakewa::EncodeFrame(Bytes("failure")));
  // The pump reads messages in order: once it has passed over this one, the frame
  // before it waits in the queue.
  mem->Push(Bytes("marker"), 1);
  ASSERT_TRUE(sink_log->WaitForLine("Got unexpected websocket message type 1"));

  auto sink = std::make_shared<FrameQueue::Sink>([&](const Frame& f) {
    EXPECT_EQ(f.ToVector(), Bytes("failure"));
    (void)release.RecvFor(testenv::kWait);
    note("frame handled");
  });
  ASSERT_TRUE(fs->Frames().SetSink(sink));
  std::jthread backlog([&] { fs->Frames().DeliverWaiting(); });
  ASSERT_TRUE(mem->CloseNow());
  ASSERT_TRUE(sink_log->WaitForLine("Error reading from websocket"));  // the pump has seen the end
  EXPECT_FALSE(hooks.WaitFor(1, 200ms));                               // not reported while the frame is in the sink
  (void)release.Send(true);
  ASSERT_TRUE(hooks.WaitFor(1));
  backlog.join();
  base::MutexLock g(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"frame handled", "end reported"}));
}

TEST(FrameSocket, RefusedUpgradesCarryTheStatus) {
  struct Case {
    const char* name;
    fakewa::Options opts;
    std::function<void(FrameSocket&)> change;
    int status;
  };
  fakewa::Options refuse;
  refuse.RefuseStatus = 503;
  std::vector<Case> cases = {
      {"wrong path", {}, [](FrameSocket& fs) { fs.URL.replace(fs.URL.find("/ws/chat"), 8, "/ws"); }, 404},
      {"missing origin", {}, [](FrameSocket& fs) { fs.HTTPHeaders.erase("Origin"); }, 403},
      {"server refuses", refuse, [](FrameSocket&) {}, 503},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto server = StartServer(tc.opts);
    Client c(*server);
    tc.change(*c.fs);
    auto st = c.fs->Connect(base::Context::Background());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrDial));
    EXPECT_EQ(st.error().What(),
              "failed to dial whatsapp web websocket: expected handshake response status code 101 but got " +
                  std::to_string(tc.status));
    auto* code = st.error().As<ErrWithStatusCode>();
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->StatusCode, tc.status);
    EXPECT_FALSE(c.fs->IsConnected());
    ASSERT_TRUE(c.fs->Context());
    EXPECT_TRUE(c.fs->Context()->Done());
    c.fs->Close(0);  // what the client does after a failed connect: nothing happens
  }
}

TEST(FrameSocket, AnUntrustedServerIsRefused) {
  auto server = StartServer();
  Client c(*server);
  auto other = fakewa::MakeTestCA();
  ASSERT_TRUE(other);
  c.fs->HTTPClient.RootCAs = other->CACertPEM;
  auto st = c.fs->Connect(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDial));
  EXPECT_NE(st.error().What().find("failed to dial whatsapp web websocket: tls handshake with 127.0.0.1: "),
            std::string::npos)
      << st.error().What();
  EXPECT_EQ(st.error().As<ErrWithStatusCode>(), nullptr);
}

TEST(FrameSocket, AStalledPeerCannotHangAConnect) {
  for (auto stall : {fakewa::Stall::TLS, fakewa::Stall::Upgrade}) {
    SCOPED_TRACE(stall == fakewa::Stall::TLS ? "tls" : "upgrade");
    fakewa::Options opts;
    opts.StallAt = stall;
    auto server = StartServer(opts);
    // The peer never goes on, so only the limit ends the connect: it ends within many
    // times the limit (a busy machine is slow, not that slow), and long before the
    // other limit of the second case would.
    constexpr auto kLimit = 200ms;
    constexpr auto kEndsBy = 100 * kLimit;
    {
      Client c(*server);
      c.fs->HTTPClient.HandshakeTimeout = kLimit;
      auto start = std::chrono::steady_clock::now();
      auto st = c.fs->Connect(base::Context::Background());
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(ErrDial)) << st.error().What();
      EXPECT_LT(std::chrono::steady_clock::now() - start, kEndsBy);
    }
    {
      // Without a time limit of its own, the caller's context still ends the wait.
      Client c(*server);
      c.fs->HTTPClient.HandshakeTimeout = testenv::kWait;
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kLimit);
      auto start = std::chrono::steady_clock::now();
      auto st = c.fs->Connect(ctx);
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(base::ErrDeadlineExceeded)) << st.error().What();
      EXPECT_EQ(st.error().What(), "failed to dial whatsapp web websocket: context deadline exceeded");
      EXPECT_LT(std::chrono::steady_clock::now() - start, kEndsBy);
      cancel();
    }
  }
}

// The address is read as every other address of the program is: the authority ends
// at "/", "?" or "#", a fragment is not sent, and the query goes in the request line.
TEST(FrameSocket, TheAddressAsBaseReadsIt) {
  auto server = StartServer();
  const std::string at = "127.0.0.1:" + std::to_string(server->Port());
  struct {
    std::string url;
    std::string target;  // empty: refused by the server, whose path is /ws/chat
  } cases[] = {
      {"wss://" + at + "/ws/chat?x=1", "/ws/chat?x=1"},
      {"wss://" + at + "/ws/chat#frag", "/ws/chat"},
      {"WSS://" + at + "/ws/chat", "/ws/chat"},
      {"wss://user:pw@" + at + "/ws/chat?to=a@b", "/ws/chat?to=a@b"},
      {"wss://" + at + "?x=1", ""},
  };
  for (const auto& c : cases) {
    Client client(*server);
    client.fs->URL = c.url;
    auto st = client.fs->Connect(base::Context::Background());
    if (c.target.empty()) {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().What(),
                "failed to dial whatsapp web websocket: expected handshake response status code 101 but got 404");
      EXPECT_EQ(server->Refusals().back(), "path /?x=1");
      continue;
    }
    ASSERT_TRUE(st) << c.url << ": " << st.error().What();
    auto conn = server->Accept();
    ASSERT_TRUE(conn) << c.url;
    EXPECT_EQ(conn->Request().Target, c.target) << c.url;
    client.fs->Close(1000);
    EXPECT_EQ(conn->WaitClosed(), std::optional<int>(1000)) << c.url;
  }
  for (const char* bad : {"wss://", "wss://127.0.0.1:99999/ws/chat", "wss//127.0.0.1/ws/chat"}) {
    auto fs = NewFrameSocket(base::Logger());
    fs->URL = bad;
    auto st = fs->Connect(base::Context::Background());
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().What(),
              "failed to dial whatsapp web websocket: parse " + base::Quote(bad) + ": not a valid address");
  }
}

TEST(FrameSocket, UnsupportedEndpointsFailClearly) {
  auto fs = NewFrameSocket(base::Logger());
  fs->URL = "ws://127.0.0.1:1/ws/chat";
  auto st = fs->Connect(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "failed to dial whatsapp web websocket: unsupported websocket scheme \"ws\", want \"wss\"");

  auto fs2 = NewFrameSocket(base::Logger());
  fs2->HTTPClient.Proxy = "socks5://127.0.0.1:1080";
  st = fs2->Connect(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "failed to dial whatsapp web websocket: unsupported proxy scheme \"socks5\", want \"http\"");
}

}  // namespace
}  // namespace corvimbel::socket

namespace corvimbel::socket {
namespace {

TEST(FrameSocket, ThroughAnHTTPProxy) {
  auto server = fakewa::Server::Start().value();
  velqor::testing::fakeproxy::Proxy proxy;
  {
    Client c(*server);
    c.fs->HTTPClient.Proxy = "http://user:secret@" + proxy.Address();
    ASSERT_TRUE(c.fs->Connect(base::Context::Background()));
    auto conn = server->Accept();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(c.fs->SendFrame(Bytes("via proxy")));
    EXPECT_EQ(conn->NextFrame().value(), Bytes("via proxy"));
    ASSERT_TRUE(conn->SendFrame(Bytes("back")));
    EXPECT_EQ(c.Next().value(), Bytes("back"));
    c.fs->Close(1000);
    EXPECT_EQ(conn->WaitClosed(), std::optional<int>(1000));
  }
  std::string port = std::to_string(server->Port());
  ASSERT_EQ(proxy.Requests().size(), 1u);
  const std::string request = proxy.Requests()[0];
  EXPECT_EQ(request.rfind("CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\n", 0), 0u) << request;
  // "user:secret" in Basic form.
  EXPECT_NE(request.find("Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos) << request;
}

// Without a proxy of its own the connection takes the system's (here the
// environment's), and a host its bypass list names is reached directly.
TEST(FrameSocket, TheSystemProxyWhenNoneIsGiven) {
  auto server = fakewa::Server::Start().value();
  velqor::testing::fakeproxy::Proxy proxy;
  testenv::ScopedEnv env;
  for (const char* n : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) env.Set(n, "");
  env.Set("https_proxy", proxy.URL());
  for (bool bypassed : {false, true}) {
    SCOPED_TRACE(bypassed ? "bypassed" : "proxied");
    if (bypassed) env.Set("no_proxy", "localhost,127.0.0.1");
    Client c(*server);
    ASSERT_TRUE(c.fs->Connect(base::Context::Background()));
    auto conn = server->Accept();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(c.fs->SendFrame(Bytes("hello")));
    EXPECT_EQ(conn->NextFrame().value(), Bytes("hello"));
    c.fs->Close(1000);
    EXPECT_EQ(conn->WaitClosed(), std::optional<int>(1000));
  }
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].rfind("CONNECT 127.0.0.1:" + std::to_string(server->Port()) + " HTTP/1.1\r\n", 0), 0u)
      << proxy.Requests()[0];
}

// The certificates the client is given are trusted as well as the system's roots
// (here OpenSSL's default file, pointed at the server's CA), not instead of them.
TEST(FrameSocket, TheSystemRootsAndTheGivenOnesAreTrusted) {
  auto server = StartServer();
  auto other = fakewa::MakeTestCA();
  ASSERT_TRUE(other);
  const auto file = std::filesystem::temp_directory_path() / ("roots-" + std::to_string(testenv::Pid()) + ".pem");
  std::ofstream(file, std::ios::binary) << server->CA().CACertPEM;
  testenv::ScopedEnv env;
  env.Set("SSL_CERT_FILE", file.string());
  Client c(*server);
  c.fs->HTTPClient.RootCAs = other->CACertPEM;
  auto st = c.fs->Connect(base::Context::Background());
  std::filesystem::remove(file);
  ASSERT_TRUE(st) << st.error().What();
  c.fs->Close(1000);
}

}  // namespace
}  // namespace corvimbel::socket
