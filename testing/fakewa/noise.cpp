/*
 * Answers a three-message key agreement and hands back a pair of transport ciphers, with OpenSSL
 * supplying the primitives. Three layers stack up: CipherState does AES-256-GCM with a counter
 * nonce, SymmetricState feeds it keys and keeps a running hash and chaining key, and
 * NoiseResponder decides what is mixed in and when. RespondRaw drives them over a connection. The
 * calls must run ReadMessageA, WriteMessageB, ReadMessageC, Split, because each step changes the
 * hash and chaining key that the next depends on, and the peer has to make the same changes in the
 * same order.
 */
#include "testing/fakewa/noise.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace velqor::testing::fakewa {

namespace {

struct PkeyDel {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PctxDel {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CtxDel {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

// Feeding a and then b into one digest gives the hash of their concatenation without building a
// joined buffer. With b left empty it is the plain hash of a.
Key32 Sha256(std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
  Key32 out{};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  EVP_DigestUpdate(md, a.data(), a.size());
  EVP_DigestUpdate(md, b.data(), b.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, out.data(), &n);
  EVP_MD_CTX_free(md);
  return out;
}

Key32 Hmac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Key32 out{};
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  return out;
}

// The framework's HKDF with two outputs.
std::pair<Key32, Key32> Hkdf2(const Key32& ck, std::span<const uint8_t> ikm) {
  // The chaining key is the HMAC key and the input material is the message; swapping them would
  // give outputs the peer does not share.
  Key32 temp = Hmac(ck, ikm);
  uint8_t one = 0x01;
  Key32 o1 = Hmac(temp, std::span<const uint8_t>(&one, 1));
  // The second output is an HMAC over 33 bytes, the first output followed by 0x02, so it depends
  // on the first.
  std::vector<uint8_t> in(o1.begin(), o1.end());
  in.push_back(0x02);
  Key32 o2 = Hmac(temp, in);
  return {o1, o2};
}

// The first four bytes stay zero and the counter fills bytes 4 to 11, highest byte first. For n =
// 258 (0x0102), i = 6 shifts by 8 and puts 1 in byte 10, and i = 7 puts 2 in byte 11.
std::array<uint8_t, 12> NonceOf(uint64_t n) {
  std::array<uint8_t, 12> iv{};
  for (int i = 0; i < 8; i++) iv[4 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return iv;
}

}  // namespace

KeyPair GenerateKeyPair() {
  KeyPair kp;
  RAND_bytes(kp.Private.data(), 32);
  std::unique_ptr<EVP_PKEY, PkeyDel> k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, kp.Private.data(), 32));
  // On entry len tells OpenSSL how large the output buffer is, so it has to be set before the
  // call.
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(k.get(), kp.Public.data(), &len);
  return kp;
}

KeyPair KeyPairFromPrivate(const Key32& priv) {
  KeyPair kp;
  kp.Private = priv;
  std::unique_ptr<EVP_PKEY, PkeyDel> k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, kp.Private.data(), 32));
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(k.get(), kp.Public.data(), &len);
  return kp;
}

base::Result<Key32> DH(const Key32& priv, std::span<const uint8_t> pub) {
  // The raw-key call below is told to read 32 bytes whatever the span holds, so the length is
  // checked first.
  if (pub.size() != 32) return base::Fail("x25519: public key is not 32 bytes");
  std::unique_ptr<EVP_PKEY, PkeyDel> a(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32));
  std::unique_ptr<EVP_PKEY, PkeyDel> b(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), 32));
  if (!a || !b) return base::Fail("x25519: bad key");
  std::unique_ptr<EVP_PKEY_CTX, PctxDel> ctx(EVP_PKEY_CTX_new(a.get(), nullptr));
  Key32 out{};
  size_t len = 32;
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), b.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) {
    return base::Fail("x25519: low-order point");
  }
  return out;
}

// The counter restarts with every new key. That is sound only because a key and nonce pair must
// not repeat, so the same key must not be installed twice for encryption.
void CipherState::InitializeKey(std::optional<Key32> k) {
  k_ = k;
  n_ = 0;
}

