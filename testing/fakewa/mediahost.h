// The fake network's media host: HTTPS on 127.0.0.1 with a test CA's certificate. It
// takes media uploads as WhatsApp's media hosts do (POST /mms/<type>/<token>?auth=..
// &token=..), checks each request's form and headers, keeps the body, and answers
// the JSON of a stored object; it serves stored objects on their direct path and
// takes deletions. Failures are scriptable. The chat server's "media_conn" query is
// answered with this host and its current auth token (ServeMediaConn).
//
// VerifyMedia checks an uploaded body against the file it should hold, deriving the
// media keys from the media key itself: what a recipient's phone would do.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testing/fakewa/test_ca.h"
#include "testing/fakewa/wa.h"

namespace velqor::testing::fakewa {

struct MediaHostOptions {
  int Port = 0;              // 0: any free port
  std::optional<TestCA> CA;  // the certificate to serve; a fresh test CA when unset
  std::string Auth = "media-auth-1";
  // What every request must carry as "Origin" ("Referer" is this followed by "/").
  std::string Origin = "https://web.whatsapp.com";
};

// One request the host took (checked or refused).
struct MediaRequest {
  std::string Method;
  std::string Target;  // path and raw query as sent
  std::string MMSType, Token, Auth;
  std::string Body;
  std::string DirectPath, Handle, ObjectID;  // what an accepted upload was answered with
  int Status = 0;                            // what the host answered
  std::string Refusal;                       // why a check failed ("" when none did)
};

// What the message that points at a medium claims about it.
struct MediaClaims {
  std::string MediaKey;       // 32 bytes
  std::string FileEncSHA256;  // 32 bytes
  std::string FileSHA256;     // 32 bytes
  uint64_t FileLength = 0;
};

// Checks an encrypted body against its claims and the plaintext file: the body's
// hash and length, its MAC under the keys the media key expands to for the media type,
// and that it decrypts (with sound PKCS#7 padding) to exactly the file. The text of a
// failure names the first check that failed.
base::Status VerifyMedia(std::string_view body, const std::string& media_type, const MediaClaims& claims,
                         std::string_view plaintext);

// A file encrypted as a sender encrypts a medium of the type (under a fresh random media
// key), and what a message pointing at it claims.
struct EncryptedMedia {
  std::string Body;
  MediaClaims Claims;
};
base::Result<EncryptedMedia> EncryptMedia(std::string_view plaintext, const std::string& media_type);

// The "media_conn" answer's values; Hosts empty means this host alone.
struct MediaConnAnswer {
  int64_t TTL = 300;
  int64_t AuthTTL = 21600;
  int64_t MaxBuckets = 12;
  std::vector<std::string> Hosts;
};

class MediaHost {
 public:
  static base::Result<std::unique_ptr<MediaHost>> Start(MediaHostOptions opts = {});
  ~MediaHost();
  MediaHost(const MediaHost&) = delete;
  MediaHost& operator=(const MediaHost&) = delete;

  // "127.0.0.1:<port>" ("localhost:<port>" on Windows): the hostname the media
  // connection names.
  std::string Host() const;
  int Port() const;
  const TestCA& CA() const;

  // Answers the chat server's media_conn queries with this host and the current auth.
  void ServeMediaConn(WAServer& server, MediaConnAnswer answer = {});
  void SetMediaConnAnswer(MediaConnAnswer answer);
  size_t MediaConnQueries() const;

  // The auth token the host accepts from now on (others get 401), also the one the
  // next media_conn answer gives.
  void SetAuth(std::string auth);
  // The next n uploads are answered with this status and an empty JSON object.
  void FailUploads(int status, size_t n = 1);
  // Leave "url" or "direct_path" out of the answers of accepted uploads.
  void OmitFromAnswer(bool url, bool direct_path);
  // While on, uploads get no answer at all (a host that took the request and hangs);
  // turning it off, or stopping the host, lets them go on.
  void StallUploads(bool on);

  // The next downloads are answered with these statuses in turn (and the
  // "Retry-After" header when given) before stored objects are served again.
  void FailDownloads(std::vector<int> statuses, std::string retry_after = "");
  // Stores a body under a direct path, as if it had been uploaded.
  void Put(const std::string& direct_path, std::string body);

  // Every request in order, and the accepted uploads' bodies by direct path.
  std::vector<MediaRequest> Requests() const;
  std::vector<MediaRequest> Uploads() const;  // accepted uploads only
  std::optional<std::string> Body(const std::string& direct_path) const;
  // VerifyMedia of the body stored under the direct path.
  base::Status Verify(const std::string& direct_path, const std::string& media_type, const MediaClaims& claims,
                      std::string_view plaintext) const;

  struct Impl;

 private:
  explicit MediaHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velqor::testing::fakewa
