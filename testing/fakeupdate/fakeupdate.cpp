/*
 * Serves scripted answers by path through a fakehttp listener and signs manifests with a throwaway
 * Ed25519 key. Set fills a map from path to answer, and Redirect and Publish are built on it; the
 * GET handler records a hit, copies the answer out under the mutex and sends it after unlocking.
 * SHA256Hex and ManifestText make the manifest that Publish then signs.
 */
#include "testing/fakeupdate/fakeupdate.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/rand.h"
#include "testing/fakehttp/fakehttp.h"

namespace velqor::testing::fakeupdate {

namespace fs = std::filesystem;

Publisher Publisher::New() {
  Publisher p;
  // The seed is the whole private key; the public half is derived from it. Only raw bytes are
  // kept, so a Publisher can be copied without sharing an OpenSSL key.
  p.seed_ = base::SecureRandomBytes(32);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(p.seed_.data()), 32);
  unsigned char pub[32];
  size_t n = sizeof pub;
  EVP_PKEY_get_raw_public_key(key, pub, &n);
  EVP_PKEY_free(key);
  p.pub_.assign(reinterpret_cast<const char*>(pub), n);
  return p;
}

std::string Publisher::PublicKeyBase64() const { return base::Base64Encode(pub_); }

std::string Publisher::Sign(std::string_view data) const {
  EVP_PKEY* key =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed_.data()), 32);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t n = sizeof sig;
  // Ed25519 takes no separate digest, hence the null type, and signs the whole message in one
  // EVP_DigestSign call instead of in updates.
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(sig), n));
}

std::string SHA256Hex(std::string_view data) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d), n));
}

std::string ManifestText(const std::string& version, const std::string& url, const std::string& sha256, int64_t size,
                         const std::string& notes, const std::string& released, const std::string& min_from) {
  // The ordered type keeps the keys in the order set here, where plain nlohmann::json would sort
  // them.
  nlohmann::ordered_json j;
  j["version"] = version;
  j["url"] = url;
  j["sha256"] = sha256;
  j["size"] = size;
  j["notes"] = notes;
  j["released"] = released;
  if (!min_from.empty()) j["min_from"] = min_from;
  return base::MarshalJSON(j);
}

struct Server::Impl {
  mutable base::Mutex mu;
  std::map<std::string, Answer> answers GUARDED_BY(mu);
  std::vector<Hit> hits GUARDED_BY(mu);
  // Last, so it stops serving before the state its handler reads goes.
  std::unique_ptr<fakehttp::Listener> http;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

base::Result<std::unique_ptr<Server>> Server::Start(bool tls) {
  auto impl = std::make_unique<Impl>();
  auto http = fakehttp::Listener::New("fake update server", "fakeupdate", tls);
  if (!http) return base::Fail(http.error());
  impl->http = std::move(*http);
  // Moving impl into the Server below moves only the pointer, so p still points at the same Impl
  // for as long as the listener runs.
  Impl* p = impl.get();
  impl->http->Routes().Get(".*", [p](const httplib::Request& req, httplib::Response& res) {
    Answer a;
    bool found = false;
    {
      base::MutexLock g(p->mu);
      // Recorded before the lookup, so paths that end in 404 show up in Hits too.
      p->hits.push_back({req.method, req.path, req.get_header_value("User-Agent")});
      auto it = p->answers.find(req.path);
      if (it != p->answers.end()) {
        a = it->second;
        found = true;
      }
    }
    if (!found) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    res.set_content(a.body, "application/octet-stream");
  });
  if (auto st = impl->http->Serve(); !st) return base::Fail(st.error());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::URL(std::string_view path) const { return impl_->http->URL() + std::string(path); }

int Server::Port() const { return impl_->http->Port(); }

std::string Server::CAFile() const { return impl_->http->CAFile(); }

void Server::Set(const std::string& path, Answer a) {
  base::MutexLock g(impl_->mu);
  impl_->answers[path] = std::move(a);
}

void Server::Redirect(const std::string& path, const std::string& location, int status) {
  Set(path, Answer{status, "", {{"Location", location}}});
}

void Server::Publish(const std::string& path, const std::string& manifest, const Publisher& publisher) {
  Set(path, Answer{200, manifest, {}});
  // The signature covers the manifest's exact bytes; the newline belongs to the signature file
  // alone. A later Set of a different manifest at path leaves this signature in place, so the two
  // no longer match.
  Set(path + ".sig", Answer{200, publisher.Sign(manifest) + "\n", {}});
}

std::vector<Hit> Server::Hits() const {
  base::MutexLock g(impl_->mu);
  return impl_->hits;
}

void Server::ClearHits() {
  base::MutexLock g(impl_->mu);
  impl_->hits.clear();
}

}  // namespace velqor::testing::fakeupdate
