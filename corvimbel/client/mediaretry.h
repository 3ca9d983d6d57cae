// The server's notice that a sender's phone answered a request to upload a medium
// again: the encrypted answer (new direct path and status) or the error code.
#pragma once

#include "base/error.h"
#include "corvimbel/binary/node.h"
#include "corvimbel/events/message.h"

namespace corvimbel {

base::Result<events::MediaRetry> parseMediaRetryNotification(const binary::Node& node);

}  // namespace corvimbel
