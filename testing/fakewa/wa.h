// The fake WhatsApp network's chat server: the TLS WebSocket front of server.h, the
// Noise XX handshake in WhatsApp's protocol-buffer framing with a certificate chain
// from certs.h, and then binary nodes both ways. Tests script its answers (an info
// query of a namespace and type), push nodes, end streams, close or drop
// connections, and read a record of every node a client sent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "corvimbel/binary/node.h"
#include "testing/fakewa/certs.h"
#include "testing/fakewa/noise.h"
#include "testing/fakewa/server.h"
#include "testing/testenv/wait.h"

namespace velqor::testing::fakewa {

using Node = corvimbel::binary::Node;

// Ways to break the handshake.
struct HandshakeFaults {
  bool ShortEphemeral = false;  // a 31-byte ephemeral key in the server hello
  bool BadStatic = false;       // a 33-byte static key inside the encryption
  bool Silence = false;         // never answer the client hello
};

struct WAOptions {
  Options Socket;  // the WebSocket front (its Handler is the chat server's own)
  CertOptions Cert;
  HandshakeFaults Faults;
  // Send <success t=...> once the client finished the handshake.
  bool SendSuccess = true;
  // Login outcomes: answer what every login asks (ping, passive/active, the pre-key
  // count with this value, the pre-key upload, passkey options: none) unless a test's own
  // rule takes over.
  bool AnswerLoginQueries = true;
  int PreKeyCount = 50;
};

class WAServer;

// Stanzas encoded and sealed ahead of their sending (Session::Prepare), so that a
// benchmark's timed part holds the sending alone.
struct PreparedFrames {
  std::vector<std::vector<uint8_t>> Plain;  // the frame payloads, in order
  std::vector<std::vector<uint8_t>> Wire;   // each sealed and length-prefixed
  uint64_t FirstNonce = 0;                  // the send counter they were sealed from
  CipherState After;                        // the send state once they are sent
};

// One client connection after its handshake.
class Session {
 public:
  size_t Index() const { return index_; }
  // The login payload the client sent, decrypted, and its Noise static key.
  const std::string& ClientPayload() const { return payload_; }
  const Key32& ClientStatic() const { return client_static_; }

  // Encodes and sends a node; compressed sets the flag bit 2 and deflates the body.
  base::Status Push(const Node& node, bool compressed = false);
  // Several nodes in one WebSocket message.
  base::Status PushAll(const std::vector<Node>& nodes);
  // Encodes and seals nodes for a later PushPrepared, as the next frames this
  // session sends.
  base::Result<PreparedFrames> Prepare(const std::vector<Node>& nodes) const;
  // Sends prepared frames, one WebSocket message each, back to back. Frames sealed
  // for a counter that another send has taken meanwhile are sealed again, so the
  // client always sees the counters in order.
  base::Status PushPrepared(const PreparedFrames& frames);
  base::Status SendStreamEnd();
  // The close handshake with this code, or a TCP drop without a close frame.
  base::Status Close(int code = 1000);
  void Drop();
  // The close code the client sent (0 for a drop) once its side ended.
  std::optional<int> WaitClosed(std::chrono::nanoseconds timeout = testenv::kWait);

  // Nodes received on this connection, in order.
  std::vector<Node> Received() const;
  // The first received node (from the start) for which pred holds.
  base::Result<Node> WaitFor(const std::function<bool(const Node&)>& pred,
                             std::chrono::nanoseconds timeout = testenv::kWait) const;
  // The same among the nodes after the first `skip` (a later answer to a repeated request).
  base::Result<Node> WaitForAfter(size_t skip, const std::function<bool(const Node&)>& pred,
                                  std::chrono::nanoseconds timeout = testenv::kWait) const;
  // The n-th (1-based) such node, for answers that come more than once.
  base::Result<Node> WaitForNth(const std::function<bool(const Node&)>& pred, size_t n,
                                std::chrono::nanoseconds timeout = testenv::kWait) const;
  bool Ended() const;

  struct State;
  Session(size_t index, std::shared_ptr<Conn> conn, std::shared_ptr<State> state);

 private:
  friend class WAServer;
  size_t index_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<State> st_;
  std::string payload_;
  Key32 client_static_{};
};

// How to answer an info query: a node to send back, or nothing to drop it.
using IQAnswer = std::function<std::optional<Node>(Session&, const Node& iq)>;

class WAServer {
 public:
  static base::Result<std::unique_ptr<WAServer>> Start(WAOptions opts = {});
  ~WAServer();

  std::string URL() const;
  const TestCA& CA() const;
  const KeyPair& StaticKey() const;
  // Upgrade refusals and handshake failures, in order.
  std::vector<std::string> Failures() const;

  // Answers every iq of this xmlns and type, after delay; later rules win.
  void OnIQ(std::string xmlns, std::string type, IQAnswer answer, std::chrono::nanoseconds delay = {});
  // Shorthands: answer with an empty result, or swallow.
  void AnswerIQ(std::string xmlns, std::string type);
  void DropIQ(std::string xmlns, std::string type);

  // Login outcomes: runs instead of SendSuccess once a client finished its handshake
  // (the device registry decides the verdict there).
  void OnLogin(std::function<void(Session&)> hook);

  // Message stanzas: every received node with this tag (not "iq") goes to hook, on the
  // connection's reader, after it is recorded.
  void OnNode(std::string tag, std::function<void(Session&, const Node&)> hook);

  // The n-th connection (0-based) that completed its handshake.
  std::shared_ptr<Session> WaitSession(size_t n, std::chrono::nanoseconds timeout = testenv::kWait);
  size_t Sessions() const;
  // Connections accepted (handshake or not).
  size_t Accepted() const;
  // From now on, hellos of new connections are left unanswered (as HandshakeFaults'
  // Silence), or answered again; connections already held stay so until the client
  // gives up. How many are held now.
  void SetSilence(bool on);
  size_t Held() const;
  // Connections the front left waiting where its StallAt says.
  size_t Stalled() const;

  struct Impl;

 private:
  explicit WAServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// <iq type="result" id=.. from="s.whatsapp.net"> with the children given.
Node ResultFor(const Node& iq, std::vector<Node> children = {});
// <iq type="error" ...><error code=.. text=../></iq>
Node ErrorFor(const Node& iq, int code, std::string text);

}  // namespace velqor::testing::fakewa
