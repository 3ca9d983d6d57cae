// Dashboard launch tokens and sessions (package-internal). Only hashes of tokens
// are kept; sessions persist in the settings row "ui.sessions".
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/time.h"
#include "internal/api/server.h"

namespace velqor::api {

inline constexpr auto kLaunchLife = std::chrono::seconds(120);
inline constexpr auto kSessionLife = std::chrono::hours(8);
inline constexpr size_t kMaxSessions = 64;
inline constexpr const char* kSessionsKey = "ui.sessions";
inline constexpr const char* kSessionCookie = "vq_session";

// 24 secure random bytes as 48 lowercase hex digits.
std::string randomToken();
// Lowercase hex SHA-256 of the token's text.
std::string hashToken(const std::string& token);

class UIAuth {
 public:
  explicit UIAuth(std::shared_ptr<store::DB> db) : db(std::move(db)) {}

  std::string newLaunch(base::Time now);
  // Trades a live launch token for a new session token.
  std::optional<std::string> consume(const std::string& launch, base::Time now);
  bool valid(const std::string& token, base::Time now);
  void end(const std::string& token);
  size_t sessionCount();

 private:
  void load() REQUIRES(mu);
  void save() REQUIRES(mu);
  void prune(base::Time now) REQUIRES(mu);

  base::Mutex mu;
  std::map<std::string, base::Time> launches GUARDED_BY(mu);
  std::map<std::string, base::Time> sessions GUARDED_BY(mu);
  std::shared_ptr<store::DB> db;
  bool loaded GUARDED_BY(mu) = false;
};

// The fixed page frame shared by the dashboard hint page and the used-link page.
std::string hintPage(std::string_view paragraph_html);

}  // namespace velqor::api
