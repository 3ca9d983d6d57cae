/*
 * Signs a browser in to the dashboard with a one-time link and keeps the sessions that result. A
 * launch token goes out in a URL, uiLaunch trades it through consume for a session token in a
 * cookie, and hasSession later checks that cookie against the store. Both maps are keyed by token
 * hash and guarded by one mutex, and each public method calls load first, so the saved row is read
 * on first use. Launch tokens live in memory alone, while sessions are written back whenever one
 * is added or ended.
 */
#include "internal/api/session.h"

#include "base/hash.h"
#include "base/json.h"
#include "base/rand.h"
#include "internal/api/reply.h"
#include "internal/api/static.h"
#include "internal/store/store.h"

namespace velqor::api {

std::string randomToken() { return base::HexEncode(base::SecureRandomBytes(24)); }

std::string hashToken(const std::string& token) { return base::Sha256Hex(token); }

// Reads the row at most once per object: loaded is set before the read, so a failed read leaves no
// sessions and is not tried again. Expired entries may come in here; valid and prune deal with
// them by their expiry.
void UIAuth::load() {
  if (loaded) return;
  loaded = true;
  launches.clear();
  sessions.clear();
  if (!db) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  auto got = db->GetSetting(ctx, kSessionsKey);
  cancel();
  if (!got || !got->has_value()) return;
  auto parsed = base::ParseJSON(**got);
  if (!parsed || !parsed->is_object()) return;
  // The row is one JSON object of expiry times; a value that is not a time spoils
  // the whole row, as any other unreadable value does.
  std::map<std::string, base::Time> read;
  // Entries gather in a separate map and replace sessions only after the whole row has parsed, so
  // an early return never leaves half a row in force.
  for (const auto& [name, value] : parsed->items()) {
    base::Time t;
    if (!value.is_string() || !base::ParseRFC3339(value.get<std::string>(), t)) return;
    // 64 is the length of a SHA-256 in hex, the form hashToken gives. A name of another length
    // could never match a cookie, and names beyond kMaxSessions are dropped.
    if (name.size() == 64 && read.size() < kMaxSessions) read[name] = t;
  }
  sessions = std::move(read);
}

// Rewrites the whole row from memory, so pruned and ended sessions leave it too. The caller holds
// mu during the write, which makes other session checks wait, for up to the 5 s given to the
// context.
void UIAuth::save() {
  if (!db) return;
  nlohmann::json v = nlohmann::json::object();
  for (const auto& [hash, expiry] : sessions) v[hash] = base::FormatRFC3339Local(expiry);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  // A failed write leaves the sessions valid in memory until the process ends.
  (void)db->SetSetting(ctx, kSessionsKey, base::MarshalJSON(v));
  cancel();
}

// Drops what expired strictly before now. A launch link made at T therefore still works at exactly
// T + 120 s, while a session at its exact expiry stays in the map but valid already refuses it.
void UIAuth::prune(base::Time now) {
  std::erase_if(launches, [&](const auto& e) { return e.second < now; });
  std::erase_if(sessions, [&](const auto& e) { return e.second < now; });
}

// The plain token exists only in the returned value; the map gets its hash. Nothing is saved, so a
// restart voids links not yet used.
std::string UIAuth::newLaunch(base::Time now) {
  base::MutexLock lock(mu);
  load();
  prune(now);
  std::string token = randomToken();
  launches[hashToken(token)] = now + kLaunchLife;
  return token;
}

std::optional<std::string> UIAuth::consume(const std::string& launch, base::Time now) {
  base::MutexLock lock(mu);
  load();
  prune(now);
  auto it = launches.find(hashToken(launch));
  if (it == launches.end()) return std::nullopt;
  // Erased under the same lock as the look-up, so of two requests with one link only the first
  // gets a session.
  launches.erase(it);
  // At 64 live sessions all of them are ended to make room, so the new one becomes the only one
  // and other browsers must sign in again.
  if (sessions.size() >= kMaxSessions) sessions.clear();
  std::string token = randomToken();
  sessions[hashToken(token)] = now + kSessionLife;
  save();
  return token;
}

// Compares the expiry itself because it does not prune, which keeps this per-request check free of
// database writes once the row is loaded.
bool UIAuth::valid(const std::string& token, base::Time now) {
  base::MutexLock lock(mu);
  load();
  auto it = sessions.find(hashToken(token));
  return it != sessions.end() && now < it->second;
}

// An unknown token erases nothing, but the row is still written.
void UIAuth::end(const std::string& token) {
  base::MutexLock lock(mu);
  load();
  sessions.erase(hashToken(token));
  save();
}

// May include expired sessions, as nothing is pruned here.
size_t UIAuth::sessionCount() {
  base::MutexLock lock(mu);
  load();
  return sessions.size();
}

// The paragraph goes in unescaped so that it can hold tags such as code; pass fixed HTML, never
// request text. The images it names are served without a session.
std::string hintPage(std::string_view paragraph_html) {
  std::string page =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
      "<title>Velqor</title>\n<link rel=\"icon\" href=\"/favicon.svg\" type=\"image/svg+xml\">\n"
      "<style>\n"
      "body{font:16px system-ui,-apple-system,\"Segoe UI\",Roboto,Helvetica,Arial,sans-serif;margin:0;"
      "min-height:100vh;display:flex;align-items:center;justify-content:center;"
      "background:#f4f6f8;color:#1b2430}\n"
      ".box{max-width:28rem;padding:2rem;text-align:center}\n"
      ".box img{height:2.4rem}\n"
      ".dark{display:none}\n"
      "@media (prefers-color-scheme:dark){body{background:#12171d;color:#e6ebf0}"
      ".light{display:none}.dark{display:inline}}\n"
      "</style>\n</head>\n<body>\n<div class=\"box\">\n"
      "<img class=\"light\" src=\"/logo.svg\" alt=\"Velqor\">"
      "<img class=\"dark\" src=\"/logo-dark.svg\" alt=\"\">\n<p>";
  page += paragraph_html;
  page += "</p>\n</div>\n</body>\n</html>\n";
  return page;
}

// ---- Server's session routes ----

namespace {
// A max_age of 0 makes the browser delete the cookie. The value is not escaped, which suits the
// hex tokens and the empty string passed here.
std::string SessionCookie(const std::string& value, int max_age) {
  return std::string(kSessionCookie) + "=" + value + "; Path=/; Max-Age=" + std::to_string(max_age) +
         "; HttpOnly; SameSite=Strict";
}
}  // namespace

bool Server::hasSession(const Request& req) {
  auto cookie = req.Cookie(kSessionCookie);
  if (!cookie) return false;
  return ui_->valid(*cookie, now());
}

// The token is hex, so it needs no URL escaping.
std::string Server::LaunchURL(const std::string& host) {
  return "http://" + host + "/ui/launch?token=" + ui_->newLaunch(now());
}

void Server::uiMakeLaunch(Request& req, Response& res) {
  // 120 repeats kLaunchLife in seconds; change both together.
  nlohmann::json v = {{"success", true}, {"expires_in_s", 120}, {"url", LaunchURL(req.Header("Host"))}};
  writeJSON(res, 200, v);
}

void Server::uiLaunch(Request& req, Response& res) {
  noFraming(res);
  auto session = ui_->consume(req.Query("token"), now());
  if (!session) {
    res.status = 401;
    res.Set("Content-Type", "text/html; charset=utf-8");
    // Not every system has a tray icon (Linux has none by default): the command works
    // everywhere.
    res.body = hintPage(
        "This link has expired or was already used. Open the dashboard again from the Velqor tray icon, or run "
        "<code>velqor ui</code>.");
    return;
  }
  // 28800 s is 8 hours, the same as kSessionLife, so cookie and stored session end together.
  res.headers.Add("Set-Cookie", SessionCookie(*session, 28800));
  res.status = 302;
  res.Set("Location", "/");
  res.Set("Content-Type", "text/html; charset=utf-8");
  res.body = "<a href=\"/\">Found</a>.\n\n";
}

void Server::uiSession(Request& req, Response& res) {
  if (!hasSession(req)) {
    writeErr(res, 401, "unauthorized", "open the dashboard from the Velqor tray icon");
    return;
  }
  nlohmann::json v = {{"success", true},
                      {"version", Cfg.Version},
                      {"features", nlohmann::json::array({"reminders", "campaigns"})},
                      {"support_unread", SupportUnread ? SupportUnread(req.ctx) : 0}};
  if (Cfg.TestMode) v["test_mode"] = true;
  writeJSON(res, 200, v);
}

void Server::uiPing(Request&, Response& res) {
  res.Set("Cache-Control", "no-store");
  writeJSON(res, 200, nlohmann::json{{"ok", true}});
}

void Server::uiLogout(Request& req, Response& res) {
  // Ending a session changes state like any other dashboard call: another page on
  // this computer (same site, another port) must not sign the user out.
  auto cookie = req.Cookie(kSessionCookie);
  // sameSite has already written the refusal. Without a cookie there is no session to protect, so
  // the call just succeeds and clears the cookie.
  if (cookie && !sameSite(req, res)) return;
  if (cookie) ui_->end(*cookie);
  res.headers.Add("Set-Cookie", SessionCookie("", 0));
  writeJSON(res, 200, nlohmann::json{{"success", true}});
}

}  // namespace velqor::api
