/*
 * Runs an HTTPS server on a thread of its own that takes, stores and serves encrypted media, and
 * holds the crypto with which tests make and check such bodies. MediaHost::Start loads the
 * certificate, binds the port, records the host name and only then starts the loop; httplib's
 * worker threads enter HandleUpload, HandleDelete and HandleGet. These share one State with the
 * setters and readers of MediaHost, under State::mu: a handler applies its checks and the scripted
 * failures, then appends a MediaRequest for the test to read. An accepted upload is stored under
 * the path part of its new direct path, where downloads, Body and Verify look it up. EncryptMedia
 * and VerifyMedia need no running host and mirror each other, so the key layout, MAC input and MAC
 * length must stay equal in both.
 */
#include "testing/fakewa/mediahost.h"

#include <httplib.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <regex>
#include <thread>

#include "base/encoding.h"
#include "base/mutex.h"
#include "testing/testenv/wait.h"

namespace velqor::testing::fakewa {

namespace {

// Gives the 32 raw digest bytes, not hex: the claims hold hashes in this form, and the upload
// token is the base64 of it.
std::string SHA256Of(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

std::string HMACSHA256Of(std::string_view key, std::string_view data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // OSSL_PARAM takes a non-const char pointer, hence the local array; the size 0 in the next line
  // makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  unsigned char out[32];
  size_t n = 0;
  EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MAC_final(ctx, out, &n, sizeof out);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return std::string(reinterpret_cast<const char*>(out), n);
}

// RFC 5869 with SHA-256, no salt.
base::Result<std::string> HKDF(std::string_view key, std::string_view info, size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA256";
  // The parameters point at the caller's key and info without copying them, so both must stay
  // alive until EVP_KDF_derive returns. The const_casts only satisfy the signature; OpenSSL reads
  // the bytes.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_END};
  std::string out(n, '\0');
  int rc = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), n, params);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  if (rc != 1) return base::Fail("verifier: HKDF failed");
  return out;
}

// AES-256-CBC decryption; OpenSSL checks every padding byte.
base::Result<std::string> DecryptCBC(std::string_view key, std::string_view iv, std::string_view ct) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // One block more than the input, since OpenSSL may write up to a block beyond what one update
  // call was given. The real length, n1 + n2, is known only after the final call, and the string
  // is cut to it.
  std::string out(ct.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  // The chain stops at the first step that fails, and the context is freed on either outcome
  // before ok is looked at. A wrong key mostly shows up in the final step, where the padding is
  // checked.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                              reinterpret_cast<const unsigned char*>(ct.data()), static_cast<int>(ct.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return base::Fail("verifier: the body does not decrypt to a soundly padded plaintext");
  out.resize(size_t(n1) + size_t(n2));
  return out;
}

// AES-256-CBC encryption with PKCS#7 padding.
base::Result<std::string> EncryptCBC(std::string_view key, std::string_view iv, std::string_view plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding adds 1 to 16 bytes, so 16 spare bytes are enough: 20 bytes of plaintext become 32, and
  // 16 bytes also become 32, because a full block of padding follows a file that ends on a block
  // boundary.
  std::string out(plain.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  bool ok =
      EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
      EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return base::Fail("media encryption failed");
  out.resize(size_t(n1) + size_t(n2));
  return out;
}

// Base64 with the URL alphabet and with "=" padding kept. A SHA-256 hash of 32 bytes gives 40
// characters for the first 30 bytes, then three characters and one "=" for the last two: the 43
// characters plus "=" that HandleUpload's path pattern asks for.
std::string B64URL(std::string_view data) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint8_t>(data[k]); };
  // Written as i + 2 < size rather than i < size - 2, which would wrap around for data shorter
  // than two bytes. Zero, one or two bytes are left after the loop.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
  }
  if (data.size() - i == 1) {
    uint32_t v = at(i) << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (data.size() - i == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A query value as a form encoder writes it: unreserved characters kept, a blank as
// "+", everything else percent-escaped in upper-case hex.
std::string FormEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and c >> 4 must index hex within 0
  // to 15. The "=" at the end of a token comes out as "%3D".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// n counts random bytes, so the text is twice as long: RandomHex(16) gives 32 characters.
std::string RandomHex(size_t n) {
  std::string raw(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(n));
  return base::HexEncode(raw);
}

// Cuts the query off, which makes the key used in State::bodies: "/v/a.enc?x=1" becomes
// "/v/a.enc". Without a "?" find gives npos and the whole text is kept.
std::string PathOf(std::string_view direct_path) { return std::string(direct_path.substr(0, direct_path.find('?'))); }

}  // namespace

// Expands a fresh media key into IV, cipher key and MAC key, encrypts, and appends the shortened
// MAC. A 20-byte file gives 32 bytes of ciphertext and a body of 42.
base::Result<EncryptedMedia> EncryptMedia(std::string_view plaintext, const std::string& media_type) {
  EncryptedMedia m;
  m.Claims.MediaKey.resize(32);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(m.Claims.MediaKey.data()), 32) != 1) {
    return base::Fail("media encryption: no random media key");
  }
  auto keys = HKDF(m.Claims.MediaKey, media_type, 112);
  if (!keys) return base::Fail(keys.error());
  // Layout of the expanded key: bytes 0-15 are the IV, 16-47 the cipher key, 48-79 the MAC key.
  // The remaining 32 of the 112 bytes are not used here.
  std::string iv = keys->substr(0, 16), cipher_key = keys->substr(16, 32), mac_key = keys->substr(48, 32);
  auto ct = EncryptCBC(cipher_key, iv, plaintext);
  if (!ct) return base::Fail(ct.error());
  // The MAC covers the IV as well as the ciphertext, though the IV is not part of the body; the
  // receiver derives it again from the media key. Only the first 10 bytes of the MAC are sent.
  m.Body = *ct + HMACSHA256Of(mac_key, iv + *ct).substr(0, 10);
  m.Claims.FileSHA256 = SHA256Of(plaintext);
  // Taken over the finished body, MAC included, so it must follow the line that builds Body.
  m.Claims.FileEncSHA256 = SHA256Of(m.Body);
  m.Claims.FileLength = plaintext.size();
  return m;
}

