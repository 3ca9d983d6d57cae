// Support material: the plain-text diagnostics report with its scrubbing, the
// drop-folder and settings reports, the support bundle (a ZIP file), the support
// log viewer's answer, and the routes that hand them out.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace velqor::store {
class DB;
}
namespace velqor::drop {
class Service;
}
namespace velqor::safety {
class Service;
}
namespace velqor::supportlog {
class Log;
}
namespace velqor::api {
class Routes;
}

namespace velqor::api::report {

// Removes credentials, e-mail addresses, Windows user names, long tokens and whole
// phone numbers from a text meant for support staff.
std::string scrubDiag(std::string_view text);
// One phone-like run: stars for all but the last five digits (runs of fewer than
// seven digits stay as they are).
std::string maskDigits(std::string_view match);
// A stored phone: "(none)" when blank, else stars for all but the last five digits.
std::string maskPhone(std::string_view phone);

struct DiagnosticsInput {
  std::string version;
  base::Time started;  // when the API server was built
  base::Time now;
  std::string host;
};
// The report, at most 65,536 bytes, lines ending in "\n". Never fails.
std::string diagnosticsText(const base::Context& ctx, store::DB* db, const DiagnosticsInput& in);

std::string dropReport(const base::Context& ctx, drop::Service* drop);
std::string settingsReport(const base::Context& ctx, store::DB* db, drop::Service* drop, safety::Service* safety,
                           const std::string& isd);

// Every "\n" becomes "\r\n".
std::string CRLF(std::string_view text);

// The support bundle: the three reports and the newest day files of the support log,
// kept under 5 MiB by leaving out the oldest days.
base::Result<std::string> Bundle(const std::string& diagnostics, const std::string& drop_report,
                                 const std::string& settings_report, const supportlog::Log& log);
// "velqor-support-20260305-1407.zip" from the local time.
std::string BundleName(base::Time now);

// GET /api/supportlog: (status, JSON answer; keys sorted like every API answer).
std::pair<int, nlohmann::json> SupportLogView(const supportlog::Log& log, const std::string& day,
                                              const std::string& problems, const std::string& q);

// What the reports are made of; each may be absent but the version.
struct Sources {
  std::string version;
  std::shared_ptr<store::DB> db;
  std::shared_ptr<drop::Service> drop;
  std::shared_ptr<safety::Service> safety;
  std::shared_ptr<supportlog::Log> log;  // the support trace log, for its viewer and the bundle
};
// GET /api/supportlog, POST /api/supportlog/report (the bundle) and POST
// /api/support/diagnostics (the diagnostics report as a file).
void AddRoutes(Routes& routes, Sources from);

}  // namespace velqor::api::report
