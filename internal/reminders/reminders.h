// Payment reminders: once a day, WhatsApp reminders to the parties (customers) of one
// TallyPrime company whose bills are overdue. A plan reads the company's receivables
// and ledgers from TallyPrime, groups the overdue bills by party, finds each party's
// numbers and wording and decides who is reminded now; a send turns the plan into
// ordinary automatic queue rows and reminder-history rows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "internal/store/store.h"
#include "internal/tally/tally.h"

namespace velqor::reminders {

// The settings, stored as JSON under "reminders_config". The member initialisers are
// the zero record (what a request body that names nothing decodes to); Defaults()
// gives the default settings.
struct Config {
  bool Enabled = false;
  std::string Host;
  int64_t Port = 0;
  std::string Company;
  int64_t EveryDays = 0;
  int64_t GraceDays = 0;
  double MinAmount = 0;
  std::string SendTime;
  std::vector<std::string> Excluded;
  std::string ProfileID;
};
Config Defaults();
// Blank host "localhost", port 0 9000, every 0 days 3, empty send time "11:00".
Config withDefaults(Config c);
// The first failed check, with the text the dashboard shows.
base::Status Validate(const Config& c);
// "H:MM" (blanks around allowed) as minutes after midnight; false when unreadable.
bool parseClock(std::string_view s, int& minutes);
nlohmann::ordered_json ToJSON(const Config& c);
// Reads JSON over c: members present replace, members absent keep. strict: a member
// of the wrong type (or a value that is not an object) fails; otherwise it is skipped.
bool FromJSON(const nlohmann::ordered_json& j, Config& c, bool strict);

// One party of a plan.
struct Candidate {
  std::string Party;   // as spelled in its first overdue bill
  std::string Mobile;  // the first of numbers; empty when none
  double Amount = 0;   // its overdue bills less its credits
  std::string AmountText;
  int64_t Bills = 0;     // overdue bills
  base::Time OldestDue;  // zero when none has a due date
  int64_t OverdueDays = 0;
  std::string Message;
  bool Send = false;
  std::string Skip;                   // why it is not reminded
  std::vector<std::string> numbers;   // valid, normalised, in mobile-field order
  std::vector<tally::Bill> billList;  // overdue bills and credits, report order
};

struct Plan {
  std::string Company;  // as TallyPrime writes it
  std::string GUID;
  std::string Profile;     // label of the sending number
  std::string ProfileErr;  // why no number can be chosen
  std::vector<Candidate> Candidates;
  std::string profileID;  // id of the sending number; empty when none
};

// The outcome of one Send.
struct Result {
  base::Time At;
  int64_t Queued = 0;
  int64_t Skipped = 0;
  int64_t Duplicate = 0;
  std::string Error;
};

// The schedule's state for the dashboard.
struct Status {
  std::string LastRun;
  std::optional<Result> LastResult;
  std::string NextRun;
};

nlohmann::ordered_json ToJSON(const Candidate& c);
nlohmann::ordered_json ToJSON(const Plan& p);
nlohmann::ordered_json ToJSON(const Result& r);
nlohmann::ordered_json ToJSON(const Status& s);

// The reminder text for a candidate: spin the body with pick, then fill its values.
std::string Message(std::string_view body, const std::string& company, const std::string& customer,
                    const std::function<int(int)>& pick, const Candidate& c);
// Indian digit grouping with two decimals: 1,23,45,678.90.
std::string Money(double x);
// One line per bill (ten at most, earliest due first), then "...and N more".
std::string billList(const std::vector<tally::Bill>& bills);
// The idempotency key of a reminder row: one per party, number, amount and local day,
// and fresh for every run for chosen parties.
std::string idemKey(const std::string& company_guid, const std::string& party, const std::string& number,
                    base::Time run, double amount, bool manual);

class Service {
 public:
  // Settings, templates, profiles, queue and history come from db.
  static std::shared_ptr<Service> New(std::shared_ptr<store::DB> db, base::Logger log);

  std::shared_ptr<store::DB> Store;
  base::Logger Log;
  std::function<base::Time()> Now;  // every date is taken in the local zone
  std::function<std::shared_ptr<tally::Source>(const std::string& host, int port)> Dial;
  std::function<int(int)> Pick;                                  // an index in [0, n)
  std::chrono::nanoseconds Interval = std::chrono::seconds(30);  // between two ticks of Run

  reminders::Config Config(const base::Context& ctx);
  base::Status Save(const base::Context& ctx, reminders::Config c);
  // Holds the service's lock for the whole plan, TallyPrime exchanges included.
  base::Result<reminders::Plan> Plan(const base::Context& ctx);
  std::string SenderProblem(const base::Context& ctx);
  // No parties: the automatic selection; parties: a run for those chosen by hand.
  // The result is filled as far as the run got, also on failure.
  std::pair<Result, base::Error> Send(const base::Context& ctx, const std::vector<std::string>& parties);
  reminders::Status Status(const base::Context& ctx);
  // Checks the schedule at once and then every Interval until ctx ends.
  base::Status Run(const base::Context& ctx);

  // One check of the schedule; the planning step without the lock.
  void tick(const base::Context& ctx);
  base::Result<reminders::Plan> plan(const base::Context& ctx);
  base::Time nextTry() const { return next_try_; }

 private:
  base::Status lock(const base::Context& ctx);
  void unlock();
  void finish(const base::Context& ctx, const std::string& today, const Result& r);
  base::Result<store::Profile> sender(const base::Context& ctx, const reminders::Config& c);
  std::string templateBody(const base::Context& ctx);

  base::Mutex mu_;
  std::condition_variable cv_;
  bool busy_ GUARDED_BY(mu_) = false;
  base::Time next_try_;
};

// Why no sending number can be chosen, for the dashboard.
std::string profileProblem(const base::Error& err);

}  // namespace velqor::reminders
