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

void Client::handleStatusNotification(const base::Context&, const binary::Node& node) {
  LogUnbuilt(log_, "handleStatusNotification", node);
}
void Client::handleEncryptNotification(const base::Context& ctx, const binary::Node& node) {
  // The server's count of our one-time pre-keys is handled; identity changes are not yet.
  if (node.AttrGetter().OptionalJIDOrEmpty("from") == types::ServerJID() &&
      node.GetOptionalChildByTag("count").second) {
    handlePreKeyCountNotification(ctx, node);
    return;
  }
  LogUnbuilt(log_, "handleEncryptNotification", node);
}
void Client::handlePictureNotification(const base::Context&, const binary::Node& node) {
  LogUnbuilt(log_, "handlePictureNotification", node);
}
void Client::handleMediaRetryNotification(const base::Context&, const binary::Node& node) {
  LogUnbuilt(log_, "handleMediaRetryNotification", node);
}
bool Client::handleAppStateNotification(const base::Context&, const binary::Node& node) {
  LogUnbuilt(log_, "handleAppStateNotification", node);
  return false;
}
void Client::handleAccountSyncNotification(const base::Context&, const binary::Node& node) {
  LogUnbuilt(log_, "handleAccountSyncNotification", node);
}
void Client::handlePrivacyTokenNotification(const base::Context&, const binary::Node& node) {
  LogUnbuilt(log_, "handlePrivacyTokenNotification", node);
}

}  // namespace corvimbel
