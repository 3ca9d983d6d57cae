// Event records of received messages, receipts, history blobs and media re-upload
// answers (emitted by the receive path and the media transfer code).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "corvimbel/events/event.h"
#include "corvimbel/types/jid.h"
#include "corvimbel/types/kind.h"
#include "corvimbel/types/message.h"

// Schema messages are held by pointer and only declared here.
namespace google::protobuf {
class Message;
}
namespace WAWebProtobufsE2E {
class Message;
class HistorySyncNotification;
}  // namespace WAWebProtobufsE2E
namespace WAWebProtobufsWeb {
class WebMessageInfo;
}
namespace WAWebProtobufsHistorySync {
class HistorySync;
}
namespace WAMsgTransport {
class MessageTransport;
}
namespace WAMsgApplication {
class MessageApplication;
}
namespace InstamadilloTransportPayload {
class TransportPayload;
}

namespace corvimbel::events {

// For newsletter messages, from the stanza's "meta" child.
struct NewsletterMessageMeta {
  base::Time EditTS{};      // "msg_edit_t", Unix milliseconds
  base::Time OriginalTS{};  // "original_msg_t", Unix seconds
};

// One received and decrypted message.
struct Message {
  static constexpr Kind kKind = Kind::Message;

  types::MessageInfo Info;
  // The content after unwrapping; see UnwrapRaw. May be absent.
  std::shared_ptr<const WAWebProtobufsE2E::Message> Message;
  bool IsEphemeral = false;
  bool IsViewOnce = false;             // any view-once wrapper
  bool IsViewOnceV2 = false;           // of the second or the extension kind
  bool IsViewOnceV2Extension = false;  // of the extension kind
  bool IsDocumentWithCaption = false;
  bool IsLottieSticker = false;
  bool IsBotInvoke = false;
  bool IsEdit = false;
  // The stored-message form the event was built from, when the message came as the
  // phone's answer to a resend request.
  std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo> SourceWebMsg;
  // When the message is the phone's answer to a request for a message that could not
  // be delivered: the id of that request.
  std::string UnavailableRequestID;
  int RetryCount = 0;  // retry receipts sent before the message decrypted
  std::optional<NewsletterMessageMeta> NewsletterMeta;
  // The content as received, before unwrapping.
  std::shared_ptr<const WAWebProtobufsE2E::Message> RawMessage;

  // Fills Message, the wrapper flags and Info.DeviceSentMeta from RawMessage, and
  // returns this event. Opens a device-sent wrapper at the outermost level, then tests
  // each of the bot-invoke, ephemeral, view-once, view-once v2, view-once v2 extension,
  // lottie sticker, document-with-caption and edit wrappers once, in this order, on the
  // current content; a wrapper without an inner message is left as the content. When
  // the unwrapped content has no context info and RawMessage has one, Message becomes a
  // copy of the content with RawMessage's context info (RawMessage stays as received).
  // Flags are only set, never cleared. The receive path calls it before delivery.
  events::Message& UnwrapRaw();
};

// The placeholder kind of an "unavailable" message, as received.
using UnavailableType = types::TextKind<struct UnavailableTypeTag>;
// How a client is to show a decryption failure (the "decrypt-fail" attribute).
using DecryptFailMode = types::TextKind<struct DecryptFailModeTag>;
inline const DecryptFailMode DecryptFailHide{"hide"};  // what the send path writes

// A message that could not be decrypted, or a placeholder for one.
struct UndecryptableMessage {
  static constexpr Kind kKind = Kind::UndecryptableMessage;
  types::MessageInfo Info;
  bool IsUnavailable = false;  // the server sent an "unavailable" placeholder instead
  events::UnavailableType UnavailableType;
  events::DecryptFailMode DecryptFailMode;
};

// One received Messenger or Instagram message.
struct FBMessage {
  static constexpr Kind kKind = Kind::FBMessage;
  types::MessageInfo Info;
  // The decoded application payload: one of the interop application messages.
  std::shared_ptr<const google::protobuf::Message> Message;
  int RetryCount = 0;
  std::shared_ptr<const WAMsgTransport::MessageTransport> Transport;
  std::shared_ptr<const WAMsgApplication::MessageApplication> FBApplication;          // Messenger
  std::shared_ptr<const InstamadilloTransportPayload::TransportPayload> IGTransport;  // Instagram
};

// One receipt (a grouped receipt is split into one record per participant). The
// source's fields are reachable directly.
struct Receipt : types::MessageSource {
  static constexpr Kind kKind = Kind::Receipt;
  std::vector<std::string> MessageIDs;  // the messages the receipt covers
  base::Time Timestamp{};               // "t"
  types::ReceiptType Type;              // empty for delivered
  types::JID MessageSender;             // "recipient", zero when absent
};

// One downloaded and decoded history blob.
struct HistorySync {
  static constexpr Kind kKind = Kind::HistorySync;
  std::shared_ptr<const WAWebProtobufsHistorySync::HistorySync> Data;
  std::shared_ptr<const WAWebProtobufsE2E::HistorySyncNotification> Notification;
};

struct MediaRetryError {
  int Code = 0;  // "code"
};

// The phone's answer to a request to re-upload media.
struct MediaRetry {
  static constexpr Kind kKind = Kind::MediaRetry;
  std::vector<uint8_t> Ciphertext;       // "enc_p"
  std::vector<uint8_t> IV;               // "enc_iv"
  std::optional<MediaRetryError> Error;  // present when the answer is an error
  base::Time Timestamp{};                // "t"
  std::string MessageID;                 // "id"
  types::JID ChatID;                     // "jid"
  types::JID SenderID;                   // "participant" in a group, zero otherwise
  bool FromMe = false;                   // "from_me"
};

}  // namespace corvimbel::events
