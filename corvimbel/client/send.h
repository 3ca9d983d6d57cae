// Sending: the Sender type that carries out SendMessage (the recipients, the
// per-device encryption, the group, status, newsletter and peer stanzas, the wait for
// the server's acknowledgement and the resend after a dropped connection), keeps the
// ring of recently sent messages and answers other devices' retry receipts from it;
// and what its stanza paths hand each other (send.cpp, senddm.cpp, sendgroup.cpp,
// sendpeer.cpp, ring.cpp, retryreceipt.cpp, sendfb.cpp, reportingtoken.cpp).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "corvimbel/binary/node.h"
#include "corvimbel/client/client.h"
#include "corvimbel/client/clock.h"
#include "corvimbel/client/group.h"
#include "corvimbel/client/media.h"
#include "corvimbel/client/options.h"
#include "corvimbel/client/prekeys.h"
#include "corvimbel/client/retrycount.h"
#include "corvimbel/events/events.h"
#include "corvimbel/log/log.h"
#include "corvimbel/store/device.h"
#include "corvimbel/store/signal.h"
#include "corvimbel/types/jid.h"
#include "corvimbel/types/message.h"

namespace corvimbel {

// The sending of one client. It owns the send lock, the recent-message ring and the
// bookkeeping of the retry receipts it answered; the client owns one and hands it
// what it needs through Deps. The retry answer lives here, not in a type of its own:
// it re-encrypts a message from the ring with the same per-device encryption and
// stanza building blocks that the first send used.
class Sender {
 public:
  using Waiter = std::shared_ptr<base::Chan<binary::Node>>;
  struct Deps {
    std::shared_ptr<store::Device> store;
    std::shared_ptr<corvimbel::Clock> clock;
    log::LoggerPtr log;
    // The client's options, read when used.
    const ClientOptions* opts = nullptr;
    // The client's Signal lock, shared with decryption.
    base::Mutex* signal_lock = nullptr;
    // Requests and the connection.
    std::function<base::Result<binary::Node>(const base::Context&, IqRequest)> send_iq;
    std::function<base::Result<binary::Bytes>(const base::Context&, const binary::Node&)> send_node_and_get_data;
    std::function<Waiter(const std::string& id)> wait_response;
    std::function<void(const std::string& id, const Waiter&)> cancel_response;
    std::function<base::Result<binary::Node>(const base::Context&, const std::string& kind, const std::string& id,
                                             const binary::Node& ended_by, base::Duration timeout,
                                             const binary::Bytes& data)>
        retry_frame;
    // The stanza's acknowledgement, sent or withheld after the retry answer (the flag:
    // cancelled).
    std::function<std::function<void(bool)>(const base::Context&, const binary::Node&)> deferred_ack;
    // Recipients: group metadata, user queries and device lists, pre-key bundles.
    std::function<base::Result<GroupMetaPtr>(const base::Context&, const types::JID&)> group_meta;
    std::function<void(const types::JID&)> drop_group;
    std::function<void(const types::JID&)> drop_devices;
    std::function<base::Result<std::unordered_map<types::JID, types::UserInfo>>(const base::Context&,
                                                                                const std::vector<types::JID>&)>
        get_user_info;
    std::function<base::Result<std::vector<types::JID>>(const base::Context&, const std::vector<types::JID>&)>
        get_user_devices;
    std::function<base::Result<std::map<types::JID, PreKeyResp>>(const base::Context&, const std::vector<types::JID>&)>
        fetch_pre_keys;
    std::function<std::optional<std::map<types::JID, std::optional<PreKeyBundle>>>(const base::Context&,
                                                                                   const std::vector<types::JID>&)>
        fetch_pre_keys_no_error;
    // Signal sessions and message secrets, shared with decryption.
    std::function<base::Status(const base::Context&, const types::JID&)> clear_untrusted_identity;
    std::function<void(const base::Context&, const types::JID& pn, const types::JID& lid)> migrate_session_store;
    std::function<base::Result<std::string>(const base::Context&, const std::string& id,
                                            const WAWebProtobufsE2E::Message&, const types::JID&)>
        encrypt_wasa_message;
    // Privacy tokens.
    std::function<base::Result<std::optional<std::string>>(const base::Context&, const types::JID&)> ensure_tc_token;
    std::function<std::optional<std::string>(const base::Context&, const types::JID&)> generate_cs_token;
    std::function<types::JID(const base::Context&, const types::JID&)> resolve_tc_token_storage_lid;
    std::function<base::Time(const types::JID&)> tc_token_sender_ts;
    std::function<void(const types::JID&, base::Time)> issue_privacy_token_and_save;
  };

