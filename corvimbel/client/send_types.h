// The value types of sending and of media transfers: the options, timings and outcome
// of one send, the server's refusal, the media kinds and what an upload leaves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "corvimbel/binary/node.h"
#include "corvimbel/client/clock.h"
#include "corvimbel/types/jid.h"
#include "corvimbel/types/message.h"

namespace corvimbel {

// Options of one SendMessage call.
struct SendOptions {
  std::string MessageID;        // empty: a fresh id from GenerateMessageID
  types::JID InlineBot;         // a bot invoked inline in a one-to-one chat; empty server: none
  bool PeerCategory = false;    // a peer message to the own devices; allows a device part
  base::Duration AckTimeout{};  // 0: 75 s; negative: no limit
  std::string NewsletterMediaID;
  std::optional<types::MsgMetaInfo> MetaInfo;
  std::optional<std::vector<binary::Node>> ExtraNodes;
  bool CheckGroupPermission = false;
};

// How long each step of a send took; zero for steps not taken.
struct SendTimings {
  base::Duration LIDLookup{}, LockWait{}, Marshal{}, Participants{}, Devices{}, GroupEncrypt{}, DeviceEncrypt{},
      NodeSend{}, AckWait{}, Retry{};
};

// The result of SendMessage, also returned beside an error.
struct SendOutcome {
  base::Time AckTime{};
  std::string MessageID;
  int64_t ServerMessageID = 0;
  SendTimings Timings;
  types::JID SenderJID;
  types::JID DestinationJID;
};

// The server refused a stanza ("server returned error <code>"): the code and the
// outcome filled from its answer, reached with err.As<ServerSendError>().
struct ServerSendError {
  int64_t Code = 0;
  SendOutcome Outcome;
};
// The ids of Messenger mode: Unix milliseconds shifted left by 22 bits over 22 random bits.
int64_t GenerateFacebookMessageID(const Clock& clock);
int64_t GenerateFacebookMessageID();

// The kind of a medium, which is also the HKDF info text of its keys.
using MediaType = std::string;
inline const MediaType MediaImage = "WhatsApp Image Keys";
inline const MediaType MediaAudio = "WhatsApp Audio Keys";
inline const MediaType MediaVideo = "WhatsApp Video Keys";
inline const MediaType MediaDocument = "WhatsApp Document Keys";
inline const MediaType MediaHistory = "WhatsApp History Keys";
inline const MediaType MediaAppState = "WhatsApp App State Keys";
inline const MediaType MediaStickerPack = "WhatsApp Sticker Pack Keys";
inline const MediaType MediaLinkThumbnail = "WhatsApp Link Thumbnail Keys";

// What an upload leaves for the message that refers to the medium.
struct UploadResponse {
  std::string URL;
  std::string DirectPath;
  std::string Handle;
  std::string ObjectID;
  std::string MediaKey;       // 32 bytes
  std::string FileEncSHA256;  // 32 bytes
  std::string FileSHA256;     // 32 bytes
  uint64_t FileLength = 0;
  std::string StreamingSidecar;
};

// Media download: a media host's answer other than 200. Two of them count as the
// same error when their status codes are equal (IsDownloadHTTPError).
struct DownloadHTTPError {
  int StatusCode = 0;
  std::string RetryAfter;  // the answer's "Retry-After" header, "" when absent
};
bool IsDownloadHTTPError(const base::Error& err, int status);
// A message whose type carries no known media ("unknown media type").
extern const base::Error ErrUnknownMediaType;

}  // namespace corvimbel
