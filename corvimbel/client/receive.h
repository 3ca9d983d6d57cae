// Receiving: a receipt stanza and a version-3 payload as read (receipt.cpp,
// armadillo.cpp), and the state of receiving: when the decrypted-event buffer was last
// pruned (message.cpp). History sync is a type of its own (history.h).
#pragma once

#include <memory>
#include <vector>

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
};

}  // namespace corvimbel
