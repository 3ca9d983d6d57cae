// Media encryption, upload and deletion: a file is encrypted with a fresh random
// media key (AES-256-CBC, then a truncated HMAC-SHA256) and the ciphertext is posted
// to a media host over HTTPS; the message that refers to it carries the key and the
// hashes.
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/httpclient.h"
#include "base/json.h"
#include "corvimbel/client/media.h"
#include "corvimbel/util/cbcutil/cbcutil.h"
#include "corvimbel/util/hkdfutil/hkdfutil.h"

namespace corvimbel {

namespace {

const std::map<MediaType, std::string>& MMSTypes() {
  static const std::map<MediaType, std::string> table = {
      {MediaImage, "image"},
      {MediaAudio, "audio"},
      {MediaVideo, "video"},
      {MediaDocument, "document"},
      {MediaHistory, "md-msg-hist"},
      {MediaAppState, "md-app-state"},
      {MediaStickerPack, "sticker-pack"},
      {MediaLinkThumbnail, "thumbnail-link"},
  };
  return table;
}

// Go's form-value escaping: as a URL query component, with a blank as "+".
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == ' ') {
      out += '+';
    } else {
      out += base::URLEscape(std::string_view(&ch, 1));
    }
  }
  return out;
}

}  // namespace

MediaKeys getMediaKeys(std::string_view media_key, const MediaType& type) {
  std::string expanded = util::hkdfutil::SHA256(media_key, "", type, 112);
  return MediaKeys{expanded.substr(0, 16), expanded.substr(16, 32), expanded.substr(48, 32), expanded.substr(80, 32)};
}

std::string mediaTypeToMMSType(const MediaType& type) {
  auto it = MMSTypes().find(type);
  return it == MMSTypes().end() ? "" : it->second;
}

std::string mediaMAC(std::string_view mac_key, std::string_view iv, std::string_view data) {
  return base::HMACSHA256(mac_key, {iv, data}).substr(0, 10);
}

std::string makeStreamingSidecar(std::string_view iv, std::string_view mac_key, std::string_view body) {
  std::string sidecar;
  sidecar.reserve((body.size() + SidecarChunkSize - 1) / SidecarChunkSize * 10);
  for (size_t off = 0; off < body.size(); off += SidecarChunkSize) {
    std::string_view before = off == 0 ? iv : body.substr(off - 16, 16);
    sidecar += base::HMACSHA256(mac_key, {before, body.substr(off, SidecarChunkSize)}).substr(0, 10);
  }
  return sidecar;
}

std::string encodeMediaQuery(std::vector<std::pair<std::string, std::string>> values) {
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

std::string mediaHostFor(const std::string& named, const std::string& override_host) {
  if (override_host.empty()) return named;
  if (override_host.find(':') != std::string::npos) return override_host;
  auto colon = named.rfind(':');
  if (colon != std::string::npos && named.find(']', colon) == std::string::npos) {
    return override_host + named.substr(colon);
  }
  return override_host;
}

base::HTTPOptions mediaHTTPOptions(const ClientOptions& opts) {
  base::HTTPOptions http;
  http.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts.MediaConnectTimeout);
  http.low_speed_limit = opts.MediaLowSpeedLimit;
  http.low_speed_time = opts.MediaLowSpeedTime;
  http.ca_pem = opts.TrustedCertificates;
  http.proxy = opts.Proxy;
  // Only the headers a request sets go out; an upload's body is no form.
  http.omit_headers = {"Content-Type", "Accept"};
  return http;
}

base::Result<std::pair<int, std::string>> Media::doMediaRequest(
    const base::Context& ctx, const std::string& method,
    const std::function<base::Result<std::string>(const MediaConn&)>& make_url, std::string_view body,
    const std::vector<std::pair<std::string, std::string>>& extra_headers) {
  auto conn = refreshMediaConn(ctx, false);
  if (!conn)
    return base::Fail(base::Error("failed to refresh media connections: " + conn.error().What(), conn.error()));
  base::HTTPOptions http = mediaHTTPOptions(opts_);
  // The hosts answer with a short JSON text (or nothing); more is not an answer.
  http.max_body = 1 << 20;
  for (int attempt = 0;; attempt++) {
    auto url = make_url(*conn);
    if (!url) return base::Fail(url.error());
    base::HTTPRequest req;
    req.method = method;
    req.url = *url;
    req.headers = {{"Origin", opts_.Origin}, {"Referer", opts_.Origin + "/"}};
    for (const auto& [k, v] : extra_headers) req.headers.push_back({k, v});
    req.body = std::string(body);
    auto res = base::DoHTTP(ctx, req, http);
    if (!res) return base::Fail(base::Error("failed to execute request: " + res.error().What(), res.error()));
    if ((res->status == 401 || res->status == 403) && attempt == 0) {
      // The auth token was refused before its time-to-live ran out (revoked, or the
      // host moved): ask the server for a fresh one instead of failing every media
      // operation of this number until the cached one expires.
      log_->Warnf("Media host answered status {}, fetching the media connection anew", res->status);
      conn = refreshMediaConn(ctx, true);
      if (!conn) {
        return base::Fail(base::Error("failed to refresh media connections: " + conn.error().What(), conn.error()));
      }
      continue;
    }
    return std::pair<int, std::string>{res->status, std::move(res->body)};
  }
}

