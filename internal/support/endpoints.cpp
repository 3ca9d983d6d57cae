/*
 * Turns support requests into client calls, and their results into JSON replies or a file
 * download. The handlers share one order: a null client answers 501, path ids are checked, a
 * posted form is read, and the client is called last, so a request refused earlier never reaches
 * it. Failed calls pass through supportFailure, which picks the HTTP status. AddRoutes binds the
 * handlers to their paths, and its closures share ownership of the client. The handlers keep no
 * state of their own between requests.
 */
#include "internal/support/endpoints.h"

#include <nlohmann/json.hpp>

#include "internal/api/reply.h"
#include "internal/api/routes.h"

namespace velqor::support {

namespace {

using nlohmann::ordered_json;

Reply Failure(int status, std::string_view code, std::string_view message) {
  ordered_json o;
  o["code"] = code;
  o["message"] = message;
  o["success"] = false;
  return {status, std::move(o)};
}

Reply NoSupport() { return Failure(501, "not_available", "Support is not available in this build."); }
Reply NoSuchRequest() { return Failure(404, "not_found", "No such request."); }

}  // namespace

// ordered_json keeps members in the order they are first assigned, so the order of these lines,
// here and in the two functions below, is the order a reader of the API sees.
ordered_json FileInfoValue(const SupportFileInfo& f) {
  ordered_json o;
  o["id"] = f.ID;
  o["name"] = f.Name;
  o["mime"] = f.Mime;
  o["size"] = f.Size;
  return o;
}

ordered_json MessageValue(const SupportMessage& m) {
  ordered_json o;
  o["id"] = m.ID;
  o["kind"] = m.Kind;
  o["author"] = m.Author;
  o["at"] = m.At;
  o["body"] = m.Body;
  o["via"] = m.Via;
  // Set to an array before the loop, so that a message without files sends [] and not null.
  o["files"] = ordered_json::array();
  for (const auto& f : m.Files) o["files"].push_back(FileInfoValue(f));
  return o;
}

ordered_json TicketValue(const SupportTicket& t) {
  ordered_json o;
  o["id"] = t.ID;
  o["kind"] = t.Kind;
  o["what"] = t.What;
  o["status"] = t.Status;
  o["can_reply"] = t.CanReply;
  o["created_at"] = t.CreatedAt;
  o["updated_at"] = t.UpdatedAt;
  o["source"] = t.Source;
  o["last_from"] = t.LastFrom;
  o["unread"] = t.Unread;
  o["preview"] = t.Preview;
  return o;
}

// Reads the digits by hand so that the whole text must be a number: "+12" gives 12 and "007" gives
// 7, while "", "+", "12a" and " 12" give nothing.
std::optional<int64_t> ticketID(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    int d = s[i] - '0';
    // Tests before multiplying, since signed overflow is undefined. With v at 922337203685477580 a
    // next digit of 7 is accepted and gives exactly INT64_MAX; a next digit of 8 lowers the bound
    // to 922337203685477579 and is refused.
    if (v > (INT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // A minus sign is parsed and then refused here whatever follows it, so "-5" and "-0" both give
  // nothing, as does "0".
  if (neg || v <= 0) return std::nullopt;
  return v;
}

// A support error of a kind not listed below keeps 502 but still sends its own kind and message;
// the fixed text is for errors that are not support errors at all.
Reply supportFailure(const base::Error& err) {
  const SupportError* e = AsSupportError(err);
  if (!e) return Failure(502, "server", "Support could not be reached. Try again later.");
  int status = 502;
  if (e->Kind == kClosed)
    status = 409;
  else if (e->Kind == kRateLimited)
    status = 429;
  else if (e->Kind == kOffline)
    status = 503;
  else if (e->Kind == kNotFound)
    status = 404;
  else if (e->Kind == kInvalid)
    status = 400;
  return Failure(status, e->Kind, e->Msg);
}

Reply supportList(SupportClient* c, const base::Context& ctx) {
  if (!c) return NoSupport();
  auto r = c->SupportList(ctx);
  if (!r) return supportFailure(r.error());
  ordered_json o;
  o["success"] = true;
  o["tickets"] = ordered_json::array();
  for (const auto& t : r->first) o["tickets"].push_back(TicketValue(t));
  // The client's result is a pair: the tickets, then the unread count.
  o["unread"] = r->second;
  return {200, std::move(o)};
}

Reply supportGet(SupportClient* c, const base::Context& ctx, std::string_view id) {
  if (!c) return NoSupport();
  auto tid = ticketID(id);
  // An unusable id is answered here as a 404, without a call to the client.
  if (!tid) return NoSuchRequest();
  auto r = c->SupportGet(ctx, *tid);
  if (!r) return supportFailure(r.error());
  ordered_json o;
  o["success"] = true;
  o["ticket"] = TicketValue(r->Ticket);
  o["messages"] = ordered_json::array();
  for (const auto& m : r->Messages) o["messages"].push_back(MessageValue(m));
  o["unread"] = r->Unread;
  // Members of an open reply come out in alphabetical order.
  ordered_json sorted;
  // The list must name each member set on o: one left out would not be sent, and a name that o
  // lacks would be added as null.
  for (const char* k : {"messages", "success", "ticket", "unread"}) sorted[k] = std::move(o[k]);
  return {200, std::move(sorted)};
}

Reply supportNew(SupportClient* c, const base::Context& ctx, const RequestBody& body) {
  if (!c) return NoSupport();
  auto form = supportForm(body);
  if (auto* f = std::get_if<FormFailure>(&form)) return Failure(f->status, "invalid", f->message);
  // msg refers into form, which stays in scope across the client call; the temporary files behind
  // msg.Uploads therefore still exist while the client opens them.
  const Form& msg = std::get<Form>(form);
  auto r = c->SupportNew(ctx, msg.Topic, msg.Body, msg.Uploads);
  if (!r) return supportFailure(r.error());
  ordered_json o;
  o["id"] = *r;
  o["success"] = true;
  return {200, std::move(o)};
}

// The id is checked before the body is read, so a bad id costs no upload. Only the body and files
// are passed on; a topic in the form is not used.
Reply supportReply(SupportClient* c, const base::Context& ctx, std::string_view id, const RequestBody& body) {
  if (!c) return NoSupport();
  auto tid = ticketID(id);
  if (!tid) return NoSuchRequest();
  auto form = supportForm(body);
  if (auto* f = std::get_if<FormFailure>(&form)) return Failure(f->status, "invalid", f->message);
  const Form& msg = std::get<Form>(form);
  auto r = c->SupportReply(ctx, *tid, msg.Body, msg.Uploads);
  if (!r) return supportFailure(r.error());
  ordered_json o;
  o["success"] = true;
  return {200, std::move(o)};
}

std::variant<Reply, Download> supportFile(SupportClient* c, const base::Context& ctx, std::string_view id,
                                          std::string_view fid) {
  if (!c) return NoSupport();
  auto tid = ticketID(id);
  if (!tid) return NoSuchRequest();
  auto f = ticketID(fid);
  if (!f) return NoSuchRequest();
  auto r = c->SupportFile(ctx, *tid, *f);
  if (!r) return supportFailure(r.error());
  // The name is only viewed while the bytes are moved, which avoids a second copy of the
  // attachment.
  return sendDownload(r->first, std::move(r->second));
}

void writeDownload(api::Response& res, const Download& d) {
  res.status = d.status;
  for (const auto& [k, v] : d.headers) res.Set(k, v);
  res.body = d.body;
}

void AddRoutes(api::Routes& routes, const std::shared_ptr<SupportClient>& c) {
  // 16 << 20 is 16777216 bytes, so three files of 5 MB fit with room left for the text and the
  // multipart framing.
  constexpr int64_t kFormLimit = 16 << 20;
  // The spill folder is read once, when the routes are added; without a client it is empty. The
  // returned RequestBody holds a reference to req, so it must be used up before the request ends.
  auto formOf = [spill = c ? c->options().SpillDir : std::string()](api::Request& req) -> RequestBody {
    return {req.Header("Content-Type"),
            [&req](const std::function<bool(std::string_view)>& sink) { return req.ReadBody(sink); },
            [](const base::Error& e) { return e.Is(api::ErrBodyTooLarge); }, spill};
  };
  auto reply = [](api::Response& res, const Reply& a) { api::writeJSON(res, a.status, a.body); };
  routes.Add("GET", "/api/support",
             [c, reply](api::Request& q, api::Response& s) { reply(s, supportList(c.get(), q.ctx)); });
  routes.Add(
      "POST", "/api/support",
      [c, reply, formOf](api::Request& q, api::Response& s) { reply(s, supportNew(c.get(), q.ctx, formOf(q))); },
      kFormLimit);
  routes.Add("GET", "/api/support/{id}",
             [c, reply](api::Request& q, api::Response& s) { reply(s, supportGet(c.get(), q.ctx, q.Param("id"))); });
  routes.Add(
      "POST", "/api/support/{id}/reply",
      [c, reply, formOf](api::Request& q, api::Response& s) {
        reply(s, supportReply(c.get(), q.ctx, q.Param("id"), formOf(q)));
      },
      kFormLimit);
  routes.Add("GET", "/api/support/{id}/file/{fid}", [c, reply](api::Request& q, api::Response& s) {
    auto r = supportFile(c.get(), q.ctx, q.Param("id"), q.Param("fid"));
    // The failure reply ends the handler here, so the variant holds a Download on the next line.
    if (auto* f = std::get_if<Reply>(&r)) return reply(s, *f);
    writeDownload(s, std::get<Download>(r));
  });
}

}  // namespace velqor::support
