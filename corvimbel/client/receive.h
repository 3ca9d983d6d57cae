// Receiving: incoming message stanzas and their decryption (message.cpp, decrypt.cpp),
// the protocol messages and version-3 payloads they carry (protomsg.cpp,
// armadillo.cpp), the acknowledgements and delivery receipts that answer them (ack.cpp,
// deferredack.cpp), incoming receipts with the message source of any stanza
// (receipt.cpp, msgsource.cpp), and the push and business names of contacts
// (names.cpp). History sync is a type of its own (history.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "corvimbel/binary/node.h"
#include "corvimbel/client/client.h"
#include "corvimbel/client/clock.h"
#include "corvimbel/client/options.h"
#include "corvimbel/events/events.h"
#include "corvimbel/log/log.h"
#include "corvimbel/store/device.h"
#include "corvimbel/types/jid.h"
#include "corvimbel/types/message.h"

namespace WAWebProtobufsE2E {
class Message;
class HistorySyncNotification;
class AppStateSyncKeyShare;
class PeerDataOperationRequestResponseMessage;
class PeerDataOperationRequestResponseMessage_PeerDataOperationResult;
}  // namespace WAWebProtobufsE2E

namespace WAWebProtobufsWeb {
class WebMessageInfo;
}

namespace corvimbel {

namespace socket {
class NoiseSocket;
}

// The receive side of one client: it reads the stanzas the node handlers hand it,
// decrypts them under the client's Signal lock, dispatches their events and answers
// each stanza once. The client owns one and hands it what it needs through Deps; the
// tasks it starts run on the client's task group, which the client joins before the
// receiver goes.
class Receiver {
 public:
  using PeerDataResult = WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage_PeerDataOperationResult;
  struct Deps {
    std::shared_ptr<store::Device> store;
    std::shared_ptr<corvimbel::Clock> clock;
    log::LoggerPtr log;
    // The log of what is written to the wire.
    log::LoggerPtr send_log;
    // The client's options, read when used.
    const ClientOptions* opts = nullptr;
    // The client's background context: work that must not end with a connection.
    base::Context background;
    // The client's Signal lock, shared with sending.
    base::Mutex* signal_lock = nullptr;
    // True when an event handler reported failure.
    std::function<bool(const Event&)> dispatch;
    // Starts a task on the client's task group; false when the client is stopping.
    std::function<bool(std::function<void()>)> go;
    // Background store work that Disconnect cancels and joins.
    std::function<bool(std::function<void(const base::Context&)>)> go_store_task;
    std::function<base::Status(const base::Context&, const binary::Node&)> send_node;
    // The socket of the current connection, or none.
    std::function<std::shared_ptr<socket::NoiseSocket>()> current_socket;
    std::function<void(const base::Context&, const types::JID& lid, const types::JID& pn)> store_lid_pn_mapping;
    // This device's own retry requests (RetryRequests).
    std::function<void(const base::Context&, const types::MessageInfo&)> request_from_phone;
    std::function<void(const std::string& message_id)> cancel_phone_request;
    std::function<void(const base::Context&, const binary::Node&, const types::MessageInfo&, bool)> send_retry_receipt;
    // Answers another device's retry receipt.
    std::function<void(const base::Context&, const events::Receipt&, const binary::Node&)> handle_retry_receipt;
    // History sync and app-state sync.
    std::function<void(std::shared_ptr<const WAWebProtobufsE2E::HistorySyncNotification>)> queue_history_sync;
    std::function<void(const base::Context&, int64_t)> store_lid_migration_timestamp;
    std::function<bool(const base::Context&, const std::string& stanza_id, const std::vector<const PeerDataResult*>&)>
        app_state_recovery;
    std::function<bool(const std::string& raw_key_id)> app_state_key_requested;
    std::function<base::Status(const base::Context&, const std::string& name, bool full_sync, bool only_if_not_synced)>
        fetch_app_state;
  };

  explicit Receiver(Deps deps);
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // The node handlers of "message"/"appdata", "status" and "receipt".
  void HandleEncryptedMessage(const base::Context& ctx, const binary::Node& node);
  void HandleUnencryptedMessage(const base::Context& ctx, const binary::Node& node);
  void HandleReceipt(const base::Context& ctx, const binary::Node& node);