  explicit Sender(Deps deps);
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // The client's sending operations (client.h says what each does).
  base::Result<SendOutcome> SendMessage(const base::Context& ctx, const types::JID& to,
                                        const WAWebProtobufsE2E::Message& message, std::optional<SendOptions> opts = {})
      EXCLUDES(message_send_lock_);
  base::Result<SendOutcome> SendPeerMessage(const base::Context& ctx, const WAWebProtobufsE2E::Message& message);
  std::string GenerateMessageID();
  WACommon::MessageKey BuildMessageKey(const types::JID& chat, const types::JID& sender, const std::string& id) const;
  WAWebProtobufsE2E::Message BuildUnavailableMessageRequest(const types::JID& chat, const types::JID& sender,
                                                            const std::string& id) const;
  base::Result<std::vector<types::StatusPrivacy>> GetStatusPrivacy(const base::Context& ctx);
  // The own device's signed identity, as pre-key messages carry it.
  base::Result<binary::Node> makeDeviceIdentityNode() const;
  // Answers a device that could not decrypt one of our messages, and then
  // acknowledges its receipt.
  void tryHandleRetryReceipt(const base::Context& ctx, const events::Receipt& receipt, const binary::Node& node);

 private:
  friend struct GroupSendTestPeer;
  friend struct RetryTestPeer;
  friend struct MessageTestPeer;

  // One sent message as the retry answer needs it again; one of the two is set.
  struct RecentMessage {
    std::shared_ptr<const WAWebProtobufsE2E::Message> wa;
    std::shared_ptr<const WAMsgApplication::MessageApplication> fb;
    bool IsEmpty() const { return !wa && !fb; }
  };
  static constexpr size_t RecentMessagesSize = 256;

  // What a stanza path wrote: the participant hash it computed (empty for paths that
  // compute none) and the bytes as written, for a resend after a dropped connection.
  struct SentStanza {
    std::string PHash;
    binary::Bytes Data;
  };
  // Where a send goes once its recipient is resolved: the chat (a phone number's LID),
  // the address the own device sends as there, and a group's or broadcast list's
  // members with the group's metadata.
  struct SendRoute {
    types::JID To;
    types::JID OwnAddress;
    GroupMetaPtr GroupMeta;
    std::vector<types::JID> Participants;
  };
  // The "to" nodes of one fan-out, and whether any of them is a pre-key message (the
  // stanza then carries the own device identity).
  struct EncryptedDevices {
    std::vector<binary::Node> Nodes;
    bool IncludeIdentity = false;
  };
  // The "message" node and every device looked up for it (hashed into the phash).
  struct PreparedMessage {
    binary::Node Node;
    std::vector<types::JID> AllDevices;
  };
  // One encrypted device: its "to" (or "enc") node and whether it is a pre-key message.
  struct EncryptedNode {
    binary::Node Node;
    bool IsPreKey = false;
  };
  // The group path's own Signal work: the distribution plaintext that every member
  // device gets pairwise, and the one sender-key ciphertext of the message.
  struct GroupCiphertext {
    std::string DistributionPlaintext;  // a serialised Message holding only the SKDM
    std::string SKMsg;                  // the signed serialised sender-key message
  };
  struct RetryAnswer;

  // ---- The recent-message ring (ring.cpp) ----
  struct recentMessageKey {
    types::JID To;
    std::string ID;
    auto operator<=>(const recentMessageKey&) const = default;
  };
  base::Status addRecentMessage(const base::Context& ctx, const types::JID& to, const std::string& id,
                                std::shared_ptr<const WAWebProtobufsE2E::Message> wa,
                                std::shared_ptr<const WAMsgApplication::MessageApplication> fb);
  RecentMessage getRecentMessage(const types::JID& to, const std::string& id) const;

  // ---- Reporting tokens (reportingtoken.cpp) ----
  binary::Node getMessageReportingToken(const std::string& plaintext, const WAWebProtobufsE2E::Message& msg,
                                        const std::string& id, const types::JID& sender, const types::JID& chat) const;

