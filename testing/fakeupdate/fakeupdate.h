// A fake of the maker's update server for tests: serves a manifest with its detached
// Ed25519 signature (made with a test publisher key), installer bytes, redirect
// chains and scripted failures on 127.0.0.1, over HTTPS with a certificate
// authority made at test time, or plain HTTP.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velqor::testing::fakeupdate {

// A test publisher key pair.
class Publisher {
 public:
  static Publisher New();
  // The public key as the updater's setting holds it: standard Base64, 44 characters.
  std::string PublicKeyBase64() const;
  // The detached signature file's text: Base64 of the 64-byte signature.
  std::string Sign(std::string_view data) const;

 private:
  std::string seed_;  // 32 bytes
  std::string pub_;   // 32 bytes
};

// Lowercase hex SHA-256.
std::string SHA256Hex(std::string_view data);

// A manifest's JSON text; min_from is left out when empty.
std::string ManifestText(const std::string& version, const std::string& url, const std::string& sha256, int64_t size,
                         const std::string& notes = "", const std::string& released = "",
                         const std::string& min_from = "");

struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Hit {
  std::string method, path, user_agent;
};

class Server {
 public:
  // Listens on 127.0.0.1 on a free port; tls serves HTTPS with a fresh test CA.
  static base::Result<std::unique_ptr<Server>> Start(bool tls);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "https://127.0.0.1:<port>" + path (or http:// without TLS).
  std::string URL(std::string_view path) const;
  int Port() const;
  // The PEM file of the test CA that signed the server's certificate ("" without TLS).
  std::string CAFile() const;

  // What GET of path answers (paths without a set answer get 404).
  void Set(const std::string& path, Answer a);
  // A redirect from path to location.
  void Redirect(const std::string& path, const std::string& location, int status = 302);
  // The manifest at path and its signature at path + ".sig".
  void Publish(const std::string& path, const std::string& manifest, const Publisher& publisher);
  // Every request seen, in order.
  std::vector<Hit> Hits() const;
  void ClearHits();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velqor::testing::fakeupdate
