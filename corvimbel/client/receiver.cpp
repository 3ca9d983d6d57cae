// The receiver of a client: what it is handed of the client, and the client's entry
// points that the node handlers and the other parts call.
#include "corvimbel/client/receive.h"

#include "corvimbel/client/appstate_sync.h"
#include "corvimbel/client/history.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/client/retry.h"
#include "corvimbel/client/usync.h"

namespace corvimbel {

// deps_ is declared ahead of the reference members, so it is filled before they bind to it. Those
// initialisers dereference opts and signal_lock, so both pointers must already be set in the Deps
// passed in.
Receiver::Receiver(Deps deps) : deps_(std::move(deps)) {}

// Most callbacks capture only the client and look up its parts when they run, so connection_,
// users_, retry_requests_, history_ and app_state_ need to exist by the first call, not yet here.
// The client must outlive the receiver, since every callback and two of the pointers lead back
// into it.
void Client::makeReceiver() {
  Receiver::Deps d;
  d.store = store_;
  d.clock = clock_;
  d.log = log_;
  d.send_log = send_log_;
  // The receiver reads the client's own options object through this pointer, so a later change to
  // the options is seen without building the receiver again.
  d.opts = &opts_;
  d.background = background_ctx_;
  // This has to be the client's own mutex and not a second one: decrypting and sending exclude
  // each other only when they lock the same object.
  d.signal_lock = &signal_lock_;
  d.dispatch = [this](const Event& evt) { return DispatchEvent(evt); };
  d.go = [this](std::function<void()> f) { return connection_->tasks_.Go(std::move(f)); };
  d.go_store_task = [this](std::function<void(const base::Context&)> f) { return goStoreTask(std::move(f)); };
  d.send_node = [this](const base::Context& ctx, const binary::Node& n) { return SendNode(ctx, n); };
  d.current_socket = [this] { return currentSocket(); };
  d.store_lid_pn_mapping = [this](const base::Context& ctx, const types::JID& lid, const types::JID& pn) {
    // The order here is LID first, then phone number. Both are plain JIDs, so the compiler would
    // not notice a swap.
    users_->StoreLIDPNMapping(ctx, lid, pn);
  };
  d.request_from_phone = [this](const base::Context& ctx, const types::MessageInfo& info) {
    retry_requests_->RequestFromPhoneNow(ctx, info);
  };
  d.cancel_phone_request = [this](const std::string& id) { retry_requests_->CancelPhoneRequest(id); };
  d.send_retry_receipt = [this](const base::Context& ctx, const binary::Node& node, const types::MessageInfo& info,
                                bool force_include_identity) {
    retry_requests_->SendRetryReceipt(ctx, node, info, force_include_identity);
  };
  d.handle_retry_receipt = [this](const base::Context& ctx, const events::Receipt& receipt, const binary::Node& node) {
    tryHandleRetryReceipt(ctx, receipt, node);
  };
  d.queue_history_sync = [this](std::shared_ptr<const WAWebProtobufsE2E::HistorySyncNotification> n) {
    // The shared pointer is moved on, so the queue can hold the notification after the message
    // handler returns, without copying it.
    history_->Queue(std::move(n));
  };
  d.store_lid_migration_timestamp = [this](const base::Context& ctx, int64_t ts) {
    history_->StoreLIDMigrationTimestamp(ctx, ts);
  };
  d.app_state_recovery = [this](const base::Context& ctx, const std::string& stanza_id,
                                const std::vector<const Receiver::PeerDataResult*>& results) {
    // The result pointers own nothing, so they can be relied on only while the caller keeps the
    // response they belong to.
    return app_state_->HandleRecovery(ctx, stanza_id, results);
  };
  d.app_state_key_requested = [this](const std::string& id) { return app_state_->KeyRequested(id); };
  d.fetch_app_state = [this](const base::Context& ctx, const std::string& name, bool full, bool only_if_not_synced) {
    // Two adjacent flags of the same type: the full sync comes first, then the limit to states not
    // yet synced.
    return FetchAppState(ctx, name, full, only_if_not_synced);
  };
  receiver_ = std::make_unique<Receiver>(std::move(d));
}

// This and the forwarders below dereference receiver_ unchecked, so makeReceiver has to run before
// any stanza is handled.
void Client::handleEncryptedMessage(const base::Context& ctx, const binary::Node& node) {
  receiver_->HandleEncryptedMessage(ctx, node);
}

void Client::handleUnencryptedMessage(const base::Context& ctx, const binary::Node& node) {
  receiver_->HandleUnencryptedMessage(ctx, node);
}

void Client::handleReceipt(const base::Context& ctx, const binary::Node& node) { receiver_->HandleReceipt(ctx, node); }

void Client::sendAck(const base::Context& ctx, const binary::Node& node, int code) {
  receiver_->SendAck(ctx, node, code);
}

// The returned function acknowledges nothing until the caller runs it, after its event handlers,
// passing true when one of them failed.
Client::AckFunc Client::maybeDeferredAck(const base::Context& ctx, const binary::Node& node) {
  return receiver_->MaybeDeferredAck(ctx, node);
}

base::Status Client::clearUntrustedIdentity(const base::Context& ctx, const types::JID& device) {
  return receiver_->ClearUntrustedIdentity(ctx, device);
}

// The phone number comes first here, the reverse of the mapping callback in makeReceiver.
void Client::migrateSessionStore(const base::Context& ctx, const types::JID& pn, const types::JID& lid) {
  receiver_->MigrateSessionStore(ctx, pn, lid);
}

void Client::updatePushName(const base::Context& ctx, const types::JID& user, const types::JID& user_alt,
                            const std::optional<types::MessageInfo>& info, const std::string& name) {
  receiver_->UpdatePushName(ctx, user, user_alt, info, name);
}

void Client::updateBusinessName(const base::Context& ctx, const types::JID& user, const types::JID& user_alt,
                                const std::optional<types::MessageInfo>& info, const std::string& name) {
  receiver_->UpdateBusinessName(ctx, user, user_alt, info, name);
}

void Client::handleHistoricalPushNames(const base::Context& ctx, const std::vector<HistoricalPushName>& names) {
  receiver_->HandleHistoricalPushNames(ctx, names);
}

base::Result<events::Message> Client::ParseWebMessage(const types::JID& chat,
                                                      const WAWebProtobufsWeb::WebMessageInfo& web_msg) {
  return receiver_->ParseWebMessage(chat, web_msg);
}

}  // namespace corvimbel
