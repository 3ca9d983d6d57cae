// A fake of the maker's support server for tests and `make run`: answers POST
// /v1/support/* on 127.0.0.1 with scripted bodies and statuses (or as a help desk), over HTTPS with a certificate
// authority made at test time, or plain HTTP, and records every request with its
// JSON body or its multipart parts in order.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velqor::testing::fakesupport {

struct Part {
  std::string name, filename, content_type, data;
};

struct Request {
  std::string path, content_type, user_agent;
  std::string body;         // JSON requests
  std::vector<Part> parts;  // multipart requests, in the order sent
};

struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(bool tls);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The base address: "https://127.0.0.1:<port>" (http:// without TLS).
  std::string URL() const;
  int Port() const;
  // The PEM file of the test CA ("" without TLS).
  std::string CAFile() const;

  // The answer to every request for path from now on. Without one: list answers no
  // tickets, get an empty thread, new the id 1, reply {}, anything else 404.
  void Script(const std::string& path, Answer a);
  // One answer for the next request for path, before the scripted one.
  void Once(const std::string& path, Answer a);
  // From now on the paths without a scripted answer are answered by a help desk that
  // keeps what it was sent: a new ticket gets the next id, each new ticket and reply
  // is answered at once with answer (by the desk's staff), the list and a ticket's thread
  // show them, reading a thread marks its answers read, and the files sent with a
  // message can be fetched again.
  void KeepTickets(const std::string& answer);
  std::vector<Request> Requests() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velqor::testing::fakesupport
