/*
 * Connects a Device to libsignal-protocol-c and offers the encrypt, decrypt and key-distribution
 * operations built on it. Each operation that needs the stores creates an Op and a StoreContext on
 * its own stack. libsignal then calls back through Barrier into the C callbacks, and these use the
 * store helpers, such as LoadSession, that also convert between libsignal records and stored JSON.
 * A store error is kept in the Op, because libsignal can return just an integer, and Outcome
 * brings it back at the end. When the SignalContext carries a SessionCache, session loads and
 * stores go through memory until PutCachedSessions writes the changes back.
 */
#include "corvimbel/store/signal.h"

#include <cstring>
#include <tuple>

#include <curve.h>
#include <group_cipher.h>
#include <group_session_builder.h>
#include <key_helper.h>
#include <protocol.h>
#include <session_builder.h>
#include <session_cipher.h>
#include <session_pre_key.h>
#include <signal_protocol.h>

#include "base/check.h"
#include "corvimbel/signalcrypto/signalcrypto.h"
#include "corvimbel/store/signal_json.h"

namespace corvimbel::store {

// CodeError maps libsignal's codes to these values, so callers can tell the cases apart without
// knowing the codes. ErrSignalFailure is the catch-all and arrives wrapped, with the number added
// to its text.
const base::Error ErrUntrustedIdentity("untrusted identity");
const base::Error ErrDuplicateMessage("message already decrypted (duplicate)");
const base::Error ErrNoSession("no session");
const base::Error ErrInvalidMessage("invalid message");
const base::Error ErrInvalidKey("invalid key");
const base::Error ErrInvalidKeyID("invalid key ID (pre-key not found)");
const base::Error ErrInvalidMAC("invalid MAC");
const base::Error ErrSignalFailure("signal protocol failure");

namespace {

using signalcrypto::BufferString;
using signalcrypto::NewBuffer;

// Gives up one libsignal reference when it goes out of scope. A null pointer is fine, because
// unique_ptr does not run its deleter then.
template <class T>
using Ref = std::unique_ptr<T, signalcrypto::Unref>;

std::string Raw(const keys::Key& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }
// libsignal's encoding of a public key is a type byte followed by the 32 key bytes, 33 in all. Raw
// gives just the 32, which is how private keys are passed.
std::string Typed(const keys::Key& k) { return std::string(1, char(keys::DjbType)) + Raw(k); }

// Builds "name:device", so name 123 with device 2 gives 123:2. The text must match
// SignalAddress::String, which the load and store helpers use as the key for the same session.
std::string AddressText(const signal_protocol_address* a) {
  return std::string(a->name, a->name_len) + ":" + std::to_string(a->device_id);
}
// Copies the name by its length, so the result does not depend on libsignal's memory after the
// callback returns.
SignalAddress FromC(const signal_protocol_address* a) {
  return SignalAddress{std::string(a->name, a->name_len), static_cast<uint32_t>(a->device_id)};
}

// Translates a negative libsignal code. An unlisted one keeps its number: -12 gives "signal
// protocol failure (code -12)", with ErrSignalFailure as the cause.
base::Error CodeError(int rc) {
  switch (rc) {
    case SG_ERR_UNTRUSTED_IDENTITY:
      return ErrUntrustedIdentity;
    case SG_ERR_DUPLICATE_MESSAGE:
      return ErrDuplicateMessage;
    case SG_ERR_NO_SESSION:
      return ErrNoSession;
    // Four ways for the bytes to be unreadable share one error, as the caller gets the same answer
    // for each: this message can't be used.
    case SG_ERR_INVALID_MESSAGE:
    case SG_ERR_INVALID_VERSION:
    case SG_ERR_LEGACY_MESSAGE:
    case SG_ERR_INVALID_PROTO_BUF:
      return ErrInvalidMessage;
    case SG_ERR_INVALID_KEY:
      return ErrInvalidKey;
    case SG_ERR_INVALID_KEY_ID:
      return ErrInvalidKeyID;
    case SG_ERR_INVALID_MAC:
      return ErrInvalidMAC;
    default:
      return base::Error(ErrSignalFailure.What() + " (code " + std::to_string(rc) + ")", ErrSignalFailure);
  }
}

// One operation's state: the device, its call context and the first store error,
// which libsignal's integer results cannot carry.
struct Op {
  // Both pointers are borrowed. The Device and the SignalContext must outlive the operation.
  const Device* dev;
  const SignalContext* ctx;
  base::Error err;
  int Fail(base::Error e) {
    // The first error is kept because later ones tend to follow from it. The returned code merely
    // makes libsignal stop; the text comes from err.
    if (!err) err = std::move(e);
    return SG_ERR_UNKNOWN;
  }
};
// The cast is valid because StoreContext registers the address of an Op as the user data of every
// store.
Op& OpOf(void* user_data) { return *static_cast<Op*>(user_data); }

// ---- callbacks ----
int LoadSessionCb(signal_buffer** record, signal_buffer** user_record, const signal_protocol_address* address,
                  void* ud) {
  // The result has three meanings for libsignal: 1 for a loaded record, 0 for no session, negative
  // for a failure. Mixing up the last two would make a database error look like a new contact.
  Op& op = OpOf(ud);
  *user_record = nullptr;
  auto r = LoadSession(*op.dev, *op.ctx, FromC(address));
  if (!r) return op.Fail(r.error());
  // An empty record means no session, and record is left unset in that case.
  if (r->empty()) return 0;
  *record = NewBuffer(*r);
  return 1;
}
int SubDeviceSessionsCb(signal_int_list**, const char*, size_t, void* ud) {
  // The list is never filled; reaching this callback ends the operation with an error instead of
  // reporting zero devices.
  return OpOf(ud).Fail(base::Error("listing sub-device sessions is not supported"));
}
int StoreSessionCb(const signal_protocol_address* address, uint8_t* record, size_t len, uint8_t*, size_t, void* ud) {
  Op& op = OpOf(ud);
  // The record bytes belong to libsignal and are copied into a string here. No user record is ever
  // handed out on loading, so the one passed in is ignored.
  auto st = StoreSession(*op.dev, *op.ctx, FromC(address), std::string(reinterpret_cast<char*>(record), len));
  return st ? 0 : op.Fail(st.error());
}
int ContainsSessionCb(const signal_protocol_address* address, void* ud) {
  Op& op = OpOf(ud);
  auto r = ContainsSession(*op.dev, *op.ctx, FromC(address));
  if (!r) return op.Fail(r.error());
  // A store failure has already returned above, so 0 means a definite "no session".
  return *r ? 1 : 0;
}
int DeleteSessionCb(const signal_protocol_address* address, void* ud) {
  Op& op = OpOf(ud);
  auto s = op.dev->Sessions();
  // This callback calls the store itself and not one of the helpers below, so it has to check for
  // an uninitialised device on its own.
  if (!s) return op.Fail(base::Error("device has no session store"));
  auto st = s->DeleteSession(op.ctx->ctx, AddressText(address));
  return st ? 0 : op.Fail(st.error());
}
int DeleteAllSessionsCb(const char* name, size_t name_len, void* ud) {
  Op& op = OpOf(ud);
  auto s = op.dev->Sessions();
  if (!s) return op.Fail(base::Error("device has no session store"));
  // Only the name is passed on, without a device number: the deletion is meant for all devices
  // under that name.
  auto st = s->DeleteAllSessions(op.ctx->ctx, std::string(name, name_len));
  return st ? 0 : op.Fail(st.error());
}

int LoadPreKeyCb(signal_buffer** record, uint32_t id, void* ud) {
  Op& op = OpOf(ud);
  auto r = LoadPreKey(*op.dev, *op.ctx, id);
  if (!r) return op.Fail(r.error());
  // An unknown ID is not a store error, so nothing is recorded in op. Outcome then finds op.err
  // empty and turns this code into ErrInvalidKeyID.
  if (!*r) return SG_ERR_INVALID_KEY_ID;
  *record = NewBuffer(**r);
  return SG_SUCCESS;
}
int StorePreKeyCb(uint32_t, uint8_t*, size_t, void* ud) {
  // Pre-keys are created and kept by the PreKeyStore, and libsignal is not allowed to add its own.
  return OpOf(ud).Fail(base::Error("storing pre-keys through the Signal store is not supported"));
}
int ContainsPreKeyCb(uint32_t id, void* ud) {
  Op& op = OpOf(ud);
  // Uses the full load, so a key that is present but can't be serialised is an error and not a
  // plain yes.
  auto r = LoadPreKey(*op.dev, *op.ctx, id);
  if (!r) return op.Fail(r.error());
  return *r ? 1 : 0;
}
int RemovePreKeyCb(uint32_t id, void* ud) {
  Op& op = OpOf(ud);
  // libsignal asks for this once a pre-key message has used up the one-time key, so the same key
  // won't serve a second session.
  auto st = RemovePreKey(*op.dev, *op.ctx, id);
  return st ? 0 : op.Fail(st.error());
}

int LoadSignedPreKeyCb(signal_buffer** record, uint32_t id, void* ud) {
  // The device holds a single signed pre-key in memory, so no store or call context is needed. An
  // ID other than the current one is reported as an invalid key ID.
  auto r = LoadSignedPreKey(*OpOf(ud).dev, id);
  if (!r) return SG_ERR_INVALID_KEY_ID;
  *record = NewBuffer(*r);
  return SG_SUCCESS;
}
int StoreSignedPreKeyCb(uint32_t, uint8_t*, size_t, void* ud) {
  return OpOf(ud).Fail(base::Error("storing signed pre-keys through the Signal store is not supported"));
}
int ContainsSignedPreKeyCb(uint32_t id, void* ud) { return LoadSignedPreKey(*OpOf(ud).dev, id) ? 1 : 0; }
int RemoveSignedPreKeyCb(uint32_t, void* ud) {
  return OpOf(ud).Fail(base::Error("removing signed pre-keys through the Signal store is not supported"));
}

int GetIdentityKeyPairCb(signal_buffer** public_data, signal_buffer** private_data, void* ud) {
  // The public half goes out with its type byte and the private half without, the forms libsignal
  // decodes. libsignal takes over both buffers.
  const Device& d = *OpOf(ud).dev;
  *public_data = NewBuffer(Typed(d.IdentityKey.Pub));
  *private_data = NewBuffer(Raw(d.IdentityKey.Priv));
  return 0;
}
int GetRegistrationIDCb(void* ud, uint32_t* registration_id) {
  *registration_id = OpOf(ud).dev->RegistrationID;
  return 0;
}
// The 33-byte typed key libsignal hands over, as the 32 bytes the store keeps.
bool StoreKey(const uint8_t* data, size_t len, keys::Key& out) {
  // Length and type are checked before the copy. 33 is the type byte plus the 32 bytes that memcpy
  // takes from data + 1, so a shorter input would be read past its end.
  if (len != 33 || data[0] != keys::DjbType) return false;
  std::memcpy(out.data(), data + 1, 32);
  return true;
}
int SaveIdentityCb(const signal_protocol_address* address, uint8_t* key_data, size_t key_len, void* ud) {
  Op& op = OpOf(ud);
  keys::Key k;
  if (!StoreKey(key_data, key_len, k)) return op.Fail(base::Error("identity key is not a typed Curve25519 key"));
  // The key goes to the store without its type byte, the same form IsTrustedIdentityCb compares,
  // so both must go on using StoreKey.
  auto st = SaveIdentity(*op.dev, *op.ctx, FromC(address), k);
  return st ? 0 : op.Fail(st.error());
}
int IsTrustedIdentityCb(const signal_protocol_address* address, uint8_t* key_data, size_t key_len, void* ud) {
  Op& op = OpOf(ud);
  keys::Key k;
  if (!StoreKey(key_data, key_len, k)) return op.Fail(base::Error("identity key is not a typed Curve25519 key"));
  auto r = IsTrustedIdentity(*op.dev, *op.ctx, FromC(address), k);
  if (!r) return op.Fail(r.error());
  // A plain 0 makes libsignal fail with its untrusted-identity code, which becomes
  // ErrUntrustedIdentity. A failed lookup is reported through op instead.
  return *r ? 1 : 0;
}

int StoreSenderKeyCb(const signal_protocol_sender_key_name* name, uint8_t* record, size_t len, uint8_t*, size_t,
                     void* ud) {
  Op& op = OpOf(ud);
  // A sender key belongs to a group and a sender together, so the same sender has a separate
  // record in each group.
  auto st = StoreSenderKey(*op.dev, *op.ctx, std::string(name->group_id, name->group_id_len), FromC(&name->sender),
                           std::string(reinterpret_cast<char*>(record), len));
  return st ? 0 : op.Fail(st.error());
}
int LoadSenderKeyCb(signal_buffer** record, signal_buffer** user_record, const signal_protocol_sender_key_name* name,
                    void* ud) {
  Op& op = OpOf(ud);
  *user_record = nullptr;
  auto r = LoadSenderKey(*op.dev, *op.ctx, std::string(name->group_id, name->group_id_len), FromC(&name->sender));
  if (!r) return op.Fail(r.error());
  // Nothing stored is 0, not an error. When libsignal creates a sender key it starts from this
  // empty state.
  if (r->empty()) return 0;
  *record = NewBuffer(*r);
  return 1;
}

// libsignal calls the store through its C frames, which an exception must not
// unwind: one thrown by a callback becomes the operation's error and
// libsignal's failure code.
template <auto F>
struct Barrier;
// The parameter list is deduced from the callback itself, so Call has exactly the signature
// libsignal expects and can be put in its struct without a cast.
template <class... A, int (*F)(A...)>
struct Barrier<F> {
  static int Call(A... a) {
    void* ud = std::get<sizeof...(A) - 1>(std::tie(a...));
    try {
      return F(a...);
    } catch (const std::exception& e) {
      return OpOf(ud).Fail(base::Error(std::string("signal store failed: ") + e.what()));
    } catch (...) {
      return OpOf(ud).Fail(base::Error("signal store failed"));
    }
  }
};

// A libsignal store context for one operation, pointing every callback at op.
class StoreContext {
 public:
  // The callback structs are locals: libsignal copies them when they are set, so they may go away
  // when the constructor ends. The copies still point at op, so op must be declared before the
  // StoreContext and is then destroyed after it.
  StoreContext(Op& op, signal_context* ctx) {
    CHECK(signal_protocol_store_context_create(&sc_, ctx) == 0, "libsignal store context not created");
    // The nullptr before &op is the destroy hook. It stays empty because op lives on the caller's
    // stack and is not libsignal's to free.
    signal_protocol_session_store ss{Barrier<LoadSessionCb>::Call,
                                     Barrier<SubDeviceSessionsCb>::Call,
                                     Barrier<StoreSessionCb>::Call,
                                     Barrier<ContainsSessionCb>::Call,
                                     Barrier<DeleteSessionCb>::Call,
                                     Barrier<DeleteAllSessionsCb>::Call,
                                     nullptr,
                                     &op};
    signal_protocol_pre_key_store ps{Barrier<LoadPreKeyCb>::Call,
                                     Barrier<StorePreKeyCb>::Call,
                                     Barrier<ContainsPreKeyCb>::Call,
                                     Barrier<RemovePreKeyCb>::Call,
                                     nullptr,
                                     &op};
    signal_protocol_signed_pre_key_store sps{Barrier<LoadSignedPreKeyCb>::Call,
                                             Barrier<StoreSignedPreKeyCb>::Call,
                                             Barrier<ContainsSignedPreKeyCb>::Call,
                                             Barrier<RemoveSignedPreKeyCb>::Call,
                                             nullptr,
                                             &op};
    signal_protocol_identity_key_store is{Barrier<GetIdentityKeyPairCb>::Call,
                                          Barrier<GetRegistrationIDCb>::Call,
                                          Barrier<SaveIdentityCb>::Call,
                                          Barrier<IsTrustedIdentityCb>::Call,
                                          nullptr,
                                          &op};
    signal_protocol_sender_key_store sks{Barrier<StoreSenderKeyCb>::Call, Barrier<LoadSenderKeyCb>::Call, nullptr, &op};
    signal_protocol_store_context_set_session_store(sc_, &ss);
    signal_protocol_store_context_set_pre_key_store(sc_, &ps);
    signal_protocol_store_context_set_signed_pre_key_store(sc_, &sps);
    signal_protocol_store_context_set_identity_key_store(sc_, &is);
    signal_protocol_store_context_set_sender_key_store(sc_, &sks);
  }
  ~StoreContext() { signal_protocol_store_context_destroy(sc_); }
  // A copy would destroy the same libsignal context twice.
  StoreContext(const StoreContext&) = delete;
  StoreContext& operator=(const StoreContext&) = delete;
  signal_protocol_store_context* get() const { return sc_; }

