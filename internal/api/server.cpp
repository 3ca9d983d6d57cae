#include "internal/api/server.h"

#include <algorithm>
#include <exception>

#include <boost/asio/ip/address.hpp>

#include "internal/api/reply.h"
#include "internal/api/router.h"
#include "internal/api/session.h"
#include "internal/normalize/normalize.h"
#include "internal/store/store.h"

namespace velqor::api {

namespace {

constexpr int64_t kSignedLimit = 1 << 20;  // 1 MiB
constexpr auto kNonceLife = std::chrono::seconds(600);

bool SafeMethod(const std::string& m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

bool LoopbackPeer(const std::string& addr) {
  if (addr.empty()) return false;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(addr, ec);
  if (ec) return false;
  if (ip.is_v4()) return ip.to_v4().is_loopback();
  auto v6 = ip.to_v6();
  if (v6.scope_id() != 0) return false;
  if (v6.is_loopback()) return true;
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  }
  return false;
}

// The Host header names this machine: 127.0.0.1, localhost or [::1], each with or
// without a port. An IPv6 literal holds colons of its own, so its port is what
// follows the closing bracket, never what follows the last colon.
bool ExpectedHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  if (port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

// Paths whose successful changes the support trace log records, first match wins.
struct TraceRow {
  const char* prefix;
  const char* text;
};
constexpr TraceRow kTraceTable[] = {
    {"/api/settings/drop-folder", "drop folder settings saved"},
    {"/api/settings", "settings saved"},
    {"/api/safety", "safety settings or pause changed"},
    {"/api/profiles", "WhatsApp number added, changed or removed"},
    {"/api/updates/config", "update settings saved"},
    {"/api/updates/install", "update installation started"},
    {"/api/reminders/config", "reminder settings saved"},
};

// The settings with their defaults in place of the zero values.
Config WithDefaults(Config cfg) {
  if (cfg.DefaultISD.empty()) cfg.DefaultISD = "91";
  if (cfg.MaxFileBytes == 0) cfg.MaxFileBytes = 104857600;
  return cfg;
}

}  // namespace

// The features' routes, kept until Handler puts them on the router behind the
// server's admission.
class Server::FeatureTable final : public Routes {
 public:
  explicit FeatureTable(Server& s) : s_(s) {}
  void Add(std::string method, const std::string& pattern, HandlerFunc handler, int64_t body_limit) override {
    added.push_back({std::move(method), pattern, std::move(handler), nullptr, body_limit});
  }
  void AddSigned(std::string method, const std::string& pattern, SignedHandler handler) override {
    added.push_back({std::move(method), pattern, nullptr, std::move(handler), kSignedLimit});
  }
  base::Time Now() const override { return s_.now(); }
  base::Time Started() const override { return s_.start; }
  std::string DefaultISD(const base::Context& ctx) override { return s_.isd(ctx); }
  int64_t MaxFileBytes() const override { return s_.Cfg.MaxFileBytes; }

  struct Route {
    std::string method, pattern;
    HandlerFunc handler;    // admits a session or a signed request
    SignedHandler keeping;  // or: signed only, keeping the nonce itself
    int64_t body_limit;
  };
  std::vector<Route> added;

