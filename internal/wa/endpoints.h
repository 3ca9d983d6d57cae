// Linking a WhatsApp number from the dashboard: start pairing, the pairing code once
// or as a stream of server-sent events, reconnect, log out and reset.
//   POST /api/profiles/{id}/whatsapp/pair        POST /api/profiles/{id}/whatsapp/reconnect
//   GET  /api/profiles/{id}/whatsapp/qr          POST /api/profiles/{id}/whatsapp/logout
//   GET  /api/profiles/{id}/whatsapp/qr/stream   POST /api/profiles/{id}/whatsapp/reset
#pragma once

#include <chrono>
#include <memory>

#include "base/time.h"

namespace velqor::api {
class Routes;
}
namespace velqor::store {
class DB;
}

namespace velqor::wa {

class Sessions;

// What the pairing routes reach.
struct RouteOptions {
  std::shared_ptr<Sessions> WA;   // absent on the fake transport: 501 "not_available"
  std::shared_ptr<store::DB> DB;  // the numbers
  // The look interval and lifetime of the QR event stream (tests shorten them).
  base::Duration QRTick = std::chrono::milliseconds(500);
  base::Duration QRLifetime = std::chrono::seconds(300);
};

void AddRoutes(api::Routes& routes, RouteOptions o);

}  // namespace velqor::wa
