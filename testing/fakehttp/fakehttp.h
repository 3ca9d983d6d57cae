// The listening part of the fake HTTP peers: a cpp-httplib server on 127.0.0.1, plain
// or with TLS under a fresh test CA whose certificate clients are given, in a
// temporary folder of its own.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace velqor::testing::fakehttp {

class Listener {
 public:
  // A server to add routes to. label names it in errors ("fake support server");
  // prefix starts the name of its temporary folder.
  static base::Result<std::unique_ptr<Listener>> New(const std::string& label, const std::string& prefix, bool tls);
  // Stops serving, joins the serving thread and removes the folder.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  httplib::Server& Routes();
  // Binds a free port and serves on a thread of its own; returns once it accepts.
  base::Status Serve();

  std::string URL() const;  // "http(s)://127.0.0.1:<port>" ("https://localhost:<port>" on Windows)
  int Port() const;
  std::string CAFile() const;  // the CA certificate to trust; "" without TLS

 private:
  Listener() = default;
  std::string label_;
  std::unique_ptr<httplib::Server> srv_;
  std::thread th_;
  int port_ = 0;
  bool tls_ = false;
  std::filesystem::path dir_;
};

}  // namespace velqor::testing::fakehttp
