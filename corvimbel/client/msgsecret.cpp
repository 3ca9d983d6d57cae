/*
 * Derives keys from a message secret with HKDF and uses them with GCM to open bot messages and
 * seal outgoing WASA messages. Both directions stretch the stored secret through the "Bot Message"
 * label first, then derive a key bound to one message id and the two parties. Opening needs only
 * its arguments, while sealing reads the root secret id, the own LID and the root secret from the
 * client's store, in that order, and fails if one is absent.
 */
#include "corvimbel/client/msgsecret.h"

#include "base/rand.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/util/gcmutil/gcmutil.h"
#include "corvimbel/util/hkdfutil/hkdfutil.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace corvimbel {

// Dropping the device part of both JIDs gives the same key whichever device of a user is involved.
// The info parts are joined without separators, so both ends must use exactly this order.
MsgSecretKey generateMsgSecretKey(std::string_view use_case, const types::JID& modification_sender,
                                  std::string_view target_id, const types::JID& target_sender,
                                  std::string_view secret) {
  std::string mod = modification_sender.ToNonAD().String();
  std::string info = std::string(target_id) + target_sender.ToNonAD().String() + mod + std::string(use_case);
  MsgSecretKey out;
  out.Key = util::hkdfutil::SHA256(secret, "", info, 32);
  if (use_case.empty() || use_case == "Poll Vote" || use_case == "Event Response") {
    // The zero byte is built by count because a "\0" literal would convert to an empty string and
    // vanish from the additional data.
    out.AdditionalData = std::string(target_id) + std::string(1, '\0') + mod;
  }
  return out;
}

base::Result<std::string> DecryptBotMessage(const std::string& message_secret, const MessageEncryptedSecret& ms,
                                            const types::MessageInfo& info, const std::string& target_id,
                                            const types::JID& target_sender) {
  std::string bot_secret = util::hkdfutil::SHA256(message_secret, "", "Bot Message", 32);
  // The bot is the modification sender here, and the empty use case adds nothing to the info but
  // does turn on the additional data that Decrypt must be given.
  MsgSecretKey k = generateMsgSecretKey("", info.Sender, target_id, target_sender, bot_secret);
  auto pt = util::gcmutil::Decrypt(Span(k.Key), Span(ms.EncIV), Span(ms.EncPayload), Span(k.AdditionalData));
  if (!pt) return base::Fail(base::Wrap("failed to decrypt secret message", pt.error()));
  return std::string(pt->begin(), pt->end());
}

base::Result<std::string> Client::encryptWASAMessage(const base::Context& ctx, const std::string& id,
                                                     const WAWebProtobufsE2E::Message& msg, const types::JID& to) {
  using WAWebProtobufsE2E::Message;
  std::string out;
  // A welcome request leaves as plain serialized protobuf, before the store is consulted, so it
  // works without a root secret.
  if (msg.has_protocolmessage() &&
      msg.protocolmessage().type() == WAWebProtobufsE2E::ProtocolMessage::REQUEST_WELCOME_MESSAGE) {
    if (!msg.SerializeToString(&out)) return base::Fail(base::Error("failed to marshal message"));
    return out;
  }
  auto settings = store_->ChatSettings();
  if (!settings) return base::Fail(base::Error("chat settings store is required for WASA messages"));
  auto root_id = settings->GetWASARootSecretID(ctx, to);
  if (!root_id) return base::Fail(base::Wrap("failed to get WASA root secret ID", root_id.error()));
  if (root_id->empty()) return base::Fail(base::Error("no active WASA root secret for " + to.String()));
  types::JID own_lid = store_->GetLID().ToNonAD();
  if (own_lid.IsZero()) return base::Fail(base::Error("own LID not available for WASA message"));
  auto secrets = store_->MsgSecrets();
  if (!secrets) return base::Fail(base::Wrap("failed to get WASA root secret", base::Error("no message secret store")));
  auto secret = secrets->GetMessageSecret(ctx, to, own_lid, *root_id);
  if (!secret) return base::Fail(base::Wrap("failed to get WASA root secret", secret.error()));
  // Presence is tested before size, so an absent secret is never dereferenced.
  if (!secret->Secret || secret->Secret->size() != 32) {
    return base::Fail(base::Error("invalid WASA root secret for " + to.String()));
  }
  Message copy = msg;
  if (copy.has_documentwithcaptionmessage() && copy.documentwithcaptionmessage().message().has_documentmessage()) {
    *copy.mutable_documentmessage() = copy.documentwithcaptionmessage().message().documentmessage();
    copy.clear_documentwithcaptionmessage();
  }
  // The mutable calls create the whole chain, so the capability metadata is present but empty even
  // if the caller set none.
  copy.mutable_messagecontextinfo()->mutable_botmetadata()->mutable_capabilitymetadata()->Clear();
  std::string plain;
  if (!copy.SerializeToString(&plain)) return base::Fail(base::Error("failed to marshal message"));
  std::string k1 = util::hkdfutil::SHA256(*secret->Secret, "", "Bot Message", 32);
  std::string own = own_lid.String();
  // The id makes the key differ per message although the root secret stays the same.
  std::string key = util::hkdfutil::SHA256(k1, "", id + own + to.String(), 32);
  std::string nonce(12, '\0');
  // GCM must not reuse a nonce under one key; this one travels as EncIV.
  base::SecureRandom(nonce.data(), nonce.size());
  std::string ad = id + std::string(1, '\0') + own;
  auto sealed = util::gcmutil::Encrypt(Span(key), Span(nonce), Span(plain), Span(ad));
  if (!sealed) return base::Fail(sealed.error());
  Message wrapped;
  auto* sem = wrapped.mutable_secretencryptedmessage();
  sem->mutable_targetmessagekey()->set_remotejid(to.String());
  sem->mutable_targetmessagekey()->set_fromme(true);
  // This names the message whose secret was used, not the one being sent; that one's id enters
  // only the key and additional data.
  sem->mutable_targetmessagekey()->set_id(*root_id);
  sem->set_encpayload(std::string(sealed->begin(), sealed->end()));
  sem->set_enciv(nonce);
  if (!wrapped.SerializeToString(&out)) return base::Fail(base::Error("failed to marshal message"));
  return out;
}

}  // namespace corvimbel
