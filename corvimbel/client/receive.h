// Receiving: a receipt stanza and a version-3 payload as read (receipt.cpp,
// armadillo.cpp), and the state of receiving: when the decrypted-event buffer was last
// pruned (message.cpp) and the queues of history sync (history.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "corvimbel/binary/node.h"
#include "corvimbel/client/client.h"
#include "corvimbel/events/events.h"

namespace corvimbel {

// A plain receipt (its MessageIDs filled, no participants nodes) or a grouped one
// (MessageIDs empty, at least one "participants" node).
struct Client::ParsedReceipt {
  events::Receipt receipt;
  std::vector<binary::Node> participants;
};
// One decrypted version-3 (Messenger or Instagram) payload.
struct Client::ArmadilloOutcome {
  bool HandlerFailed = false;
  bool DecodeFailed = false;
};

struct Client::ReceivingState {
  // When the decrypted-event buffer was last pruned; only touched on the handler queue.
  base::Time last_decrypted_buffer_clear_{};

  // Notifications wait here for the loop; queueing never waits, so a backlog of
  // history never holds up the handler queue or the receipts behind it.
  // A notification whose download was cut short by a disconnect goes back to the
  // front, so the next loop starts with it.
  base::Mutex history_sync_mu_;
  std::condition_variable history_sync_cv_;
  std::deque<std::shared_ptr<const WAWebProtobufsE2E::HistorySyncNotification>> history_sync_notifications_
      GUARDED_BY(history_sync_mu_);
  std::atomic<bool> history_sync_handler_started_{false};
  // Blobs whose storage steps are still to run, in arrival order, and whether a
  // storage task is draining them.
  base::Mutex history_store_mu_;
  std::deque<std::shared_ptr<const WAWebProtobufsHistorySync::HistorySync>> history_store_queue_
      GUARDED_BY(history_store_mu_);
  bool history_store_running_ GUARDED_BY(history_store_mu_) = false;
  // Serialises the read-change-save of the device record's history fields (kept in
  // the store, not here).
  base::Mutex device_record_mu_;
};

}  // namespace corvimbel
