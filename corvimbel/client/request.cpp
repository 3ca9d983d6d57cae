/*
 * Sends "iq" requests and pairs each answer with its caller through the request id. A waiter, a
 * channel with room for one node, is registered under the id before the frame is written, and the
 * receiving side takes it out of the map to deliver the answer. When a connection ends, the
 * waiters can be handed the node that ended it in place of an answer. SendIQ recognises that node
 * and, unless told not to, resends the same bytes once after a reconnect. The waiter map is shared
 * between threads and guarded by its own lock.
 */
#include <fmt/format.h>

#include "corvimbel/binary/codec.h"
#include "corvimbel/client/connect.h"
#include "corvimbel/client/internal.h"

namespace corvimbel {

namespace {

bool EndsConnection(const binary::Node& n) { return n.Tag == StreamEndTag || n.Tag == "stream:error"; }

// Without an "error" child the code and text keep their defaults, and RawNode still shows what
// arrived.
IQError ParseIQError(const binary::Node& node) {
  IQError e;
  e.RawNode = node;
  auto [child, ok] = node.GetOptionalChildByTag("error");
  if (ok) {
    e.ErrorNode = child;
    auto ag = child.AttrGetter();
    e.Code = static_cast<int>(ag.OptionalInt("code"));
    e.Text = ag.OptionalString("text");
  }
  return e;
}

}  // namespace

bool IsAuthErrorDisconnect(const binary::Node& node) {
  if (node.Tag != "stream:error") return false;
  auto ag = node.AttrGetter();
  std::string code = ag.OptionalString("code");
  auto [conflict, ok] = node.GetOptionalChildByTag("conflict");
  // A "conflict" child decides the type when there is one, even if it carries none; the attribute
  // on the stream error itself counts only without that child.
  std::string type = ok ? conflict.AttrGetter().OptionalString("type") : ag.OptionalString("type");
  return code == "401" || type == "replaced" || type == "device_removed";
}

// fetch_add returns the value before the increment, so a counter at 4 gives suffix 5. Being
// atomic, it gives concurrent callers different ids.
std::string Transport::GenerateRequestID() { return unique_id_ + std::to_string(id_counter_.fetch_add(1) + 1); }

Transport::Waiter Transport::WaitResponse(const std::string& id) {
  // With room for one node, an answer can be stored before the caller has begun to receive.
  auto ch = std::make_shared<base::Chan<binary::Node>>(1);
  base::MutexLock g(response_waiters_lock_);
  // A second waiter under the same id replaces the first, which then gets no answer, so ids in
  // flight must be unique.
  response_waiters_[id] = ch;
  return ch;
}

void Transport::CancelResponse(const std::string& id, const Waiter& ch) {
  {
    base::MutexLock g(response_waiters_lock_);
    auto it = response_waiters_.find(id);
    // The channel is compared as well as the id because a retry registers a new waiter under the
    // same id, and that one must not be removed by the holder of the old one.
    if (it != response_waiters_.end() && it->second == ch) response_waiters_.erase(it);
  }
  ch->Close();
}

// A false result means nobody was waiting for this node, so the caller is free to treat it some
// other way.
bool Transport::ReceiveResponse(const base::Context& ctx, const binary::Node& node) {
  if (node.Tag != "iq" && node.Tag != "ack") return false;
  auto it = node.Attrs.find("id");
  if (it == node.Attrs.end() || !it->second.AsString()) return false;
  Waiter ch;
  {
    base::MutexLock g(response_waiters_lock_);
    auto w = response_waiters_.find(*it->second.AsString());
    if (w == response_waiters_.end()) return false;
    // The waiter is taken out under the lock, so a second node with the same id finds none. The
    // send follows after the lock is released, so it cannot hold up other requests.
    ch = std::move(w->second);
    response_waiters_.erase(w);
  }
  (void)ch->Send(node, ctx);
  return true;
}

void Transport::clearResponseWaiters(const binary::Node& node) {
  base::MutexLock g(response_waiters_lock_);
  // TrySend does not wait for room, which matters because the lock is held through the whole loop.
  // SendIQ takes the node for a lost connection only if it is a stream end or a "stream:error".
  for (auto& [id, ch] : response_waiters_) (void)ch->TrySend(node);
  response_waiters_.clear();
}

// The query is taken by reference so that a generated id is written back; SendIQ needs it for the
// retry.
base::Result<Transport::SentIQ> Transport::SendIQAsync(const base::Context& ctx, IqRequest& query) {
  if (query.ID.empty()) query.ID = GenerateRequestID();
  // Registering must come before sending, or a fast answer could arrive while no waiter exists.
  auto ch = WaitResponse(query.ID);
  binary::Attrs attrs{{"id", query.ID}, {"xmlns", query.Namespace}, {"type", query.Type}};
  if (!query.SMaxID.empty()) attrs["smax_id"] = query.SMaxID;
  if (!query.To.IsZero()) attrs["to"] = query.To;
  if (!query.Target.IsZero()) attrs["target"] = query.Target;
  auto data = SendNodeAndGetData(ctx, binary::Node{"iq", std::move(attrs), query.Content});
  if (!data) {
    CancelResponse(query.ID, ch);
    return base::Fail(data.error());
  }
  return SentIQ{ch, std::move(*data)};
}

base::Result<binary::Node> Transport::SendIQ(const base::Context& ctx, IqRequest query) {
  if (query.Timeout <= base::Duration::zero()) query.Timeout = DefaultRequestTimeout;
  auto sent = SendIQAsync(ctx, query);
  if (!sent) return base::Fail(sent.error());
  std::optional<binary::Node> resp;
  {
    auto [timer, cancel] = deps_.clock->After(base::Context::Background(), query.Timeout);
    // The wait ends on the answer, the timer or the caller's context, whichever comes first.
    AnyOf any(ctx, {timer});
    resp = sent->waiter->Recv(any.ctx());
    cancel();
  }
  if (!resp) {
    // An empty result has several causes; checking the caller's context first tells a cancelled
    // request from a timeout.
    if (ctx.Done()) return base::Fail(ctx.Err());
    return base::Fail(ErrIQTimedOut);
  }
  if (EndsConnection(*resp)) {
    if (query.NoRetry) return base::Fail(DisconnectedError{"info query", *resp}.AsError());
    // The retry gets the full timeout again, so with a 10 second timeout a call can take about 25
    // seconds: 10 for the first wait, 5 for the reconnect and 10 for the second.
    auto retried = RetryFrame(ctx, "info query", query.ID, *resp, query.Timeout, sent->data);
    if (!retried) return retried;
    resp = std::move(*retried);
  }
  auto type = resp->Attrs.find("type");
  std::string t = type != resp->Attrs.end() && type->second.AsString() ? *type->second.AsString() : "";
  if (resp->Tag == "iq" && t == "result") return std::move(*resp);
  if (resp->Tag == "iq" && t == "error") return base::Fail(ParseIQError(*resp).AsError());
  // Any other answer, such as an "ack" or an "iq" without a known type, is returned as an error
  // holding just the raw node.
  IQError unexpected;
  unexpected.RawNode = *resp;
  return base::Fail(unexpected.AsError());
}

base::Result<binary::Node> Transport::RetryFrame(const base::Context& ctx, const std::string& kind,
                                                 const std::string& id, const binary::Node& ended_by,
                                                 base::Duration timeout, const binary::Bytes& data) {
  // Reconnecting cannot help when the login was refused, replaced or removed, so this fails at
  // once instead of waiting.
  if (IsAuthErrorDisconnect(ended_by)) {
    deps_.log->Debugf(
        "{} ({}) was interrupted by websocket disconnection ({}), not retrying as it looks like an auth error", id,
        kind, ended_by.String());
    return base::Fail(DisconnectedError{kind, ended_by}.AsError());
  }
  deps_.log->Debugf("{} ({}) was interrupted by websocket disconnection ({}), waiting for reconnect to retry...", id,
                    kind, ended_by.String());
  if (!WaitForConnection(5s)) {
    deps_.log->Debugf("Websocket didn't reconnect within 5 seconds of failed {} ({})", kind, id);
    return base::Fail(DisconnectedError{kind, ended_by}.AsError());
  }
  // The socket is fetched again because the frame must go out on the new connection; it can be
  // gone already if that one dropped too.
  auto sock = CurrentSocket();
  if (!sock) return base::Fail(ErrNotConnected);
  // The frame still contains the old id, so the new waiter has to use the same one.
  auto ch = WaitResponse(id);
  if (auto st = sock->SendFrame(ctx, data); !st) {
    CancelResponse(id, ch);
    return base::Fail(st.error());
  }
  std::optional<binary::Node> resp;
  // A timeout of zero or less leaves only the caller's context to end the wait. SendIQ never
  // passes one, as it puts in the default first.
  if (timeout > base::Duration::zero()) {
    auto [timer, cancel] = deps_.clock->After(base::Context::Background(), timeout);
    AnyOf any(ctx, {timer});
    resp = ch->Recv(any.ctx());
    cancel();
  } else {
    resp = ch->Recv(ctx);
  }
  if (!resp) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    return base::Fail(ErrIQTimedOut);
  }
  // A second interruption is final, so a request is sent at most twice.
  if (!EndsConnection(*resp)) return std::move(*resp);
  deps_.log->Debugf("Retrying {} {} was interrupted by websocket disconnection ({}), not retrying anymore", kind, id,
                    resp->String());
  return base::Fail(DisconnectedError{kind + " (retry)", *resp}.AsError());
}

base::Result<binary::Bytes> Transport::SendNodeAndGetData(const base::Context& ctx, const binary::Node& node) {
  auto sock = CurrentSocket();
  if (!sock) return base::Fail(ErrNotConnected);
  auto data = binary::Marshal(node);
  if (!data) return base::Fail(data.error());
  // The level is checked first so that the node is turned into text only when it will be logged.
  if (deps_.send_log->Enabled(base::Level::Debug)) deps_.send_log->Debugf("{}", node.String());
  if (auto st = sock->SendFrame(ctx, *data); !st) return base::Fail(st.error());
  // The encoded bytes go back to the caller so that a retry can send the identical frame.
  return std::move(*data);
}

base::Status Transport::SendNode(const base::Context& ctx, const binary::Node& node) {
  auto r = SendNodeAndGetData(ctx, node);
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace corvimbel
