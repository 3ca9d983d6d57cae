// Version-3 ciphertexts: the Signal plaintext is a MessageTransport that carries the
// serialised application message, its own padding and the optional own-device and
// sender-key extras, so the serialised transport is encrypted without further padding.
#include "corvimbel/client/sendfb.h"

#include "corvimbel/client/internal.h"
#include "corvimbel/client/msgstanza.h"
#include "corvimbel/client/prekeys.h"
#include "corvimbel/client/send.h"
#include "corvimbel/store/signal.h"
#include "waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

namespace corvimbel {

using CA = WAConsumerApplication::ConsumerApplication;

// Maps a decoded application message to stanza and enc attributes, and encrypts a transport
// payload for one device as a version-3 enc node. The mapping starts from the message's dynamic
// type; a consumer application goes on to be sorted by the content or application-data case it has
// set, and falls back to plain text. The encryption first makes sure a session exists, then builds
// one transport from payload, padding and optional extras, and merges the caller's enc attributes
// last. The two halves share no state: the caller passes on what the mapping returned.
InteropAttrs getAttrsFromFBMessage(const google::protobuf::Message& msg) {
  if (const auto* consumer = dynamic_cast<const CA*>(&msg)) return getAttrsFromFBConsumerMessage(*consumer);
  if (dynamic_cast<const WAArmadilloApplication::Armadillo*>(&msg)) return InteropAttrs{"media", "document"};
  return InteropAttrs{"text"};
}

InteropAttrs getAttrsFromFBConsumerMessage(const CA& msg) {
  if (!msg.has_payload()) return InteropAttrs{"text"};
  const auto& payload = msg.payload();
  if (payload.has_content()) {
    const auto& c = payload.content();
    using K = CA::Content;
    switch (c.content_case()) {
      case K::kMessageText:
      case K::kExtendedTextMessage:
        return {"text"};
      case K::kImageMessage:
        return {"media", "image"};
      case K::kVideoMessage:
        return {"media", "video"};
      case K::kAudioMessage:
        return {"media", c.audiomessage().ptt() ? "ptt" : "audio"};
      case K::kDocumentMessage:
        return {"media", "document"};
      case K::kStickerMessage:
        return {"media", "sticker"};
      case K::kLocationMessage:
      case K::kLiveLocationMessage:
        return {"media", "location"};
      case K::kContactMessage:
        return {"media", "vcard"};
      case K::kContactsArrayMessage:
        return {"media", "contact_array"};
      case K::kViewOnceMessage:
        // A view-once wrapper counts as the media inside it, so an image gives "media" with
        // "image"; a wrapper with neither image nor video falls back to text.
        if (c.viewoncemessage().has_imagemessage()) return {"media", "image"};
        if (c.viewoncemessage().has_videomessage()) return {"media", "video"};
        return {"text"};
      case K::kReactionMessage:
        // The braces fill InteropAttrs by position, and the empty strings hold the places of
        // EncMediaType and EditMarker. Reordering the struct's fields would silently change these
        // cases.
        return {"reaction", "", "", "hide"};
      case K::kEditMessage:
        return {"text", "", "1", "hide"};
      case K::kPollCreationMessage:
        return {"poll", "", "", "", "creation"};
      case K::kPollUpdateMessage:
        return {"poll", "", "", "hide", "vote"};
      default:
        return {"text"};
    }
  }
  if (payload.has_applicationdata() && payload.applicationdata().has_revoke()) {
    bool from_me = payload.applicationdata().revoke().key().fromme();
    // A revoke whose key is marked fromme gets edit marker "7", one for another's message "8";
    // both hide a decryption failure.
    return {"text", "", from_me ? "7" : "8", "hide"};
  }
  return {"text"};
}

// The caller holds the Signal lock.
base::Result<binary::Node> Sender::encryptMessageForDeviceV3(
    const base::Context& ctx, const WAMsgTransport::MessageTransport_Payload& payload,
    const WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage* skdm,
    const WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage* dsm,
    const std::optional<PreKeyBundle>& bundle, const binary::Attrs& enc_attrs, const types::JID& to) {
  store::SignalAddress addr = store::NewSignalAddress(to);
  store::SignalContext sctx(ctx);
  // With a bundle the session is opened here. Without one it must already exist, or the call ends
  // with ErrNoSignalSession before anything is built.
  if (bundle) {
    if (auto st = processPreKeyBundle(sctx, *bundle, to); !st) return base::Fail(st.error());
  } else {
    auto has = store::ContainsSession(*store_, sctx, addr);
    if (!has) return base::Fail(has.error());
    if (!*has) return base::Fail(ErrNoSignalSession);
  }

  WAMsgTransport::MessageTransport transport;
  *transport.mutable_payload() = payload;
  auto* integral = transport.mutable_protocol()->mutable_integral();
  // Padding an empty string leaves just the padding, which is stored as a field of its own.
  integral->set_padding(padMessage(std::string()));
  if (dsm) *integral->mutable_dsm() = *dsm;
  // The mutable call marks the ancillary part as present even when skdm is null, so it is then
  // serialised as an empty sub-message.
  auto* ancillary = transport.mutable_protocol()->mutable_ancillary();
  if (skdm) *ancillary->mutable_skdm() = *skdm;
  std::string plaintext;
  if (!transport.SerializeToString(&plaintext)) {
    return base::Fail(base::Wrap("failed to marshal message transport", base::Error("proto: serialization failed")));
  }
  auto ct = store::EncryptMessage(*store_, sctx, addr, plaintext);
  if (!ct) return base::Fail(base::Wrap("cipher encryption failed", ct.error()));
  binary::Attrs attrs{{"v", int64_t{3}}, {"type", ct->type == store::Ciphertext::PreKey ? "pkmsg" : "msg"}};
  // Copied last, so a caller's "v" or "type" would replace the value set above, while other keys
  // are simply added.
  for (const auto& [k, v] : enc_attrs) attrs[k] = v;
  return binary::Node{"enc", std::move(attrs), binary::Bytes(ct->data.begin(), ct->data.end())};
}

}  // namespace corvimbel
