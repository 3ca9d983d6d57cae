/*
 * Decides which queued item of a number may be sent now, and keeps the state that paces the next
 * one. Next looks at the due item and tests it against pause, limits, quiet hours, gap and
 * recipient spacing; after the attempt, Sent sets the next gap or Failed counts towards the
 * automatic pause. Both, like Pause and Resume, read and write a number's stored state while
 * holding the connection and then that number's lock, in this order. Settings come from a cache
 * that is checked against two change counters at each use. The last holding reason is kept in
 * memory for ViewOf to show.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "internal/safety/safety.h"

namespace velqor::safety {

using json = nlohmann::json;

namespace {

base::Time LocalMidnight(base::Time t) {
  base::LocalParts p = base::ToLocal(t);
  return base::FromLocal(p.year, p.month, p.day, 0, 0, 0);
}

// The same wall-clock time a number of calendar days earlier.
base::Time DaysBack(base::Time t, int64_t days) {
  // The day may come out as zero, negative or past the end of the month; FromLocal is relied on to
  // carry it over. Counting calendar days and not spans of 24 hours keeps the clock time across a
  // daylight saving change. A negative count goes forward.
  base::LocalParts p = base::ToLocal(t);
  return base::FromLocal(p.year, p.month, p.day - static_cast<int>(days), p.hour, p.minute, p.second) +
         std::chrono::nanoseconds(p.nanos);
}

std::string HourMinute(base::Time t) {
  base::LocalParts p = base::ToLocal(t);
  return fmt::format("{:02}:{:02}", p.hour, p.minute);
}

}  // namespace

// Seeded from the clock, so the gaps do not repeat from one run to the next.
Service::Service(std::shared_ptr<store::DB> db)
    : Store(std::move(db)), rand_(static_cast<uint64_t>(base::Now().time_since_epoch().count())) {}

// Two counters are needed: SettingsVersion covers writes through this store handle, while SQLite's
// data_version changes only when another connection commits.
void Service::checkCache() const {
  // Read before the rows: a write that lands in between shows as a new version at
  // the next call, which then reads the rows again.
  uint64_t version = Store->SettingsVersion();
  int64_t data_version = -1;
  if (auto dv = Store->SQL().QueryRow("PRAGMA data_version"); dv && *dv) data_version = (*dv)->Int(0);
  // Locked only after the query, because this lock comes after the connection's in the lock order.
  base::MutexLock g(cache_mu_);
  if (cache_.valid && cache_.version == version && cache_.data_version == data_version && data_version >= 0) return;
  // The common settings and every number's settings go together, since the latter are built on the
  // former. The new entry carries the counters but stays invalid until GlobalSettings fills it.
  cache_ = SettingsCache{};
  cache_.version = version;
  cache_.data_version = data_version;
}

Settings Service::GlobalSettings(const base::Context& ctx) const {
  checkCache();
  {
    base::MutexLock g(cache_mu_);
    if (cache_.valid) return cache_.global;
  }
  uint64_t version;
  int64_t data_version;
  {
    // The counters under which the row is about to be read, remembered so that the result is
    // stored only if they still hold.
    base::MutexLock g(cache_mu_);
    version = cache_.version;
    data_version = cache_.data_version;
  }
  Settings s;
  auto v = Store->GetSetting(ctx, "safety_settings");
  // A missing row or text that does not parse leaves s empty, and withDefaults then fills in
  // everything.
  if (v && v->has_value()) {
    auto j = base::ParseJSON(**v);
    if (j) s.ApplyJSON(*j);  // members of the wrong type keep their defaults
  }
  s = s.withDefaults();
  // A failed read answers the defaults this once and is not kept.
  if (v && data_version >= 0) {
    base::MutexLock g(cache_mu_);
    // Another thread may have filled or emptied the cache during the read; a result from older
    // counters must not be stored under newer ones.
    if (!cache_.valid && cache_.version == version && cache_.data_version == data_version) {
      cache_.global = s;
      cache_.valid = true;
    }
  }
  return s;
}

base::Status Service::Save(const base::Context& ctx, const Settings& s) const {
  // Validated as given, then stored with the defaults filled in.
  if (auto v = s.Validate(); !v) return v;
  return Store->SetSetting(ctx, "safety_settings", base::MarshalJSON(s.withDefaults().ToJSON()));
}

base::Result<std::pair<Settings, bool>> Service::For(const base::Context& ctx, const std::string& profile_id) const {
  // Comes first because it also checks the cache: any number's entry found below was built on
  // settings that were current at this call.
  Settings g = GlobalSettings(ctx);
  uint64_t version;
  {
    base::MutexLock l(cache_mu_);
    if (cache_.valid) {
      auto it = cache_.numbers.find(profile_id);
      if (it != cache_.numbers.end()) return it->second;
    }
    version = cache_.version;
  }
  auto row = store::GetNumberSafety(*Store, ctx, profile_id);
  // A failed read is passed on here, whereas GlobalSettings falls back to the defaults.
  if (!row) return base::Fail(row.error());
  std::pair<Settings, bool> out{g, false};
  if (row->has_value()) {
    auto j = base::ParseJSON(**row);
    // Starts from the common settings, so a member missing from the number's row follows them.
    Settings s = g;
    // One member of the wrong type discards the whole row, and the number falls back to the common
    // settings.
    if (j && s.ApplyJSON(*j)) {
      // A zero written in the row becomes the built-in default: daily_cap 0 gives 200 even when
      // the common cap is 50.
      s = s.withDefaults();
      s.BreakerFailures = g.BreakerFailures;
      s.InvalidDays = g.InvalidDays;
      out = {s, true};
    }
  }
  {
    base::MutexLock l(cache_mu_);
    // Kept only with the common settings it was built on.
    if (cache_.valid && cache_.version == version && Store->SettingsVersion() == version) {
      cache_.numbers[profile_id] = out;
    }
  }
  return out;
}

base::Status Service::SaveFor(const base::Context& ctx, const std::string& profile_id, Settings s) const {
  Settings g = GlobalSettings(ctx);
  // Replaced before validation, so what the caller put in these two fields neither counts nor
  // causes an error.
  s.BreakerFailures = g.BreakerFailures;
  s.InvalidDays = g.InvalidDays;
  if (auto v = s.Validate(); !v) return v;
  json own = json(s.withDefaults().ToJSON());  // a plain json object sorts its keys
  own.erase("breaker_failures");
  own.erase("invalid_days");
  return store::SetNumberSafety(*Store, ctx, profile_id, base::MarshalJSON(own), Now());
}

base::Status Service::CopyTo(const base::Context& ctx, const std::string& from, const std::string& to) const {
  auto s = For(ctx, from);
  if (!s) return base::Fail(s.error());
  // Copies the settings in force for the source even if they are the common ones. The target then
  // has a row of its own and no longer follows changes to the common settings.
  return SaveFor(ctx, to, s->first);
}

double Service::rnd() {
  if (Rand) return Rand();
  // The generator is shared by all numbers, and drawing from it changes its state.
  base::MutexLock g(rand_mu_);
  return std::uniform_real_distribution<double>(0.0, 1.0)(rand_);
}

base::Duration Service::between(int64_t a, int64_t b) {
  if (b <= a) return std::chrono::seconds(a);
  double r1 = rnd(), r2 = rnd();
  // The mean of two draws favours the middle of the range: between 4 and 12, draws of 0.25 and
  // 0.75 give 8 seconds, and the ends are rare.
  double secs = static_cast<double>(a) + static_cast<double>(b - a) * (r1 + r2) / 2;
  return base::Duration(static_cast<int64_t>(secs * 1e9));
}

// Entries are made on first use and kept as long as the service, so the reference stays valid
// after locks_mu_ is released.
base::Mutex& Service::numberLock(const std::string& id) {
  base::MutexLock g(locks_mu_);
  auto& m = locks_[id];
  if (!m) m = std::make_unique<base::Mutex>();
  return *m;
}

base::Result<Decision> Service::Next(const base::Context& ctx, const store::Profile& number) {
  auto d = decide(ctx, number);
  if (!d) return d;
  base::MutexLock g(held_mu_);
  // Nothing due, or a row just deferred, also clears the reason, so the view does not go on
  // showing an old one. A failed decision leaves it as it was.
  if (d->item || d->reason.empty()) {
    held_.erase(number.ID);
  } else {
    held_[number.ID] = d->reason;
  }
  return d;
}

// The order decides which reason is shown. Nothing due comes first, so a reason appears only when
// something waits; restriction, pause and the two limits hold every row, and the later checks hold
// automatic rows only.
base::Result<Decision> Service::decide(const base::Context& ctx, const store::Profile& number) {
  base::Time now = Now();
  auto sf = For(ctx, number.ID);
  if (!sf) return base::Fail(sf.error());
  const Settings& s = sf->first;
  auto st = store::GetSafety(*Store, ctx, number.ID);
  if (!st) return base::Fail(st.error());
  auto item = store::PeekDue(*Store, ctx, number.ID, now, false);
  if (!item) return base::Fail(item.error());
  if (!*item) {
    Decision none;
    auto due = store::NextDueAt(*Store, ctx, number.ID, now);
    if (!due) return base::Fail(due.error());
    none.wake = *due;
    return none;
  }
  Decision held;
  // No wake time here or for a pause: waiting alone does not end either.
  if (number.State == store::StateBannedSuspected) {
    held.reason = "Paused: WhatsApp may have restricted this number. Check it on the WhatsApp page.";
    return held;
  }
  if (st->Paused) {
    held.reason = "Paused: " + st->PauseReason;
    return held;
  }
  // Today's count and the last minute's, in one pass.
  auto counts = store::CountSentSince(*Store, ctx, number.ID, LocalMidnight(now), now - std::chrono::seconds(60));
  if (!counts) return base::Fail(counts.error());
  int64_t cap = s.DailyCapFor(number, now);
  if (counts->first >= cap) {
    held.reason = fmt::format("Daily limit of {} messages reached; sending continues tomorrow.", cap);
    // One day back with a minus sign is the next local midnight, when today's count starts again.
    held.wake = DaysBack(LocalMidnight(now), -1);
    return held;
  }
  int64_t limit = s.perMinute();
  if (counts->second >= limit) {
    held.reason = fmt::format("Waiting: at most {} messages a minute.", limit);
    // The count falls once the oldest send of the minute is more than a minute old
    // (the stored times have milliseconds).
    auto oldest = store::FirstSendSince(*Store, ctx, number.ID, now - std::chrono::seconds(60));
    if (!oldest) return base::Fail(oldest.error());
    // For a send at 12:00:10.200 this is 12:01:10.201. If no send is found any more, it is worth
    // looking again in a second.
    held.wake = base::IsZero(*oldest) ? now + std::chrono::seconds(1)
                                      : *oldest + std::chrono::seconds(60) + std::chrono::milliseconds(1);
    return held;
  }
  auto [quiet, end] = s.QuietNow(now);
  bool gap = st->NextSendAt > now;
  // A row an operator put in is also the first of the operator's rows: it goes as it is.
  if ((quiet || gap) && (*item)->Auto) {
    // The last argument asks for operator rows only; one of those may go during quiet hours and
    // gaps.
    auto op = store::PeekDue(*Store, ctx, number.ID, now, true);
    if (!op) return base::Fail(op.error());
    if (!*op) {
      held.reason = quiet ? "Quiet hours: automatic messages wait until " + HourMinute(end) + "."
                          : std::string("Waiting a short random time between messages.");
      // Whichever ends first is looked at then; the other may still hold the rows.
      held.wake = quiet ? end : st->NextSendAt;
      if (quiet && gap && st->NextSendAt < held.wake) held.wake = st->NextSendAt;
      return held;
    }
    *item = *op;
  }
  if ((*item)->Auto) {
    auto spacing = std::chrono::seconds(s.SameRecipientS);
    auto last = store::LastSendTo(*Store, ctx, number.ID, (*item)->Recipient, now - spacing);
    if (!last) return base::Fail(last.error());
    // Zero means no send to this recipient within the spacing. Otherwise the row moves to the end
    // of it: a last send 15 seconds ago with a spacing of 20 gives 5 seconds from now.
    if (!base::IsZero(*last)) {
      if (auto r = store::Defer(*Store, ctx, (*item)->ID, *last + spacing, now); !r) return base::Fail(r.error());
      Decision again;
      // The deferred row is no longer in the way, so the caller should ask at once for the next
      // one.
      again.again = true;
      return again;
    }
  }
  Decision go;
  go.item = std::move(**item);
  return go;
}

base::Status Service::Sent(const base::Context& ctx, const store::Profile& number, const store::Item& item) {
  base::Time now = Now();
  auto sf = For(ctx, number.ID);
  if (!sf) return base::Fail(sf.error());
  const Settings& s = sf->first;
  // The daily and per-minute counts and the recipient spacing all read this log; if the entry
  // fails, the pacing state is left alone.
  if (auto r = store::LogSend(*Store, ctx, number.ID, item.Recipient, now); !r) return r;
  // The connection before the number's lock, as every writer takes them: Sent runs
  // inside the queue's transaction, which holds the connection already.
  auto hold = Store->SQL().Hold();
  base::MutexLock lock(numberLock(number.ID));
  auto st = store::GetSafety(*Store, ctx, number.ID);
  if (!st) return base::Fail(st.error());
  double factor = ScaleFor(s.Level).Delay;
  st->Failures = 0;
  st->SinceLong++;
  auto draw = [&] {
    // Both ends can be drawn, hence the + 1: for 15 to 30, a draw of 0.5 gives 15 + 8 = 23, and
    // one just below 1 gives 30.
    return s.LongEveryMin + static_cast<int64_t>(rnd() * static_cast<double>(s.LongEveryMax - s.LongEveryMin + 1));
  };
  // Zero means no long pause has been planned yet for this number.
  if (st->LongAfter == 0) st->LongAfter = draw();
  base::Duration gap = between(s.DelayMinS, s.DelayMaxS);
  if (st->SinceLong >= st->LongAfter) {
    // Takes the place of the ordinary gap, and the distance to the next long pause is drawn anew.
    gap = between(s.LongPauseMinS, s.LongPauseMaxS);
    st->SinceLong = 0;
    st->LongAfter = draw();
  }
  // The level stretches either kind of gap, after the draw.
  st->NextSendAt = now + base::Duration(static_cast<int64_t>(factor * static_cast<double>(gap.count())));
  return store::SaveSafety(*Store, ctx, *st);
}

base::Result<bool> Service::Failed(const base::Context& ctx, const store::Profile& number,
                                   const std::string& last_error) {
  Settings g = GlobalSettings(ctx);
  // The connection first, then the number's lock, in the order Sent takes them.
  auto hold = Store->SQL().Hold();
  base::MutexLock lock(numberLock(number.ID));
  auto st = store::GetSafety(*Store, ctx, number.ID);
  if (!st) return base::Fail(st.error());
  st->Failures++;
  bool paused_now = false;
  // A number already paused keeps its first reason, though the count goes on; true is returned
  // only by the call that paused it.
  if (st->Failures >= g.BreakerFailures && !st->Paused) {
    st->Paused = true;
    st->PausedAt = Now();
    st->PauseReason = fmt::format(
        "{} messages in a row failed to send (last error: {}). Check the connection and WhatsApp, then press Resume.",
        st->Failures, last_error);
    paused_now = true;
  }
  if (auto r = store::SaveSafety(*Store, ctx, *st); !r) return base::Fail(r.error());
  return paused_now;
}

base::Status Service::Pause(const base::Context& ctx, const std::string& id, const std::string& reason) {
  // The connection first, then the number's lock, in the order Sent takes them.
  auto hold = Store->SQL().Hold();
  base::MutexLock lock(numberLock(id));
  auto st = store::GetSafety(*Store, ctx, id);
  if (!st) return base::Fail(st.error());
  st->Paused = true;
  // Replaces an earlier reason, unlike Failed, which leaves it.
  st->PauseReason = reason;
  st->PausedAt = Now();
  return store::SaveSafety(*Store, ctx, *st);
}

base::Status Service::Resume(const base::Context& ctx, const std::string& id) {
  // The connection first, then the number's lock, in the order Sent takes them.
  auto hold = Store->SQL().Hold();
  base::MutexLock lock(numberLock(id));
  auto st = store::GetSafety(*Store, ctx, id);
  if (!st) return base::Fail(st.error());
  st->Paused = false;
  st->PauseReason.clear();
  st->PausedAt = base::Time{};
  // Without this the next single failure would reach the threshold and pause the number again. The
  // next send time is kept, so a running gap still applies.
  st->Failures = 0;
  return store::SaveSafety(*Store, ctx, *st);
}

base::Status Service::RememberInvalid(const base::Context& ctx, const std::string& recipient) {
  return store::MarkInvalid(*Store, ctx, recipient, kInvalidReason, Now());
}

base::Result<bool> Service::KnownInvalid(const base::Context& ctx, const std::string& recipient) {
  Settings g = GlobalSettings(ctx);
  // Only marks from the last InvalidDays calendar days count; older ones stay in the table.
  return store::IsInvalid(*Store, ctx, recipient, DaysBack(Now(), g.InvalidDays));
}

base::Result<View> Service::ViewOf(const base::Context& ctx, const store::Profile& number) {
  base::Time now = Now();
  auto sf = For(ctx, number.ID);
  if (!sf) return base::Fail(sf.error());
  const Settings& s = sf->first;
  auto st = store::GetSafety(*Store, ctx, number.ID);
  if (!st) return base::Fail(st.error());
  // The same starting points as in decide, so the page shows the counts the limits are tested
  // against.
  auto today = store::CountSent(*Store, ctx, number.ID, LocalMidnight(now));
  if (!today) return base::Fail(today.error());
  auto minute = store::CountSent(*Store, ctx, number.ID, now - std::chrono::seconds(60));
  if (!minute) return base::Fail(minute.error());
  View v;
  v.Paused = st->Paused;
  v.Reason = st->PauseReason;
  v.SentToday = *today;
  v.DailyCap = s.DailyCapFor(number, now);
  v.SentMinute = *minute;
  v.PerMinute = s.perMinute();
  v.Failures = st->Failures;
  v.QuietNow = s.QuietNow(now).first;
  // A time that has passed is left zero, which the JSON shows as null.
  if (st->NextSendAt > now) v.NextSendAt = st->NextSendAt;
  v.Restriction = number.State == store::StateBannedSuspected;
  {
    base::MutexLock g(held_mu_);
    auto it = held_.find(number.ID);
    if (it != held_.end()) v.Holding = it->second;
  }
  return v;
}

// The daily count looks back no further than local midnight, so three days leave it untouched. A
// failure is ignored, as the next hourly round tries again.
void Service::Prune(const base::Context& ctx) { (void)store::PruneSendLog(*Store, ctx, DaysBack(Now(), 3)); }

base::Status Service::Run(const base::Context& ctx) {
  Prune(ctx);
  while (ctx.Sleep(std::chrono::hours(1))) Prune(ctx);
  return base::Ok();
}

base::Result<std::optional<store::Item>> Service::ClaimItem(const base::Context& ctx, const std::string& item_id,
                                                            const std::string& message_id) {
  return store::ClaimItem(*Store, ctx, item_id, Now(), message_id);
}

}  // namespace velqor::safety
