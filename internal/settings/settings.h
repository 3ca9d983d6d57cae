// The service's settings as the dashboard reads and changes them (the default
// country code; the data folder and the export folders are the service's own), and
// the diagnostics snapshot of the dashboard.
//   GET /api/settings    PUT /api/settings    GET /api/diagnostics
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace velqor::api {
class Routes;
}
namespace velqor::store {
class DB;
}

namespace velqor::settings {

struct Options {
  std::shared_ptr<store::DB> DB;  // absent: a change answers 500
  std::string Version;
  std::string DataDir;
  std::vector<std::string> AllowedDirs;  // the export folders the files are taken from
};

void AddRoutes(api::Routes& routes, Options o);

}  // namespace velqor::settings
