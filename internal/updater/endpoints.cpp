/*
 * Turns calls on the updater service into HTTP statuses with JSON bodies. A route's handler passes
 * the request's context to one answer function, which calls the service and wraps either its fresh
 * status record or its error text; the handler then writes that reply. The answer functions accept
 * a null service and check it first, so the routes can be registered even when there is no
 * updater.
 */
#include "internal/updater/endpoints.h"

#include <nlohmann/json.hpp>

#include "internal/api/reply.h"
#include "internal/api/routes.h"

namespace velqor::updater {

namespace {

Reply Failure(int status, std::string_view code, std::string_view message) {
  nlohmann::ordered_json o;
  o["code"] = code;
  o["message"] = message;
  o["success"] = false;
  return {status, std::move(o)};
}

Reply Success(const Info& info) {
  nlohmann::ordered_json o;
  o["success"] = true;
  o["updates"] = InfoValue(info);
  return {200, std::move(o)};
}

Reply NoUpdates() { return Failure(501, "not_available", "Updates are not available in this build"); }

}  // namespace

Reply updatesStatus(Service* u, const base::Context& ctx) {
  if (!u) return NoUpdates();
  return Success(u->Info(ctx));
}

// An unreadable body and a body with wrong types both leave cfg empty and get the same 400. A time
// that Save refuses is also a 400, but with Save's own message.
Reply putUpdatesConfig(Service* u, const base::Context& ctx, const base::Result<nlohmann::json>& body) {
  if (!u) return NoUpdates();
  std::optional<Config> cfg;
  if (body) cfg = configFromJSON(*body);
  if (!cfg) return Failure(400, "invalid_request", "The request is not valid JSON");
  if (auto r = u->Save(ctx, cfg->AutoInstall, cfg->InstallTime); !r) {
    return Failure(400, "invalid_request", r.error().What());
  }
  return Success(u->Info(ctx));
}

Reply updatesCheck(Service* u, const base::Context& ctx) {
  if (!u) return NoUpdates();
  auto [info, err] = u->Check(ctx);
  // The reply carries only the error here, but Check has already stored it, so a later status
  // request shows it too.
  if (err) return Failure(502, "update_check_failed", err.What());
  return Success(info);
}

Reply updatesInstall(Service* u, const base::Context& ctx) {
  if (!u) return NoUpdates();
  // Every refusal or failure of Install maps to 409, a failed download included; the message tells
  // them apart.
  if (auto r = u->Install(ctx); !r) return Failure(409, "update_blocked", r.error().What());
  return Success(u->Info(ctx));
}

void AddRoutes(api::Routes& routes, const std::shared_ptr<Service>& u) {
  auto add = [&](const char* method, const char* path, std::function<Reply(api::Request&)> answer) {
    // The handler outlives this call, so it owns the answer function by move. Each answer function
    // in turn holds a copy of the shared_ptr, which keeps the service alive as long as its route.
    routes.Add(method, path, [answer = std::move(answer)](api::Request& req, api::Response& res) {
      auto a = answer(req);
      api::writeJSON(res, a.status, a.body);
    });
  };
  add("GET", "/api/updates", [u](api::Request& q) { return updatesStatus(u.get(), q.ctx); });
  add("PUT", "/api/updates/config", [u](api::Request& q) {
    // The body is decoded only when there is a service. Without one the null value just fills the
    // parameter, and the reply is 501 whatever was sent.
    return putUpdatesConfig(u.get(), q.ctx, u ? api::decodeJSON(q) : base::Result<nlohmann::json>(nlohmann::json()));
  });
  add("POST", "/api/updates/check", [u](api::Request& q) { return updatesCheck(u.get(), q.ctx); });
  add("POST", "/api/updates/install", [u](api::Request& q) { return updatesInstall(u.get(), q.ctx); });
}

}  // namespace velqor::updater
