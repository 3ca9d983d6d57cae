// WhatsApp's service bots have a bot address on server "bot" and an ordinary phone
// number; acknowledgements of bot messages are addressed by the phone number.
#pragma once

#include <unordered_map>

#include "corvimbel/types/jid.h"

namespace re2 {
class RE2;
}

namespace corvimbel::types {

// Bot JID (User = bot id, Server "bot") -> the same bot's phone-number JID. Built once
// on first use, read-only afterwards; a lookup matches only when all five fields equal.
const std::unordered_map<JID, JID>& BotPhoneJIDs();

// "^1313555\d{4}$|^131655500\d{2}$", compiled once.
const re2::RE2& BotNumberPattern();

}  // namespace corvimbel::types
