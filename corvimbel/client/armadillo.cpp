// Messenger and Instagram payloads (version-3 "enc" elements): the interop envelope
// is decoded down to its typed content, a sender key that travels in it is
// installed, and the result goes to the application as an FBMessage.
#include <fmt/format.h>

#include "armadillo/ArmadilloUnsupported.pb.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/client/receive.h"
#include "corvimbel/events/events.h"
#include "corvimbel/proto/armadilloutil/armadilloutil.h"
#include "corvimbel/proto/protoutil.h"
#include "instamadilloTransportPayload/InstamadilloTransportPayload.pb.h"
#include "waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"
#include "waMultiDevice/WAMultiDevice.pb.h"

namespace corvimbel {

namespace au = proto::armadilloutil;
using WAMsgApplication::MessageApplication;

namespace {

// Parses one subprotocol payload as M and hands it over as a generic protobuf message. `out` is
// assigned only after Unmarshal succeeds, so on failure the event's Message keeps its earlier
// value and no half-parsed object gets out.
template <class M>
base::Status DecodeSub(std::shared_ptr<const google::protobuf::Message>& out, const WACommon::SubProtocol& sub) {
  auto m = std::make_shared<M>();
  if (auto st = au::Unmarshal(m.get(), &sub, au::kSubProtocolVersion); !st) return st;
  out = std::move(m);
  return base::Ok();
}

// Wraps a payload that is not parsed here in a placeholder type M, carrying its bytes and version
// over as they came. Each field is copied only when present, so a reader of M can still tell an
// absent field from an empty or zero one.
template <class M>
void Undecoded(std::shared_ptr<const google::protobuf::Message>& out, const WACommon::SubProtocol& sub) {
  auto m = std::make_shared<M>();
  if (sub.has_payload()) m->set_payload(sub.payload());
  if (sub.has_version()) m->set_version(sub.version());
  out = std::move(m);
}

// The parts of an FBMessage that a version-3 plaintext decodes to.
base::Status DecodeFBApplicationInto(events::FBMessage& evt, const std::shared_ptr<const MessageApplication>& app) {
  // Set before any check, so an application without a payload still leaves FBApplication non-null.
  // handleDecryptedArmadillo relies on this: it dispatches such an event even though Message is
  // null.
  evt.FBApplication = app;
  if (!app || !app->has_payload()) return base::Ok();
  const auto& payload = app->payload();
  using P = MessageApplication::Payload;
  switch (payload.content_case()) {
    case P::kCoreContent:
      return base::Fail(base::Error("unsupported core content payload"));
    case P::kSignal:
      return base::Fail(base::Error("unsupported signal payload"));
    case P::kApplicationData:
      return base::Fail(base::Error("unsupported application data payload"));
    case P::kSubProtocol:
      break;
    // Also reached when the oneof is not set at all, which differs from the payload field being
    // absent: that case has already returned Ok above.
    default:
      return base::Fail(base::Error("unsupported application payload content type: <nil>"));
  }
  const auto& sp = payload.subprotocol();
  using S = MessageApplication::SubProtocolPayload;
  switch (sp.subProtocol_case()) {
    case S::kConsumerMessage:
      return DecodeSub<WAConsumerApplication::ConsumerApplication>(evt.Message, sp.consumermessage());
    case S::kArmadillo:
      return DecodeSub<WAArmadilloApplication::Armadillo>(evt.Message, sp.armadillo());
    case S::kMultiDevice:
      return DecodeSub<WAMultiDevice::MultiDevice>(evt.Message, sp.multidevice());
    // Business, payment and VoIP content counts as a success, unlike the core, signal and
    // application data payloads above, so these messages still reach the application, in raw form.
    case S::kBusinessMessage:
      Undecoded<armadillo::Unsupported_BusinessApplication>(evt.Message, sp.businessmessage());
      return base::Ok();
    case S::kPaymentMessage:
      Undecoded<armadillo::Unsupported_PaymentApplication>(evt.Message, sp.paymentmessage());
      return base::Ok();
    case S::kVoip:
      Undecoded<armadillo::Unsupported_Voip>(evt.Message, sp.voip());
      return base::Ok();
    default:
      return base::Fail(base::Error("unsupported subprotocol type: <nil>"));
  }
}

base::Status DecodeArmadillo(events::FBMessage& evt, const std::string& plaintext) {
  auto transport = std::make_shared<WAMsgTransport::MessageTransport>();
  if (auto st = proto::Unmarshal(plaintext, transport.get()); !st) {
    return base::Fail(base::Wrap("failed to unmarshal transport", st.error()));
  }
  // Must stay ahead of every Ok return: the caller dereferences evt.Transport without a null check
  // once decoding has succeeded.
  evt.Transport = transport;
  // A transport without a payload is valid, since it may carry just a sender key in its protocol
  // part. Message and FBApplication then stay null.
  if (!transport->has_payload()) return base::Ok();
  const auto& payload = transport->payload();
  // The application payload's version selects the decoder. When that payload is absent, 0 goes
  // through the same comparisons.
  int32_t version = payload.has_applicationpayload() ? payload.applicationpayload().version() : 0;
  if (version == au::kMessageApplicationVersion) {
    auto app = au::DecodeFB(&payload);
    if (!app) return base::Fail(base::Wrap("failed to unmarshal application", app.error()));
    return DecodeFBApplicationInto(evt, std::make_shared<const MessageApplication>(std::move(*app)));
  }
  if (version == au::kTransportPayloadVersion) {
    auto ig = au::DecodeIG(&payload);
    if (!ig) return base::Fail(base::Wrap("failed to unmarshal IG transport", ig.error()));
    auto igp = std::make_shared<const InstamadilloTransportPayload::TransportPayload>(std::move(*ig));
    evt.IGTransport = igp;
    using T = InstamadilloTransportPayload::TransportPayload;
    // The payload members are shared out of the transport record they live in.
    switch (igp->transportPayload_case()) {
      case T::kAdd:
        // Aliasing constructor: the pointer refers to the member inside igp but shares ownership
        // of the whole record. Nothing is copied, and the member stays valid for as long as
        // Message is held, even if IGTransport is released first.
        evt.Message = std::shared_ptr<const google::protobuf::Message>(igp, &igp->add());
        break;
      case T::kDelete:
        evt.Message = std::shared_ptr<const google::protobuf::Message>(igp, &igp->delete_());
        break;
      case T::kSupplement:
        evt.Message = std::shared_ptr<const google::protobuf::Message>(igp, &igp->supplement());
        break;
      // Decoding still succeeds here with IGTransport set and Message null. FBApplication is null
      // on this path too, so the caller dispatches no event.
      default:
        break;
    }
    return base::Ok();
  }
  return base::Fail(base::Error(fmt::format("{} {} in MessageTransport", au::ErrUnsupportedVersion.What(), version),
                                au::ErrUnsupportedVersion));
}

}  // namespace

Receiver::ArmadilloOutcome Receiver::handleDecryptedArmadillo(const base::Context& ctx, const types::MessageInfo& info,
                                                              const std::string& plaintext, int retry_count) {
  events::FBMessage evt;
  // On a decode failure the method stops before the sender key step, so no key is installed and no
  // event is dispatched.
  if (auto st = DecodeArmadillo(evt, plaintext); !st) {
    log_->Warnf("Failed to decode armadillo message from {}: {}", info.SourceString(), st.error().What());
    return {.HandlerFailed = false, .DecodeFailed = true};
  }
  evt.Info = info;
  evt.RetryCount = retry_count;
  const auto& protocol = evt.Transport->protocol();
  if (protocol.has_ancillary() && protocol.ancillary().has_skdm()) {
    const auto& skdm = protocol.ancillary().skdm();
    // A sender key is installed only for a group chat, under the chat and sender from `info`. The
    // group ID inside the message is used just for the log line.
    if (info.IsGroup) {
      handleSenderKeyDistributionMessage(ctx, info.Chat, info.Sender, skdm.axolotlsenderkeydistributionmessage());
    } else {
      log_->Warnf("Got sender key distribution message in non-group chat {} from {} (skdm group ID {})",
                  info.Chat.String(), info.Sender.String(), skdm.groupid());
    }
  }
  // This test comes after the key handling so that a message carrying only a sender key still has
  // it installed, without producing an event.
  if (!evt.Message && !evt.FBApplication) return {};
  // The event is moved away here, so this has to come last: `protocol` and `skdm` refer into the
  // transport that evt owns.
  return {.HandlerFailed = DispatchEvent(Event(std::move(evt))), .DecodeFailed = false};
}

}  // namespace corvimbel
