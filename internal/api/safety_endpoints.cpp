// The Safety page and the tray: the pacing rules, each number's own rules and state,
// pausing and resuming a number, and the recipients found not on WhatsApp.
#include "internal/api/reply.h"
#include "internal/api/server.h"
#include "internal/safety/safety.h"
#include "internal/safety/state_store.h"
#include "internal/store/store.h"

namespace velqor::api {

namespace {

constexpr char kNoNumber[] = "That WhatsApp number does not exist";

// True means the answer is already written and the caller must return at once. After false, both
// Safety and Store may be dereferenced, which the handlers below rely on.
bool noSafety(Server& s, Response& res) {
  if (s.Safety && s.Store) return false;
  notAvailable(res, kNoSafety);
  return true;
}

// The number named by the path; 404 whatever the cause when it cannot be loaded.
bool safetyProfile(Server& s, Request& req, Response& res, store::Profile& out) {
  auto p = s.Store->GetProfile(req.ctx, req.Param("id"));
  if (!p) {
    writeErr(res, 404, "not_found", kNoNumber);
    return false;
  }
  out = std::move(*p);
  return true;
}

// The common answer after a number's settings were saved, deleted or copied. It loads them again,
// so the client sees what now holds for the number and not an echo of its request.
void numberSettingsReply(Server& s, Request& req, Response& res, const std::string& id) {
  auto got = s.Safety->For(req.ctx, id);
  if (!got) {
    serverError(res, got.error());
    return;
  }
  nlohmann::ordered_json answer;
  answer["success"] = true;
  answer["settings"] = got->first.ToJSON();
  answer["own"] = got->second;
  answer["effective"] = got->first.effective().ToJSON();
  writeJSON(res, 200, answer);
}

// Applies the body on top of what s already holds, so the caller decides the starting values.
// False covers a body that does not parse, one that is no object, such as [1], and one that
// ApplyJSON refuses; s should not be used then.
bool DecodeOnto(Request& req, safety::Settings& s) {
  auto body = decodeJSON(req);
  if (!body || !body->is_object()) return false;
  return s.ApplyJSON(*body);
}

}  // namespace

// Builds the whole answer before writing any of it, so a lookup that fails for one number turns
// the request into a plain error instead of a partial list.
void Server::safetyStatus(Request& req, Response& res) {
  if (noSafety(*this, res)) return;
  auto numbers = Store->ListProfiles(req.ctx);
  if (!numbers) {
    serverError(res, numbers.error());
    return;
  }
  // Made an array from the start: with no numbers the client gets [] and not null. The invalid
  // list and the levels are set up the same way.
  nlohmann::ordered_json profiles = nlohmann::ordered_json::array();
  for (const auto& p : *numbers) {
    auto view = Safety->ViewOf(req.ctx, p);
    if (!view) {
      serverError(res, view.error());
      return;
    }
    auto own = Safety->For(req.ctx, p.ID);
    if (!own) {
      serverError(res, own.error());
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
  auto invalid = store::ListInvalid(*Store, req.ctx);
  if (!invalid) {
    serverError(res, invalid.error());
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
  nlohmann::ordered_json levels = nlohmann::ordered_json::object();
  for (const auto& [name, scale] : safety::Levels()) {
    nlohmann::ordered_json l;
    l["delay"] = scale.Delay;
    l["per_minute"] = scale.PerMinute;
    levels[name] = std::move(l);
  }
  // Table members in alphabetical order.
  nlohmann::ordered_json answer;
  answer["defaults"] = safety::Defaults().ToJSON();
  answer["invalid_numbers"] = std::move(invalid_list);
  answer["levels"] = std::move(levels);
  answer["profiles"] = std::move(profiles);
  answer["settings"] = Safety->GlobalSettings(req.ctx).ToJSON();
  answer["success"] = true;
  writeJSON(res, 200, answer);
}

void Server::putSafetySettings(Request& req, Response& res) {
  if (noSafety(*this, res)) return;
  // Starts from a default-built Settings and not from the saved rules, unlike the route for a
  // single number.
  safety::Settings s;
  if (!DecodeOnto(req, s)) {
    writeErr(res, 400, "invalid_request", "The request is not valid JSON");
    return;
  }
  // A refusal to save is answered as the client's mistake, 400 with the reason in the message,
  // while failed reads elsewhere go to serverError.
  if (auto st = Safety->Save(req.ctx, s); !st) {
    writeErr(res, 400, "invalid_request", st.error().What());
    return;
  }
  nlohmann::ordered_json answer;
  answer["settings"] = Safety->GlobalSettings(req.ctx).ToJSON();
  answer["success"] = true;
  writeJSON(res, 200, answer);
}

void Server::safetyResume(Request& req, Response& res) {
  if (noSafety(*this, res)) return;
  store::Profile p;
  if (!safetyProfile(*this, req, res, p)) return;
  // The number was loaded first, so an unknown id ends in 404 and never reaches Safety.
  if (auto st = Safety->Resume(req.ctx, p.ID); !st) {
    serverError(res, st.error());
    return;
  }
  writeJSON(res, 200, nlohmann::json{{"success", true}});
}

void Server::safetyPause(Request& req, Response& res) {
  if (noSafety(*this, res)) return;
  store::Profile p;
  if (!safetyProfile(*this, req, res, p)) return;
  // Passes kOperatorPause as the reason, which marks the pause as one asked for by a person.
  if (auto st = Safety->Pause(req.ctx, p.ID, safety::kOperatorPause); !st) {
    serverError(res, st.error());
    return;
  }
  writeJSON(res, 200, nlohmann::json{{"success", true}});
}

void Server::putNumberSafety(Request& req, Response& res) {
  if (noSafety(*this, res)) return;
  store::Profile p;
  if (!safetyProfile(*this, req, res, p)) return;
  auto current = Safety->For(req.ctx, p.ID);
  if (!current) {
    serverError(res, current.error());
    return;
  }
  // A copy of the number's current settings is the base for the body, and nothing is stored until
  // SaveFor accepts the result.
  safety::Settings s = current->first;
  if (!DecodeOnto(req, s)) {
    writeErr(res, 400, "invalid_request", "The request is not valid JSON");
    return;
  }
  if (auto st = Safety->SaveFor(req.ctx, p.ID, s); !st) {
    writeErr(res, 400, "invalid_request", st.error().What());
    return;
  }
  numberSettingsReply(*this, req, res, p.ID);
}

void Server::deleteNumberSafety(Request& req, Response& res) {
  if (noSafety(*this, res)) return;
  store::Profile p;
  if (!safetyProfile(*this, req, res, p)) return;
  // Goes straight to the store, not through Safety; the reply then asks Safety what applies to the
  // number without the deleted settings.
  if (auto st = store::DeleteNumberSafety(*Store, req.ctx, p.ID); !st) {
    serverError(res, st.error());
    return;
  }
  numberSettingsReply(*this, req, res, p.ID);
}

void Server::copyNumberSafety(Request& req, Response& res) {
  if (noSafety(*this, res)) return;
  store::Profile from;
  if (!safetyProfile(*this, req, res, from)) return;
  auto body = decodeJSON(req);
  const nlohmann::json* to = body ? member(*body, "to") : nullptr;
  // An unreadable body, a missing "to" and a "to" that is no string all end as the empty string,
  // so one check answers them with the same message.
  std::string target = to && to->is_string() ? to->get<std::string>() : "";
  if (target.empty()) {
    writeErr(res, 400, "invalid_request", "Choose the number to copy the settings to");
    return;
  }
  // Compared before the lookup, so copying a number onto itself gives 400 and not a pointless
  // write.
  if (target == from.ID) {
    writeErr(res, 400, "invalid_request", "Choose another number to copy the settings to");
    return;
  }
  auto dest = Store->GetProfile(req.ctx, target);
  if (!dest) {
    writeErr(res, 404, "not_found", kNoNumber);
    return;
  }
  if (auto st = Safety->CopyTo(req.ctx, from.ID, dest->ID); !st) {
    writeErr(res, 400, "invalid_request", st.error().What());
    return;
  }
  // Shows the settings of the number copied to, not those of the one named in the path.
  numberSettingsReply(*this, req, res, dest->ID);
}

void Server::clearInvalid(Request& req, Response& res) {
  if (noSafety(*this, res)) return;
  // The number comes from the query string, not from the path or a body.
  if (auto st = store::ClearInvalid(*Store, req.ctx, req.Query("number")); !st) {
    serverError(res, st.error());
    return;
  }
  writeJSON(res, 200, nlohmann::json{{"success", true}, {"at", base::FormatRFC3339Local(now())}});
}

}  // namespace velqor::api
