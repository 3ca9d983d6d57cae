/*
 * Converts addresses between their fields, their text form and SQL values, and derives further
 * spellings from the same fields. ParseJID is the one way in from text: UnmarshalText calls it,
 * and Scan hands TEXT and BLOB to UnmarshalText. On the way out, Value stores what String writes,
 * so Integrator does not survive a round trip. ActualAgent turns the server into an agent number
 * for SignalAddressUser, and NewADJID applies the same numbers in reverse.
 */
#include "corvimbel/types/jid.h"

#include <re2/re2.h>

#include <limits>
#include <ostream>

#include "base/sqlite.h"
#include "base/strings.h"
#include "corvimbel/types/botmap.h"
#include "corvimbel/types/decimal.h"

namespace corvimbel::types {
namespace {

// Reads the agent as well as the device, so both fail with the same prefix.
base::Result<int64_t> ReadNumber(std::string_view s) {
  auto n = ParseDecimal(s);
  if (!n) return base::Fail(base::Wrap("failed to parse device from JID", n.error()));
  return *n;
}

}  // namespace

std::string JID::String() const {
  if (Server.empty()) return "";
  // A non-zero agent forces the device to be written too, even when it is 0: user "123" with agent
  // 1 on "lid" gives "123.1:0@lid".
  if (RawAgent != 0) {
    return User + "." + std::to_string(RawAgent) + ":" + std::to_string(Device) + "@" + Server;
  }
  if (Device != 0) return User + ":" + std::to_string(Device) + "@" + Server;
  if (User.empty()) return Server;
  return User + "@" + Server;
}

base::Status JID::UnmarshalText(std::string_view text) {
  auto j = ParseJID(text);
  if (!j) return base::Fail(j.error());
  *this = std::move(*j);
  return base::Ok();
}

base::Status JID::Scan(const base::sqlite::Value& value) {
  const auto& v = value.Get();
  if (std::holds_alternative<std::nullptr_t>(v)) return base::Ok();
  if (auto* s = std::get_if<std::string>(&v)) return UnmarshalText(*s);
  if (auto* b = std::get_if<base::sqlite::Blob>(&v)) return UnmarshalText(b->data);
  // Null, string and Blob have returned by now, so whatever is not int64 is reported as float64.
  const char* type = std::holds_alternative<int64_t>(v) ? "int64" : "float64";
  return base::Fail(std::string("unsupported type ") + type + " for scanning JID");
}

base::sqlite::Value JID::Value() const {
  if (IsZero()) return base::sqlite::Value();
  return base::sqlite::Value(String());
}

uint8_t JID::ActualAgent() const {
  if (Server == DefaultUserServer) return 0;
  if (Server == HiddenUserServer) return 1;
  if (Server == HostedServer) return 128;
  if (Server == HostedLIDServer) return 129;
  return RawAgent;
}

std::string JID::SignalAddressUser() const {
  uint8_t agent = ActualAgent();
  if (agent == 0) return User;
  return User + "_" + std::to_string(agent);
}

bool JID::IsBot() const {
  if (Server == BotServer) return true;
  return Server == DefaultUserServer && Device == 0 && RE2::FullMatch(User, BotNumberPattern());
}

std::string JID::ADString() const {
  return User + "." + std::to_string(RawAgent) + ":" + std::to_string(Device) + "@" + Server;
}

JID JID::ToNonAD() const { return JID{User, 0, 0, Integrator, Server}; }

uint64_t JID::UserInt() const {
  if (User.empty()) return 0;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : User) {
    if (c < '0' || c > '9') return 0;
    // Checks that v * 10 plus the digit fits before computing it, since unsigned arithmetic would
    // wrap. At v = 1844674407370955161 a digit of 5 still fits and 6 does not. The loop goes on
    // after an overflow, so a later non-digit still gives 0.
    if (v > (std::numeric_limits<uint64_t>::max() - uint64_t(c - '0')) / 10) overflow = true;
    if (!overflow) v = v * 10 + uint64_t(c - '0');
  }
  return overflow ? std::numeric_limits<uint64_t>::max() : v;
}

JID NewJID(std::string user, std::string server) { return JID{std::move(user), 0, 0, 0, std::move(server)}; }

JID NewADJID(std::string user, uint8_t agent, uint16_t device) {
  JID j{std::move(user), 0, device, 0, ""};
  // Agents 1, 128 and 129 are expressed by the server alone and RawAgent stays 0, so NewADJID("1",
  // 1, 2) equals the parsed "1:2@lid".
  switch (agent) {
    case 1:
      j.Server = HiddenUserServer;
      break;
    case 128:
      j.Server = HostedServer;
      break;
    case 129:
      j.Server = HostedLIDServer;
      break;
    default:
      j.Server = DefaultUserServer;
      j.RawAgent = agent;
  }
  return j;
}

base::Result<JID> ParseJID(std::string_view text) {
  auto parts = base::Split(text, '@');
  // Without an "@" the whole text is the server: "g.us" is a bare server and "" the zero JID.
  if (parts.size() == 1) return NewJID("", std::string(text));
  JID j;
  std::string_view user = parts[0];
  j.Server = std::string(parts[1]);
  if (user.find('.') != std::string_view::npos) {
    auto dots = base::Split(user, '.');
    if (dots.size() != 2) return base::Fail("unexpected number of dots in JID");
    user = dots[0];
    auto colons = base::Split(dots[1], ':');
    if (colons.size() > 2) return base::Fail("unexpected number of colons in JID");
    auto agent = ReadNumber(colons[0]);
    if (!agent) return base::Fail(agent.error());
    // The cast keeps the low 8 bits, so 257 is stored as 1; Device likewise keeps 16.
    j.RawAgent = uint8_t(*agent);
    if (colons.size() == 2) {
      auto device = ReadNumber(colons[1]);
      if (!device) return base::Fail(device.error());
      j.Device = uint16_t(*device);
    }
  } else if (user.find(':') != std::string_view::npos) {
    auto colons = base::Split(user, ':');
    if (colons.size() != 2) return base::Fail("unexpected number of colons in JID");
    user = colons[0];
    auto device = ReadNumber(colons[1]);
    if (!device) return base::Fail(device.error());
    j.Device = uint16_t(*device);
  }
  j.User = std::string(user);
  return j;
}

JID ServerJID() { return NewJID("", DefaultUserServer); }

std::ostream& operator<<(std::ostream& os, const JID& jid) { return os << jid.String(); }

}  // namespace corvimbel::types
