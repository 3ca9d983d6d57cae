/*
 * Builds the notification stanzas a test pushes at a client during login and pairing. Each public
 * function only shapes its child nodes and leaves the common envelope to one helper, so a change
 * to the envelope reaches them all. Nothing is sent or stored here.
 */
#include "testing/fakewa/notifications.h"

#include "corvimbel/types/jid.h"

namespace velqor::testing::fakewa {

namespace {

// Copies by length, so binary values with zero bytes in them survive.
corvimbel::binary::Bytes B(const std::string& s) { return corvimbel::binary::Bytes(s.begin(), s.end()); }

Node Notification(std::string type, std::string id, std::vector<Node> children) {
  // The t attribute is a constant, so equal arguments give equal nodes.
  return Node{
      "notification",
      {{"from", corvimbel::types::ServerJID()}, {"id", std::move(id)}, {"type", std::move(type)}, {"t", "1700000000"}},
      std::move(children)};
}

}  // namespace

Node PreKeyCountNotification(int count, std::string id) {
  return Notification("encrypt", std::move(id), {Node{"count", {{"value", std::to_string(count)}}, {}}});
}

Node CompanionRegRefreshNotification(std::string child, std::string id) {
  return Notification("companion_reg_refresh", std::move(id), {Node{std::move(child), {}, {}}});
}

Node PasskeyPrologueNotification(const std::string& options_json, std::string id) {
  return Notification("passkey_prologue_request", std::move(id),
                      {Node{"passkey_request_options", {}, B(options_json)}});
}

Node PasskeyContinuationNotification(const std::string& primary_ephemeral_identity, std::string id) {
  return Notification("crsc_continuation", std::move(id),
                      {Node{"primary_ephemeral_identity", {}, B(primary_ephemeral_identity)}});
}

Node LinkCodeCompanionRegNotification(const std::string& ref, const std::string& wrapped_ephemeral,
                                      const std::string& primary_identity, std::string id) {
  // The type name appears twice, as the notification's type and as the tag of its child. The stage
  // attribute sits on that child, with the three values as raw bytes below it.
  return Notification(
      "link_code_companion_reg", std::move(id),
      {Node{"link_code_companion_reg",
            {{"stage", "primary_hello"}},
            std::vector<Node>{Node{"link_code_pairing_ref", {}, B(ref)},
                              Node{"link_code_pairing_wrapped_primary_ephemeral_pub", {}, B(wrapped_ephemeral)},
                              Node{"primary_identity_pub", {}, B(primary_identity)}}}});
}

}  // namespace velqor::testing::fakewa
