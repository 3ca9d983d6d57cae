// The store's pacing queries: per-number safety state, the send log the caps count,
// the invalid-number memory, the per-number settings rows, and the three queue
// queries of the pacing decision.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "internal/store/store.h"

namespace velqor::store {

struct SafetyState {
  std::string ProfileID;
  bool Paused = false;
  std::string PauseReason;
  base::Time PausedAt;
  int64_t Failures = 0;
  base::Time NextSendAt;
  int64_t SinceLong = 0;
  int64_t LongAfter = 0;
};

struct InvalidNumber {
  std::string Number;
  std::string Reason;
  base::Time FirstSeen;
  base::Time LastSeen;
};

// The number's row, or the zero state (ProfileID set) when there is none.
base::Result<SafetyState> GetSafety(DB& db, const base::Context& ctx, const std::string& id);
base::Status SaveSafety(DB& db, const base::Context& ctx, const SafetyState& st);
base::Status LogSend(DB& db, const base::Context& ctx, const std::string& id, const std::string& recipient,
                     base::Time at);
base::Result<int64_t> CountSent(DB& db, const base::Context& ctx, const std::string& id, base::Time since);
// The sends of the number since each of two times, counted in one pass over the log.
base::Result<std::pair<int64_t, int64_t>> CountSentSince(DB& db, const base::Context& ctx, const std::string& id,
                                                         base::Time first, base::Time second);
// Zero time when the number sent nothing to the recipient since then.
base::Result<base::Time> LastSendTo(DB& db, const base::Context& ctx, const std::string& id,
                                    const std::string& recipient, base::Time since);
base::Status PruneSendLog(DB& db, const base::Context& ctx, base::Time before);
base::Status MarkInvalid(DB& db, const base::Context& ctx, const std::string& number, const std::string& reason,
                         base::Time at);
base::Result<bool> IsInvalid(DB& db, const base::Context& ctx, const std::string& number, base::Time since);
base::Result<std::vector<InvalidNumber>> ListInvalid(DB& db, const base::Context& ctx);
// Deletes the number's row, or every row when number is empty.
base::Status ClearInvalid(DB& db, const base::Context& ctx, const std::string& number);

// The settings column of a number's own safety settings, nullopt when none.
base::Result<std::optional<std::string>> GetNumberSafety(DB& db, const base::Context& ctx, const std::string& id);
base::Status SetNumberSafety(DB& db, const base::Context& ctx, const std::string& id, const std::string& settings,
                             base::Time at);
base::Status DeleteNumberSafety(DB& db, const base::Context& ctx, const std::string& id);

// The next due row of the number (queued or scheduled, due by now), companies that
// waited longest since their last send first; nullopt when none.
base::Result<std::optional<Item>> PeekDue(DB& db, const base::Context& ctx, const std::string& id, base::Time now,
                                          bool operator_only);
// The earliest time after now at which a waiting row of the number falls due; zero
// when none waits for a time.
base::Result<base::Time> NextDueAt(DB& db, const base::Context& ctx, const std::string& id, base::Time now);
// The earliest send of the number at or after since; zero when there is none.
base::Result<base::Time> FirstSendSince(DB& db, const base::Context& ctx, const std::string& id, base::Time since);
// Claims one chosen row ("sending", one more attempt) while it still waits; nullopt
// when another task took it or it was cancelled. A row without a WhatsApp message id
// gets message_id (when not empty) in the same write.
base::Result<std::optional<Item>> ClaimItem(DB& db, const base::Context& ctx, const std::string& item_id,
                                            base::Time now, const std::string& message_id = "");
// Moves a waiting row to a later time.
base::Status Defer(DB& db, const base::Context& ctx, const std::string& item_id, base::Time until, base::Time now);

}  // namespace velqor::store
