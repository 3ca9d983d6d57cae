/*
 * Plays one complete Signal party on top of libsignal, able to set up sessions, encrypt and
 * decrypt both pairwise and group messages, and be saved and restored. Make builds the libsignal
 * context, wires in the crypto and locking callbacks, generates the keys and registers the stores,
 * in that order. The operations then create a short-lived libsignal builder or cipher, which reads
 * and writes its records through the store callbacks. Those callbacks all reach one Impl by its
 * user-data pointer, and keep the records there as serialised bytes in maps. Save writes these
 * maps as JSON, and Restore fills a newly made peer from them.
 */
#include "testing/signalpeer/signalpeer.h"

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <curve.h>
#include <group_cipher.h>
#include <group_session_builder.h>
#include <key_helper.h>
#include <protocol.h>
#include <ratchet.h>
#include <session_builder.h>
#include <session_cipher.h>
#include <session_pre_key.h>
#include <signal_protocol.h>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/mutex.h"

namespace velqor::testing::signalpeer {

namespace {

// ---- The crypto provider, straight over OpenSSL ----
// The peer keeps its own provider rather than the client's: a cipher or digest the
// client's wires up wrongly must make the two sides disagree, not agree by sharing it.
// So it is written another way too: the digests gather their input and are computed
// at once by OpenSSL's one-call functions, and the ciphers are fetched by name.

int Random(uint8_t* data, size_t len, void*) {
  // RAND_bytes reports success as 1, while libsignal expects 0 for success and a negative code
  // otherwise, so the result is translated.
  return RAND_bytes(data, static_cast<int>(len)) == 1 ? 0 : SG_ERR_UNKNOWN;
}

// What a digest has been given so far; an HMAC's key beside it.
struct Gathered {
  // Stays empty for a plain digest; only HmacInit fills it.
  std::string key;
  std::string data;
};

// Serves as the update step of both the HMAC and the SHA-512 callbacks, which works because both
// use a Gathered as their context. Nothing is hashed here; the bytes wait for the final call.
int Gather(void* ctx, const uint8_t* data, size_t len, void*) {
  static_cast<Gathered*>(ctx)->data.append(reinterpret_cast<const char*>(data), len);
  return 0;
}
// The cleanup for both kinds of context, pairing with the new in HmacInit and ShaInit.
void Drop(void* ctx, void*) { delete static_cast<Gathered*>(ctx); }
// Copies the n bytes into a new buffer that then belongs to libsignal. A null buffer means that
// the allocation failed.
int Output(signal_buffer** out, const unsigned char* md, size_t n) {
  *out = signal_buffer_create(md, n);
  return *out ? 0 : SG_ERR_NOMEM;
}

// The key is copied because the HMAC is computed only in HmacFinal, and the caller's pointer need
// not be valid by then.
int HmacInit(void** ctx, const uint8_t* key, size_t key_len, void*) {
  *ctx = new Gathered{std::string(reinterpret_cast<const char*>(key), key_len), {}};
  return 0;
}
// Computes the whole HMAC-SHA256 over what Gather collected. Unlike ShaFinal it leaves the
// collected data in place, so a context stands for one message.
int HmacFinal(void* ctx, signal_buffer** out, void*) {
  auto* g = static_cast<Gathered*>(ctx);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), g->key.data(), static_cast<int>(g->key.size()),
            reinterpret_cast<const unsigned char*>(g->data.data()), g->data.size(), md, &n)) {
    return SG_ERR_UNKNOWN;
  }
  return Output(out, md, n);
}

// The new context starts with an empty key and no data, so finishing it at once gives the digest
// of the empty input.
int ShaInit(void** ctx, void*) {
  *ctx = new Gathered;
  return 0;
}
// libsignal goes on with the same context after a final: it starts empty again.
int ShaFinal(void* ctx, signal_buffer** out, void*) {
  auto* g = static_cast<Gathered*>(ctx);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  bool ok = EVP_Digest(g->data.data(), g->data.size(), md, &n, EVP_sha512(), nullptr) == 1;
  g->data.clear();
  return ok ? Output(out, md, n) : SG_ERR_UNKNOWN;
}

// "AES-128-CBC" … "AES-256-CTR": the names OpenSSL's providers know them by.
std::string CipherName(int cipher, size_t key_len) {
  // Modes other than these two, and key lengths AES does not have, give an empty name, which Crypt
  // turns into an error. For example, CBC with a 32-byte key gives 32 * 8 = 256 and so
  // "AES-256-CBC".
  const char* mode = cipher == SG_CIPHER_AES_CBC_PKCS5       ? "CBC"
                     : cipher == SG_CIPHER_AES_CTR_NOPADDING ? "CTR"
                                                             : nullptr;
  if (!mode || (key_len != 16 && key_len != 24 && key_len != 32)) return {};
  return "AES-" + std::to_string(key_len * 8) + "-" + mode;
}

