// The local API's support routes, as functions of the request data: each answers the
// HTTP status and the JSON reply, or, for an attachment, the whole download, given the
// support client (nullptr when the build has none), the request's context and the
// path parameters as received; AddRoutes puts them on the API's routes. Included by
// the routes and the service only (it brings in nlohmann/json).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "internal/api/json_reply.h"
#include "internal/support/download.h"
#include "internal/support/form.h"
#include "internal/support/support.h"

namespace velqor::api {
class Response;
class Routes;
}  // namespace velqor::api

namespace velqor::support {

using Reply = api::JSONReply;

// The records as the API sends them, members in their fixed order.
nlohmann::ordered_json TicketValue(const SupportTicket& t);
nlohmann::ordered_json MessageValue(const SupportMessage& m);
nlohmann::ordered_json FileInfoValue(const SupportFileInfo& f);

// A ticket or file id from the path: a signed decimal above zero.
std::optional<int64_t> ticketID(std::string_view param);
// A failed client call: the kind's status, code = kind, message = Msg; any other
// error 502 "server" "Support could not be reached. Try again later.".
Reply supportFailure(const base::Error& err);

// GET /api/support
Reply supportList(SupportClient* c, const base::Context& ctx);
// GET /api/support/{id}
Reply supportGet(SupportClient* c, const base::Context& ctx, std::string_view id);
// POST /api/support
Reply supportNew(SupportClient* c, const base::Context& ctx, const RequestBody& body);
// POST /api/support/{id}/reply
Reply supportReply(SupportClient* c, const base::Context& ctx, std::string_view id, const RequestBody& body);
// GET /api/support/{id}/file/{fid}: the download, or the failure reply.
std::variant<Reply, Download> supportFile(SupportClient* c, const base::Context& ctx, std::string_view id,
                                          std::string_view fid);

// The five routes over c (may be null); a new ticket or a reply may bring up to 16 MiB.
void AddRoutes(api::Routes& routes, const std::shared_ptr<SupportClient>& c);
// Writes the download as the answer.
void writeDownload(api::Response& res, const Download& d);

}  // namespace velqor::support
