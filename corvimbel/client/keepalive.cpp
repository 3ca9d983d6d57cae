// Keep-alive: a ping every 20 to 30 seconds while the socket is open, and a forced
// reconnect when no ping has succeeded for three minutes.
#include "base/rand.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/types/events/events.h"

namespace corvimbel {

namespace {

constexpr int64_t KeepAliveIntervalMinMs = 20'000;
constexpr int64_t KeepAliveIntervalSpreadMs = 10'000;
constexpr base::Duration KeepAliveResponseDeadline = 10s;
constexpr base::Duration KeepAliveMaxFailTime = 180s;

}  // namespace

void Client::keepAliveLoop(const base::Context& ctx, const base::Context& socket_ctx) {
  base::Time last_success = clock_->Now();
  int failures = 0;
  while (true) {
    int64_t spread = opts_.Rand ? opts_.Rand(KeepAliveIntervalSpreadMs) : base::RandInt(KeepAliveIntervalSpreadMs);
    {
      auto [timer, cancel] = clock_->After(socket_ctx, std::chrono::milliseconds(KeepAliveIntervalMinMs + spread));
      timer.WaitDone();
      cancel();
    }
    if (socket_ctx.Done()) return;
    auto [ok, go_on] = sendKeepAlive(socket_ctx);
    if (!go_on) return;
    if (ok) {
      if (failures > 0) {
        failures = 0;
        goDispatch(events::KeepAliveRestored{});
      }
      last_success = clock_->Now();
      continue;
    }
    failures++;
    goDispatch(events::KeepAliveTimeout{failures, last_success});
    if (opts_.EnableAutoReconnect && clock_->Now() - last_success > KeepAliveMaxFailTime) {
      log_->Debugf("Forcing reconnect due to keepalive failure");
      ResetConnection();
    }
  }
}

std::pair<bool, bool> Client::sendKeepAlive(const base::Context& socket_ctx) {
  IqRequest q;
  q.Namespace = "w:p";
  q.Type = "get";
  q.To = types::ServerJID();
  q.NoRetry = true;
  auto sent = SendIQAsyncAndGetData(socket_ctx, q);
  if (socket_ctx.Done()) {
    if (sent) cancelResponse(q.ID, sent->Waiter);
    return {false, false};
  }
  if (!sent) {
    log_->Warnf("Failed to send keepalive: {}", sent.error().What());
    return {false, true};
  }
  auto [timer, cancel] = clock_->After(base::Context::Background(), KeepAliveResponseDeadline);
  std::optional<binary::Node> resp;
  {
    AnyOf any(timer, {socket_ctx});
    resp = sent->Waiter->Recv(any.ctx());
  }
  cancel();
  if (resp) return {true, true};
  cancelResponse(q.ID, sent->Waiter);
  if (socket_ctx.Done()) return {false, false};
  log_->Warnf("Keepalive timed out");
  return {false, true};
}

}  // namespace corvimbel