// Runs from cheap comparisons of the claims to the decryption, and returns at the first mismatch.
// The order decides which failure text a test sees: a body altered after its claims were made
// fails at the hash, before length or MAC are looked at.
base::Status VerifyMedia(std::string_view body, const std::string& media_type, const MediaClaims& claims,
                         std::string_view plaintext) {
  if (claims.MediaKey.size() != 32) return base::Fail("verifier: the media key is not 32 bytes");
  if (claims.FileLength != plaintext.size()) {
    return base::Fail("verifier: the claimed length " + std::to_string(claims.FileLength) + " is not the file's " +
                      std::to_string(plaintext.size()));
  }
  if (claims.FileSHA256 != SHA256Of(plaintext)) return base::Fail("verifier: the claimed file hash is not the file's");
  if (claims.FileEncSHA256 != SHA256Of(body)) return base::Fail("verifier: the claimed body hash is not the body's");
  // The size that padding and MAC dictate: an empty file needs 16 + 10 = 26 bytes, 15 bytes also
  // 26, 16 bytes 42, and 100 bytes (6 + 1) * 16 + 10 = 122. Passing this check also means the body
  // has at least 26 bytes, so size() - 10 below cannot wrap around.
  size_t want = (plaintext.size() / 16 + 1) * 16 + 10;
  if (body.size() != want) {
    return base::Fail("verifier: the body is " + std::to_string(body.size()) + " bytes, not " + std::to_string(want));
  }
  auto keys = HKDF(claims.MediaKey, media_type, 112);
  if (!keys) return base::Fail(keys.error());
  std::string iv = keys->substr(0, 16), cipher_key = keys->substr(16, 32), mac_key = keys->substr(48, 32);
  std::string_view ct = body.substr(0, body.size() - 10), mac = body.substr(body.size() - 10);
  std::string want_mac = HMACSHA256Of(mac_key, iv + std::string(ct)).substr(0, 10);
  if (CRYPTO_memcmp(want_mac.data(), mac.data(), 10) != 0) return base::Fail("verifier: the body's MAC is wrong");
  auto plain = DecryptCBC(cipher_key, iv, ct);
  if (!plain) return base::Fail(plain.error());
  // The claims were compared with the given file only, so this is the step that ties the encrypted
  // content itself to that file.
  if (*plain != plaintext) return base::Fail("verifier: the body decrypts to something other than the file");
  return base::Ok();
}

