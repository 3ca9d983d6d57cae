// The notification handlers that are not built yet. Each one only logs what it got,
// so that the dispatch table can route every type already; a handler's real version
// lives in the file of its subject, and its stub here is deleted when it arrives.
#include "corvimbel/client/internal.h"

namespace corvimbel {

namespace {

void LogUnbuilt(const log::LoggerPtr& log, std::string_view handler, const binary::Node& node) {
  log->Debugf("{} is not built yet, ignoring {}", handler, node.String());
}

}  // namespace

void Client::handleMediaRetryNotification(const base::Context&, const binary::Node& node) {
  LogUnbuilt(log_, "handleMediaRetryNotification", node);
}

}  // namespace corvimbel
