#include "internal/queue/queue.h"

#include <filesystem>

#include <fmt/format.h>

#include "base/check.h"
#include "base/diskfull.h"
#include "base/pathtext.h"
#include "internal/platform/file.h"
#include "internal/safety/state_store.h"
#include "internal/templates/templates.h"

namespace velqor::queue {

namespace fs = std::filesystem;

Service::Service(std::shared_ptr<store::DB> db, std::shared_ptr<wa::Provider> provider, base::Logger log, Options opts)
    : store_(std::move(db)), provider_(std::move(provider)), log_(std::move(log)), o_(std::move(opts)) {}

Service::~Service() {
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
}

std::unique_ptr<Service> New(std::shared_ptr<store::DB> db, std::shared_ptr<wa::Provider> provider, base::Logger log,
                             Options opts) {
  return std::make_unique<Service>(std::move(db), std::move(provider), std::move(log), std::move(opts));
}

bool RepeatLimiter::Allow(const std::string& err, base::Time now, base::Duration every, int64_t& repeats) {
  repeats = 0;
  if (err != last_ || now - logged_ >= every || now < logged_) {
    repeats = err == last_ ? repeats_ : 0;
    last_ = err;
    logged_ = now;
    repeats_ = 0;
    return true;
  }
  repeats_++;
  return false;
}

bool RepeatLimiter::Clear() {
  bool held = !last_.empty();
  last_.clear();
  repeats_ = 0;
  return held;
}

namespace {
// The fields of a repeated failure's line.
base::Fields failureFields(const base::Error& err, int64_t repeats, base::Fields more = {}) {
  base::Fields f{{"error", err.What()}};
  if (repeats > 0) f.push_back({"repeated", repeats});
  if (err.Is(base::ErrDiskFull)) f.push_back({"advice", base::ErrDiskFull.What()});
  for (auto& m : more) f.push_back(std::move(m));
  return f;
}
}  // namespace

Service::Seen Service::changes(const std::string& profile_id) const {
  base::MutexLock g(wake_->mu);
  Seen s{wake_->changes, 0};
  if (!profile_id.empty()) s.own = wake_->own[profile_id];
  return s;
}

bool Service::sleep(const base::Context& ctx, Seen seen, base::Duration d, const std::string& profile_id) {
  // Asleep with app.db's connection held, a worker would stop every other number's
  // worker and the API with it: it waits only once it has let the connection go.
  CHECK(!store_->SQL().Mutex().HeldByThisThread(), "a queue worker sleeps holding app.db's connection");
  base::MutexLock lk(wake_->mu);
  if (d < o_.MinWait) d = o_.MinWait;
  ctx.Wait(
      lk.Native(), wake_->cv,
      [&]() REQUIRES(wake_->mu) {
        return wake_->changes != seen.all || (!profile_id.empty() && wake_->own[profile_id] != seen.own);
      },
      d);
  return !ctx.Done();
}

base::Status Service::Run(const base::Context& ctx) {
  // Workers sleep until app.db changes in a way that may give them a row, or until
  // the time their rows or the safety rules name: no polling while nothing happens.
  auto watch = store_->WatchChanges([wake = wake_](const std::string& profile_id) {
    {
      base::MutexLock g(wake->mu);
      // A number without a worker yet may be new: the listing must look.
      auto it = profile_id.empty() ? wake->own.end() : wake->own.find(profile_id);
      if (it == wake->own.end()) {
        wake->changes++;
      } else {
        it->second++;
      }
    }
    wake->cv.notify_all();
  });
  struct Unwatch {
    store::DB& db;
    uint64_t id;
    ~Unwatch() { db.UnwatchChanges(id); }
  } unwatch{*store_, watch};
  auto reset = store_->ResetSending(ctx, o_.Now());
  if (!reset) return base::Fail(reset.error());
  {
    // Rows claimed ahead by an earlier run are back in the queue now.
    base::MutexLock g(mu_);
    ahead_.clear();
  }
  if (*reset > 0) log_.Warn("returned interrupted items to the queue", {{"items", *reset}});
  RepeatLimiter listing;
  while (true) {
    Seen seen = changes();
    auto profiles = store_->ListProfiles(ctx);
    base::Duration next = o_.MaxIdle;
    if (!profiles) {
      int64_t repeats = 0;
      if (!ctx.Done() && listing.Allow(profiles.error().What(), o_.Now(), o_.RepeatLog, repeats)) {
        log_.Error("list profiles", failureFields(profiles.error(), repeats));
      }
      next = o_.Poll;
    } else {
      if (listing.Clear()) log_.Info("listing profiles works again");
      for (const auto& p : *profiles) {
        base::MutexLock g(mu_);
        if (running_.insert(p.ID).second) {
          {
            base::MutexLock w(wake_->mu);
            wake_->own.emplace(p.ID, 0);
          }
          workers_.emplace_back([this, ctx, id = p.ID] { worker(ctx, id); });
        }
      }
    }
    // A new number is a write to app.db, which wakes this loop too.
    if (!sleep(ctx, seen, next)) break;
  }
  std::vector<std::jthread> ws;
  {
    base::MutexLock g(mu_);
    ws.swap(workers_);
  }
  for (auto& w : ws) w.join();
  return base::Ok();
}

void Service::worker(const base::Context& ctx, const std::string& profile_id) {
  RepeatLimiter failing;
  while (true) {
    // Changes from here on wake the wait below, also those made while the row is
    // being looked at.
    Seen seen = changes(profile_id);
    base::Time wake;
    auto more = processOneWithWake(ctx, profile_id, wake);
    if (!more && !ctx.Done()) {
      int64_t repeats = 0;
      if (failing.Allow(more.error().What(), o_.Now(), o_.RepeatLog, repeats)) {
        log_.Error("process queue item", failureFields(more.error(), repeats, {{"profile", profile_id}}));
      }
    } else if (more && failing.Clear()) {
      log_.Info("processing queue items works again", {{"profile", profile_id}});
    }
    if (ctx.Done()) return;
    if (more && *more) continue;
    base::Duration d = more ? o_.MaxIdle : o_.Poll;
    if (more && !base::IsZero(wake)) d = std::min(d, wake - o_.Now());
    if (!sleep(ctx, seen, d, profile_id)) return;
  }
}

base::Result<bool> Service::ProcessOne(const base::Context& ctx, const std::string& profile_id) {
  base::Time wake;
  return processOneWithWake(ctx, profile_id, wake);
}

base::Result<bool> Service::processOneWithWake(const base::Context& ctx, const std::string& profile_id,
                                               base::Time& wake) {
  wake = {};
  // The transport is asked for before the claim: a row without a message id gets one
  // from it in the claim's own write, so id and claim cost one commit.
  auto tr = provider_->For(profile_id);
  std::optional<ClaimedAhead> ahead;
  {
    base::MutexLock g(mu_);
    if (auto it = ahead_.find(profile_id); it != ahead_.end()) {
      ahead = std::move(it->second);
      ahead_.erase(it);
    }
  }
  if (ahead) {
    // Claimed and given its id durably with the last send's outcome.
    send(ctx, ahead->item, tr, ahead->given);
    return true;
  }
  std::string given;  // the id this claim gave the row
  auto newID = [&] {
    if (tr) given = (*tr)->NewMessageID();
    return given;
  };
  std::optional<store::Item> claimed;
  if (o_.Safety) {
    auto number = store_->GetProfile(ctx, profile_id);
    if (!number) return base::Fail(number.error());
    auto d = o_.Safety->Next(ctx, *number);
    if (!d) return base::Fail(d.error());
    if (d->again) return true;
    if (!d->item) {
      wake = d->wake;
      return false;
    }
    auto c = o_.Safety->ClaimItem(ctx, d->item->ID, d->item->WAMessageID.empty() ? newID() : std::string());
    if (!c) return base::Fail(c.error());
    claimed = std::move(*c);
  } else {
    auto c = store_->ClaimDue(ctx, profile_id, o_.Now(), newID);
    if (!c) return base::Fail(c.error());
    claimed = std::move(*c);
    if (!claimed) {
      auto due = store::NextDueAt(*store_, ctx, profile_id, o_.Now());
      if (!due) return base::Fail(due.error());
      wake = *due;
    }
  }
  if (!claimed) return false;
  // A row that had an id already (an earlier attempt may have sent under it) keeps it.
  if (claimed->WAMessageID != given) given.clear();
  send(ctx, *claimed, tr, given);
  return true;
}

// What a send did is always recorded, even when the service is stopping: a row left
// in "sending" would be sent again after the restart.
const base::Context& recordCtx() {
  static const base::Context background;
  return background;
}

// The outcome of a send that could not be written leaves the row in "sending",
// where the next start puts it back in the queue; the operator must still learn
// why the row did not move, so the failure is logged.
static void logUnrecorded(const base::Logger& log, const base::Status& st, const store::Item& item,
                          const char* outcome) {
  if (st) return;
  log.Error("cannot record the outcome of a send",
            {{"error", st.error().What()}, {"item", item.ID}, {"outcome", outcome}});
}

// The path was checked when the row was queued, but a folder on it may have been
// swapped for a link since, the allowed folder itself too: the file is opened below an
// allowed folder, still the one first found there, without following any link, and
// that open file (with its size) is what is sent. Nothing when no folder holds it as
// a plain file; replaced then names a folder that is no longer the one first found,
// and short_of_files the failure when a folder could not be looked in for want of a
// descriptor (the file may well be there).
std::optional<std::pair<platform::File, uintmax_t>> Service::openBelowFolders(const std::string& path,
                                                                              std::string& replaced,
                                                                              base::Error& short_of_files) const {
  for (const auto& folder : o_.Folders()) {
    if (folder.empty()) continue;
    std::optional<platform::FolderID> pin;
    if (o_.Pinned) {
      pin = o_.Pinned->Of(base::U8Path(folder));
      if (!pin) continue;
    }
    auto f = o_.OpenBeneath(base::U8Path(folder), base::U8Path(path), pin);
    if (!f) {
      if (f.error().Is(platform::ErrFolderReplaced)) replaced = folder;
      if (f.error().Is(platform::ErrTooManyFiles) && !short_of_files) short_of_files = f.error();
      continue;
    }
    auto info = f->Stat();
    if (!info || !info->Regular) return std::nullopt;
    return std::pair<platform::File, uintmax_t>(std::move(*f), static_cast<uintmax_t>(info->Size));
  }
  return std::nullopt;
}

void Service::send(const base::Context& ctx, const store::Item& item,
                   const base::Result<std::shared_ptr<wa::Transport>>& tr, const std::string& unsent) {
  const base::Context& rec = recordCtx();
  base::Time now = o_.Now();
  if (!tr) return classify(ctx, item, tr.error());
  std::optional<platform::File> opened;
  if (!item.FilePath.empty()) {
    std::error_code ec;
    uintmax_t size = 0;
    bool found = false;
    std::string replaced;
    base::Error short_of_files;
    if (o_.Folders) {
      auto below = openBelowFolders(item.FilePath, replaced, short_of_files);
      if (below) {
        found = true;
        size = below->second;
        opened.emplace(std::move(below->first));
      } else if (short_of_files) {
        // The service ran out of descriptors, not the file out of its folder: the row
        // waits and tries again, as after any failure that passes.
        return classify(ctx, item,
                        base::Wrap("open the attachment (too many files are open; it is tried again)", short_of_files),
                        unsent);
      }
    } else {
      const fs::path p = base::U8Path(item.FilePath);
      auto st = fs::status(p, ec);
      found = !ec && fs::is_regular_file(st);
      if (found) size = fs::file_size(p, ec);
    }
    if (!found) {
      std::string missing = "file not found: " + base::BaseName(item.FilePath);
      if (!replaced.empty()) {
        // Not the operator's folder any more: whatever lies there now is not sent.
        log_.Warn("an attachment folder was replaced since the service started; nothing is sent from it",
                  {{"folder", replaced}, {"item", item.ID}});
        missing += " (its folder " + replaced +
                   " was replaced since the service started; restart the service to send from the new one)";
      }
      logUnrecorded(log_, store_->Fail(rec, item.ID, missing, true, {}, now, unsent), item, "failed");
      return;
    }
    // The file was checked when it was queued, but it may have been replaced since;
    // the transport reads no more than the limit either.
    if (!ec && o_.MaxFileBytes > 0 && size > static_cast<uintmax_t>(o_.MaxFileBytes)) {
      const std::string why = fmt::format("file too large: {} has {:.1f} MiB, at most {:.1f} MiB can be sent",
                                          base::BaseName(item.FilePath), static_cast<double>(size) / (1024 * 1024),
                                          static_cast<double>(o_.MaxFileBytes) / (1024 * 1024));
      logUnrecorded(log_, store_->Fail(rec, item.ID, why, true, {}, now, unsent), item, "failed");
      return;
    }
  }
  if (o_.Safety) {
    auto known = o_.Safety->KnownInvalid(ctx, item.Recipient);
    if (known && *known) {
      const std::string why =
          wa::ErrNotOnWhatsApp.What() + " (found earlier; clear it on the Safety page to try again)";
      logUnrecorded(log_, store_->Fail(rec, item.ID, why, true, {}, now, unsent), item, "failed");
      return;
    }
  }
  auto on = (*tr)->IsOnWhatsApp(ctx, item.Recipient);
  if (!on) return classify(ctx, item, on.error(), unsent);
  if (!*on) {
    remember(rec, item.Recipient);
    logUnrecorded(log_, store_->Fail(rec, item.ID, wa::ErrNotOnWhatsApp.What(), true, {}, now, unsent), item, "failed");
    return;
  }
  std::string text = templates::RenderCaption(item.CaptionRaw, item.VoucherType, templates::RandomPick);
  // The id is stored before the message is written: a receipt faster than the send's
  // return finds the row, and an attempt after a time-out or a crash goes out under
  // the same id, which the recipient's phone drops as a duplicate.
  // The claim gave the row its id; only a transport that had none to give then (its
  // session was stopping) leaves this to do here.
  std::string message_id = item.WAMessageID;
  if (message_id.empty()) {
    message_id = (*tr)->NewMessageID();
    if (auto st = store_->SetMessageID(rec, item.ID, message_id, o_.Now()); !st) {
      return classify(ctx, item, base::Wrap("store the message id", st.error()));
    }
  }
  auto id = item.FilePath.empty() ? (*tr)->SendText(ctx, item.Recipient, text, message_id)
            : opened ? (*tr)->SendOpenedDocument(ctx, item.Recipient, *opened, item.FilePath, text, message_id)
                     : (*tr)->SendDocument(ctx, item.Recipient, item.FilePath, text, message_id);
  if (!id) return classify(ctx, item, id.error());
  // The row's outcome and the safety limits' record of the send are one commit.
  store::Profile only;
  only.ID = item.ProfileID;
  auto sentForSafety = [&] { return o_.Safety->Sent(rec, only, item); };
  std::optional<ClaimedAhead> next;
  // The number's next row, when one may go at once, is claimed in the same commit.
  auto record = [&]() -> base::Status {
    base::Status st = sentForSafety();
    if (st && !ctx.Done()) next = claimAhead(ctx, item, *tr);
    return st;
  };
  base::Status safety_st;
  auto c = o_.Safety ? store_->Complete(rec, item.ID, text, *id, o_.Now(), record, &safety_st)
                     : store_->Complete(rec, item.ID, text, *id, o_.Now());
  if (c && safety_st && next) {
    base::MutexLock g(mu_);
    ahead_[item.ProfileID] = std::move(*next);
  }
  if (!c) {
    log_.Error("message sent but could not be recorded", {{"error", c.error().What()}, {"item", item.ID}});
    // The limits must still learn of the send, in a write of their own.
    if (o_.Safety) safety_st = sentForSafety();
  }
  if (!safety_st) {
    log_.Error("cannot record the send for the safety limits",
               {{"error", safety_st.error().What()}, {"item", item.ID}});
  }
}

std::optional<Service::ClaimedAhead> Service::claimAhead(const base::Context& ctx, const store::Item& sent,
                                                         const std::shared_ptr<wa::Transport>& tr) {
  auto& sql = store_->SQL();
  if (!sql.Exec("SAVEPOINT claim_ahead")) return std::nullopt;
  std::optional<ClaimedAhead> out;
  auto number = store_->GetProfile(ctx, sent.ProfileID);
  if (number) {
    auto d = o_.Safety->Next(ctx, *number);
    if (d && d->item) {
      std::string given = d->item->WAMessageID.empty() ? tr->NewMessageID() : std::string();
      auto c = o_.Safety->ClaimItem(ctx, d->item->ID, given);
      if (c && *c) {
        // A row that had an id already keeps it.
        if ((*c)->WAMessageID != given) given.clear();
        out = ClaimedAhead{std::move(**c), std::move(given)};
      }
    }
  }
  // Nothing claimed: whatever the decision wrote is undone, and the loop decides
  // again as usual. A claim that cannot be kept is undone too.
  if (out && sql.Exec("RELEASE claim_ahead")) return out;
  (void)sql.Exec("ROLLBACK TO claim_ahead");
  (void)sql.Exec("RELEASE claim_ahead");
  return std::nullopt;
}

void Service::classify(const base::Context& ctx, const store::Item& item, const base::Error& err,
                       const std::string& unsent) {
  const base::Context& rec = recordCtx();
  base::Time now = o_.Now();
  if (err.Is(wa::ErrNotLinked)) {
    logUnrecorded(log_, store_->Block(rec, item.ID, err.What(), now, unsent), item, "blocked");
    return;
  }
  if (err.Is(wa::ErrNotOnWhatsApp)) {
    remember(rec, item.Recipient);
    logUnrecorded(log_, store_->Fail(rec, item.ID, err.What(), true, {}, now, unsent), item, "failed");
    return;
  }
  if (err.Is(wa::ErrPermanent)) {
    logUnrecorded(log_, store_->Fail(rec, item.ID, err.What(), true, {}, now, unsent), item, "failed");
    return;
  }
  countFailure(rec, item, err);
  if (item.Attempts < o_.MaxAttempts && !o_.Backoff.empty()) {
    size_t idx = static_cast<size_t>(std::max(item.Attempts, 1) - 1);
    if (idx >= o_.Backoff.size()) idx = o_.Backoff.size() - 1;
    logUnrecorded(log_, store_->Fail(rec, item.ID, err.What(), false, now + o_.Backoff[idx], now, unsent), item,
                  "failed");
    return;
  }
  const std::string why = fmt::format("gave up after {} attempts: {}", item.Attempts, err.What());
  logUnrecorded(log_, store_->Fail(rec, item.ID, why, true, {}, now, unsent), item, "failed");
}

void Service::countFailure(const base::Context& ctx, const store::Item& item, const base::Error& err) {
  // The service's own shortage says nothing about the number.
  if (!o_.Safety || err.Is(platform::ErrTooManyFiles)) return;
  auto number = store_->GetProfile(ctx, item.ProfileID);
  if (!number || number->State != store::StateConnected) return;
  auto paused = o_.Safety->Failed(ctx, *number, err.What());
  if (paused && *paused) log_.Warn("number paused after repeated send failures", {{"profile", item.ProfileID}});
}

void Service::remember(const base::Context& ctx, const std::string& number) {
  if (!o_.Safety) return;
  if (auto st = o_.Safety->RememberInvalid(ctx, number); !st) {
    log_.Error("cannot remember a number that is not on WhatsApp", {{"error", st.error().What()}});
  }
}

}  // namespace velqor::queue