 private:
  signal_protocol_store_context* sc_ = nullptr;
};

// The error of a libsignal call: the store's own error when a callback failed.
base::Error Outcome(const Op& op, int rc) {
  // The store's error comes first, since rc would just say that something unknown failed. It also
  // counts when libsignal went on and returned a success code.
  if (op.err) return op.err;
  // Zero and positive codes give an empty error, which is why callers write "if (auto e =
  // Outcome(op, rc))".
  return rc < 0 ? CodeError(rc) : base::Error();
}

// Returns a reference that the caller must release, or null when libsignal refuses the bytes. The
// type byte is added first because curve_decode_point expects it.
ec_public_key* DecodePub(const keys::Key& k) {
  std::string typed = Typed(k);
  ec_public_key* pub = nullptr;
  if (curve_decode_point(&pub, reinterpret_cast<const uint8_t*>(typed.data()), typed.size(), signalcrypto::Global()) !=
      0)
    return nullptr;
  return pub;
}

Ref<ec_key_pair> KeyPairOf(const keys::KeyPair& kp) {
  ec_public_key* pub = DecodePub(kp.Pub);
  ec_private_key* priv = nullptr;
  // The result code is not looked at; a failure leaves priv null, and that is caught below.
  curve_decode_private_point(&priv, kp.Priv.data(), kp.Priv.size(), signalcrypto::Global());
  ec_key_pair* pair = nullptr;
  if (pub && priv) ec_key_pair_create(&pair, pub, priv);
  // The pair holds its own references to both halves, so these two are dropped whether or not it
  // was created. A null pointer is accepted.
  SIGNAL_UNREF(pub);
  SIGNAL_UNREF(priv);
  // Used on the device's own keys, so a refusal points to corrupt local state and not to bad input
  // from a peer.
  CHECK(pair, "libsignal refused an identity key pair");
  return Ref<ec_key_pair>(pair);
}

// The C struct borrows the name's characters. The SignalAddress must stay alive and unchanged for
// as long as the struct is used.
signal_protocol_address CAddress(const SignalAddress& a) {
  return signal_protocol_address{a.Name.c_str(), a.Name.size(), static_cast<int32_t>(a.DeviceID)};
}
// Borrows from both group and a, under the same rule as CAddress.
signal_protocol_sender_key_name CSenderKeyName(const std::string& group, const SignalAddress& a) {
  return signal_protocol_sender_key_name{group.c_str(), group.size(), CAddress(a)};
}

}  // namespace

SignalAddress NewSignalAddress(const JID& jid) { return SignalAddress{jid.SignalAddressUser(), jid.Device}; }

// Returns a copy, so the caller can read the entry without holding the lock. An empty optional
// means "not cached", which differs from an entry that was cached as not found.
std::optional<SessionCache::Entry> SessionCache::Get(const std::string& address) const {
  base::ReadLock lk(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void SessionCache::Put(const std::string& address, std::string record) {
  base::WriteLock lk(mu_);
  // Both flags are set: the session now exists, and PutCachedSessions must write it. A prefetched
  // entry for the same address is replaced.
  entries_[address] = Entry{true, true, std::move(record)};
}

// ---- store operations ----
base::Status SaveIdentity(const Device& d, const SignalContext& ctx, const SignalAddress& addr, const keys::Key& key) {
  std::string a = addr.String();
  auto ids = d.Identities();
  // The slot is null until the device is initialised. After a delete it is a NoopStore instead,
  // and the error then comes from the call below.
  if (!ids)
    return base::Fail(base::Wrap("failed to save identity of " + a, base::Error("device has no identity store")));
  if (auto st = ids->PutIdentity(ctx.ctx, a, key); !st)
    return base::Fail(base::Wrap("failed to save identity of " + a, st.error()));
  return base::Ok();
}

base::Result<bool> IsTrustedIdentity(const Device& d, const SignalContext& ctx, const SignalAddress& addr,
                                     const keys::Key& key) {
  std::string a = addr.String();
  std::string step = "failed to check if " + a + "'s identity is trusted";
  auto ids = d.Identities();
  // An error here must not turn into false: the caller would report a changed identity where just
  // the lookup failed.
  if (!ids) return base::Fail(base::Wrap(step, base::Error("device has no identity store")));
  auto r = ids->IsTrustedIdentity(ctx.ctx, a, key);
  if (!r) return base::Fail(base::Wrap(step, r.error()));
  return *r;
}

// There are three outcomes: an error when the store fails, an empty optional when it has no such
// key, or the key serialised as a libsignal pre-key record.
base::Result<std::optional<std::string>> LoadPreKey(const Device& d, const SignalContext& ctx, uint32_t id) {
  std::string step = "failed to load prekey " + std::to_string(id);
  auto pks = d.PreKeys();
  if (!pks) return base::Fail(base::Wrap(step, base::Error("device has no pre-key store")));
  auto r = pks->GetPreKey(ctx.ctx, id);
  if (!r) return base::Fail(base::Wrap(step, r.error()));
  if (!*r) return std::optional<std::string>();
  auto pair = KeyPairOf(**r);
  session_pre_key* pk = nullptr;
  if (session_pre_key_create(&pk, id, pair.get()) != 0) return base::Fail(base::Wrap(step, ErrSignalFailure));
  // From here the record is released on every return. It keeps its own reference to the key pair,
  // so pair may be dropped separately.
  Ref<session_pre_key> owned(pk);
  signal_buffer* buf = nullptr;
  if (session_pre_key_serialize(&buf, pk) != 0) return base::Fail(base::Wrap(step, ErrSignalFailure));
  // The bytes are copied out before the buffer is freed.
  std::string out = BufferString(buf);
  signal_buffer_free(buf);
  return std::optional<std::string>(std::move(out));
}

base::Status RemovePreKey(const Device& d, const SignalContext& ctx, uint32_t id) {
  std::string step = "failed to remove prekey " + std::to_string(id);
  auto pks = d.PreKeys();
  if (!pks) return base::Fail(base::Wrap(step, base::Error("device has no pre-key store")));
  if (auto st = pks->RemovePreKey(ctx.ctx, id); !st) return base::Fail(base::Wrap(step, st.error()));
  return base::Ok();
}

std::optional<std::string> LoadSignedPreKey(const Device& d, uint32_t id) {
  // Just the current signed pre-key can be served, and only if it is signed, as the signature is
  // dereferenced below.
  if (id != d.SignedPreKey.KeyID || !d.SignedPreKey.Signature) return std::nullopt;
  auto pair = KeyPairOf(d.SignedPreKey);
  session_signed_pre_key* spk = nullptr;
  // The 0 is the record's timestamp and 64 the signature's length in bytes. A failure here looks
  // the same to the caller as an unknown ID.
  if (session_signed_pre_key_create(&spk, id, 0, pair.get(), d.SignedPreKey.Signature->data(), 64) != 0)
    return std::nullopt;
  Ref<session_signed_pre_key> owned(spk);
  signal_buffer* buf = nullptr;
  if (session_signed_pre_key_serialize(&buf, spk) != 0) return std::nullopt;
  std::string out = BufferString(buf);
  signal_buffer_free(buf);
  return out;
}

base::Result<std::string> LoadSession(const Device& d, const SignalContext& ctx, const SignalAddress& addr) {
  std::string a = addr.String();
  if (ctx.Sessions) {
    // A cached entry settles the matter even when its record is empty: the prefetch has already
    // found that no session exists, so the store is not asked again.
    if (auto e = ctx.Sessions->Get(a)) return e->Record;
  }
  auto sessions = d.Sessions();
  if (!sessions)
    return base::Fail(base::Wrap("failed to load session with " + a, base::Error("device has no session store")));
  auto r = sessions->GetSession(ctx.ctx, a);
  if (!r) return base::Fail(base::Wrap("failed to load session with " + a, r.error()));
  // A missing row and a row with no bytes both count as no session, and parsing is skipped, since
  // empty text is not a JSON record.
  if (!*r || (*r)->empty()) return std::string();
  // The store holds sessions as JSON, while libsignal works on its own serialised record, so a
  // load converts one way and a store the other.
  auto rec = SessionRecordFromJSON(**r);
  if (!rec) return base::Fail(base::Wrap("failed to deserialize session with " + a, rec.error()));
  return std::move(*rec);
}

base::Status StoreSession(const Device& d, const SignalContext& ctx, const SignalAddress& addr,
                          const std::string& record) {
  std::string a = addr.String();
  if (ctx.Sessions) {
    // The cache takes the record in libsignal's form. Conversion to JSON waits until
    // PutCachedSessions, so a record stored many times in one operation is converted once, and a
    // conversion error appears there.
    ctx.Sessions->Put(a, record);
    return base::Ok();
  }
  // Converting first means that a record that can't be converted never touches the stored session.
  auto js = SessionRecordToJSON(record);
  if (!js) return base::Fail(base::Wrap("failed to store session with " + a, js.error()));
  auto sessions = d.Sessions();
  if (!sessions)
    return base::Fail(base::Wrap("failed to store session with " + a, base::Error("device has no session store")));
  if (auto st = sessions->PutSession(ctx.ctx, a, *js); !st)
    return base::Fail(base::Wrap("failed to store session with " + a, st.error()));
  return base::Ok();
}

base::Result<bool> ContainsSession(const Device& d, const SignalContext& ctx, const SignalAddress& addr) {
  std::string a = addr.String();
  std::string step = "failed to check if store has session for " + a;
  auto sessions = d.Sessions();
  if (!sessions) return base::Fail(base::Wrap(step, base::Error("device has no session store")));
  auto r = sessions->HasSession(ctx.ctx, a);
  if (!r) return base::Fail(base::Wrap(step, r.error()));
  // The step text is prepared above so that both failures carry the address; a false result is an
  // answer and not a failure.
  return *r;
}

base::Status StoreSenderKey(const Device& d, const SignalContext& ctx, const std::string& group,
                            const SignalAddress& sender, const std::string& record) {
  std::string step = "failed to store sender key from " + sender.String() + " for " + group;
  // As with sessions, the record is converted before the store is used, so a bad one leaves the
  // previous sender key in place.
  auto js = SenderKeyRecordToJSON(record);
  if (!js) return base::Fail(base::Wrap(step, js.error()));
  auto sk = d.SenderKeys();
  if (!sk) return base::Fail(base::Wrap(step, base::Error("device has no sender-key store")));
  if (auto st = sk->PutSenderKey(ctx.ctx, group, sender.String(), *js); !st)
    return base::Fail(base::Wrap(step, st.error()));
  return base::Ok();
}

base::Result<std::string> LoadSenderKey(const Device& d, const SignalContext& ctx, const std::string& group,
                                        const SignalAddress& sender) {
  std::string from = sender.String() + " for " + group;
  // Sender keys have no cache: each load and store goes to the database, even when the context
  // carries cached sessions.
  auto sk = d.SenderKeys();
  if (!sk)
    return base::Fail(
        base::Wrap("failed to load sender key from " + from, base::Error("device has no sender-key store")));
  auto r = sk->GetSenderKey(ctx.ctx, group, sender.String());
  if (!r) return base::Fail(base::Wrap("failed to load sender key from " + from, r.error()));
  if (!*r || (*r)->empty()) return std::string();
  auto rec = SenderKeyRecordFromJSON(**r);
  if (!rec) return base::Fail(base::Wrap("failed to deserialize sender key from " + from, rec.error()));
  return std::move(*rec);
}

// ---- session cache ----
base::Result<Device::CachedSessions> Device::WithCachedSessions(const Ctx& ctx,
                                                                const std::vector<std::string>& addresses) const {
  CachedSessions out;
  // Leaves Cache null. A context built from it makes LoadSession and StoreSession use the store
  // directly.
  if (addresses.empty()) return out;
  auto sessions = Sessions();
  if (!sessions)
    return base::Fail(base::Wrap("failed to prefetch sessions", base::Error("device has no session store")));
  // One query for the whole list, in place of one per address as the callbacks would cause.
  auto many = sessions->GetManySessions(ctx, addresses);
  if (!many) return base::Fail(base::Wrap("failed to prefetch sessions", many.error()));
  auto cache = std::make_shared<SessionCache>();
  // Not shared yet, but filled under its lock as every other use is.
  base::WriteLock lk(cache->mu_);
  for (auto& [addr, bytes] : *many) {
    SessionCache::Entry e;
    if (bytes && !bytes->empty()) {
      auto rec = SessionRecordFromJSON(*bytes);
      if (!rec) {
        // One unreadable session does not spoil the batch. Its address stays out of the cache and
        // out of Found, so a later LoadSession goes to the store and returns the error for that
        // address alone.
        Log->Errorf("Failed to deserialize session (address {}): {}", addr, rec.error().What());
        continue;
      }
      e.Found = true;
      e.Record = std::move(*rec);
    } else if (bytes) {
      // A row exists but holds no bytes: it is reported as found, while its empty record makes
      // libsignal see no session.
      e.Found = true;
    }
    // Null bytes arrive here with Found not set by this loop. Caching them as well saves a second
    // lookup for an address known to have no session.
    cache->entries_[addr] = std::move(e);
    out.Found[addr] = cache->entries_[addr].Found;
  }
  out.Cache = std::move(cache);
  return out;
}

base::Status Device::PutCachedSessions(const SignalContext& ctx) const {
  if (!ctx.Sessions) return base::Ok();
  SessionCache& cache = *ctx.Sessions;
  std::map<std::string, Bytes> dirty;
  {
    base::ReadLock lk(cache.mu_);
    for (const auto& [addr, e] : cache.entries_) {
      // Entries that were merely prefetched are skipped; Put is what marks one for writing.
      if (!e.Dirty) continue;
      auto js = SessionRecordToJSON(e.Record);
      // Conversion happens before the first write, so one bad record stops the whole batch with
      // the store unchanged.
      if (!js) return base::Fail(base::Wrap("failed to store cached sessions", js.error()));
      dirty[addr] = std::move(*js);
    }
  }
  // With nothing changed the store is not needed at all, and even a device without one succeeds.
  if (!dirty.empty()) {
    auto sessions = Sessions();
    if (!sessions)
      return base::Fail(base::Wrap("failed to store cached sessions", base::Error("device has no session store")));
    if (auto st = sessions->PutManySessions(ctx.ctx, dirty); !st)
      return base::Fail(base::Wrap("failed to store cached sessions", st.error()));
  }
  base::WriteLock lk(cache.mu_);
  // Reached only after the write has succeeded. On an error the entries remain, still marked, so
  // the call can be repeated.
  cache.entries_.clear();
  return base::Ok();
}

// ---- protocol operations ----
PreKeyBundle OwnPreKeyBundle(const Device& d, std::optional<keys::PreKey> one_time) {
  // The one-time key may be absent; a peer can then build a session from the signed pre-key alone.
  // The device number comes from the empty JID while the device has no ID.
  PreKeyBundle b;
  b.RegistrationID = d.RegistrationID;
  b.DeviceID = d.GetJID().Device;
  b.PreKey = one_time;
  b.SignedPreKey = d.SignedPreKey;
  b.IdentityKey = d.IdentityKey.Pub;
  return b;
}

base::Status ProcessPreKeyBundle(const Device& d, const SignalContext& ctx, const SignalAddress& addr,
                                 const PreKeyBundle& bundle) {
  signalcrypto::OperationContext oc;
  // Checked first because the signature is dereferenced when the bundle is created.
  if (!bundle.SignedPreKey.Signature) return base::Fail("pre-key bundle has no signed pre-key signature");
  // The order of declaration matters: oc, then op, then sc. Destruction runs backwards, so the
  // store context goes before the op and the libsignal context it points to.
  Op op{&d, &ctx, {}};
  StoreContext sc(op, oc.get());
  auto caddr = CAddress(addr);
  Ref<ec_public_key> pk(bundle.PreKey ? DecodePub(bundle.PreKey->Pub) : nullptr);
  Ref<ec_public_key> spk(DecodePub(bundle.SignedPreKey.Pub));
  Ref<ec_public_key> ik(DecodePub(bundle.IdentityKey));
  // A null pk is fine when the bundle has no one-time key, but means an undecodable key when it
  // has one. The other two keys are required.
  if (!spk || !ik || (bundle.PreKey && !pk)) return base::Fail(ErrInvalidKey);
  session_pre_key_bundle* b = nullptr;
  // Without a one-time key the ID is 0 and the key pointer null. The null pointer is what tells
  // libsignal that there is none.
  int rc = session_pre_key_bundle_create(&b, bundle.RegistrationID, static_cast<int>(bundle.DeviceID),
                                         bundle.PreKey ? bundle.PreKey->KeyID : 0, pk.get(), bundle.SignedPreKey.KeyID,
                                         spk.get(), bundle.SignedPreKey.Signature->data(), 64, ik.get());
  if (rc != 0) return base::Fail(CodeError(rc));
  Ref<session_pre_key_bundle> owned(b);
  session_builder* builder = nullptr;
  rc = session_builder_create(&builder, sc.get(), &caddr, oc.get());
  if (rc != 0) return base::Fail(CodeError(rc));
  // libsignal checks the identity's trust and the signature on the signed pre-key, then saves the
  // new session and identity through the callbacks.
  rc = session_builder_process_pre_key_bundle(builder, b);
  // Freed before the outcome is examined, so the error return needs no cleanup of its own.
  session_builder_free(builder);
  if (auto e = Outcome(op, rc)) return base::Fail(e);
  return base::Ok();
}

base::Result<Ciphertext> EncryptMessage(const Device& d, const SignalContext& ctx, const SignalAddress& addr,
                                        std::string_view plaintext) {
  signalcrypto::OperationContext oc;
  Op op{&d, &ctx, {}};
  StoreContext sc(op, oc.get());
  auto caddr = CAddress(addr);
  session_cipher* cipher = nullptr;
  int rc = session_cipher_create(&cipher, sc.get(), &caddr, oc.get());
  // Creating the cipher does not call the stores, so op can't hold an error yet and the code alone
  // is enough.
  if (rc != 0) return base::Fail(CodeError(rc));
  ciphertext_message* msg = nullptr;
  // Loads the session, advances its sending chain and stores it again. A failed store therefore
  // fails the encryption, even though the text has been processed.
  rc = session_cipher_encrypt(cipher, reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(), &msg);
  session_cipher_free(cipher);
  // msg is still null if encryption failed, which Ref accepts. It must not be read before the
  // check on the next line.
  Ref<ciphertext_message> owned(msg);
  if (auto e = Outcome(op, rc)) return base::Fail(e);
  Ciphertext out;
  // libsignal keeps producing pre-key messages until the peer has answered on the session, so
  // several in a row are normal. The receiver needs the type to choose between
  // DecryptPreKeyMessage and DecryptMessage.
  out.type = ciphertext_message_get_type(msg) == CIPHERTEXT_PREKEY_TYPE ? Ciphertext::PreKey : Ciphertext::Whisper;
  out.data = BufferString(ciphertext_message_get_serialized(msg));
  return out;
}

namespace {

// libsignal's parsed message of one pairwise kind, and the cipher call that decrypts it.
template <class Msg>
struct PairwiseKind;
template <>
struct PairwiseKind<pre_key_signal_message> {
  static int Parse(pre_key_signal_message** m, std::string_view data, signal_context* c) {
    return pre_key_signal_message_deserialize(m, reinterpret_cast<const uint8_t*>(data.data()), data.size(), c);
  }
  static int Decrypt(session_cipher* cipher, pre_key_signal_message* m, signal_buffer** plain) {
    // The nullptr is a context for an optional decryption callback, and none is registered.
    return session_cipher_decrypt_pre_key_signal_message(cipher, m, nullptr, plain);
  }
};
template <>
struct PairwiseKind<signal_message> {
  static int Parse(signal_message** m, std::string_view data, signal_context* c) {
    return signal_message_deserialize(m, reinterpret_cast<const uint8_t*>(data.data()), data.size(), c);
  }
  static int Decrypt(session_cipher* cipher, signal_message* m, signal_buffer** plain) {
    return session_cipher_decrypt_signal_message(cipher, m, nullptr, plain);
  }
};

// The one decryption of a pairwise message: parse, then decrypt with the session of
// the address (a pre-key message sets the session up first).
template <class Msg>
base::Result<std::string> DecryptPairwise(const Device& d, const SignalContext& ctx, const SignalAddress& addr,
                                          std::string_view data) {
  signalcrypto::OperationContext oc;
  Msg* msg = nullptr;
  // Parsing comes before the Op and the store context exist, so malformed bytes are turned away
  // without touching any store.
  int rc = PairwiseKind<Msg>::Parse(&msg, data, oc.get());
  if (rc != 0) return base::Fail(CodeError(rc));
  Ref<Msg> owned(msg);
  Op op{&d, &ctx, {}};
  StoreContext sc(op, oc.get());
  auto caddr = CAddress(addr);
  session_cipher* cipher = nullptr;
  rc = session_cipher_create(&cipher, sc.get(), &caddr, oc.get());
  if (rc != 0) return base::Fail(CodeError(rc));
  signal_buffer* plain = nullptr;
  // On success libsignal has already stored the advanced session through the callbacks. Decrypting
  // the same message again then fails with ErrDuplicateMessage.
  rc = PairwiseKind<Msg>::Decrypt(cipher, msg, &plain);
  session_cipher_free(cipher);
  std::string out = BufferString(plain);
  signal_buffer_free(plain);
  // The plaintext is returned only if no callback failed, so a message whose new session state
  // could not be saved counts as not decrypted.
  if (auto e = Outcome(op, rc)) return base::Fail(e);
  return out;
}

}  // namespace

// Uses up a one-time pre-key if the message names one. If that key is no longer in the store, the
// result is ErrInvalidKeyID.
base::Result<std::string> DecryptPreKeyMessage(const Device& d, const SignalContext& ctx, const SignalAddress& addr,
                                               std::string_view data) {
  return DecryptPairwise<pre_key_signal_message>(d, ctx, addr, data);
}

// Needs an existing session with the address, since a message of this kind carries no keys to
// start one.
base::Result<std::string> DecryptMessage(const Device& d, const SignalContext& ctx, const SignalAddress& addr,
                                         std::string_view data) {
  return DecryptPairwise<signal_message>(d, ctx, addr, data);
}

// Checks only whether the bytes parse as the given kind. No device or store takes part and nothing
// is decrypted, so success says nothing about who sent the message.
base::Status ParseSignalBytes(SignalBytesKind kind, std::string_view data) {
  signalcrypto::OperationContext oc;
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  int rc = 0;
  switch (kind) {
    case SignalBytesKind::PreKeyMessage: {
      pre_key_signal_message* m = nullptr;
      rc = pre_key_signal_message_deserialize(&m, p, data.size(), oc.get());
      // m stays null when parsing fails; otherwise the parsed object is dropped at once, since
      // just rc matters. The other cases follow the same pattern.
      if (m) SIGNAL_UNREF(m);
      break;
    }
    case SignalBytesKind::Message: {
      signal_message* m = nullptr;
      rc = signal_message_deserialize(&m, p, data.size(), oc.get());
      if (m) SIGNAL_UNREF(m);
      break;
    }
    case SignalBytesKind::SenderKeyMessage: {
      sender_key_message* m = nullptr;
      rc = sender_key_message_deserialize(&m, p, data.size(), oc.get());
      if (m) SIGNAL_UNREF(m);
      break;
    }
    case SignalBytesKind::SenderKeyDistribution: {
      sender_key_distribution_message* m = nullptr;
      rc = sender_key_distribution_message_deserialize(&m, p, data.size(), oc.get());
      if (m) SIGNAL_UNREF(m);
      break;
    }
  }
  if (rc != 0) return base::Fail(CodeError(rc));
  return base::Ok();
}

base::Result<std::string> CreateSenderKeyDistribution(const Device& d, const SignalContext& ctx,
                                                      const std::string& group, const SignalAddress& self) {
  signalcrypto::OperationContext oc;
  Op op{&d, &ctx, {}};
  StoreContext sc(op, oc.get());
  auto name = CSenderKeyName(group, self);
  group_session_builder* gsb = nullptr;
  int rc = group_session_builder_create(&gsb, sc.get(), oc.get());
  if (rc != 0) return base::Fail(CodeError(rc));
  sender_key_distribution_message* skdm = nullptr;
  // Creates and stores a sender key if this group and address have none; otherwise the message
  // describes the existing key at its current position.
  rc = group_session_builder_create_session(gsb, &skdm, &name);
  group_session_builder_free(gsb);
  Ref<sender_key_distribution_message> owned(skdm);
  if (auto e = Outcome(op, rc)) return base::Fail(e);
  // The cast is valid because a distribution message begins with libsignal's common ciphertext
  // header. Outcome has been checked, so skdm is not null here.
  return BufferString(ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(skdm)));
}

base::Status ProcessSenderKeyDistribution(const Device& d, const SignalContext& ctx, const std::string& group,
                                          const SignalAddress& sender, std::string_view data) {
  signalcrypto::OperationContext oc;
  sender_key_distribution_message* skdm = nullptr;
  int rc = sender_key_distribution_message_deserialize(&skdm, reinterpret_cast<const uint8_t*>(data.data()),
                                                       data.size(), oc.get());
  // Unreadable input stops here, before a store context is made.
  if (rc != 0) return base::Fail(CodeError(rc));
  Ref<sender_key_distribution_message> owned(skdm);
  Op op{&d, &ctx, {}};
  StoreContext sc(op, oc.get());
  auto name = CSenderKeyName(group, sender);
  group_session_builder* gsb = nullptr;
  rc = group_session_builder_create(&gsb, sc.get(), oc.get());
  if (rc != 0) return base::Fail(CodeError(rc));
  // Adds the received key to the record for this group and sender and stores it. GroupDecrypt can
  // use it for that same pair only, so both calls must be given the same group text and address.
  rc = group_session_builder_process_session(gsb, &name, skdm);
  group_session_builder_free(gsb);
  if (auto e = Outcome(op, rc)) return base::Fail(e);
  return base::Ok();
}

// Uses the sender key that CreateSenderKeyDistribution made, so that call must come first, with
// the same group and self.
base::Result<std::string> GroupEncrypt(const Device& d, const SignalContext& ctx, const std::string& group,
                                       const SignalAddress& self, std::string_view plaintext) {
  signalcrypto::OperationContext oc;
  Op op{&d, &ctx, {}};
  StoreContext sc(op, oc.get());
  auto name = CSenderKeyName(group, self);
  group_cipher* gc = nullptr;
  int rc = group_cipher_create(&gc, sc.get(), &name, oc.get());
  if (rc != 0) return base::Fail(CodeError(rc));
  ciphertext_message* msg = nullptr;
  // Every message moves the key's chain forward, and the new state is stored during this call. If
  // that store fails, the error is returned in place of the ciphertext.
  rc = group_cipher_encrypt(gc, reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(), &msg);
  group_cipher_free(gc);
  Ref<ciphertext_message> owned(msg);
  if (auto e = Outcome(op, rc)) return base::Fail(e);
  return BufferString(ciphertext_message_get_serialized(msg));
}

base::Result<std::string> GroupDecrypt(const Device& d, const SignalContext& ctx, const std::string& group,
                                       const SignalAddress& sender, std::string_view data) {
  signalcrypto::OperationContext oc;
  sender_key_message* msg = nullptr;
  // The parsed message refers to oc, which is declared first and so is destroyed last.
  int rc = sender_key_message_deserialize(&msg, reinterpret_cast<const uint8_t*>(data.data()), data.size(), oc.get());
  if (rc != 0) return base::Fail(CodeError(rc));
  Ref<sender_key_message> owned(msg);
  Op op{&d, &ctx, {}};
  StoreContext sc(op, oc.get());
  auto name = CSenderKeyName(group, sender);
  group_cipher* gc = nullptr;
  rc = group_cipher_create(&gc, sc.get(), &name, oc.get());
  if (rc != 0) return base::Fail(CodeError(rc));
  signal_buffer* plain = nullptr;
  // Verifies the sender's signature and steps the chain to the message's position. The nullptr is
  // again the unused callback context.
  rc = group_cipher_decrypt(gc, msg, nullptr, &plain);
  group_cipher_free(gc);
  // Copied and freed before the outcome is checked, so both returns below leave nothing to
  // release.
  std::string out = BufferString(plain);
  signal_buffer_free(plain);
  if (auto e = Outcome(op, rc)) return base::Fail(e);
  return out;
}

}  // namespace corvimbel::store