// The shared body of AesEncrypt and AesDecrypt; enc picks the direction. Output is handed over
// only when every OpenSSL step succeeded.
int Crypt(bool enc, signal_buffer** out, int cipher, const uint8_t* key, size_t key_len, const uint8_t* iv,
          size_t iv_len, const uint8_t* data, size_t len) {
  std::string name = CipherName(cipher, key_len);
  // Both modes take an IV of one AES block, 16 bytes. OpenSSL gets only a pointer to it, so the
  // length has to be checked here.
  if (name.empty() || iv_len != 16) return SG_ERR_UNKNOWN;
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> c(EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr),
                                                            &EVP_CIPHER_free);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> x(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!c || !x) return SG_ERR_UNKNOWN;
  // CBC works on whole blocks and needs PKCS padding; CTR is a stream mode, whose output is as
  // long as its input.
  unsigned int padding = cipher == SG_CIPHER_AES_CBC_PKCS5 ? 1 : 0;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_PADDING, &padding), OSSL_PARAM_construct_end()};
  // Padding adds 1 to 16 bytes, so two spare blocks are enough: 20 bytes of input encrypt to 32 in
  // CBC, within a buffer of 52.
  std::vector<unsigned char> buf(len + 32);
  int n1 = 0, n2 = 0;
  // The final call writes behind the n1 bytes of the update, so the result is n1 + n2 long. When
  // decrypting CBC, it is also the step that fails on bad padding.
  bool ok = EVP_CipherInit_ex2(x.get(), c.get(), key, iv, enc ? 1 : 0, params) == 1 &&
            EVP_CipherUpdate(x.get(), buf.data(), &n1, data, static_cast<int>(len)) == 1 &&
            EVP_CipherFinal_ex(x.get(), buf.data() + n1, &n2) == 1;
  if (!ok) return SG_ERR_UNKNOWN;
  return Output(out, buf.data(), static_cast<size_t>(n1) + static_cast<size_t>(n2));
}
int AesEncrypt(signal_buffer** out, int cipher, const uint8_t* key, size_t key_len, const uint8_t* iv, size_t iv_len,
               const uint8_t* data, size_t len, void*) {
  return Crypt(true, out, cipher, key, key_len, iv, iv_len, data, len);
}
int AesDecrypt(signal_buffer** out, int cipher, const uint8_t* key, size_t key_len, const uint8_t* iv, size_t iv_len,
               const uint8_t* data, size_t len, void*) {
  return Crypt(false, out, cipher, key, key_len, iv, iv_len, data, len);
}

