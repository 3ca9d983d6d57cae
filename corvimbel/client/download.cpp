// Media download: fetches a medium from the media hosts in the server's order,
// retries network failures and overloaded hosts with growing waits, checks the
// body's hash and MAC, and decrypts it.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <openssl/crypto.h>

#include <charconv>
#include <map>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/httpdate.h"
#include "corvimbel/client/media.h"
#include "corvimbel/util/cbcutil/cbcutil.h"

namespace corvimbel {

const base::Error ErrUnknownMediaType("unknown media type");

namespace {

const base::Error ErrMediaPlaintextMismatch("hash of media plaintext doesn't match");

// Marks a transport failure (refused, reset, TLS, stalled), which is worth another try.
struct mediaNetworkError {};

// The status and Retry-After travel inside the error, where the retry loop and the host loop read
// them back with As.
base::Error DownloadHTTPErrorOf(int status, std::string retry_after) {
  return base::Error::Typed(DownloadHTTPError{status, std::move(retry_after)},
                            fmt::format("download failed with status code {}", status));
}

// Decides whether the same URL is worth another try: a 503 or a marked transport failure is, while
// a 404 or a hash mismatch is not. Cancellation is tested first so that it wins even when the
// error also carries a retryable mark.
bool ShouldRetryMediaDownload(const base::Error& err) {
  if (err.Is(base::ErrCanceled)) return false;
  if (err.As<mediaNetworkError>()) return true;
  if (err.What().starts_with("stream error:")) return true;
  for (int s : {429, 502, 503, 504}) {
    if (IsDownloadHTTPError(err, s)) return true;
  }
  return false;
}

// A bytes or text field of the message by its schema name; "" when it has none.
std::string FieldOf(const google::protobuf::Message& msg, const char* name) {
  const auto* f = msg.GetDescriptor()->FindFieldByName(name);
  // Protobuf reflection treats GetString on a repeated or non-string field as a fatal error, so
  // the field's kind is checked before the call.
  if (!f || f->is_repeated() || f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING) return "";
  return msg.GetReflection()->GetString(msg, f);
}

}  // namespace

bool IsDownloadHTTPError(const base::Error& err, int status) {
  const auto* e = err.As<DownloadHTTPError>();
  return e && e->StatusCode == status;
}

// Looks the type up by the message's schema name. An unlisted message gives an empty type, which
// Download turns into ErrUnknownMediaType.
MediaType GetMediaType(const google::protobuf::Message& msg) {
  static const std::map<std::string, MediaType> table = {
      {"ImageMessage", MediaImage},
      {"AudioMessage", MediaAudio},
      {"VideoMessage", MediaVideo},
      {"DocumentMessage", MediaDocument},
      {"StickerMessage", MediaImage},
      {"StickerMetadata", MediaImage},
      {"StickerPackMessage", MediaStickerPack},
      {"HistorySyncNotification", MediaHistory},
      {"ExternalBlobReference", MediaAppState},
  };
  auto it = table.find(msg.GetDescriptor()->name());
  return it == table.end() ? "" : it->second;
}

// Reads the fields through reflection, so one function serves every message type in the table. The
// false passed on means that a message without a plaintext hash is refused.
base::Result<std::string> Media::Download(const base::Context& ctx, const google::protobuf::Message& msg) {
  MediaType type = GetMediaType(msg);
  if (type.empty()) {
    return base::Fail(base::Error("unknown media type " + msg.GetDescriptor()->name(), ErrUnknownMediaType));
  }
  std::string path = FieldOf(msg, "directPath");
  if (path.empty()) return base::Fail("no url present");
  std::string enc = FieldOf(msg, "fileEncSHA256");
  // Without the body's hash the medium is fetched as it is, unencrypted.
  std::string key = enc.empty() ? "" : FieldOf(msg, "mediaKey");
  return DownloadMediaWithPath(ctx, path, enc, false, FieldOf(msg, "fileSHA256"), key, type, mediaTypeToMMSType(type));
}

// Tries the hosts in order and returns the first medium that passes its checks. Each host gets the
// full retry loop of downloadPossiblyEncryptedMediaWithRetries before the next one has its turn.
base::Result<std::string> Media::DownloadMediaWithPath(const base::Context& ctx, const std::string& direct_path,
                                                       std::string_view enc_sha256, bool missing_hash_ok,
                                                       std::string_view file_sha256, std::string_view media_key,
                                                       const MediaType& type, std::string mms_type) {
  // A medium without its plaintext hash then fails the check instead of passing
  // unchecked.
  static const std::string zeros(32, '\0');
  if (!missing_hash_ok && file_sha256.empty()) file_sha256 = zeros;
  // The path is appended directly to the host name; without the leading slash its first characters
  // would become part of the host.
  if (!direct_path.starts_with("/")) {
    return base::Fail("media download path does not start with slash: " + direct_path);
  }
  auto conn = refreshMediaConn(ctx, false);
  if (!conn)
    return base::Fail(base::Error("failed to refresh media connections: " + conn.error().What(), conn.error()));
  if (mms_type.empty()) mms_type = mediaTypeToMMSType(type);
  if (conn->Hosts.empty()) return base::Fail("failed to download media: the media connection lists no host");
  for (size_t i = 0; i < conn->Hosts.size(); i++) {
    std::string url = "https://" + mediaHostFor(conn->Hosts[i].Hostname, opts_.MediaHostOverride);
    url += direct_path;
    // The parameters are joined with "&", so direct_path is expected to bring its own query part.
    url += "&hash=";
    url += base::Base64URLEncode(enc_sha256, true);
    url += "&mms-type=";
    url += mms_type;
    url += "&__wa-mms=";
    auto r = downloadAndDecrypt(ctx, url, media_key, type, enc_sha256, file_sha256);
    if (r) return r;
    const base::Error& err = r.error();
    // Answers that another host would give just the same.
    if (err.Is(ErrMediaPlaintextMismatch) || IsDownloadHTTPError(err, 403) || IsDownloadHTTPError(err, 404) ||
        IsDownloadHTTPError(err, 410) || err.Is(base::ErrCanceled)) {
      return r;
    }
    // With three hosts, failures at i = 0 and 1 move on, and the one at i = 2 is returned with the
    // last host's error as its cause.
    if (i + 1 < conn->Hosts.size()) {
      log_->Warnf("Failed to download media: {}, trying with next host...", err.What());
      continue;
    }
    return base::Fail(base::Error("failed to download media from last host: " + err.What(), err));
  }
  return base::Fail("failed to download media: no host was tried");  // not reached
}

// Checks in layers: the retry helper has already compared the ciphertext hash, then come the MAC,
// decryption and the plaintext hash. Nothing is returned unless every check that applies has
// passed.
base::Result<std::string> Media::downloadAndDecrypt(const base::Context& ctx, const std::string& url,
                                                    std::string_view media_key, const MediaType& type,
                                                    std::string_view enc_sha256, std::string_view file_sha256) {
  MediaKeys keys = getMediaKeys(media_key, type);
  auto r = downloadPossiblyEncryptedMediaWithRetries(ctx, url, enc_sha256);
  if (!r) return base::Fail(r.error());
  auto& [data, mac] = *r;
  // Any one of the three marks the medium as encrypted. A key without a ciphertext hash would end
  // in the MAC error, since no MAC is split off in that case; this is why Download clears the key
  // when the hash is absent.
  if (!media_key.empty() || !enc_sha256.empty() || !mac.empty()) {
    std::string want = mediaMAC(keys.MACKey, keys.IV, data);
    // The lengths must be compared first because CRYPTO_memcmp reads want.size() bytes from both
    // sides. It takes the same time wherever the bytes differ.
    if (mac.size() != want.size() || CRYPTO_memcmp(want.data(), mac.data(), want.size()) != 0) {
      return base::Fail("invalid media hmac");
    }
    // Decryption comes after the MAC check, so altered ciphertext is rejected before it is
    // processed.
    auto plain = util::cbcutil::Decrypt(keys.CipherKey, keys.IV, data);
    if (!plain) return base::Fail(base::Error("failed to decrypt file: " + plain.error().What(), plain.error()));
    if (file_sha256.size() != 32 || base::Sha256(*plain) != file_sha256) return base::Fail(ErrMediaPlaintextMismatch);
    return std::move(*plain);
  }
  // An empty hash gets here only when the caller set missing_hash_ok, since it is otherwise
  // replaced by zeros; the body is then returned unchecked.
  if (!file_sha256.empty() && (file_sha256.size() != 32 || base::Sha256(data) != file_sha256)) {
    return base::Fail("hash of unencrypted media doesn't match");
  }
  return std::move(data);
}

// Returns the body and its MAC, with an empty MAC for unencrypted media. It makes at most five
// attempts, and without a Retry-After the waits are 1, 2, 3 and 4 seconds, 10 in total.
base::Result<std::pair<std::string, std::string>> Media::downloadPossiblyEncryptedMediaWithRetries(
    const base::Context& ctx, const std::string& url, std::string_view enc_sha256) {
  for (int attempt = 1;; attempt++) {
    base::Result<std::pair<std::string, std::string>> r;
    if (!enc_sha256.empty()) {
      if (enc_sha256.size() != 32) {
        // Returned directly, before any request, because no download could match a hash of the
        // wrong length.
        return base::Fail(fmt::format("invalid checksum length: expected 32, got {}", enc_sha256.size()));
      }
      auto body = downloadMedia(ctx, url);
      if (!body) {
        r = base::Fail(body.error());
      } else if (body->size() <= 10) {
        // The last 10 bytes are the MAC, so a usable body needs at least one byte more. This error
        // and the hash mismatch below aren't retryable and end the loop.
        r = base::Fail("file too short");
      } else if (base::Sha256(*body) != enc_sha256) {
        r = base::Fail("hash of media ciphertext doesn't match");
      } else {
        // The hash above covers ciphertext and MAC together, so the split has to come after it. A
        // body of 1034 bytes becomes 1024 bytes of ciphertext and a 10-byte MAC, which is copied
        // out before the resize cuts it off.
        std::string mac = body->substr(body->size() - 10);
        body->resize(body->size() - 10);
        r = std::pair<std::string, std::string>{std::move(*body), std::move(mac)};
      }
    } else {
      auto body = downloadMedia(ctx, url);
      if (body) {
        r = std::pair<std::string, std::string>{std::move(*body), ""};
      } else {
        r = base::Fail(body.error());
      }
    }
    // The fifth failure is returned at once, without a wait that no attempt would follow.
    if (r || attempt == 5 || !ShouldRetryMediaDownload(r.error())) return r;
    base::Duration wait = std::chrono::seconds(attempt);
    // The server's own Retry-After, either an HTTP date or a number of seconds, replaces the
    // growing wait.
    if (const auto* he = r.error().As<DownloadHTTPError>(); he && !he->RetryAfter.empty()) {
      base::Time at;
      int64_t secs = 0;
      auto [p, ec] = std::from_chars(he->RetryAfter.data(), he->RetryAfter.data() + he->RetryAfter.size(), secs);
      if (base::ParseHTTPDate(he->RetryAfter, at)) {
        // A date is turned into a duration by the injected clock, the same one that runs the timer
        // below.
        wait = at - clock_->Now();
      } else if (ec == std::errc() && p == he->RetryAfter.data() + he->RetryAfter.size()) {
        // Used only if the whole text was a number: "120" waits 120 seconds, while "120s" leaves
        // the attempt's own wait in place.
        wait = std::chrono::seconds(secs);
      }
    }
    log_->Warnf("Failed to download media due to network error: {}, retrying in {}...", r.error().What(),
                base::FormatDuration(wait));
    auto [timer, cancel] = clock_->After(ctx, wait);
    timer.WaitDone();
    cancel();
    // Cancellation is checked after the wait, so a caller who gave up meanwhile doesn't cause
    // another request.
    if (auto e = ctx.Err()) return base::Fail(e);
  }
}

// Makes a single request and sorts its failures for ShouldRetryMediaDownload: transport errors are
// marked, other statuses become a DownloadHTTPError.
base::Result<std::string> Media::downloadMedia(const base::Context& ctx, const std::string& url) {
  base::HTTPRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"Origin", opts_.Origin}, {"Referer", opts_.Origin + "/"}};
  // A Messenger configuration takes precedence even if its agent is empty, in which case no
  // User-Agent header is added here.
  std::string ua = opts_.MessengerConfig ? opts_.MessengerConfig->UserAgent : opts_.UserAgent;
  if (!ua.empty()) req.headers.push_back({"User-Agent", ua});
  auto res = base::DoHTTP(ctx, req, mediaHTTPOptions(opts_));
  if (!res) {
    // When the context has ended the error stays unmarked; as a mediaNetworkError, an expired
    // deadline could look like a network failure worth retrying.
    if (ctx.Err()) return base::Fail(res.error());
    return base::Fail(base::Error::Typed(mediaNetworkError{}, res.error().What(), res.error()));
  }
  // Only 200 counts as success, so a partial answer such as 206 is an error too.
  if (res->status != 200) return base::Fail(DownloadHTTPErrorOf(res->status, res->Header("Retry-After")));
  return std::move(res->body);
}

}  // namespace corvimbel
