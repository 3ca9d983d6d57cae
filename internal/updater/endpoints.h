// The local API's update routes, as functions of the request data: each answers the
// HTTP status and the JSON reply, given the updater (nullptr when the build has none)
// and the request's context; AddRoutes puts them on the API's routes. Included by the
// routes and the service only (it brings in nlohmann/json).
#pragma once

#include <memory>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "internal/api/json_reply.h"
#include "internal/updater/updater.h"

namespace velqor::api {
class Routes;
}

namespace velqor::updater {

using Reply = api::JSONReply;

// The status record as the reply member "updates", members in their fixed order.
nlohmann::ordered_json InfoValue(const Info& i);
// The settings object a client sends; nullopt when it is not one (wrong types).
std::optional<Config> configFromJSON(const nlohmann::json& body);

// GET /api/updates
Reply updatesStatus(Service* u, const base::Context& ctx);
// PUT /api/updates/config; body is the request body read as one JSON value (the
// API's decodeJSON), or its failure.
Reply putUpdatesConfig(Service* u, const base::Context& ctx, const base::Result<nlohmann::json>& body);
// POST /api/updates/check
Reply updatesCheck(Service* u, const base::Context& ctx);
// POST /api/updates/install
Reply updatesInstall(Service* u, const base::Context& ctx);

// The four routes over u (may be null).
void AddRoutes(api::Routes& routes, const std::shared_ptr<Service>& u);

}  // namespace velqor::updater