// A null buffer gives an empty string, which lets the decrypting methods call this before they
// look at the error code.
std::string Buf(const signal_buffer* b) {
  if (!b) return {};
  return std::string(reinterpret_cast<const char*>(signal_buffer_const_data(b)), signal_buffer_len(b));
}
// Copies the bytes, so the buffer given to libsignal stays valid when the map entry it came from
// is replaced or erased.
signal_buffer* NewBuf(const std::string& s) {
  return signal_buffer_create(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
// Builds the map key of a remote device, such as "alice:2" for device 2 of alice.
// DeleteAllSessions depends on the colon after the name.
std::string KeyOf(const signal_protocol_address* a) {
  return std::string(a->name, a->name_len) + ":" + std::to_string(a->device_id);
}
// Keeps the name of the failing libsignal call beside its number, since the same code can come
// from several steps.
base::Error Code(const char* step, int rc) {
  return base::Error(std::string(step) + ": libsignal error " + std::to_string(rc));
}

// Drops one reference to a libsignal object at the end of the scope, early error returns included.
// The pointer is open so that &x.p can be passed as an output parameter; T has to be one of
// libsignal's reference-counted types.
template <class T>
struct Unref {
  T* p = nullptr;
  ~Unref() {
    if (p) SIGNAL_UNREF(p);
  }
};

// Returns the bare 32-byte key. libsignal's serialised form has 33 bytes, a type byte before the
// key, so the copy starts at offset 1. Decode is the inverse.
Key32 Raw(const ec_public_key* k) {
  signal_buffer* b = nullptr;
  ec_public_key_serialize(&b, k);
  Key32 out{};
  std::memcpy(out.data(), signal_buffer_data(b) + 1, 32);
  signal_buffer_free(b);
  return out;
}

}  // namespace

// All state of one peer. libsignal holds its raw address as user data, so the object must not
// move; the Peer owns it through a unique_ptr, and handing that over leaves the address unchanged.
struct Peer::Impl {
  // Recursive because a public method holds it while libsignal, on the same thread, takes it again
  // through Lock.
  base::RecursiveMutex mu;
  signal_context* ctx = nullptr;
  signal_protocol_store_context* sc = nullptr;
  ratchet_identity_key_pair* identity = nullptr;
  uint32_t registration_id = 0;
  int32_t device_id = 0;
  std::map<uint32_t, std::string> prekeys;         // serialised session_pre_key
  std::map<uint32_t, std::string> signed_prekeys;  // serialised session_signed_pre_key
  // Session records, under the "name:device" key of KeyOf.
  std::map<std::string, std::string> sessions;
  // Recorded and saved, but not consulted for trust, as IsTrustedIdentity accepts every key.
  std::map<std::string, std::string> identities;
  // Group sender keys, under the key SenderKeyOf builds.
  std::map<std::string, std::string> sender_keys;

  // The context goes last, because the store context and the identity were created with it.
  ~Impl() {
    if (sc) signal_protocol_store_context_destroy(sc);
    if (identity) SIGNAL_UNREF(identity);
    if (ctx) signal_context_destroy(ctx);
  }
  static Impl& Of(void* ud) { return *static_cast<Impl*>(ud); }
};

namespace {

using I = Peer::Impl;

// Returns 1 with a record or 0 when there is none; an absent session is a normal answer here, not
// an error. The user record is always null, as StoreSession keeps none.
int LoadSession(signal_buffer** rec, signal_buffer** user, const signal_protocol_address* a, void* ud) {
  *user = nullptr;
  auto& m = I::Of(ud).sessions;
  auto it = m.find(KeyOf(a));
  if (it == m.end()) return 0;
  *rec = NewBuf(it->second);
  return 1;
}
// Reports no further devices: an empty list, which libsignal then owns, and a count of 0.
int SubDevices(signal_int_list** out, const char*, size_t, void*) {
  *out = signal_int_list_alloc();
  return 0;
}
// Replaces any earlier record for the address. libsignal calls this after each ratchet step, so
// the map holds the current state of the session.
int StoreSession(const signal_protocol_address* a, uint8_t* rec, size_t len, uint8_t*, size_t, void* ud) {
  I::Of(ud).sessions[KeyOf(a)] = std::string(reinterpret_cast<char*>(rec), len);
  return 0;
}
int ContainsSession(const signal_protocol_address* a, void* ud) {
  return I::Of(ud).sessions.contains(KeyOf(a)) ? 1 : 0;
}
int DeleteSession(const signal_protocol_address* a, void* ud) {
  I::Of(ud).sessions.erase(KeyOf(a));
  return 0;
}
// The colon belongs to the prefix so that only whole names match: "ann:" covers "ann:1" and
// "ann:2" but not "anna:1".
int DeleteAllSessions(const char* name, size_t len, void* ud) {
  std::string prefix = std::string(name, len) + ":";
  std::erase_if(I::Of(ud).sessions, [&](const auto& kv) { return kv.first.starts_with(prefix); });
  return 0;
}

// Unlike a missing session, a missing pre-key is an error: a message that names an unknown id
// cannot be decrypted.
int LoadPreKey(signal_buffer** rec, uint32_t id, void* ud) {
  auto& m = I::Of(ud).prekeys;
  auto it = m.find(id);
  if (it == m.end()) return SG_ERR_INVALID_KEY_ID;
  *rec = NewBuf(it->second);
  return SG_SUCCESS;
}
int StorePreKey(uint32_t id, uint8_t* rec, size_t len, void* ud) {
  I::Of(ud).prekeys[id] = std::string(reinterpret_cast<char*>(rec), len);
  return 0;
}
int ContainsPreKey(uint32_t id, void* ud) { return I::Of(ud).prekeys.contains(id) ? 1 : 0; }
// libsignal calls this once a message that used the one-time pre-key has been decrypted. From then
// on, OwnBundle for that id returns a bundle without a pre-key.
int RemovePreKey(uint32_t id, void* ud) {
  I::Of(ud).prekeys.erase(id);
  return 0;
}
// Follows the same contract as LoadPreKey, with an error code for an unknown id.
int LoadSignedPreKey(signal_buffer** rec, uint32_t id, void* ud) {
  auto& m = I::Of(ud).signed_prekeys;
  auto it = m.find(id);
  if (it == m.end()) return SG_ERR_INVALID_KEY_ID;
  *rec = NewBuf(it->second);
  return SG_SUCCESS;
}
int StoreSignedPreKey(uint32_t id, uint8_t* rec, size_t len, void* ud) {
  I::Of(ud).signed_prekeys[id] = std::string(reinterpret_cast<char*>(rec), len);
  return 0;
}
int ContainsSignedPreKey(uint32_t id, void* ud) { return I::Of(ud).signed_prekeys.contains(id) ? 1 : 0; }
int RemoveSignedPreKey(uint32_t id, void* ud) {
  I::Of(ud).signed_prekeys.erase(id);
  return 0;
}

// Serialises the live key pair at each call, so there is no second copy to keep in step. The two
// buffers pass to libsignal.
int GetIdentityKeyPair(signal_buffer** pub, signal_buffer** priv, void* ud) {
  I& im = I::Of(ud);
  if (ec_public_key_serialize(pub, ratchet_identity_key_pair_get_public(im.identity)) != 0) return SG_ERR_UNKNOWN;
  if (ec_private_key_serialize(priv, ratchet_identity_key_pair_get_private(im.identity)) != 0) return SG_ERR_UNKNOWN;
  return 0;
}
int GetRegistrationID(void* ud, uint32_t* id) {
  *id = I::Of(ud).registration_id;
  return 0;
}
// A null key is libsignal's way of asking for the entry to be removed.
int SaveIdentity(const signal_protocol_address* a, uint8_t* key, size_t len, void* ud) {
  if (key) {
    I::Of(ud).identities[KeyOf(a)] = std::string(reinterpret_cast<char*>(key), len);
  } else {
    I::Of(ud).identities.erase(KeyOf(a));
  }
  return 0;
}
// A test peer trusts whatever identity its partner shows.
int IsTrustedIdentity(const signal_protocol_address*, uint8_t*, size_t, void*) { return 1; }

// Each sender has its own key in each group, so both go into the map key: device 2 of alice in
// group g1 gives "g1/alice:2".
std::string SenderKeyOf(const signal_protocol_sender_key_name* n) {
  return std::string(n->group_id, n->group_id_len) + "/" + KeyOf(&n->sender);
}
int StoreSenderKey(const signal_protocol_sender_key_name* n, uint8_t* rec, size_t len, uint8_t*, size_t, void* ud) {
  I::Of(ud).sender_keys[SenderKeyOf(n)] = std::string(reinterpret_cast<char*>(rec), len);
  return 0;
}
// Same contract as LoadSession: 1 with a record, 0 for none. An absent key is what libsignal meets
// when a sender first starts in a group.
int LoadSenderKey(signal_buffer** rec, signal_buffer** user, const signal_protocol_sender_key_name* n, void* ud) {
  *user = nullptr;
  auto& m = I::Of(ud).sender_keys;
  auto it = m.find(SenderKeyOf(n));
  if (it == m.end()) return 0;
  *rec = NewBuf(it->second);
  return 1;
}

// libsignal takes the lock in one call and gives it up in another, which the analysis
// cannot pair up.
void Lock(void* ud) NO_THREAD_SAFETY_ANALYSIS { I::Of(ud).mu.lock(); }
void Unlock(void* ud) NO_THREAD_SAFETY_ANALYSIS { I::Of(ud).mu.unlock(); }

// Borrows the name's characters instead of copying them, so the Address must outlive the result
// and whatever libsignal object is built from it.
signal_protocol_address CAddr(const Address& a) { return {a.Name.c_str(), a.Name.size(), a.Device}; }

}  // namespace

Peer::Peer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Peer::~Peer() = default;

// Passing no private key makes Make generate a new identity.
std::unique_ptr<Peer> Peer::New(int32_t device_id, unsigned one_time_prekeys) {
  return Make(device_id, one_time_prekeys, std::nullopt);
}

// Gives the same identity for the same private key, while the registration id and the pre-keys are
// still generated anew.
std::unique_ptr<Peer> Peer::NewWithIdentity(int32_t device_id, const Key32& identity_private,
                                            unsigned one_time_prekeys) {
  return Make(device_id, one_time_prekeys, identity_private);
}

// Builds a peer ready for use. The libsignal failures checked here abort the process, so callers
// need not handle a null result, but a caller with outside data, like Restore, must check it
// first. The crypto provider has to be in place before any key is generated, since key generation
// draws on its random source.
std::unique_ptr<Peer> Peer::Make(int32_t device_id, unsigned one_time_prekeys,
                                 const std::optional<Key32>& identity_private) {
  auto im = std::make_unique<Impl>();
  im->device_id = device_id;
  if (signal_context_create(&im->ctx, im.get()) != 0) std::abort();
  // The entries go by position: the HMAC's init, update, final and cleanup, then the same four for
  // SHA-512, hence Gather and Drop twice. libsignal copies the table, so a local variable will do.
  signal_crypto_provider cp{Random, HmacInit, Gather, HmacFinal,  Drop,       ShaInit,
                            Gather, ShaFinal, Drop,   AesEncrypt, AesDecrypt, im.get()};
  signal_context_set_crypto_provider(im->ctx, &cp);
  signal_context_set_locking_functions(im->ctx, Lock, Unlock);
  if (identity_private) {
    ec_private_key* priv = nullptr;
    ec_public_key* pub = nullptr;
    // The public key is derived from the private one, which is why Save needs to store only the
    // private half.
    if (curve_decode_private_point(&priv, identity_private->data(), identity_private->size(), im->ctx) != 0 ||
        curve_generate_public_key(&pub, priv) != 0 || ratchet_identity_key_pair_create(&im->identity, pub, priv) != 0) {
      std::abort();
    }
    // The identity pair holds references of its own, so the two taken here are given back.
    SIGNAL_UNREF(pub);
    SIGNAL_UNREF(priv);
  } else if (signal_protocol_key_helper_generate_identity_key_pair(&im->identity, im->ctx) != 0) {
    std::abort();
  }
  // The 0 asks for libsignal's default, short range of registration ids instead of the full one.
  if (signal_protocol_key_helper_generate_registration_id(&im->registration_id, 0, im->ctx) != 0) std::abort();
  signal_protocol_key_helper_pre_key_list_node* head = nullptr;
  if (one_time_prekeys > 0) {
    // Ids count up from 1: asking for 3 keys gives ids 1, 2 and 3. When none are asked for, the
    // map stays empty and bundles go out without a one-time key.
    if (signal_protocol_key_helper_generate_pre_keys(&head, 1, one_time_prekeys, im->ctx) != 0) std::abort();
    for (auto* n = head; n; n = signal_protocol_key_helper_key_list_next(n)) {
      // The element still belongs to the list. Its serialised bytes are copied into the map before
      // the list is freed below.
      session_pre_key* pk = signal_protocol_key_helper_key_list_element(n);
      signal_buffer* b = nullptr;
      session_pre_key_serialize(&b, pk);
      im->prekeys[session_pre_key_get_id(pk)] = Buf(b);
      signal_buffer_free(b);
    }
    signal_protocol_key_helper_key_list_free(head);
  }
  session_signed_pre_key* spk = nullptr;
  // The one signed pre-key has id 1, which OwnBundle and Restore look up by that number. Its
  // signature is made with the identity key, so the identity must exist by now. The timestamp is a
  // constant and does not depend on the clock.
  if (signal_protocol_key_helper_generate_signed_pre_key(&spk, im->identity, 1, 1700000000000ULL, im->ctx) != 0)
    std::abort();
  signal_buffer* b = nullptr;
  session_signed_pre_key_serialize(&b, spk);
  im->signed_prekeys[1] = Buf(b);
  signal_buffer_free(b);
  SIGNAL_UNREF(spk);

  if (signal_protocol_store_context_create(&im->sc, im->ctx) != 0) std::abort();
  // Every store gets the same user data, the Impl that I::Of casts back. The null entries are the
  // destroy callbacks: Impl owns the maps, so libsignal has nothing to free.
  void* ud = im.get();
  signal_protocol_session_store ss{LoadSession,   SubDevices,        StoreSession, ContainsSession,
                                   DeleteSession, DeleteAllSessions, nullptr,      ud};
  signal_protocol_pre_key_store ps{LoadPreKey, StorePreKey, ContainsPreKey, RemovePreKey, nullptr, ud};
  signal_protocol_signed_pre_key_store sps{LoadSignedPreKey,   StoreSignedPreKey, ContainsSignedPreKey,
                                           RemoveSignedPreKey, nullptr,           ud};
  signal_protocol_identity_key_store is{GetIdentityKeyPair, GetRegistrationID, SaveIdentity,
                                        IsTrustedIdentity,  nullptr,           ud};
  signal_protocol_sender_key_store sks{StoreSenderKey, LoadSenderKey, nullptr, ud};
  // The setters copy the tables, so these local structs may go out of scope afterwards.
  signal_protocol_store_context_set_session_store(im->sc, &ss);
  signal_protocol_store_context_set_pre_key_store(im->sc, &ps);
  signal_protocol_store_context_set_signed_pre_key_store(im->sc, &sps);
  signal_protocol_store_context_set_identity_key_store(im->sc, &is);
  signal_protocol_store_context_set_sender_key_store(im->sc, &sks);
  return std::unique_ptr<Peer>(new Peer(std::move(im)));
}

namespace {

// Writes each map key as JSON text inside the member name, so that its type survives: the id 7
// becomes the name 7, while alice:2 keeps its own quotes within the name. The records are binary,
// which JSON strings cannot hold, hence the hex.
nlohmann::json HexMap(const auto& m) {
  nlohmann::json o = nlohmann::json::object();
  for (const auto& [k, v] : m) o[nlohmann::json(k).dump()] = base::HexEncode(v);
  return o;
}

// Calls put(key, bytes) for every member; false when one is not what HexMap wrote.
bool EachHex(const nlohmann::json& o, const std::function<bool(const nlohmann::json&, std::string)>& put) {
  // A member absent from the saved text arrives here as JSON null and is refused, so an empty map
  // must have been saved as an empty object.
  if (!o.is_object()) return false;
  for (auto it = o.begin(); it != o.end(); ++it) {
    std::string bytes;
    if (!it.value().is_string() || !base::HexDecode(it.value().get<std::string>(), bytes)) return false;
    // Parsing without exceptions turns a malformed name into a discarded value, which the type
    // checks in both FromHexMap overloads then reject.
    if (!put(nlohmann::json::parse(it.key(), nullptr, false), std::move(bytes))) return false;
  }
  return true;
}

// Accepts names such as 7, but not -7 or a quoted "7". Entries are added to what m already holds,
// so a caller that wants only the saved ones clears it first.
bool FromHexMap(const nlohmann::json& o, std::map<uint32_t, std::string>& m) {
  return EachHex(o, [&](const nlohmann::json& k, std::string bytes) {
    if (!k.is_number_unsigned()) return false;
    m[k.get<uint32_t>()] = std::move(bytes);
    return true;
  });
}

// The counterpart for text keys: the name must parse as a quoted JSON string, so a bare number is
// refused.
bool FromHexMap(const nlohmann::json& o, std::map<std::string, std::string>& m) {
  return EachHex(o, [&](const nlohmann::json& k, std::string bytes) {
    if (!k.is_string()) return false;
    m[k.get<std::string>()] = std::move(bytes);
    return true;
  });
}

}  // namespace

// Holds the lock across all the maps, so the saved state is from one moment and no session is
// caught between two ratchet steps.
std::string Peer::Save() const {
  base::RecursiveLock g(impl_->mu);
  signal_buffer* priv = nullptr;
  // The private key serialises to its 32 raw bytes without a type byte, the length Restore insists
  // on.
  if (ec_private_key_serialize(&priv, ratchet_identity_key_pair_get_private(impl_->identity)) != 0) std::abort();
  nlohmann::json j = {{"identity", base::HexEncode(Buf(priv))},
                      {"registration_id", impl_->registration_id},
                      {"device_id", impl_->device_id},
                      {"prekeys", HexMap(impl_->prekeys)},
                      {"signed_prekeys", HexMap(impl_->signed_prekeys)},
                      {"sessions", HexMap(impl_->sessions)},
                      {"identities", HexMap(impl_->identities)},
                      {"sender_keys", HexMap(impl_->sender_keys)}};
  signal_buffer_free(priv);
  return j.dump();
}

// Returns an error, not an abort, for text that Save did not write. The fields Make needs are
// checked before it runs, and the maps are read afterwards into the finished peer.
base::Result<std::unique_ptr<Peer>> Peer::Restore(std::string_view saved) {
  auto j = nlohmann::json::parse(saved, nullptr, false);
  base::Error bad("not a saved Signal party");
  std::string priv;
  if (!j.is_object() || !j.contains("identity") || !j["identity"].is_string() ||
      !base::HexDecode(j["identity"].get<std::string>(), priv) || priv.size() != 32 ||
      !j.value("registration_id", nlohmann::json()).is_number_unsigned() ||
      !j.value("device_id", nlohmann::json()).is_number_integer()) {
    return base::Fail(bad);
  }
  Key32 k{};
  std::memcpy(k.data(), priv.data(), 32);
  // Asks for no one-time keys, as those come from the saved maps. Make still generates a
  // registration id and a signed pre-key, which the next lines replace.
  auto p = Make(j["device_id"].get<int32_t>(), 0, k);
  auto& im = *p->impl_;
  im.registration_id = j["registration_id"].get<uint32_t>();
  // Without this the generated key would stay under id 1, and the check below that the saved text
  // supplied one would always pass.
  im.signed_prekeys.clear();
  // The test for id 1 comes last because it needs the maps filled. OwnBundle reads that entry
  // without a check of its own.
  if (!FromHexMap(j.value("prekeys", nlohmann::json()), im.prekeys) ||
      !FromHexMap(j.value("signed_prekeys", nlohmann::json()), im.signed_prekeys) ||
      !FromHexMap(j.value("sessions", nlohmann::json()), im.sessions) ||
      !FromHexMap(j.value("identities", nlohmann::json()), im.identities) ||
      !FromHexMap(j.value("sender_keys", nlohmann::json()), im.sender_keys) || !im.signed_prekeys.contains(1)) {
    return base::Fail(bad);
  }
  return p;
}

// Takes no lock: the identity is set while the peer is made and does not change afterwards.
Key32 Peer::IdentityPublic() const { return Raw(ratchet_identity_key_pair_get_public(impl_->identity)); }

// Looks only for a stored record, whether this side started the session from a bundle or the
// remote did with a "pkmsg".
bool Peer::HasSession(const Address& remote) const {
  base::RecursiveLock g(impl_->mu);
  auto a = CAddr(remote);
  return impl_->sessions.contains(KeyOf(&a));
}

// Forgets this side's half only; the remote keeps its own record. Dropping a session that does not
// exist does nothing.
void Peer::DropSession(const Address& remote) {
  base::RecursiveLock g(impl_->mu);
  auto a = CAddr(remote);
  impl_->sessions.erase(KeyOf(&a));
}

// Collects what a partner needs to start a session with this peer. An unknown or already used
// prekey_id is no error: the bundle then has no PreKeyID. The one-time key stays in the map, so
// asking twice for the same id offers the same key twice.
Bundle Peer::OwnBundle(std::optional<uint32_t> prekey_id) const {
  base::RecursiveLock g(impl_->mu);
  Bundle b;
  b.RegistrationID = impl_->registration_id;
  b.DeviceID = impl_->device_id;
  b.Identity = IdentityPublic();
  if (prekey_id) {
    auto it = impl_->prekeys.find(*prekey_id);
    if (it != impl_->prekeys.end()) {
      // The map holds serialised records, so the key is parsed again to get at its public half;
      // Unref frees it at the end of the block.
      Unref<session_pre_key> pk;
      session_pre_key_deserialize(&pk.p, reinterpret_cast<const uint8_t*>(it->second.data()), it->second.size(),
                                  impl_->ctx);
      b.PreKeyID = *prekey_id;
      b.PreKey = Raw(ec_key_pair_get_public(session_pre_key_get_key_pair(pk.p)));
    }
  }
  const std::string& rec = impl_->signed_prekeys.at(1);
  Unref<session_signed_pre_key> spk;
  session_signed_pre_key_deserialize(&spk.p, reinterpret_cast<const uint8_t*>(rec.data()), rec.size(), impl_->ctx);
  b.SignedPreKeyID = 1;
  b.SignedPreKey = Raw(ec_key_pair_get_public(session_signed_pre_key_get_key_pair(spk.p)));
  // A Curve25519 signature has 64 bytes. It covers the signed pre-key, and the partner checks it
  // against Identity when it processes the bundle.
  std::memcpy(b.Signature.data(), session_signed_pre_key_get_signature(spk.p), 64);
  return b;
}

namespace {

// The inverse of Raw: puts the type byte back before the 32 bytes, giving the 33 that libsignal
// parses. The caller owns the key returned; null means that libsignal refused it.
ec_public_key* Decode(const Key32& k, signal_context* ctx) {
  uint8_t typed[33];
  typed[0] = 0x05;  // the Curve25519 key type
  std::memcpy(typed + 1, k.data(), 32);
  ec_public_key* out = nullptr;
  if (curve_decode_point(&out, typed, sizeof typed, ctx) != 0) return nullptr;
  return out;
}

}  // namespace

// Starts a session towards remote from its published keys, without any message from it. The new
// session record reaches the sessions map through StoreSession, after which Encrypt can be used
// for this address.
base::Status Peer::ProcessBundle(const Address& remote, const Bundle& b) {
  base::RecursiveLock g(impl_->mu);
  Unref<ec_public_key> pk, spk, ik;
  // The one-time key is optional. Without an id, pk.p stays null and the bundle is created with id
  // 0 and no key, whereas an id with an undecodable key is an error.
  if (b.PreKeyID) pk.p = Decode(b.PreKey, impl_->ctx);
  spk.p = Decode(b.SignedPreKey, impl_->ctx);
  ik.p = Decode(b.Identity, impl_->ctx);
  if (!spk.p || !ik.p || (b.PreKeyID && !pk.p)) return base::Fail("bundle holds a key that is not a Curve25519 key");
  Unref<session_pre_key_bundle> bundle;
  int rc = session_pre_key_bundle_create(&bundle.p, b.RegistrationID, b.DeviceID, b.PreKeyID.value_or(0), pk.p,
                                         b.SignedPreKeyID, spk.p, b.Signature.data(), b.Signature.size(), ik.p);
  if (rc != 0) return base::Fail(Code("session_pre_key_bundle_create", rc));
  auto addr = CAddr(remote);
  session_builder* builder = nullptr;
  rc = session_builder_create(&builder, impl_->sc, &addr, impl_->ctx);
  if (rc != 0) return base::Fail(Code("session_builder_create", rc));
  // Checks the signature on the signed pre-key before it sets up the session, so a bundle signed
  // by another identity fails here.
  rc = session_builder_process_pre_key_bundle(builder, bundle.p);
  // Freed before the result is examined, so that success and failure share one cleanup. The other
  // methods here do the same.
  session_builder_free(builder);
  if (rc != 0) return base::Fail(Code("session_builder_process_pre_key_bundle", rc));
  return base::Ok();
}

// Needs a session with remote, from ProcessBundle or from a "pkmsg" decrypted earlier. Each call
// advances the sending chain and stores the session again, so encrypting the same text twice gives
// different bytes.
base::Result<Encrypted> Peer::Encrypt(const Address& remote, std::string_view plaintext) {
  base::RecursiveLock g(impl_->mu);
  auto addr = CAddr(remote);
  session_cipher* cipher = nullptr;
  int rc = session_cipher_create(&cipher, impl_->sc, &addr, impl_->ctx);
  if (rc != 0) return base::Fail(Code("session_cipher_create", rc));
  Unref<ciphertext_message> msg;
  rc = session_cipher_encrypt(cipher, reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(), &msg.p);
  session_cipher_free(cipher);
  if (rc != 0) return base::Fail(Code("session_cipher_encrypt", rc));
  Encrypted out;
  // libsignal keeps producing pre-key messages until it has decrypted a reply from the remote, so
  // several "pkmsg" results in a row are normal.
  out.Type = ciphertext_message_get_type(msg.p) == CIPHERTEXT_PREKEY_TYPE ? "pkmsg" : "msg";
  out.Data = Buf(ciphertext_message_get_serialized(msg.p));
  return out;
}

// A "pkmsg" can set up the session by itself, using this peer's stored pre-keys; any other type is
// read as an ordinary message and needs an existing session.
base::Result<std::string> Peer::Decrypt(const Address& remote, std::string_view type, std::string_view data) {
  base::RecursiveLock g(impl_->mu);
  auto addr = CAddr(remote);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  session_cipher* cipher = nullptr;
  int rc = session_cipher_create(&cipher, impl_->sc, &addr, impl_->ctx);
  if (rc != 0) return base::Fail(Code("session_cipher_create", rc));
  signal_buffer* plain = nullptr;
  if (type == "pkmsg") {
    Unref<pre_key_signal_message> m;
    rc = pre_key_signal_message_deserialize(&m.p, p, data.size(), impl_->ctx);
    // Decrypts only what could be parsed. Either failure stays in rc, so both branches share the
    // cleanup below. The null argument is the context for a decryption callback, which is not
    // used.
    if (rc == 0) rc = session_cipher_decrypt_pre_key_signal_message(cipher, m.p, nullptr, &plain);
  } else {
    Unref<signal_message> m;
    rc = signal_message_deserialize(&m.p, p, data.size(), impl_->ctx);
    if (rc == 0) rc = session_cipher_decrypt_signal_message(cipher, m.p, nullptr, &plain);
  }
  session_cipher_free(cipher);
  // The text is copied out before its buffer is freed. After a failure plain can be null and out
  // empty, but then the error is returned instead.
  std::string out = Buf(plain);
  if (plain) signal_buffer_free(plain);
  if (rc != 0) return base::Fail(Code("decrypt", rc));
  return out;
}

// Creates this peer's sender key for the group on the first call; later calls describe the
// existing key at its current position in the chain. Members need the result before they can read
// what GroupEncrypt produces.
base::Result<std::string> Peer::SenderKeyDistribution(const std::string& group, const Address& self) {
  base::RecursiveLock g(impl_->mu);
  // The name points into group and self, which both outlive the builder.
  signal_protocol_sender_key_name name{group.c_str(), group.size(), CAddr(self)};
  group_session_builder* gsb = nullptr;
  int rc = group_session_builder_create(&gsb, impl_->sc, impl_->ctx);
  if (rc != 0) return base::Fail(Code("group_session_builder_create", rc));
  Unref<sender_key_distribution_message> skdm;
  rc = group_session_builder_create_session(gsb, &skdm.p, &name);
  group_session_builder_free(gsb);
  if (rc != 0) return base::Fail(Code("group_session_builder_create_session", rc));
  return Buf(ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(skdm.p)));
}

