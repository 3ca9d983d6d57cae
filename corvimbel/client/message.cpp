// Incoming message stanzas: reading who sent what where, learning the sender's other
// identity and names on the way, decrypting every "enc" child, and answering the
// stanza exactly once: a delivery receipt, an acknowledgement with an error code, or
// an acknowledgement with a retry receipt that asks the sender to encrypt again.
// Nothing here raises an error to the handler queue; a stanza is left unanswered
// only where the server is to deliver it again.
#include <algorithm>
#include <exception>

#include "base/encoding.h"
#include "corvimbel/client/ack.h"
#include "corvimbel/client/decrypt.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/client/msgsecret.h"
#include "corvimbel/client/receive.h"
#include "corvimbel/client/usync.h"
#include "corvimbel/events/events.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

namespace corvimbel {

namespace {

// Gives the same empty text for an absent attribute and for an empty one; answerDecryptFailure
// relies on that to fall back from the "enc" node to "meta".
std::string AttrText(const binary::Node& node, std::string_view key) {
  auto it = node.Attrs.find(key);
  return it == node.Attrs.end() ? std::string() : it->second.Text();
}

bool IsPairwise(const std::string& type) { return type == "pkmsg" || type == "msg"; }

}  // namespace

// Returns the error beside the info instead of in place of it, so parseMessageInfo can keep
// whatever was readable and merely log the rest.
std::pair<types::MsgBotInfo, base::Error> Receiver::parseMsgBotInfo(const binary::Node& node) const {
  types::MsgBotInfo info;
  auto ag = node.AttrGetter();
  info.EditType = types::BotEditType(ag.OptionalString("edit"));
  // Only these three edit types read a target and its timestamp; for others the fields keep their
  // defaults, and decryptBotPayload then stays with the message's own ID.
  if (info.EditType == types::EditTypeInner || info.EditType == types::EditTypeLast ||
      info.EditType == types::EditTypeFull) {
    info.EditTargetID = ag.OptionalString("edit_target_id");
    info.EditSenderTimestampMS = ag.UnixMilli("sender_timestamp_ms");
  }
  info.ClientThreadID = ag.OptionalString("client_thread_id");
  return {std::move(info), ag.Error()};
}

std::pair<types::MsgMetaInfo, base::Error> Receiver::parseMsgMetaInfo(const binary::Node& node) const {
  types::MsgMetaInfo info;
  auto ag = node.AttrGetter();
  info.TargetID = ag.OptionalString("target_id");
  info.TargetSender = ag.OptionalJIDOrEmpty("target_sender_jid");
  info.TargetChat = ag.OptionalJIDOrEmpty("target_chat_jid");
  // Assigned only when the attribute is present, so that an absent one leaves the field as it was
  // initialised instead of storing a false nobody sent.
  if (auto [v, found] = ag.GetBool("deprecated_lid_session", false); found) info.DeprecatedLIDSession = v;
  info.ThreadMessageID = ag.OptionalString("thread_msg_id");
  info.ThreadMessageSenderJID = ag.OptionalJIDOrEmpty("thread_msg_sender_jid");
  return {std::move(info), ag.Error()};
}

// Errors in the stanza's source or own attributes, such as a missing "t", fail the whole parse and
// lead to an error acknowledgement. Errors inside the child elements are only logged, because the
// message can still be decrypted without them.
base::Result<types::MessageInfo> Receiver::parseMessageInfo(const binary::Node& node) const {
  auto src = ParseMessageSource(node, true);
  if (!src) return base::Fail(src.error());
  types::MessageInfo info;
  // Fills the base-class part of info; the assignments after it add only the fields that
  // MessageInfo has beyond its source.
  static_cast<types::MessageSource&>(info) = std::move(*src);
  auto ag = node.AttrGetter();
  info.ID = ag.String("id");
  info.ServerID = ag.OptionalInt("server_id");
  info.Type = ag.OptionalString("type");
  info.PushName = ag.OptionalString("notify");
  info.Timestamp = ag.UnixTime("t");
  info.Category = ag.OptionalString("category");
  info.Edit = types::EditAttribute(ag.OptionalString("edit"));
  if (!ag.Errors().empty()) return base::Fail(binary::ErrorList{ag.Errors()}.AsError());

  for (const auto& child : node.GetChildren()) {
    if (child.Tag == "bot") {
      auto [bot, err] = parseMsgBotInfo(child);
      info.MsgBotInfo = std::move(bot);
      if (err) log_->Warnf("Failed to parse <bot> node in {}: {}", info.ID, err.What());
    } else if (child.Tag == "meta") {
      auto [meta, err] = parseMsgMetaInfo(child);
      info.MsgMetaInfo = std::move(meta);
      if (err) log_->Warnf("Failed to parse <meta> node in {}: {}", info.ID, err.What());
    } else if (child.Tag == "verified_name") {
      auto vn = parseVerifiedNameContent(child);
      if (!vn) {
        log_->Warnf("Failed to parse verified_name node in {}: {}", info.ID, vn.error().What());
      } else {
        info.VerifiedName = std::move(*vn);
      }
    } else if (child.Tag == "multicast") {
      info.Multicast = true;
    } else if (child.Tag == "trace" || child.Tag == "franking") {
      // carries nothing the message info keeps
    } else if (auto mt = child.Attrs.find("mediatype"); mt != child.Attrs.end()) {
      // Reached for whatever child the branches above did not claim. If several carry the
      // attribute, the last one wins.
      info.MediaType = mt->second.Text();
    }
  }
  return info;
}

// Newsletter messages carry their content in the clear and leave for the plaintext path; the rest
// go on to decryption. info stays mutable because decryptMessages may fill in SenderAlt.
void Receiver::HandleEncryptedMessage(const base::Context& ctx, const binary::Node& node) {
  auto parsed = parseMessageInfo(node);
  if (!parsed) {
    log_->Warnf("Failed to parse message: {}", parsed.error().What());
    SendAck(ctx, node, NackParsingError);
    return;
  }
  types::MessageInfo& info = *parsed;
  // Stored before decryption, which may already need the sender's LID.
  if (!info.SenderAlt.IsZero()) {
    // At most one pair is stored per stanza: the sender's other identity comes first, and the
    // recipient's, paired with the chat, is used only when the sender has none.
    deps_.store_lid_pn_mapping(ctx, info.SenderAlt, info.Sender);
  } else if (!info.RecipientAlt.IsZero()) {
    deps_.store_lid_pn_mapping(ctx, info.RecipientAlt, info.Chat);
  }
  learnSenderNames(ctx, info);
  if (info.Sender.Server == types::NewsletterServer) {
    handleNewsletterPlaintext(ctx, info, node);
    return;
  }
  decryptMessages(ctx, info, node);
}

// Only newsletter stanzas are delivered from here. Others get a plain acknowledgement and no
// event, so the server can drop them.
void Receiver::HandleUnencryptedMessage(const base::Context& ctx, const binary::Node& node) {
  auto parsed = parseMessageInfo(node);
  if (!parsed) {
    log_->Warnf("Failed to parse message: {}", parsed.error().What());
    SendAck(ctx, node, NackParsingError);
    return;
  }
  if (parsed->Sender.Server == types::NewsletterServer) {
    // Has to be set before the plaintext is handled, because the event takes a copy of the info.
    parsed->IsNewsletterStatus = true;
    handleNewsletterPlaintext(ctx, *parsed, node);
    return;
  }
  SendAck(ctx, node, 0);
}

// Starts up to two independent tasks, one for the verified business name and one for the push
// name, so the message itself does not wait for either update.
void Receiver::learnSenderNames(const base::Context& ctx, const types::MessageInfo& info) {
  // The tasks get copies taken now: decryption may still change the handler's info.
  if (info.VerifiedName && info.VerifiedName->Details && !info.VerifiedName->Details->verifiedname().empty()) {
    std::string name = info.VerifiedName->Details->verifiedname();
    deps_.go([this, ctx, sender = info.Sender, alt = info.SenderAlt, copy = info, name] {
      UpdateBusinessName(ctx, sender, alt, copy, name);
    });
  }
  const std::string& push = info.PushName;
  // A push name of "-" counts as no name. "username" is skipped only with MessengerConfig set;
  // otherwise it is stored like any other name.
  if (!push.empty() && push != "-" && !(push == "username" && opts_.MessengerConfig)) {
    deps_.go([this, ctx, sender = info.Sender, alt = info.SenderAlt, copy = info, push] {
      UpdatePushName(ctx, sender, alt, copy, push);
    });
  }
}

void Receiver::handleNewsletterPlaintext(const base::Context& ctx, const types::MessageInfo& info,
                                         const binary::Node& node) {
  // The acknowledgement is prepared first and told the outcome afterwards: it receives true when
  // an event handler failed, false otherwise.
  auto ack = MaybeDeferredAck(ctx, node);
  ack(handlePlaintextMessage(ctx, info, node));
}

// Returns true only when an event handler failed. A payload that is absent, not bytes or not
// parsable returns false just as success does, so bad content is not reported to the
// acknowledgement as a handler failure.
bool Receiver::handlePlaintextMessage(const base::Context& ctx, const types::MessageInfo& info,
                                      const binary::Node& node) {
  auto [plaintext, found] = node.GetOptionalChildByTag("plaintext");
  if (!found) return false;
  const binary::Bytes* bytes = plaintext.Content.AsBytes();
  if (!bytes) {
    log_->Warnf("Plaintext message from {} doesn't have byte content", info.SourceString());
    return false;
  }
  auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
  if (!msg->ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
    log_->Warnf("Error unmarshaling plaintext message from {}: {}", info.SourceString(),
                "proto: cannot parse invalid wire-format data");
    return false;
  }
  // Done before the event goes out, so this call has returned by the time a handler sees the
  // message.
  storeMessageSecret(ctx, info, *msg);
  auto evt = std::make_shared<events::Message>();
  evt->Info = info;
  evt->RawMessage = msg;
  if (auto [meta, has_meta] = node.GetOptionalChildByTag("meta"); has_meta) {
    // Broken times are left at zero: the message itself is still worth delivering.
    auto ag = meta.AttrGetter();
    events::NewsletterMessageMeta nm;
    // The two times differ in unit: "msg_edit_t" counts milliseconds, as in 1700000000123, while
    // "original_msg_t" counts seconds. Each is read on its own, so a bad value in one does not
    // lose the other.
    nm.EditTS = ag.GetUnixMilli("msg_edit_t", false).first;
    nm.OriginalTS = ag.GetUnixTime("original_msg_t", false).first;
    evt->NewsletterMeta = nm;
  }
  // Derives the Message that handlers read from RawMessage, so it must come after RawMessage is
  // set and before dispatch.
  evt->UnwrapRaw();
  return DispatchEvent(Event(std::shared_ptr<const events::Message>(std::move(evt))));
}

// Both catch branches acknowledge with code 0, which carries no error, and send no retry receipt:
// the sender is not asked to encrypt again.
void Receiver::decryptMessages(const base::Context& ctx, types::MessageInfo& info, const binary::Node& node) {
  // A fault in any step below must not take the handler queue down, and the server
  // must not keep redelivering the stanza that caused it.
  try {
    decryptMessagesGuarded(ctx, info, node);
  } catch (const std::exception& e) {
    log_->Errorf("Message decryption for {} panicked: {}\n{}", info.ID, e.what(), "(no stack trace)");
    SendAck(ctx, node, 0);
  } catch (...) {
    log_->Errorf("Message decryption for {} panicked: {}\n{}", info.ID, "unknown exception", "(no stack trace)");
    SendAck(ctx, node, 0);
  }
}

// Looks up the secret of the message the bot is answering, by chat, target sender and target ID,
// and decrypts the payload with it. Each missing piece gives its own error, which the caller
// answers with NackMessageSecretError.
base::Result<Receiver::DecryptResult> Receiver::decryptBotPayload(const base::Context& ctx,
                                                                  const types::MessageInfo& info,
                                                                  const binary::Node& child) {
  types::JID target_sender = info.MsgMetaInfo.TargetSender;
  // Without a named target sender the bot is taken to answer a message of this account: its LID
  // for a sender on the bot server, its phone-number JID otherwise.
  if (target_sender.User.empty()) {
    target_sender = info.Sender.Server == types::BotServer ? store_->GetLID() : store_->GetJID();
  }
  std::string message_id = info.ID;
  // Inner and last edits are tried under the ID of the message they edit. With own ID B and edit
  // target A, A is tried first and B second; a full edit uses B alone, although its target was
  // parsed.
  if ((info.MsgBotInfo.EditType == types::EditTypeInner || info.MsgBotInfo.EditType == types::EditTypeLast) &&
      !info.MsgBotInfo.EditTargetID.empty()) {
    message_id = info.MsgBotInfo.EditTargetID;
  }
  const std::string& target_id = info.MsgMetaInfo.TargetID;
  auto secrets = store_->MsgSecrets();
  if (!secrets) {
    return base::Fail(base::Error("failed to get message secret for " + target_id + ": no message secret store"));
  }
  auto secret = secrets->GetMessageSecret(ctx, info.Chat, target_sender, target_id);
  if (!secret) {
    return base::Fail(
        base::Error("failed to get message secret for " + target_id + ": " + secret.error().What(), secret.error()));
  }
  if (!secret->Secret) return base::Fail(base::Error("message secret for " + target_id + " not found"));
  const binary::Bytes* content = child.Content.AsBytes();
  WAWebProtobufsE2E::MessageSecretMessage msm;
  if (!content || !msm.ParseFromArray(content->data(), static_cast<int>(content->size()))) {
    return base::Fail(
        base::Error("failed to unmarshal MessageSecretMessage protobuf: proto: cannot parse invalid wire-format data"));
  }
  MessageEncryptedSecret ms{msm.enciv(), msm.encpayload()};
  auto pt = DecryptBotMessage(*secret->Secret, ms, info, message_id, target_sender);
  // The second attempt is made only when the IDs differ. If it fails too, pt still holds the first
  // error, and that is the one reported.
  if (!pt && message_id != info.ID) {
    auto again = DecryptBotMessage(*secret->Secret, ms, info, info.ID, target_sender);
    if (again) {
      log_->Debugf("Decrypted bot message {} using own ID instead of edit target ID {}", info.ID, message_id);
      pt = std::move(again);
    }
  }
  if (!pt) return base::Fail(pt.error());
  DecryptResult out;
  out.Plaintext = std::move(*pt);
  return out;
}

// Settles under which identity the sender's sessions are kept, then decrypts the "enc" children in
// order and gives one answer for the whole stanza at the end. A return inside the loop means the
// answer was already given or is withheld on purpose.
void Receiver::decryptMessagesGuarded(const base::Context& ctx, types::MessageInfo& info, const binary::Node& node) {
  const auto& children = node.GetChildren();
  bool has_enc = std::any_of(children.begin(), children.end(), [](const binary::Node& c) { return c.Tag == "enc"; });
  // The placeholder counts only when nothing is encrypted beside it; with an "enc" child present,
  // normal decryption goes ahead.
  if (auto [unavailable, found] = node.GetOptionalChildByTag("unavailable"); found && !has_enc) {
    std::string utype = AttrText(unavailable, "type");
    log_->Warnf("Unavailable message {} from {} (type: {})", info.ID, info.SourceString(), base::Quote(utype));
    events::UndecryptableMessage evt;
    evt.Info = info;
    evt.IsUnavailable = true;
    evt.UnavailableType = events::UnavailableType(utype);
    // True means a handler failed. Returning without an answer makes the server deliver the stanza
    // again.
    if (DispatchEvent(Event(std::move(evt)))) {
      log_->Warnf("Handler for unavailable message {} failed", info.ID);
      return;
    }
    // info and node are captured by copy because this may run after the function has returned. The
    // phone is asked before the stanza is acknowledged.
    backgroundIfAsyncAck([this, ctx, info, node] {
      deps_.request_from_phone(ctx, info);
      SendAck(ctx, node, 0);
    });
    return;
  }

  log_->Debugf("Decrypting message from {}", info.SourceString());
  // A phone-number sender's sessions live under its LID once that is known.
  types::JID sender = info.Sender;
  if (info.Sender.Server == types::DefaultUserServer && !info.Sender.IsBot()) {
    if (info.SenderAlt.Server == types::HiddenUserServer) {
      sender = info.SenderAlt;
      MigrateSessionStore(ctx, info.Sender, info.SenderAlt);
    } else if (auto lids = store_->LIDs(); lids) {
      auto lid = lids->GetLIDForPN(ctx, info.Sender);
      if (!lid) {
        // Neither a failed lookup nor a missing mapping stops the message: sender remains the
        // phone number and decryption uses the sessions kept under it.
        log_->Errorf("Failed to get LID for {}: {}", info.Sender.String(), lid.error().What());
      } else if (!lid->IsZero()) {
        MigrateSessionStore(ctx, info.Sender, *lid);
        sender = *lid;
        // Written back so that the events and receipts built from info below carry the LID as
        // well.
        info.SenderAlt = *lid;
      } else {
        log_->Warnf("No LID found for {}", info.Sender.String());
      }
    }
  }

  // handled is set by any "enc" child, even one of unknown type, so only a stanza without any is
  // called unrecognized. unmarshal_failed follows the latest payload decoded. pairwise_seen tells
  // a later "skmsg" that a pairwise part came before it.
  bool handled = false, unmarshal_failed = false, pairwise_seen = false;
  for (const auto& child : children) {
    if (child.Tag != "enc") continue;
    handled = true;
    auto ag = child.AttrGetter();
    auto [enc_type, has_type] = ag.GetString("type", false);
    if (!has_type) continue;

    base::Result<DecryptResult> res;
    if (IsPairwise(enc_type)) {
      res = decryptDM(ctx, child, sender, enc_type == "pkmsg", info.Timestamp);
      pairwise_seen = true;
    } else if (enc_type == "skmsg" && info.IsGroup) {
      res = decryptGroupMsg(ctx, child, sender, info.Chat, info.Timestamp);
    } else if (enc_type == "msmsg" && info.Sender.IsBot()) {
      res = decryptBotPayload(ctx, info, child);
    } else {
      // Only logged: with no failure flag set, the stanza still ends in a receipt unless another
      // child fails.
      log_->Warnf("Unhandled encrypted message (type {}) from {}", enc_type, info.SourceString());
      continue;
    }

    if (!res && res.error().Is(ErrEventAlreadyProcessed)) {
      // A duplicate is no failure; the loop goes on and the stanza is confirmed again, which stops
      // the redelivery.
      log_->Debugf("Ignoring message {} from {}: {}", info.ID, info.SourceString(), res.error().What());
      continue;
    }
    if (!res && res.error().Is(ErrOldCounter)) {
      // A redelivery the session already consumed: confirmed again, nothing dispatched.
      log_->Warnf("Ignoring message {} from {}: {}", info.ID, info.SourceString(), res.error().What());
      continue;
    }
    if (!res) {
      // The first real failure ends the stanza. Later "enc" children are not tried, since another
      // answer could follow the one given here.
      answerDecryptFailure(ctx, info, node, child, enc_type, pairwise_seen, res.error());
      return;
    }

    int retry_count = static_cast<int>(ag.OptionalInt("count"));
    // The content has arrived, so a request to the phone for the same message is no longer needed.
    deps_.cancel_phone_request(info.ID);
    int64_t version = ag.GetInt64("v", true).first;
    bool handler_failed = false;
    if (version == 2) {
      auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
      if (!msg->ParseFromString(res->Plaintext)) {
        log_->Warnf("Error unmarshaling decrypted message from {}: {}", info.SourceString(),
                    "proto: cannot parse invalid wire-format data");
        // Going on to the next child also skips clearing the buffered plaintext for this one.
        unmarshal_failed = true;
        continue;
      }
      // A payload that parses cancels an earlier failure: bad then good ends in a receipt, good
      // then bad in an error acknowledgement.
      unmarshal_failed = false;
      handler_failed = handleDecryptedMessage(ctx, info, std::move(msg), retry_count);
    } else if (version == 3) {
      auto out = handleDecryptedArmadillo(ctx, info, res->Plaintext, retry_count);
      handler_failed = out.HandlerFailed;
      unmarshal_failed = out.DecodeFailed;
    } else {
      log_->Warnf("Unknown version {} in decrypted message from {}", version, info.SourceString());
    }
    if (handler_failed) {
      log_->Warnf("Handler for {} failed", info.ID);
      // No answer is sent, so the server delivers the message again, and the buffered plaintext is
      // kept because the clearing below is not reached.
      return;
    }
    if (opts_.EnableDecryptedEventBuffer) clearBufferedPlaintext(ctx, info, res->Hash);
  }

  // The answer goes out here: with synchronous acknowledgements it is waited for, as
  // a step run in place would be; otherwise it is only queued for the wire, which
  // neither waits nor needs a task of its own.
  int code = !handled ? NackUnrecognizedStanza : unmarshal_failed ? NackInvalidProtobuf : -1;
  // -1 stands for a delivery receipt. A stanza without "enc" is answered with error 488, one whose
  // last decoded payload did not parse with 491.
  if (code < 0) {
    sendMessageReceipt(ctx, info, node);
  } else {
    SendAck(ctx, node, code);
  }
}

// Reports the failure to the handlers first and answers the server only if they accept the event.
// The usual answer is a plain acknowledgement together with a retry receipt.
void Receiver::answerDecryptFailure(const base::Context& ctx, const types::MessageInfo& info, const binary::Node& node,
                                    const binary::Node& child, const std::string& enc_type, bool pairwise_seen,
                                    const base::Error& err) {
  log_->Warnf("Error decrypting message {} from {}: {}", info.ID, info.SourceString(), err.What());
  // The server delivers it again once the connection or the buffer's database is back.
  if (ctx.Done() || err.Is(base::ErrCanceled) || err.Is(ErrBufferedEventDB)) return;
  // Marks a group message whose sender key has not arrived. If a pairwise part came earlier in the
  // same stanza, the key could have been in it, so the failure is reported as an ordinary one.
  bool missing_sender_key = enc_type == "skmsg" && !pairwise_seen && err.Is(ErrNoSenderKey);
  std::string fail_mode = AttrText(child, "decrypt-fail");
  // The mode on the "enc" child takes precedence; the one on "meta" is consulted only when that is
  // empty.
  if (fail_mode.empty()) fail_mode = AttrText(node.GetChildByTag("meta"), "decrypt-fail");
  events::UndecryptableMessage evt;
  evt.Info = info;
  evt.IsUnavailable = missing_sender_key;
  evt.DecryptFailMode = events::DecryptFailMode(fail_mode);
  if (DispatchEvent(Event(std::move(evt)))) {
    log_->Warnf("Handler for undecryptable message {} failed", info.ID);
    return;
  }
  // A missing or unusable message secret is answered with an error code, and no retry receipt goes
  // out.
  if (enc_type == "msmsg") {
    SendAck(ctx, node, NackMessageSecretError);  // waited for only with synchronous acknowledgements
    return;
  }
  if (opts_.SynchronousAck) {
    // In this mode the acknowledgement is sent only after the call for the retry receipt has
    // returned; otherwise the two are independent.
    deps_.send_retry_receipt(ctx, node, info, missing_sender_key);
    SendAck(ctx, node, 0);
    return;
  }
  // The retry receipt is not cut short by a closing connection.
  deps_.go([this, node, info, missing_sender_key] {
    deps_.send_retry_receipt(background_ctx_, node, info, missing_sender_key);
  });
  SendAck(ctx, node, 0);  // queued for the wire, not waited for
}

// Removes the stored plaintext of a message that has been handled, and now and then starts a sweep
// of old hashes. Failures are only logged, since the message is already delivered.
void Receiver::clearBufferedPlaintext(const base::Context& ctx, const types::MessageInfo& info,
                                      const std::array<uint8_t, 32>& hash) {
  static const std::array<uint8_t, 32> zero{};
  // An all-zero hash means that the decryption step named no buffer entry, so there is nothing to
  // clear.
  if (hash == zero) return;
  auto buf = store_->GetEventBuffer();
  if (!buf) return;
  // The store is given the raw 32 bytes; the 64-character hex form serves the log lines only.
  std::string h(reinterpret_cast<const char*>(hash.data()), hash.size());
  std::string hex = base::HexEncode(h);
  if (auto st = buf->ClearBufferedEventPlaintext(ctx, h); !st) {
    log_->Errorf("Failed to clear buffered event plaintext ciphertext_hash={} message_id={} error={}", hex, info.ID,
                 st.error().What());
  } else {
    log_->Debugf("Deleted event plaintext from buffer ciphertext_hash={} message_id={}", hex, info.ID);
  }
  base::Time now = clock_->Now();
  // Guards the time of the last sweep, so that messages handled at once cannot both start one.
  base::MutexLock l(buffer_clear_lock_);
  if (now - last_decrypted_buffer_clear_ > std::chrono::hours(12) && !ctx.Done()) {
    // Recorded before the task runs, so a failed sweep is not repeated until the interval has
    // passed again. The comparison is strict: after a sweep at 00:00, a message at exactly 12:00
    // starts none, one at 12:01 does.
    last_decrypted_buffer_clear_ = now;
    deps_.go([this, buf] {
      // Uses the background context because the sweep may outlive the message that triggered it.
      if (auto st = buf->DeleteOldBufferedHashes(background_ctx_); !st) {
        log_->Errorf("Failed to delete old buffered hashes error={}", st.error().What());
      }
    });
  }
}

}  // namespace corvimbel
