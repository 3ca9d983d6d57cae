// Event records of newsletters. All but NewsletterLiveUpdate are decoded from the JSON
// body of a newsletter update notification (keys in the comments); Mex is filled from
// the notification node afterwards and is not part of the JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"
#include "corvimbel/events/event.h"
#include "corvimbel/types/jid.h"
#include "corvimbel/types/newsletter.h"

namespace corvimbel::events {

struct MexNotificationData {
  base::Time Timestamp{};  // the notification's "t"
  std::string OpName;      // the update's "op_name"
};

// The newsletter's fields are reachable directly; the whole is the base.
struct NewsletterJoin : types::NewsletterMetadata {
  static constexpr Kind kKind = Kind::NewsletterJoin;
  MexNotificationData Mex;
};

struct NewsletterLeave {
  static constexpr Kind kKind = Kind::NewsletterLeave;
  MexNotificationData Mex;
  types::JID ID;               // "id"
  types::NewsletterRole Role;  // "role"
};

struct NewsletterMuteChange {
  static constexpr Kind kKind = Kind::NewsletterMuteChange;
  MexNotificationData Mex;
  types::JID ID;                    // "id"
  types::NewsletterMuteState Mute;  // "mute"
};

struct NewsletterMilestone {
  static constexpr Kind kKind = Kind::NewsletterMilestone;
  MexNotificationData Mex;
  types::JID ID;                // "newsletter_id"
  int64_t MessageServerID = 0;  // "message_server_id", an integer written as a string
  std::string Type;             // "type"
  int64_t Value = 0;            // "value"
  std::string ReactionCode;     // "reaction_code"
};

// As JSON, EnforcementType is left out when empty, IsActive when false and
// TimeEnforcementEnds when zero.
struct NotifyAccountReachoutTimelock {
  static constexpr Kind kKind = Kind::NotifyAccountReachoutTimelock;
  MexNotificationData Mex;
  std::string EnforcementType;       // "enforcement_type"
  bool IsActive = false;             // "is_active"
  base::Time TimeEnforcementEnds{};  // "time_enforcement_ends", Unix seconds as a string
};

// From a live-update notification (not JSON).
struct NewsletterLiveUpdate {
  static constexpr Kind kKind = Kind::NewsletterLiveUpdate;
  types::JID JID;     // the newsletter
  base::Time Time{};  // the notification's "t"
  std::vector<types::NewsletterMessage> Messages;
};

}  // namespace corvimbel::events
