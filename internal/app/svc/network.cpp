/*
 * Builds a Network from the values of one registry key. Each field starts at its default and is
 * overwritten only when a usable value is present, so absent values cost nothing, while the first
 * unusable one ends the load with an error naming it. Text and byte values go through two helpers
 * that treat absence as success. loadForLinking runs the same load and then also insists on the
 * values that linking needs.
 */
#include "internal/app/svc/network.h"

#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/pathtext.h"

namespace velqor::app::svc {

namespace {

using platform::ValueType;

// The bytes of a value given either as binary or as hex text of exactly `size` bytes.
base::Result<std::optional<std::string>> bytesValue(const platform::Registry& reg, platform::Hive root,
                                                    const std::string& key, const std::string& name, size_t size) {
  auto v = reg.GetValue(root, key, name);
  if (!v) {
    // Absence is a success with an empty optional, which the caller must tell apart from a failed
    // read.
    if (v.error().Is(platform::ErrNotExist)) return std::optional<std::string>();
    return base::Fail(base::Wrap("read " + platform::KeyName(root, key) + "\\" + name, v.error()));
  }
  std::string out;
  bool ok = false;
  if (v->type == ValueType::Binary) {
    out = v->bytes;
    ok = out.size() == size;
  } else if (v->type == ValueType::String || v->type == ValueType::ExpandString) {
    std::string text = v->text;
    // Separators are dropped before decoding, so "06 01" becomes "0601" and gives two bytes.
    // Binary values skip this and must already have the exact size.
    std::erase_if(text, [](char c) { return c == ' ' || c == ':' || c == '\t'; });
    ok = base::HexDecode(text, out) && out.size() == size;
  }
  // A value of another type, such as a DWORD, reaches this point with ok still false and is
  // refused too.
  if (!ok) {
    return base::Fail(base::Error(platform::KeyName(root, key) + "\\" + name + " must be " + std::to_string(size) +
                                  " bytes, written as " + std::to_string(2 * size) + " hex digits or as binary"));
  }
  return std::optional<std::string>(std::move(out));
}

// Leaves `into` untouched when the value is missing or blank, so the caller must put the default
// there first.
base::Status textValue(const platform::Registry& reg, platform::Hive root, const std::string& key,
                       const std::string& name, std::string& into) {
  auto v = reg.GetString(root, key, name);
  if (!v) {
    if (v.error().Is(platform::ErrNotExist)) return base::Ok();
    return base::Fail(base::Wrap("read " + platform::KeyName(root, key) + "\\" + name, v.error()));
  }
  std::string s = *v;
  auto a = s.find_first_not_of(" \t\r\n");
  // For "  ab " the first kept index is 2 and the last is 3, so the length is 3 - 2 + 1 = 2.
  s = a == std::string::npos ? "" : s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
  // An empty value is the same as none: the default stays.
  if (!s.empty()) into = std::move(s);
  return base::Ok();
}

}  // namespace

std::pair<platform::Hive, std::string> networkKey(const std::optional<winsvc::Handshake>& hs) {
  if (!hs) return {platform::Hive::LocalMachine, "SOFTWARE\\Velqor\\WhatsApp"};
  return {hs->Root, hs->Path + "\\WhatsApp"};
}

base::Result<Network> loadNetwork(const platform::Registry& reg, platform::Hive root, const std::string& key) {
  Network n;
  // The pointers lead into the local n, so each value lands directly over its default.
  for (auto [name, into] : {std::pair<const char*, std::string*>{"WebSocketURL", &n.WebSocketURL},
                            {"Origin", &n.Origin},
                            {"Proxy", &n.Proxy},
                            {"MediaHost", &n.MediaHostOverride},
                            {"QRLinkHost", &n.QRLinkHost}}) {
    if (auto st = textValue(reg, root, key, name, *into); !st) return base::Fail(st.error());
  }
  // The client speaks to WhatsApp over TLS only: an unencrypted ws:// address would
  // be refused at the first link, so it is refused here, at the start, already.
  if (!n.WebSocketURL.starts_with("wss://")) {
    return base::Fail(base::Error(platform::KeyName(root, key) + "\\WebSocketURL must be a wss:// address, not " +
                                  base::Quote(n.WebSocketURL)));
  }
  // Two layers to unpack: the outer result says whether the read worked, the inner optional
  // whether a value was there. The size check in bytesValue keeps the copy loop below within
  // bounds.
  auto root_key = bytesValue(reg, root, key, "CertRootKey", 32);
  if (!root_key) return base::Fail(root_key.error());
  if (*root_key) {
    std::array<uint8_t, 32> k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>((**root_key)[i]);
    n.CertRootPublicKey = k;
  }
  // The order must match SignaturePrefixes, since loadForLinking checks the account prefix at
  // index 0 and the device prefix at 2.
  const char* prefixes[3] = {"AccountSignaturePrefix", "HostedAccountSignaturePrefix", "DeviceSignaturePrefix"};
  for (size_t i = 0; i < 3; ++i) {
    auto p = bytesValue(reg, root, key, prefixes[i], 2);
    if (!p) return base::Fail(p.error());
    if (*p) n.SignaturePrefixes[i] = **p;
  }
  std::string ca_file;
  if (auto st = textValue(reg, root, key, "TrustedCertificatesFile", ca_file); !st) return base::Fail(st.error());
  if (!ca_file.empty()) {
    std::ifstream in(base::U8Path(ca_file), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // An unopened file leaves the stream failed; an empty one has no marker. Both end in the same
    // error.
    if (!in || ss.str().find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return base::Fail(base::Error("cannot read the trusted certificates " + base::Quote(ca_file) + " named by " +
                                    platform::KeyName(root, key) + "\\TrustedCertificatesFile: it must be a PEM file"));
    }
    n.TrustedCertificates = ss.str();
  }
  return n;
}

base::Result<Network> loadForLinking(const platform::Registry& reg, platform::Hive root, const std::string& key) {
  auto n = loadNetwork(reg, root, key);
  if (!n) return n;
  std::string missing;
  // Collects every missing name before failing, joined as "CertRootKey, DeviceSignaturePrefix", so
  // one attempt reports them all.
  auto lacks = [&](bool unset, const char* name) {
    if (unset) missing += (missing.empty() ? "" : ", ") + std::string(name);
  };
  lacks(!n->CertRootPublicKey, "CertRootKey");
  // bytesValue yields exactly 2 bytes or nothing, so an empty prefix can only mean an unset one.
  lacks(n->SignaturePrefixes[0].empty(), "AccountSignaturePrefix");
  lacks(n->SignaturePrefixes[2].empty(), "DeviceSignaturePrefix");
  if (missing.empty()) return n;
  return base::Fail(base::Error(missing + " not set in " + platform::KeyName(root, key) +
                                ": no number can link until they are. Set them (your Velqor supplier has the "
                                "values); the next link attempt uses them"));
}

}  // namespace velqor::app::svc
