// The errors of Signal decryption that the receive path tells apart by identity.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvimbel {

// A pairwise message whose counter the session has already consumed.
extern const base::Error ErrOldCounter;  // "received message with old counter"
// A group message from a sender whose sender key this device does not have.
extern const base::Error ErrNoSenderKey;  // "no sender key"
// The stored identity of the sending device differs from the one in the message.
extern const base::Error& ErrUntrustedIdentity;  // "untrusted identity"
// The decrypted-event buffer has the ciphertext, and its event was handled already.
extern const base::Error ErrEventAlreadyProcessed;  // "event was already processed"
// The decrypted-event buffer's database failed; the stanza is to come again.
extern const base::Error ErrBufferedEventDB;  // "event buffer database error"

// SHA-256 over the ciphertext, then per extra input a zero byte and the input, then
// two zero bytes.
std::array<uint8_t, 32> CiphertextHash(std::string_view ciphertext, const std::vector<std::string>& extra);

}  // namespace corvimbel
