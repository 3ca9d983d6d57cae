// Test access to the client's message building blocks, shared by the message tests.
#pragma once

#include "corvimbel/client/client.h"
#include "corvimbel/client/decrypt.h"
#include "corvimbel/client/msgsecret.h"
#include "corvimbel/client/privacytoken.h"
#include "corvimbel/client/receive.h"
#include "corvimbel/client/send.h"
#include "testing/clienttest/client_seam.h"

namespace corvimbel {

// Opens the client's private message steps to tests by forwarding each call to the object that
// does the work. Receiving steps go through r(), which asks ClientSeam for the client's Receiver
// on every call; sending steps go to sender_, and token and salt steps to the client itself or to
// tokens_. The struct keeps nothing but a reference to the client, so several peers on one client
// see the same state. Calls that read the client's maps directly take the lock that belongs to the
// map first.
struct MessageTestPeer {
  // A reference, not an owner: the client has to outlive the peer, and a peer has to be made anew
  // once a test replaces its client.
  Client& c;
  // The receive side's steps.
  Receiver& r() { return ClientSeam::Receiving(c); }

  base::Result<binary::Node> makeDeviceIdentityNode() { return c.makeDeviceIdentityNode(); }
  void sendAck(const base::Context& ctx, const binary::Node& n, int code) { r().SendAck(ctx, n, code); }
  void sendMessageReceipt(const base::Context& ctx, const types::MessageInfo& i, const binary::Node& n) {
    r().sendMessageReceipt(ctx, i, n);
  }
  auto maybeDeferredAck(const base::Context& ctx, const binary::Node& n) { return r().MaybeDeferredAck(ctx, n); }
  void backgroundIfAsyncAck(std::function<void()> f) { r().backgroundIfAsyncAck(std::move(f)); }
  base::Status SendProtocolMessageReceipt(const base::Context& ctx, const std::string& id,
                                          const types::ReceiptType& type) {
    return r().SendProtocolMessageReceipt(ctx, id, type);
  }

  using DecryptResult = Receiver::DecryptResult;
  base::Result<DecryptResult> decryptDM(const base::Context& ctx, const binary::Node& child, const types::JID& from,
                                        bool prekey, base::Time ts = {}) {
    return r().decryptDM(ctx, child, from, prekey, ts);
  }
  // The sender comes before the chat here, while handleSenderKeyDistributionMessage takes the chat
  // first. Both are plain JIDs, so swapped arguments still compile.
  base::Result<DecryptResult> decryptGroupMsg(const base::Context& ctx, const binary::Node& child,
                                              const types::JID& from, const types::JID& chat, base::Time ts = {}) {
    return r().decryptGroupMsg(ctx, child, from, chat, ts);
  }
  void handleSenderKeyDistributionMessage(const base::Context& ctx, const types::JID& chat, const types::JID& from,
                                          const std::string& skdm) {
    r().handleSenderKeyDistributionMessage(ctx, chat, from, skdm);
  }
  // The caller supplies the decryption step as f, so a test can return a chosen plaintext or an
  // error from it. ct is only a view, so its bytes must stay alive during the call.
  base::Result<DecryptResult> bufferedDecrypt(const base::Context& ctx, std::string_view ct, base::Time ts,
                                              const std::function<base::Result<std::string>(const base::Context&)>& f,
                                              const std::vector<std::string>& extra) {
    return r().bufferedDecrypt(ctx, ct, ts, f, extra);
  }
  base::Status clearUntrustedIdentity(const base::Context& ctx, const types::JID& j) {
    return r().ClearUntrustedIdentity(ctx, j);
  }
  void migrateSessionStore(const base::Context& ctx, const types::JID& pn, const types::JID& lid) {
    r().MigrateSessionStore(ctx, pn, lid);
  }

