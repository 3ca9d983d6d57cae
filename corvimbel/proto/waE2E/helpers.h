// What the client library reads and builds on top of the generated end-to-end schema:
// the accessor views through which the media download and the message-secret
// decryption read records, the media type (key-derivation info) of a downloadable
// record, and the text, document and own-device messages that sending builds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/error.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace corvimbel::proto::waE2E {

// A record that points to an encrypted file on the media servers. Any message type that
// declares the four fields directPath (string) and mediaKey, fileSHA256 and
// fileEncSHA256 (bytes) qualifies: ImageMessage, DocumentMessage, HistorySyncNotification,
// ExternalBlobReference and the others. Each accessor gives the field, or the empty
// value when the field is unset or the view holds no message.
class Downloadable {
 public:
  Downloadable() = default;  // the absent record
  // True when the message's type offers the four fields.
  static bool Offers(const google::protobuf::Descriptor* d);
  // A view of m; the absent record when m is null. Returns false (leaving *out alone)
  // when m's type does not offer the four fields.
  static bool From(const google::protobuf::Message* m, Downloadable* out);

  const google::protobuf::Message* message() const { return m_; }
  std::string GetDirectPath() const;
  std::string GetMediaKey() const;
  std::string GetFileSHA256() const;
  std::string GetFileEncSHA256() const;

 private:
  const google::protobuf::Message* m_ = nullptr;
};

// A record that carries an AES-GCM nonce and ciphertext (encIV, encPayload bytes):
// MessageSecretMessage, SecretEncryptedMessage, EncReactionMessage, PollEncValue and
// the others. Same rules as Downloadable.
class EncryptedSecret {
 public:
  EncryptedSecret() = default;
  static bool Offers(const google::protobuf::Descriptor* d);
  static bool From(const google::protobuf::Message* m, EncryptedSecret* out);

  const google::protobuf::Message* message() const { return m_; }
  std::string GetEncIV() const;
  std::string GetEncPayload() const;

 private:
  const google::protobuf::Message* m_ = nullptr;
};

// The media type (the info text of the media-key expansion) for a record's short
// schema name: "WhatsApp Image Keys" for ImageMessage, StickerMessage and
// StickerMetadata, "WhatsApp Audio Keys", "WhatsApp Video Keys", "WhatsApp Document
// Keys", "WhatsApp Sticker Pack Keys", "WhatsApp History Keys" (HistorySyncNotification)
// and "WhatsApp App State Keys" (ExternalBlobReference); empty for any other name.
std::string_view MediaTypeForSchemaName(std::string_view short_name);
// The same for a message, by its type's short name.
std::string_view GetMediaType(const google::protobuf::Message& m);

// Reads an enum value from one JSON value, for any enum of the message schemas: a JSON
// string must hold a name that the enum lists ("invalid value for enum <full name>:
// <name>" otherwise); any other value must be a 32-bit integer and is taken as the
// number, also one that the enum does not list ("invalid input for enum <full name>:
// <input>" otherwise).
base::Result<int> UnmarshalEnumJSON(const google::protobuf::EnumDescriptor* e, std::string_view json);

// A text message: conversation set to the text, nothing else.
WAWebProtobufsE2E::Message BuildTextMessage(std::string text);

// What an upload of the file gave back.
struct UploadedFile {
  std::string URL;
  std::string directPath;
  std::string mediaKey;
  std::string fileEncSHA256;
  std::string fileSHA256;
  uint64_t fileLength = 0;
};

// A document message: documentMessage with the upload's fields, the MIME type, the file's
// base name as both fileName and title, and the caption only when it is not empty.
WAWebProtobufsE2E::Message BuildDocumentMessage(const UploadedFile& upload, std::string mimetype, std::string base_name,
                                                std::string caption);

// The copy of an outgoing one-to-one message for the sender's own other devices:
// deviceSentMessage {destinationJID, message} plus the message's messageContextInfo, when
// it has one, at the top level.
WAWebProtobufsE2E::Message BuildOwnDeviceCopy(const WAWebProtobufsE2E::Message& msg, std::string destination_jid);

}  // namespace corvimbel::proto::waE2E
