// The WebSocket under the frame socket: Boost.Beast over TLS over TCP, optionally
// through an HTTP proxy. Every operation on the stream runs on the connection's own
// I/O thread; callers block on the result (or, for writes, get a callback).
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <limits>
#include <optional>

#include "base/asio_layer.h"
#include "base/chan.h"
#include "base/check.h"
#include "base/encoding.h"
#include "base/mutex.h"
#include "base/sysproxy.h"
#include "base/systrust.h"
#include "base/url.h"
#include "corvimbel/socket/frame_socket.h"
#include "corvimbel/socket/reaper.h"

namespace corvimbel::socket {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// An address as base reads it, with the scheme's port when it names none.
base::Result<base::URLParts> ParseAddress(const std::string& url) {
  base::URLParts u;
  if (!base::ParseURL(url, u)) return base::Fail("parse " + base::Quote(url) + ": not a valid address");
  if (u.port.empty()) u.port = (u.scheme == "wss" || u.scheme == "https") ? "443" : "80";
  return u;
}

base::Error ErrorOf(const beast::error_code& ec) {
  if (ec == websocket::error::closed) return base::Error(ec.message(), ErrClosedByPeer);
  return base::Error(ec.message());
}

// Waits for the one result the I/O thread hands over; it always sends one.
template <class T>
T Await(base::Chan<T>& r) {
  return r.Recv().value_or(T{});
}

class BeastConn : public MessageConn {
 public:
  // The erased layers, above and below TLS, keep Beast's operations from being compiled
  // again for every operation that drives them (base/asio_layer.h).
  using Tls = beast::ssl_stream<base::asio::ErasedLayer<beast::tcp_stream>>;
  using Stream = websocket::stream<base::asio::ErasedLayer<Tls>>;

  BeastConn() : work_(net::make_work_guard(ioc_)), ssl_(ssl::context::tls_client), resolver_(ioc_), timer_(ioc_) {
    thread_ = std::jthread([this] { ioc_.run(); });
  }

  ~BeastConn() override {
    // Destroying the stream also stops its handshake timer, which would otherwise
    // keep the thread alive until it fired. Pending operations still finish with
    // their errors, so no caller waits for a callback that never comes.
    try {
      net::post(ioc_, [this] {
        DropNow();
        ws_.reset();
      });
      work_.reset();
      // Never on the I/O thread itself: DialWebSocket's owner hands a connection let
      // go of there (by a write callback) to the reaper.
      thread_.join();
    } catch (const std::exception& e) {
      // Without the step (no memory to queue it) or the join, the I/O thread would go
      // on using the members destroyed next: stop here, saying why.
      base::CheckFailed(__FILE__, __LINE__, "tearing down the WebSocket connection", e.what());
    }
  }

  bool OnOwnThread() const override { return thread_.get_id() == std::this_thread::get_id(); }

  base::Status Dial(const base::Context& ctx, const DialRequest& req);

  base::Result<Message> ReadMessage() override {
    base::MutexLock lk(in_mu_);
    if (!reading_) {
      // The first call starts the I/O thread reading; from then on it reads ahead.
      reading_ = true;
      net::post(ioc_, [this] { StartRead(); });
    }
    if (inbox_.empty()) {
      reader_waiting_ = true;
      in_cv_.wait(lk.Native(), [&]() REQUIRES(in_mu_) { return !inbox_.empty(); });
      reader_waiting_ = false;
    }
    // An error stays in place: every later call fails the same way.
    if (inbox_.front().ec) return base::Fail(ErrorOf(inbox_.front().ec));
    Inbound in = std::move(inbox_.front());
    inbox_.pop_front();
    if (read_paused_ && inbox_.size() < InboxSize) {
      read_paused_ = false;
      net::post(ioc_, [this] { StartRead(); });
    }
    lk.Unlock();
    auto data = in.buf->data();
    Message m;
    m.type = in.text ? 1 : 2;
    m.data = std::span<uint8_t>(static_cast<uint8_t*>(data.data()), data.size());
    m.owner = std::move(in.buf);
    return m;
  }

  void WriteMessage(std::vector<uint8_t> data, std::function<void(base::Status)> done) override {
    net::post(ioc_, [this, data = std::move(data), done = std::move(done)]() mutable {
      writes_.push_back({std::move(data), std::move(done)});
      if (!writing_) StartWrite();
    });
  }