struct MediaHost::Impl {
  struct State {
    mutable base::Mutex mu;
    // Set before it serves.
    std::string host;
    std::string origin;
    // Unlike host and origin, this changes while the host serves: SetAuth writes it, and the
    // handlers and the media_conn answer read it, with mu held.
    std::string auth;
    MediaConnAnswer answer GUARDED_BY(mu);
    size_t media_conn_queries GUARDED_BY(mu) = 0;
    // Given to uploads as long as fail_left is above 0; each upload that has passed the checks
    // takes one off.
    int fail_status GUARDED_BY(mu) = 0;
    size_t fail_left GUARDED_BY(mu) = 0;
    bool omit_url GUARDED_BY(mu) = false, omit_direct_path GUARDED_BY(mu) = false;
    bool stall GUARDED_BY(mu) = false, stopping GUARDED_BY(mu) = false;
    // Used up from the front, one status for each download whose headers are right.
    std::vector<int> download_failures GUARDED_BY(mu);
    std::string retry_after GUARDED_BY(mu);
    // Waited on with mu by stalled uploads. Whoever changes stall or stopping must do so under mu
    // and then notify, or a waiting upload sleeps on.
    std::condition_variable stall_cv;
    uint64_t next_object GUARDED_BY(mu) = 1;
    std::vector<MediaRequest> requests GUARDED_BY(mu);
    std::map<std::string, std::string> bodies GUARDED_BY(mu);  // path part of the direct path -> body
  };
  // Shared, because the handler that ServeMediaConn leaves with the chat server holds it too and
  // may be called after this host is gone.
  std::shared_ptr<State> st = std::make_shared<State>();
  TestCA ca;
  int port = 0;
  std::unique_ptr<httplib::SSLServer> srv;
  std::jthread th;
};