// Without a key the plaintext passes through unchanged and the counter stays put. With one, the
// result is the ciphertext followed by a 16-byte tag, so 5 bytes of plaintext become 21.
std::vector<uint8_t> CipherState::EncryptWithAd(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext) {
  if (!k_) return {plaintext.begin(), plaintext.end()};
  auto iv = NonceOf(n_++);
  std::unique_ptr<EVP_CIPHER_CTX, CtxDel> c(EVP_CIPHER_CTX_new());
  std::vector<uint8_t> out(plaintext.size() + 16);
  int n = 0;
  EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, k_->data(), iv.data());
  // A null output pointer marks the input as associated data, which GCM needs before the
  // plaintext.
  if (!ad.empty()) EVP_EncryptUpdate(c.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size()));
  if (!plaintext.empty())
    EVP_EncryptUpdate(c.get(), out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size()));
  // GCM produces no bytes at this step, so the pointer to the tag's place is not written through
  // here. The tag can be read only after it.
  EVP_EncryptFinal_ex(c.get(), out.data() + plaintext.size(), &n);
  EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size());
  return out;
}

base::Result<std::vector<uint8_t>> CipherState::DecryptWithAd(std::span<const uint8_t> ad,
                                                              std::span<const uint8_t> ciphertext) {
  if (!k_) return std::vector<uint8_t>(ciphertext.begin(), ciphertext.end());
  // Without this check the subtraction for the body length would wrap around on short input.
  if (ciphertext.size() < 16) return base::Fail("noise: ciphertext shorter than its tag");
  auto iv = NonceOf(n_);
  std::unique_ptr<EVP_CIPHER_CTX, CtxDel> c(EVP_CIPHER_CTX_new());
  size_t body = ciphertext.size() - 16;
  std::vector<uint8_t> out(body);
  std::array<uint8_t, 16> tag;
  std::memcpy(tag.data(), ciphertext.data() + body, 16);
  int n = 0;
  bool ok = EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, k_->data(), iv.data()) == 1;
  if (ok && !ad.empty()) ok = EVP_DecryptUpdate(c.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1;
  if (ok && body) ok = EVP_DecryptUpdate(c.get(), out.data(), &n, ciphertext.data(), static_cast<int>(body)) == 1;
  // The expected tag has to be set before the final call, which is where it is compared. Until
  // that succeeds, out holds unauthenticated plaintext, which is why it is not returned on
  // failure.
  if (ok) ok = EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1;
  if (ok) ok = EVP_DecryptFinal_ex(c.get(), out.data() + body, &n) == 1;
  // The framework leaves n unchanged on failure; the handshake is abandoned anyway.
  if (!ok) return base::Fail("noise: decryption failed");
  n_++;
  return out;
}

void SymmetricState::InitializeSymmetric(std::string_view protocol_name) {
  std::span<const uint8_t> name(reinterpret_cast<const uint8_t*>(protocol_name.data()), protocol_name.size());
  // A name of up to 32 bytes is used as it is, padded with zeros; a longer one is hashed.
  // kProtocolName has 28 characters, so four zero bytes follow it.
  if (name.size() <= 32) {
    h_.fill(0);
    std::memcpy(h_.data(), name.data(), name.size());
  } else {
    h_ = Sha256(name);
  }
  ck_ = h_;
  cs_.InitializeKey(std::nullopt);
}

void SymmetricState::MixKey(std::span<const uint8_t> ikm) {
  auto [ck, k] = Hkdf2(ck_, ikm);
  ck_ = ck;
  cs_.InitializeKey(k);
}

void SymmetricState::MixHash(std::span<const uint8_t> data) { h_ = Sha256(h_, data); }

std::vector<uint8_t> SymmetricState::EncryptAndHash(std::span<const uint8_t> plaintext) {
  // The associated data is the hash before this message, and the ciphertext is mixed in
  // afterwards. This ties each message to the whole transcript so far.
  auto ct = cs_.EncryptWithAd(h_, plaintext);
  MixHash(ct);
  return ct;
}

base::Result<std::vector<uint8_t>> SymmetricState::DecryptAndHash(std::span<const uint8_t> ciphertext) {
  auto pt = cs_.DecryptWithAd(h_, ciphertext);
  if (!pt) return pt;
  // The ciphertext is mixed in, not the plaintext, to match what EncryptAndHash does on the
  // sending side.
  MixHash(ciphertext);
  return pt;
}

std::pair<CipherState, CipherState> SymmetricState::Split() const {
  auto [k1, k2] = Hkdf2(ck_, {});
  CipherState c1, c2;
  c1.InitializeKey(k1);
  c2.InitializeKey(k2);
  return {c1, c2};
}

NoiseResponder::NoiseResponder(KeyPair static_key, std::span<const uint8_t> prologue) : s_(static_key) {
  ss_.InitializeSymmetric(kProtocolName);
  ss_.MixHash(prologue);
}