  base::Status CloseWithCode(int code) override {
    // On the I/O thread the close handshake cannot be waited for: drop at once.
    if (OnOwnThread()) return CloseNow();
    auto slot = std::make_shared<base::Chan<beast::error_code>>(base::kUnbounded);
    net::post(ioc_, [this, slot, code] {
      if (!ws_) {
        slot->Send(net::error::not_connected);
        return;
      }
      ws_->async_close(websocket::close_reason(static_cast<uint16_t>(code)),
                       [slot](beast::error_code ec) { slot->Send(ec); });
    });
    auto ec = Await(*slot);
    // Whatever the peer did with our close, the connection is finished here.
    (void)CloseNow();
    // A close frame of the peer's that crossed ours completes the handshake on the
    // reading side, and the stream then aborts our own close: the connection ended as
    // asked, so neither that nor a peer already gone is a failure of the close.
    if (ec && ec != websocket::error::closed && ec != net::error::operation_aborted) return base::Fail(ErrorOf(ec));
    return {};
  }

  base::Status CloseNow() override {
    // A write callback may close the connection; the I/O thread cannot wait for itself.
    if (OnOwnThread()) {
      if (auto ec = DropNow()) return base::Fail(ErrorOf(ec));
      return {};
    }
    auto slot = std::make_shared<base::Chan<beast::error_code>>(base::kUnbounded);
    net::post(ioc_, [this, slot] { slot->Send(DropNow()); });
    auto ec = Await(*slot);
    if (ec) return base::Fail(ErrorOf(ec));
    return {};
  }

 private:
  struct PendingWrite {
    std::vector<uint8_t> data;
    std::function<void(base::Status)> done;
  };

  // One message read ahead of the reader, or the error that ended the reading.
  struct Inbound {
    std::shared_ptr<beast::flat_buffer> buf;
    beast::error_code ec;
    bool text = false;
  };
  // Messages read ahead at most: the I/O thread reads the next message while the
  // reader handles this one, so neither waits for the other to wake, and a slow
  // reader still holds up the reading of the connection.
  static constexpr size_t InboxSize = 8;

  // On the I/O thread: reads messages until the inbox is full or the stream fails.
  void StartRead() {
    if (!ws_) {
      Deliver({nullptr, net::error::not_connected, false});
      return;
    }
    auto buf = std::make_shared<beast::flat_buffer>();
    ws_->async_read(*buf, [this, buf](beast::error_code ec, size_t) {
      bool text = !ec && ws_ && ws_->got_text();
      if (Deliver({ec ? nullptr : buf, ec, text}) && !ec) StartRead();
    });
  }

  // Hands a read result to the reader; false when the reading is to pause (the
  // inbox is full: the reader starts it again as it takes a message).
  bool Deliver(Inbound in) {
    base::MutexLock lk(in_mu_);
    inbox_.push_back(std::move(in));
    bool more = inbox_.size() < InboxSize;
    if (!more) read_paused_ = true;
    // Only a reader that sleeps is signalled, and after the lock is let go, so it
    // does not wake only to wait for the lock this thread still holds.
    bool wake = reader_waiting_;
    lk.Unlock();
    if (wake) in_cv_.notify_one();
    return more;
  }

  // On the I/O thread.
  beast::error_code DropNow() {
    // A dial between two of its steps starts no further step.
    dropped_ = true;
    beast::error_code ec;
    resolver_.cancel();
    timer_.cancel();
    if (ws_) {
      auto& sock = beast::get_lowest_layer(*ws_).socket();
      if (sock.is_open()) {
        sock.shutdown(tcp::socket::shutdown_both, ec);
        ec = {};  // a peer that is already gone is not a failure here
        sock.close(ec);
      }
    }
    return ec;
  }

  void StartWrite() {
    writing_ = true;
    if (!ws_) {
      auto pending = std::move(writes_);
      writes_.clear();
      writing_ = false;
      for (auto& w : pending)
        if (w.done) w.done(base::Fail(ErrSocketClosed));
      return;
    }
    ws_->async_write(net::buffer(writes_.front().data), [this](beast::error_code ec, size_t) {
      auto w = std::move(writes_.front());
      writes_.pop_front();
      if (w.done) w.done(ec ? base::Status(base::Fail(ErrorOf(ec))) : base::Status());
      if (!writes_.empty())
        StartWrite();
      else
        writing_ = false;
    });
  }