  // ---- Sending (send.cpp, senddm.cpp) ----
  // Writes a prepared message stanza, timing the write: the bytes sent, or the failure
  // as every send path reports it.
  base::Result<binary::Bytes> writeMessageStanza(const base::Context& ctx, const binary::Node& stanza,
                                                 SendTimings& timings);
  // The steps of SendMessage: the inline bot's part, the recipients, what a retry
  // receipt needs kept, the stanza path of the chat's server, and the acknowledgement.
  base::Status prepareBotInvocation(const base::Context& ctx, const types::JID& to, const SendOptions& req,
                                    std::shared_ptr<WAWebProtobufsE2E::Message>& msg, StanzaExtras& extras);
  base::Result<SendRoute> resolveRecipients(const base::Context& ctx, const types::JID& to, const types::JID& own_id,
                                            const SendOptions& req, StanzaExtras& extras, SendTimings& timings);
  // The LID a phone number is sent to: stored, or else asked of the server.
  base::Result<types::JID> lidForPhoneNumber(const base::Context& ctx, const types::JID& pn);
  base::Status rememberOutgoing(const base::Context& ctx, const SendOptions& req, const SendRoute& route,
                                const std::string& id, const std::shared_ptr<WAWebProtobufsE2E::Message>& msg);
  base::Result<SentStanza> sendStanzaByServer(const base::Context& ctx, const SendOptions& req, const SendRoute& route,
                                              const std::string& id,
                                              const std::shared_ptr<WAWebProtobufsE2E::Message>& msg,
                                              const StanzaExtras& extras, SendTimings& timings);
  // The server's answer to the stanza, waiting again on the next connection when the
  // connection dropped first.
  base::Result<binary::Node> awaitSendAck(const base::Context& ctx, const std::string& id, base::Duration ack_timeout,
                                          const std::shared_ptr<base::Chan<binary::Node>>& waiter,
                                          const binary::Bytes& sent_data, SendTimings& timings);
  base::Result<SendOutcome> readSendAck(const binary::Node& resp, const SentStanza& sent, const types::JID& to,
                                        SendOutcome out);
  base::Result<SentStanza> sendDM(const base::Context& ctx, const types::JID& own_id, const types::JID& to,
                                  const std::string& id, const WAWebProtobufsE2E::Message& message,
                                  SendTimings& timings, const StanzaExtras& extras);
  base::Result<PreparedMessage> prepareMessageNode(const base::Context& ctx, const types::JID& to,
                                                   const std::string& id, const WAWebProtobufsE2E::Message& message,
                                                   const std::vector<types::JID>& participants,
                                                   const std::string& plaintext,
                                                   const std::optional<std::string>& own_plaintext,
                                                   SendTimings& timings, const StanzaExtras& extras);
  // Takes the Signal lock itself, after the pre-key bundles are fetched; callers must
  // not hold it.
  base::Result<EncryptedDevices> encryptMessageForDevices(const base::Context& ctx,
                                                          const std::vector<types::JID>& devices, const std::string& id,
                                                          const binary::Attrs& enc_attrs, const std::string& plaintext,
                                                          const std::optional<std::string>& own_plaintext);
  // Both run under the Signal lock with the sessions of the fan-out in sctx.
  base::Result<EncryptedNode> encryptMessageForDeviceAndWrap(
      const store::SignalContext& sctx, const std::string& plaintext, const std::optional<PreKeyBundle>& bundle,
      const binary::Attrs& enc_attrs, const std::map<std::string, bool>* known_sessions,
      const types::JID& wire_identity, const types::JID& encryption_identity);
  base::Result<EncryptedNode> encryptMessageForDevice(const store::SignalContext& sctx, const std::string& plaintext,
                                                      const std::optional<PreKeyBundle>& bundle,
                                                      const binary::Attrs& enc_attrs,
                                                      const std::map<std::string, bool>* known_sessions,
                                                      const types::JID& to);
  // Starts the session with `to` from its fetched bundle. With
  // AutoTrustIdentity, an identity that changed is cleared and the bundle tried again.
  base::Status processPreKeyBundle(const store::SignalContext& sctx, const PreKeyBundle& bundle, const types::JID& to);
  // The other stanza paths SendMessage routes to (group, status broadcast, newsletter,
  // peer); their stanzas are built with the group sending.
  base::Result<SentStanza> sendGroup(const base::Context& ctx, const std::vector<types::JID>& participants,
                                     const std::string& id, const WAWebProtobufsE2E::Message& message,
                                     const types::JID& own_id, const types::JID& to, SendTimings& timings,
                                     const StanzaExtras& extras);
  base::Result<SentStanza> sendNewsletter(const base::Context& ctx, const std::string& id,
                                          const WAWebProtobufsE2E::Message* message, const std::string& media_id,
                                          SendTimings& timings, const types::JID& to);
  base::Result<SentStanza> sendPeerStanza(const base::Context& ctx, const std::string& id,
                                          const WAWebProtobufsE2E::Message& message, SendTimings& timings,
                                          const types::JID& to);
  base::Result<std::vector<types::JID>> getBroadcastListParticipants(const base::Context& ctx, const types::JID& to);
  // Drops the cached list of the recipient (a group's metadata or a user's devices)
  // after the server reported a different participant hash.
  void dropCachedParticipants(const types::JID& to);

