#include "testing/fakewa/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "base/asio_layer.h"
#include "base/chan.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "testing/testenv/wait.h"

namespace velqor::testing::fakewa {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
const base::Error ErrStopped("fake server stopped");

}  // namespace

// The I/O context, shared by the server and its connections so that a connection
// object outliving the server stays safe to destroy. The server owns the thread that
// runs it and joins that thread when it stops. Outside the anonymous namespace: both
// Impls hold it, and a part of file-local type is a warning where files are compiled
// together.
struct Io {
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{net::make_work_guard(ioc)};
};

std::vector<uint8_t> EncodeFrame(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(payload.size() + 3);
  out.push_back(static_cast<uint8_t>(payload.size() >> 16));
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

struct Conn::Impl {
  // The erased layers, above and below TLS, keep Beast's operations from being compiled
  // again for every operation that drives them (base/asio_layer.h).
  using Tls = beast::ssl_stream<base::asio::ErasedLayer<beast::tcp_stream>>;
  using Stream = websocket::stream<base::asio::ErasedLayer<Tls>>;
  Impl(std::shared_ptr<Io> io_, Stream s, bool plain) : io(std::move(io_)), ws(std::move(s)), plain(plain) {}

  std::shared_ptr<Io> io;
  Stream ws;
  // Per-message compression was not offered: every message goes out as it is, so a
  // run of binary messages can be framed here and written as one.
  bool plain = false;
  UpgradeRequest request;

  mutable base::Mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> frames GUARDED_BY(mu);
  std::vector<std::vector<uint8_t>> messages GUARDED_BY(mu);
  size_t texts GUARDED_BY(mu) = 0;
  base::Error protocol_error GUARDED_BY(mu);
  bool ended GUARDED_BY(mu) = false;
  int close_code GUARDED_BY(mu) = 0;

  // The client's byte stream, read by a reassembler of its own.
  std::vector<uint8_t> stream;
  bool header_seen = false;

  // Writes, on the I/O thread.
  std::deque<std::pair<std::vector<uint8_t>, std::function<void(beast::error_code)>>> writes;
  bool writing = false;

  void Parse(std::span<const uint8_t> data) REQUIRES(mu) {
    if (protocol_error) return;
    stream.insert(stream.end(), data.begin(), data.end());
    if (!header_seen) {
      if (stream.size() < 4) return;
      if (std::memcmp(stream.data(), kConnHeader, 4) != 0) {
        protocol_error = base::Error("stream does not start with the connection header");
        return;
      }
      stream.erase(stream.begin(), stream.begin() + 4);
      header_seen = true;
    }
    size_t off = 0;
    while (stream.size() - off >= 3) {
      size_t len = (size_t{stream[off]} << 16) | (size_t{stream[off + 1]} << 8) | stream[off + 2];
      if (stream.size() - off - 3 < len) break;
      frames.emplace_back(stream.begin() + static_cast<long>(off + 3),
                          stream.begin() + static_cast<long>(off + 3 + len));
      off += 3 + len;
    }
    stream.erase(stream.begin(), stream.begin() + static_cast<long>(off));
  }

  base::Status Write(std::vector<uint8_t> data, bool text) {
    // The result comes from the I/O thread; a reader gives up after a while, when
    // the server is gone.
    auto slot = std::make_shared<base::Chan<beast::error_code>>(base::kUnbounded);
    net::post(io->ioc, [this, slot, data = std::move(data), text]() mutable {
      // Text and binary messages share the queue; the type is set when each starts.
      writes.emplace_back(std::move(data), [slot](beast::error_code ec) { (void)slot->Send(ec); });
      types.push_back(text ? Kind::Text : Kind::Binary);
      if (!writing) StartTyped();
    });
    auto ec = slot->RecvFor(testenv::kWait);
    if (!ec) return base::Fail(ErrStopped);
    if (*ec) return base::Fail(base::Error(ec->message()));
    return {};
  }
  // What each queued write is: one message of either type, or binary messages
  // already framed (unmasked, unfragmented, as a server sends them) and written to
  // the TLS stream in one go.
  enum class Kind { Binary, Text, Framed };
  std::deque<Kind> types;
  void StartTyped() {
    writing = true;
    Kind kind = types.front();
    types.pop_front();
    auto next = [this](beast::error_code ec, size_t) {
      auto done = std::move(writes.front().second);
      writes.pop_front();
      done(ec);
      if (!writes.empty())
        StartTyped();
      else
        writing = false;
    };
    if (kind == Kind::Framed) {
      // Beast writes nothing of its own here: the client sends no pings, and the
      // queue keeps every other write of this connection behind this one.
      net::async_write(ws.next_layer(), net::buffer(writes.front().first), std::move(next));
      return;
    }
    ws.text(kind == Kind::Text);
    ws.async_write(net::buffer(writes.front().first), std::move(next));
  }

  // Binary WebSocket frames of the messages, back to back.
  static std::vector<uint8_t> FrameAll(const std::vector<std::vector<uint8_t>>& messages) {
    size_t total = 0;
    for (const auto& m : messages) total += m.size() + 10;
    std::vector<uint8_t> out;
    out.reserve(total);
    for (const auto& m : messages) {
      out.push_back(0x82);  // FIN, binary
      uint64_t n = m.size();
      if (n < 126) {
        out.push_back(static_cast<uint8_t>(n));
      } else if (n <= 0xFFFF) {
        out.push_back(126);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
      } else {
        out.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
      }
      out.insert(out.end(), m.begin(), m.end());
    }
    return out;
  }

  net::awaitable<void> ReadLoop(std::shared_ptr<Impl> self) {
    while (true) {
      beast::flat_buffer b;
      auto [ec, n] = co_await ws.async_read(b, kTuple);
      base::MutexLock g(mu);
      if (ec) {
        ended = true;
        // The code of the close frame the peer sent (also when our own close read it), 0 for none.
        close_code = static_cast<int>(ws.reason().code);
        cv.notify_all();
        co_return;
      }
      if (ws.got_text()) {
        texts++;
        continue;
      }
      auto d = b.cdata();
      std::span<const uint8_t> bytes(static_cast<const uint8_t*>(d.data()), d.size());
      messages.emplace_back(bytes.begin(), bytes.end());
      Parse(bytes);
      cv.notify_all();
    }
  }

  void DropNow() {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws).socket();
    if (sock.is_open()) {
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    }
  }
};