 private:
  Server& s_;
};

Server::Server(std::shared_ptr<store::DB> store, std::string secret_bytes, Config cfg, Components parts)
    : Store(std::move(store)),
      Trace(std::move(parts.Trace)),
      Log(std::move(parts.Log)),
      Static(std::move(parts.Static)),
      Cfg(WithDefaults(std::move(cfg))),
      Now(std::move(parts.Now)),
      DropFolder(std::move(parts.DropFolder)),
      SupportUnread(std::move(parts.SupportUnread)),
      secret(std::move(secret_bytes)),
      start(base::Now()) {
  ui_ = std::make_unique<UIAuth>(Store);
  features_ = std::make_unique<FeatureTable>(*this);
}

Server::~Server() = default;

base::Result<std::shared_ptr<Server>> Server::New(std::shared_ptr<store::DB> store, std::string secret, Config cfg,
                                                  Components parts) {
  if (secret.size() < MinSecretBytes) {
    return base::Fail("the API secret must be at least 16 bytes long; configure a longer one for the service");
  }
  std::shared_ptr<Server> s(new Server(std::move(store), std::move(secret), std::move(cfg), std::move(parts)));
  // The nonces accepted before a restart stay refused for the rest of their ten
  // minutes.
  if (s->Store) {
    const base::Time t = s->now();
    auto kept = s->Store->LiveNonces(base::Context::Background(), t);
    if (!kept) return base::Fail(base::Wrap("reading the nonces of recent signed requests", kept.error()));
    for (const auto& [nonce, expires] : *kept) {
      if (s->nonces.size() >= NonceCache::kMaxNonces) break;
      (void)s->nonces.Remember(nonce, expires, t);
    }
  }
  return s;
}

Routes& Server::Features() { return *features_; }

base::Time Server::now() const { return Now ? Now() : base::Now(); }

std::string Server::isd(const base::Context& ctx) {
  if (Store) {
    auto got = Store->GetSetting(ctx, "default_isd");
    if (got && got->has_value() && normalize::ValidCountryCode(**got)) return **got;
  }
  return Cfg.DefaultISD;
}

bool Server::admitSigned(Request& req, Response& res, base::Time t) {
  req.SetBodyLimit(kSignedLimit);
  auto body = req.Body();
  if (!body && body.error().Is(ErrBodyBusy)) {
    writeErr(res, 503, "busy", "the service is receiving too many requests at once; try again shortly");
    return false;
  }
  if (!body && body.error().Is(ErrBodySlow)) {
    writeErr(res, 408, "invalid_request", "the upload was too slow: the request body did not arrive in time");
    return false;
  }
  if (!body) {
    writeErr(res, 413, "invalid_request", "request body too large");
    return false;
  }
  switch (Check(secret, req, *body, t, nonces)) {
    case Verdict::Pass:
      return true;
    case Verdict::Refused:
      writeErr(res, 401, "bad_signature", "request not authorised");
      return false;
    case Verdict::Full: {
      // Every nonce of the last ten minutes is remembered, and the table is at its
      // cap: a request let through unremembered could be replayed, so it waits until
      // the oldest expires.
      auto wait = std::chrono::ceil<std::chrono::seconds>(nonces.NextExpiry() - t).count();
      res.Set("Retry-After", std::to_string(std::max<int64_t>(1, wait)));
      writeErr(res, 429, "too_many_requests",
               "too many signed requests in the last ten minutes: try again in a few minutes");
      return false;
    }
  }
  return false;
}

void Server::keepNonceLater(const PendingNonce& n) {
  if (Store) Store->KeepNonceLater(n.nonce, n.at, n.expires);
}

bool Server::keepNonce(Request& req, Response& res, const PendingNonce& n) {
  // The table in memory starts empty at each start while a timestamp stays fresh
  // for five minutes: the nonce is also kept in app.db, so a captured request does
  // not pass again after a restart. When it cannot be kept the request is refused,
  // rather than let through unguarded.
  if (!Store) return true;
  auto first = Store->FirstNonceUse(req.ctx, n.nonce, n.at, n.expires);
  if (!first) {
    serverError(res, first.error());
    return false;
  }
  if (!*first) {
    writeErr(res, 401, "bad_signature", "request not authorised");
    return false;
  }
  return true;
}

HandlerFunc Server::signed_(HandlerFunc next) {
  return [this, next = std::move(next)](Request& req, Response& res) {
    const base::Time t = now();
    if (!admitSigned(req, res, t)) return;
    PendingNonce n{req.Header("X-VQ-Nonce"), t, t + kNonceLife};
    // A read (a page poll, the health check) changes nothing that a replay could
    // repeat: the guard in memory has refused its replays already, and its nonce
    // goes to app.db with the next batch, so it never waits for the writer, which a
    // slow flush to disk of another commit may hold for a second. A request that may
    // change something keeps its nonce before it runs, so no crash can lose the nonce
    // of a change that was made.
    if (SafeMethod(req.method)) {
      keepNonceLater(n);
    } else if (!keepNonce(req, res, n)) {
      return;
    }
    next(req, res);
  };
}

HandlerFunc Server::signedKeeping(SignedHandler next) {
  return [this, next = std::move(next)](Request& req, Response& res) {
    const base::Time t = now();
    if (!admitSigned(req, res, t)) return;
    PendingNonce n{req.Header("X-VQ-Nonce"), t, t + kNonceLife};
    next(req, res, Store ? &n : nullptr);
    // Nothing was changed (the request was refused, or failed before): its nonce
    // goes with the next batch, as a read's does.
    if (!n.kept) keepNonceLater(n);
  };
}

int64_t Server::LargestBody() const { return std::max<int64_t>(Cfg.MaxFileBytes + (1 << 20), int64_t(16) << 20); }

bool Server::sameSite(Request& req, Response& res) {
  if (req.Header("X-VQ-UI") != "1") {
    writeErr(res, 403, "forbidden", "missing request header");
    return false;
  }
  std::string origin = req.Header("Origin");
  if (!origin.empty() && origin != "http://" + req.Header("Host")) {
    writeErr(res, 403, "forbidden", "cross-site request refused");
    return false;
  }
  return true;
}

HandlerFunc Server::authMax(HandlerFunc next, int64_t limit) {
  HandlerFunc fallback = signed_(next);
  return [this, next = std::move(next), fallback = std::move(fallback), limit](Request& req, Response& res) {
    if (!hasSession(req)) {
      fallback(req, res);
      return;
    }
    if (!SafeMethod(req.method) && !sameSite(req, res)) return;
    req.SetBodyLimit(limit);
    next(req, res);
  };
}

void Server::traceChanges(Request& req, Response& res, const HandlerFunc& next) {
  const char* text = nullptr;
  bool test_send = req.path.size() >= 10 && req.path.compare(req.path.size() - 10, 10, "/test-send") == 0;
  if (Trace && !SafeMethod(req.method) && !test_send) {
    for (const auto& row : kTraceTable) {
      if (req.path.rfind(row.prefix, 0) == 0) {
        text = row.text;
        break;
      }
    }
  }
  next(req, res);
  if (!text || res.status > 299) return;
  std::string line = text;
  if (req.path == "/api/settings/drop-folder" && DropFolder) {
    if (auto folder = DropFolder(req.ctx)) line += " | folder " + *folder;
  }
  Trace->Info("SETTINGS", "", line);
}

void Server::health(Request&, Response& res) {
  auto up = std::chrono::duration_cast<std::chrono::seconds>(base::Now() - start).count();
  writeJSON(res, 200, nlohmann::json{{"ok", true}, {"uptime_s", up}, {"version", Cfg.Version}});
}

HandlerFunc Server::Handler() {
  auto router = std::make_shared<Router>();
  auto m = [this](void (Server::*fn)(Request&, Response&)) -> HandlerFunc {
    return [this, fn](Request& q, Response& s) { (this->*fn)(q, s); };
  };
  auto& r = *router;
  r.Handle("GET", "/api/health", signed_(m(&Server::health)));
  r.Handle("POST", "/api/ui/launch", signed_(m(&Server::uiMakeLaunch)));
  r.Handle("GET", "/ui/launch", m(&Server::uiLaunch));
  r.Handle("GET", "/api/ui/session", m(&Server::uiSession));
  r.Handle("GET", "/api/ui/ping", m(&Server::uiPing));
  r.Handle("POST", "/api/ui/logout", m(&Server::uiLogout));
  for (const auto& f : features_->added) {
    r.Handle(f.method, f.pattern, f.keeping ? signedKeeping(f.keeping) : authMax(f.handler, f.body_limit));
  }

  // The router: listed routes, then the unknown-API-path answer under /api/, then
  // the dashboard for GET and 405 for every other method.
  HandlerFunc route = [this, router](Request& req, Response& res) {
    if (const HandlerFunc* h = router->Match(req.method, req.path, req.params)) {
      (*h)(req, res);
      return;
    }
    if (req.path.rfind("/api/", 0) == 0) {
      writeErr(res, 404, "not_found", "Unknown API path");
      return;
    }
    if (req.method != "GET") {
      res.status = 405;
      res.Set("Allow", "GET");
      res.body.clear();
      return;
    }
    staticHandler(req, res);
  };

  // A handler that threw: the request is answered 500 with nothing of what it had
  // written, and the fault goes to the service log.
  auto fault = [this](const Request& req, Response& res, std::string_view what) {
    Log.Error("a request's handler failed", {{"method", req.method}, {"path", req.path}, {"error", std::string(what)}});
    res.status = 500;
    res.body.clear();
    res.stream = nullptr;
    res.headers.Del("Content-Type");
  };
  return [this, fault, route = std::move(route)](Request& req, Response& res) {
    try {
      if (!LoopbackPeer(req.remote_addr)) {
        writeErr(res, 403, "forbidden", "local connections only");
        return;
      }
      // An absolute-form target names the host too, and a server takes that one over
      // the header: both must name this machine.
      if (!ExpectedHost(req.Header("Host")) || (req.target_authority && !ExpectedHost(*req.target_authority))) {
        writeErr(res, 403, "forbidden", "unexpected host");
        return;
      }
      traceChanges(req, res, [&route](Request& q, Response& s) {
        s.Set("X-VQ-API", "1");
        route(q, s);
      });
    } catch (const std::exception& e) {
      fault(req, res, e.what());
    } catch (...) {
      fault(req, res, "unknown exception");
    }
  };
}

}  // namespace velqor::api
