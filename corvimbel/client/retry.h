// The state of retries (retry.cpp, retryreceipt.cpp): retry receipts sent and answered,
// pre-key fetches for re-created sessions, and the delayed requests to the own phone.
#pragma once

#include <map>
#include <string>

#include "base/context.h"
#include "base/mutex.h"
#include "base/time.h"
#include "corvimbel/client/client.h"
#include "corvimbel/client/retrycount.h"
#include "corvimbel/types/jid.h"

namespace corvimbel {

struct Client::RetryState {
  // Retry receipts sent per message id, and retry receipts answered per asking device
  // and message id. Both forget what is a day old (and the oldest beyond their limit).
  base::Mutex message_retries_lock_;
  BoundedCounter<std::string> message_retries_ GUARDED_BY(message_retries_lock_){24h, 20000};
  struct incomingRetryKey {
    types::JID jid;
    std::string messageID;
    auto operator<=>(const incomingRetryKey&) const = default;
  };
  base::Mutex incoming_retry_request_counter_lock_;
  BoundedCounter<incomingRetryKey> incoming_retry_request_counter_ GUARDED_BY(incoming_retry_request_counter_lock_){
      24h, 20000};
  // When pre-keys were last fetched for a device on a retry; an entry older than an
  // hour means the same as none and is dropped.
  base::Mutex session_recreate_history_lock_;
  std::map<types::JID, base::Time> session_recreate_history_ GUARDED_BY(session_recreate_history_lock_);
  base::Time last_session_history_prune_ GUARDED_BY(session_recreate_history_lock_){};
  // The delayed phone requests that are waiting, by message id.
  base::SharedMutex pending_phone_rerequests_lock_;
  std::map<std::string, base::CancelFunc> pending_phone_rerequests_ GUARDED_BY(pending_phone_rerequests_lock_);
};

}  // namespace corvimbel
