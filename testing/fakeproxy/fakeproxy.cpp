/*
 * Runs a small HTTP proxy as coroutines on one io_context, driven by one thread. Accept starts a
 * Serve coroutine per client; Serve records the request head, then either answers by itself or,
 * for CONNECT, opens a second socket and lets two Pump coroutines carry the bytes, one per
 * direction. The recorded heads are read from other threads through Requests, so they sit behind a
 * mutex.
 */
#include "testing/fakeproxy/fakeproxy.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/mutex.h"

namespace velqor::testing::fakeproxy {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Makes co_await hand back the error code as part of a tuple instead of throwing, so a dropped
// connection ends in a plain check.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Copies from one socket to the other until either side ends, then ends the other's
// sending half so the peer sees the end too.
net::awaitable<void> Pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::array<char, 16384> buf;
  while (true) {
    auto [rec, n] = co_await from->async_read_some(net::buffer(buf), kTuple);
    if (rec) break;
    auto [wec, w] = co_await net::async_write(*to, net::buffer(buf.data(), n), kTuple);
    if (wec) break;
  }
  boost::system::error_code ec;
  // Only the sending half is closed, so the Pump of the opposite direction can still deliver what
  // remains. The error is ignored because the socket may already be gone.
  to->shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

struct Proxy::State {
  net::io_context ioc;
  // Port 0 lets the system pick a free port. The acceptor is built from ioc, so ioc must stay
  // declared before it.
  tcp::acceptor acceptor{ioc, {net::ip::make_address("127.0.0.1"), 0}};
  mutable base::Mutex mu;
  std::vector<std::string> requests GUARDED_BY(mu);

  net::awaitable<void> Serve(std::shared_ptr<tcp::socket> client) {
    net::streambuf head;
    auto [hec, hn] = co_await net::async_read_until(*client, head, "\r\n\r\n", kTuple);
    if (hec) co_return;
    // async_read_until may read beyond the blank line; hn counts only up to its end. The surplus
    // stays in head after consume.
    std::string text(net::buffers_begin(head.data()), net::buffers_begin(head.data()) + static_cast<long>(hn));
    head.consume(hn);
    {
      base::MutexLock g(mu);
      requests.push_back(text);
    }
    std::string line = text.substr(0, text.find("\r\n"));
    auto sp1 = line.find(' ');
    // For "CONNECT example.com:443 HTTP/1.1", sp1 is 7 and sp2 is 23, so the target is the 15
    // characters from index 8.
    auto sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) co_return;
    std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (method != "CONNECT") {
      std::string body = "proxied " + method + " " + target;
      std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      co_await net::async_write(*client, net::buffer(answer), kTuple);
      boost::system::error_code ec;
      client->shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    // The last colon splits off the port: "[::1]:8443" gives host "[::1]", stripped to "::1"
    // below, and port "8443". Without a colon the whole target is the host.
    auto colon = target.rfind(':');
    std::string host = target.substr(0, colon), port = colon == std::string::npos ? "443" : target.substr(colon + 1);
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    tcp::resolver resolver(ioc);
    auto [rec, eps] = co_await resolver.async_resolve(host, port, kTuple);
    auto upstream = std::make_shared<tcp::socket>(ioc);
    // Starts as the resolver's error, so a failed lookup skips the connect and gets the same 502
    // as a failed connection.
    boost::system::error_code cec = rec;
    if (!cec) std::tie(cec, std::ignore) = co_await net::async_connect(*upstream, eps, kTuple);
    if (cec) {
      co_await net::async_write(
          *client, net::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")), kTuple);
      co_return;
    }
    auto [wec, wn] = co_await net::async_write(
        *client, net::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), kTuple);
    if (wec) co_return;
    // What the client sent after the head is the tunnel's first bytes.
    if (head.size() > 0) {
      auto [fec, fn] = co_await net::async_write(*upstream, head.data(), kTuple);
      if (fec) co_return;
    }
    net::co_spawn(ioc, Pump(upstream, client), net::detached);
    co_await Pump(client, upstream);
  }

  net::awaitable<void> Accept() {
    while (true) {
      auto sock = std::make_shared<tcp::socket>(ioc);
      auto [ec] = co_await acceptor.async_accept(*sock, kTuple);
      if (ec) co_return;
      net::co_spawn(ioc, Serve(sock), net::detached);
    }
  }
};

Proxy::Proxy() : st_(std::make_shared<State>()) {
  // The accept must be queued before the thread starts: run() returns at once when it has no work.
  net::co_spawn(st_->ioc, st_->Accept(), net::detached);
  thread_ = std::thread([st = st_] { st->ioc.run(); });
}

Proxy::~Proxy() {
  // Stopping the loop leaves every connection where it is; destroying the context
  // (with the state) closes their sockets.
  st_->ioc.stop();
  thread_.join();
}

int Proxy::Port() const { return st_->acceptor.local_endpoint().port(); }
std::string Proxy::Address() const { return "127.0.0.1:" + std::to_string(Port()); }
std::string Proxy::URL() const { return "http://" + Address(); }

std::vector<std::string> Proxy::Requests() const {
  base::MutexLock g(st_->mu);
  return st_->requests;
}

}  // namespace velqor::testing::fakeproxy
