// The reminder service: settings, the plan, the send and the daily schedule.
#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/check.h"
#include "base/json.h"
#include "base/strings.h"
#include "internal/normalize/normalize.h"
#include "internal/reminders/internal.h"
#include "internal/reminders/reminders.h"
#include "internal/templates/templates.h"

namespace velqor::reminders {

namespace {

// Works out from TallyPrime's bills who is overdue and puts WhatsApp reminders for them in the
// message queue. Run calls tick at an interval; tick decides whether today's run is due and calls
// Send with no names, which builds a fresh plan and queues a row for each number of each party it
// picks. Plan gives the same list without queueing. Both take the busy_ flag through lock, so
// plans and sends on one Service do not overlap. The settings, the day of the last run and its
// result are kept in the store under the keys here.
constexpr char kConfigKey[] = "reminders_config";
constexpr char kLastRunKey[] = "reminders_last_run";
constexpr char kLastResultKey[] = "reminders_last_result";
// Send compares a candidate's Skip with this text to refuse an excluded party even when it is
// named by hand, so it is a marker as well as a message.
constexpr char kExcludedSkip[] = "Left out on purpose";
constexpr char kQueueDown[] = "The message queue is not available.";

// A failed read and a missing setting both come back as an empty string, so callers cannot tell
// them apart.
std::string Setting(const base::Context& ctx, store::DB& db, const std::string& key) {
  auto v = db.GetSetting(ctx, key);
  return v && *v ? **v : "";
}

std::string Joined(const std::vector<tally::Company>& cos) {
  std::string out;
  for (size_t i = 0; i < cos.size(); ++i) out += (i ? ", " : "") + cos[i].Name;
  return out;
}

// Whole days are cut down, not rounded: 47 hours gives 47 / 24 = 1, so "1 day".
std::string Ago(base::Duration d) {
  auto days = std::chrono::duration_cast<std::chrono::hours>(d).count() / 24;
  if (days <= 0) return "less than a day";
  if (days == 1) return "1 day";
  return std::to_string(days) + " days";
}

}  // namespace

std::string profileProblem(const base::Error& err) {
  if (err.Is(store::ErrNoProfile)) return "No WhatsApp number is set up yet. Link one on the WhatsApp page.";
  if (err.Is(store::ErrSeveralProfiles)) return "Choose the number to send reminders from on the Reminders page.";
  return "A WhatsApp number could not be chosen.";
}

// The clock, the Tally connection and the random choice are held as functions, and the rest of the
// service reaches them only through these, so each can be replaced on its own.
std::shared_ptr<Service> Service::New(std::shared_ptr<store::DB> db, base::Logger log) {
  auto s = std::make_shared<Service>();
  s->Store = std::move(db);
  s->Log = std::move(log);
  s->Now = [] { return base::Now(); };
  s->Dial = [](const std::string& host, int port) -> std::shared_ptr<tally::Source> {
    return std::make_shared<tally::Client>(tally::New(host, port));
  };
  s->Pick = [](int n) { return templates::RandomPick(n); };
  return s;
}

// The mutex guards only the flag and is not held during a run, which talks to Tally and the store.
// Waiting ends when the context does; the caller then does not own the run and must not call
// unlock.
base::Status Service::lock(const base::Context& ctx) {
  base::MutexLock lk(mu_);
  if (!ctx.Wait(lk.Native(), cv_, [this]() REQUIRES(mu_) { return !busy_; }))
    return base::Fail(ctx.Err() ? ctx.Err() : base::ErrCanceled);
  busy_ = true;
  return {};
}

void Service::unlock() {
  {
    // The inner block lets go of the mutex before the notify, so a woken waiter does not at once
    // block on it.
    base::MutexLock lk(mu_);
    CHECK(busy_, "the reminders run is given back only by the one that took it");
    busy_ = false;
  }
  cv_.notify_all();
}

// Stored values are laid over the defaults, so a key absent from the saved JSON keeps its default.
// Reading is lenient: a field of the wrong type is passed over and the others still apply.
reminders::Config Service::Config(const base::Context& ctx) {
  reminders::Config c = Defaults();
  auto raw = Store->GetSetting(ctx, kConfigKey);
  if (raw && *raw) {
    if (auto j = base::ParseOrderedJSON(**raw)) FromJSON(*j, c, false);
  }
  return withDefaults(std::move(c));
}

base::Status Service::Save(const base::Context& ctx, reminders::Config c) {
  c = withDefaults(std::move(c));
  if (auto st = Validate(c); !st) return st;
  std::vector<std::string> kept;
  for (const auto& e : c.Excluded) {
    std::string t(base::TrimASCIISpace(e));
    if (!t.empty()) kept.push_back(std::move(t));
  }
  c.Excluded = std::move(kept);
  c.Company = std::string(base::TrimASCIISpace(c.Company));
  c.ProfileID = std::string(base::TrimASCIISpace(c.ProfileID));
  // An empty ProfileID is allowed and leaves the choice to sender at run time.
  if (!c.ProfileID.empty() && !Store->ActiveProfile(ctx, c.ProfileID)) {
    return base::Fail("the chosen WhatsApp number does not exist any more; choose another");
  }
  c.Host = std::string(base::TrimASCIISpace(c.Host));
  return Store->SetSetting(ctx, kConfigKey, base::MarshalJSON(ToJSON(c)));
}

// A chosen number that is no longer found falls back to the store's only profile. Other errors are
// returned as they are, so a failed read does not lead to sending from a different number.
base::Result<store::Profile> Service::sender(const base::Context& ctx, const reminders::Config& c) {
  if (!c.ProfileID.empty()) {
    auto p = Store->ActiveProfile(ctx, c.ProfileID);
    if (p) return p;
    if (!p.error().Is(store::ErrNotFound)) return p;
  }
  return Store->OnlyProfile(ctx);
}

std::string Service::SenderProblem(const base::Context& ctx) {
  auto p = sender(ctx, Config(ctx));
  return p ? "" : profileProblem(p.error());
}

std::string Service::templateBody(const base::Context& ctx) {
  auto t = Store->GetTemplate(ctx, "reminder");
  if (t && *t) return **t;
  return templates::Default("reminder");
}

// plan must run with busy_ held. Send calls plan directly, because calling Plan would wait for the
// flag Send itself holds.
base::Result<reminders::Plan> Service::Plan(const base::Context& ctx) {
  if (auto st = lock(ctx); !st) return base::Fail(st.error());
  auto p = plan(ctx);
  unlock();
  return p;
}

base::Result<reminders::Plan> Service::plan(const base::Context& ctx) {
  reminders::Config cfg = Config(ctx);
  if (cfg.Company.empty()) return base::Fail("Choose the Tally company first.");
  auto src = Dial(cfg.Host, static_cast<int>(cfg.Port));
  auto cos = src->Companies(ctx);
  if (!cos) return base::Fail(cos.error());
  const tally::Company* co = nullptr;
  std::string want = base::ToLower(cfg.Company);
  for (const auto& c : *cos) {
    // Case is ignored here, but Tally's own spelling is used from now on, in the requests and in
    // the history.
    if (base::ToLower(c.Name) == want) co = &c;
  }
  if (!co) {
    return base::Fail("TallyPrime has no loaded company named " + base::Quote(cfg.Company) +
                      ". Loaded: " + Joined(*cos) + ".");
  }
  reminders::Plan out;
  out.Company = co->Name;
  out.GUID = co->GUID;
  auto bills = src->Receivables(ctx, out.Company);
  if (!bills) return base::Fail(bills.error());
  auto ledgers = src->Ledgers(ctx, out.Company);
  if (!ledgers) return base::Fail(ledgers.error());
  // The pointers lead into ledgers, which has to stay alive and unchanged while candidates are
  // built.
  std::map<std::string, const tally::Ledger*> by_name;
  for (const auto& l : *ledgers) by_name[base::ToLower(l.Name)] = &l;
  base::Time now = Now();
  std::string isd = Setting(ctx, *Store, "default_isd");
  if (isd.empty()) isd = "91";
  // Having no sender does not fail the plan: the list can still be shown with the reason. Send is
  // what stops on an empty profileID.
  if (auto p = sender(ctx, cfg)) {
    out.Profile = p->Label;
    out.profileID = p->ID;
  } else {
    out.ProfileErr = profileProblem(p.error());
  }

  // Overdue debits make the candidates; a party's credits (advances, payments on
  // account) then reduce what it owes, whatever their dates.
  std::map<std::string, Candidate> groups;
  for (const auto& b : *bills) {
    // With GraceDays 7 a bill 7 days overdue counts and one at 6 does not. With GraceDays 0 a bill
    // due today is still left out, because OverdueDay must be above zero.
    if (b.Amount < 0 || b.OverdueDay <= 0 || b.OverdueDay < cfg.GraceDays) continue;
    std::string key = base::ToLower(b.Party);
    auto [it, fresh] = groups.try_emplace(key);
    Candidate& c = it->second;
    if (fresh) c.Party = b.Party;
    c.Amount += b.Amount;
    c.Bills++;
    c.OverdueDays = std::max<int64_t>(c.OverdueDays, b.OverdueDay);
    if (base::IsZero(c.OldestDue) || (!base::IsZero(b.Due) && b.Due < c.OldestDue)) c.OldestDue = b.Due;
  }
  // A second pass is needed because a credit may be listed before its party's first overdue bill.
  // With 5000 overdue, a credit of -1500 and 2000 not yet due, the amount becomes 3500, and the
  // 2000 is neither counted nor listed. Credits join billList but not the Bills count.
  for (const auto& b : *bills) {
    auto it = groups.find(base::ToLower(b.Party));
    if (it == groups.end()) continue;
    bool counting = b.Amount >= 0 && b.OverdueDay > 0 && b.OverdueDay >= cfg.GraceDays;
    if (b.Amount < 0) it->second.Amount += b.Amount;
    if (counting || b.Amount < 0) it->second.billList.push_back(b);
  }
  std::set<std::string> excluded;
  for (const auto& e : cfg.Excluded) excluded.insert(base::ToLower(base::TrimASCIISpace(e)));
  std::string body = templateBody(ctx);
  tally::Ledger none;
  for (auto& [key, c] : groups) {
    c.AmountText = Money(c.Amount);
    auto lit = by_name.find(key);
    const tally::Ledger& led = lit == by_name.end() ? none : *lit->second;
    c.numbers = normalize::Recipients({led.Mobile}, isd).valid;
    c.Mobile = c.numbers.empty() ? "" : c.numbers[0];
    std::string contact(base::TrimASCIISpace(led.Contact));
    // The text is built before the skip tests, so skipped candidates carry one too. Pick is called
    // afresh for each plan, so the wording may differ between a plan and a later send.
    c.Message = Message(body, out.Company, contact.empty() ? c.Party : contact, Pick, c);
    // The first matching reason wins. Exclusion has to stay first: otherwise an excluded party
    // could carry another reason and get past the check in Send.
    if (excluded.count(key)) {
      c.Skip = kExcludedSkip;
    } else if (c.Amount <= 0) {
      c.Skip = "Nothing is owed once credits are counted";
    } else if (c.Amount < cfg.MinAmount) {
      c.Skip = "Owes less than the minimum of " + Money(cfg.MinAmount);
    } else if (c.numbers.empty()) {
      c.Skip = "No valid mobile number in Tally";
    } else {
      auto last = Store->LastReminder(ctx, out.Company, c.Party);
      // The gap is elapsed time, not calendar days. With EveryDays 3, a reminder 50 hours ago is
      // under 72 hours and gives "Reminded 2 days ago".
      base::Duration every = std::chrono::hours(24) * cfg.EveryDays;
      if (last && !base::IsZero(*last) && now - *last < every) {
        c.Skip = "Reminded " + Ago(now - *last) + " ago";
      } else {
        c.Send = true;
      }
    }
    out.Candidates.push_back(std::move(c));
  }
  return out;
}

// An empty list means the automatic run, which follows each candidate's Send flag. Named parties
// skip the minimum amount and the reminder gap, but still need a number, a positive balance and no
// exclusion. On an error the result still carries the counts reached so far.
std::pair<Result, base::Error> Service::Send(const base::Context& ctx, const std::vector<std::string>& parties) {
  Result r;
  if (auto st = lock(ctx); !st) {
    r.Error = st.error().What();
    return {r, st.error()};
  }
  // Declared only after lock succeeded, so each later return gives the run back exactly once.
  struct Unlock {
    Service* s;
    ~Unlock() { s->unlock(); }
  } guard{this};
  r.At = Now();
  auto p = plan(ctx);
  if (!p) {
    r.Error = p.error().What();
    return {r, p.error()};
  }
  if (p->profileID.empty()) {
    r.Error = p->ProfileErr;
    return {r, base::Error(p->ProfileErr)};
  }
  std::set<std::string> chosen;
  for (const auto& name : parties) chosen.insert(base::ToLower(base::TrimASCIISpace(name)));
  bool manual = !chosen.empty();
  // One time serves the whole send, so its keys and history entries agree on the day even if the
  // loop passes midnight.
  base::Time run = Now();
  for (const auto& c : p->Candidates) {
    bool go =
        manual ? (chosen.count(base::ToLower(c.Party)) && !c.numbers.empty() && c.Skip != kExcludedSkip && c.Amount > 0)
               : c.Send;
    if (!go) {
      r.Skipped++;
      continue;
    }
    std::vector<store::NewItem> items;
    for (const auto& number : c.numbers) {
      store::NewItem item;
      item.ProfileID = p->profileID;
      item.CompanyGUID = p->GUID;
      item.VoucherType = "reminder";
      item.VoucherGUID = c.Party;
      item.Recipient = number;
      item.IdemKey = idemKey(p->GUID, c.Party, number, run, c.Amount, manual);
      item.CaptionRaw = c.Message;
      item.Source = store::SourceReminder;
      item.SourceRef = c.Party;
      item.Auto = true;
      items.push_back(std::move(item));
    }
    store::Reminder h;
    h.Company = p->Company;
    h.Party = c.Party;
    h.Mobile = c.Mobile;
    h.Amount = c.AmountText;
    h.Bills = c.Bills;
    // The rows and the history go in one commit: a party is either reminded and
    // recorded, or neither, so a stop in between cannot send it again a day early.
    auto queued = Store->EnqueueReminder(ctx, run, items, h);
    // Parties committed earlier in the loop stay queued; only the remaining ones are dropped.
    if (!queued) {
      r.Error = kQueueDown;
      return {r, queued.error()};
    }
    bool fresh = false;
    // Duplicate counts rows while Queued counts parties: two numbers with one row already there
    // add 1 to each.
    for (const auto& e : *queued) {
      if (e.existed) {
        r.Duplicate++;
      } else {
        fresh = true;
      }
    }
    if (fresh) r.Queued++;
  }
  return {r, base::Error()};
}

reminders::Status Service::Status(const base::Context& ctx) {
  reminders::Status s;
  s.LastRun = Setting(ctx, *Store, kLastRunKey);
  std::string last = Setting(ctx, *Store, kLastResultKey);
  if (!last.empty()) s.LastResult = resultFromJSON(last);
  reminders::Config cfg = Config(ctx);
  int mins = 0;
  if (cfg.Enabled && parseClock(cfg.SendTime, mins)) {
    base::Time now = Now();
    auto lp = base::ToLocal(now);
    std::chrono::sys_days day{std::chrono::year{lp.year} / lp.month / lp.day};
    // Adding to a day count rather than a day number carries over month ends, so 31 January is
    // followed by 1 February.
    if (s.LastRun == base::LocalDate(now)) day += std::chrono::days{1};
    std::chrono::year_month_day ymd{day};
    base::Time next =
        base::FromLocal(int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())), mins / 60, mins % 60, 0);
    s.NextRun = base::FormatRFC3339Local(next);
  }
  return s;
}