Conn::~Conn() = default;

const UpgradeRequest& Conn::Request() const { return impl_->request; }

base::Result<std::vector<uint8_t>> Conn::NextFrame(std::chrono::nanoseconds timeout) {
  base::MutexLock lk(impl_->mu);
  impl_->cv.wait_for(lk.Native(), timeout, [&]() REQUIRES(impl_->mu) {
    return !impl_->frames.empty() || impl_->ended || impl_->protocol_error;
  });
  if (!impl_->frames.empty()) {
    auto f = std::move(impl_->frames.front());
    impl_->frames.pop_front();
    return f;
  }
  if (impl_->protocol_error) return base::Fail(impl_->protocol_error);
  if (impl_->ended) return base::Fail("connection ended");
  return base::Fail("no frame from the client within the time limit");
}

std::vector<std::vector<uint8_t>> Conn::Messages() const {
  base::MutexLock g(impl_->mu);
  return impl_->messages;
}

base::Error Conn::ProtocolError() const {
  base::MutexLock g(impl_->mu);
  return impl_->protocol_error;
}

size_t Conn::TextMessages() const {
  base::MutexLock g(impl_->mu);
  return impl_->texts;
}

base::Status Conn::SendBinary(std::span<const uint8_t> bytes) {
  return impl_->Write(std::vector<uint8_t>(bytes.begin(), bytes.end()), false);
}

base::Status Conn::SendMessages(std::vector<std::vector<uint8_t>> messages) {
  if (messages.empty()) return {};
  struct Result {
    beast::error_code first;
  };
  auto result = std::make_shared<Result>();
  auto slot = std::make_shared<base::Chan<beast::error_code>>(base::kUnbounded);
  auto impl = impl_;
  net::post(impl->io->ioc, [impl, result, slot, messages = std::move(messages)]() mutable {
    if (impl->plain) {
      // Framed here and written as one, as a server flushing a backlog would: the
      // client reads many messages per read rather than one per write.
      impl->writes.emplace_back(Impl::FrameAll(messages), [slot](beast::error_code ec) { (void)slot->Send(ec); });
      impl->types.push_back(Impl::Kind::Framed);
      if (!impl->writing) impl->StartTyped();
      return;
    }
    for (size_t i = 0; i < messages.size(); i++) {
      bool last = i + 1 == messages.size();
      impl->writes.emplace_back(std::move(messages[i]), [result, slot, last](beast::error_code ec) {
        if (ec && !result->first) result->first = ec;
        if (last) (void)slot->Send(result->first);
      });
      impl->types.push_back(Impl::Kind::Binary);
    }
    if (!impl->writing) impl->StartTyped();
  });
  auto ec = slot->RecvFor(testenv::kWait);
  if (!ec) return base::Fail(ErrStopped);
  if (*ec) return base::Fail(base::Error(ec->message()));
  return {};
}

base::Status Conn::SendText(std::string_view text) {
  return impl_->Write(std::vector<uint8_t>(text.begin(), text.end()), true);
}

