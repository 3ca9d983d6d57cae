// The numbers' routes: the list, adding, renaming and removing a number, the test
// send, and the status summary.
#include "internal/numbers/numbers.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/ulid.h"
#include "internal/api/reply.h"
#include "internal/api/routes.h"
#include "internal/normalize/normalize.h"
#include "internal/queue/endpoints.h"
#include "internal/store/store.h"
#include "internal/wa/sessions.h"

namespace velqor::numbers {

namespace {

// Stands in when the text of a test send is absent or blank.
constexpr char kTestCaption[] = "Velqor test message. If you can read this, WhatsApp is linked correctly.";

// Reads a text member of a JSON object; false when the body is not an object or the
// member is not a text. An absent or null member leaves out empty.
bool TextMember(const nlohmann::json& body, std::string_view name, std::string& out) {
  // A JSON null body passes as one without members and leaves out untouched; other non-objects,
  // such as [], fail.
  if (!body.is_object()) return body.is_null();
  const nlohmann::json* v = api::member(body, name);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// The stored members only; AddCondition puts the live ones on top where a handler wants them.
nlohmann::json NumberView(const store::Profile& p) {
  return {{"id", p.ID}, {"label", p.Label}, {"phone", p.WAPhone}, {"state", p.State}};
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Adds the number's live condition (and its note) to its view while there is one.
void AddCondition(const Options& o, const std::string& id, nlohmann::json& view) {
  // What the stored state cannot tell (another session took over, the server stopped
  // answering) rides beside it, only while it holds.
  if (!o.WA) return;
  // An empty Word means there is nothing to report, and the view then gets neither member.
  if (auto c = o.WA->Condition(id); !c.Word.empty()) {
    view["condition"] = c.Word;
    view["note"] = c.Note;
  }
}

// True means the 500 has already been written, so the caller must return at once.
bool NoStore(const Options& o, api::Response& res) {
  if (o.DB) return false;
  api::serverError(res, base::Error("no database"));
  return true;
}

// Turns a store error on a single number into its answer: 404 when the number is unknown,
// otherwise a 500.
void ProfileError(api::Response& res, const base::Error& err) {
  if (err.Is(store::ErrNotFound)) {
    api::writeErr(res, 404, "not_found", "profile not found");
  } else {
    api::serverError(res, err);
  }
}

void listProfiles(const Options& o, api::Routes&, api::Request& req, api::Response& res) {
  if (NoStore(o, res)) return;
  auto list = o.DB->ListProfiles(req.ctx);
  if (!list) {
    api::serverError(res, list.error());
    return;
  }
  // Started as an array so that a service without numbers answers [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : *list) {
    auto v = NumberView(p);
    AddCondition(o, p.ID, v);
    out.push_back(std::move(v));
  }
  api::writeJSON(res, 200, nlohmann::json{{"success", true}, {"profiles", out}});
}

void createProfile(const Options& o, api::Routes& routes, api::Request& req, api::Response& res) {
  auto body = api::decodeJSON(req);
  std::string label;
  // A body that does not parse, is no object or has a label of another type leaves label empty, so
  // one check below answers them all.
  if (body && body->is_object()) {
    const nlohmann::json* v = api::member(*body, "label");
    if (v && v->is_string()) label = Trimmed(v->get<std::string>());
  }
  if (label.empty()) {
    api::writeErr(res, 400, "invalid_request", "label is required");
    return;
  }
  if (NoStore(o, res)) return;
  auto p = o.DB->CreateProfile(req.ctx, label, routes.Now());
  if (!p) {
    api::serverError(res, p.error());
    return;
  }
  api::writeJSON(res, 201, nlohmann::json{{"success", true}, {"profile", NumberView(*p)}});
}

void patchProfile(const Options& o, api::Routes& routes, api::Request& req, api::Response& res) {
  auto body = api::decodeJSON(req);
  std::string label;
  // A null body gets through TextMember with an empty label; the blank check is what stops it.
  if (!body || !TextMember(*body, "label", label) || Trimmed(label).empty()) {
    api::writeErr(res, 400, "invalid_request", "A name is required");
    return;
  }
  if (!o.DB) {
    api::serverError(res, base::Error("no database"));
    return;
  }
  if (auto st = o.DB->UpdateProfile(req.ctx, req.Param("id"), Trimmed(label), routes.Now()); !st) {
    ProfileError(res, st.error());
    return;
  }
  api::writeJSON(res, 200, nlohmann::json{{"success", true}});
}

void deleteProfile(const Options& o, api::Routes& routes, api::Request& req, api::Response& res) {
  if (!o.DB) {
    api::serverError(res, base::Error("no database"));
    return;
  }
  const std::string id = req.Param("id");
  // GetProfile also finds archived numbers, so removing one a second time runs through the same
  // steps and answers 200 again.
  auto p = o.DB->GetProfile(req.ctx, id);
  if (!p) {
    ProfileError(res, p.error());
    return;
  }
  // Every check that can refuse the removal comes before the WhatsApp link is
  // reset: a refused removal must leave the number linked.
  auto waiting = o.DB->PendingCount(req.ctx, id);
  if (!waiting) {
    api::serverError(res, waiting.error());
    return;
  }
  if (*waiting > 0) {
    api::writeErr(res, 409, "conflict", "This number still has messages waiting to be sent");
    return;
  }
  // Without a session manager there is no link to reset, and the number goes straight to being
  // archived.
  if (o.WA) {
    // A failed reset ends the request before ArchiveProfile, so the number stays in the list. The
    // session manager's own words reach the client.
    if (auto st = o.WA->Reset(req.ctx, id); !st) {
      api::writeErr(res, 409, "conflict", st.error().What());
      return;
    }
  }
  if (auto st = o.DB->ArchiveProfile(req.ctx, id, routes.Now()); !st) {
    // The store can still find the number busy after a count of zero, since a message may be
    // queued between the two calls. The client gets the same answer as for the count.
    if (st.error().Is(store::ErrProfileBusy)) {
      api::writeErr(res, 409, "conflict", "This number still has messages waiting to be sent");
    } else {
      ProfileError(res, st.error());
    }
    return;
  }
  api::writeJSON(res, 200, nlohmann::json{{"success", true}});
}

void testSend(const Options& o, api::Routes& routes, api::Request& req, api::Response& res) {
  auto body = api::decodeJSON(req);
  std::string number, text;
  // Only a wrong type or an unreadable body fails here. A missing number stays empty and is
  // refused by Phone below, with 422 instead of 400.
  if (!body || !TextMember(*body, "number", number) || !TextMember(*body, "text", text)) {
    api::writeErr(res, 400, "invalid_request", "The request is not valid");
    return;
  }
  if (!o.DB) {
    api::serverError(res, base::Error("no database"));
    return;
  }
  // Comes before the number's own lookup, so a bad recipient answers 422 even when the id in the
  // path is unknown.
  auto phone = normalize::Phone(number, routes.DefaultISD(req.ctx));
  if (!phone) {
    api::writeErr(res, 422, "invalid_number", "Invalid contact number: " + number);
    return;
  }
  // An archived number can no longer send; its test would wait for ever.
  auto p = o.DB->ActiveProfile(req.ctx, req.Param("id"));
  if (!p) {
    ProfileError(res, p.error());
    return;
  }
  store::NewItem ni;
  ni.ProfileID = p->ID;
  ni.VoucherType = "test";
  ni.Recipient = *phone;
  // A fresh ULID gives each test its own key, so sending the same text to the same recipient again
  // is not taken for a repeat.
  ni.IdemKey = "test|" + base::NewULID();
  std::string caption = Trimmed(text);
  ni.CaptionRaw = caption.empty() ? kTestCaption : caption;
  ni.Source = store::SourceUI;
  auto got = o.DB->Enqueue(req.ctx, routes.Now(), ni);
  if (!got) {
    api::serverError(res, got.error());
    return;
  }
  // 202, not 200: the message is only queued at this point, and the item in the reply lets the
  // client follow it.
  api::writeJSON(res, 202, nlohmann::json{{"success", true}, {"item", queue::itemView(got->item)}});
}

void status(const Options& o, api::Routes&, api::Request& req, api::Response& res) {
  if (!o.DB) {
    api::serverError(res, base::Error("no database"));
    return;
  }
  auto profiles = o.DB->ListProfiles(req.ctx);
  if (!profiles) {
    api::serverError(res, profiles.error());
    return;
  }
  // Both reads finish before the reply is built, so a failure in either gives a plain 500 and
  // never half a summary.
  auto counts = o.DB->Stats(req.ctx);
  if (!counts) {
    api::serverError(res, counts.error());
    return;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : *profiles) {
    // The same four members as NumberView; a member added to one has to be added to the other for
    // both lists to agree.
    nlohmann::json v = {{"id", p.ID}, {"label", p.Label}, {"phone", p.WAPhone}, {"state", p.State}};
    AddCondition(o, p.ID, v);
    list.push_back(std::move(v));
  }
  // An explicit object, so an empty queue is written as {} and not null.
  nlohmann::json queue = nlohmann::json::object();
  for (const auto& [k, v] : *counts) queue[k] = v;
  nlohmann::json reply{{"profiles", list}, {"queue", queue}, {"version", o.Version}};
  // Present only when true; clients must read its absence as normal sending.
  if (o.TestMode) reply["test_mode"] = true;
  api::writeJSON(res, 200, reply);
}

}  // namespace

// The options move into one const object shared by the six registrations, so the handlers work
// with the same store and session manager. The helper add captures local references and is valid
// only during this call.
void AddRoutes(api::Routes& routes, Options o) {
  auto opts = std::make_shared<const Options>(std::move(o));
  auto add = [&routes, &opts](const char* method, const char* pattern, auto h) {
    api::AddWith(routes, opts, method, pattern, h);
  };
  add("GET", "/api/status", status);
  add("GET", "/api/profiles", listProfiles);
  add("POST", "/api/profiles", createProfile);
  add("PATCH", "/api/profiles/{id}", patchProfile);
  add("DELETE", "/api/profiles/{id}", deleteProfile);
  add("POST", "/api/profiles/{id}/test-send", testSend);
}

}  // namespace velqor::numbers
