// Where a contact's trusted-contact token is kept: under the contact's LID when the
// LID store knows it, so that the token follows the contact across its addresses.
#pragma once

#include "base/context.h"
#include "corvimbel/store/device.h"
#include "corvimbel/types/jid.h"
#include "corvimbel/util/log/log.h"

namespace corvimbel {

// For a phone-number address its known LID, otherwise the address itself; always
// without agent and device.
types::JID TCTokenStorageJID(const base::Context& ctx, store::Device& device, log::Logger& log, const types::JID& jid);

}  // namespace corvimbel
