// The Safety page's and the tray's routes: the pacing rules, each number's own rules
// and state, pausing and resuming a number, and the recipients found not on WhatsApp.
//   GET    /api/safety                         PUT    /api/safety/profiles/{id}/settings
//   PUT    /api/safety/settings                DELETE /api/safety/profiles/{id}/settings
//   POST   /api/safety/profiles/{id}/resume    POST   /api/safety/profiles/{id}/copy
//   POST   /api/safety/profiles/{id}/pause     DELETE /api/safety/invalid-numbers
#pragma once

#include <memory>

namespace velqor::api {
class Routes;
}
namespace velqor::store {
class DB;
}

namespace velqor::safety {

class Service;

// The routes over db and svc; without either they answer 501 "not_available".
void AddRoutes(api::Routes& routes, std::shared_ptr<store::DB> db, std::shared_ptr<Service> svc);

}  // namespace velqor::safety