  // Sends the "ack" of any stanza; code 0 for success.
  void SendAck(const base::Context& ctx, const binary::Node& node, int code = 0);
  // Sends or withholds the ack of a handled stanza; the flag says an event handler failed.
  using AckFunc = std::function<void(bool cancelled)>;
  AckFunc MaybeDeferredAck(const base::Context& ctx, const binary::Node& node);

  // Who sent a stanza and where; participant_required makes "participant" required in
  // groups and broadcast lists (messages need it, receipts and chat states do not).
  base::Result<types::MessageSource> ParseMessageSource(const binary::Node& node, bool participant_required) const;
  // A stored web message as a message event; an empty chat takes the key's.
  base::Result<events::Message> ParseWebMessage(const types::JID& chat,
                                                const WAWebProtobufsWeb::WebMessageInfo& web_msg);

  // Names from incoming messages, user queries and history: stored in the contact
  // store, and reported when they change.
  void UpdatePushName(const base::Context& ctx, const types::JID& user, const types::JID& user_alt,
                      const std::optional<types::MessageInfo>& info, const std::string& name);
  void UpdateBusinessName(const base::Context& ctx, const types::JID& user, const types::JID& user_alt,
                          const std::optional<types::MessageInfo>& info, const std::string& name);
  void HandleHistoricalPushNames(const base::Context& ctx, const std::vector<HistoricalPushName>& names);

  // Shared with sending: forgets a device's identity and session after it changed,
  // and moves a phone number's sessions to its LID.
  base::Status ClearUntrustedIdentity(const base::Context& ctx, const types::JID& device);
  void MigrateSessionStore(const base::Context& ctx, const types::JID& pn, const types::JID& lid);

  // The plaintext of one enc child and the hash of its ciphertext (the buffer key).
  struct DecryptResult {
    std::string Plaintext;
    std::array<uint8_t, 32> Hash{};
  };
  // A plain receipt (its MessageIDs filled, no participants nodes) or a grouped one
  // (MessageIDs empty, at least one "participants" node).
  struct ParsedReceipt {
    events::Receipt receipt;
    std::vector<binary::Node> participants;
  };
  // One decrypted version-3 (Messenger or Instagram) payload.
  struct ArmadilloOutcome {
    bool HandlerFailed = false;
    bool DecodeFailed = false;
  };

 private:
  friend struct MessageTestPeer;
  friend struct ProtoMsgTestPeer;

  bool DispatchEvent(const Event& evt) { return deps_.dispatch(evt); }

  // ---- Acknowledgements and delivery receipts (ack.cpp) ----
  void sendMessageReceipt(const base::Context& ctx, const types::MessageInfo& info, const binary::Node& node);
  // The acknowledgement to run after the event handlers (cancelled when the flag is true).
  void backgroundIfAsyncAck(std::function<void()> step);
  // Confirms a protocol message of the own account ("hist_sync" or "peer_msg"); an
  // empty id sends nothing.
  base::Status SendProtocolMessageReceipt(const base::Context& ctx, const std::string& id,
                                          const types::ReceiptType& type);

  // ---- Signal decryption (decrypt.cpp) ----
  base::Result<DecryptResult> decryptDM(const base::Context& ctx, const binary::Node& child, const types::JID& from,
                                        bool is_prekey, base::Time server_ts);
  base::Result<DecryptResult> decryptGroupMsg(const base::Context& ctx, const binary::Node& child,
                                              const types::JID& from, const types::JID& chat, base::Time server_ts);
  void handleSenderKeyDistributionMessage(const base::Context& ctx, const types::JID& chat, const types::JID& from,
                                          const std::string& axolotl_skdm);
  base::Result<DecryptResult> bufferedDecrypt(
      const base::Context& ctx, std::string_view ciphertext, base::Time server_ts,
      const std::function<base::Result<std::string>(const base::Context&)>& step,
      const std::vector<std::string>& extra_hash_inputs);

  // ---- Incoming receipts (receipt.cpp) ----
  base::Result<ParsedReceipt> parseReceipt(const binary::Node& node) const;
  // One Receipt event per reader of one "participants" node; true when a handler failed.
  bool handleGroupedReceipt(events::Receipt receipt, const binary::Node& participants);

