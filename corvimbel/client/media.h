// Media transfer: the Media type that uploads, deletes and downloads media over the
// media connection it caches, and the pieces shared with its tests: the media-key
// expansion, the MMS type of a media type, the streaming sidecar and the query
// encoding of the media hosts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "base/mutex.h"
#include "corvimbel/client/client.h"
#include "corvimbel/client/clock.h"
#include "corvimbel/client/options.h"
#include "corvimbel/log/log.h"
#include "corvimbel/store/device.h"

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

// The media of one client: the media connection (hosts and auth token) asked of the
// server and reused until its time-to-live runs out, upload and deletion of media, and
// download with its retries over the hosts. The client owns one and hands it what it
// needs through Deps.
class Media {
 public:
  struct Deps {
    std::shared_ptr<store::Device> store;
    std::shared_ptr<corvimbel::Clock> clock;
    log::LoggerPtr log;
    // The client's options, read when used.
    const ClientOptions* opts = nullptr;
    std::function<base::Result<binary::Node>(const base::Context&, IqRequest)> send_iq;
  };

  explicit Media(Deps deps);
  Media(const Media&) = delete;
  Media& operator=(const Media&) = delete;

  // The client's media operations (client.h says what each does).
  base::Result<UploadResponse> Upload(const base::Context& ctx, std::string_view plaintext, const MediaType& type);
  base::Status DeleteMedia(const base::Context& ctx, const MediaType& type, const std::string& direct_path,
                           const std::string& handle, std::string_view enc_sha256);
  base::Result<std::string> Download(const base::Context& ctx, const google::protobuf::Message& msg);
  base::Result<std::string> DownloadMediaWithPath(const base::Context& ctx, const std::string& direct_path,
                                                  std::string_view enc_sha256, bool missing_hash_ok,
                                                  std::string_view file_sha256, std::string_view media_key,
                                                  const MediaType& type, std::string mms_type);
  // The cached media connection, asked anew when it expired or force is set.
  base::Result<MediaConn> refreshMediaConn(const base::Context& ctx, bool force) EXCLUDES(media_conn_lock_);

 private:
  base::Result<MediaConn> queryMediaConn(const base::Context& ctx);
  base::Status rawUpload(const base::Context& ctx, std::string_view body, uint64_t length, std::string_view enc_sha256,
                         const MediaType& type, bool newsletter, UploadResponse& resp);
  // One request to a media host with the client's media HTTP settings: the status
  // and the body of the answer. A 401 or 403 fetches the media connection anew and
  // tries once more with its auth and host.
  base::Result<std::pair<int, std::string>> doMediaRequest(
      const base::Context& ctx, const std::string& method,
      const std::function<base::Result<std::string>(const MediaConn&)>& make_url, std::string_view body,
      const std::vector<std::pair<std::string, std::string>>& extra_headers);
  base::Result<std::string> downloadAndDecrypt(const base::Context& ctx, const std::string& url,
                                               std::string_view media_key, const MediaType& type,
                                               std::string_view enc_sha256, std::string_view file_sha256);
  // The body, split into ciphertext and MAC when the encrypted-body hash is given.
  base::Result<std::pair<std::string, std::string>> downloadPossiblyEncryptedMediaWithRetries(
      const base::Context& ctx, const std::string& url, std::string_view enc_sha256);
  base::Result<std::string> downloadMedia(const base::Context& ctx, const std::string& url);

  Deps deps_;
  // The names the media code has always used for what the client hands it.
  const std::shared_ptr<store::Device>& store_;
  const ClientOptions& opts_;
  const std::shared_ptr<corvimbel::Clock>& clock_;
  const log::LoggerPtr& log_;

  // Held over the query, so that media operations arriving meanwhile wait for its
  // answer and reuse it instead of asking again.
  base::Mutex media_conn_lock_;
  std::optional<MediaConn> media_conn_cache_ GUARDED_BY(media_conn_lock_);
};

}  // namespace corvimbel
