// The WhatsApp numbers as the dashboard, the tray and the command-line client see
// them: the list with each number's state, adding, renaming and removing one, a test
// message, and the service's status summary (the numbers and the queue's counts).
//   GET  /api/status          PATCH  /api/profiles/{id}
//   GET  /api/profiles        DELETE /api/profiles/{id}
//   POST /api/profiles        POST   /api/profiles/{id}/test-send
#pragma once

#include <memory>
#include <string>

namespace velqor::api {
class Routes;
}
namespace velqor::store {
class DB;
}
namespace velqor::wa {
class Sessions;
}

namespace velqor::numbers {

struct Options {
  std::shared_ptr<store::DB> DB;     // absent: every route answers 500
  std::shared_ptr<wa::Sessions> WA;  // absent on the fake transport
  std::string Version;               // the service's, in the status summary
  // The fake WhatsApp transport runs: nothing is really sent. The status summary says
  // so ("test_mode"), so no one mistakes its "sent" rows for real ones.
  bool TestMode = false;
};

void AddRoutes(api::Routes& routes, Options o);

}  // namespace velqor::numbers
