// The drop folder's API endpoints, as functions of the request data that give the
// HTTP status and the JSON answer, and AddRoutes, which puts them on the API's routes:
//   GET  /api/drop               -> DropStatus
//   PUT  /api/settings/drop-folder -> PutDropSettings (body at most 1 MiB)
//   POST /api/drop/scan          -> DropScan
// Each takes the request's context and the server's drop service (null when the
// build has none: 501 "not_available").
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "internal/api/json_reply.h"

namespace velqor::api {
class Routes;
}

namespace velqor::drop {

class Service;

// Keys in alphabetical order; failures are {"code","message","success":false}.
using Answer = api::JSONReply;

Answer DropStatus(const base::Context& ctx, Service* svc);
Answer PutDropSettings(const base::Context& ctx, Service* svc, std::string_view body);
Answer DropScan(const base::Context& ctx, Service* svc);

// The three routes over svc (may be null).
void AddRoutes(api::Routes& routes, const std::shared_ptr<Service>& svc);

}  // namespace velqor::drop
