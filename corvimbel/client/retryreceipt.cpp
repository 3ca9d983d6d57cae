// Answers to retry receipts: a device that could not decrypt one of our messages gets
// the same plaintext again, encrypted for that device alone (over a fresh session when
// it sent its pre-keys or when ours is missing or old), in a message stanza addressed
// to it. The Signal work runs under the client's Signal lock; the pre-key fetch and the
// write of the stanza run outside it.
#include <fmt/format.h>

#include "base/hash.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/client/msgstanza.h"
#include "corvimbel/client/prekeys.h"
#include "corvimbel/client/retry.h"
#include "corvimbel/client/send.h"
#include "corvimbel/client/sendfb.h"
#include "corvimbel/proto/armadilloutil/armadilloutil.h"
#include "corvimbel/store/signal.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

namespace corvimbel {

using binary::Node;
using types::JID;

namespace {

// Inside the hour a device's session is not rebuilt again for a retry.
constexpr base::Duration SessionRecreateInterval = 1h;

}  // namespace

// Tries the cheapest source first: the recent-message cache under the receipt's chat, then under
// the chat's other address, then either the application's callback or the stored events. An empty
// result with no error means the message was not found, and readRetryRequest turns that into a
// failure. The caller gets the message as it was sent, without sender key or device-sent wrapper.
base::Result<Sender::RecentMessage> Sender::findMessageForRetry(const base::Context& ctx,
                                                                const events::Receipt& receipt,
                                                                const std::string& message_id) {
  RecentMessage msg = getRecentMessage(receipt.Chat, message_id);
  if (!msg.IsEmpty()) {
    log_->Debugf("Found message in local cache to accept retry receipt for {}/{} from {}", receipt.Chat.String(),
                 message_id, receipt.Sender.String());
    return msg;
  }
  // Stays zero for chats on other servers, such as groups. For a one-to-one chat it becomes the
  // phone-number JID when the receipt names a LID, and the LID when it names a phone number,
  // because the message may have been recorded under the other form. A failed lookup ends the
  // search, while a zero answer just skips the second cache try.
  JID alt;
  if (receipt.Chat.Server == types::HiddenUserServer || receipt.Chat.Server == types::DefaultUserServer) {
    auto lids = store_->LIDs();
    base::Result<JID> got = !lids ? base::Result<JID>(base::Fail(base::Error("the device has no LID store")))
                            : receipt.Chat.Server == types::HiddenUserServer ? lids->GetPNForLID(ctx, receipt.Chat)
                                                                             : lids->GetLIDForPN(ctx, receipt.Chat);
    if (!got) {
      return base::Fail(
          base::Wrap(fmt::format("failed to get alternate JID for {}", receipt.Chat.String()), got.error()));
    }
    alt = *got;
  }
  if (!alt.IsZero()) {
    msg = getRecentMessage(alt, message_id);
    if (!msg.IsEmpty()) {
      log_->Debugf("Found message in local cache with alternate chat JID {} to accept retry receipt for {}/{} from {}",
                   alt.String(), receipt.Chat.String(), message_id, receipt.Sender.String());
      return msg;
    }
  }
  // The option picks one source or the other: with the store off, a miss in the callback is final,
  // and with it on, the callback is never asked.
  if (!opts_.UseRetryMessageStore) {
    std::shared_ptr<const WAWebProtobufsE2E::Message> wa;
    if (opts_.GetMessageForRetry) wa = opts_.GetMessageForRetry(receipt.Sender, receipt.Chat, message_id);
    if (!wa) return RecentMessage{};
    log_->Debugf("Found message in GetMessageForRetry to accept retry receipt for {}/{} from {}", receipt.Chat.String(),
                 message_id, receipt.Sender.String());
    return RecentMessage{std::move(wa), nullptr};
  }
  auto buf = store_->GetEventBuffer();
  if (!buf)
    return base::Fail(base::Wrap("failed to get message from retry store", base::Error("no event buffer store")));
  // Both chat addresses are passed here too, for the same reason the cache is searched twice.
  auto row = buf->GetOutgoingEvent(ctx, receipt.Chat, alt, message_id);
  if (!row) return base::Fail(base::Wrap("failed to get message from retry store", row.error()));
  std::string data(row->Plaintext.begin(), row->Plaintext.end());
  // The stored format decides which member of RecentMessage is filled, "wa" for the first and "fb"
  // for the second. Later steps choose their whole path by whether the first is set, so exactly
  // one is filled here.
  if (row->Format == "wa") {
    auto wa = std::make_shared<WAWebProtobufsE2E::Message>();
    if (!wa->ParseFromString(data)) {
      return base::Fail(base::Wrap("failed to unmarshal payload in retry store",
                                   base::Error("proto: cannot parse invalid wire-format data")));
    }
    return RecentMessage{std::move(wa), nullptr};
  }
  if (row->Format == "fb") {
    auto fb = std::make_shared<WAMsgApplication::MessageApplication>();
    if (!fb->ParseFromString(data)) {
      return base::Fail(base::Wrap("failed to unmarshal payload in retry store",
                                   base::Error("proto: cannot parse invalid wire-format data")));
    }
    return RecentMessage{nullptr, std::move(fb)};
  }
  return base::Fail(base::Wrap("failed to unmarshal payload in retry store",
                               base::Error(fmt::format("unknown format in retry store: {}", row->Format))));
}

// Decides whether a retry without pre-keys needs a new session, and returns the reason for the
// log. With no session the answer is yes at any count. With one, a first retry (count 1) keeps it;
// at count 2 or more it is replaced unless a rebuild was recorded within the hour, so a rebuild 30
// minutes ago gives no and one 70 minutes ago gives yes. A yes is recorded at once, before the
// caller fetches any keys.
std::pair<std::string, bool> Sender::shouldRecreateSession(const base::Context& ctx, int retry_count, const JID& jid) {
  base::MutexLock g(session_recreate_history_lock_);
  base::Time now = clock_->Now();
  // An entry older than the interval means the same as none; dropping those keeps the
  // history to the devices of the last hour.
  if (now - last_session_history_prune_ > SessionRecreateInterval) {
    last_session_history_prune_ = now;
    std::erase_if(session_recreate_history_, [&](const auto& kv) { return kv.second + SessionRecreateInterval < now; });
  }
  auto has = store::ContainsSession(*store_, store::SignalContext(ctx), store::NewSignalAddress(jid));
  // If the session store cannot be read, nothing is recorded and the answer is sent without asking
  // for new keys.
  if (!has) return {"", false};
  if (!*has) {
    session_recreate_history_[jid] = now;
    return {"we don't have a Signal session with them", true};
  }
  if (retry_count < 2) return {"", false};
  auto it = session_recreate_history_.find(jid);
  // The age is checked again because pruning runs at most about once an hour. After a prune at
  // 10:00, an entry from 10:50 survives one at 11:01 and is still in the map at 11:55, though
  // already too old to count.
  if (it == session_recreate_history_.end() || it->second + SessionRecreateInterval < now) {
    session_recreate_history_[jid] = now;
    return {"retry count > 1 and over an hour since last recreation", true};
  }
  return {"", false};
}

// Outermost step of the handler: errors and exceptions end here as log lines, so the
// acknowledgement below is reached however the handling went.
void Sender::tryHandleRetryReceipt(const base::Context& ctx, const events::Receipt& receipt, const Node& node) {
  // Taken before the work starts and called once after it, with the outcome.
  auto ack = deps_.deferred_ack(ctx, node);
  bool cancelled = false;
  try {
    if (auto st = handleRetryReceipt(ctx, receipt, node); !st) {
      log_->Errorf("Failed to handle retry receipt for {}/{} from {}: {}", receipt.Chat.String(),
                   receipt.MessageIDs.empty() ? "" : receipt.MessageIDs.front(), receipt.Sender.String(),
                   st.error().What());
      // Tells a cancelled context or a lost connection apart from a request that was handled or
      // failed for its own reasons. The other errors, and exceptions, leave this false.
      cancelled = st.error().Is(base::ErrCanceled) || st.error().Is(ErrNotConnected);
    }
  } catch (const std::exception& e) {
    log_->Errorf("Retry receipt handler panicked: {}\n{}", e.what(), "");
  } catch (...) {
    log_->Errorf("Retry receipt handler panicked: {}\n{}", "unknown exception", "");
  }
  ack(cancelled);
}

// One retry answer as its steps fill it in.
struct Sender::RetryAnswer {
  // This ID, the timestamp and the count come from the receipt's retry element and go back out in
  // the answer's stanza.
  std::string MessageID;
  base::Time Timestamp{};
  // The count the device reports. It is separate from our own counter of its requests, which alone
  // decides whether the request is dropped.
  int RetryCount = 0;
  RecentMessage Original;  // as it was sent
  // The stanza type and media type of the original.
  std::string Type = "text";
  // Empty when the message has no media type; the attribute is then left off the encrypted node.
  std::string MediaType;
  // What goes out again: the WhatsApp message with the group's sender key or the
  // device-sent wrapper added, or the Messenger message's additions beside it.
  std::shared_ptr<const WAWebProtobufsE2E::Message> WA;
  std::optional<WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage> FBSKDM;
  std::optional<WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage> FBDSM;
  std::string Plaintext;
  std::string FrankingTag;             // Messenger messages only
  std::optional<PreKeyBundle> Bundle;  // set when the session is to be built anew
};

// Runs the steps in an order they depend on: the additions must be in place before serializing,
// and the plaintext and the choice of session must be settled before encrypting. Requests dropped
// by the limit or refused by the callback return Ok, so they are not logged as failures.
base::Status Sender::handleRetryReceipt(const base::Context& ctx, const events::Receipt& receipt, const Node& node) {
  auto answer = readRetryRequest(ctx, receipt, node);
  if (!answer) return base::Fail(answer.error());
  int internal_counter;
  {
    base::MutexLock g(incoming_retry_request_counter_lock_);
    // Counted only after readRetryRequest has found the message, so requests for unknown messages
    // add no key. The returned count includes this request: with a limit of 5, the fifth is
    // answered and the sixth dropped.
    internal_counter = incoming_retry_request_counter_.Increment({receipt.Sender, answer->MessageID}, clock_->Now());
  }
  if (internal_counter > Client::MaxIncomingRetries) {
    log_->Warnf("Dropping retry request from {} for {}: internal retry counter is {}", receipt.Sender.String(),
                answer->MessageID, internal_counter);
    return base::Ok();
  }
  addRetryContext(ctx, receipt, *answer);
  // The callback sees the message with the additions already made. For a Messenger message it gets
  // a null pointer.
  if (opts_.PreRetryCallback &&
      !opts_.PreRetryCallback(receipt, answer->MessageID, answer->RetryCount, answer->WA.get())) {
    log_->Debugf("Cancelled retry receipt in PreRetryCallback");
    return base::Ok();
  }
  if (auto st = serializeForRetry(ctx, receipt, *answer); !st) return base::Fail(st.error());
  if (auto st = retrySessionBundle(ctx, receipt, node, *answer); !st) return base::Fail(st.error());
  auto stanza = buildRetryStanza(ctx, receipt, node, *answer);
  if (!stanza) return base::Fail(stanza.error());
  if (auto sent = deps_.send_node_and_get_data(ctx, *stanza); !sent) {
    return base::Fail(base::Wrap("failed to send retry message", sent.error()));
  }
  log_->Debugf("Sent retry #{} for {}/{} to {}", answer->RetryCount, receipt.Chat.String(), answer->MessageID,
               receipt.Sender.String());
  return base::Ok();
}

// Reads the request and the recorded message, changing no state of the sender. The type and media
// type are taken here, from the message before a device-sent wrapper hides its content.
base::Result<Sender::RetryAnswer> Sender::readRetryRequest(const base::Context& ctx, const events::Receipt& receipt,
                                                           const Node& node) {
  auto [retry, has_retry] = node.GetOptionalChildByTag("retry");
  if (!has_retry) return base::Fail(ElementMissingError{"retry", "retry receipt"}.AsError());
  auto ag = retry.AttrGetter();
  RetryAnswer answer;
  answer.MessageID = ag.String("id");
  answer.Timestamp = ag.UnixTime("t");
  answer.RetryCount = static_cast<int>(ag.Int("count"));
  // One check after the three reads covers a missing or malformed value in any of them.
  if (!ag.OK()) return base::Fail(ag.Error());

  auto found = findMessageForRetry(ctx, receipt, answer.MessageID);
  if (!found) return base::Fail(found.error());
  if (found->IsEmpty()) return base::Fail(base::Error(fmt::format("couldn't find message {}", answer.MessageID)));
  answer.Original = std::move(*found);
  const RecentMessage& msg = answer.Original;
  answer.WA = msg.wa;
  if (msg.wa) {
    answer.Type = getTypeFromMessage(*msg.wa);
    answer.MediaType = getMediaTypeFromMessage(*msg.wa);
  } else if (msg.fb->payload().has_subprotocol() && msg.fb->payload().subprotocol().has_consumermessage()) {
    // Decoded only to learn the stanza and media types; what is sent again is the recorded
    // application message. Without a consumer message the type stays "text".
    auto consumer = proto::armadilloutil::Unmarshal<WAConsumerApplication::ConsumerApplication>(
        &msg.fb->payload().subprotocol().consumermessage(), proto::armadilloutil::kSubProtocolVersion);
    if (!consumer) return base::Fail(base::Wrap("failed to decode consumer message for retry", consumer.error()));
    InteropAttrs fa = getAttrsFromFBConsumerMessage(*consumer);
    answer.Type = fa.StanzaType;
    answer.MediaType = fa.EncMediaType;
  }
  return answer;
}

// Adds what this one device needs besides the message. The group case is tested first, so a
// request from our own device in a group gets the sender key and no device-sent wrapper.
void Sender::addRetryContext(const base::Context& ctx, const events::Receipt& receipt, RetryAnswer& answer) {
  // The additions go on copies: the recorded message stays as it was sent.
  if (receipt.IsGroup) {
    base::Result<std::string> skdm;
    {
      // Held only while the key message is created; the copying below needs no Signal state.
      base::MutexLock signal_lock(signal_lock_);
      skdm = store::CreateSenderKeyDistribution(*store_, store::SignalContext(ctx), receipt.Chat.String(),
                                                store::NewSignalAddress(store_->GetLID()));
    }
    // Not fatal: the answer still goes out, just without the sender key.
    if (!skdm) {
      log_->Warnf("Failed to create sender key distribution message to include in retry of {} in {} to {}: {}",
                  answer.MessageID, receipt.Chat.String(), receipt.Sender.String(), skdm.error().What());
    } else if (answer.WA) {
      // answer.WA still points to the same object as answer.Original, hence the copy before
      // setting fields.
      auto copy = std::make_shared<WAWebProtobufsE2E::Message>(*answer.WA);
      copy->mutable_senderkeydistributionmessage()->set_groupid(receipt.Chat.String());
      copy->mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(*skdm);
      answer.WA = std::move(copy);
    } else {
      answer.FBSKDM.emplace();
      answer.FBSKDM->set_groupid(receipt.Chat.String());
      answer.FBSKDM->set_axolotlsenderkeydistributionmessage(*skdm);
    }
  } else if (receipt.IsFromMe) {
    if (answer.WA) {
      // A wrapper around the whole message that names the chat it was sent to, so our other device
      // can tell where it belongs.
      auto wrapped = std::make_shared<WAWebProtobufsE2E::Message>();
      wrapped->mutable_devicesentmessage()->set_destinationjid(receipt.Chat.String());
      *wrapped->mutable_devicesentmessage()->mutable_message() = *answer.WA;
      answer.WA = std::move(wrapped);
    } else {
      answer.FBDSM.emplace();
      answer.FBDSM->set_destinationjid(receipt.Chat.String());
    }
  }
}

// Must follow addRetryContext for WhatsApp messages, whose additions are part of the serialized
// bytes. Messenger additions are not; they stay beside the plaintext until encryptForRetry.
base::Status Sender::serializeForRetry(const base::Context& ctx, const events::Receipt& receipt, RetryAnswer& answer) {
  if (const auto& wa = answer.WA) {
    // Compared without the device part, so the JID matches whichever device sent the receipt. The
    // result of this extra encryption then takes the place of the plain serialization and is
    // encrypted for the device like any other.
    if (receipt.Sender.ToNonAD() == types::NewJID("1807055946647697", types::BotServer)) {
      auto enc = deps_.encrypt_wasa_message(ctx, answer.MessageID, *wa, receipt.Sender.ToNonAD());
      if (!enc) return base::Fail(base::Wrap("failed to prepare message for retry", enc.error()));
      answer.Plaintext = std::move(*enc);
    } else if (!wa->SerializeToString(&answer.Plaintext)) {
      return base::Fail(base::Wrap("failed to prepare message for retry", base::Error("proto: serialization failed")));
    }
    return base::Ok();
  }
  const auto& fb = *answer.Original.fb;
  if (!fb.SerializeToString(&answer.Plaintext)) {
    return base::Fail(base::Wrap("failed to marshal consumer message", base::Error("proto: serialization failed")));
  }
  // Computed over the very bytes that go into the payload. Protobuf does not promise identical
  // output from two serializations, so the message must not be serialized again for sending.
  answer.FrankingTag = base::HMACSHA256(fb.metadata().frankingkey(), answer.Plaintext);
  return base::Ok();
}

// Leaves Bundle empty when the existing session is to be used. Keys sent in the receipt win, and
// then the rebuild history is neither consulted nor updated.
base::Status Sender::retrySessionBundle(const base::Context& ctx, const events::Receipt& receipt, const Node& node,
                                        RetryAnswer& answer) {
  if (node.GetOptionalChildByTag("keys").second) {
    auto b = nodeToPreKeyBundle(receipt.Sender.Device, node);
    if (!b) return base::Fail(base::Wrap("failed to read prekey bundle in retry receipt", b.error()));
    answer.Bundle = *b;
    return base::Ok();
  }
  auto [reason, recreate] = shouldRecreateSession(ctx, answer.RetryCount, receipt.Sender);
  if (!recreate) return base::Ok();
  log_->Debugf("Fetching prekeys for {} for handling retry receipt with no prekey bundle because {}",
               receipt.Sender.String(), reason);
  // The history lock was released when shouldRecreateSession returned, so this network request
  // holds up no other retry.
  auto fetched = deps_.fetch_pre_keys(ctx, {receipt.Sender});
  if (!fetched) return base::Fail(fetched.error());
  // The map can hold an error for the device, an entry without a bundle, or no entry at all. Each
  // ends the answer instead of falling back to the old session.
  auto it = fetched->find(receipt.Sender);
  if (it != fetched->end() && it->second.err) return base::Fail(base::Wrap("failed to fetch prekeys", it->second.err));
  if (it == fetched->end() || !it->second.bundle) {
    return base::Fail(base::Error(
        fmt::format("didn't get prekey bundle for {} (response size: {})", receipt.Sender.String(), fetched->size())));
  }
  answer.Bundle = it->second.bundle;
  return base::Ok();
}

// Encrypts for the requesting device alone. Only the WhatsApp path can report a pre-key message,
// which is what makes buildRetryStanza attach the device identity.
base::Result<Sender::EncryptedNode> Sender::encryptForRetry(const base::Context& ctx, const events::Receipt& receipt,
                                                            const RetryAnswer& answer) {
  binary::Attrs enc_attrs;
  if (!answer.MediaType.empty()) enc_attrs["mediatype"] = answer.MediaType;
  if (answer.WA) {
    JID target = receipt.Sender;
    // A known LID replaces the phone number as the encryption address, after the existing session
    // is moved to it. If the lookup fails or finds none, the phone number is kept. The stanza's
    // own addressing is unaffected, as it is copied from the receipt.
    if (target.Server == types::DefaultUserServer) {
      auto lids = store_->LIDs();
      base::Result<JID> lid = lids ? lids->GetLIDForPN(ctx, target)
                                   : base::Result<JID>(base::Fail(base::Error("the device has no LID store")));
      if (!lid) {
        log_->Warnf("Failed to get LID for {}: {}", target.String(), lid.error().What());
      } else if (!lid->IsZero()) {
        // Ends with this block, before the lock is taken again below, so the two are never nested.
        base::MutexLock signal_lock(signal_lock_);
        deps_.migrate_session_store(ctx, target, *lid);
        target = *lid;
      }
    }
    base::MutexLock signal_lock(signal_lock_);
    auto encrypted =
        encryptMessageForDevice(store::SignalContext(ctx), answer.Plaintext, answer.Bundle, enc_attrs, nullptr, target);
    if (!encrypted) return base::Fail(base::Wrap("failed to encrypt message for retry", encrypted.error()));
    return encrypted;
  }
  WAMsgTransport::MessageTransport_Payload payload;
  payload.mutable_applicationpayload()->set_payload(answer.Plaintext);
  payload.mutable_applicationpayload()->set_version(proto::armadilloutil::kMessageApplicationVersion);
  payload.set_futureproof(WACommon::PLACEHOLDER);
  base::MutexLock signal_lock(signal_lock_);
  auto encrypted =
      encryptMessageForDeviceV3(ctx, payload, answer.FBSKDM ? &*answer.FBSKDM : nullptr,
                                answer.FBDSM ? &*answer.FBDSM : nullptr, answer.Bundle, enc_attrs, receipt.Sender);
  if (!encrypted) return base::Fail(base::Wrap("failed to encrypt message for retry", encrypted.error()));
  return EncryptedNode{std::move(*encrypted), false};
}

// Mirrors the receipt: its sender address becomes the destination, and the participant, recipient
// and edit attributes are carried over when present.
base::Result<Node> Sender::buildRetryStanza(const base::Context& ctx, const events::Receipt& receipt, const Node& node,
                                            const RetryAnswer& answer) {
  auto encrypted = encryptForRetry(ctx, receipt, answer);
  if (!encrypted) return base::Fail(encrypted.error());
  Node enc = std::move(encrypted->Node);
  // The device's own count, so it can match the answer to its request.
  enc.Attrs["count"] = static_cast<int64_t>(answer.RetryCount);

  binary::Attrs attrs{{"type", answer.Type}, {"id", answer.MessageID}, {"t", base::UnixSeconds(answer.Timestamp)}};
  if (auto it = node.Attrs.find("from"); it != node.Attrs.end()) attrs["to"] = it->second;
  if (!receipt.IsGroup) attrs["device_fanout"] = false;
  for (const char* key : {"participant", "recipient", "edit"}) {
    if (auto it = node.Attrs.find(key); it != node.Attrs.end()) attrs[key] = it->second;
  }

  std::vector<Node> content;
  if (answer.WA) {
    std::optional<Node> identity;
    // Still valid after the move above, which took only the Node member.
    if (encrypted->IsPreKey) {
      auto n = makeDeviceIdentityNode();
      if (!n) return base::Fail(base::Wrap("failed to encrypt message for retry", n.error()));
      identity = std::move(*n);
    }
    content = getMessageContent(std::move(enc), *answer.WA, attrs, identity, std::nullopt, std::nullopt, {});
  } else {
    const std::string& tag = answer.FrankingTag;
    content.push_back(std::move(enc));
    content.push_back(
        Node{"franking", {}, std::vector<Node>{Node{"franking_tag", {}, binary::Bytes(tag.begin(), tag.end())}}});
  }
  return Node{"message", std::move(attrs), std::move(content)};
}

}  // namespace corvimbel
