/*
 * Turns the reminder requests of the local API into calls on the Service and its Store, and their
 * outcomes into a status with a JSON body. Each endpoint checks for a null service first, then
 * reads its input, makes the call and builds the answer. Failures go through Err, so they share
 * one shape with "success" false. AddRoutes binds the endpoints to paths and supplies the
 * request's context, a delayed body reader and the clock.
 */
#include "internal/reminders/endpoints.h"

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "internal/api/reply.h"
#include "internal/api/routes.h"
#include "internal/reminders/internal.h"

namespace velqor::reminders {

namespace {

using ojson = nlohmann::ordered_json;

Answer Err(int status, std::string_view code, std::string_view message) {
  // An ordered_json writes its members in the order they are assigned, so moving these lines
  // changes the reply text.
  ojson b;
  b["code"] = code;
  b["message"] = message;
  b["success"] = false;
  return {status, std::move(b)};
}

// Used for store failures; the store's own error text is not passed to the client.
Answer Internal() { return Err(500, "internal", "internal error"); }
Answer NotAvailable() { return Err(501, "not_available", "Payment reminders are not available in this build"); }

// The first JSON value of the body; anything after it is not read.
std::optional<ojson> FirstValue(const BodyFn& body) {
  // A missing reader, a failed read and malformed text all give nullopt, and the caller decides
  // what that means: the config and test endpoints answer 400, while a run goes on without named
  // parties.
  if (!body) return std::nullopt;
  auto text = body();
  if (!text) return std::nullopt;
  // Stream extraction stops after one value, whereas json::parse would reject trailing text:
  // {"port":9000} x still yields the object.
  std::istringstream in(*text);
  try {
    ojson j;
    in >> j;
    return j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The state shared by the status and config routes; members in alphabetical order.
Answer State(Service& s, const base::Context& ctx) {
  // These are three separate calls with no lock held across them, so a change in between can show
  // in one part and not in another.
  ojson b;
  b["config"] = ToJSON(s.Config(ctx));
  b["sender_problem"] = s.SenderProblem(ctx);
  b["status"] = ToJSON(s.Status(ctx));
  b["success"] = true;
  return {200, std::move(b)};
}

}  // namespace

Answer tallyProblem(const base::Error& err) {
  // The error's type picks the status, so a TallyPrime failure must arrive here still as a
  // tally::Error to get the 502.
  if (const auto* t = err.As<tally::Error>()) return Err(502, "tally_unavailable", t->Msg);
  return Err(409, "reminders_blocked", err.What());
}

Answer remindersStatus(Service* svc, const base::Context& ctx) {
  if (!svc) return NotAvailable();
  return State(*svc, ctx);
}

Answer putRemindersConfig(Service* svc, const base::Context& ctx, const BodyFn& body) {
  if (!svc) return NotAvailable();
  auto j = FirstValue(body);
  // Decoding starts from the zero record, not the stored settings, so a member the body leaves out
  // reaches Save as false, 0 or empty.
  Config c;
  if (!j || !FromJSON(*j, c, true)) return Err(400, "invalid_request", "The request is not valid JSON");
  if (auto st = svc->Save(ctx, c); !st) return Err(400, "invalid_request", st.error().What());
  return State(*svc, ctx);
}

Answer remindersTestTally(Service* svc, const base::Context& ctx, const BodyFn& body) {
  if (!svc) return NotAvailable();
  auto bad = [] { return Err(400, "invalid_request", "Give the TallyPrime host and a port between 1 and 65535"); };
  auto j = FirstValue(body);
  // A JSON null passes here like an empty object, but the port then stays 0 and the range check
  // below refuses it.
  if (!j || !(j->is_object() || j->is_null())) return bad();
  std::string host;
  int64_t port = 0;
  if (j->is_object()) {
    // Keys match without regard to ASCII case, so every member is visited and the last match wins;
    // a null leaves the earlier value, as in {"port":9000,"PORT":null}, which gives 9000.
    for (auto it = j->begin(); it != j->end(); ++it) {
      const auto& v = it.value();
      if (v.is_null()) continue;
      if (base::EqualFoldASCII(it.key(), "host")) {
        if (!v.is_string()) return bad();
        host = v.get<std::string>();
      } else if (base::EqualFoldASCII(it.key(), "port")) {
        // A fraction such as 9000.0 is refused, not rounded. Large unsigned values are stopped
        // before the signed conversion; negative ones wait for the range check after the loop.
        if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > 65535)) return bad();
        port = v.get<int64_t>();
      }
    }
  }
  // Also catches a port that was never given, and ensures that the cast to int below cannot lose
  // anything.
  if (port < 1 || port > 65535) return bad();
  auto src = svc->Dial(std::string(base::TrimASCIISpace(host)), static_cast<int>(port));
  auto cos = src->Companies(ctx);
  if (!cos) return tallyProblem(cos.error());
  // Starting from an explicit array makes an empty list come out as [] and not null.
  ojson list = ojson::array();
  for (const auto& c : *cos) {
    ojson o;
    o["guid"] = c.GUID;
    o["name"] = c.Name;
    list.push_back(std::move(o));
  }
  ojson b;
  b["companies"] = std::move(list);
  b["success"] = true;
  return {200, std::move(b)};
}

Answer remindersPreview(Service* svc, const base::Context& ctx) {
  if (!svc) return NotAvailable();
  auto p = svc->Plan(ctx);
  if (!p) return tallyProblem(p.error());
  ojson b;
  b["plan"] = ToJSON(*p);
  b["success"] = true;
  return {200, std::move(b)};
}

Answer remindersRun(Service* svc, const base::Context& ctx, const BodyFn& body) {
  if (!svc) return NotAvailable();
  std::vector<std::string> parties;
  // An unreadable body is no error here: the list stays empty, which asks Send for its automatic
  // selection.
  if (auto j = FirstValue(body); j && j->is_object()) {
    for (auto it = j->begin(); it != j->end(); ++it) {
      if (!base::EqualFoldASCII(it.key(), "parties") || !it.value().is_array()) continue;
      std::vector<std::string> names;
      bool ok = true;
      for (const auto& e : it.value()) {
        if (e.is_string())
          names.push_back(e.get<std::string>());
        else
          ok = false;
      }
      // One entry that is not a string empties the whole list, so ["A", 5] counts as no parties. A
      // later matching key replaces what an earlier one gave.
      parties = ok ? std::move(names) : std::vector<std::string>{};
    }
  }
  auto [r, err] = svc->Send(ctx, parties);
  // On failure only the error is answered; the counts gathered in r are left out.
  if (err) return tallyProblem(err);
  ojson b;
  b["result"] = ToJSON(r);
  b["success"] = true;
  return {200, std::move(b)};
}

Answer remindersHistory(Service* svc, const base::Context& ctx) {
  if (!svc) return NotAvailable();
  auto rows = svc->Store->ListReminders(ctx, 200);
  if (!rows) return Internal();
  ojson list = ojson::array();
  for (const auto& r : *rows) {
    ojson o;
    o["party"] = r.Party;
    o["company"] = r.Company;
    o["mobile"] = r.Mobile;
    o["amount"] = r.Amount;
    o["bills"] = r.Bills;
    // A zero time gets this fixed text instead of going through the formatter.
    o["at"] = base::IsZero(r.At) ? "0001-01-01T00:00:00Z" : base::FormatRFC3339(r.At);
    o["status"] = r.Status;
    list.push_back(std::move(o));
  }
  ojson b;
  b["history"] = std::move(list);
  b["success"] = true;
  return {200, std::move(b)};
}

Answer remindersCancel(Service* svc, const base::Context& ctx, base::Time now) {
  if (!svc) return NotAvailable();
  auto n = svc->Store->CancelQueuedReminders(ctx, now);
  if (!n) return Internal();
  ojson b;
  b["cancelled"] = *n;
  b["success"] = true;
  return {200, std::move(b)};
}

void AddRoutes(api::Routes& routes, const std::shared_ptr<Service>& svc) {
  auto bodyOf = [](api::Request& req) -> BodyFn {
    // The reader holds the request by reference, so it may be called only while that request is
    // being handled. Nothing is read until the endpoint calls it.
    return [&req]() -> base::Result<std::string> {
      auto b = req.Body();
      if (!b) return base::Fail(b.error());
      return std::string(*b);
    };
  };
  auto add = [&](const char* method, const char* path, std::function<Answer(api::Request&)> answer) {
    // The handler owns its answer function by move, since the local one is gone once AddRoutes
    // returns.
    routes.Add(method, path, [answer = std::move(answer)](api::Request& req, api::Response& res) {
      auto a = answer(req);
      api::writeJSON(res, a.status, a.body);
    });
  };
  // Each handler copies the shared pointer, which keeps the service alive as long as the handler
  // exists; a null one is still registered and answers 501.
  add("GET", "/api/reminders", [svc](api::Request& q) { return remindersStatus(svc.get(), q.ctx); });
  add("PUT", "/api/reminders/config",
      [svc, bodyOf](api::Request& q) { return putRemindersConfig(svc.get(), q.ctx, bodyOf(q)); });
  add("POST", "/api/reminders/test-tally",
      [svc, bodyOf](api::Request& q) { return remindersTestTally(svc.get(), q.ctx, bodyOf(q)); });
  add("POST", "/api/reminders/preview", [svc](api::Request& q) { return remindersPreview(svc.get(), q.ctx); });
  add("POST", "/api/reminders/run",
      [svc, bodyOf](api::Request& q) { return remindersRun(svc.get(), q.ctx, bodyOf(q)); });
  add("GET", "/api/reminders/history", [svc](api::Request& q) { return remindersHistory(svc.get(), q.ctx); });
  // The clock is a plain pointer to routes, which must therefore outlive this handler; the time is
  // taken at each request, not at registration.
  add("POST", "/api/reminders/cancel-queue",
      [svc, clock = &routes](api::Request& q) { return remindersCancel(svc.get(), q.ctx, clock->Now()); });
}

}  // namespace velqor::reminders
