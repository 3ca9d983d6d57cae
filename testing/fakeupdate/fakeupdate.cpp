#include "testing/fakeupdate/fakeupdate.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/encoding.h"
#include "base/rand.h"
#include "testing/fakewa/test_ca.h"

namespace velqor::testing::fakeupdate {

namespace fs = std::filesystem;

namespace {

void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
}

}  // namespace

Publisher Publisher::New() {
  Publisher p;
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
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(seed_.data()), 32);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t n = sizeof sig;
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

std::string ManifestText(const std::string& version, const std::string& url, const std::string& sha256,
                         int64_t size, const std::string& notes, const std::string& released,
                         const std::string& min_from) {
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
  std::unique_ptr<httplib::Server> srv;
  std::thread th;
  int port = 0;
  bool tls = false;
  fs::path dir;
  mutable std::mutex mu;
  std::map<std::string, Answer> answers;
  std::vector<Hit> hits;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  impl_->srv->stop();
  if (impl_->th.joinable()) impl_->th.join();
  std::error_code ec;
  fs::remove_all(impl_->dir, ec);
}

base::Result<std::unique_ptr<Server>> Server::Start(bool tls) {
  auto impl = std::make_unique<Impl>();
  static std::atomic<int> seq{0};
  impl->dir = fs::temp_directory_path() /
              ("fakeupdate-" + std::to_string(::getpid()) + "-" + std::to_string(seq++) + "-" +
               base::HexEncode(base::SecureRandomBytes(4)));
  fs::create_directories(impl->dir);
  impl->tls = tls;
  if (tls) {
    auto ca = fakewa::MakeTestCA();
    if (!ca) return base::Fail(ca.error());
    WriteFile(impl->dir / "ca.pem", ca->CACertPEM);
    WriteFile(impl->dir / "cert.pem", ca->ServerCertPEM);
    WriteFile(impl->dir / "key.pem", ca->ServerKeyPEM);
    impl->srv = std::make_unique<httplib::SSLServer>((impl->dir / "cert.pem").c_str(), (impl->dir / "key.pem").c_str());
  } else {
    impl->srv = std::make_unique<httplib::Server>();
  }
  if (!impl->srv->is_valid()) return base::Fail("fake update server: cannot set up TLS");
  Impl* p = impl.get();
  impl->srv->Get(".*", [p](const httplib::Request& req, httplib::Response& res) {
    Answer a;
    bool found = false;
    {
      std::lock_guard<std::mutex> g(p->mu);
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
  impl->port = impl->srv->bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) return base::Fail("fake update server: cannot listen");
  impl->th = std::thread([p] { p->srv->listen_after_bind(); });
  while (!impl->srv->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::URL(std::string_view path) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

int Server::Port() const { return impl_->port; }

std::string Server::CAFile() const { return impl_->tls ? (impl_->dir / "ca.pem").string() : ""; }

void Server::Set(const std::string& path, Answer a) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->answers[path] = std::move(a);
}

void Server::Redirect(const std::string& path, const std::string& location, int status) {
  Set(path, Answer{status, "", {{"Location", location}}});
}

void Server::Publish(const std::string& path, const std::string& manifest, const Publisher& publisher) {
  Set(path, Answer{200, manifest, {}});
  Set(path + ".sig", Answer{200, publisher.Sign(manifest) + "\n", {}});
}

std::vector<Hit> Server::Hits() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->hits;
}

void Server::ClearHits() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->hits.clear();
}

}  // namespace velqor::testing::fakeupdate