// Marks the day as done, which stops further ticks until tomorrow. History is kept for 400 days,
// longer than the 365 that Validate allows for EveryDays, so pruning leaves the entries the gap
// test needs.
void Service::finish(const base::Context& ctx, const std::string& today, const Result& r) {
  (void)Store->SetSetting(ctx, kLastResultKey, base::MarshalJSON(ToJSON(r)));
  (void)Store->SetSetting(ctx, kLastRunKey, today);
  (void)Store->PruneReminders(ctx, Now() - std::chrono::hours(24 * 400));
}

void Service::tick(const base::Context& ctx) {
  reminders::Config cfg = Config(ctx);
  int send_at = 0;
  if (!cfg.Enabled || cfg.Company.empty() || !parseClock(cfg.SendTime, send_at)) return;
  base::Time now = Now();
  std::string today = base::LocalDate(now);
  auto lp = base::ToLocal(now);
  // The test is "at or after", so a service started at 15:00 with a send time of 11:00 still runs
  // that day.
  if (lp.hour * 60 + lp.minute < send_at || now < next_try_) return;
  if (Setting(ctx, *Store, kLastRunKey) == today) return;
  auto [r, err] = Send(ctx, {});
  if (err) {
    if (ctx.Done()) return;  // stopping: the day stays open for the next start
    Log.Warn("scheduled payment reminders could not run", {{"error", err.What()}});
    next_try_ = now + std::chrono::minutes(10);
    // A Tally error leaves the day open and is tried again after ten minutes, with the failure
    // saved for the Status result. Other errors close the day through finish.
    if (err.As<tally::Error>()) {
      (void)Store->SetSetting(ctx, kLastResultKey, base::MarshalJSON(ToJSON(r)));
    } else {
      finish(ctx, today, r);
    }
    return;
  }
  finish(ctx, today, r);
  Log.Info("scheduled payment reminders queued", {{"queued", r.Queued}, {"skipped", r.Skipped}});
}

// The first tick comes before the first sleep, so a run already due happens at start.
base::Status Service::Run(const base::Context& ctx) {
  while (!ctx.Done()) {
    tick(ctx);
    if (!ctx.Sleep(Interval)) break;
  }
  return {};
}

}  // namespace velqor::reminders
