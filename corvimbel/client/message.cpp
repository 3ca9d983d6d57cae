// Incoming message stanzas. Until their parsing and decryption are built, they are
// acknowledged so that the server neither holds them back nor sends them again.
#include "corvimbel/client/internal.h"

namespace corvimbel {

void Client::handleEncryptedMessage(const base::Context& ctx, const binary::Node& node) { sendAck(ctx, node); }
void Client::handleUnencryptedMessage(const base::Context& ctx, const binary::Node& node) { sendAck(ctx, node); }

}  // namespace corvimbel
