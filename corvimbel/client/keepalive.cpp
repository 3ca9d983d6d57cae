// The keep-alive loop: pings at a random interval, the events of failed and restored
// pings, and the forced reconnect.
#include "corvimbel/client/keepalive.h"

#include <optional>

#include "base/rand.h"
#include "corvimbel/events/events.h"

namespace corvimbel {

namespace {

constexpr int64_t KeepAliveIntervalMinMs = 20'000;
constexpr int64_t KeepAliveIntervalSpreadMs = 10'000;
constexpr base::Duration KeepAliveResponseDeadline = 10s;
constexpr base::Duration KeepAliveMaxFailTime = 180s;

}  // namespace

KeepAlive::KeepAlive(Deps deps) : deps_(std::move(deps)) {}

void KeepAlive::Run(const base::Context& socket_ctx) {
  const ClientOptions& opts = *deps_.opts;
  // The start of the loop counts as a success, so the time without an answer has a beginning even
  // if no ping is ever answered.
  base::Time last_success = deps_.clock->Now();
  int failures = 0;
  while (true) {
    // A value of 5000 gives a pause of 25 s, and 0 gives the shortest, 20 s.
    int64_t spread = opts.Rand ? opts.Rand(KeepAliveIntervalSpreadMs) : base::RandInt(KeepAliveIntervalSpreadMs);
    {
      auto [timer, cancel] = deps_.clock->After(socket_ctx, std::chrono::milliseconds(KeepAliveIntervalMinMs + spread));
      timer.WaitDone();
      cancel();
    }
    // The wait ends either when the time is up or when the socket closes; only this check tells
    // the two apart.
    if (socket_ctx.Done()) return;
    auto [ok, go_on] = ping(socket_ctx);
    if (!go_on) return;
    if (ok) {
      if (failures > 0) {
        failures = 0;
        deps_.dispatch(events::KeepAliveRestored{});
      }
      last_success = deps_.clock->Now();
      continue;
    }
    failures++;
    deps_.dispatch(events::KeepAliveTimeout{failures, last_success});
    // The comparison is strict: failing for exactly 180 s does not yet force a reconnect. The loop
    // itself goes on until the socket's context ends.
    if (opts.EnableAutoReconnect && deps_.clock->Now() - last_success > KeepAliveMaxFailTime) {
      deps_.log->Debugf("Forcing reconnect due to keepalive failure");
      deps_.reset_connection();
    }
  }
}

std::pair<bool, bool> KeepAlive::ping(const base::Context& socket_ctx) {
  IqRequest q;
  q.Namespace = "w:p";
  q.Type = "get";
  q.To = types::ServerJID();
  q.NoRetry = true;
  auto waiter = deps_.send_async(socket_ctx, q);
  // Checked before the send error, so that a closed socket is not logged or counted as a failed
  // ping.
  if (socket_ctx.Done()) {
    if (waiter) deps_.cancel_response(q.ID, *waiter);
    return {false, false};
  }
  if (!waiter) {
    deps_.log->Warnf("Failed to send keepalive: {}", waiter.error().What());
    return {false, true};
  }
  // The timer does not depend on the socket's context; the two are joined below, so either one
  // ends the wait.
  auto [timer, cancel] = deps_.clock->After(base::Context::Background(), KeepAliveResponseDeadline);
  std::optional<binary::Node> resp;
  {
    AnyOf any(timer, {socket_ctx});
    resp = (*waiter)->Recv(any.ctx());
  }
  cancel();
  if (resp) return {true, true};
  // Without this the request would stay registered after its wait has ended.
  deps_.cancel_response(q.ID, *waiter);
  if (socket_ctx.Done()) return {false, false};
  deps_.log->Warnf("Keepalive timed out");
  return {false, true};
}

}  // namespace corvimbel