// Requires an earlier SenderKeyDistribution with the same group and self, as the sender key is
// looked up under those two. Each message moves the chain one step on.
base::Result<std::string> Peer::GroupEncrypt(const std::string& group, const Address& self,
                                             std::string_view plaintext) {
  base::RecursiveLock g(impl_->mu);
  signal_protocol_sender_key_name name{group.c_str(), group.size(), CAddr(self)};
  group_cipher* gc = nullptr;
  int rc = group_cipher_create(&gc, impl_->sc, &name, impl_->ctx);
  if (rc != 0) return base::Fail(Code("group_cipher_create", rc));
  Unref<ciphertext_message> msg;
  rc = group_cipher_encrypt(gc, reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(), &msg.p);
  group_cipher_free(gc);
  if (rc != 0) return base::Fail(Code("group_cipher_encrypt", rc));
  return Buf(ciphertext_message_get_serialized(msg.p));
}

// Stores the sender's key under the group and sender given here. GroupDecrypt must be called with
// the same pair, or it will not find the key.
base::Status Peer::ProcessSenderKeyDistribution(const std::string& group, const Address& sender,
                                                std::string_view skdm) {
  base::RecursiveLock g(impl_->mu);
  signal_protocol_sender_key_name name{group.c_str(), group.size(), CAddr(sender)};
  Unref<sender_key_distribution_message> m;
  int rc = sender_key_distribution_message_deserialize(&m.p, reinterpret_cast<const uint8_t*>(skdm.data()), skdm.size(),
                                                       impl_->ctx);
  if (rc != 0) return base::Fail(Code("sender_key_distribution_message_deserialize", rc));
  group_session_builder* gsb = nullptr;
  rc = group_session_builder_create(&gsb, impl_->sc, impl_->ctx);
  if (rc != 0) return base::Fail(Code("group_session_builder_create", rc));
  // The key is written to the sender_keys map through StoreSenderKey, so it outlasts the builder
  // and is part of Save.
  rc = group_session_builder_process_session(gsb, &name, m.p);
  group_session_builder_free(gsb);
  if (rc != 0) return base::Fail(Code("group_session_builder_process_session", rc));
  return base::Ok();
}

