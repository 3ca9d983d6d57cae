// Retry receipts are acknowledged but not yet answered with a re-encrypted message;
// the device that asked keeps showing the message as waiting.
#include "corvimbel/client/internal.h"

namespace corvimbel {

void Client::tryHandleRetryReceipt(const base::Context& ctx, const events::Receipt& receipt,
                                   const binary::Node& node) {
  auto ack = maybeDeferredAck(ctx, node);
  log_->Debugf("Not answering retry receipt for {}/{} from {}: resending is not supported yet", receipt.Chat.String(),
               receipt.MessageIDs.empty() ? "" : receipt.MessageIDs.front(), receipt.Sender.String());
  ack(false);
}

}  // namespace corvimbel

namespace corvimbel {

void Client::sendRetryReceipt(const base::Context&, const binary::Node&, const types::MessageInfo& info, bool) {
  log_->Debugf("Not sending retry receipt for {}: not supported yet", info.ID);
}
void Client::immediateRequestMessageFromPhone(const base::Context&, const types::MessageInfo& info) {
  log_->Debugf("Not asking the phone for {}: not supported yet", info.ID);
}
void Client::delayedRequestMessageFromPhone(const types::MessageInfo&) {}
void Client::cancelDelayedRequestFromPhone(const std::string&) {}
void Client::clearDelayedMessageRequests() {}

}  // namespace corvimbel
