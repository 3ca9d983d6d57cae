// The drop folder's endpoints.
#include "internal/drop/endpoints.h"

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "internal/api/reply.h"
#include "internal/api/routes.h"
#include "internal/drop/drop.h"
#include "internal/store/store.h"

namespace velqor::drop {

namespace {

// Answers the drop folder's requests by calling the Service and shaping an Answer, which the route
// handlers then write out. A settings update is decoded into dropSettingsRequest, laid over the
// stored Config and saved, then the share login is saved, and the stored settings are read back to
// decide whether Prepare runs. A null Service is answered with 501 before it is used. Wrongly
// typed input and refusals by the save steps come back as 400 answers in errAnswer's form.
Answer errAnswer(int status, std::string_view code, std::string_view message) {
  Answer a;
  a.status = status;
  a.body["code"] = code;
  a.body["message"] = message;
  a.body["success"] = false;
  return a;
}

Answer notAvailable() { return errAnswer(501, "not_available", "The drop folder is not available in this build"); }
Answer notJSON() { return errAnswer(400, "invalid_request", "The request is not valid JSON"); }

struct dropSettingsRequest {
  bool Enabled = false;
  std::string Dir, ShareName;
  int64_t IntervalS = 0;
  int64_t DoneDays = 0, FailedDays = 0;
  std::vector<std::string> Types;
  std::string ShareUser, SharePassword;
  bool SharePasswordClear = false;
};

// The member by name: exact first, then ignoring letter case (as the add-on's and
// the dashboard's JSON readers match them).
const nlohmann::json* member(const nlohmann::json& obj, std::string_view name) {
  if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
  // Only the key is lower-cased, so name must already be in lower case. Keys come in sorted order:
  // with both "DIR" and "Dir" present and no "dir", "DIR" is taken.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::ToLowerASCII(it.key()) == name) return &*it;
  }
  return nullptr;
}

// A member of the wrong type clears ok, but reading goes on, so r may be partly filled when false
// is returned. Absent and null members leave the defaults in r.
bool decodeRequest(std::string_view body, dropSettingsRequest& r) {
  nlohmann::json j;
  try {
    std::istringstream in{std::string(body)};
    in >> j;  // one value; what follows it is not read
  } catch (const std::exception&) {
    return false;
  }
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  bool ok = true;
  auto str = [&](const char* k, std::string& out) {
    if (auto* v = member(j, k); v && !v->is_null()) {
      if (!v->is_string())
        ok = false;
      else
        out = v->get<std::string>();
    }
  };
  auto boolean = [&](const char* k, bool& out) {
    if (auto* v = member(j, k); v && !v->is_null()) {
      if (!v->is_boolean())
        ok = false;
      else
        out = v->get<bool>();
    }
  };
  auto integer = [&](const char* k, int64_t& out) {
    if (auto* v = member(j, k); v && !v->is_null()) {
      // nlohmann stores non-negative literals as unsigned, so 9223372036854775808 counts as an
      // integer and would turn negative when read as int64_t. A literal such as 5.0 is a float and
      // is refused.
      if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))) {
        out = v->get<int64_t>();
      } else {
        ok = false;
      }
    }
  };
  boolean("enabled", r.Enabled);
  str("dir", r.Dir);
  str("share_name", r.ShareName);
  integer("interval_s", r.IntervalS);
  integer("done_days", r.DoneDays);
  integer("failed_days", r.FailedDays);
  if (auto* v = member(j, "types"); v && !v->is_null()) {
    if (!v->is_array()) {
      ok = false;
    } else {
      for (auto& el : *v) {
        // A null element is refused here, although a null "types" member counts as absent.
        if (!el.is_string())
          ok = false;
        else
          r.Types.push_back(el.get<std::string>());
      }
    }
  }
  str("share_user", r.ShareUser);
  str("share_password", r.SharePassword);
  boolean("share_password_clear", r.SharePasswordClear);
  return ok;
}

// A plain cast to a 32-bit int would turn 4294967297 into 1, a plausible number of days; here it
// becomes 1000000.
int clampDays(int64_t v) {
  // Out-of-range values must still fail validation rather than wrap around.
  if (v > 1000000) return 1000000;
  if (v < -1000000) return -1000000;
  return static_cast<int>(v);
}

}  // namespace

