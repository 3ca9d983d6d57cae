// What a decrypted message carries besides chat content: its message secret, a
// group's sender key, and the protocol messages of the account's own devices
// (history-sync announcements, app-state keys, LID mappings, the phone's answers to
// peer-data requests). Then the message itself goes to the application.
#include <fmt/format.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/client/receive.h"
#include "corvimbel/events/events.h"
#include "corvimbel/proto/protoutil.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace corvimbel {

using types::JID;
namespace e2e = WAWebProtobufsE2E;

namespace {

// These three are compared with the plain numbers that proto::EnumNumber returns: the first two
// pick the branch in handleProtocolMessage, the third makes ParseWebMessage put an edit in place
// of its wrapper.
constexpr int kPlaceholderMessageResend = 4;
constexpr int kCompanionSyncdSnapshotFatalRecovery = 8;
constexpr int kMessageEdit = 14;

// The app-state collections fetched after new keys arrive, in this order.
constexpr const char* kAppStateCollections[] = {"critical_block", "critical_unblock_low", "regular_high", "regular",
                                                "regular_low"};

// Makes binary key ids readable in the log: the two bytes 0x0A 0x0B become "0A0B".
std::string UpperHex(const std::string& bytes) { return base::ToUpperASCII(base::HexEncode(bytes)); }

}  // namespace

// True reports a failure, either of a protocol part or of an event handler; false means the
// message is done with. A null message counts as done. This is the reverse of
// processProtocolParts, where true means success.
bool Receiver::handleDecryptedMessage(const base::Context& ctx, const types::MessageInfo& info,
                                      std::shared_ptr<const e2e::Message> message, int retry_count) {
  if (!message) return false;
  // Protocol parts come before the event, so keys and secrets have been dealt with when the
  // application sees the message. On failure the event is withheld.
  if (!processProtocolParts(ctx, info, *message)) return true;
  events::Message evt;
  evt.Info = info;
  evt.RawMessage = std::move(message);
  evt.RetryCount = retry_count;
  // Needs RawMessage to be set: it fills Message with the unwrapped content, while RawMessage
  // keeps the wrappers.
  evt.UnwrapRaw();
  return DispatchEvent(Event(std::move(evt)));
}

// Runs the steps in a fixed order: message secret, sender key, protocol message. Trouble with the
// first two is not passed on; the result is that of handleProtocolMessage, or true without one.
bool Receiver::processProtocolParts(const base::Context& ctx, const types::MessageInfo& info, const e2e::Message& msg) {
  storeMessageSecret(ctx, info, msg);
  const e2e::Message* inner = &msg;
  // A message sent from another of the account's devices arrives inside a device-sent wrapper, and
  // its sender key and protocol message sit one level down.
  if (msg.has_devicesentmessage() && msg.devicesentmessage().has_message()) inner = &msg.devicesentmessage().message();

  if (inner->has_senderkeydistributionmessage()) {
    const auto& skdm = inner->senderkeydistributionmessage();
    if (!info.IsGroup) {
      log_->Warnf("Got sender key distribution message in non-group chat {} from {} (skdm group ID {})",
                  info.Chat.String(), info.Sender.String(), skdm.groupid());
    } else {
      JID sender = info.Sender;
      // The sender key is filed under the LID when the sender is given by phone number and the
      // alternative address is a LID. In every other case info.Sender is used as it is.
      if (sender.Server == types::DefaultUserServer && info.SenderAlt.Server == types::HiddenUserServer) {
        sender = info.SenderAlt;
      }
      handleSenderKeyDistributionMessage(ctx, info.Chat, sender, skdm.axolotlsenderkeydistributionmessage());
    }
  }
  if (inner->has_protocolmessage()) return handleProtocolMessage(ctx, info, *inner);
  return true;
}

// Reads the secret from the outer message but the root chat from the unwrapped one. Problems are
// logged and end only this step, so the message itself is still processed.
void Receiver::storeMessageSecret(const base::Context& ctx, const types::MessageInfo& info, const e2e::Message& msg) {
  const std::string& secret = msg.messagecontextinfo().messagesecret();
  if (secret.empty()) return;
  const e2e::Message* inner = &msg;
  if (msg.has_devicesentmessage() && msg.devicesentmessage().has_message()) inner = &msg.devicesentmessage().message();
  JID chat = info.Chat;
  const std::string& root_chat = inner->rootsecretdistributemessage().chatjid();
  // Only the account's own messages may name another chat for the secret; from anyone else the
  // field is ignored and the secret stays under the chat it came in. An absent field reads as an
  // empty string.
  if (!root_chat.empty() && info.IsFromMe) {
    auto parsed = types::ParseJID(root_chat);
    if (!parsed) {
      log_->Warnf("Failed to parse chat JID {} from root secret distribute message: {}", root_chat,
                  parsed.error().What());
      // Gives up rather than filing the secret under info.Chat, which is not the chat the message
      // named.
      return;
    }
    chat = *parsed;
  }
  auto secrets = store_->MsgSecrets();
  if (!secrets) {
    log_->Errorf("Failed to store message secret key for {}: {}", info.ID, "no message secret store");
    return;
  }
  if (auto st = secrets->PutMessageSecret(ctx, chat, info.Sender, info.ID, secret); !st) {
    log_->Errorf("Failed to store message secret key for {}: {}", info.ID, st.error().What());
    return;
  }
  log_->Debugf("Stored message secret key for {}/{}/{}", info.Chat.String(), info.Sender.String(), info.ID);
}