  net::awaitable<base::Error> DialCo(DialRequest req, base::URLParts u, std::optional<base::URLParts> proxy,
                                     int* status);

  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  ssl::context ssl_;
  tcp::resolver resolver_;
  net::steady_timer timer_;
  std::optional<Stream> ws_;
  std::deque<PendingWrite> writes_;
  bool writing_ = false;
  base::Mutex in_mu_;
  std::condition_variable in_cv_;
  std::deque<Inbound> inbox_ GUARDED_BY(in_mu_);
  bool reading_ GUARDED_BY(in_mu_) = false;         // the read-ahead has started
  bool read_paused_ GUARDED_BY(in_mu_) = false;     // the inbox was full; the reader restarts the reading
  bool reader_waiting_ GUARDED_BY(in_mu_) = false;  // the reader sleeps on in_cv_
  bool dropped_ = false;                            // on the I/O thread
  std::jthread thread_;
};

net::awaitable<base::Error> BeastConn::DialCo(DialRequest req, base::URLParts u, std::optional<base::URLParts> proxy,
                                              int* status) {
  auto& lowest = beast::get_lowest_layer(*ws_);
  const std::string& dial_host = proxy ? proxy->host : u.host;
  const std::string& dial_port = proxy ? proxy->port : u.port;
  const std::string addr = dial_host + ":" + dial_port;

  // Name resolution has no deadline of its own.
  timer_.expires_after(req.Client.DialTimeout);
  timer_.async_wait([this](beast::error_code ec) {
    if (!ec) resolver_.cancel();
  });
  auto [rec, endpoints] = co_await resolver_.async_resolve(dial_host, dial_port, kTuple);
  timer_.cancel();
  if (rec) co_return base::Error("dial tcp " + addr + ": lookup " + dial_host + ": " + rec.message());

  if (dropped_) co_return base::Error("dial abandoned");
  lowest.expires_after(req.Client.DialTimeout);
  auto [cec, ep] = co_await lowest.async_connect(endpoints, kTuple);
  if (cec) co_return base::Error("dial tcp " + addr + ": " + cec.message());
  // Answers are small and go one after another (a receipt per message): without this
  // each one after the first would wait in the kernel for the peer's delayed
  // acknowledgement of the one before.
  beast::error_code nec;
  lowest.socket().set_option(tcp::no_delay(true), nec);

  if (proxy) {
    const std::string target =
        u.host.find(':') != std::string::npos ? "[" + u.host + "]:" + u.port : u.host + ":" + u.port;
    http::request<http::empty_body> creq(http::verb::connect, target, 11);
    creq.set(http::field::host, target);
    if (!proxy->user.empty() || !proxy->password.empty())
      creq.set(http::field::proxy_authorization, "Basic " + base::Base64Encode(proxy->user + ":" + proxy->password));
    if (dropped_) co_return base::Error("dial abandoned");
    auto [wec, wn] = co_await http::async_write(lowest, creq, kTuple);
    if (wec) co_return base::Error("proxy " + addr + ": " + wec.message());
    beast::flat_buffer pbuf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // an answer to CONNECT has no body
    auto [hec, hn] = co_await http::async_read_header(lowest, pbuf, parser, kTuple);
    if (hec) co_return base::Error("proxy " + addr + ": " + hec.message());
    if (parser.get().result_int() != 200) {
      co_return base::Error("proxy " + addr + " refused the tunnel: " + std::to_string(parser.get().result_int()) +
                            " " + std::string(parser.get().reason()));
    }
  }

  if (dropped_) co_return base::Error("dial abandoned");
  Tls& tls = ws_->next_layer().next_layer();
  SSL* ssl = tls.native_handle();
  beast::error_code aec;
  net::ip::make_address(u.host, aec);
  if (aec) {
    SSL_set_tlsext_host_name(ssl, u.host.c_str());
    SSL_set1_host(ssl, u.host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), u.host.c_str());
  }
  lowest.expires_after(req.Client.HandshakeTimeout);
  auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
  if (tec) co_return base::Error("tls handshake with " + u.host + ": " + tec.message());
  lowest.expires_never();

  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(req.Client.HandshakeTimeout);
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws_->set_option(limits);
  websocket::permessage_deflate pmd;
  pmd.client_enable = true;  // with context takeover, as the peer expects
  // What this side sends is Noise ciphertext, which does not compress: deflating it
  // costs time for nothing, so every message goes out uncompressed (each message
  // chooses for itself). Incoming compressed messages are inflated as before.
  pmd.msg_size_threshold = std::numeric_limits<std::size_t>::max();
  ws_->set_option(pmd);
  HeaderMap headers = req.Headers;
  ws_->set_option(websocket::stream_base::decorator([headers](websocket::request_type& r) {
    for (const auto& [name, values] : headers) {
      bool first = true;
      for (const auto& v : values) {
        if (first)
          r.set(name, v);
        else
          r.insert(name, v);
        first = false;
      }
    }
    // The plain offer, without window-size parameters.
    r.set(http::field::sec_websocket_extensions, "permessage-deflate");
  }));
  ws_->read_message_max(ReadLimit);
  ws_->binary(true);
  std::string host_header = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (u.port != "443") host_header += ":" + u.port;
  websocket::response_type res;
  if (dropped_) co_return base::Error("dial abandoned");
  auto [uec] = co_await ws_->async_handshake(res, host_header, u.target, kTuple);
  if (uec) {
    if (uec == websocket::error::upgrade_declined && res.result_int() != 0) {
      *status = static_cast<int>(res.result_int());
      co_return base::Error("expected handshake response status code 101 but got " + std::to_string(*status));
    }
    co_return base::Error("websocket upgrade: " + uec.message());
  }
  limits.handshake_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(req.Client.CloseTimeout);
  ws_->set_option(limits);
  co_return base::Error();
}

