// Server notifications of the login and pairing side, as the fake server sends them.
#pragma once

#include <string>

#include "testing/fakewa/wa.h"

namespace velqor::testing::fakewa {

// <notification type="encrypt"><count value=N/></notification>
Node PreKeyCountNotification(int count, std::string id = "n-count");
// type "companion_reg_refresh" with the child that asks for a new pairing secret.
Node CompanionRegRefreshNotification(std::string child = "pair-device-rotate-qr", std::string id = "n-refresh");
// type "passkey_prologue_request" carrying WebAuthn request options as JSON.
Node PasskeyPrologueNotification(const std::string& options_json, std::string id = "n-passkey");
// type "crsc_continuation" carrying a serialised PrimaryEphemeralIdentity.
Node PasskeyContinuationNotification(const std::string& primary_ephemeral_identity, std::string id = "n-crsc");
// type "link_code_companion_reg" with the phone's wrapped ephemeral key and identity key.
Node LinkCodeCompanionRegNotification(const std::string& ref, const std::string& wrapped_ephemeral,
                                      const std::string& primary_identity, std::string id = "n-linkcode");

}  // namespace velqor::testing::fakewa
