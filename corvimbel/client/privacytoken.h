// The arithmetic of trusted-contact privacy tokens: seven-day buckets from the Unix
// epoch, a token counting until three buckets before the current one began, and the
// addresses a token or a cs token is sent to.
#pragma once

#include <atomic>
#include <map>
#include <memory>

#include "base/context.h"
#include "base/mutex.h"
#include "base/time.h"
#include "corvimbel/binary/node.h"
#include "corvimbel/client/client.h"
#include "corvimbel/client/tasks.h"
#include "corvimbel/types/jid.h"

namespace corvimbel {

inline constexpr int64_t TCTokenBucketSeconds = 604800;                    // 7 days
inline constexpr int64_t TCTokenCutoffSeconds = 3 * TCTokenBucketSeconds;  // 21 days

// The start of the current bucket less three buckets.
base::Time currentTCTokenCutoffTimestamp(base::Time now);
// True when ts is zero or before the cutoff.
bool isTCTokenExpired(base::Time ts, base::Time now);
// True when the own last issue time is zero or lies in an earlier bucket than now.
bool shouldSendNewTCToken(base::Time sender_ts, base::Time now);
// A phone-number or LID user other than "0" that is not a bot.
bool shouldSendTCTokenInChatAction(const types::JID& jid);
bool shouldSendCsToken(const types::JID& jid);
// The content of the token issue request: <tokens><token jid t type="trusted_contact"/></tokens>.
binary::Node buildPrivacyTokenIssueNode(const types::JID& jid, base::Time ts);
// HMAC-SHA256 with the salt as key over the LID address's text form.
std::string computeCsToken(std::string_view salt, const types::JID& lid);

// The client's token bookkeeping (privacytoken.cpp): when it last issued a token to
// each contact and when the stored tokens were last pruned, and the store tasks that
// goStoreTask runs (also for history sync and app-state key shares).
struct Client::TokenState {
  base::Mutex tc_token_sender_ts_lock_;
  std::map<types::JID, base::Time> tc_token_sender_ts_ GUARDED_BY(tc_token_sender_ts_lock_);
  base::Time last_tc_token_sender_ts_cleanup_ GUARDED_BY(tc_token_sender_ts_lock_){};
  // Drops the issue times before the cutoff, at most once per bucket.
  void cleanupSenderTS(base::Time now) REQUIRES(tc_token_sender_ts_lock_);
  std::atomic<bool> tc_token_db_prune_running_{false};  // only ever tried, never waited for
  base::Time last_tc_token_db_prune_{};
  base::Mutex store_tasks_mu_;
  std::unique_ptr<TaskGroup> store_tasks_ GUARDED_BY(store_tasks_mu_);
  base::Context store_tasks_ctx_ GUARDED_BY(store_tasks_mu_);
  base::CancelFunc store_tasks_cancel_ GUARDED_BY(store_tasks_mu_);
};

}  // namespace corvimbel
