#include "corvimbel/types/botmap.h"

#include <re2/re2.h>

namespace corvimbel::types {
namespace {

// Bot identifier -> the bot's phone number, as WhatsApp assigns them. Every number
// must match BotNumberPattern; rows are added here as WhatsApp publishes new bots.
constexpr struct {
  const char* bot;
  const char* phone;
} kBotRows[] = {
    {"867051314767696", "13135550002"},
    {"1061492271844689", "13135550005"},
    {"24232338603080193", "13135550033"},
    {"491811473512352", "13165550064"},
};

}  // namespace

const std::unordered_map<JID, JID>& BotPhoneJIDs() {
  static const std::unordered_map<JID, JID> table = [] {
    std::unordered_map<JID, JID> m;
    m.reserve(std::size(kBotRows));
    for (const auto& row : kBotRows) m.emplace(NewJID(row.bot, BotServer), NewJID(row.phone, DefaultUserServer));
    return m;
  }();
  return table;
}

const re2::RE2& BotNumberPattern() {
  static const re2::RE2 pattern(R"(^1313555\d{4}$|^131655500\d{2}$)");
  return pattern;
}

}  // namespace corvimbel::types
