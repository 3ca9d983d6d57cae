// Records of users, contacts, chats, privacy settings, calls, passkey pairing and
// sticker media, as the account queries and the device store return them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "corvimbel/types/jid.h"
#include "corvimbel/types/kind.h"
#include "corvimbel/types/message.h"

namespace corvimbel::types {

using Bytes = std::vector<uint8_t>;

// One answer to the question whether a phone number is on WhatsApp.
struct IsOnWhatsAppResponse {
  std::string Query;  // the number as it was asked
  types::JID JID;     // the account's JID
  bool IsIn = false;
  types::JID PhoneNumber;
  std::optional<types::VerifiedName> VerifiedName;
};

struct UserInfo {
  std::optional<types::VerifiedName> VerifiedName;
  std::string Status;  // the user's about text
  std::string PictureID;
  std::vector<JID> Devices;
  JID LID;
};

// Returned by the contact store.
struct ContactInfo {
  bool Found = false;
  std::string FirstName;
  std::string FullName;
  std::string PushName;
  std::string BusinessName;
  std::string RedactedPhone;
  bool operator==(const ContactInfo&) const = default;
};

// Returned by the chat settings store.
struct LocalChatSettings {
  bool Found = false;
  base::Time MutedUntil{};
  bool Pinned = false;
  bool Archived = false;
  bool operator==(const LocalChatSettings&) const = default;
};

// JSON keys "url", "id", "type", "direct_path", "hash" (standard Base64 with padding).
struct ProfilePictureInfo {
  std::string URL;
  std::string ID;
  std::string Type;
  std::string DirectPath;
  Bytes Hash;
  bool operator==(const ProfilePictureInfo&) const = default;
};

// A category's "value" text of the privacy query, as received.
using PrivacySetting = TextKind<struct PrivacySettingTag>;

// One setting per category of the privacy query, in the query's order.
struct PrivacySettings {
  PrivacySetting GroupAdd;      // "groupadd"
  PrivacySetting LastSeen;      // "last"
  PrivacySetting Status;        // "status"
  PrivacySetting Profile;       // "profile"
  PrivacySetting ReadReceipts;  // "readreceipts"
  PrivacySetting CallAdd;       // "calladd"
  PrivacySetting Online;        // "online"
  PrivacySetting Messages;      // "messages"
  PrivacySetting Defense;       // "defense"
  PrivacySetting Stickers;      // "stickers"
  bool operator==(const PrivacySettings&) const = default;
};

// "whitelist" and "blacklist" are the values acted on.
using StatusPrivacyType = TextKind<struct StatusPrivacyTypeTag>;
inline const StatusPrivacyType StatusPrivacyTypeWhitelist{"whitelist"};
inline const StatusPrivacyType StatusPrivacyTypeBlacklist{"blacklist"};

struct StatusPrivacy {
  StatusPrivacyType Type;
  std::vector<JID> List;
  bool IsDefault = false;
};

// From the attributes of a call stanza.
struct BasicCallMeta {
  JID From;                // "from"
  base::Time Timestamp{};  // "t"
  JID CallCreator;         // "call-creator"
  JID CallCreatorAlt;      // "caller_pn" for a LID creator, else "caller_lid"
  std::string CallID;      // "call-id"
  JID GroupJID;            // "group-jid"; zero for one-to-one calls
};

// The other party of a call ("platform" and "version" of offer, accept, preaccept and
// transport children).
struct CallRemoteMeta {
  std::string RemotePlatform;
  std::string RemoteVersion;
};

// Passkey pairing, decoded from JSON; bytes are URL-safe Base64 without padding there.
struct AllowedCredential {
  Bytes ID;                             // "id"
  std::string Type;                     // "type"
  std::vector<std::string> Transports;  // "transports"
};

struct WebAuthnPublicKey {
  Bytes Challenge;                                  // "challenge"
  int64_t Timeout = 0;                              // "timeout"
  std::string RelyingPartID;                        // "rpId"
  std::vector<AllowedCredential> AllowCredentials;  // "allowCredentials"
  std::string UserVerification;                     // "userVerification"
  std::map<std::string, std::string> Extensions;    // "extensions": each value kept as its JSON text
};

// One sticker of a sticker pack (JSON keys in comments; bytes in standard Base64). The
// media layer treats it as image media.
struct StickerPackItem {
  Bytes MediaKey;                   // "media-key"
  Bytes EncFileHash;                // "enc-file-hash"
  Bytes FileHash;                   // "file-hash"
  std::string DirectPath;           // "direct-path"
  std::string URL;                  // "url"
  int64_t FileSize = 0;             // "file-size"
  std::string MimeType;             // "mimetype"
  int Height = 0;                   // "height"
  int Width = 0;                    // "width"
  std::vector<std::string> Emojis;  // "emojis"
  std::string AccessibilityText;    // "accessibility-text"
  std::string Handle;               // "handle"
  Bytes StickerHashWithoutMeta;     // "sticker-hash-without-meta"
  std::string PreviewWebpID;        // "preview-webp-id"
};

}  // namespace corvimbel::types