  // The last argument is passed as nullptr, so entries added through here carry only the wa
  // message.
  base::Status addRecentMessage(const types::JID& to, const std::string& id,
                                std::shared_ptr<const WAWebProtobufsE2E::Message> wa) {
    return c.sender_->addRecentMessage(base::Context::Background(), to, id, std::move(wa), nullptr);
  }
  Sender::RecentMessage getRecentMessage(const types::JID& to, const std::string& id) {
    return c.sender_->getRecentMessage(to, id);
  }
  // Counts under the read lock, because the map belongs to the sender and may change on another
  // thread.
  size_t recentCount() {
    base::ReadLock l(c.sender_->recent_messages_lock_);
    return c.sender_->recent_messages_map_.size();
  }

  base::Time getTCTokenSenderTS(const types::JID& j) { return c.getTCTokenSenderTS(j); }
  bool validateAndSetTCTokenSenderTS(const types::JID& j, base::Time t) {
    return c.validateAndSetTCTokenSenderTS(j, t);
  }
  void setTCTokenSenderTS(const types::JID& j, base::Time t) { c.setTCTokenSenderTS(j, t); }
  size_t senderTSCount() {
    base::MutexLock g(c.tokens_->tc_token_sender_ts_lock_);
    return c.tokens_->tc_token_sender_ts_.size();
  }
  // Has three outcomes: an error, success without a token (an empty optional), and success with
  // one. Check the result before looking into the optional.
  base::Result<std::optional<std::string>> ensureTCToken(const base::Context& ctx, const types::JID& j) {
    return c.ensureTCToken(ctx, j);
  }
  void deleteExpiredPrivacyTokens() { c.deleteExpiredPrivacyTokens(); }
  // A momentary reading of an atomic flag; it can change as soon as this returns.
  bool pruneRunning() { return c.tokens_->tc_token_db_prune_running_.load(); }
  void stopStoreTasks() { c.stopStoreTasks(); }
  // Lets the background store work finish (without cancelling it) and joins it.
  void joinStoreTasks() {
    // The group is moved out under the lock but joined after the lock is released, so a task that
    // needs store_tasks_mu_ can still finish instead of deadlocking with the join.
    std::unique_ptr<TaskGroup> g;
    {
      base::MutexLock l(c.tokens_->store_tasks_mu_);
      g = std::move(c.tokens_->store_tasks_);
    }
    // Null when no group existed or an earlier call already took it, which makes a repeated call
    // harmless.
    if (g) g->CloseAndJoin();
  }
  void issuePrivacyTokenAndSave(const types::JID& j, base::Time t) { c.issuePrivacyTokenAndSave(j, t); }
  std::optional<std::string> generateCsToken(const base::Context& ctx, const types::JID& j) {
    return c.generateCsToken(ctx, j);
  }
  base::Status storeNCTSalt(const base::Context& ctx, const std::string& s) { return c.storeNCTSalt(ctx, s); }
  base::Status clearNCTSalt(const base::Context& ctx) { return c.clearNCTSalt(ctx); }

  using messageEncryptedSecret = MessageEncryptedSecret;
  // Calls a free function and passes it nothing of the client, so the secret and both message
  // identities must come from the test.
  base::Result<std::string> decryptBotMessage(const std::string& secret, const messageEncryptedSecret& ms,
                                              const types::MessageInfo& info, const std::string& target_id,
                                              const types::JID& target_sender) {
    return DecryptBotMessage(secret, ms, info, target_id, target_sender);
  }
  base::Result<std::string> encryptWASAMessage(const std::string& id, const WAWebProtobufsE2E::Message& m,
                                               const types::JID& to) {
    return c.encryptWASAMessage(base::Context::Background(), id, m, to);
  }
  binary::Node getMessageReportingToken(const std::string& pt, const WAWebProtobufsE2E::Message& m,
                                        const std::string& id, const types::JID& sender, const types::JID& chat) {
    return c.sender_->getMessageReportingToken(pt, m, id, sender, chat);
  }
};

}  // namespace corvimbel
