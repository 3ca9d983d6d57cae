/*
 * Turns an outgoing protobuf message into the parts of its stanza: type, media, button and edit
 * strings, the serialized plaintext with its padding, and the list of child nodes. The classifiers
 * look at which protobuf fields are present, and the first match decides. getMessageContent takes
 * the poll decision from the attributes it is given, so "type" has to be set there before the
 * call. Apart from the device identity node, which reads the store, the functions work on their
 * arguments alone.
 */
#include "corvimbel/client/msgstanza.h"

#include "base/rand.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/client/send.h"
#include "corvimbel/proto/waE2E/helpers.h"

namespace corvimbel {

namespace {

using WAWebProtobufsE2E::FutureProofMessage;

// A wrapper without its inner message answers as an empty message would.
const E2EMessage& Inner(const FutureProofMessage& w) {
  // The default instance is static, so the returned reference never dangles.
  return w.has_message() ? w.message() : E2EMessage::default_instance();
}

// The content of the wrappers the type and media type look through, first present wins.
const E2EMessage& UnwrapForType(const E2EMessage& m) {
  // Only one layer is removed per call, and the result points into m, so it is valid only while m
  // lives.
  if (m.has_viewoncemessage()) return Inner(m.viewoncemessage());
  if (m.has_viewoncemessagev2()) return Inner(m.viewoncemessagev2());
  if (m.has_viewoncemessagev2extension()) return Inner(m.viewoncemessagev2extension());
  if (m.has_lottiestickermessage()) return Inner(m.lottiestickermessage());
  if (m.has_ephemeralmessage()) return Inner(m.ephemeralmessage());
  if (m.has_documentwithcaptionmessage()) return Inner(m.documentwithcaptionmessage());
  return m;
}

// The buttons look through fewer wrappers.
const E2EMessage& UnwrapForButtons(const E2EMessage& m) {
  if (m.has_viewoncemessage()) return Inner(m.viewoncemessage());
  if (m.has_viewoncemessagev2()) return Inner(m.viewoncemessagev2());
  if (m.has_ephemeralmessage()) return Inner(m.ephemeralmessage());
  return m;
}

}  // namespace

std::string getTypeFromMessage(const E2EMessage& msg) {
  const E2EMessage& m = UnwrapForType(msg);
  if (m.has_reactionmessage() || m.has_encreactionmessage()) return "reaction";
  if (m.has_pollcreationmessage() || m.has_pollupdatemessage()) return "poll";
  // The media check unwraps again, so an ephemeral message holding a view-once image is still
  // "media": the first call strips the ephemeral layer, the second the view-once layer. Lists,
  // orders and titled links count as media too, since any non-empty media type does.
  if (!getMediaTypeFromMessage(m).empty()) return "media";
  return "text";
}

std::string getMediaTypeFromMessage(const E2EMessage& msg) {
  const E2EMessage& m = UnwrapForType(msg);
  // A titled text is tested first, so it wins over any other content; text without a title falls
  // through and ends with no media type.
  if (m.has_extendedtextmessage() && m.extendedtextmessage().has_title()) return "url";
  if (m.has_imagemessage()) return "image";
  if (m.has_stickermessage()) return "sticker";
  if (m.has_documentmessage()) return "document";
  // Voice notes and ordinary audio share one protobuf field and differ only by the ptt flag, as
  // GIFs and videos do by gifplayback below.
  if (m.has_audiomessage()) return m.audiomessage().ptt() ? "ptt" : "audio";
  if (m.has_videomessage()) return m.videomessage().gifplayback() ? "gif" : "video";
  if (m.has_contactmessage()) return "vcard";
  if (m.has_contactsarraymessage()) return "contact_array";
  if (m.has_listmessage()) return "list";
  if (m.has_listresponsemessage()) return "list_response";
  if (m.has_buttonsresponsemessage()) return "buttons_response";
  if (m.has_ordermessage()) return "order";
  if (m.has_productmessage()) return "product";
  if (m.has_interactiveresponsemessage()) return "native_flow_response";
  return "";
}

std::string getButtonTypeFromMessage(const E2EMessage& msg) {
  const E2EMessage& m = UnwrapForButtons(msg);
  if (m.has_buttonsmessage()) return "buttons";
  if (m.has_buttonsresponsemessage()) return "buttons_response";
  if (m.has_listmessage()) return "list";
  if (m.has_listresponsemessage()) return "list_response";
  if (m.has_interactiveresponsemessage()) return "interactive_response";
  return "";
}

binary::Attrs getButtonAttributes(const E2EMessage& msg) {
  const E2EMessage& m = UnwrapForButtons(msg);
  // Only lists carry attributes; for other button types the node still goes out, with none.
  if (m.has_templatemessage() || !m.has_listmessage()) return {};
  std::string type;
  switch (m.listmessage().listtype()) {
    case WAWebProtobufsE2E::ListMessage::UNKNOWN:
      type = "unknown";
      break;
    case WAWebProtobufsE2E::ListMessage::SINGLE_SELECT:
      type = "single_select";
      break;
    case WAWebProtobufsE2E::ListMessage::PRODUCT_LIST:
      type = "product_list";
      break;
    default:
      // The type stays empty, but both attributes are still returned.
      break;  // a number the schema does not name
  }
  return binary::Attrs{{"v", "2"}, {"type", type}};
}

std::string getEditAttribute(const E2EMessage& msg) {
  // An edit wrapper is judged by its content, at any depth.
  if (msg.has_editedmessage() && msg.editedmessage().has_message())
    return getEditAttribute(msg.editedmessage().message());
  // Once a protocol message has a key, every path of the switch returns, so the checks below see
  // only messages without one.
  if (msg.has_protocolmessage() && msg.protocolmessage().has_key()) {
    const auto& pm = msg.protocolmessage();
    switch (pm.type()) {
      case WAWebProtobufsE2E::ProtocolMessage::REVOKE:
        // The key's fromme flag separates revoking one's own message ("7") from revoking someone
        // else's ("8").
        return pm.key().fromme() ? "7" : "8";
      case WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT:
        // An edit that carries no new content gets no edit attribute.
        return pm.has_editedmessage() ? "1" : "";
      default:
        return "";
    }
  }
  // A reaction with empty text withdraws an earlier one, so it shares the value of an own revoke;
  // a non-empty reaction gets no attribute here.
  if (msg.has_reactionmessage() && msg.reactionmessage().text().empty()) return "7";
  if (msg.has_keepinchatmessage() && msg.keepinchatmessage().key().fromme() &&
      msg.keepinchatmessage().keeptype() == WAWebProtobufsE2E::UNDO_KEEP_FOR_ALL)
    return "7";
  if (msg.has_pininchatmessage()) return "2";
  return "";
}

// The children keep a fixed order: base node, device identity, poll meta, bot, caller's meta,
// extra nodes, then the button node. Optional parts that are absent leave no gap. A poll sent with
// a meta_node has two "meta" children.
std::vector<binary::Node> getMessageContent(binary::Node base_node, const E2EMessage& msg, const binary::Attrs& attrs,
                                            const std::optional<binary::Node>& device_identity,
                                            const std::optional<binary::Node>& bot_node,
                                            const std::optional<binary::Node>& meta_node,
                                            const std::vector<binary::Node>& extra_nodes) {
  std::vector<binary::Node> content;
  content.push_back(std::move(base_node));
  if (device_identity) content.push_back(*device_identity);
  auto type = attrs.find("type");
  if (type != attrs.end() && type->second.Text() == "poll") {
    content.push_back(
        binary::Node{"meta", binary::Attrs{{"polltype", msg.has_pollupdatemessage() ? "vote" : "creation"}}, {}});
  }
  if (bot_node) content.push_back(*bot_node);
  if (meta_node) content.push_back(*meta_node);
  for (const auto& n : extra_nodes) content.push_back(n);
  if (std::string bt = getButtonTypeFromMessage(msg); !bt.empty()) {
    // The button type becomes the tag of the single child inside "biz", so a list yields biz
    // holding a list node with its version and type.
    content.push_back(
        binary::Node{"biz", {}, std::vector<binary::Node>{binary::Node{bt, getButtonAttributes(msg), {}}}});
  }
  return content;
}

base::Result<MarshalledMessage> marshalMessage(const types::JID& to, const E2EMessage* msg) {
  MarshalledMessage out;
  if (!msg) {
    // A newsletter send may come without a message and succeeds with both plaintexts empty; for
    // other recipients a null message is an error.
    if (to.Server == types::NewsletterServer) return out;
    return base::Fail(base::Error("failed to marshal message: no message"));
  }
  if (!msg->SerializeToString(&out.Plaintext)) {
    return base::Fail(base::Wrap("failed to marshal message", base::Error("proto: serialization failed")));
  }
  // Groups and newsletters leave OwnDevicePlaintext empty; other recipients get a second
  // serialization for the account's own devices, built with the recipient's JID.
  if (to.Server != types::GroupServer && to.Server != types::NewsletterServer) {
    E2EMessage own = proto::waE2E::BuildOwnDeviceCopy(*msg, to.String());
    if (!own.SerializeToString(&out.OwnDevicePlaintext)) {
      return base::Fail(
          base::Wrap("failed to marshal message (for own devices)", base::Error("proto: serialization failed")));
    }
  }
  return out;
}

std::string padMessage(std::string plaintext, uint8_t rnd) {
  // The low four bits choose the length and each added byte holds that length: rnd 0x2a appends
  // ten bytes of 0x0a.
  uint8_t n = rnd & 0x0f;
  // Zero would append nothing, and unpadMessage would then take the last byte of the message for a
  // length. With 0x30, fifteen bytes of 0x0f are added instead.
  if (n == 0) n = 15;
  plaintext.append(n, static_cast<char>(n));
  return plaintext;
}

// Draws the random byte and leaves the work to the overload above, which is deterministic for a
// given byte.
std::string padMessage(std::string plaintext) {
  uint8_t b = 0;
  base::SecureRandom(&b, 1);
  return padMessage(std::move(plaintext), b);
}

const base::Error ErrPlaintextEmpty("plaintext is empty");
const base::Error ErrPlaintextBadPadding("plaintext doesn't have expected padding");

bool isValidPadding(std::string_view plaintext) {
  if (plaintext.empty()) return false;
  // The cast keeps bytes above 127 from turning negative where char is signed.
  uint8_t n = static_cast<uint8_t>(plaintext.back());
  // Without this check the unsigned subtraction below would wrap around when the length byte
  // exceeds the text.
  if (plaintext.size() < n) return false;
  for (size_t i = plaintext.size() - n; i < plaintext.size(); i++) {
    if (static_cast<uint8_t>(plaintext[i]) != n) return false;
  }
  return true;
}

base::Result<std::string> unpadMessage(std::string plaintext, int version) {
  // Version 3 plaintext is returned untouched, even when empty.
  if (version == 3) return plaintext;
  if (plaintext.empty()) return base::Fail(ErrPlaintextEmpty);
  if (!isValidPadding(plaintext)) return base::Fail(ErrPlaintextBadPadding);
  // The last byte is a trustworthy length only after the check above: "hi" followed by three 0x03
  // bytes shrinks from 5 to 2.
  plaintext.resize(plaintext.size() - static_cast<uint8_t>(plaintext.back()));
  return plaintext;
}

// The node holds the serialized account identity as raw bytes, in the form getMessageContent
// accepts as device_identity. A store without an account gives an error, not an empty node.
base::Result<binary::Node> Sender::makeDeviceIdentityNode() const {
  auto account = store_->Account();
  if (!account) return base::Fail(base::Error("failed to marshal device identity: the store has no account identity"));
  std::string data;
  if (!account->SerializeToString(&data)) return base::Fail(base::Error("failed to marshal device identity"));
  return binary::Node{"device-identity", {}, binary::Bytes(data.begin(), data.end())};
}

}  // namespace corvimbel
