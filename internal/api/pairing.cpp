// Linking a WhatsApp number: start pairing, the pairing code once or as a stream of
// server-sent events, reconnect, log out and reset. The work is the WhatsApp
// adapter's; these handlers check the number and report.
#include <chrono>
#include <memory>

#include "internal/api/reply.h"
#include "internal/api/server.h"
#include "internal/store/store.h"
#include "internal/wa/wa.h"

namespace velqor::api {

namespace {

enum class Find { Any, Active };

// The common steps: the adapter must be there and the number must exist. Pairing and
// reconnecting need a number that is not archived; log-out and reset may still clean
// up an archived one.
bool Ready(Server& s, Request& req, Response& res, Find find) {
  if (!s.WA) {
    notAvailable(res, kNoWhatsApp);
    return false;
  }
  if (!s.Store) {
    serverError(res, base::Error("no database"));
    return false;
  }
  const std::string id = req.Param("id");
  auto p = find == Find::Active ? s.Store->ActiveProfile(req.ctx, id) : s.Store->GetProfile(req.ctx, id);
  if (!p) {
    if (p.error().Is(store::ErrNotFound)) {
      writeErr(res, 404, "not_found", "profile not found");
    } else {
      serverError(res, p.error());
    }
    return false;
  }
  return true;
}

void Outcome(Response& res, const base::Status& st, const char* done) {
  if (!st) {
    if (st.error().Is(wa::ErrNotLinked)) {
      writeErr(res, 409, "profile_not_linked", "This WhatsApp number is not linked");
    } else {
      writeErr(res, 409, "conflict", st.error().What());
    }
    return;
  }
  writeJSON(res, 200, nlohmann::json{{"success", true}, {"message", done}});
}

std::string Event(const std::string& state, const std::string& code) {
  return "data: {\"state\":" + base::Quote(state) + ",\"qr\":" + base::Quote(code) + "}\n\n";
}

}  // namespace

void Server::pair(Request& req, Response& res) {
  if (!Ready(*this, req, res, Find::Active)) return;
  Outcome(res, WA->StartPairing(req.ctx, req.Param("id")), "Pairing started");
}

void Server::reconnect(Request& req, Response& res) {
  if (!Ready(*this, req, res, Find::Active)) return;
  Outcome(res, WA->Reconnect(req.ctx, req.Param("id")), "Reconnecting");
}

void Server::logout(Request& req, Response& res) {
  if (!Ready(*this, req, res, Find::Any)) return;
  Outcome(res, WA->Logout(req.ctx, req.Param("id")), "Logged out");
}

void Server::reset(Request& req, Response& res) {
  if (!Ready(*this, req, res, Find::Any)) return;
  Outcome(res, WA->Reset(req.ctx, req.Param("id")), "Session reset");
}

void Server::qr(Request& req, Response& res) {
  if (!Ready(*this, req, res, Find::Any)) return;
  auto [state, code] = WA->QR(req.Param("id"));
  writeJSON(res, 200, nlohmann::json{{"success", true}, {"qr", code}, {"state", state}});
}

void Server::qrStream(Request& req, Response& res) {
  if (!Ready(*this, req, res, Find::Any)) return;
  res.status = 200;
  res.Set("Content-Type", "text/event-stream");
  res.Set("Cache-Control", "no-cache");
  res.body.clear();
  std::shared_ptr<wa::Sessions> adapter = WA;
  std::string id = req.Param("id");
  base::Context ctx = req.ctx;
  base::Duration tick = Cfg.QRTick, life = Cfg.QRLifetime;
  res.stream = [adapter, id, ctx, tick, life](const std::function<bool(std::string_view)>& write) {
    auto deadline = std::chrono::steady_clock::now() + life;
    bool first = true;
    std::string last_state, last_code;
    while (true) {
      auto [state, code] = adapter->QR(id);
      if (first || state != last_state || code != last_code) {
        if (!write(Event(state, code))) return;
        first = false;
        last_state = state;
        last_code = code;
      }
      if (state == store::StateConnected) return;
      // Wait for the next look in short steps, so that a client that went away is
      // noticed (an empty write only checks the connection) without a long hold.
      auto next = std::chrono::steady_clock::now() + tick;
      while (true) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return;
        if (now >= next) break;
        auto step = std::min<base::Duration>({next - now, deadline - now, std::chrono::milliseconds(100)});
        if (!ctx.Sleep(step)) return;
        if (!write(std::string_view())) return;
      }
    }
  };
}

}  // namespace velqor::api