base::Status Conn::SendFrames(const std::vector<std::vector<uint8_t>>& payloads, const std::vector<size_t>& cuts) {
  std::vector<uint8_t> all;
  for (const auto& p : payloads) {
    auto f = EncodeFrame(p);
    all.insert(all.end(), f.begin(), f.end());
  }
  size_t prev = 0;
  for (size_t cut : cuts) {
    if (cut <= prev || cut >= all.size()) continue;
    if (auto st = SendBinary(std::span<const uint8_t>(all).subspan(prev, cut - prev)); !st) return st;
    prev = cut;
  }
  return SendBinary(std::span<const uint8_t>(all).subspan(prev));
}

base::Status Conn::SendFrame(std::span<const uint8_t> payload) {
  std::vector<size_t> cuts;
  size_t at = 0;
  for (size_t chunk : SplitPattern) {
    at += chunk;
    cuts.push_back(at);
  }
  return SendFrames({std::vector<uint8_t>(payload.begin(), payload.end())}, cuts);
}

base::Status Conn::Close(int code) {
  auto slot = std::make_shared<base::Chan<beast::error_code>>(base::kUnbounded);
  auto impl = impl_;
  net::post(impl->io->ioc, [impl, slot, code] {
    impl->ws.async_close(websocket::close_reason(static_cast<uint16_t>(code)),
                         [slot](beast::error_code ec) { (void)slot->Send(ec); });
  });
  auto ec = slot->RecvFor(testenv::kWait);
  if (!ec) return base::Fail(ErrStopped);
  if (*ec) return base::Fail(base::Error(ec->message()));
  return {};
}

void Conn::Drop() {
  auto slot = std::make_shared<base::Chan<bool>>(base::kUnbounded);
  auto impl = impl_;
  net::post(impl->io->ioc, [impl, slot] {
    impl->DropNow();
    (void)slot->Send(true);
  });
  (void)slot->RecvFor(testenv::kWait);
}

std::optional<int> Conn::WaitClosed(std::chrono::nanoseconds timeout) {
  base::MutexLock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk.Native(), timeout, [&]() REQUIRES(impl_->mu) { return impl_->ended; }))
    return std::nullopt;
  return impl_->close_code;
}

struct Server::Impl {
  Options opts;
  TestCA ca;
  ssl::context ssl{ssl::context::tls_server};
  std::shared_ptr<Io> io = std::make_shared<Io>();
  tcp::acceptor acceptor{io->ioc};
  uint16_t port = 0;
  std::jthread io_thread{[io = io] { io->ioc.run(); }};
  // Stops and joins the I/O thread; a server that failed to start ends here too.
  void StopIo() {
    io->work.reset();
    io->ioc.stop();
    if (io_thread.joinable()) io_thread.join();
    // The completions of reads and writes that dropping the connections aborted may
    // still wait in the stopped context, each holding its connection, which holds the
    // context: run them here so they end and nothing keeps the other alive.
    io->ioc.restart();
    for (int i = 0; i < 1000 && io->ioc.poll() > 0; ++i) {
    }
  }
  ~Impl() { StopIo(); }  // NOLINT(bugprone-exception-escape): a failure to stop ends the program

  mutable base::Mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Conn>> accepted GUARDED_BY(mu);
  std::vector<std::weak_ptr<Conn::Impl>> conns GUARDED_BY(mu);
  std::vector<std::string> refusals GUARDED_BY(mu);
  std::vector<std::thread> handlers GUARDED_BY(mu);
  std::vector<std::shared_ptr<void>> stalled;  // kept open and silent

  void Refuse(std::string why) {
    base::MutexLock g(mu);
    refusals.push_back(std::move(why));
  }