Answer DropStatus(const base::Context& ctx, Service* svc) {
  if (!svc) return notAvailable();
  Answer a;
  a.body["drop"] = ToJSON(svc->Status(ctx));
  a.body["success"] = true;
  return a;
}

// The request replaces the settings as a whole: a member left out overwrites the stored value with
// the default from dropSettingsRequest, so leaving out "enabled" turns the folder off.
Answer PutDropSettings(const base::Context& ctx, Service* svc, std::string_view body) {
  if (!svc) return notAvailable();
  dropSettingsRequest req;
  if (!decodeRequest(body, req)) return notJSON();
  Config c = Load(ctx, *svc->Store, svc->Defaults);
  c.Enabled = req.Enabled;
  c.Dir = std::string(base::TrimSpace(req.Dir));
  c.ShareName = std::string(base::TrimSpace(req.ShareName));
  // Clamped before the conversion, because a duration in a finer unit multiplies the count and a
  // huge one could overflow. Negative values stay negative.
  int64_t secs = std::clamp<int64_t>(req.IntervalS, -1000000, 1000000);
  c.Interval = std::chrono::seconds(secs);
  c.DoneDays = clampDays(req.DoneDays);
  c.FailedDays = clampDays(req.FailedDays);
  c.Types.clear();
  for (auto& t : req.Types) {
    // " PDF " becomes "pdf"; blank entries are dropped and repeated ones are kept.
    std::string v = base::ToLowerASCII(base::TrimSpace(t));
    if (!v.empty()) c.Types.push_back(v);
  }
  if (auto r = Save(ctx, *svc->Store, c); !r) return errAnswer(400, "invalid_request", r.error().What());
  if (auto r = SaveShareLogin(ctx, *svc->Store, req.ShareUser, req.SharePassword, req.SharePasswordClear); !r) {
    return errAnswer(400, "invalid_request", r.error().What());
  }
  std::string connect_error;
  // The stored settings decide, not c. A failing Prepare does not fail the request, since the
  // settings are already saved; its text goes out as connect_error beside success.
  if (Load(ctx, *svc->Store, svc->Defaults).Enabled) {
    if (auto err = svc->Prepare(ctx)) connect_error = err.What();
  }
  Answer a;
  if (!connect_error.empty()) a.body["connect_error"] = connect_error;
  a.body["drop"] = ToJSON(svc->Status(ctx));
  a.body["success"] = true;
  return a;
}

Answer DropScan(const base::Context& ctx, Service* svc) {
  if (!svc) return notAvailable();
  ScanCounts n = svc->Scan(ctx);
  Answer a;
  a.body["duplicate"] = n.Duplicate;
  a.body["failed"] = n.Failed;
  a.body["queued"] = n.Queued;
  a.body["success"] = true;
  a.body["waiting"] = n.Waiting;
  return a;
}

// Each handler holds its own copy of the shared_ptr, which keeps the Service alive as long as the
// handler exists.
void AddRoutes(api::Routes& routes, const std::shared_ptr<Service>& svc) {
  routes.Add("GET", "/api/drop", [svc](api::Request& req, api::Response& res) {
    auto a = DropStatus(req.ctx, svc.get());
    api::writeJSON(res, a.status, a.body);
  });
  routes.Add("PUT", "/api/settings/drop-folder", [svc](api::Request& req, api::Response& res) {
    // Checked before the body is read, so a build without the service answers the same whatever
    // was sent.
    if (!svc) return api::notAvailable(res, api::kNoDrop);
    auto body = req.Body();
    if (!body) {
      if (body.error().Is(api::ErrBodyTooLarge)) return api::writeErr(res, 413, "too_large", "request body too large");
      return api::writeErr(res, 400, "invalid_request", "The request is not valid JSON");
    }
    auto a = PutDropSettings(req.ctx, svc.get(), *body);
    api::writeJSON(res, a.status, a.body);
  });
  routes.Add("POST", "/api/drop/scan", [svc](api::Request& req, api::Response& res) {
    auto a = DropScan(req.ctx, svc.get());
    api::writeJSON(res, a.status, a.body);
  });
}

}  // namespace velqor::drop
