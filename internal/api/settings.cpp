// The service's settings as the dashboard reads them, and the default country code.
#include "internal/api/reply.h"
#include "internal/api/server.h"
#include "internal/store/store.h"

namespace velqor::api {

namespace {
// Accepts 1 to 4 digits with no leading zero: "91" passes, while "091", "+91" and "12345" fail.
bool ValidCountryCode(const std::string& s) {
  if (s.empty() || s.size() > 4 || s[0] < '1' || s[0] > '9') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}
}  // namespace

// Shows the code in effect for this request, from isd, rather than the configured default.
void Server::getSettings(Request& req, Response& res) {
  writeJSON(res, 200,
            nlohmann::json{{"success", true},
                           {"data_dir", Cfg.DataDir},
                           {"default_isd", isd(req.ctx)},
                           {"export_dirs", Cfg.AllowedDirs},
                           {"version", Cfg.Version}});
}

void Server::putSettings(Request& req, Response& res) {
  auto body = decodeJSON(req);
  const nlohmann::json* v = body ? member(*body, "default_isd") : nullptr;
  // An unreadable body, a missing member and a non-string such as the number 91 all become "",
  // which the check below refuses, so they share one 400 answer.
  std::string code = v && v->is_string() ? v->get<std::string>() : "";
  if (!ValidCountryCode(code)) {
    writeErr(res, 400, "invalid_request", "Country code must be 1 to 4 digits, for example 91");
    return;
  }
  if (!Store) {
    serverError(res, base::Error("no database"));
    return;
  }
  // Success is reported only once the write has gone through.
  if (auto st = Store->SetSetting(req.ctx, "default_isd", code); !st) {
    serverError(res, st.error());
    return;
  }
  writeJSON(res, 200, nlohmann::json{{"success", true}, {"default_isd", code}});
}

}  // namespace velqor::api