namespace {

using State = MediaHost::Impl::State;

// The checks every request to the host passes; the refusal text, or "".
std::string CheckCommon(const State& st, const httplib::Request& req, const std::string& auth) REQUIRES(st.mu) {
  // The headers come before the auth, so a request wrong in both is a 400 and not a 401.
  if (req.get_header_value("Origin") != st.origin) return "Origin is \"" + req.get_header_value("Origin") + "\"";
  if (req.get_header_value("Referer") != st.origin + "/") {
    return "Referer is \"" + req.get_header_value("Referer") + "\"";
  }
  // The callers compare the returned text with "stale auth" to choose 401 over 400, so this
  // wording must match theirs.
  if (auth != st.auth) return "stale auth";
  return "";
}

// Takes a POST to whatever path, since a malformed one must be recorded and refused too. The
// checks run in the order path, query, headers and auth, Content-Length, token; then come scripted
// failures, and only after them is the body stored.
void HandleUpload(State& st, const httplib::Request& req, httplib::Response& res) {
  static const std::regex path_re(R"(^/mms/([a-z0-9-]+)/([A-Za-z0-9_-]{43}=)$)");
  MediaRequest r;
  r.Method = req.method;
  r.Target = req.target;
  r.Body = req.body;
  base::MutexLock g(st.mu);
  // The wait releases mu, so tests can go on using the host meanwhile. A stalled upload is not yet
  // in requests, and as the checks come afterwards, it is judged by the auth token and failure
  // script in force when it is let go.
  st.stall_cv.wait(g.Native(), [&]() REQUIRES(st.mu) { return !st.stall || st.stopping; });
  // Records r with whatever fields were filled in so far, so a refusal for a bad path leaves
  // MMSType, Token and Auth empty. Must be called with mu held.
  auto refuse = [&](int status, std::string why) REQUIRES(st.mu) {
    r.Status = status;
    r.Refusal = std::move(why);
    res.status = status;
    res.set_content("{}", "application/json");
    st.requests.push_back(r);
  };
  std::smatch m;
  std::string path = req.path;
  if (!std::regex_match(path, m, path_re)) return refuse(400, "path " + path + " is not /mms/<type>/<token>");
  r.MMSType = m[1];
  r.Token = m[2];
  auto q = req.target.find('?');
  std::string query = q == std::string::npos ? "" : req.target.substr(q + 1);
  r.Auth = req.get_param_value("auth");
  // The raw query must match this text exactly, so another order of parameters, an extra one or a
  // different escaping is refused. The auth is the one the request itself carried: this tests the
  // form alone, and a well-formed but outdated token goes on to get its 401 below.
  std::string want_query = "auth=" + FormEscape(r.Auth) + "&token=" + FormEscape(r.Token);
  if (query != want_query) return refuse(400, "query is \"" + query + "\", want \"" + want_query + "\"");
  if (auto why = CheckCommon(st, req, r.Auth); !why.empty()) return refuse(why == "stale auth" ? 401 : 400, why);
  if (!req.has_header("Content-Length") || req.get_header_value("Content-Length") != std::to_string(req.body.size())) {
    return refuse(400, "Content-Length is \"" + req.get_header_value("Content-Length") + "\"");
  }
  if (B64URL(SHA256Of(req.body)) != r.Token) return refuse(400, "the token is not the body's hash");
  // Placed after the checks, so a refused upload does not use up a scripted failure. The record of
  // a scripted failure has an empty Refusal, which tells it from a failed check, and its body is
  // not stored.
  if (st.fail_left > 0) {
    st.fail_left--;
    r.Status = st.fail_status;
    res.status = st.fail_status;
    res.set_content("{}", "application/json");
    st.requests.push_back(r);
    return;
  }
  std::string object = RandomHex(16);
  r.DirectPath = "/v/t62.7119-24/" + object + ".enc?ccb=11-4&oh=01_" + RandomHex(8) + "&oe=6A00B1C2";
  r.Handle = RandomHex(16);
  r.ObjectID = std::to_string(st.next_object++);
  r.Status = 200;
  // Keyed without the query, because HandleGet looks up req.path, which has none. The body has to
  // be in the map before the client learns the path from the answer.
  st.bodies[PathOf(r.DirectPath)] = req.body;
  std::string json = "{";
  // "&mms3=true" can be appended with "&" because DirectPath already holds a "?". The generated
  // values are hex and digits, so they go into the JSON without escaping.
  if (!st.omit_url) json += "\"url\":\"https://" + st.host + r.DirectPath + "&mms3=true\",";
  if (!st.omit_direct_path) json += "\"direct_path\":\"" + r.DirectPath + "\",";
  json += "\"handle\":\"" + r.Handle + "\",\"object_id\":\"" + r.ObjectID + "\",\"ts\":1700000000}";
  res.status = 200;
  res.set_content(json, "application/json");
  st.requests.push_back(r);
}

// Origin, Referer and auth alone decide the status. The token is recorded for tests to read, and
// bodies is not touched.
void HandleDelete(State& st, const httplib::Request& req, httplib::Response& res) {
  MediaRequest r;
  r.Method = req.method;
  r.Target = req.target;
  base::MutexLock g(st.mu);
  r.Auth = req.get_param_value("auth");
  r.Token = req.get_param_value("token");
  std::string why = CheckCommon(st, req, r.Auth);
  r.Status = why.empty() ? 200 : (why == "stale auth" ? 401 : 400);
  r.Refusal = why;
  res.status = r.Status;
  st.requests.push_back(r);
}

// Downloads carry no auth check, so CheckCommon is not used here. Wrong headers are refused first
// and leave the scripted failures as they are; a pending failure then wins over the lookup, even
// for a path that is not stored.
void HandleGet(State& st, const httplib::Request& req, httplib::Response& res) {
  MediaRequest r;
  r.Method = req.method;
  r.Target = req.target;
  base::MutexLock g(st.mu);
  if (req.get_header_value("Origin") != st.origin || req.get_header_value("Referer") != st.origin + "/") {
    r.Refusal = "Origin or Referer missing";
    r.Status = res.status = 400;
    st.requests.push_back(r);
    return;
  }
  if (!st.download_failures.empty()) {
    r.Status = res.status = st.download_failures.front();
    st.download_failures.erase(st.download_failures.begin());
    if (!st.retry_after.empty()) res.set_header("Retry-After", st.retry_after);
    st.requests.push_back(r);
    return;
  }
  // The query of the request plays no part in the lookup, so the direct path and the full URL of
  // an upload answer lead to the same body.
  auto it = st.bodies.find(req.path);
  r.Status = it == st.bodies.end() ? 404 : 200;
  res.status = r.Status;
  if (it != st.bodies.end()) res.set_content(it->second, "application/octet-stream");
  st.requests.push_back(r);
}

}  // namespace

