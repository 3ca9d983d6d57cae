// The wire forms of what the client answers to the server's stanzas: the "ack" of any
// stanza, the delivery receipt of a message and the receipt of the own account's
// protocol messages. The receiver (receive.h) sends them.
#pragma once

#include <string>

#include "corvimbel/binary/node.h"
#include "corvimbel/types/message.h"

namespace corvimbel {

// Negative acknowledgement codes of the receive path.
inline constexpr int NackParsingError = 487;
inline constexpr int NackUnrecognizedStanza = 488;
inline constexpr int NackInvalidProtobuf = 491;
inline constexpr int NackMessageSecretError = 495;

// class, id, to (from the stanza's "from"), participant, recipient (a known bot of a
// message stanza by its phone number), type (not for messages) and error when code != 0.
binary::Node buildAckNode(const binary::Node& node, int code);
// id, to, recipient, participant and type: "sender" (or "peer_msg") for the own
// account's messages, "inactive" for everyone else's.
binary::Node buildMessageReceiptNode(const types::MessageInfo& info, const binary::Node& node);
// id, type and to = the own account's address.
binary::Node buildProtocolReceiptNode(const std::string& id, const types::ReceiptType& type, const types::JID& own);

}  // namespace corvimbel
