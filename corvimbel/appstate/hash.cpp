/*
 * Computes the hashes and MACs of app state. updateHash collects the value MACs that a list of
 * mutations adds and replaces, then folds them into the running Hash. generateSnapshotMAC signs
 * that Hash together with Version, and generatePatchMAC signs a snapshot MAC plus the value MACs
 * of one patch. The MAC builders share concatAndHMAC, which joins its parts without separators, so
 * the order and encoding of the parts are part of the result.
 */
#include <openssl/hmac.h>

#include "base/rand.h"
#include "base/strings.h"
#include "corvimbel/appstate/appstate.h"
#include "corvimbel/appstate/lthash/lthash.h"

namespace corvimbel::appstate {

const base::Error ErrPrevSetValueMACMissing("missing value MAC of previous SET operation");

namespace {

// Writes n as eight bytes, highest byte first: 258 becomes 00 00 00 00 00 00 01 02.
std::string BE64(uint64_t n) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; i--, n >>= 8) out[size_t(i)] = char(n & 0xff);
  return out;
}

// HMAC sets n to the digest length, 32 for SHA-256 and 64 for SHA-512, so the result is cut to the
// real size of the buffer's content.
Bytes concatAndHMAC(const EVP_MD* md, std::string_view key, std::initializer_list<std::string_view> parts) {
  std::string msg;
  for (auto p : parts) msg.append(p);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &n);
  return Bytes(reinterpret_cast<char*>(out), n);
}

// The value MAC is the last 32 bytes of the blob: with 80 bytes, those from offset 48. A shorter
// blob gives an empty view. The view points into m and must not outlive it.
std::string_view ValueMACOf(const WAWebProtobufsServerSync::SyncdMutation& m) {
  const std::string& blob = m.record().value().blob();
  return blob.size() < 32 ? std::string_view() : std::string_view(blob).substr(blob.size() - 32);
}

}  // namespace

// Runs through all bytes without stopping at the first difference, so the time taken does not tell
// where two MACs of equal length part.
bool EqualMAC(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string FormatWarnings(const std::vector<base::Error>& warnings) {
  std::string out = "[";
  for (size_t i = 0; i < warnings.size(); i++) {
    if (i) out += ' ';
    out += warnings[i].What();
  }
  return out + "]";
}

// Hash changes only after each lookup has succeeded, so a failure leaves it as it was. Version is
// not touched here.
base::Result<std::vector<base::Error>> HashState::updateHash(const MutationList& mutations,
                                                             const PrevValueLookup& get_prev) {
  std::vector<std::string> added, removed;
  std::vector<base::Error> warnings;
  for (int i = 0; i < mutations.size(); i++) {
    const auto& m = mutations[i];
    if (m.operation() == SET) added.emplace_back(ValueMACOf(m));
    auto prev = get_prev(m.record().index().blob(), size_t(i));
    if (!prev) return base::Fail(base::Wrap("failed to get value MAC of previous SET operation", prev.error()));
    // A previous value is taken out for SET and REMOVE alike, so overwriting an index swaps its
    // old MAC for the new one. A REMOVE without a previous value only yields a warning.
    if (*prev) {
      removed.push_back(**prev);
    } else if (m.operation() == REMOVE) {
      warnings.push_back(base::Error(
          ErrPrevSetValueMACMissing.What() + " for " + base::ToUpperASCII(base::HexEncode(m.record().index().blob())),
          ErrPrevSetValueMACMissing));
    }
  }
  lthash::WAPatchIntegrity.SubtractThenAddInPlace(Hash, removed, added);
  return warnings;
}

// Covers Hash and Version as they stand at the call, so both must be up to date first.
Bytes HashState::generateSnapshotMAC(std::string_view name, std::string_view key) const {
  return concatAndHMAC(
      EVP_sha256(), key,
      {std::string_view(reinterpret_cast<const char*>(Hash.data()), Hash.size()), BE64(Version), name});
}

Bytes generatePatchMAC(const WAWebProtobufsServerSync::SyncdPatch& patch, std::string_view name, std::string_view key,
                       uint64_t version) {
  std::string macs;
  macs.reserve(size_t(patch.mutations_size()) * 32);
  for (const auto& m : patch.mutations()) macs.append(ValueMACOf(m));
  return concatAndHMAC(EVP_sha256(), key, {patch.snapshotmac(), macs, BE64(version), name});
}

// The eight-byte length counts the operation byte and the key ID: a 6-byte key_id gives 7. Of the
// 64 bytes of HMAC-SHA512 the first 32 are kept, the length ValueMACOf reads back.
Bytes generateContentMAC(SyncdOperation operation, std::string_view data, std::string_view key_id,
                         std::string_view key) {
  char op = char(int(operation) + 1);
  Bytes mac = concatAndHMAC(EVP_sha512(), key, {std::string_view(&op, 1), key_id, data, BE64(key_id.size() + 1)});
  return mac.substr(0, 32);
}

Bytes generateIndexMAC(std::string_view index, std::string_view key) {
  return concatAndHMAC(EVP_sha256(), key, {index});
}

}  // namespace corvimbel::appstate