base::Status NoiseResponder::ReadMessageA(std::span<const uint8_t> client_ephemeral) {
  if (client_ephemeral.size() != 32) return base::Fail("noise: client ephemeral key is not 32 bytes");
  std::memcpy(re_.data(), client_ephemeral.data(), 32);
  ss_.MixHash(re_);
  return {};
}

base::Result<NoiseResponder::MessageB> NoiseResponder::WriteMessageB(
    std::span<const uint8_t> payload, std::optional<std::vector<uint8_t>> static_plaintext) {
  MessageB m;
  e_ = GenerateKeyPair();
  m.Ephemeral.assign(e_.Public.begin(), e_.Public.end());
  ss_.MixHash(e_.Public);
  auto ee = DH(e_.Private, re_);
  if (!ee) return base::Fail(ee.error());
  // From here the cipher has a key, so the static key goes out encrypted: 32 bytes plus the tag
  // make 48.
  ss_.MixKey(*ee);
  m.Static = static_plaintext ? ss_.EncryptAndHash(*static_plaintext) : ss_.EncryptAndHash(s_.Public);
  auto es = DH(s_.Private, re_);
  if (!es) return base::Fail(es.error());
  // This replaces the key, so the payload is encrypted under both agreements and at nonce 0.
  ss_.MixKey(*es);
  m.Payload = ss_.EncryptAndHash(payload);
  return m;
}

base::Result<NoiseResponder::MessageC> NoiseResponder::ReadMessageC(std::span<const uint8_t> encrypted_static,
                                                                    std::span<const uint8_t> encrypted_payload) {
  MessageC m;
  // Still the key from the second agreement of message B. Its payload used nonce 0, so this
  // decryption runs at nonce 1.
  auto rs = ss_.DecryptAndHash(encrypted_static);
  if (!rs) return base::Fail(base::Wrap("client static key", rs.error()));
  if (rs->size() != 32) return base::Fail("noise: client static key is not 32 bytes");
  std::memcpy(m.ClientStatic.data(), rs->data(), 32);
  auto se = DH(e_.Private, m.ClientStatic);
  if (!se) return base::Fail(se.error());
  ss_.MixKey(*se);
  auto p = ss_.DecryptAndHash(encrypted_payload);
  if (!p) return base::Fail(base::Wrap("client payload", p.error()));
  m.Payload = std::move(*p);
  return m;
}

std::pair<CipherState, CipherState> NoiseResponder::Split() const {
  auto [initiator_to_responder, responder_to_initiator] = ss_.Split();
  // The first key of the split belongs to the initiator's sending direction, so the responder
  // swaps the pair to put its own sending cipher first.
  return {responder_to_initiator, initiator_to_responder};
}

base::Result<RawHandshake> RespondRaw(Conn& conn, const KeyPair& static_key, std::span<const uint8_t> payload,
                                      std::chrono::nanoseconds timeout) {
  NoiseResponder r(static_key);
  auto a = conn.NextFrame(timeout);
  if (!a) return base::Fail(base::Wrap("client hello", a.error()));
  if (auto st = r.ReadMessageA(*a); !st) return base::Fail(st.error());
  auto b = r.WriteMessageB(payload);
  if (!b) return base::Fail(b.error());
  std::vector<uint8_t> out = b->Ephemeral;
  out.insert(out.end(), b->Static.begin(), b->Static.end());
  out.insert(out.end(), b->Payload.begin(), b->Payload.end());
  if (auto st = conn.SendFrame(out); !st) return base::Fail(base::Wrap("server hello", st.error()));
  auto c = conn.NextFrame(timeout);
  if (!c) return base::Fail(base::Wrap("client finish", c.error()));
  // The 48 bytes are a 32-byte key and its tag, and first and subspan below need at least that
  // many. Exactly 48 gets through here but fails in ReadMessageC, since the empty payload has no
  // tag.
  if (c->size() < 48) return base::Fail("noise: client finish shorter than an encrypted key");
  auto m = r.ReadMessageC(std::span<const uint8_t>(*c).first(48), std::span<const uint8_t>(*c).subspan(48));
  if (!m) return base::Fail(m.error());
  RawHandshake out_hs;
  out_hs.ClientStatic = m->ClientStatic;
  out_hs.ClientPayload = std::move(m->Payload);
  std::tie(out_hs.Send, out_hs.Receive) = r.Split();
  return out_hs;
}

}  // namespace velqor::testing::fakewa
