/*
 * Plays the encrypting side of app-state sync. The constructor derives five keys from one secret,
 * and Snapshot and Patch turn plaintext actions into encrypted records through Record, fold each
 * value MAC into Hash through Apply, and keep what is set in Values. Hash, Version and Values form
 * one running state, so a patch continues from the snapshot or patch built before it, and Recovery
 * gives that same state as plaintext. Gzip and Python stand apart from this state.
 */
#include "testing/appstate/builder.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <unistd.h>

namespace velqor::testing::appstate {

namespace {

const auto SET = WAWebProtobufsServerSync::SyncdMutation::SET;
const auto REMOVE = WAWebProtobufsServerSync::SyncdMutation::REMOVE;

// The digest decides the length of the result, 32 bytes for SHA-256 and 64 for SHA-512, so a
// caller that needs a shorter MAC cuts it itself.
std::string Mac(const EVP_MD* md, const std::string& key, const std::string& msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Big-endian, the highest byte first: 258 gives six zero bytes, then 1 and 2.
std::string U64(uint64_t v) {
  std::string s;
  for (int i = 56; i >= 0; i -= 8) s += char((v >> i) & 0xff);
  return s;
}

// OpenSSL pads by default and adds 1 to 16 bytes, so 16 bytes of input become 32. The 16 spare
// bytes in out hold that padding, and the final resize cuts it to what was written.
std::string AES256CBC(const std::string& key, const std::string& iv, const std::string& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                    reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(n1) + size_t(n2));
  return out;
}

// Escapes the quote and the backslash and copies other bytes as they are, so the index parts must
// hold no control characters.
std::string JSONText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned loop variable keeps bytes from 0x80 up from going negative in the shift; 0xab
  // gives "ab".
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string HKDF(const std::string& key, const std::string& info, size_t length) {
  // Extract with 32 zero bytes of salt, then expand block by block (RFC 5869).
  std::string prk = Mac(EVP_sha256(), std::string(32, '\0'), key);
  std::string out, t;
  // Each block hashes the previous one (none in the first round), info and a one-byte counter from
  // 1. A length of 160 takes five 32-byte blocks, and 128 takes four.
  for (unsigned char i = 1; out.size() < length; i++) {
    t += info;
    t += char(i);
    t = Mac(EVP_sha256(), prk, t);
    out += t;
  }
  return out.substr(0, length);
}

std::string Action::IndexJSON() const {
  std::string out = "[";
  for (size_t i = 0; i < index.size(); i++) out += (i ? "," : "") + JSONText(index[i]);
  return out + "]";
}

Action Mute(const std::string& chat, bool muted, int64_t end_ms, int64_t ts_ms) {
  Action a;
  a.index = {"mute", chat};
  a.value.set_timestamp(ts_ms);
  a.value.mutable_muteaction()->set_muted(muted);
  // An end of 0 leaves the field unset instead of sending a zero time.
  if (end_ms) a.value.mutable_muteaction()->set_muteendtimestamp(end_ms);
  return a;
}

Action Pin(const std::string& chat, bool pinned, int64_t ts_ms) {
  Action a;
  a.index = {"pin_v1", chat};
  a.value.set_timestamp(ts_ms);
  a.value.mutable_pinaction()->set_pinned(pinned);
  return a;
}

Action Archive(const std::string& chat, bool archived, int64_t ts_ms) {
  Action a;
  a.index = {"archive", chat};
  a.value.set_timestamp(ts_ms);
  a.value.mutable_archivechataction()->set_archived(archived);
  return a;
}

Action Contact(const std::string& jid, const std::string& first, const std::string& full, int64_t ts_ms) {
  Action a;
  a.index = {"contact", jid};
  a.value.set_timestamp(ts_ms);
  a.value.mutable_contactaction()->set_firstname(first);
  a.value.mutable_contactaction()->set_fullname(full);
  return a;
}

// Works on a copy and keeps the index. The index MAC depends on the index alone, so the removal
// finds the entry the earlier action made.
Action Remove(Action a) {
  a.op = REMOVE;
  return a;
}

Collection::Collection(std::string name, std::string key_id, const std::string& key_data)
    : Name(std::move(name)), KeyID(std::move(key_id)) {
  // The 160 bytes are cut into five keys of 32 bytes; the order of the cuts decides which key is
  // which.
  std::string k = HKDF(key_data, "WhatsApp Mutation Keys", 160);
  index_key_ = k.substr(0, 32);
  enc_key_ = k.substr(32, 32);
  value_key_ = k.substr(64, 32);
  snapshot_key_ = k.substr(96, 32);
  patch_key_ = k.substr(128, 32);
}

std::string Collection::IndexMAC(const Action& a) const { return Mac(EVP_sha256(), index_key_, a.IndexJSON()); }

// The value blob is the 16-byte IV, the ciphertext and a 32-byte value MAC at the end. Snapshot,
// Patch and Reseal read the MAC back from those last 32 bytes, so it must stay last.
WAWebProtobufsServerSync::SyncdRecord Collection::Record(const Action& a, const std::string& iv) const {
  WAWebProtobufSyncAction::SyncActionData data;
  data.set_index(a.IndexJSON());
  *data.mutable_value() = a.value;
  data.set_padding("");
  data.set_version(a.version);
  std::string content = iv + AES256CBC(enc_key_, iv, data.SerializeAsString());
  // The operation goes in as 1 for SET and 2 for REMOVE, one above its enum value. The closing
  // number is the length of that byte and the key ID together, so a 3-byte key ID gives 4.
  std::string msg = std::string(1, char(a.op + 1)) + KeyID + content + U64(KeyID.size() + 1);
  std::string value_mac = Mac(EVP_sha512(), value_key_, msg).substr(0, 32);
  WAWebProtobufsServerSync::SyncdRecord r;
  r.mutable_index()->set_blob(IndexMAC(a));
  r.mutable_value()->set_blob(content + value_mac);
  r.mutable_keyid()->set_id(KeyID);
  return r;
}

// Takes the index's old value MAC out of Hash and adds the new one, if there is one. The old MAC
// comes from Values, so call this before changing the entry there. With no old entry and a null
// new MAC, Hash stays as it is.
void Collection::Apply(const std::string& index_mac, const std::string* new_value_mac) {
  auto lanes = [&](const std::string& v, int sign) {
    std::string e = HKDF(v, "WhatsApp Patch Integrity", 128);
    // Hash is 64 separate little-endian 16-bit numbers; no carry passes from one to the next.
    for (size_t i = 0; i < 128; i += 2) {
      int x = Hash[i] | (Hash[i + 1] << 8);
      int y = uint8_t(e[i]) | (uint8_t(e[i + 1]) << 8);
      // Adding 65536 keeps the remainder from going negative on a subtraction: 5 - 7 becomes
      // 65534. Adding 7 again gives 5, so a removal undoes an addition exactly.
      int r = (x + sign * y + 65536) % 65536;
      Hash[i] = uint8_t(r & 0xff);
      Hash[i + 1] = uint8_t(r >> 8);
    }
  };
  if (auto it = Values.find(index_mac); it != Values.end()) lanes(it->second.value_mac, -1);
  if (new_value_mac) lanes(*new_value_mac, +1);
}

// Covers the current Hash and Version, so both must be final before this is called.
std::string Collection::SnapshotMAC() const {
  return Mac(EVP_sha256(), snapshot_key_,
             std::string(reinterpret_cast<const char*>(Hash.data()), Hash.size()) + U64(Version) + Name);
}

WAWebProtobufsServerSync::SyncdSnapshot Collection::Snapshot(uint64_t version, const std::vector<Action>& actions) {
  Values.clear();
  Hash.fill(0);
  Version = version;
  WAWebProtobufsServerSync::SyncdSnapshot s;
  s.mutable_version()->set_version(version);
  for (const auto& a : actions) {
    std::string iv(16, '\0');
    // The counter fills the first 8 IV bytes, lowest first, and isn't reset by a new snapshot. No
    // IV repeats within a collection, and the same calls give the same bytes on each run.
    uint64_t c = ++iv_counter_;
    for (int i = 0; i < 8; i++) iv[size_t(i)] = char(c >> (8 * i));
    auto r = Record(a, iv);
    std::string vm = r.value().blob().substr(r.value().blob().size() - 32);
    // When two actions share an index, the later one replaces the earlier in Hash and Values,
    // though both records stay in the message.
    Apply(r.index().blob(), &vm);
    Values[r.index().blob()] = {vm, a};
    *s.add_records() = r;
  }
  s.set_mac(SnapshotMAC());
  s.mutable_keyid()->set_id(KeyID);
  return s;
}

WAWebProtobufsServerSync::SyncdPatch Collection::Patch(const std::vector<Action>& actions) {
  // Raised before anything is sealed, since the snapshot MAC and the patch MAC both cover the new
  // version.
  Version++;
  WAWebProtobufsServerSync::SyncdPatch p;
  p.mutable_version()->set_version(Version);
  for (const auto& a : actions) {
    std::string iv(16, '\0');
    uint64_t c = ++iv_counter_;
    for (int i = 0; i < 8; i++) iv[size_t(i)] = char(c >> (8 * i));
    auto r = Record(a, iv);
    std::string vm = r.value().blob().substr(r.value().blob().size() - 32);
    const std::string& im = r.index().blob();
    if (a.op == SET) {
      Apply(im, &vm);
      Values[im] = {vm, a};
    } else {
      // Apply needs the old value MAC, so the entry is erased only afterwards.
      Apply(im, nullptr);
      Values.erase(im);
    }
    auto* m = p.add_mutations();
    m->set_operation(a.op);
    *m->mutable_record() = r;
  }
  p.set_snapshotmac(SnapshotMAC());
  p.mutable_keyid()->set_id(KeyID);
  // Comes last because the patch MAC covers the snapshot MAC, the mutations and the version set
  // above.
  Reseal(p);
  return p;
}

// Takes the version from the patch itself, so an earlier patch can be resealed after the
// collection has moved on. The value MACs go in by mutation order, and each blob must have at
// least 32 bytes, or substr throws.
void Collection::Reseal(WAWebProtobufsServerSync::SyncdPatch& p) const {
  std::string msg = p.snapshotmac();
  for (const auto& m : p.mutations()) {
    const std::string& b = m.record().value().blob();
    msg += b.substr(b.size() - 32);
  }
  msg += U64(p.version().version()) + Name;
  p.set_patchmac(Mac(EVP_sha256(), patch_key_, msg));
}

WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery Collection::Recovery() const {
  WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery r;
  r.mutable_version()->set_version(Version);
  r.set_collectionname(Name);
  r.set_collectionlthash(std::string(reinterpret_cast<const char*>(Hash.data()), Hash.size()));
  // Records come in the order of their index MACs, not in the order the actions were given;
  // removed indexes are absent.
  for (const auto& [im, e] : Values) {
    auto* rec = r.add_mutationrecords();
    rec->mutable_value()->set_index(e.action.IndexJSON());
    *rec->mutable_value()->mutable_value() = e.action.value;
    rec->mutable_value()->set_version(e.action.version);
    rec->set_keyid(KeyID);
    rec->set_mac(e.value_mac);
  }
  return r;
}

std::string Gzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The bound leaves room for the whole output, so a single deflate call with Z_FINISH completes
  // the stream.
  std::string out(deflateBound(&zs, uLong(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Python(const std::string& script) {
  char path[] = "/tmp/appstate-ref-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  close(fd);
  // The temporary stream closes at the end of this statement, so the script is fully on disk
  // before python3 opens it.
  std::ofstream(path) << script;
  FILE* p = popen(("python3 " + std::string(path)).c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = pclose(p);
  // Removed before the exit code is checked, so a failed script leaves no file behind either.
  unlink(path);
  if (rc != 0) throw std::runtime_error("python3 failed: " + out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace velqor::testing::appstate