// Reads one group message with the key learned from that sender's distribution message. Messages
// sent before the chain position described there cannot be decrypted, since the chain only runs
// forward.
base::Result<std::string> Peer::GroupDecrypt(const std::string& group, const Address& sender, std::string_view data) {
  base::RecursiveLock g(impl_->mu);
  signal_protocol_sender_key_name name{group.c_str(), group.size(), CAddr(sender)};
  Unref<sender_key_message> m;
  int rc = sender_key_message_deserialize(&m.p, reinterpret_cast<const uint8_t*>(data.data()), data.size(), impl_->ctx);
  if (rc != 0) return base::Fail(Code("sender_key_message_deserialize", rc));
  group_cipher* gc = nullptr;
  rc = group_cipher_create(&gc, impl_->sc, &name, impl_->ctx);
  if (rc != 0) return base::Fail(Code("group_cipher_create", rc));
  signal_buffer* plain = nullptr;
  // Advances the stored chain as well, so the same message does not decrypt a second time.
  rc = group_cipher_decrypt(gc, m.p, nullptr, &plain);
  group_cipher_free(gc);
  std::string out = Buf(plain);
  if (plain) signal_buffer_free(plain);
  if (rc != 0) return base::Fail(Code("group_cipher_decrypt", rc));
  return out;
}

// Appends n bytes that each hold the value n, so a reader learns the padding length from the last
// byte: "hi" with n = 3 becomes 5 bytes, the last three being 3. With n = 0 the text is returned
// unchanged.
std::string Pad(std::string plaintext, uint8_t n) {
  plaintext.append(n, static_cast<char>(n));
  return plaintext;
}

}  // namespace velqor::testing::signalpeer
