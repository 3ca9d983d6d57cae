/*
 * Plays the WhatsApp server's end of a connection: it runs the Noise handshake, then decrypts,
 * records and answers the client's nodes. Start installs Serve as the socket handler, and Serve
 * takes one connection from hello to end: it makes the Session, greets the client, then gives each
 * node to the hook for its tag or, for an iq, to the newest matching rule. Tests act from other
 * threads through Session, whose sends share one cipher under a lock and whose waits watch the
 * list of received nodes.
 */
#include "testing/fakewa/wa.h"

#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "base/mutex.h"
#include "corvimbel/binary/codec.h"
#include "corvimbel/types/jid.h"
// zlib's zconf.h defines WIN32 on Windows, which clashes with the schema's enum value
// of that name.
#ifdef WIN32
#undef WIN32
#endif
#include "testing/testenv/wait.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace velqor::testing::fakewa {

namespace binary = corvimbel::binary;

namespace {

std::span<const uint8_t> Span(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string Str(std::span<const uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

base::Result<std::vector<uint8_t>> Deflate(std::span<const uint8_t> in) {
  // compressBound gives the largest size the output can need. compress2 then sets len to the size
  // really used, and the buffer is cut to it.
  uLongf len = compressBound(static_cast<uLong>(in.size()));
  std::vector<uint8_t> out(len);
  if (compress2(out.data(), &len, in.data(), static_cast<uLong>(in.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
    return base::Fail("zlib: compression failed");
  }
  out.resize(len);
  return out;
}

}  // namespace

// Shared by the Session and the connection's Serve call. The two locks are separate, so a slow
// send does not stop nodes from being recorded. The receiving cipher is not here, as Serve alone
// uses it.
struct Session::State {
  mutable base::Mutex mu;
  mutable std::condition_variable cv;
  std::vector<Node> received GUARDED_BY(mu);
  bool ended GUARDED_BY(mu) = false;
  base::Mutex send_mu;  // keeps the nonce order and the wire order the same
  CipherState send GUARDED_BY(send_mu);
};

Session::Session(size_t index, std::shared_ptr<Conn> conn, std::shared_ptr<State> state)
    : index_(index), conn_(std::move(conn)), st_(std::move(state)) {}

base::Status Session::Push(const Node& node, bool compressed) {
  auto data = binary::Marshal(node);
  if (!data) return base::Fail(data.error());
  std::vector<uint8_t> frame = std::move(*data);
  if (compressed) {
    // The first byte of the marshalled node stays outside the compression. The frame is rebuilt as
    // one byte of value 2, which marks compressed content, followed by the zlib data.
    auto z = Deflate(std::span<const uint8_t>(frame).subspan(1));
    if (!z) return base::Fail(z.error());
    frame.assign(1, 2);
    frame.insert(frame.end(), z->begin(), z->end());
  }
  // Held over both encryption and sending: each encryption uses up a nonce, and the client must
  // receive the frames in nonce order.
  base::MutexLock g(st_->send_mu);
  auto ct = st_->send.EncryptWithAd({}, frame);
  return conn_->SendFrame(ct);
}

// Encrypts all nodes under one hold of the lock and passes them on in a single call, so no other
// push can come between them.
base::Status Session::PushAll(const std::vector<Node>& nodes) {
  std::vector<std::vector<uint8_t>> frames;
  base::MutexLock g(st_->send_mu);
  for (const auto& n : nodes) {
    auto data = binary::Marshal(n);
    if (!data) return base::Fail(data.error());
    frames.push_back(st_->send.EncryptWithAd({}, *data));
  }
  return conn_->SendFrames(frames, {});
}

base::Result<PreparedFrames> Session::Prepare(const std::vector<Node>& nodes) const {
  PreparedFrames p;
  {
    // Works on a copy of the cipher, so the session can go on sending while the frames are
    // prepared, and a failure here leaves its nonce untouched.
    base::MutexLock g(st_->send_mu);
    p.After = st_->send;
  }
  p.FirstNonce = p.After.Nonce();
  for (const auto& n : nodes) {
    auto data = binary::Marshal(n);
    if (!data) return base::Fail(data.error());
    p.Wire.push_back(EncodeFrame(p.After.EncryptWithAd({}, *data)));
    // The plain form is kept as well, for the case that the nonce has moved on by the time of
    // PushPrepared.
    p.Plain.push_back(std::move(*data));
  }
  return p;
}

base::Status Session::PushPrepared(const PreparedFrames& frames) {
  base::MutexLock g(st_->send_mu);
  std::vector<std::vector<uint8_t>> wire;
  // Prepared frames fit only if nothing was sent since Prepare. If they were made at nonce 5 and
  // the cipher is still at 5, they go out as they are and the cipher jumps to the state after
  // them. If one push has moved it to 6, they are encrypted again from there.
  if (st_->send.Nonce() == frames.FirstNonce) {
    wire = frames.Wire;
    st_->send = frames.After;
  } else {
    for (const auto& f : frames.Plain) wire.push_back(EncodeFrame(st_->send.EncryptWithAd({}, f)));
  }
  return conn_->SendMessages(std::move(wire));
}

base::Status Session::SendStreamEnd() { return Push(Node{"xmlstreamend", {}, {}}); }
base::Status Session::Close(int code) { return conn_->Close(code); }
void Session::Drop() { conn_->Drop(); }
std::optional<int> Session::WaitClosed(std::chrono::nanoseconds timeout) { return conn_->WaitClosed(timeout); }

std::vector<Node> Session::Received() const {
  base::MutexLock g(st_->mu);
  return st_->received;
}

namespace {

// The n-th (1-based) received node at or after index `skip` for which pred holds.
template <class State>
base::Result<Node> WaitForMatch(State& st, size_t skip, size_t n, const std::function<bool(const Node&)>& pred,
                                std::chrono::nanoseconds timeout) {
  // pred runs with this lock held, so it must not call Session methods that take it, such as
  // Received or Ended. Each wake-up scans again from skip, so pred can see the same node several
  // times.
  base::MutexLock lk(st.mu);
  std::optional<Node> found;
  st.cv.wait_for(lk.Native(), timeout, [&]() REQUIRES(st.mu) {
    size_t seen = 0;
    for (size_t i = skip; i < st.received.size(); i++) {
      // n must be at least 1, as seen is raised before it is compared. With n = 2 and the nodes
      // iq, message, message, a test for messages returns the one at index 2.
      if (pred(st.received[i]) && ++seen == n) {
        found = st.received[i];
        return true;
      }
    }
    // Looked at only after the scan, so a node that came just before the connection ended is still
    // found.
    return st.ended;
  });
  if (found) return *found;
  return base::Fail(st.ended ? "connection ended before the node came" : "no such node within the time limit");
}

}  // namespace

base::Result<Node> Session::WaitFor(const std::function<bool(const Node&)>& pred,
                                    std::chrono::nanoseconds timeout) const {
  return WaitForMatch(*st_, 0, 1, pred, timeout);
}

// For waiting on something new: take the size of Received() before the action and pass it as skip,
// and earlier nodes that match are not counted.
base::Result<Node> Session::WaitForAfter(size_t skip, const std::function<bool(const Node&)>& pred,
                                         std::chrono::nanoseconds timeout) const {
  return WaitForMatch(*st_, skip, 1, pred, timeout);
}

base::Result<Node> Session::WaitForNth(const std::function<bool(const Node&)>& pred, size_t n,
                                       std::chrono::nanoseconds timeout) const {
  return WaitForMatch(*st_, 0, n, pred, timeout);
}

bool Session::Ended() const {
  base::MutexLock g(st_->mu);
  return st_->ended;
}

// One scripted answer, chosen by exact xmlns and type.
struct Rule {
  std::string xmlns, type;
  IQAnswer answer;
  std::chrono::nanoseconds delay;
};

// Shared by all connection threads and the test. Hooks and rules are copied out under mu and
// called without it, so they may themselves call OnIQ, OnNode or the counters.
struct WAServer::Impl {
  WAOptions opts;
  KeyPair static_key = GenerateKeyPair();
  std::unique_ptr<Server> server;
  std::atomic<bool> stopping{false};

  mutable base::Mutex mu;
  std::condition_variable cv;
  std::vector<Rule> rules GUARDED_BY(mu);
  std::vector<std::shared_ptr<Session>> sessions GUARDED_BY(mu);
  std::vector<std::string> failures GUARDED_BY(mu);
  size_t accepted GUARDED_BY(mu) = 0;
  // Connections whose hello is left unanswered, now; and whether new ones are.
  size_t held GUARDED_BY(mu) = 0;
  // Atomic because SetSilence may change it while connections are being served.
  std::atomic<bool> silent{false};
  std::function<void(Session&)> on_login GUARDED_BY(mu);
  // message stanzas
  std::map<std::string, std::function<void(Session&, const Node&)>> node_hooks GUARDED_BY(mu);

  void Fail(std::string why) {
    base::MutexLock g(mu);
    failures.push_back(std::move(why));
  }

  std::optional<Rule> RuleFor(const Node& iq) {
    auto ag = iq.AttrGetter();
    std::string xmlns = ag.OptionalString("xmlns"), type = ag.OptionalString("type");
    base::MutexLock g(mu);
    // Searches from the newest rule back, so a test can override the login answers that Start
    // installed. Only one rule is used: if it gives no answer, older ones are not tried.
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
      if (it->xmlns == xmlns && it->type == type) return *it;
    }
    return std::nullopt;
  }

  void Serve(const std::shared_ptr<Conn>& conn) {
    {
      base::MutexLock g(mu);
      // Counted before the handshake, so Accepted also includes connections that never become a
      // Session.
      accepted++;
    }
    NoiseResponder r(static_key);
    auto a = conn->NextFrame(testenv::kWait);
    if (!a) return Fail("client hello: " + a.error().What());
    WAWebProtobufsWa6::HandshakeMessage hello;
    if (!hello.ParseFromArray(a->data(), static_cast<int>(a->size())) || !hello.has_clienthello()) {
      return Fail("client hello: not a handshake message");
    }
    if (auto st = r.ReadMessageA(Span(hello.clienthello().ephemeral())); !st) return Fail(st.error().What());
    // Silence is checked once, after the client's hello was read. Turning it off later does not
    // release connections already held here; they wait until they close or the server stops.
    if (silent) {
      {
        base::MutexLock g(mu);
        held++;
      }
      while (!stopping && !conn->WaitClosed(200ms)) {
      }
      base::MutexLock g(mu);
      held--;
      return;
    }
    std::optional<std::vector<uint8_t>> bad_static;
    // The key with one byte too many, for testing how a client treats a static key of the wrong
    // length.
    if (opts.Faults.BadStatic) {
      bad_static.emplace(static_key.Public.begin(), static_key.Public.end());
      bad_static->push_back(0);
    }
    auto b = r.WriteMessageB(Span(BuildCertChain(opts.Cert, static_key.Public)), bad_static);
    if (!b) return Fail(b.error().What());
    WAWebProtobufsWa6::HandshakeMessage sh;
    std::string eph = Str(b->Ephemeral);
    // Cut only in the message sent; the responder has already done its part of the handshake with
    // the full key.
    if (opts.Faults.ShortEphemeral) eph.resize(31);
    sh.mutable_serverhello()->set_ephemeral(eph);
    sh.mutable_serverhello()->set_static_(Str(b->Static));
    sh.mutable_serverhello()->set_payload(Str(b->Payload));
    if (auto st = conn->SendFrame(Span(sh.SerializeAsString())); !st) return Fail("server hello: " + st.error().What());
    auto c = conn->NextFrame(testenv::kWait);
    if (!c) return Fail("client finish: " + c.error().What());
    WAWebProtobufsWa6::HandshakeMessage fin;
    if (!fin.ParseFromArray(c->data(), static_cast<int>(c->size())) || !fin.has_clientfinish()) {
      return Fail("client finish: not a handshake message");
    }
    auto m = r.ReadMessageC(Span(fin.clientfinish().static_()), Span(fin.clientfinish().payload()));
    if (!m) return Fail("client finish: " + m.error().What());

    // The handshake is complete: Split gives one cipher for each direction, the first for sending.
    auto state = std::make_shared<Session::State>();
    CipherState recv;
    {
      base::MutexLock g(state->send_mu);
      std::tie(state->send, recv) = r.Split();
    }
    std::shared_ptr<Session> s;
    {
      base::MutexLock g(mu);
      // The index is the session's place in the list, so it is chosen under the same lock that
      // adds it. Payload and client key are filled in before the session is added, so WaitSession
      // never returns a half-made one.
      s = std::make_shared<Session>(sessions.size(), conn, state);
      s->payload_ = Str(m->Payload);
      s->client_static_ = m->ClientStatic;
      sessions.push_back(s);
      cv.notify_all();
    }
    std::function<void(Session&)> login_hook;
    {
      base::MutexLock g(mu);
      login_hook = on_login;
    }
    // A login hook takes the place of the success node: if the client is to see one, the hook must
    // push it. WaitSession may return before this point.
    if (login_hook) {
      login_hook(*s);
    } else if (opts.SendSuccess) {
      (void)s->Push(Node{"success", {{"t", std::to_string(std::time(nullptr))}}, {}});
    }
    while (!stopping) {
      // The short wait lets the loop notice stopping. A missing frame means either that nothing
      // came in time or that the connection closed, and WaitClosed tells the two apart.
      auto f = conn->NextFrame(200ms);
      if (!f) {
        if (conn->WaitClosed(0s)) break;
        continue;
      }
      auto pt = recv.DecryptWithAd({}, *f);
      // Frames that can't be read are noted for Failures, and the connection goes on, here and in
      // the two steps below.
      if (!pt) {
        Fail("frame: " + pt.error().What());
        continue;
      }
      auto body = binary::Unpack(*pt);
      if (!body) {
        Fail("frame: " + body.error().What());
        continue;
      }
      auto node = binary::Unmarshal(*body);
      if (!node) {
        Fail("node: " + node.error().What());
        continue;
      }
      {
        base::MutexLock g(state->mu);
        // Recorded before any hook or answer runs, so a test that waits for a query may wake
        // before its answer has been sent.
        state->received.push_back(*node);
        state->cv.notify_all();
      }
      if (node->Tag != "iq") {
        std::function<void(Session&, const Node&)> hook;
        {
          // An iq never gets this far, so a hook set for the tag "iq" is not called.
          base::MutexLock g(mu);
          if (auto it = node_hooks.find(node->Tag); it != node_hooks.end()) hook = it->second;
        }
        if (hook) hook(*s, *node);
        continue;
      }
      auto rule = RuleFor(*node);
      if (!rule) continue;
      // The delay is spent on the connection's own thread, so later frames of this client wait
      // too. It is slept in small steps so that stopping the server cuts it short.
      if (rule->delay > std::chrono::nanoseconds::zero()) {
        auto until = std::chrono::steady_clock::now() + rule->delay;
        while (!stopping && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      }
      if (auto answer = rule->answer(*s, *node)) (void)s->Push(*answer);
    }
    // Wakes the tests still waiting for a node, which then fail at once instead of using up their
    // time limit.
    base::MutexLock g(state->mu);
    state->ended = true;
    state->cv.notify_all();
  }
};

WAServer::WAServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<WAServer>> WAServer::Start(WAOptions opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  impl->silent = impl->opts.Faults.Silence;
  Impl* raw = impl.get();
  Options sopts = impl->opts.Socket;
  // The raw pointer stays good when impl is moved into the WAServer, since only its owner changes.
  // The destructor ends the connection threads before Impl goes away.
  sopts.Handler = [raw](const std::shared_ptr<Conn>& c) { raw->Serve(c); };
  auto server = Server::Start(std::move(sopts));
  if (!server) return base::Fail(server.error());
  impl->server = std::move(*server);
  auto wa = std::unique_ptr<WAServer>(new WAServer(std::move(impl)));
  if (wa->impl_->opts.AnswerLoginQueries) {
    wa->AnswerIQ("w:p", "get");
    wa->AnswerIQ("passive", "set");
    wa->AnswerIQ("encrypt", "set");
    // Passkey options exist only while a passkey pairing runs; otherwise there are none.
    wa->OnIQ("md", "get", [](Session&, const Node& iq) -> std::optional<Node> {
      for (const auto& c : iq.GetChildren()) {
        if (c.Tag == "passkey_request_options") return ErrorFor(iq, 404, "item-not-found");
      }
      // Any other "md" query is left without an answer.
      return std::nullopt;
    });
    int count = wa->impl_->opts.PreKeyCount;
    wa->OnIQ("encrypt", "get", [count](Session&, const Node& iq) {
      return std::optional<Node>(ResultFor(iq, {Node{"count", {{"value", std::to_string(count)}}, {}}}));
    });
  }
  return wa;
}

WAServer::~WAServer() {
  // Set first, so that held connections and delayed answers leave their loops before the threads
  // are joined.
  impl_->stopping = true;
  impl_->server.reset();  // drops the connections and joins the connection threads
}

std::string WAServer::URL() const { return impl_->server->URL(); }
const TestCA& WAServer::CA() const { return impl_->server->CA(); }
const KeyPair& WAServer::StaticKey() const { return impl_->static_key; }

// The socket layer's refusals come first and the protocol failures after them, so the list is not
// in order of time.
std::vector<std::string> WAServer::Failures() const {
  auto refusals = impl_->server->Refusals();
  base::MutexLock g(impl_->mu);
  refusals.insert(refusals.end(), impl_->failures.begin(), impl_->failures.end());
  return refusals;
}

void WAServer::OnIQ(std::string xmlns, std::string type, IQAnswer answer, std::chrono::nanoseconds delay) {
  base::MutexLock g(impl_->mu);
  impl_->rules.push_back(Rule{std::move(xmlns), std::move(type), std::move(answer), delay});
}

// One hook for each tag: a new one replaces the old, and an empty function turns it off.
void WAServer::OnNode(std::string tag, std::function<void(Session&, const Node&)> hook) {
  base::MutexLock g(impl_->mu);
  impl_->node_hooks[std::move(tag)] = std::move(hook);
}

void WAServer::OnLogin(std::function<void(Session&)> hook) {
  base::MutexLock g(impl_->mu);
  impl_->on_login = std::move(hook);
}

void WAServer::AnswerIQ(std::string xmlns, std::string type) {
  OnIQ(std::move(xmlns), std::move(type), [](Session&, const Node& iq) { return std::optional<Node>(ResultFor(iq)); });
}

// Differs from having no rule in that it also hides an older rule for the same query, such as a
// login answer.
void WAServer::DropIQ(std::string xmlns, std::string type) {
  OnIQ(std::move(xmlns), std::move(type), [](Session&, const Node&) { return std::optional<Node>(); });
}

// n counts from zero: 0 waits for the first session, 1 for the second. Sessions stay in the list
// after they end, so an index keeps its meaning.
std::shared_ptr<Session> WAServer::WaitSession(size_t n, std::chrono::nanoseconds timeout) {
  base::MutexLock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk.Native(), timeout, [&]() REQUIRES(impl_->mu) { return impl_->sessions.size() > n; }))
    return nullptr;
  return impl_->sessions[n];
}

size_t WAServer::Sessions() const {
  base::MutexLock g(impl_->mu);
  return impl_->sessions.size();
}

size_t WAServer::Accepted() const {
  base::MutexLock g(impl_->mu);
  return impl_->accepted;
}

void WAServer::SetSilence(bool on) { impl_->silent = on; }

size_t WAServer::Stalled() const { return impl_->server->Stalled(); }

size_t WAServer::Held() const {
  base::MutexLock g(impl_->mu);
  return impl_->held;
}

// Repeats the query's id, by which the client matches the answer; a query without one gets an
// empty id. With no children the content stays unset.
Node ResultFor(const Node& iq, std::vector<Node> children) {
  auto id = iq.Attrs.find("id");
  Node n{"iq",
         {{"id", id != iq.Attrs.end() ? id->second : binary::Value("")},
          {"type", "result"},
          {"from", corvimbel::types::ServerJID()}},
         {}};
  if (!children.empty()) n.Content = std::move(children);
  return n;
}

// Built as a result and then given the type "error", so it carries the same id and sender.
Node ErrorFor(const Node& iq, int code, std::string text) {
  Node n = ResultFor(iq, {Node{"error", {{"code", std::to_string(code)}, {"text", std::move(text)}}, {}}});
  n.Attrs["type"] = "error";
  return n;
}

}  // namespace velqor::testing::fakewa