// The parts are checked independently, so one message may trigger several of them. False comes
// only from a failed placeholder resend or app-state recovery; the other parts log their failures
// and leave the result true.
bool Receiver::handleProtocolMessage(const base::Context& ctx, const types::MessageInfo& info,
                                     const e2e::Message& msg) {
  // Only the account's own devices may sync history, keys and mappings to this one.
  if (!info.IsFromMe) return true;
  const auto& pm = msg.protocolmessage();
  bool ok = true;

  auto send_receipt = [this](std::string id, const types::ReceiptType& type) {
    // Sent from a task of its own with the background context, so it neither delays message
    // handling nor depends on the caller's ctx. The id is held by value because info may be gone
    // by then.
    deps_.go([this, id = std::move(id), type] {
      if (auto st = SendProtocolMessageReceipt(background_ctx_, id, type); !st) {
        log_->Warnf("Failed to send acknowledgement for protocol message {}: {}", id, st.error().What());
      }
    });
  };

  if (pm.has_historysyncnotification()) {
    // The receipt goes first: it confirms the announcement whatever becomes of the
    // download, and nothing queued ahead of it may hold it up.
    if (!opts_.ManualHistorySyncDownload || !opts_.DisableManualHistorySyncReceipt) {
      send_receipt(info.ID, types::ReceiptTypeHistorySync);
    }
    if (!opts_.ManualHistorySyncDownload) {
      // The copy lets the queued notification outlive msg. With manual download nothing is queued,
      // and the application finds the notification in the message event that follows.
      deps_.queue_history_sync(std::make_shared<const e2e::HistorySyncNotification>(pm.historysyncnotification()));
    }
  }

  if (pm.has_lidmigrationmappingsyncmessage()) {
    storeLIDSyncMessage(ctx, pm.lidmigrationmappingsyncmessage().encodedmappingpayload());
  }

  // Device 0 is the phone; answers to peer-data requests from the account's other devices are
  // passed over.
  if (info.Sender.Device == 0 && pm.has_peerdataoperationrequestresponsemessage()) {
    const auto& resp = pm.peerdataoperationrequestresponsemessage();
    switch (proto::EnumNumber(resp, "peerDataOperationRequestType")) {
      case kPlaceholderMessageResend:
        ok = handlePlaceholderResendResponse(resp);
        break;
      case kCompanionSyncdSnapshotFatalRecovery: {
        // The pointers refer into resp and are valid only as long as msg is.
        std::vector<const e2e::PeerDataOperationRequestResponseMessage_PeerDataOperationResult*> results;
        for (const auto& r : resp.peerdataoperationresult()) results.push_back(&r);
        ok = deps_.app_state_recovery(ctx, resp.stanzaid(), results);
        break;
      }
      default:
        break;
    }
  }

  if (pm.has_appstatesynckeyshare()) {
    // One task per share; it is cancelled and joined with the connection, so it never
    // writes to a session database that is being closed.
    auto share = std::make_shared<const e2e::AppStateSyncKeyShare>(pm.appstatesynckeyshare());
    if (!deps_.go_store_task(
            [this, share](const base::Context& task_ctx) { handleAppStateSyncKeyShare(task_ctx, *share); })) {
      log_->Warnf("Not handling app state key share of {}: the client is stopping", info.ID);
    }
  }

  if (info.Category == "peer") send_receipt(info.ID, types::ReceiptTypePeerMsg);
  return ok;
}

