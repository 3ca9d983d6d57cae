// Sending safety: the settings that pace each WhatsApp number (caps, random gaps,
// quiet hours, warm-up, same-recipient spacing, failure breaker) and the service that
// decides which item of a number may go now.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "internal/safety/state_store.h"
#include "internal/store/store.h"

namespace velqor::safety {

struct Scale {
  double Delay = 1;
  double PerMinute = 1;
};
// The factors of a level; a level not in the table scales like "standard".
Scale ScaleFor(const std::string& level);
// The level table, for the dashboard.
const std::map<std::string, Scale>& Levels();

struct Effective {
  std::string Level;
  int64_t DailyCap = 0;
  int64_t PerMinute = 0;
  double DelayMinS = 0, DelayMaxS = 0;
  int64_t LongEveryMin = 0, LongEveryMax = 0;
  double LongPauseMinS = 0, LongPauseMaxS = 0;
  int64_t SameRecipientS = 0;
  nlohmann::ordered_json ToJSON() const;
};

struct Settings {
  std::string Level;
  int64_t DailyCap = 0;
  int64_t PerMinute = 0;
  int64_t DelayMinS = 0;
  int64_t DelayMaxS = 0;
  int64_t LongEveryMin = 0;
  int64_t LongEveryMax = 0;
  int64_t LongPauseMinS = 0;
  int64_t LongPauseMaxS = 0;
  int64_t SameRecipientS = 0;
  std::optional<bool> QuietOn;
  std::string QuietStart;
  std::string QuietEnd;
  int64_t WarmupDays = 0;
  int64_t BreakerFailures = 0;
  int64_t InvalidDays = 0;

  Settings withDefaults() const;
  base::Status Validate() const;
  Effective effective() const;
  int64_t perMinute() const;
  // t is now; quiet hours follow the local zone. Returns (quiet, end of quiet).
  std::pair<bool, base::Time> QuietNow(base::Time t) const;
  int64_t DailyCapFor(const store::Profile& number, base::Time now) const;

  // All sixteen keys in field order ("quiet_on" null when absent).
  nlohmann::ordered_json ToJSON() const;
  // Applies the members of a JSON object onto this value (keys compared without regard
  // to case). Returns false when a member has the wrong type; the other members are
  // still applied. A value that is not an object changes nothing and returns false.
  bool ApplyJSON(const nlohmann::json& obj);
};

// The sixteen defaults, quiet hours on.
Settings Defaults();
// Minutes since midnight of a clock text ("8:05", " 08:05 "); false when it is not one.
bool clock(const std::string& text, int& minutes);

struct View {
  bool Paused = false;
  std::string Reason;
  int64_t SentToday = 0;
  int64_t DailyCap = 0;
  int64_t SentMinute = 0;
  int64_t PerMinute = 0;
  int64_t Failures = 0;
  bool QuietNow = false;
  base::Time NextSendAt;  // zero: null
  bool Restriction = false;
  std::string Holding;
  nlohmann::ordered_json ToJSON() const;
};

struct Decision {
  std::optional<store::Item> item;
  std::string reason;
  bool again = false;
  // With no row to send: the earliest time the answer may change by the clock alone
  // (a retry falls due, a limit or a pause runs out); zero when only a change to
  // app.db can change it.
  base::Time wake;
};

// Reasons the service stores or shows.
inline constexpr char kOperatorPause[] = "Paused by an operator.";
inline constexpr char kInvalidReason[] = "not on WhatsApp";

class Service {
 public:
  explicit Service(std::shared_ptr<store::DB> db);

  std::shared_ptr<store::DB> Store;
  std::function<base::Time()> Now = [] { return base::Now(); };
  // Replaces the generator when set: a uniform real in [0, 1).
  std::function<double()> Rand;

  // Settings.
  Settings GlobalSettings(const base::Context& ctx) const;
  base::Status Save(const base::Context& ctx, const Settings& s) const;
  // The settings that apply to one number, and whether it has a usable row of its own.
  base::Result<std::pair<Settings, bool>> For(const base::Context& ctx, const std::string& profile_id) const;
  base::Status SaveFor(const base::Context& ctx, const std::string& profile_id, Settings s) const;
  base::Status CopyTo(const base::Context& ctx, const std::string& from, const std::string& to) const;

  // Pacing.
  base::Result<Decision> Next(const base::Context& ctx, const store::Profile& number);
  base::Status Sent(const base::Context& ctx, const store::Profile& number, const store::Item& item);
  base::Result<bool> Failed(const base::Context& ctx, const store::Profile& number, const std::string& last_error);
  base::Status Pause(const base::Context& ctx, const std::string& id, const std::string& reason);
  base::Status Resume(const base::Context& ctx, const std::string& id);
  base::Status RememberInvalid(const base::Context& ctx, const std::string& recipient);
  base::Result<bool> KnownInvalid(const base::Context& ctx, const std::string& recipient);
  base::Result<View> ViewOf(const base::Context& ctx, const store::Profile& number);
  void Prune(const base::Context& ctx);
  // Prunes at once and then hourly until the context ends.
  base::Status Run(const base::Context& ctx);

  // The queue operations the worker uses with a decision.
  base::Result<std::optional<store::Item>> ClaimItem(const base::Context& ctx, const std::string& item_id,
                                                     const std::string& message_id = "");

  double rnd();
  base::Duration between(int64_t a, int64_t b);

 private:
  base::Result<Decision> decide(const base::Context& ctx, const store::Profile& number);
  // One lock per number around the read and write of its state, so an operator's
  // pause or resume is never overwritten by a worker's update. Taken with the
  // connection held, as every writer takes them: Sent runs inside the queue's
  // transaction, which holds the connection already.
  base::Mutex& numberLock(const std::string& id) REQUIRES(Store->SQL().Mutex());

  // The parsed settings, kept until a settings write through this database handle
  // or a commit by another connection to app.db: every decision and every send
  // needs them, and reading and parsing both rows each time cost more than the rest
  // of the decision.
  struct SettingsCache {
    bool valid = false;
    uint64_t version = 0;
    int64_t data_version = 0;
    Settings global;
    std::map<std::string, std::pair<Settings, bool>> numbers;
  };
  // Empties the cache when what it was read from may have changed.
  void checkCache() const;
  // Taken inside a caller's transaction too (Sent's), so after the connection's lock,
  // as rand_mu_ and locks_mu_ are.
  mutable base::Mutex cache_mu_ ACQUIRED_AFTER(Store->SQL().Mutex());
  mutable SettingsCache cache_ GUARDED_BY(cache_mu_);

  base::Mutex held_mu_;
  std::map<std::string, std::string> held_ GUARDED_BY(held_mu_);
  base::Mutex rand_mu_ ACQUIRED_AFTER(Store->SQL().Mutex());
  std::mt19937_64 rand_ GUARDED_BY(rand_mu_);
  base::Mutex locks_mu_ ACQUIRED_AFTER(Store->SQL().Mutex());
  std::map<std::string, std::unique_ptr<base::Mutex>> locks_ GUARDED_BY(locks_mu_);
};

}  // namespace velqor::safety