MediaHost::MediaHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MediaHost::~MediaHost() {
  {
    // stopping is set and announced before the server is stopped: a worker still held in
    // HandleUpload's wait would keep the loop from finishing, and the join below would not return.
    // The lock is released first so that the woken workers can take it.
    base::MutexLock g(impl_->st->mu);
    impl_->st->stopping = true;
  }
  impl_->st->stall_cv.notify_all();
  impl_->srv->stop();
  if (impl_->th.joinable()) impl_->th.join();
}

// Binds before the loop thread starts, so the port is known and host is written before a handler
// can read it. A failure to make the CA, set up TLS or bind returns before there is a thread to
// stop.
base::Result<std::unique_ptr<MediaHost>> MediaHost::Start(MediaHostOptions opts) {
  auto impl = std::make_unique<Impl>();
  if (opts.CA) {
    impl->ca = *opts.CA;
  } else {
    auto ca = MakeTestCA();
    if (!ca) return base::Fail(ca.error());
    impl->ca = *ca;
  }
  impl->st->auth = opts.Auth;
  impl->st->origin = opts.Origin;
  const TestCA& ca = impl->ca;
  impl->srv = std::make_unique<httplib::SSLServer>([&ca](SSL_CTX& ctx) {
    // A memory BIO reads the PEM text in place, so ca must outlive it. A certificate or key that
    // does not parse makes ok false, which the is_valid check after the constructor turns into an
    // error.
    BIO* cb = BIO_new_mem_buf(ca.ServerCertPEM.data(), int(ca.ServerCertPEM.size()));
    BIO* kb = BIO_new_mem_buf(ca.ServerKeyPEM.data(), int(ca.ServerKeyPEM.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    bool ok = cert && key && SSL_CTX_use_certificate(&ctx, cert) == 1 && SSL_CTX_use_PrivateKey(&ctx, key) == 1;
    // The SSL_CTX holds references of its own to certificate and key, so these are released
    // whether or not loading worked; the free functions accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    return ok;
  });
  if (!impl->srv->is_valid()) return base::Fail("fake media host: cannot set up TLS");
  // A plain pointer is enough for the HTTP handlers, because Impl owns both the state and the
  // server, and the destructor joins the loop before either goes away.
  State* st = impl->st.get();
  impl->srv->Post(".*", [st](const httplib::Request& req, httplib::Response& res) { HandleUpload(*st, req, res); });
  impl->srv->Delete(".*", [st](const httplib::Request& req, httplib::Response& res) { HandleDelete(*st, req, res); });
  impl->srv->Get(".*", [st](const httplib::Request& req, httplib::Response& res) { HandleGet(*st, req, res); });
  // A failed bind to a fixed port leaves port at 0, and bind_to_any_port returns a negative number
  // when it fails, so the one check below covers both.
  if (opts.Port == 0) {
    impl->port = impl->srv->bind_to_any_port("127.0.0.1");
  } else if (impl->srv->bind_to_port("127.0.0.1", opts.Port)) {
    impl->port = opts.Port;
  }
  if (impl->port <= 0) return base::Fail("fake media host: cannot listen on 127.0.0.1");
#ifdef _WIN32
  // The test certificate names 127.0.0.1, ::1 and localhost, but libcurl on Schannel
  // matches only the DNS names of a certificate, so Windows clients reach it by name.
  impl->st->host = "localhost:" + std::to_string(impl->port);
#else
  impl->st->host = "127.0.0.1:" + std::to_string(impl->port);
#endif
  // The socket listens already; connections wait in its backlog until the loop runs.
  httplib::SSLServer* srv = impl->srv.get();
  impl->th = std::jthread([srv] { srv->listen_after_bind(); });
  // A stop asked for before the loop runs is not seen by it, and the loop would then
  // wait for connections for ever: the host is handed out once its loop runs.
  for (auto until = std::chrono::steady_clock::now() + testenv::kWait;
       !srv->is_running() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<MediaHost>(new MediaHost(std::move(impl)));
}

std::string MediaHost::Host() const { return impl_->st->host; }
int MediaHost::Port() const { return impl_->port; }
const TestCA& MediaHost::CA() const { return impl_->ca; }

void MediaHost::ServeMediaConn(WAServer& server, MediaConnAnswer answer) {
  // Set before the handler is registered, so that the first query already gets these values.
  SetMediaConnAnswer(std::move(answer));
  std::shared_ptr<State> st = impl_->st;
  server.OnIQ("w:m", "set", [st](Session&, const Node& iq) -> std::optional<Node> {
    auto [mc, found] = iq.GetOptionalChildByTag("media_conn");
    // A query without the child is refused and not counted by MediaConnQueries.
    if (!found) return ErrorFor(iq, 400, "bad-request");
    base::MutexLock g(st->mu);
    st->media_conn_queries++;
    std::vector<Node> hosts;
    // Hosts given by the test replace this host rather than adding to it. Like the auth, they are
    // read anew for each query, so later calls of SetAuth and SetMediaConnAnswer take effect
    // without registering again.
    auto names = st->answer.Hosts.empty() ? std::vector<std::string>{st->host} : st->answer.Hosts;
    hosts.reserve(names.size());
    for (const auto& h : names) hosts.push_back(Node{"host", {{"hostname", h}}, {}});
    return ResultFor(iq, {Node{"media_conn",
                               {{"auth", st->auth},
                                {"ttl", std::to_string(st->answer.TTL)},
                                {"auth_ttl", std::to_string(st->answer.AuthTTL)},
                                {"max_buckets", std::to_string(st->answer.MaxBuckets)}},
                               std::move(hosts)}});
  });
}

void MediaHost::SetMediaConnAnswer(MediaConnAnswer answer) {
  base::MutexLock g(impl_->st->mu);
  impl_->st->answer = std::move(answer);
}

size_t MediaHost::MediaConnQueries() const {
  base::MutexLock g(impl_->st->mu);
  return impl_->st->media_conn_queries;
}

void MediaHost::SetAuth(std::string auth) {
  base::MutexLock g(impl_->st->mu);
  impl_->st->auth = std::move(auth);
}

// Replaces what is left of an earlier call instead of adding to it; n = 0 cancels it.
void MediaHost::FailUploads(int status, size_t n) {
  base::MutexLock g(impl_->st->mu);
  impl_->st->fail_status = status;
  impl_->st->fail_left = n;
}

void MediaHost::OmitFromAnswer(bool url, bool direct_path) {
  base::MutexLock g(impl_->st->mu);
  impl_->st->omit_url = url;
  impl_->st->omit_direct_path = direct_path;
}

void MediaHost::StallUploads(bool on) {
  {
    base::MutexLock g(impl_->st->mu);
    impl_->st->stall = on;
  }
  impl_->st->stall_cv.notify_all();
}

// Replaces statuses still pending, and an empty list ends the failures. The same Retry-After value
// goes with each scripted status.
void MediaHost::FailDownloads(std::vector<int> statuses, std::string retry_after) {
  base::MutexLock g(impl_->st->mu);
  impl_->st->download_failures = std::move(statuses);
  impl_->st->retry_after = std::move(retry_after);
}

// A query in direct_path is dropped, and a body already stored under the same path is replaced.
void MediaHost::Put(const std::string& direct_path, std::string body) {
  base::MutexLock g(impl_->st->mu);
  impl_->st->bodies[PathOf(direct_path)] = std::move(body);
}

std::vector<MediaRequest> MediaHost::Requests() const {
  base::MutexLock g(impl_->st->mu);
  return impl_->st->requests;
}

std::vector<MediaRequest> MediaHost::Uploads() const {
  std::vector<MediaRequest> out;
  // Requests returns a copy made under the lock, so moving records out of it leaves the host's own
  // list whole.
  for (auto& r : Requests()) {
    if (r.Method == "POST" && r.Status == 200) out.push_back(std::move(r));
  }
  return out;
}

std::optional<std::string> MediaHost::Body(const std::string& direct_path) const {
  base::MutexLock g(impl_->st->mu);
  auto it = impl_->st->bodies.find(PathOf(direct_path));
  if (it == impl_->st->bodies.end()) return std::nullopt;
  return it->second;
}

// Body copies the bytes and releases mu before the check starts, so hashing and decrypting do not
// hold up the handlers.
base::Status MediaHost::Verify(const std::string& direct_path, const std::string& media_type, const MediaClaims& claims,
                               std::string_view plaintext) const {
  auto body = Body(direct_path);
  if (!body) return base::Fail("verifier: no body is stored under " + direct_path);
  return VerifyMedia(*body, media_type, claims, plaintext);
}

}  // namespace velqor::testing::fakewa