// A payload that does not parse stores nothing at all. The migration time and the mappings are
// saved separately, so a failure to store the mappings does not undo the time.
void Receiver::storeLIDSyncMessage(const base::Context& ctx, const std::string& payload) {
  auto parsed = proto::Parse<WAWebProtobufLidMigrationSyncPayload::LIDMigrationMappingSyncPayload>(payload);
  if (!parsed) {
    log_->Errorf("Failed to unmarshal LID migration mapping sync payload: {}", parsed.error().What());
    return;
  }
  // Zero is what an unset field reads as, so it is not passed on as a time.
  if (parsed->chatdbmigrationtimestamp() != 0) {
    deps_.store_lid_migration_timestamp(ctx, static_cast<int64_t>(parsed->chatdbmigrationtimestamp()));
  }
  std::vector<store::LIDMapping> mappings;
  mappings.reserve(static_cast<size_t>(parsed->pntolidmappings_size()));
  for (const auto& m : parsed->pntolidmappings()) {
    mappings.push_back({types::NewJID(std::to_string(m.assignedlid()), types::HiddenUserServer),
                        types::NewJID(std::to_string(m.pn()), types::DefaultUserServer)});
  }
  auto lids = store_->LIDs();
  base::Status st = lids ? lids->PutManyLIDMappings(ctx, mappings) : base::Fail(base::Error("no LID store"));
  if (!st) {
    log_->Errorf("Failed to store phone number to LID mappings from sync message pair_count={}: {}", mappings.size(),
                 st.error().What());
    return;
  }
  log_->Debugf("Stored PN-LID mappings from sync message pair_count={}", mappings.size());
}

// Stores the keys first and then fetches the collections, since the fetched data needs the keys to
// be decrypted. A key that fails is logged and skipped; it stops neither the remaining keys nor
// the fetch.
void Receiver::handleAppStateSyncKeyShare(const base::Context& ctx, const e2e::AppStateSyncKeyShare& share) {
  log_->Debugf("Got {} new app state keys", share.keys_size());
  bool only_if_not_synced = true;
  auto keys = store_->AppStateKeys();
  for (const auto& key : share.keys()) {
    const std::string& id = key.keyid().keyid();
    auto fingerprint = proto::Marshal(key.keydata().fingerprint());
    if (!fingerprint) {
      log_->Errorf("Failed to marshal fingerprint of app state sync key {}", UpperHex(id));
      continue;
    }
    bool requested = deps_.app_state_key_requested(id);
    const auto& data = key.keydata();
    if (!keys) {
      log_->Errorf("Failed to store app state sync key {}: {}", UpperHex(id), "no app state key store");
      continue;
    }
    auto existing = keys->GetAppStateSyncKey(ctx, id);
    if (!existing) {
      log_->Warnf("Failed to check for existing app state sync key {}: {}", UpperHex(id), existing.error().What());
    } else if (existing->has_value() && (*existing)->Data != data.keydata()) {
      log_->Warnf(
          "Received app state sync key {} with different data than the stored key (stored ts: {}, new ts: {}, "
          "requested: {})",
          UpperHex(id), (*existing)->Timestamp, data.timestamp(), requested);
    }
    store::AppStateSyncKey stored{data.keydata(), *fingerprint, data.timestamp()};
    if (auto st = keys->PutAppStateSyncKey(ctx, id, stored); !st) {
      log_->Errorf("Failed to store app state sync key {}: {}", UpperHex(id), st.error().What());
    } else {
      log_->Debugf("Received app state sync key {} (ts: {}, requested: {})", UpperHex(id), data.timestamp(), requested);
    }
    // One requested key is enough: something was waiting for it, so the fetch below must also
    // cover collections that have been synced before. With unrequested keys alone, those are left
    // out.
    if (requested) only_if_not_synced = false;
  }
  for (const char* name : kAppStateCollections) {
    if (ctx.Err()) return;  // the client is stopping; the next connect syncs anyway
    if (auto st = deps_.fetch_app_state(ctx, name, false, only_if_not_synced); !st) {
      // A failed collection does not keep the later ones from being fetched.
      log_->Errorf("Failed to do initial fetch of app state {}: {}", name, st.error().What());
    }
  }
}

// Turns each usable item into a message event of its own. Unusable items are logged and skipped
// without affecting the result; false means that a handler failed for at least one event, upon
// which handleDecryptedMessage withholds the outer event.
bool Receiver::handlePlaceholderResendResponse(const e2e::PeerDataOperationRequestResponseMessage& resp) {
  const std::string& req_id = resp.stanzaid();
  log_->Debugf("Handling response to placeholder resend request {} with {} items", req_id,
               resp.peerdataoperationresult_size());
  bool ok = true;
  int i = 0;
  for (const auto& item : resp.peerdataoperationresult()) {
    // Counted before the checks, so the numbers in the log start at 1 and give the position in the
    // response, skipped items included.
    ++i;
    if (!item.has_placeholdermessageresendresponse()) {
      log_->Warnf("Missing response in item #{} of response to {}", i, req_id);
      continue;
    }
    auto web =
        proto::Parse<WAWebProtobufsWeb::WebMessageInfo>(item.placeholdermessageresendresponse().webmessageinfobytes());
    if (!web) {
      log_->Warnf("Failed to unmarshal protobuf web message in item #{} of response to {}: {}", i, req_id,
                  web.error().What());
      continue;
    }
    // The empty JID makes ParseWebMessage take the chat from the message key.
    auto evt = ParseWebMessage(JID{}, *web);
    if (!evt) {
      log_->Warnf("Failed to parse web message info in item #{} of response to {}: {}", i, req_id, evt.error().What());
      continue;
    }
    evt->UnavailableRequestID = req_id;
    // DispatchEvent returns true on failure. The loop goes on, so the remaining items are still
    // delivered.
    if (DispatchEvent(Event(std::move(*evt)))) ok = false;
  }
  return ok;
}

