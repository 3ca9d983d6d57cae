// JID: the address of every party of the WhatsApp protocol (users by phone number
// or LID and their devices, groups, broadcast lists, newsletters, bots, Messenger
// and interop users, bare servers).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/error.h"

namespace base::sqlite {
class Value;
}

namespace corvimbel::types {

// Servers the library talks about. The first three are WhatsApp's own domain names.
inline constexpr const char* DefaultUserServer = "s.whatsapp.net";  // users by phone number
inline constexpr const char* GroupServer = "g.us";
inline constexpr const char* LegacyUserServer = "c.us";  // the "is on WhatsApp" contact query
inline constexpr const char* BroadcastServer = "broadcast";
inline constexpr const char* HiddenUserServer = "lid";  // users by LID
inline constexpr const char* HostedServer = "hosted";
inline constexpr const char* HostedLIDServer = "hosted.lid";
inline constexpr const char* NewsletterServer = "newsletter";
inline constexpr const char* BotServer = "bot";
inline constexpr const char* MessengerServer = "msgr";
inline constexpr const char* InteropServer = "interop";

struct JID {
  std::string User;         // before "@": phone number, LID, group id, ...; empty for a bare server
  uint8_t RawAgent = 0;     // written after "." in the text form
  uint16_t Device = 0;      // written after ":"; 0 is the account's main device
  uint16_t Integrator = 0;  // interop addresses only; never part of the text form
  std::string Server;       // after "@"

  // The "no address" value: true whenever Server is empty.
  bool IsZero() const { return Server.empty(); }

  // Text form: "", "user.agent:device@server", "user:device@server", "server", "user@server".
  std::string String() const;
  // The bytes of String(); never fails.
  std::string MarshalText() const { return String(); }
  // ParseJID of text; on error *this is left unchanged and the parser's error returned.
  base::Status UnmarshalText(std::string_view text);

  // SQL conversions: NULL leaves *this unchanged; TEXT and BLOB are parsed (unchanged on
  // error); anything else fails with "unsupported type %T for scanning JID".
  // (Include "base/sqlite.h" to call them.)
  base::Status Scan(const base::sqlite::Value& value);
  // NULL when IsZero, else the TEXT of String().
  base::sqlite::Value Value() const;

  // The agent implied by the server: 0 phone-number users, 1 "lid", 128 "hosted",
  // 129 "hosted.lid", RawAgent for every other server.
  uint8_t ActualAgent() const;
  // The name under which the Signal session layer keeps this address: User, or
  // User "_" agent when ActualAgent is not 0.
  std::string SignalAddressUser() const;
  // Server "bot", or a phone-number main device whose user matches BotNumberPattern.
  bool IsBot() const;
  // User "." RawAgent ":" Device "@" Server, both numbers always written.
  std::string ADString() const;
  // The account-level address: RawAgent and Device cleared.
  JID ToNonAD() const;
  // User as an unsigned decimal: 0 when it is not one, UINT64_MAX when it is too large.
  uint64_t UserInt() const;

  auto operator<=>(const JID&) const = default;
  bool operator==(const JID&) const = default;
};

// A plain user@server address.
JID NewJID(std::string user, std::string server);
// The address of an agent-and-device form as the node decoder reads it: agent 1 gives
// "lid", 128 "hosted", 129 "hosted.lid" (RawAgent 0); any other agent the phone-number
// user server with RawAgent set to it.
JID NewADJID(std::string user, uint8_t agent, uint16_t device);
// The text form back to a JID (see String).
base::Result<JID> ParseJID(std::string_view text);

// The sender of every server stanza and the target of every info query.
JID ServerJID();

std::ostream& operator<<(std::ostream& os, const JID& jid);

}  // namespace corvimbel::types

template <>
struct std::hash<corvimbel::types::JID> {
  size_t operator()(const corvimbel::types::JID& j) const noexcept {
    size_t h = std::hash<std::string>()(j.User);
    h = h * 31 + std::hash<std::string>()(j.Server);
    h = h * 31 + (size_t(j.RawAgent) << 32 | size_t(j.Device) << 16 | j.Integrator);
    return h;
  }
};

// fmt::format("{}", jid) prints the text form.
template <>
struct fmt::formatter<corvimbel::types::JID> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const corvimbel::types::JID& j, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", j.String());
  }
};
