// Pieces of media transfer shared by upload, deletion, download and their tests: the
// media-key expansion, the MMS type of a media type, the streaming sidecar and the
// query encoding of the media hosts.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/httpclient.h"
#include "corvimbel/client/client.h"

namespace corvimbel {

// The four keys that a media key expands to for one media type.
struct MediaKeys {
  std::string IV;         // 16 bytes
  std::string CipherKey;  // 32 bytes, AES-256-CBC
  std::string MACKey;     // 32 bytes, HMAC-SHA256
  std::string RefKey;     // 32 bytes
};
MediaKeys getMediaKeys(std::string_view media_key, const MediaType& type);

// The path segment of a media type on the media hosts; "" for an unknown type.
std::string mediaTypeToMMSType(const MediaType& type);

// The first 10 bytes of HMAC-SHA256(mac_key, iv followed by data): the MAC that
// follows the ciphertext of a medium.
std::string mediaMAC(std::string_view mac_key, std::string_view iv, std::string_view data);

// 10 bytes per 64 KiB window of the encrypted body (ciphertext and MAC), each the
// truncated HMAC of the window and the 16 bytes before it (the IV for the first).
std::string makeStreamingSidecar(std::string_view iv, std::string_view mac_key, std::string_view body);
inline constexpr size_t SidecarChunkSize = 65536;

// A URL query with the keys in sorted order and the values escaped as form values.
std::string encodeMediaQuery(std::vector<std::pair<std::string, std::string>> values);

// The host to dial: the override (when set) replaces the host the server named; an
// override without a port keeps the named host's port.
std::string mediaHostFor(const std::string& named, const std::string& override_host);

// The HTTP settings of every request to a media host: the client's trusted roots,
// proxy, connect time-out and low-speed limit, and no header that curl would add by
// itself.
base::HTTPOptions mediaHTTPOptions(const ClientOptions& opts);

// The media type of a message by its type's name ("" for none): images, audio,
// video, documents, stickers, sticker packs, history-sync notifications and app-state
// blob references.
MediaType GetMediaType(const google::protobuf::Message& msg);

struct MediaConnHost {
  std::string Hostname;
};
// The media hosts and their auth token, reused until its time-to-live runs out.
struct MediaConn {
  std::string Auth;
  int64_t AuthTTL = 0;
  int64_t TTL = 0;
  int64_t MaxBuckets = 0;
  base::Time FetchedAt{};
  std::vector<MediaConnHost> Hosts;
};

}  // namespace corvimbel