// Rebuilds a message event from the web form of a message. It fails when the chat cannot be parsed
// or no sender can be found; a chat_in that is set takes precedence over the remote JID in the
// key.
base::Result<events::Message> Receiver::ParseWebMessage(const JID& chat_in,
                                                        const WAWebProtobufsWeb::WebMessageInfo& web) {
  JID chat = chat_in;
  if (chat.IsZero()) {
    auto parsed = types::ParseJID(web.key().remotejid());
    if (!parsed) return base::Fail(base::Wrap("no chat JID provided and failed to parse remote JID", parsed.error()));
    chat = *parsed;
  }
  types::MessageInfo info;
  info.Chat = chat;
  info.IsFromMe = web.key().fromme();
  info.IsGroup = chat.Server == types::GroupServer;
  info.ID = web.key().id();
  info.PushName = web.pushname();
  info.Timestamp = base::Time{} + std::chrono::seconds(static_cast<int64_t>(web.messagetimestamp()));

  auto parse_sender = [&](const std::string& text) -> base::Status {
    auto parsed = types::ParseJID(text);
    if (!parsed) {
      return base::Fail(base::Error(
          fmt::format("failed to parse sender of message {}: {}", info.ID, parsed.error().What()), parsed.error()));
    }
    info.Sender = *parsed;
    return base::Ok();
  };
  if (info.IsFromMe) {
    if (!web.originalselfauthoruserjidstring().empty()) {
      if (auto st = parse_sender(web.originalselfauthoruserjidstring()); !st) return base::Fail(st.error());
    } else {
      // The own address is chosen to match the chat: the LID in a LID chat, the phone-number
      // address in all others. A zero address means that the device has no login yet.
      info.Sender = chat.Server == types::HiddenUserServer ? store_->GetLID().ToNonAD() : store_->GetJID().ToNonAD();
      if (info.Sender.IsZero()) return base::Fail(ErrNotLoggedIn);
    }
  } else if (chat.Server == types::DefaultUserServer || chat.Server == types::HiddenUserServer ||
             chat.Server == types::NewsletterServer || chat.Server == types::BotServer) {
    // In these chats the other side is the chat itself, so no participant is needed.
    info.Sender = chat;
  } else if (!web.participant().empty()) {
    if (auto st = parse_sender(web.participant()); !st) return base::Fail(st.error());
  } else if (!web.key().participant().empty()) {
    if (auto st = parse_sender(web.key().participant()); !st) return base::Fail(st.error());
  } else {
    return base::Fail(base::Error(fmt::format("couldn't find sender of message {}", info.ID)));
  }
  if (web.commentmetadata().has_commentparentkey()) {
    const auto& parent = web.commentmetadata().commentparentkey();
    info.MsgMetaInfo.ThreadMessageID = parent.id();
    // A parent sender that does not parse is left unset; the message is not rejected for it.
    if (auto p = types::ParseJID(parent.participant())) info.MsgMetaInfo.ThreadMessageSenderJID = *p;
  }

  events::Message evt;
  evt.Info = std::move(info);
  evt.RawMessage = std::make_shared<const e2e::Message>(web.message());
  evt.SourceWebMsg = std::make_shared<const WAWebProtobufsWeb::WebMessageInfo>(web);
  evt.UnwrapRaw();
  if (evt.Message && evt.Message->has_protocolmessage() &&
      proto::EnumNumber(evt.Message->protocolmessage(), "type") == kMessageEdit) {
    const auto& pm = evt.Message->protocolmessage();
    // An edit is presented under the id of the message it changes, with the new content as
    // Message. RawMessage and SourceWebMsg keep the edit as it came.
    evt.Info.ID = pm.key().id();
    // The copy is complete before the assignment lets go of the message that pm refers to;
    // releasing the old one first would leave pm dangling.
    evt.Message = std::make_shared<const e2e::Message>(pm.editedmessage());
  }
  return evt;
}

}  // namespace corvimbel
