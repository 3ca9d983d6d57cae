// The device as libsignal-protocol-c's store, and the protocol operations that the
// sending and receiving paths run through it. Records cross the store in the JSON
// forms of signal_json.h; identity keys are 32 bytes in the store and 33 bytes
// (type 5 first) at the library's boundary.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "corvimbel/store/device.h"

namespace corvimbel::store {

// A peer device as the Signal layer names it.
struct SignalAddress {
  std::string Name;  // the JID's SignalAddressUser
  uint32_t DeviceID = 0;
  // "name:device", the key of identities, sessions and sender keys.
  std::string String() const { return Name + ":" + std::to_string(DeviceID); }
};
SignalAddress NewSignalAddress(const JID& jid);

// Sessions of one operation, read at once and written back at once.
class SessionCache {
 public:
  struct Entry {
    bool Dirty = false;
    bool Found = false;
    std::string Record;  // libsignal's serialised record; empty for a fresh session
  };
  std::optional<Entry> Get(const std::string& address) const;
  void Put(const std::string& address, std::string record);

 private:
  friend class Device;
  mutable base::SharedMutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
};

// The call context of one Signal operation: cancellation, and the session cache
// from WithCachedSessions when the operation is part of a fan-out.
struct SignalContext {
  SignalContext(const Ctx& c = Ctx()) : ctx(c) {}
  SignalContext(const Ctx& c, std::shared_ptr<SessionCache> cache) : ctx(c), Sessions(std::move(cache)) {}
  Ctx ctx;
  std::shared_ptr<SessionCache> Sessions;
};

// What libsignal reports, as error values callers can match with Is.
extern const base::Error ErrUntrustedIdentity;  // "untrusted identity"
extern const base::Error ErrDuplicateMessage;   // "message already decrypted (duplicate)"
extern const base::Error ErrNoSession;          // "no session"
extern const base::Error ErrInvalidMessage;     // "invalid message"
extern const base::Error ErrInvalidKey;         // "invalid key"
extern const base::Error ErrInvalidKeyID;       // "invalid key ID (pre-key not found)"
extern const base::Error ErrInvalidMAC;         // "invalid MAC"
extern const base::Error ErrSignalFailure;      // "signal protocol failure"

// ---- Store operations (the callbacks libsignal reaches) ----
base::Status SaveIdentity(const Device& d, const SignalContext& ctx, const SignalAddress& addr, const keys::Key& key);
base::Result<bool> IsTrustedIdentity(const Device& d, const SignalContext& ctx, const SignalAddress& addr,
                                     const keys::Key& key);
// libsignal's serialised pre-key record, none when the store has none.
base::Result<std::optional<std::string>> LoadPreKey(const Device& d, const SignalContext& ctx, uint32_t id);
base::Status RemovePreKey(const Device& d, const SignalContext& ctx, uint32_t id);
// The device's signed pre-key when the ID is its own; none for any other.
std::optional<std::string> LoadSignedPreKey(const Device& d, uint32_t id);
// libsignal's serialised session record; empty for a fresh session.
base::Result<std::string> LoadSession(const Device& d, const SignalContext& ctx, const SignalAddress& addr);
base::Status StoreSession(const Device& d, const SignalContext& ctx, const SignalAddress& addr,
                          const std::string& record);
base::Result<bool> ContainsSession(const Device& d, const SignalContext& ctx, const SignalAddress& addr);
base::Status StoreSenderKey(const Device& d, const SignalContext& ctx, const std::string& group,
                            const SignalAddress& sender, const std::string& record);
// libsignal's serialised sender-key record; empty for a record with no states.
base::Result<std::string> LoadSenderKey(const Device& d, const SignalContext& ctx, const std::string& group,
                                        const SignalAddress& sender);

// ---- Protocol operations ----
struct PreKeyBundle {
  uint32_t RegistrationID = 0;
  uint32_t DeviceID = 0;
  std::optional<keys::PreKey> PreKey;  // one-time pre-key (public half), if the peer has one
  keys::PreKey SignedPreKey;           // public half with its signature
  keys::Key IdentityKey{};
};
// The bundle this device would publish (its signed pre-key and the given one-time key).
PreKeyBundle OwnPreKeyBundle(const Device& d, std::optional<keys::PreKey> one_time);

struct Ciphertext {
  enum Type { Whisper = 2, PreKey = 3, SenderKey = 4 };  // "msg", "pkmsg", "skmsg"
  Type type = Whisper;
  std::string data;
};

// Starts a session with the peer from its bundle (X3DH).
base::Status ProcessPreKeyBundle(const Device& d, const SignalContext& ctx, const SignalAddress& addr,
                                 const PreKeyBundle& bundle);
base::Result<Ciphertext> EncryptMessage(const Device& d, const SignalContext& ctx, const SignalAddress& addr,
                                        std::string_view plaintext);
base::Result<std::string> DecryptPreKeyMessage(const Device& d, const SignalContext& ctx, const SignalAddress& addr,
                                               std::string_view data);
base::Result<std::string> DecryptMessage(const Device& d, const SignalContext& ctx, const SignalAddress& addr,
                                         std::string_view data);
// Whether the bytes parse as a message of the kind, without touching any store.
enum class SignalBytesKind { PreKeyMessage, Message, SenderKeyMessage, SenderKeyDistribution };
base::Status ParseSignalBytes(SignalBytesKind kind, std::string_view data);
// The serialised sender-key distribution message of this device's own sender key in
// the group (made when there is none).
base::Result<std::string> CreateSenderKeyDistribution(const Device& d, const SignalContext& ctx,
                                                      const std::string& group, const SignalAddress& self);
base::Status ProcessSenderKeyDistribution(const Device& d, const SignalContext& ctx, const std::string& group,
                                          const SignalAddress& sender, std::string_view data);
base::Result<std::string> GroupEncrypt(const Device& d, const SignalContext& ctx, const std::string& group,
                                       const SignalAddress& self, std::string_view plaintext);
base::Result<std::string> GroupDecrypt(const Device& d, const SignalContext& ctx, const std::string& group,
                                       const SignalAddress& sender, std::string_view data);

}  // namespace corvimbel::store
