// libFuzzer entry: the update manifest and its signature file, as an update server (or
// whoever answers in its place) sends them. First byte even: the rest is a manifest
// body, signed here with a test key, so the manifest reader itself is exercised; a
// manifest that passes is written back, re-signed and read again to the same record.
// First byte odd: a made-up signature file text, a line break, then the body; no such
// signature may ever pass. The stored-record readers see the body too.
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/updater/json_decode.h"
#include "internal/updater/updater.h"

using namespace velqor::updater;

namespace {

constexpr std::string_view kURL = "https://updates.example.com/updates/manifest.json";

struct Key {
  EVP_PKEY* pkey = nullptr;
  std::array<uint8_t, 32> pub{};
  Key() {
    std::array<uint8_t, 32> seed{};
    for (size_t i = 0; i < seed.size(); i++) seed[i] = static_cast<uint8_t>(7 * i + 1);
    pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    size_t n = pub.size();
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey, pub.data(), &n) != 1) abort();
  }
  std::string sign(std::string_view body) const {
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey) != 1 ||
        EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(body.data()), body.size()) != 1) {
      abort();
    }
    EVP_MD_CTX_free(md);
    unsigned char b64[128];
    int len = EVP_EncodeBlock(b64, sig, static_cast<int>(n));
    return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(len)) + "\n";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Key key;
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)decodeState(rest);
  (void)decodeConfig(rest);
  (void)ParsePublicKey(rest);
  (void)ParseVersion(rest);
  if (data[0] % 2 == 1) {
    size_t nl = rest.find('\n');
    std::string_view sig = rest.substr(0, nl), body = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
    if (ReadSignedManifest(key.pub, kURL, body, sig)) abort();
    return 0;
  }
  auto m = ReadSignedManifest(key.pub, kURL, rest, key.sign(rest));
  if (!m) return 0;
  std::string again = ManifestJSON(*m);
  auto m2 = ReadSignedManifest(key.pub, kURL, again, key.sign(again));
  if (!m2 || !(*m2 == *m)) abort();
  return 0;
}
