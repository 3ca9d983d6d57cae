// One HTTP/1.1 request on a connection of its own to the service on loopback, the way
// a simple client sends it: the benchmarks of the API measure the server, not a client
// library.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "base/time.h"
#include "base/ulid.h"
#include "internal/api/sign.h"

namespace velqor::bench {

// The signature headers of a request signed now, as the add-on signs it, one
// "Name: value\r\n" line each; a new nonce unless one is given.
inline std::string SignatureLines(const std::string& secret, const std::string& method, const std::string& path,
                                  const std::string& body, std::string nonce = "") {
  if (nonce.empty()) nonce = base::NewULID();
  std::string ts = std::to_string(base::UnixSeconds(base::Now()));
  return "X-VQ-Timestamp: " + ts + "\r\nX-VQ-Nonce: " + nonce +
         "\r\nX-VQ-Signature: " + api::Sign(secret, method, path, ts, nonce, body) + "\r\n";
}

// A signed GET of path whose connection closes after the answer.
inline std::string SignedGet(const std::string& secret, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
         SignatureLines(secret, "GET", path, "") + "\r\n";
}

inline int ConnectLoopback(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Writes the whole request (the server may refuse before it has read everything),
// reads until the server closes, and gives the answer's status, or -1.
inline int RoundTrip(int port, const std::string& request) {
  int s = ConnectLoopback(port);
  if (s < 0) return -1;
  size_t off = 0;
  while (off < request.size()) {
    ssize_t w = ::send(s, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  std::string in;
  char buf[4096];
  for (;;) {
    ssize_t r = ::recv(s, buf, sizeof buf, 0);
    if (r <= 0) break;
    in.append(buf, static_cast<size_t>(r));
  }
  ::close(s);
  if (in.rfind("HTTP/1.1 ", 0) != 0 || in.size() < 12) return -1;
  return std::stoi(in.substr(9, 3));
}

}  // namespace velqor::bench
