// Keys derived from a message's 32-byte message secret, for messages about that
// message (a bot's reply, a reporting token, a poll vote).
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "corvimbel/types/jid.h"
#include "corvimbel/types/message.h"

namespace corvimbel {

struct MsgSecretKey {
  std::string Key;             // 32 bytes
  std::string AdditionalData;  // empty unless the use case takes it
};

// HKDF-SHA256 of the secret with the info target id, target sender, modification
// sender and use case; the additional data (target id, a zero byte, modification
// sender) for the empty use case, "Poll Vote" and "Event Response".
MsgSecretKey generateMsgSecretKey(std::string_view use_case, const types::JID& modification_sender,
                                  std::string_view target_id, const types::JID& target_sender, std::string_view secret);

// The encrypted payload of a message sealed with a message secret.
struct MessageEncryptedSecret {
  std::string EncIV;
  std::string EncPayload;
};

// The plaintext of a bot's message sealed with the secret of the message it answers
// (target_id of target_sender).
base::Result<std::string> DecryptBotMessage(const std::string& message_secret, const MessageEncryptedSecret& ms,
                                            const types::MessageInfo& info, const std::string& target_id,
                                            const types::JID& target_sender);

}  // namespace corvimbel
