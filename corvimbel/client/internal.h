// Pieces shared by the client's source files.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "corvimbel/client/client.h"
#include "corvimbel/client/connect.h"
#include "corvimbel/client/handler.h"

namespace corvimbel {

// Whether the server's refusal of the login, with this reason, ends the connection
// for good: only a few reasons are followed by a reconnect.
bool RefusalEndsConnection(int reason);
// Whether a stream error ends the connection for good: another session took the
// number over, the device was removed, or a 515 that the application reconnects from.
bool StreamErrorEndsConnection(const binary::Node& node, bool login_auto_reconnect_disabled);

inline constexpr const char* StreamEndTag = "xmlstreamend";
binary::Node StreamEndNode();
bool IsAuthErrorDisconnect(const binary::Node& node);

// Small conversions the client's files share.
inline std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string Raw(const keys::Key& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }
inline binary::Bytes ToBytes(std::string_view s) { return binary::Bytes(s.begin(), s.end()); }
// A node's content as text (empty unless it holds bytes).
inline std::string ContentText(const binary::Node& node) {
  if (const auto* b = node.Content.AsBytes()) return std::string(b->begin(), b->end());
  return {};
}
// The run time's failures to read or write a message, as the handshake and pairing name them.
inline const base::Error ErrProtoParse("proto: cannot parse invalid wire-format data");
inline const base::Error ErrProtoSerialize("proto: failed to serialize message");
// Errors as one line: "[first second]".
inline std::string ErrorListText(const std::vector<base::Error>& errs) {
  std::string out = "[";
  for (size_t i = 0; i < errs.size(); i++) out += (i ? " " : "") + errs[i].What();
  return out + "]";
}

}  // namespace corvimbel
