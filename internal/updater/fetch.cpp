// The network side of the updater: version texts, the address rule, the bounded
// fetch with its own redirect rule, the signed manifest and the installer download.
#include <openssl/evp.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/atomicfile.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/rand.h"
#include "base/strings.h"
#include "base/url.h"
#include "internal/updater/json_decode.h"
#include "internal/updater/updater.h"

namespace velqor::updater {

using base::JudgeURL;
using base::ParseURL;
using base::ResolveURL;
using base::URLParts;
using base::URLVerdict;

namespace fs = std::filesystem;

namespace {

// Checks a raw 64-byte signature over the exact message bytes. Any OpenSSL failure counts as a
// mismatch.
bool VerifyEd25519(const std::array<uint8_t, 32>& key, std::string_view msg, std::string_view sig) {
  if (sig.size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so the digest argument must stay null and the message must go in as
  // one piece. The free calls below accept null, so one exit path serves a failed context too.
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

std::string SHA256Hex(std::string_view data) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d), n));
}

// True for empty text as well; ReadSignedManifest checks the length of 64 before it relies on
// this.
bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The cause of a transport failure without the operation: the client's own prefix
// goes, so the sentence reads "Cannot reach the update server: <cause>".
std::string trimErr(const base::Error& err) {
  std::string t = err.What();
  if (t.rfind("http: ", 0) == 0) t = t.substr(6);
  return t;
}

// A version text may only hold these characters: it becomes part of a file name and
// of a command line.
bool SafeVersionText(std::string_view v) {
  for (char c : v) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-')) return false;
  }
  return !v.empty();
}

}  // namespace

std::string Version::Text() const { return fmt::format("{}.{}.{}", Major, Minor, Patch); }

base::Result<Version> ParseVersion(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (!t.empty() && t.front() == 'v') t.remove_prefix(1);
  auto cut = t.find_first_of("-+");
  if (cut != std::string_view::npos) t = t.substr(0, cut);
  auto bad = [&] { return base::Fail(fmt::format("version {} is not a.b.c", base::Quote(t))); };
  int nums[3];
  size_t part = 0, i = 0;
  while (true) {
    size_t j = t.find('.', i);
    std::string_view p = t.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    // Tested before the digits are stored: it keeps a fourth part from writing past nums and
    // refuses the empty part that a leading, doubled or trailing dot leaves.
    if (part >= 3 || p.empty()) return bad();
    long long v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return bad();
      v = v * 10 + (c - '0');
      // Checked after each digit, so a very long run of digits stops here before v can overflow.
      if (v > 99999) return bad();
    }
    nums[part++] = static_cast<int>(v);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (part != 3) return bad();
  return Version{nums[0], nums[1], nums[2]};
}

// Strictly newer: equal versions give false. Suffixes were cut by ParseVersion, so "1.5.0-beta"
// and "1.5.0" count as the same. Text that is no version is an error rather than false, and
// callers must tell the two apart.
base::Result<bool> Newer(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a);
  if (!va) return base::Fail(va.error());
  auto vb = ParseVersion(b);
  if (!vb) return base::Fail(vb.error());
  return *va > *vb;
}

