// User queries and device lists: the parsers of answer elements and the device-list
// hash (usync.cpp), shared with the device cache, the device notifications and the
// senders.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "corvimbel/binary/node.h"
#include "corvimbel/types/jid.h"
#include "corvimbel/types/user.h"

namespace corvimbel {

base::Result<std::optional<types::VerifiedName>> parseVerifiedName(const binary::Node& business);
base::Result<std::optional<types::VerifiedName>> parseVerifiedNameContent(const binary::Node& verified_name);
std::vector<types::JID> parseDeviceList(const types::JID& user, const binary::Node& devices);
std::pair<std::vector<types::JID>, std::string> parseFBDeviceList(const types::JID& user, const binary::Node& devices);
std::string participantListHashV2(const std::vector<types::JID>& devices);

}  // namespace corvimbel
