// Linking a WhatsApp number: start pairing, the pairing code once or as a stream of
// server-sent events, reconnect, log out and reset. The work is the WhatsApp
// adapter's; these handlers check the number and report.
#include "internal/wa/endpoints.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "internal/api/reply.h"
#include "internal/api/routes.h"
#include "internal/store/store.h"
#include "internal/wa/sessions.h"
#include "internal/wa/wa.h"

namespace velqor::wa {

namespace {

enum class Find { Any, Active };

// The common steps: the adapter must be there and the number must exist. Pairing and
// reconnecting need a number that is not archived; log-out and reset may still clean
// up an archived one.
bool Ready(const RouteOptions& o, api::Request& req, api::Response& res, Find find) {
  if (!o.WA) {
    api::notAvailable(res, api::kNoWhatsApp);
    return false;
  }
  if (!o.DB) {
    api::serverError(res, base::Error("no database"));
    return false;
  }
  const std::string id = req.Param("id");
  auto p = find == Find::Active ? o.DB->ActiveProfile(req.ctx, id) : o.DB->GetProfile(req.ctx, id);
  if (!p) {
    if (p.error().Is(store::ErrNotFound)) {
      api::writeErr(res, 404, "not_found", "profile not found");
    } else {
      api::serverError(res, p.error());
    }
    return false;
  }
  return true;
}

void Outcome(api::Response& res, const base::Status& st, const char* done) {
  if (!st) {
    if (st.error().Is(ErrNotLinked)) {
      api::writeErr(res, 409, "profile_not_linked", "This WhatsApp number is not linked");
    } else {
      api::writeErr(res, 409, "conflict", st.error().What());
    }
    return;
  }
  api::writeJSON(res, 200, nlohmann::json{{"success", true}, {"message", done}});
}

std::string Event(const std::string& state, const std::string& code) {
  return "data: {\"state\":" + base::Quote(state) + ",\"qr\":" + base::Quote(code) + "}\n\n";
}

void pair(const RouteOptions& o, api::Request& req, api::Response& res) {
  if (!Ready(o, req, res, Find::Active)) return;
  Outcome(res, o.WA->StartPairing(req.ctx, req.Param("id")), "Pairing started");
}

void reconnect(const RouteOptions& o, api::Request& req, api::Response& res) {
  if (!Ready(o, req, res, Find::Active)) return;
  Outcome(res, o.WA->Reconnect(req.ctx, req.Param("id")), "Reconnecting");
}

void logout(const RouteOptions& o, api::Request& req, api::Response& res) {
  if (!Ready(o, req, res, Find::Any)) return;
  Outcome(res, o.WA->Logout(req.ctx, req.Param("id")), "Logged out");
}

void reset(const RouteOptions& o, api::Request& req, api::Response& res) {
  if (!Ready(o, req, res, Find::Any)) return;
  Outcome(res, o.WA->Reset(req.ctx, req.Param("id")), "Session reset");
}

void qr(const RouteOptions& o, api::Request& req, api::Response& res) {
  if (!Ready(o, req, res, Find::Any)) return;
  auto [state, code] = o.WA->QR(req.Param("id"));
  api::writeJSON(res, 200, nlohmann::json{{"success", true}, {"qr", code}, {"state", state}});
}

void qrStream(const RouteOptions& o, api::Request& req, api::Response& res) {
  if (!Ready(o, req, res, Find::Any)) return;
  res.status = 200;
  res.Set("Content-Type", "text/event-stream");
  res.Set("Cache-Control", "no-cache");
  res.body.clear();
  std::shared_ptr<Sessions> adapter = o.WA;
  std::string id = req.Param("id");
  base::Context ctx = req.ctx;
  base::Duration tick = o.QRTick, life = o.QRLifetime;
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

}  // namespace

void AddRoutes(api::Routes& routes, RouteOptions o) {
  auto opts = std::make_shared<const RouteOptions>(std::move(o));
  auto add = [&routes, &opts](const char* method, const char* pattern, auto h) {
    api::AddWith(routes, opts, method, pattern, h);
  };
  add("POST", "/api/profiles/{id}/whatsapp/pair", pair);
  add("GET", "/api/profiles/{id}/whatsapp/qr", qr);
  add("GET", "/api/profiles/{id}/whatsapp/qr/stream", qrStream);
  add("POST", "/api/profiles/{id}/whatsapp/reconnect", reconnect);
  add("POST", "/api/profiles/{id}/whatsapp/logout", logout);
  add("POST", "/api/profiles/{id}/whatsapp/reset", reset);
}

}  // namespace velqor::wa
