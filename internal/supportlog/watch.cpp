/*
 * Turns queue events and the changing states of WhatsApp numbers into lines of the support log.
 * The handler from Follow works per event and keeps nothing itself; it finds and binds references
 * through the log. The Watcher instead compares each pass with what it remembered from the last
 * one, so that a lasting state gives one line and not one per pass. Recipients are masked, and
 * error and reason texts are scrubbed, before they reach the log.
 */
#include "internal/supportlog/watch.h"

#include <optional>

#include "base/strings.h"
#include "internal/supportlog/text.h"

namespace velqor::supportlog {

store::DB::ItemHook Follow(const std::shared_ptr<Log>& log) {
  if (!log) return [](const std::string&, const store::Item&) {};
  return [log](const std::string& event, const store::Item& item) {
    std::string ref = log->RefOf(item.ID);
    if (ref.empty() && !item.ResendOf.empty()) {
      // Every resend of a drop file's message keeps the file's reference.
      ref = log->RefOf(item.ResendOf);
      // Binding the resend to the same reference lets its later events, and a resend of this
      // resend, find it directly.
      if (!ref.empty()) log->Bind(item.ID, ref);
    }
    std::string who = "to " + Mask(item.Recipient);
    // The source is named just for items without a reference; with one, the reference already
    // leads to the drop file.
    if (ref.empty() && !item.Source.empty()) who += " (" + item.Source + ")";
    const std::string err = Scrub(item.LastError);

    if (event == store::EventSent) {
      log->Info("SENT", ref, "{} | attempt {}", who, item.Attempts);
    } else if (event == store::EventRead) {
      log->Info("SEEN", ref, who);
    } else if (event == store::EventDelivered) {
      log->Info("DELIVERED", ref, who);
    } else if (event == store::EventCancelled) {
      log->Info("CANCELLED", ref, who);
    } else if (event == store::EventResend) {
      log->Info("RESEND", ref, "{}: queued again", who);
    } else if (event == store::EventRetry) {
      log->Problem(W09, "RETRY", ref, "{} | attempt {} failed: {}", who, item.Attempts, err);
    } else if (event == store::EventFailed) {
      // Compared in lower case, so "number is not on WhatsApp" gives E08; other failures give E07.
      const Code& code = base::ToLower(err).find("not on whatsapp") != std::string::npos ? E08 : E07;
      log->Problem(code, "FAILED", ref, "{} | {}", who, err);
    } else if (event == store::EventBlocked) {
      log->Problem(W07, "WAITING", ref, "{}: the sending number is not connected: {}", who, err);
    }
  };
}

Watcher::Watcher(std::shared_ptr<Log> log, ProfilesFunc profiles, PendingFunc pending, HoldingFunc holding)
    : log_(std::move(log)),
      profiles_(std::move(profiles)),
      pending_(std::move(pending)),
      holding_(std::move(holding)) {}

void Watcher::look(const base::Context& ctx) {
  if (!log_) return;
  std::string day = base::LocalDate(log_->Now());
  // day_ starts empty, so the first pass prunes too.
  if (day != day_) {
    day_ = day;
    log_->Prune();
  }
  if (!profiles_) return;
  auto profiles = profiles_(ctx);
  // A failed lookup leaves last_ and reasons_ untouched, so a change made meanwhile is still
  // reported by the next pass that succeeds.
  if (!profiles) return;
  // Whether anything waits is asked once per pass, when the first number needs it.
  std::optional<bool> pending;
  for (const store::Profile& p : *profiles) {
    auto it = last_.find(p.ID);
    const bool seen = it != last_.end();
    // A copy, not a reference: the next statement overwrites the remembered profile, and the old
    // state and phone are needed below.
    const store::Profile prev = seen ? it->second : store::Profile{};
    last_.insert_or_assign(p.ID, p);

    std::string name = Mask(p.WAPhone);
    // A logout can clear the phone; the phone of the previous pass still names the number in that
    // one line. From the next pass on the label takes over.
    if (name.empty()) name = Mask(prev.WAPhone);
    if (name.empty()) name = p.Label;

    // At first sight a connected or suspected banned number is reported, while an unlinked or
    // disconnected one stays silent, as nothing is known to have changed.
    if (!seen || prev.State != p.State) {
      if (p.State == store::StateConnected) {
        log_->Info("WHATSAPP", "", "{} connected", name);
      } else if (p.State == store::StateUnlinked) {
        if (seen && !prev.WAPhone.empty()) log_->Problem(W05, "WHATSAPP", "", "{}: logged out", name);
      } else if (p.State == store::StateBannedSuspected) {
        log_->Problem(W08, "WHATSAPP", "", "{}: WhatsApp has temporarily banned this number", name);
      } else if (p.State == store::StateDisconnected) {
        if (seen) log_->Problem(W06, "WHATSAPP", "", "{}: disconnected", name);
      }
    }

    std::string reason;
    if (pending_ && holding_) {
      if (!pending) pending = pending_(ctx);
      if (*pending) reason = holding_(ctx, p);
    }
    // The short pauses of ordinary pacing are no news for the operator.
    if (reason.starts_with("Waiting")) reason.clear();
    // A new number starts with an empty reason. An emptied reason is stored without a line, so the
    // same reason coming back later counts as news again.
    std::string& last_reason = reasons_[p.ID];
    if (reason != last_reason) {
      last_reason = reason;
      if (!reason.empty()) log_->Problem(W08, "WAITING", "", "{}: {}", name, Scrub(reason));
    }
  }
}

// The interval must be above zero, since the catch-up loop ends by next growing past now. With 10
// s and a first pass of 25 s, next moves from 10 to 30 and the sleep lasts 5 s.
void Watcher::Run(const base::Context& ctx, std::chrono::nanoseconds interval) {
  using clock = std::chrono::steady_clock;
  auto next = clock::now();
  while (!ctx.Done()) {
    look(ctx);
    next += interval;
    auto now = clock::now();
    // Like a ticker: a slow pass skips the ticks it missed instead of running
    // passes back to back.
    while (next <= now) next += interval;
    if (!ctx.Sleep(next - now)) return;
  }
}

base::Status Watch(const base::Context& ctx, std::shared_ptr<Log> log, ProfilesFunc profiles, PendingFunc pending,
                   HoldingFunc holding) {
  // The state lives as long as this call: a restarted task begins with no memory and reports
  // connected numbers afresh.
  Watcher w(std::move(log), std::move(profiles), std::move(pending), std::move(holding));
  w.Run(ctx, std::chrono::seconds(10));
  return base::Ok();
}

}  // namespace velqor::supportlog
