// The fake WhatsApp server's front: a TLS WebSocket listener on 127.0.0.1 that
// checks the upgrade request like WhatsApp's edge does, reads the connection header
// and the client's frames, and sends frames of its own, cut across WebSocket
// messages on purpose. Later layers (handshake, nodes) run in a connection handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "testing/fakewa/test_ca.h"
#include "testing/testenv/wait.h"

namespace velqor::testing::fakewa {

using namespace std::chrono_literals;

inline constexpr uint8_t kConnHeader[4] = {'W', 'A', 6, 3};

struct UpgradeRequest {
  std::string Target;
  // Header names in lower case; repeated headers joined with ", ".
  std::map<std::string, std::string> Headers;
};

// Where a stalling server stops answering, to test the client's time limits.
enum class Stall { None, TLS, Upgrade };

class Conn;

struct Options {
  std::string Path = "/ws/chat";  // compared with the request's path, its query aside
  // Headers the upgrade request must carry with exactly these values (names in any
  // case); a request without them is refused with 403.
  std::map<std::string, std::string> RequireHeaders = {
      {"origin", "https://web.whatsapp.com"}, {"cache-control", "no-cache"}, {"pragma", "no-cache"}};
  // Refuse every upgrade with this HTTP status (0: accept).
  int RefuseStatus = 0;
  // Accept per-message compression when the client offers it.
  bool Deflate = true;
  // How SendFrame cuts an encoded frame (length + payload) into messages: chunk
  // sizes in bytes, the last message taking the rest. Empty: one message per frame.
  std::vector<size_t> SplitPattern = {1, 3};
  Stall StallAt = Stall::None;
  // Runs in a thread of its own for each accepted connection. Unset: connections
  // wait for Accept.
  std::function<void(std::shared_ptr<Conn>)> Handler;
};

class Conn {
 public:
  struct Impl;
  explicit Conn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Conn();

  const UpgradeRequest& Request() const;

  // The client's side. Frames in the order they arrived.
  base::Result<std::vector<uint8_t>> NextFrame(std::chrono::nanoseconds timeout = testenv::kWait);
  // Every binary message received so far, as it came.
  std::vector<std::vector<uint8_t>> Messages() const;
  // Set when the stream did not start with the connection header.
  base::Error ProtocolError() const;
  // Text messages received (the client should never send any).
  size_t TextMessages() const;

  // Our side.
  std::vector<size_t> SplitPattern;
  base::Status SendFrame(std::span<const uint8_t> payload);
  // The frames encoded back to back, then cut at these byte offsets into messages.
  base::Status SendFrames(const std::vector<std::vector<uint8_t>>& payloads, const std::vector<size_t>& cuts);
  // One binary message of these bytes. (Not "SendMessage": <windows.h> makes that name
  // a macro, which would rename it in some files and not in others.)
  base::Status SendBinary(std::span<const uint8_t> bytes);
  // Binary messages written back to back, waiting once for the last: the first
  // failure, if any.
  base::Status SendMessages(std::vector<std::vector<uint8_t>> messages);
  base::Status SendText(std::string_view text);
  // The close handshake with this code.
  base::Status Close(int code);
  // Drops the TCP connection without a close handshake.
  void Drop();
  // Waits until the client's side ended: the close code it sent, 0 when it dropped
  // the connection, nothing when it is still open after the timeout.
  std::optional<int> WaitClosed(std::chrono::nanoseconds timeout = testenv::kWait);

 private:
  std::shared_ptr<Impl> impl_;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(Options opts = {});
  // A server whose threads cannot be stopped ends the test program.
  ~Server();  // NOLINT(bugprone-exception-escape): a failure to stop ends the program

  uint16_t Port() const;
  // "wss://127.0.0.1:PORT" + the path.
  std::string URL() const;
  const TestCA& CA() const;
  // The next accepted connection, or null after the timeout.
  std::shared_ptr<Conn> Accept(std::chrono::nanoseconds timeout = testenv::kWait);
  // Why upgrade requests were refused ("path ...", "header ...", "status ...").
  std::vector<std::string> Refusals() const;
  // Connections left waiting where StallAt says.
  size_t Stalled() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Encodes one frame: 3-byte big-endian length, then the payload.
std::vector<uint8_t> EncodeFrame(std::span<const uint8_t> payload);

}  // namespace velqor::testing::fakewa
