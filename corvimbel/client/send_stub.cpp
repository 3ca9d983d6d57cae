// Placeholders until message sending is built: every send fails plainly.
#include "corvimbel/client/client.h"

namespace corvimbel {

base::Result<SendOutcome> Client::SendMessage(const base::Context&, const types::JID&, const WAWebProtobufsE2E::Message&,
                                              std::optional<SendOptions>) {
  return base::Fail("message sending is not available in this build");
}

base::Result<SendOutcome> Client::SendPeerMessage(const base::Context&, const WAWebProtobufsE2E::Message&) {
  return base::Fail("message sending is not available in this build");
}

std::string Client::GenerateMessageID() { return {}; }

}  // namespace corvimbel
