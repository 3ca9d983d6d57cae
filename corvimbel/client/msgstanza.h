// The pieces of an outgoing message stanza that do not depend on the recipient's
// devices: the "type", "mediatype" and "edit" values and the "biz" child read from the
// message, the order of the stanza's children, the serialised plaintexts for the
// recipient and for the own devices, and the random padding of every plaintext that
// goes into a version-2 Signal encryption (and its removal on receipt).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "corvimbel/binary/node.h"
#include "corvimbel/types/jid.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace corvimbel {

using E2EMessage = WAWebProtobufsE2E::Message;

// What SendMessage hands to the stanza builders besides the message.
struct StanzaExtras {
  std::optional<binary::Node> BotNode;   // tagged "bot"
  std::optional<binary::Node> MetaNode;  // tagged "meta"
  std::vector<binary::Node> ExtraNodes;
  std::string AddressingMode;  // "", "lid" or "pn"
  types::JID RecipientPN;      // the phone-number address of a LID-addressed recipient
};

// A reaction, an encrypted reaction or event response, or a poll vote: such messages
// carry no reporting token.
bool IsReactionLike(const E2EMessage& msg);
// "text", "media", "reaction" or "poll".
std::string getTypeFromMessage(const E2EMessage& msg);
// "image", "document", "ptt", ... or empty.
std::string getMediaTypeFromMessage(const E2EMessage& msg);
// "buttons", "list", ... or empty.
std::string getButtonTypeFromMessage(const E2EMessage& msg);
// "v" and "type" of a list message; empty otherwise.
binary::Attrs getButtonAttributes(const E2EMessage& msg);
// "1", "2", "7", "8" or empty.
std::string getEditAttribute(const E2EMessage& msg);

// The children of a message stanza after its "participants" (or other base) node.
// device_identity is the prepared "device-identity" node, when one is to be sent.
std::vector<binary::Node> getMessageContent(binary::Node base_node, const E2EMessage& msg, const binary::Attrs& attrs,
                                            const std::optional<binary::Node>& device_identity,
                                            const std::optional<binary::Node>& bot_node,
                                            const std::optional<binary::Node>& meta_node,
                                            const std::vector<binary::Node>& extra_nodes);

// The serialised plaintext and, unless the recipient is a group or a newsletter, the
// copy for the own devices (empty otherwise). A newsletter revoke (no message) gives
// neither. Nothing is padded here.
struct MarshalledMessage {
  std::string Plaintext;
  std::string OwnDevicePlaintext;
};
base::Result<MarshalledMessage> marshalMessage(const types::JID& to, const E2EMessage* msg);

// Appends N bytes of value N, N the low four bits of rnd (15 when they are 0).
std::string padMessage(std::string plaintext, uint8_t rnd);
// The same with a byte from the secure random source: a fresh N per encryption.
std::string padMessage(std::string plaintext);

extern const base::Error ErrPlaintextEmpty;       // "plaintext is empty"
extern const base::Error ErrPlaintextBadPadding;  // "plaintext doesn't have expected padding"
// The last byte n says how many bytes of value n end the plaintext; n = 0 is valid.
bool isValidPadding(std::string_view plaintext);
// Removes the padding; version 3 plaintexts carry theirs inside the transport.
base::Result<std::string> unpadMessage(std::string plaintext, int version);

}  // namespace corvimbel
