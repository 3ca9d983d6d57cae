// What a feature's routes take from the API server. The composition root hands the
// server's table to each feature (drop folder, reminders, updates, support, campaigns,
// the support reports), which adds its own routes to it before the server serves:
// adding an endpoint touches only the feature that answers it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/time.h"
#include "internal/api/http.h"

namespace velqor::api {

// The table lives as long as the server, so a route may keep it to ask for the time.

// The body limit of a route unless it names a larger one.
inline constexpr int64_t kRouteBodyLimit = 1 << 20;  // 1 MiB

// A signed request's nonce, checked in memory and not yet kept in app.db.
struct PendingNonce {
  std::string nonce;
  base::Time at, expires;
  bool kept = false;  // set once a commit of the handler has kept it
};

// The handler of a signed route that keeps the request's nonce itself, in the commit
// of its own work (nonce is null when the server has no app.db).
using SignedHandler = std::function<void(Request&, Response&, PendingNonce* nonce)>;

class Routes {
 public:
  virtual ~Routes() = default;
  // A route that admits the dashboard's session or a signed request, as the server's
  // own routes do. A body sent with a session may be up to body_limit bytes; a signed
  // one stays within 1 MiB. The routes are matched after the server's own.
  virtual void Add(std::string method, const std::string& pattern, HandlerFunc handler,
                   int64_t body_limit = kRouteBodyLimit) = 0;
  // A route for signed requests only, within 1 MiB, whose handler keeps the nonce
  // in its own commit, so that the request costs one flush to disk instead of two.
  // A handler that changes anything keeps it in that change's commit; when it keeps
  // none (it refused the request, or failed before) the table keeps it with the next
  // batch, as a read's.
  virtual void AddSigned(std::string method, const std::string& pattern, SignedHandler handler) = 0;
  // The server's current time (its clock, which tests set).
  virtual base::Time Now() const = 0;
  // When the server was built.
  virtual base::Time Started() const = 0;
  // The default country code for a request (never fails).
  virtual std::string DefaultISD(const base::Context& ctx) = 0;
  // The largest attachment a request may name or upload.
  virtual int64_t MaxFileBytes() const = 0;
};

// Adds a route of a group whose handlers take the group's options: one copy, shared by
// the group's routes for as long as the table lives, and the table itself when the
// handler asks for it.
template <class Options>
void AddWith(Routes& routes, const std::shared_ptr<const Options>& opts, const std::string& method,
             const std::string& pattern, void (*h)(const Options&, Routes&, Request&, Response&)) {
  routes.Add(method, pattern, [opts, table = &routes, h](Request& req, Response& res) { h(*opts, *table, req, res); });
}
template <class Options>
void AddWith(Routes& routes, const std::shared_ptr<const Options>& opts, const std::string& method,
             const std::string& pattern, void (*h)(const Options&, Request&, Response&)) {
  routes.Add(method, pattern, [opts, h](Request& req, Response& res) { h(*opts, req, res); });
}

}  // namespace velqor::api