// Expects the Base64 of the 32 raw key bytes, with surrounding white space allowed. Any other
// length gives nullopt, and Fetch then refuses to work.
std::optional<std::array<uint8_t, 32>> ParsePublicKey(std::string_view text) {
  auto raw = base::Base64Decode(base::TrimSpace(text));
  if (!raw || raw->size() != 32) return std::nullopt;
  std::array<uint8_t, 32> k{};
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

namespace {

// Returns an empty string for an acceptable address, otherwise a sentence fit to show the user.
std::string urlProblem(std::string_view url, bool allow_insecure_loopback) {
  switch (JudgeURL(url, allow_insecure_loopback)) {
    case URLVerdict::OK:
      return "";
    case URLVerdict::Unparsable:
      return "Give the full web address, starting with https://";
    case URLVerdict::NotHTTPS:
      break;
  }
  return "Updates must come from an https:// address.";
}

}  // namespace

std::string Service::CheckURL(std::string_view url) const { return urlProblem(url, o_.AllowInsecureLoopback); }

// Returns the body of a 200 answer of at most limit bytes. It follows redirects itself, one
// request per pass of the loop, so that each new address goes through CheckURL before it is
// contacted. Every way out after the context is made must call cancel.
base::Result<std::string> Service::get(const base::Context& ctx, const std::string& url, int64_t limit) const {
  if (auto msg = CheckURL(url); !msg.empty()) return base::Fail(msg);
  URLParts first;
  ParseURL(url, first);
  // The client's time-out bounds the whole exchange, redirects and body included.
  auto [c, cancel] = o_.HTTP.timeout.count() > 0 ? base::WithTimeout(ctx, o_.HTTP.timeout) : base::WithCancel(ctx);
  auto unreachable = [](const base::Error& cause) {
    return base::Fail(base::Error("Cannot reach the update server: " + trimErr(cause), cause));
  };
  std::string cur = first.full;
  int requests = 0;
  while (true) {
    base::HTTPOptions opts = o_.HTTP;
    // The client's own limits are set to zero because this function applies them: the deadline
    // sits in c, redirects are handled below and the sink bounds the body.
    opts.timeout = std::chrono::milliseconds(0);
    opts.max_redirects = 0;
    opts.max_body = 0;
    std::string body;
    bool over = false;
    opts.sink = [&](const char* d, size_t n) {
      // Keeps at most one byte beyond the limit, enough to tell "too much" from "exactly full".
      // With a limit of 10, 8 bytes held and 5 arriving, room is 3, the body grows to 11 and the
      // transfer is told to stop.
      size_t room = static_cast<size_t>(limit + 1) - body.size();
      body.append(d, std::min(n, room));
      if (body.size() > static_cast<size_t>(limit)) {
        over = true;
        return false;
      }
      return true;
    };
    base::HTTPRequest req{"GET", cur, {{"User-Agent", "Velqor/" + o_.Current}}, ""};
    auto r = base::DoHTTP(c, req, opts);
    ++requests;
    if (!r) {
      cancel();
      return unreachable(r.error());
    }
    std::string location = r->Header("Location");
    // A redirect status without a Location cannot be followed; it falls through and is reported as
    // an unexpected status.
    if (IsRedirect(r->status) && !location.empty()) {
      // Five redirects are followed; a sixth request that redirects again ends the fetch, which
      // also breaks loops.
      if (requests > 5) {
        cancel();
        return unreachable(base::Error("too many redirects"));
      }
      std::string next;
      // Location may be relative, so it is resolved against the address just requested, not the
      // first one.
      if (!ResolveURL(cur, location, next) || !CheckURL(next).empty()) {
        cancel();
        return unreachable(base::Error("the server redirected to an address that is not https"));
      }
      cur = next;
      continue;
    }
    cancel();
    if (r->status != 200) return base::Fail(fmt::format("The update server answered {}.", r->status));
    if (over) return base::Fail("The update server sent more data than expected.");
    return body;
  }
}

// Turns the fetched bytes into a manifest the caller can act on. The signature covers body exactly
// as received, so the body must not be trimmed or re-encoded before this call. On success URL is
// absolute and has passed the address rule, SHA256 is 64 hex digits and Size lies between 1 and
// kInstallerLimit.
base::Result<Manifest> ReadSignedManifest(const std::array<uint8_t, 32>& key, std::string_view url,
                                          std::string_view body, std::string_view sig, bool allow_insecure_loopback) {
  auto raw = base::Base64Decode(base::TrimSpace(sig));
  if (!raw || !VerifyEd25519(key, body, *raw)) {
    return base::Fail("The update information is not signed by the publisher. It was not used.");
  }
  // Only now, with the signature matched, is the manifest read at all.
  auto m = decodeManifest(body);
  if (!m) return base::Fail("The update information is not valid.");
  // ParseVersion ignores what follows "-" or "+", so the whole text needs its own check:
  // "1.5.0-a/b" parses as 1.5.0 but is refused for the slash.
  if (!ParseVersion(m->Version) || !SafeVersionText(std::string(base::TrimSpace(m->Version)))) {
    return base::Fail("The update information has no valid version.");
  }
  if (m->SHA256.size() != 64 || m->Size < 1 || m->Size > kInstallerLimit) {
    return base::Fail("The update information has a bad checksum or size.");
  }
  if (!IsHex(m->SHA256)) return base::Fail("The update information has a bad checksum.");
  std::string abs;
  // A relative download address is resolved against the url argument. Fetch passes the configured
  // address there, so a redirect of the manifest request does not change the base.
  if (m->URL.empty() || !ResolveURL(std::string(url), m->URL, abs)) {
    return base::Fail("The update information has no download address.");
  }
  m->URL = abs;
  if (!urlProblem(abs, allow_insecure_loopback).empty()) return base::Fail("The installer address is not https.");
  return *m;
}

// Gets the manifest, then its signature from the same address with ".sig" added. Without a key it
// fails before any network use, as nothing could be verified.
base::Result<Manifest> Service::Fetch(const base::Context& ctx, const std::string& url) const {
  if (!key_) return base::Fail("This build has no update key, so updates cannot be checked.");
  auto body = get(ctx, url, kManifestLimit);
  if (!body) return base::Fail(body.error());
  auto sig = get(ctx, std::string(base::TrimSpace(url)) + ".sig", kSignatureLimit);
  if (!sig) return base::Fail(sig.error());
  return ReadSignedManifest(*key_, url, *body, *sig, o_.AllowInsecureLoopback);
}

// Holds the whole installer in memory and writes target only after size and digest match, so a
// file that fails the check never appears under that name.
base::Status Service::download(const base::Context& ctx, const Manifest& m, const std::string& target) const {
  auto body = get(ctx, m.URL, kInstallerLimit);
  if (!body) return base::Fail(body.error());
  // The size is compared first, which spares hashing a body of the wrong length. The published
  // digest is lowercased, so upper-case hex is accepted.
  if (static_cast<int64_t>(body->size()) != m.Size || SHA256Hex(*body) != base::ToLowerASCII(m.SHA256)) {
    return base::Fail("The downloaded installer does not match the published checksum. It was deleted and not run.");
  }
  return base::WriteFileAtomic(target, *body, ".part");
}

}  // namespace velqor::updater