  // ---- Group, broadcast, newsletter and peer sending (sendgroup.cpp, sendpeer.cpp) ----
  base::Result<GroupCiphertext> encryptForGroup(const base::Context& ctx, const std::string& id, const types::JID& chat,
                                                const std::string& plaintext);
  // Adds "phash", the "skmsg" child and (when reporting tokens are on) the token child.
  void finishGroupStanza(binary::Node& node, const std::string& phash, const std::string& skmsg,
                         const WAWebProtobufsE2E::Message& msg, const std::string& plaintext, const std::string& id,
                         const types::JID& own, const types::JID& chat) const;
  base::Result<binary::Node> newsletterNode(const std::string& id, const WAWebProtobufsE2E::Message* msg,
                                            const std::string& media_id, SendTimings& timings,
                                            const types::JID& to) const;
  base::Result<binary::Node> preparePeerMessageNode(const base::Context& ctx, const types::JID& to,
                                                    const std::string& id, const WAWebProtobufsE2E::Message& msg,
                                                    SendTimings& timings);
  base::Result<std::vector<types::JID>> getStatusBroadcastRecipients(const base::Context& ctx);

  // ---- Answers to other devices' retry receipts (retryreceipt.cpp, sendfb.cpp) ----
  // Answers a retry receipt: finds the message, encrypts it again for the one device
  // that asked and sends it to that device.
  base::Status handleRetryReceipt(const base::Context& ctx, const events::Receipt& receipt, const binary::Node& node);
  // The steps of handleRetryReceipt: the request and the message it names, the
  // group's sender key or the device-sent wrapper, the plaintext, the bundle of a
  // session built anew, and the stanza encrypted for the one device.
  base::Result<RetryAnswer> readRetryRequest(const base::Context& ctx, const events::Receipt& receipt,
                                             const binary::Node& node);
  void addRetryContext(const base::Context& ctx, const events::Receipt& receipt, RetryAnswer& answer);
  base::Status serializeForRetry(const base::Context& ctx, const events::Receipt& receipt, RetryAnswer& answer);
  base::Status retrySessionBundle(const base::Context& ctx, const events::Receipt& receipt, const binary::Node& node,
                                  RetryAnswer& answer);
  base::Result<EncryptedNode> encryptForRetry(const base::Context& ctx, const events::Receipt& receipt,
                                              const RetryAnswer& answer);
  base::Result<binary::Node> buildRetryStanza(const base::Context& ctx, const events::Receipt& receipt,
                                              const binary::Node& node, const RetryAnswer& answer);
  base::Result<RecentMessage> findMessageForRetry(const base::Context& ctx, const events::Receipt& receipt,
                                                  const std::string& message_id);
  // Whether to fetch fresh pre-keys for the device before answering its retry, and why.
  std::pair<std::string, bool> shouldRecreateSession(const base::Context& ctx, int retry_count, const types::JID& jid);
  // The version-3 (Messenger) ciphertext of a transport for one device.
  base::Result<binary::Node> encryptMessageForDeviceV3(
      const base::Context& ctx, const WAMsgTransport::MessageTransport_Payload& payload,
      const WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage* skdm,
      const WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage* dsm,
      const std::optional<PreKeyBundle>& bundle, const binary::Attrs& enc_attrs, const types::JID& to);

  Deps deps_;
  // The names the sending code has always used for what the client hands it.
  const std::shared_ptr<store::Device>& store_;
  const ClientOptions& opts_;
  const std::shared_ptr<corvimbel::Clock>& clock_;
  const log::LoggerPtr& log_;
  // Serialises the changes of this device's Signal state with decryption; never held
  // across a network wait.
  base::Mutex& signal_lock_;

  // Serialises the sends of this client from the lock step to the answer.
  base::Mutex message_send_lock_;

  // ring.cpp
  mutable base::SharedMutex recent_messages_lock_;
  std::map<recentMessageKey, RecentMessage> recent_messages_map_ GUARDED_BY(recent_messages_lock_);
  std::array<recentMessageKey, RecentMessagesSize> recent_messages_list_ GUARDED_BY(recent_messages_lock_);
  size_t recent_messages_ptr_ GUARDED_BY(recent_messages_lock_) = 0;
  // When old outgoing events were last pruned from the store; two sends may race for
  // the prune, and the compare-and-swap gives it to one.
  std::atomic<base::Time> last_retry_store_clear_{};

  // retryreceipt.cpp: retry receipts answered per asking device and message id;
  // forgets what is a day old (and the oldest beyond its limit).
  struct incomingRetryKey {
    types::JID jid;
    std::string messageID;
    auto operator<=>(const incomingRetryKey&) const = default;
  };
  base::Mutex incoming_retry_request_counter_lock_;
  BoundedCounter<incomingRetryKey> incoming_retry_request_counter_ GUARDED_BY(incoming_retry_request_counter_lock_){
      24h, 20000};
  // When pre-keys were last fetched for a device on a retry; an entry older than an
  // hour means the same as none and is dropped.
  base::Mutex session_recreate_history_lock_;
  std::map<types::JID, base::Time> session_recreate_history_ GUARDED_BY(session_recreate_history_lock_);
  base::Time last_session_history_prune_ GUARDED_BY(session_recreate_history_lock_){};
};

}  // namespace corvimbel