  // ---- Incoming messages (message.cpp): the message entry, decryption and its answers ----
  // The info of a message stanza; fails on the addressing or a required attribute.
  base::Result<types::MessageInfo> parseMessageInfo(const binary::Node& node) const;
  // The fields read so far and the attribute errors (empty when none).
  std::pair<types::MsgBotInfo, base::Error> parseMsgBotInfo(const binary::Node& node) const;
  std::pair<types::MsgMetaInfo, base::Error> parseMsgMetaInfo(const binary::Node& node) const;
  // Stores the sender's push name and verified business name in tasks of their own.
  void learnSenderNames(const base::Context& ctx, const types::MessageInfo& info);
  // A newsletter's plaintext message, acknowledged around its event.
  void handleNewsletterPlaintext(const base::Context& ctx, const types::MessageInfo& info, const binary::Node& node);
  // True only when an event handler reported failure.
  bool handlePlaintextMessage(const base::Context& ctx, const types::MessageInfo& info, const binary::Node& node);
  // Decrypts every enc child and answers the stanza once; info.SenderAlt may be set
  // to the sender's LID on the way.
  void decryptMessages(const base::Context& ctx, types::MessageInfo& info, const binary::Node& node);
  void decryptMessagesGuarded(const base::Context& ctx, types::MessageInfo& info, const binary::Node& node);
  base::Result<DecryptResult> decryptBotPayload(const base::Context& ctx, const types::MessageInfo& info,
                                                const binary::Node& child);
  void answerDecryptFailure(const base::Context& ctx, const types::MessageInfo& info, const binary::Node& node,
                            const binary::Node& child, const std::string& enc_type, bool pairwise_seen,
                            const base::Error& err);
  void clearBufferedPlaintext(const base::Context& ctx, const types::MessageInfo& info,
                              const std::array<uint8_t, 32>& hash) EXCLUDES(buffer_clear_lock_);

  // ---- Protocol messages and v3 payloads (protomsg.cpp, armadillo.cpp) ----
  // One decrypted version-2 message: its protocol parts, then the message event; true
  // when an event handler reported failure.
  bool handleDecryptedMessage(const base::Context& ctx, const types::MessageInfo& info,
                              std::shared_ptr<const WAWebProtobufsE2E::Message> message, int retry_count);
  // Keeps the message secret a message carries (also for newsletter plaintexts).
  void storeMessageSecret(const base::Context& ctx, const types::MessageInfo& info,
                          const WAWebProtobufsE2E::Message& message);
  ArmadilloOutcome handleDecryptedArmadillo(const base::Context& ctx, const types::MessageInfo& info,
                                            const std::string& plaintext, int retry_count);
  // False when an event handler (placeholder resends, app-state recovery) failed.
  bool processProtocolParts(const base::Context& ctx, const types::MessageInfo& info,
                            const WAWebProtobufsE2E::Message& message);
  bool handleProtocolMessage(const base::Context& ctx, const types::MessageInfo& info,
                             const WAWebProtobufsE2E::Message& message);
  void storeLIDSyncMessage(const base::Context& ctx, const std::string& payload);
  void handleAppStateSyncKeyShare(const base::Context& ctx, const WAWebProtobufsE2E::AppStateSyncKeyShare& share);
  bool handlePlaceholderResendResponse(const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& response);

  Deps deps_;
  // Short names for what nearly every step reads; all refer into deps_.
  const std::shared_ptr<store::Device>& store_{deps_.store};
  const ClientOptions& opts_{*deps_.opts};
  const std::shared_ptr<corvimbel::Clock>& clock_{deps_.clock};
  const log::LoggerPtr& log_{deps_.log};
  const log::LoggerPtr& send_log_{deps_.send_log};
  const base::Context& background_ctx_{deps_.background};
  base::Mutex& signal_lock_{*deps_.signal_lock};

  // Decryptions of one connection run one after another, but a handler the watchdog
  // gave up on may still be finishing beside the next one.
  base::Mutex buffer_clear_lock_;
  // When the decrypted-event buffer was last pruned.
  base::Time last_decrypted_buffer_clear_ GUARDED_BY(buffer_clear_lock_){};
};

}  // namespace corvimbel
