// A loopback HTTP proxy for tests that records what went through it: CONNECT requests
// are tunnelled to their target, requests for an absolute address are answered by the
// proxy itself ("HTTP/1.1 200", body "proxied <method> <address>"), so a test sees both
// that a client chose the proxy and what it asked of it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velqor::testing::fakeproxy {

class Proxy {
 public:
  // Listens on 127.0.0.1 (a free port) and serves on a thread of its own.
  Proxy();
  // Stops serving and joins the thread; open tunnels are cut.
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  int Port() const;
  std::string Address() const;  // "127.0.0.1:<port>"
  std::string URL() const;      // "http://127.0.0.1:<port>"
  // The head of every request received (request line and headers, CRLF-ended), in order.
  std::vector<std::string> Requests() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
  std::thread thread_;
};

}  // namespace velqor::testing::fakeproxy
