/*
 * Decides when privacy tokens are stale or due again, issues them, and derives cs tokens from a
 * stored salt. Contact addresses are reduced to their non-AD form before they serve as keys.
 * Reading a token may start the daily prune and seeds the in-memory issue time from the stored
 * row. Issuing one sends the request first and records the time only once that succeeded. Database
 * work that must not hold up the caller goes through goStoreTask, whose tasks stopStoreTasks
 * cancels and joins.
 */
#include "corvimbel/client/privacytoken.h"

#include "base/hash.h"
#include "corvimbel/client/internal.h"

namespace corvimbel {

namespace {

types::JID NonAD(const types::JID& j) { return j.ToNonAD(); }

base::Time FromUnix(int64_t s) { return base::Time{} + std::chrono::seconds(s); }

// Rounds towards negative infinity where C++ division rounds towards zero, so times before the
// epoch get buckets of their own: with b = 604800, a = -1 gives -((1 + 604799) / 604800) = -1, not
// 0. b must be positive.
int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

// For now = 1700000000 the bucket is 2810, which began at 1699488000; less 1814400 the cutoff is
// 1697673600. It moves once a week, so a token counts for 21 to 28 days, depending on where in its
// bucket it was issued.
base::Time currentTCTokenCutoffTimestamp(base::Time now) {
  int64_t bucket = FloorDiv(base::UnixSeconds(now), TCTokenBucketSeconds);
  return FromUnix(bucket * TCTokenBucketSeconds - TCTokenCutoffSeconds);
}

bool isTCTokenExpired(base::Time ts, base::Time now) {
  return base::IsZero(ts) || ts < currentTCTokenCutoffTimestamp(now);
}

// Compares bucket numbers, not ages: a token issued one second before a bucket ends is due again a
// second later, one issued at its start not for seven days. A sender_ts ahead of now is not due.
bool shouldSendNewTCToken(base::Time sender_ts, base::Time now) {
  if (base::IsZero(sender_ts)) return true;
  return FloorDiv(base::UnixSeconds(sender_ts), TCTokenBucketSeconds) <
         FloorDiv(base::UnixSeconds(now), TCTokenBucketSeconds);
}

bool shouldSendTCTokenInChatAction(const types::JID& jid) {
  if (jid.Server != types::DefaultUserServer && jid.Server != types::HiddenUserServer) return false;
  if (jid.User == "0") return false;
  return !jid.IsBot();
}

bool shouldSendCsToken(const types::JID& jid) { return shouldSendTCTokenInChatAction(jid); }

binary::Node buildPrivacyTokenIssueNode(const types::JID& jid, base::Time ts) {
  binary::Node token{
      "token",
      binary::Attrs{{"jid", NonAD(jid)}, {"t", std::to_string(base::UnixSeconds(ts))}, {"type", "trusted_contact"}},
      {}};
  return binary::Node{"tokens", {}, std::vector<binary::Node>{std::move(token)}};
}

std::string computeCsToken(std::string_view salt, const types::JID& lid) {
  return base::HMACSHA256(salt, lid.String());
}

// ---- The own issue times ----

base::Time Client::getTCTokenSenderTS(const types::JID& jid) {
  base::MutexLock g(tokens_->tc_token_sender_ts_lock_);
  auto it = tokens_->tc_token_sender_ts_.find(NonAD(jid));
  return it != tokens_->tc_token_sender_ts_.end() ? it->second : base::Time{};
}

// Takes over a time from a stored row without overriding one already in memory: an existing entry
// wins and gives true. False means that ts was zero or expired and nothing was recorded.
bool Client::validateAndSetTCTokenSenderTS(const types::JID& jid, base::Time ts) {
  base::MutexLock g(tokens_->tc_token_sender_ts_lock_);
  types::JID key = NonAD(jid);
  if (tokens_->tc_token_sender_ts_.contains(key)) return true;
  if (isTCTokenExpired(ts, clock_->Now())) return false;
  tokens_->tc_token_sender_ts_[key] = ts;
  tokens_->cleanupSenderTS(clock_->Now());
  return true;
}

void Client::setTCTokenSenderTS(const types::JID& jid, base::Time ts) {
  base::MutexLock g(tokens_->tc_token_sender_ts_lock_);
  tokens_->tc_token_sender_ts_[NonAD(jid)] = ts;
  tokens_->cleanupSenderTS(clock_->Now());
}

void Client::TokenState::cleanupSenderTS(base::Time now) {
  // The seven days run from the previous sweep. Entries that outlive the cutoff until the next one
  // do no harm, since shouldSendNewTCToken answers true for them just as it does for a missing
  // entry.
  if (!base::IsZero(last_tc_token_sender_ts_cleanup_) &&
      now - last_tc_token_sender_ts_cleanup_ < std::chrono::seconds(TCTokenBucketSeconds))
    return;
  last_tc_token_sender_ts_cleanup_ = now;
  base::Time cutoff = currentTCTokenCutoffTimestamp(now);
  std::erase_if(tc_token_sender_ts_, [&](const auto& kv) { return kv.second < cutoff; });
}

// ---- Stored tokens ----

types::JID Client::resolveTCTokenStorageLID(const base::Context& ctx, const types::JID& jid) {
  types::JID j = NonAD(jid);
  if (j.Server != types::DefaultUserServer) return j;
  auto lids = store_->LIDs();
  if (!lids) return j;
  auto lid = lids->GetLIDForPN(ctx, j);
  if (!lid) {
    log_->Debugf("Failed to resolve LID for tctoken JID {}: {}", j.String(), lid.error().What());
    return j;
  }
  if (lid->IsZero()) return j;
  return NonAD(*lid);
}

// An empty optional means there is no usable token; an error means that the lookup itself could
// not be done.
base::Result<std::optional<std::string>> Client::ensureTCToken(const base::Context& ctx, const types::JID& jid) {
  if (!store_->ID()) return base::Fail(ErrNotLoggedIn);
  deleteExpiredPrivacyTokens();
  types::JID storage = resolveTCTokenStorageLID(ctx, jid);
  auto pts = store_->PrivacyTokens();
  if (!pts) return base::Fail(base::Wrap("failed to get privacy token", base::Error("no privacy token store")));
  auto row = pts->GetPrivacyToken(ctx, storage);
  if (!row) return base::Fail(base::Wrap("failed to get privacy token", row.error()));
  if (*row) {
    validateAndSetTCTokenSenderTS(storage, (*row)->SenderTimestamp);
    // The prune runs in the background and at most daily, so an expired row can still turn up
    // here.
    if (!(*row)->Token.empty() && !isTCTokenExpired((*row)->Timestamp, clock_->Now())) return (*row)->Token;
  }
  return std::optional<std::string>();
}

void Client::deleteExpiredPrivacyTokens() {
  bool expected = false;
  // The flag also guards last_tc_token_db_prune_, which has no lock: it is touched only by the
  // caller that won the exchange. Every way out from here on must clear the flag, or no later
  // prune would run.
  if (!tokens_->tc_token_db_prune_running_.compare_exchange_strong(expected, true)) return;
  base::Time now = clock_->Now();
  if (!base::IsZero(tokens_->last_tc_token_db_prune_) &&
      now - tokens_->last_tc_token_db_prune_ < std::chrono::hours(24)) {
    tokens_->tc_token_db_prune_running_ = false;
    return;
  }
  // Set before the task runs, so a failed delete is not tried again for 24 hours.
  tokens_->last_tc_token_db_prune_ = now;
  bool started = goStoreTask([this, cutoff = currentTCTokenCutoffTimestamp(now)](const base::Context& ctx) {
    auto pts = store_->PrivacyTokens();
    if (pts) {
      auto n = pts->DeleteExpiredPrivacyTokens(ctx, cutoff);
      if (!n) {
        log_->Warnf("Failed to remove expired tctokens from DB: {}", n.error().What());
      } else if (*n > 0) {
        log_->Debugf("Removed {} expired tctokens from DB", *n);
      }
    }
    tokens_->tc_token_db_prune_running_ = false;
  });
  if (!started) tokens_->tc_token_db_prune_running_ = false;
}

void Client::issuePrivacyTokenAndSave(const types::JID& jid, base::Time ts) {
  types::JID j = NonAD(jid);
  goStoreTask([this, j, ts](const base::Context& ctx) {
    if (auto r = issuePrivacyToken(ctx, j, ts); !r) {
      log_->Errorf("Failed to issue privacy token for {}: {}", j.String(), r.error().What());
      return;
    }
    // Reached only after the server accepted the request; a failed issue leaves the old time, and
    // the token stays due.
    setTCTokenSenderTS(j, ts);
    auto pts = store_->PrivacyTokens();
    if (!pts) return;
    auto row = pts->GetPrivacyToken(ctx, j);
    if (!row) {
      log_->Errorf("Failed to load tctoken while persisting sender timestamp for {}: {}", j.String(),
                   row.error().What());
      return;
    }
    // Without a stored token there is no row to update, and the issue time lives in memory only.
    if (!*row || (*row)->Token.empty()) return;
    store::PrivacyToken updated = **row;
    updated.SenderTimestamp = ts;
    if (auto st = pts->PutPrivacyTokens(ctx, {updated}); !st) {
      log_->Errorf("Failed to persist privacy token sender timestamp for {}: {}", j.String(), st.error().What());
    }
  });
}

base::Result<binary::Node> Client::issuePrivacyToken(const base::Context& ctx, const types::JID& jid, base::Time ts) {
  IqRequest q;
  q.Namespace = "privacy";
  q.Type = "set";
  q.To = types::ServerJID();
  q.Content = std::vector<binary::Node>{buildPrivacyTokenIssueNode(jid, ts)};
  return SendIQ(ctx, std::move(q));
}

// ---- cs tokens and the NCT salt ----

std::optional<std::string> Client::generateCsToken(const base::Context& ctx, const types::JID& jid) {
  if (!shouldSendCsToken(jid)) return std::nullopt;
  auto salts = store_->NCTSalt();
  if (!salts) return std::nullopt;
  auto salt = salts->GetNCTSalt(ctx);
  if (!salt) {
    log_->Debugf("Failed to load NCT salt for cstoken: {}", salt.error().What());
    return std::nullopt;
  }
  if (!*salt || (*salt)->empty()) return std::nullopt;
  types::JID j = NonAD(jid);
  types::JID lid;
  if (j.Server == types::HiddenUserServer) {
    lid = j;
  } else if (j.Server == types::DefaultUserServer) {
    auto lids = store_->LIDs();
    // Unlike resolveTCTokenStorageLID, this never falls back to the phone number: the HMAC runs
    // over the LID's text, so without a LID there is no cs token.
    if (!lids) return std::nullopt;
    auto found = lids->GetLIDForPN(ctx, j);
    if (!found) {
      log_->Debugf("Failed to resolve LID for cstoken JID {}: {}", j.String(), found.error().What());
      return std::nullopt;
    }
    if (found->IsZero()) return std::nullopt;
    lid = NonAD(*found);
  } else {
    return std::nullopt;
  }
  return computeCsToken(**salt, lid);
}

base::Status Client::storeNCTSalt(const base::Context& ctx, const std::string& salt) {
  // An empty salt leaves the stored one in place; removing it is the job of clearNCTSalt.
  if (salt.empty()) return base::Ok();
  auto salts = store_->NCTSalt();
  if (!salts) return base::Fail(base::Error("no NCT salt store"));
  if (auto st = salts->PutNCTSalt(ctx, salt); !st) return st;
  log_->Debugf("Stored new NCT salt");
  return base::Ok();
}

base::Status Client::clearNCTSalt(const base::Context& ctx) {
  log_->Debugf("Clearing NCT salt");
  auto salts = store_->NCTSalt();
  if (!salts) return base::Fail(base::Error("no NCT salt store"));
  return salts->DeleteNCTSalt(ctx);
}

// ---- Background store work ----

bool Client::goStoreTask(std::function<void(const base::Context&)> f) {
  base::MutexLock g(tokens_->store_tasks_mu_);
  // Group and context are made on first use and again after stopStoreTasks has taken them away, so
  // tasks can be started anew after a stop.
  if (!tokens_->store_tasks_) {
    tokens_->store_tasks_ = std::make_unique<TaskGroup>();
    std::tie(tokens_->store_tasks_ctx_, tokens_->store_tasks_cancel_) = base::WithCancel(background_ctx_);
  }
  tokens_->store_tasks_->Reap();
  return tokens_->store_tasks_->Go([f = std::move(f), ctx = tokens_->store_tasks_ctx_] { f(ctx); });
}

void Client::stopStoreTasks() {
  std::unique_ptr<TaskGroup> group;
  base::CancelFunc cancel;
  {
    base::MutexLock g(tokens_->store_tasks_mu_);
    // Moved out under the lock but joined outside it: a running task that calls goStoreTask needs
    // this mutex, and joining while holding it would deadlock. Cancelling first lets tasks that
    // watch their context end early.
    group = std::move(tokens_->store_tasks_);
    cancel = std::move(tokens_->store_tasks_cancel_);
  }
  if (cancel) cancel();
  if (group) group->CloseAndJoin();
}

}  // namespace corvimbel
