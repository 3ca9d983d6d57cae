// Decrypted messages are not yet turned into events or protocol actions.
#include "corvimbel/client/internal.h"

namespace corvimbel {

// False is what Receiver::handleDecryptedMessage returns when nothing failed, so a message dropped
// here is not reported as a failure.
bool Client::handleDecryptedMessage(const base::Context&, const types::MessageInfo& info,
                                    std::shared_ptr<const WAWebProtobufsE2E::Message>, int) {
  log_->Debugf("Not handling decrypted message {}: not supported yet", info.ID);
  return false;
}

void Client::storeMessageSecret(const base::Context&, const types::MessageInfo&, const WAWebProtobufsE2E::Message&) {}

// Neither decodes the payload nor dispatches an event; the outcome keeps its default values.
Client::ArmadilloOutcome Client::handleDecryptedArmadillo(const base::Context&, const types::MessageInfo& info,
                                                          const std::string&, int) {
  log_->Debugf("Not handling v3 message {}: not supported yet", info.ID);
  return {};
}

}  // namespace corvimbel
