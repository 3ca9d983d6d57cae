// The records that describe a message besides its content: who sent it and where
// (MessageSource), its metadata (MessageInfo), and the text kinds of receipts and chat
// states. The receive path fills them from stanzas; the event records carry them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "corvimbel/types/jid.h"
#include "corvimbel/types/kind.h"

// Schema messages are held by pointer and only declared here, so that users of these
// records do not compile the generated headers.
namespace WAWebProtobufsVnameCert {
class VerifiedNameCertificate;
class VerifiedNameCertificate_Details;
}  // namespace WAWebProtobufsVnameCert

namespace corvimbel::types {

// "pn" or "lid": a group or message in "lid" mode addresses its participants by LID.
using AddressingMode = TextKind<struct AddressingModeTag>;
inline const AddressingMode AddressingModePN{"pn"};
inline const AddressingMode AddressingModeLID{"lid"};

// The raw "edit" attribute of a message stanza; empty for an ordinary message.
using EditAttribute = TextKind<struct EditAttributeTag>;
inline const EditAttribute EditAttributeEmpty{""};

// The kind of a bot's edit; "inner", "last" and "full" are the ones acted on.
using BotEditType = TextKind<struct BotEditTypeTag>;
inline const BotEditType EditTypeInner{"inner"};
inline const BotEditType EditTypeLast{"last"};
inline const BotEditType EditTypeFull{"full"};

// The two identities of one broadcast-list recipient.
struct BroadcastRecipient {
  JID LID;
  JID PN;
  bool operator==(const BroadcastRecipient&) const = default;
};

// Who sent a message and where.
struct MessageSource {
  JID Chat;                              // the group or broadcast list, or the other party of a one-to-one chat
  JID Sender;                            // the sending user and device
  bool IsFromMe = false;                 // sent by the own account
  bool IsGroup = false;                  // the chat is a group or "broadcast"
  types::AddressingMode AddressingMode;  // the stanza's "addressing_mode"
  JID SenderAlt;           // the sender's other identity (phone number of a LID, or LID of a phone number)
  JID RecipientAlt;        // one-to-one messages of the own account: the recipient's other identity
  JID BroadcastListOwner;  // broadcast-list messages: the list owner ("recipient")
  std::vector<BroadcastRecipient> BroadcastRecipients;  // own broadcast-list messages: every recipient

  // A short description for logs: the sender alone when it equals the chat, else
  // "<sender> in <chat>".
  std::string SourceString() const;
};

// Set when a message came wrapped for the own account's other devices.
struct DeviceSentMeta {
  std::string DestinationJID;  // the real recipient, as the wrapper names it
  std::string Phash;           // the participant hash that the wrapper carries
  bool operator==(const DeviceSentMeta&) const = default;
};

// From the "bot" child of a message stanza.
struct MsgBotInfo {
  BotEditType EditType;                // "edit"
  std::string EditTargetID;            // "edit_target_id" (edit types inner, last and full only)
  base::Time EditSenderTimestampMS{};  // "sender_timestamp_ms", Unix milliseconds (same)
  std::string ClientThreadID;          // "client_thread_id"
};

// From the "meta" child of a message stanza.
struct MsgMetaInfo {
  std::string TargetID;                      // "target_id"
  JID TargetSender;                          // "target_sender_jid"
  JID TargetChat;                            // "target_chat_jid"
  std::optional<bool> DeprecatedLIDSession;  // present only when "deprecated_lid_session" is
  std::string ThreadMessageID;               // "thread_msg_id"
  JID ThreadMessageSenderJID;                // "thread_msg_sender_jid"
};

// A sender's verified business name.
struct VerifiedName {
  std::shared_ptr<const WAWebProtobufsVnameCert::VerifiedNameCertificate> Certificate;
  std::shared_ptr<const WAWebProtobufsVnameCert::VerifiedNameCertificate_Details> Details;
  std::string VerifiedLevel;
  int64_t Version = 0;
  int64_t HostStorage = 0;
  int64_t ActualActors = 0;
  base::Time PrivacyModeTS{};
};

// Everything known about one message besides its content. The source's fields are
// reachable directly (info.Chat); the whole source is the base (const MessageSource&).
struct MessageInfo : MessageSource {
  std::string ID;          // "id"
  int64_t ServerID = 0;    // "server_id", 0 when absent
  std::string Type;        // "type"
  std::string PushName;    // the sender's display name ("notify")
  base::Time Timestamp{};  // "t", Unix seconds
  std::string Category;    // "category"
  bool Multicast = false;  // the stanza has a "multicast" child
  std::string MediaType;   // "mediatype" of a child of the stanza
  EditAttribute Edit;      // "edit"
  types::MsgBotInfo MsgBotInfo;
  types::MsgMetaInfo MsgMetaInfo;
  bool IsNewsletterStatus = false;                      // an unencrypted message whose sender is on "newsletter"
  std::optional<types::VerifiedName> VerifiedName;      // from a "verified_name" child
  std::optional<types::DeviceSentMeta> DeviceSentMeta;  // the message came wrapped for the own devices
};

// The kind of a receipt: the receipt stanza's "type"; empty means delivered.
using ReceiptType = TextKind<struct ReceiptTypeTag>;
inline const ReceiptType ReceiptTypeDelivered{""};
inline const ReceiptType ReceiptTypeRead{"read"};
inline const ReceiptType ReceiptTypeReadSelf{"read-self"};
inline const ReceiptType ReceiptTypePlayed{"played"};
inline const ReceiptType ReceiptTypeRetry{"retry"};
inline const ReceiptType ReceiptTypeSender{"sender"};
inline const ReceiptType ReceiptTypeInactive{"inactive"};
inline const ReceiptType ReceiptTypePeerMsg{"peer_msg"};
inline const ReceiptType ReceiptTypeHistorySync{"hist_sync"};

// The debug text of a receipt kind: "types.ReceiptTypeRead" and so on for the four
// common kinds, otherwise types.ReceiptType("<value>") with the value quoted.
std::string GoString(const ReceiptType& t);

// The chat state: "composing" or "paused".
using ChatPresence = TextKind<struct ChatPresenceTag>;
inline const ChatPresence ChatPresenceComposing{"composing"};
inline const ChatPresence ChatPresencePaused{"paused"};

// The chat state's "media" attribute; empty when absent.
using ChatPresenceMedia = TextKind<struct ChatPresenceMediaTag>;

}  // namespace corvimbel::types