base::Status BeastConn::Dial(const base::Context& ctx, const DialRequest& req) {
  auto u = ParseAddress(req.URL);
  if (!u) return base::Fail(u.error());
  if (u->scheme != "wss")
    return base::Fail("unsupported websocket scheme " + base::Quote(u->scheme) + ", want \"wss\"");
  std::optional<base::URLParts> proxy;
  // The configured proxy first; without one, the system's (a service sees no user's
  // settings, only the machine's).
  const std::string proxy_url = req.Client.Proxy.empty() ? base::SystemProxy(req.URL) : req.Client.Proxy;
  if (!proxy_url.empty()) {
    auto p = ParseAddress(proxy_url);
    if (!p) return base::Fail(base::Wrap("proxy", p.error()));
    if (p->scheme != "http")
      return base::Fail("unsupported proxy scheme " + base::Quote(p->scheme) + ", want \"http\"");
    proxy = *p;
  }
  if (auto st = base::TrustSystemRoots(ssl_.native_handle(), req.Client.RootCAs); !st) return st;
  ws_.emplace(ioc_, ssl_);

  struct Out {
    base::Error err;
    int status = 0;
  };
  auto slot = std::make_shared<base::Chan<Out>>(base::kUnbounded);
  auto status = std::make_shared<int>(0);
  net::co_spawn(ioc_, DialCo(req, *u, proxy, status.get()),
                [slot, status](const std::exception_ptr& ep, base::Error err) {
                  if (ep) {
                    try {
                      std::rethrow_exception(ep);
                    } catch (const std::exception& e) {
                      err = base::Error(e.what());
                    }
                  }
                  slot->Send({err, *status});
                });
  // Ending the context abandons the dial at once.
  auto cb = ctx.OnDone([this] { net::post(ioc_, [this] { DropNow(); }); });
  Out out = Await(*slot);
  ctx.RemoveOnDone(cb);
  if (!out.err && ctx.Done()) out.err = ctx.Err();
  if (out.err) {
    // The dial's own failures end in ErrDial; an ended context keeps its own error.
    base::Error err = ctx.Done() ? ctx.Err() : base::Error(out.err.What(), ErrDial);
    if (out.status != 0) err = base::Error::Typed(ErrWithStatusCode{out.status}, err.What(), err);
    return base::Fail(err);
  }
  return {};
}

}  // namespace

base::Result<std::shared_ptr<MessageConn>> DialWebSocket(const base::Context& ctx, const DialRequest& req) {
  auto conn = detail::OwnedShared(new BeastConn());
  if (auto st = conn->Dial(ctx, req); !st) {
    base::Error e = st.error();
    if (!e.Is(ErrDial) && !ctx.Done()) e = base::Error(e.What(), ErrDial);
    return base::Fail(e);
  }
  return std::shared_ptr<MessageConn>(conn);
}

}  // namespace corvimbel::socket
