// The reminder endpoints of the local API, as functions of the request's data that
// return the HTTP status and the JSON answer; a null service answers 501
// "not_available". AddRoutes puts them on the API's routes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "internal/api/json_reply.h"
#include "internal/reminders/reminders.h"

namespace velqor::api {
class Routes;
}

namespace velqor::reminders {

using Answer = api::JSONReply;

// Reads the request body when the endpoint needs it (never for a null service).
using BodyFn = std::function<base::Result<std::string>()>;

// GET /api/reminders
Answer remindersStatus(Service* svc, const base::Context& ctx);
// PUT /api/reminders/config
Answer putRemindersConfig(Service* svc, const base::Context& ctx, const BodyFn& body);
// POST /api/reminders/test-tally
Answer remindersTestTally(Service* svc, const base::Context& ctx, const BodyFn& body);
// POST /api/reminders/preview
Answer remindersPreview(Service* svc, const base::Context& ctx);
// POST /api/reminders/run
Answer remindersRun(Service* svc, const base::Context& ctx, const BodyFn& body);
// GET /api/reminders/history
Answer remindersHistory(Service* svc, const base::Context& ctx);
// POST /api/reminders/cancel-queue; now is the server's current time.
Answer remindersCancel(Service* svc, const base::Context& ctx, base::Time now);

// 502 "tally_unavailable" for a TallyPrime failure, else 409 "reminders_blocked".
Answer tallyProblem(const base::Error& err);

// The seven routes over svc (may be null); the cancel takes the server's time.
void AddRoutes(api::Routes& routes, const std::shared_ptr<Service>& svc);

}  // namespace velqor::reminders