  net::awaitable<void> AcceptLoop() {
    while (true) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      // As a server of small messages would: each goes at once, not after the
      // client's delayed acknowledgement of the one before.
      beast::error_code nec;
      sock.set_option(tcp::no_delay(true), nec);
      net::co_spawn(io->ioc, Session(std::move(sock)), net::detached);
    }
  }

  net::awaitable<void> Session(tcp::socket sock) {
    if (opts.StallAt == Stall::TLS) {
      base::MutexLock g(mu);
      stalled.push_back(std::make_shared<tcp::socket>(std::move(sock)));
      co_return;
    }
    Conn::Impl::Stream ws(beast::tcp_stream(std::move(sock)), ssl);
    beast::get_lowest_layer(ws).expires_after(testenv::kWait);
    auto [tec] = co_await ws.next_layer().next_layer().async_handshake(ssl::stream_base::server, kTuple);
    if (tec) {
      Refuse("tls " + tec.message());
      co_return;
    }
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(ws.next_layer(), buf, req, kTuple);
    if (rec) {
      Refuse("request " + rec.message());
      co_return;
    }
    if (opts.StallAt == Stall::Upgrade) {
      base::MutexLock g(mu);
      stalled.push_back(std::make_shared<Conn::Impl::Stream>(std::move(ws)));
      co_return;
    }
    UpgradeRequest up;
    up.Target = std::string(req.target());
    for (const auto& f : req) {
      auto name = base::ToLowerASCII(f.name_string());
      auto& v = up.Headers[name];
      if (!v.empty()) v += ", ";
      v += f.value();
    }
    int status = 0;
    std::string why;
    // The edge serves its path whatever the query.
    if (up.Target.substr(0, up.Target.find('?')) != opts.Path) {
      status = 404;
      why = "path " + up.Target;
    } else if (!websocket::is_upgrade(req)) {
      status = 400;
      why = "not an upgrade";
    } else {
      for (const auto& [name, want] : opts.RequireHeaders) {
        auto it = up.Headers.find(base::ToLowerASCII(name));
        if (it == up.Headers.end() || it->second != want) {
          status = 403;
          why = "header " + base::ToLowerASCII(name);
          break;
        }
      }
    }
    if (!status && opts.RefuseStatus) {
      status = opts.RefuseStatus;
      why = "status " + std::to_string(status);
    }
    if (status) {
      Refuse(why);
      http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = why;
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(ws.next_layer(), res, kTuple);
      co_await ws.next_layer().next_layer().async_shutdown(kTuple);
      co_return;
    }
    beast::get_lowest_layer(ws).expires_never();
    websocket::permessage_deflate pmd;
    pmd.server_enable = opts.Deflate;
    ws.set_option(pmd);
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = testenv::kWait;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    ws.read_message_max(64u << 20);
    auto [aec] = co_await ws.async_accept(req, kTuple);
    if (aec) {
      Refuse("accept " + aec.message());
      co_return;
    }
    auto impl = std::make_shared<Conn::Impl>(io, std::move(ws), !opts.Deflate);
    impl->request = std::move(up);
    auto conn = std::make_shared<Conn>(impl);
    conn->SplitPattern = opts.SplitPattern;
    net::co_spawn(io->ioc, impl->ReadLoop(impl), net::detached);
    base::MutexLock g(mu);
    conns.push_back(impl);
    if (opts.Handler) {
      handlers.emplace_back([h = opts.Handler, conn] { h(conn); });
    } else {
      accepted.push_back(conn);
      cv.notify_all();
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<Server>> Server::Start(Options opts) {
  auto ca = MakeTestCA();
  if (!ca) return base::Fail(ca.error());
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  impl->ca = *ca;
  try {
    impl->ssl.use_certificate_chain(net::buffer(impl->ca.ServerCertPEM));
    impl->ssl.use_private_key(net::buffer(impl->ca.ServerKeyPEM), ssl::context::pem);
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    impl->acceptor.open(ep.protocol());
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl->acceptor.bind(ep);
    impl->acceptor.listen();
    impl->port = impl->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return base::Fail(base::Error(std::string("fake server: ") + e.what()));
  }
  Impl* raw = impl.get();
  net::co_spawn(raw->io->ioc, raw->AcceptLoop(), net::detached);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {  // NOLINT(bugprone-exception-escape): a failure to stop ends the program
  auto io = impl_->io;
  // Drop every connection so handlers blocked on them return, then join them.
  std::vector<std::weak_ptr<Conn::Impl>> conns;
  {
    base::MutexLock g(impl_->mu);
    conns = impl_->conns;
  }
  auto done = std::make_shared<base::Chan<bool>>(base::kUnbounded);
  net::post(io->ioc, [this, conns, done] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    for (auto& w : conns)
      if (auto c = w.lock()) c->DropNow();
    (void)done->Send(true);
  });
  (void)done->RecvFor(testenv::kWait);
  std::vector<std::thread> handlers;
  {
    base::MutexLock g(impl_->mu);
    handlers.swap(impl_->handlers);
  }
  for (auto& t : handlers) t.join();
  impl_->StopIo();
  {
    base::MutexLock g(impl_->mu);
    impl_->stalled.clear();
    impl_->accepted.clear();
  }
}

uint16_t Server::Port() const { return impl_->port; }
std::string Server::URL() const { return "wss://127.0.0.1:" + std::to_string(impl_->port) + impl_->opts.Path; }
const TestCA& Server::CA() const { return impl_->ca; }

std::shared_ptr<Conn> Server::Accept(std::chrono::nanoseconds timeout) {
  base::MutexLock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk.Native(), timeout, [&]() REQUIRES(impl_->mu) { return !impl_->accepted.empty(); }))
    return nullptr;
  auto c = impl_->accepted.front();
  impl_->accepted.pop_front();
  return c;
}

std::vector<std::string> Server::Refusals() const {
  base::MutexLock g(impl_->mu);
  return impl_->refusals;
}

size_t Server::Stalled() const {
  base::MutexLock g(impl_->mu);
  return impl_->stalled.size();
}

}  // namespace velqor::testing::fakewa
