// The local API server: settings, components, the router with its middleware chain
// and admission kinds, and the dashboard's session store.
//
// The host builds it with New, handing over every component and setting at once,
// lets each feature add its routes to Features (routes.h), calls Handler once and
// serves the result with Listen (listen.h) on 127.0.0.1.
// Request threads read the components without a lock, so nothing changes them
// after New. The server must outlive the handler it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "internal/api/http.h"
#include "internal/api/routes.h"
#include "internal/api/sign.h"

namespace velqor::store {
class DB;
}

namespace velqor::api {

struct Config {
  std::string Version;
  std::string DefaultISD;    // "91" when empty
  int64_t MaxFileBytes = 0;  // the largest attachment; 104,857,600 when 0
  // The fake WhatsApp transport runs: nothing is really sent. The dashboard's session
  // answer says so ("test_mode"), so no one mistakes its "sent" rows for real ones.
  bool TestMode = false;
};

// Shortest API secret New accepts: anything shorter could be guessed.
inline constexpr size_t MinSecretBytes = 16;

// The support trace log as the server writes to it (an INFO line with an event
// word, a reference and a text).
class TraceLog {
 public:
  virtual ~TraceLog() = default;
  virtual void Info(std::string_view kind, std::string_view ref, std::string_view text) = 0;
};

class UIAuth;

// The components the server's own routes and middleware reach, handed to New; each
// may be absent. The features add their routes, over their own components, to
// Features.
struct Components {
  std::shared_ptr<TraceLog> Trace;
  base::Logger Log;                 // the service log; a handler's fault is written there
  HandlerFunc Static;               // the dashboard's file handler
  std::function<base::Time()> Now;  // the system clock when unset
  // The drop folder of the settings in force, named in the trace of its changes;
  // unset without a drop folder.
  std::function<std::optional<std::string>(const base::Context&)> DropFolder;
  // The count of unread support replies; unset (0) without a support client.
  std::function<int64_t(const base::Context&)> SupportUnread;
};

class Server {
 public:
  // Fails when the secret is shorter than MinSecretBytes.
  static base::Result<std::shared_ptr<Server>> New(std::shared_ptr<store::DB> store, std::string secret, Config cfg,
                                                   Components parts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Fixed by New from its arguments: request threads read them without a lock.
  const std::shared_ptr<store::DB> Store;  // app.db (absent: nothing persists)
  const std::shared_ptr<TraceLog> Trace;   // may be absent
  const base::Logger Log;                  // drops everything when not given
  const HandlerFunc Static;                // the dashboard's file handler
  const Config Cfg;
  const std::function<base::Time()> Now;                                             // the system clock when unset
  const std::function<std::optional<std::string>(const base::Context&)> DropFolder;  // may be unset
  const std::function<int64_t(const base::Context&)> SupportUnread;                  // may be unset

  // The table the features add their routes to, before Handler; it lives as long as
  // the server.
  Routes& Features();

  // The router with the middleware chain, the server's routes and the features'. Call
  // once, after the features added theirs and before serving.
  HandlerFunc Handler();
  // The largest body any route takes (a feature's campaign upload or support message),
  // for the HTTP server's own cap.
  int64_t LargestBody() const;

  // The current time: Now when set, else the system clock.
  base::Time now() const;
  // The default country code for a request (never fails).
  std::string isd(const base::Context& ctx);
  // Whether the request carries a live dashboard session.
  bool hasSession(const Request& req);
  // A new one-time dashboard link on host ("127.0.0.1:port"), as the signed launch
  // call gives it; the service prints one at its start in a console.
  std::string LaunchURL(const std::string& host);

  // Admission wrappers (see server.cpp): signed only; session or signed with a body
  // limit for session requests (the features' routes).
  HandlerFunc signed_(HandlerFunc next);
  // signed_ for a handler that keeps the nonce in its own commit.
  HandlerFunc signedKeeping(SignedHandler next);
  // The body limit and the signature; false when the answer is written.
  bool admitSigned(Request& req, Response& res, base::Time t);
  // Keeps the nonce in app.db; false (answer written) for a replay or a failure.
  bool keepNonce(Request& req, Response& res, const PendingNonce& n);
  // Keeps it in app.db with the next batch (no wait), for a request that changed nothing.
  void keepNonceLater(const PendingNonce& n);
  // The checks that a state-changing request with a session comes from the dashboard
  // itself (its own header, and its own origin when the browser names one); false
  // when the refusal is written.
  bool sameSite(Request& req, Response& res);
  HandlerFunc authMax(HandlerFunc next, int64_t limit);

  // ---- route handlers (one method per row of the route table) ----
  void health(Request& req, Response& res);
  void uiMakeLaunch(Request& req, Response& res);
  void uiLaunch(Request& req, Response& res);
  void uiSession(Request& req, Response& res);
  void uiPing(Request& req, Response& res);
  void uiLogout(Request& req, Response& res);
  void staticHandler(Request& req, Response& res);

  // The session store (session.cpp).
  UIAuth& ui() { return *ui_; }

 private:
  Server(std::shared_ptr<store::DB> store, std::string secret, Config cfg, Components parts);
  void traceChanges(Request& req, Response& res, const HandlerFunc& next);

  class FeatureTable;
  std::unique_ptr<UIAuth> ui_;
  std::unique_ptr<FeatureTable> features_;
  std::string secret;
  NonceCache nonces;
  base::Time start;
};

}  // namespace velqor::api