base::Result<UploadResponse> Media::Upload(const base::Context& ctx, std::string_view plaintext,
                                           const MediaType& type) {
  UploadResponse resp;
  resp.FileLength = plaintext.size();
  resp.MediaKey.resize(32);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(resp.MediaKey.data()), 32) != 1) {
    return base::Fail("failed to generate media key: the secure random source failed");
  }
  resp.FileSHA256 = base::Sha256(plaintext);
  MediaKeys keys = getMediaKeys(resp.MediaKey, type);
  auto ciphertext = util::cbcutil::Encrypt(keys.CipherKey, std::string_view(keys.IV), plaintext);
  if (!ciphertext)
    return base::Fail(base::Error("failed to encrypt file: " + ciphertext.error().What(), ciphertext.error()));
  std::string body = std::move(*ciphertext);
  body += mediaMAC(keys.MACKey, keys.IV, body);
  resp.FileEncSHA256 = base::Sha256(body);
  if (type == MediaVideo) resp.StreamingSidecar = makeStreamingSidecar(keys.IV, keys.MACKey, body);
  if (auto st = rawUpload(ctx, body, body.size(), resp.FileEncSHA256, type, false, resp); !st) {
    return base::Fail(st.error());
  }
  return resp;
}

base::Status Media::rawUpload(const base::Context& ctx, std::string_view body, uint64_t length,
                              std::string_view enc_sha256, const MediaType& type, bool newsletter,
                              UploadResponse& resp) {
  if (length != body.size()) return base::Fail("failed to prepare request: the body's length does not match");
  std::string token = base::Base64URLEncode(enc_sha256, true);
  std::string mms = mediaTypeToMMSType(type);
  std::string prefix = "mms";
  bool messenger = opts_.MessengerConfig.has_value();
  if (messenger) {
    if (mms == "audio") mms = "ptt";
    prefix = "wa-msgr/mms";
  }
  if (newsletter) {
    mms = "newsletter-" + mms;
    prefix = "newsletter";
  }
  auto make_url = [&](const MediaConn& conn) -> base::Result<std::string> {
    if (conn.Hosts.empty()) return base::Fail("failed to prepare request: the media connection lists no host");
    const auto& named = messenger ? conn.Hosts.back().Hostname : conn.Hosts.front().Hostname;
    return "https://" + mediaHostFor(named, opts_.MediaHostOverride) + "/" + prefix + "/" + mms + "/" + token + "?" +
           encodeMediaQuery({{"auth", conn.Auth}, {"token", token}});
  };
  auto res = doMediaRequest(ctx, "POST", make_url, body, {});
  if (!res) return base::Fail(res.error());
  if (res->first != 200) return base::Fail(fmt::format("upload failed with status code {}", res->first));
  auto json = base::ParseJSON(res->second);
  if (!json) return base::Fail(base::Error("failed to parse upload response: " + json.error().What(), json.error()));
  if (!json->is_object()) return base::Fail("failed to parse upload response: the answer is not a JSON object");
  struct Field {
    const char* key;
    std::string* into;
  };
  for (auto [key, into] : {Field{"url", &resp.URL}, Field{"direct_path", &resp.DirectPath},
                           Field{"handle", &resp.Handle}, Field{"object_id", &resp.ObjectID}}) {
    auto it = json->find(key);
    if (it == json->end() || it->is_null()) continue;
    if (!it->is_string()) {
      return base::Fail(fmt::format("failed to parse upload response: \"{}\" is not a string", key));
    }
    *into = it->get<std::string>();
  }
  // Without these the message would point at nothing and the recipient could never
  // fetch the file; the send must not go out as if the upload had worked.
  if (resp.URL.empty()) return base::Fail("upload response has no url");
  if (resp.DirectPath.empty()) return base::Fail("upload response has no direct_path");
  return base::Ok();
}

base::Status Media::DeleteMedia(const base::Context& ctx, const MediaType& type, const std::string& direct_path,
                                const std::string& handle, std::string_view enc_sha256) {
  if (direct_path.empty()) return base::Ok();
  std::string path = direct_path;
  if (auto q = path.find('?'); q != std::string::npos && q != 0) path.resize(q);
  std::string token = base::Base64URLEncode(enc_sha256, true);
  std::string mms = mediaTypeToMMSType(type);
  std::vector<std::pair<std::string, std::string>> headers;
  std::string nonce = store_->CompanionMetaNonce();
  if (!nonce.empty() && !handle.empty()) headers.push_back({"Companion_User_Secret", nonce});
  auto make_url = [&](const MediaConn& conn) -> base::Result<std::string> {
    if (conn.Hosts.empty()) return base::Fail("failed to prepare request: the media connection lists no host");
    std::vector<std::pair<std::string, std::string>> q = {
        {"token", token}, {"d_md", base::Base64URLEncode(path, false)}, {"auth", conn.Auth}};
    if (!handle.empty()) q.push_back({"e_handle", handle});
    return "https://" + mediaHostFor(conn.Hosts.front().Hostname, opts_.MediaHostOverride) + "/mms/" + mms + "/" +
           token + "?" + encodeMediaQuery(std::move(q));
  };
  auto res = doMediaRequest(ctx, "DELETE", make_url, {}, headers);
  if (!res) return base::Fail(res.error());
  if (res->first < 200 || res->first > 299) {
    return base::Fail(fmt::format("media delete failed with status code {}", res->first));
  }
  return base::Ok();
}

}  // namespace corvimbel
