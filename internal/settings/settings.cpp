// The service's settings as the dashboard reads them, the default country code, and
// the diagnostics snapshot.
#include "internal/settings/settings.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/api/reply.h"
#include "internal/api/routes.h"
#include "internal/normalize/normalize.h"
#include "internal/platform/folders.h"
#include "internal/platform/system.h"
#include "internal/store/store.h"

namespace velqor::settings {

namespace {
// Answers the dashboard's settings and diagnostics requests from one shared, constant set of
// options, the routes table and the database. The folders, data directory and version come from
// the options and cannot be changed here; the default country code is the one value a request can
// write. Reads report that code through routes.DefaultISD, while the write goes to the database
// under "default_isd". A failed write is answered as an error, but diagnostics still answers 200
// with whatever it could read.
void getSettings(const Options& o, api::Routes& routes, api::Request& req, api::Response& res) {
  api::writeJSON(res, 200,
                 nlohmann::json{{"success", true},
                                {"data_dir", o.DataDir},
                                {"default_isd", routes.DefaultISD(req.ctx)},
                                {"export_dirs", o.AllowedDirs},
                                {"version", o.Version}});
}

void putSettings(const Options& o, api::Routes& routes, api::Request& req, api::Response& res) {
  auto body = api::decodeJSON(req);
  // An unreadable body, an absent member and a value that is not a string all become an empty code
  // and meet the same check below. The code must therefore be sent as "91" in quotes; the bare
  // number 91 counts as empty.
  const nlohmann::json* v = body ? api::member(*body, "default_isd") : nullptr;
  std::string code = v && v->is_string() ? v->get<std::string>() : "";
  if (!normalize::ValidCountryCode(code)) {
    api::writeErr(res, 400, "invalid_request", "Country code must be 1 to 4 digits, for example 91");
    return;
  }
  // Checked after the code, so an invalid code is answered 400 even when there is no database.
  if (!o.DB) {
    api::serverError(res, base::Error("no database"));
    return;
  }
  if (auto st = o.DB->SetSetting(req.ctx, "default_isd", code); !st) {
    api::serverError(res, st.error());
    return;
  }
  api::writeJSON(res, 200, nlohmann::json{{"success", true}, {"default_isd", code}});
}

// Each database read stands alone: one that fails leaves its part at the starting value and the
// others still run, so the snapshot stays available when the store is in trouble.
void diagnostics(const Options& o, api::Routes& routes, api::Request& req, api::Response& res) {
  nlohmann::json profiles = nlohmann::json::array();
  // Null tells the reader that the counts could not be read.
  nlohmann::json queue = nullptr;
  nlohmann::json failures = nlohmann::json::array();
  if (o.DB) {
    if (auto list = o.DB->ListProfiles(req.ctx)) {
      for (const auto& p : *list) {
        profiles.push_back({{"id", p.ID}, {"label", p.Label}, {"phone", p.WAPhone}, {"state", p.State}});
      }
    }
    if (auto stats = o.DB->Stats(req.ctx)) {
      // Made an object before the loop, so statistics that were read but are empty show as {} and
      // not as null.
      queue = nlohmann::json::object();
      for (const auto& [k, v] : *stats) queue[k] = v;
    }
    // Only items that failed for good are asked for, and an entry leaves out the recipient and the
    // caption.
    if (auto items = o.DB->ListItems(req.ctx, store::StatusFailedFinal, "", "", "", 10)) {
      for (const auto& it : *items) {
        failures.push_back({{"at", base::FormatRFC3339(it.UpdatedAt)},
                            {"error", it.LastError},
                            {"id", it.ID},
                            {"voucher_type", it.VoucherType}});
      }
    }
  }
  // Cut to whole seconds before formatting, so the local time carries no fraction; the uptime
  // below is cut the same way, 59.9 seconds giving 59.
  auto t = std::chrono::floor<std::chrono::seconds>(routes.Now());
  auto up = std::chrono::duration_cast<std::chrono::seconds>(base::Now() - routes.Started()).count();
  api::writeJSON(res, 200,
                 nlohmann::json{{"success", true},
                                {"data_dir", o.DataDir},
                                {"default_isd", routes.DefaultISD(req.ctx)},
                                {"export_dirs", o.AllowedDirs},
                                {"version", o.Version},
                                {"host", platform::HostName()},
                                {"os", platform::OSArch()},
                                {"time", base::FormatRFC3339Local(base::Time(t))},
                                {"uptime_s", up},
                                {"profiles", profiles},
                                {"queue", queue},
                                {"recent_failures", failures}});
}

}  // namespace

void AddRoutes(api::Routes& routes, Options o) {
  auto opts = std::make_shared<const Options>(std::move(o));
  // The handler is a template parameter so that each function is passed on with its own type. The
  // captured references are used only by the three calls below, before this function returns.
  auto add = [&routes, &opts](const char* method, const char* pattern, auto h) {
    api::AddWith(routes, opts, method, pattern, h);
  };
  add("GET", "/api/settings", getSettings);
  add("PUT", "/api/settings", putSettings);
  add("GET", "/api/diagnostics", diagnostics);
}

}  // namespace velqor::settings
