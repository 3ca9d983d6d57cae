// The Safety page and the tray: the pacing rules, each number's own rules and state,
// pausing and resuming a number, and the recipients found not on WhatsApp.
#include "internal/safety/endpoints.h"

#include <nlohmann/json.hpp>

#include "internal/api/reply.h"
#include "internal/api/routes.h"
#include "internal/safety/safety.h"
#include "internal/safety/state_store.h"
#include "internal/store/store.h"

namespace velqor::safety {

namespace {

// What the routes reach.
struct Parts {
  std::shared_ptr<store::DB> Store;
  std::shared_ptr<Service> Safety;
  // A plain pointer with no ownership: the route table has to outlive the handlers that use it.
  // clearInvalid takes its clock from it.
  api::Routes* Table;
};

constexpr char kNoNumber[] = "That WhatsApp number does not exist";

// True means the reply has already been written and the handler must return at once. It has to
// come before other use of Store or Safety, since either pointer may be null.
bool noSafety(const Parts& parts, api::Response& res) {
  if (parts.Safety && parts.Store) return false;
  api::notAvailable(res, api::kNoSafety);
  return true;
}

// The number named by the path; 404 whatever the cause when it cannot be loaded.
bool safetyProfile(const Parts& parts, api::Request& req, api::Response& res, store::Profile& out) {
  auto p = parts.Store->GetProfile(req.ctx, req.Param("id"));
  if (!p) {
    api::writeErr(res, 404, "not_found", kNoNumber);
    return false;
  }
  // out is filled only on success, and callers use the loaded profile's ID from here on rather
  // than the raw path text.
  out = std::move(*p);
  return true;
}

// Reads the settings again instead of echoing the request, so the caller sees what is in force
// after the change. settings holds the values as kept, and effective holds what effective() works
// out from them.
void numberSettingsReply(const Parts& parts, api::Request& req, api::Response& res, const std::string& id) {
  auto got = parts.Safety->For(req.ctx, id);
  if (!got) {
    api::serverError(res, got.error());
    return;
  }
  nlohmann::ordered_json answer;
  answer["success"] = true;
  answer["settings"] = got->first.ToJSON();
  answer["own"] = got->second;
  answer["effective"] = got->first.effective().ToJSON();
  api::writeJSON(res, 200, answer);
}

// s is both input and output: the caller chooses the starting values and the body is applied over
// them. Callers drop s when this returns false, and they answer a body that is not an object and
// one that ApplyJSON refuses with the same 400.
bool DecodeOnto(api::Request& req, Settings& s) {
  auto body = api::decodeJSON(req);
  if (!body || !body->is_object()) return false;
  return s.ApplyJSON(*body);
}

// Builds the full answer before writing any of it, so a failure on one number gives a plain server
// error and not a partial page.
void safetyStatus(const Parts& parts, api::Request& req, api::Response& res) {
  if (noSafety(parts, res)) return;
  auto numbers = parts.Store->ListProfiles(req.ctx);
  if (!numbers) {
    api::serverError(res, numbers.error());
    return;
  }
  nlohmann::ordered_json profiles = nlohmann::ordered_json::array();
  for (const auto& p : *numbers) {
    auto view = parts.Safety->ViewOf(req.ctx, p);
    if (!view) {
      api::serverError(res, view.error());
      return;
    }
    // ViewOf supplies the number's safety view and For its rules; the rule fields repeat those of
    // numberSettingsReply, so a change to one shape belongs in both.
    auto own = parts.Safety->For(req.ctx, p.ID);
    if (!own) {
      api::serverError(res, own.error());
      return;
    }
    nlohmann::ordered_json entry;
    entry["id"] = p.ID;
    entry["label"] = p.Label;
    entry["phone"] = p.WAPhone;
    entry["state"] = p.State;
    entry["safety"] = view->ToJSON();
    entry["settings"] = own->first.ToJSON();
    entry["own"] = own->second;
    entry["effective"] = own->first.effective().ToJSON();
    profiles.push_back(std::move(entry));
  }
  auto invalid = store::ListInvalid(*parts.Store, req.ctx);
  if (!invalid) {
    api::serverError(res, invalid.error());
    return;
  }
  nlohmann::ordered_json invalid_list = nlohmann::ordered_json::array();
  for (const auto& n : *invalid) {
    nlohmann::ordered_json e;
    e["number"] = n.Number;
    e["reason"] = n.Reason;
    e["first_seen"] = base::FormatRFC3339(n.FirstSeen);
    e["last_seen"] = base::FormatRFC3339(n.LastSeen);
    invalid_list.push_back(std::move(e));
  }
  // Levels are sent with their scales, keyed by name, so the page needs no copy of these figures.
  nlohmann::ordered_json levels = nlohmann::ordered_json::object();
  for (const auto& [name, scale] : Levels()) {
    nlohmann::ordered_json l;
    l["delay"] = scale.Delay;
    l["per_minute"] = scale.PerMinute;
    levels[name] = std::move(l);
  }
  // Table members in alphabetical order.
  nlohmann::ordered_json answer;
  answer["defaults"] = Defaults().ToJSON();
  answer["invalid_numbers"] = std::move(invalid_list);
  answer["levels"] = std::move(levels);
  answer["profiles"] = std::move(profiles);
  answer["settings"] = parts.Safety->GlobalSettings(req.ctx).ToJSON();
  answer["success"] = true;
  api::writeJSON(res, 200, answer);
}

void putSafetySettings(const Parts& parts, api::Request& req, api::Response& res) {
  if (noSafety(parts, res)) return;
  // Starts from a fresh Settings, not from the saved ones, so fields the body leaves out do not
  // carry over from the current global rules. putNumberSafety does the opposite.
  Settings s;
  if (!DecodeOnto(req, s)) {
    api::writeErr(res, 400, "invalid_request", "The request is not valid JSON");
    return;
  }
  // A refused save is answered as a bad request with the service's own message, so its text
  // reaches the user.
  if (auto st = parts.Safety->Save(req.ctx, s); !st) {
    api::writeErr(res, 400, "invalid_request", st.error().What());
    return;
  }
  nlohmann::ordered_json answer;
  answer["settings"] = parts.Safety->GlobalSettings(req.ctx).ToJSON();
  answer["success"] = true;
  api::writeJSON(res, 200, answer);
}

// The profile is loaded first, so an unknown id gives 404 and Resume is not called for it.
void safetyResume(const Parts& parts, api::Request& req, api::Response& res) {
  if (noSafety(parts, res)) return;
  store::Profile p;
  if (!safetyProfile(parts, req, res, p)) return;
  if (auto st = parts.Safety->Resume(req.ctx, p.ID); !st) {
    api::serverError(res, st.error());
    return;
  }
  api::writeJSON(res, 200, nlohmann::json{{"success", true}});
}

void safetyPause(const Parts& parts, api::Request& req, api::Response& res) {
  if (noSafety(parts, res)) return;
  store::Profile p;
  if (!safetyProfile(parts, req, res, p)) return;
  // The pause is stored with the operator's reason, which marks it as made by hand.
  if (auto st = parts.Safety->Pause(req.ctx, p.ID, kOperatorPause); !st) {
    api::serverError(res, st.error());
    return;
  }
  api::writeJSON(res, 200, nlohmann::json{{"success", true}});
}

void putNumberSafety(const Parts& parts, api::Request& req, api::Response& res) {
  if (noSafety(parts, res)) return;
  store::Profile p;
  if (!safetyProfile(parts, req, res, p)) return;
  auto current = parts.Safety->For(req.ctx, p.ID);
  if (!current) {
    api::serverError(res, current.error());
    return;
  }
  // The body is laid over a copy of the number's current rules, so a request may send only the
  // fields it changes. Nothing is stored until SaveFor accepts the result.
  Settings s = current->first;
  if (!DecodeOnto(req, s)) {
    api::writeErr(res, 400, "invalid_request", "The request is not valid JSON");
    return;
  }
  if (auto st = parts.Safety->SaveFor(req.ctx, p.ID, s); !st) {
    api::writeErr(res, 400, "invalid_request", st.error().What());
    return;
  }
  numberSettingsReply(parts, req, res, p.ID);
}

// Removes the number's stored rules and then replies through a new read, so the answer shows what
// applies to the number without them.
void deleteNumberSafety(const Parts& parts, api::Request& req, api::Response& res) {
  if (noSafety(parts, res)) return;
  store::Profile p;
  if (!safetyProfile(parts, req, res, p)) return;
  if (auto st = store::DeleteNumberSafety(*parts.Store, req.ctx, p.ID); !st) {
    api::serverError(res, st.error());
    return;
  }
  numberSettingsReply(parts, req, res, p.ID);
}

void copyNumberSafety(const Parts& parts, api::Request& req, api::Response& res) {
  if (noSafety(parts, res)) return;
  store::Profile from;
  if (!safetyProfile(parts, req, res, from)) return;
  auto body = api::decodeJSON(req);
  // A missing body, a missing "to" and a value that is not a string all end as an empty target,
  // and so share one answer.
  const nlohmann::json* to = body ? api::member(*body, "to") : nullptr;
  std::string target = to && to->is_string() ? to->get<std::string>() : "";
  if (target.empty()) {
    api::writeErr(res, 400, "invalid_request", "Choose the number to copy the settings to");
    return;
  }
  // Source and target must differ, and this is tested before the target is looked up.
  if (target == from.ID) {
    api::writeErr(res, 400, "invalid_request", "Choose another number to copy the settings to");
    return;
  }
  // The target comes from the body and not from the path, so it needs its own lookup; without it
  // settings could be copied to a number that does not exist.
  auto dest = parts.Store->GetProfile(req.ctx, target);
  if (!dest) {
    api::writeErr(res, 404, "not_found", kNoNumber);
    return;
  }
  if (auto st = parts.Safety->CopyTo(req.ctx, from.ID, dest->ID); !st) {
    api::writeErr(res, 400, "invalid_request", st.error().What());
    return;
  }
  // The reply describes the number that received the settings, not the one in the path.
  numberSettingsReply(parts, req, res, dest->ID);
}

void clearInvalid(const Parts& parts, api::Request& req, api::Response& res) {
  if (noSafety(parts, res)) return;
  // The query value is handed on as it came, and the choice of what to clear is left to the store.
  if (auto st = store::ClearInvalid(*parts.Store, req.ctx, req.Query("number")); !st) {
    api::serverError(res, st.error());
    return;
  }
  api::writeJSON(res, 200, nlohmann::json{{"success", true}, {"at", base::FormatRFC3339Local(parts.Table->Now())}});
}

}  // namespace

// Routes are added even when db or svc is null; noSafety then answers each request. The handlers
// share one constant Parts, which keeps the store and the service alive but not the route table.
void AddRoutes(api::Routes& routes, std::shared_ptr<store::DB> db, std::shared_ptr<Service> svc) {
  auto parts = std::make_shared<const Parts>(Parts{std::move(db), std::move(svc), &routes});
  // The captures by reference are good only because add is used within this call; what is
  // registered is the shared parts and the handler.
  auto add = [&routes, &parts](const char* method, const char* pattern, auto h) {
    api::AddWith(routes, parts, method, pattern, h);
  };
  add("GET", "/api/safety", safetyStatus);
  add("PUT", "/api/safety/settings", putSafetySettings);
  // The name in braces must stay "id", because safetyProfile reads the path value under that name.
  add("POST", "/api/safety/profiles/{id}/resume", safetyResume);
  add("POST", "/api/safety/profiles/{id}/pause", safetyPause);
  add("PUT", "/api/safety/profiles/{id}/settings", putNumberSafety);
  add("DELETE", "/api/safety/profiles/{id}/settings", deleteNumberSafety);
  add("POST", "/api/safety/profiles/{id}/copy", copyNumberSafety);
  add("DELETE", "/api/safety/invalid-numbers", clearInvalid);
}

}  // namespace velqor::safety
