// A linked companion device: its keys, its identity as signed by the phone, its own
// JIDs, profile values and the stores through which everything else about it is kept.
// The device also serves libsignal-protocol-c as its identity, pre-key, signed
// pre-key, session and sender-key store (see signal.h).
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "corvimbel/keys/keys.h"
#include "corvimbel/log/log.h"
#include "corvimbel/store/store.h"
#include "waAdv/WAAdv.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace corvimbel::store {

using UUID = std::array<uint8_t, 16>;
class SessionCache;
struct SignalContext;

class Device {
 public:
  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Set once when the device is made or loaded, then only read.
  log::LoggerPtr Log = log::Noop();
  keys::KeyPair NoiseKey;
  keys::KeyPair IdentityKey;
  keys::PreKey SignedPreKey;
  uint32_t RegistrationID = 0;
  UUID FacebookUUID{};

  // The fields below change during pairing and event handling and are read by the
  // send and receive paths at the same time, so every access goes through one lock.
  std::optional<JID> ID() const;
  void SetID(std::optional<JID> id);
  JID LID() const;
  void SetLID(JID lid);
  std::string AdvSecretKey() const;
  void SetAdvSecretKey(std::string key);
  std::optional<WAAdv::ADVSignedDeviceIdentity> Account() const;
  void SetAccount(std::optional<WAAdv::ADVSignedDeviceIdentity> account);
  std::string Platform() const;
  void SetPlatform(std::string v);
  std::string BusinessName() const;
  void SetBusinessName(std::string v);
  std::string PushName() const;
  void SetPushName(std::string v);
  int64_t LIDMigrationTimestamp() const;
  void SetLIDMigrationTimestamp(int64_t v);
  std::string CompanionMetaNonce() const;
  void SetCompanionMetaNonce(std::string v);
  bool Initialized() const;
  void SetInitialized(bool v);
  bool Deleted() const;

  // The store slots (nullptr until the device is initialised). The twelve per-device
  // slots always hold the same value.
  std::shared_ptr<IdentityStore> Identities() const;
  std::shared_ptr<SessionStore> Sessions() const;
  std::shared_ptr<PreKeyStore> PreKeys() const;
  std::shared_ptr<SenderKeyStore> SenderKeys() const;
  std::shared_ptr<AppStateSyncKeyStore> AppStateKeys() const;
  std::shared_ptr<AppStateStore> AppState() const;
  std::shared_ptr<ContactStore> Contacts() const;
  std::shared_ptr<ChatSettingsStore> ChatSettings() const;
  std::shared_ptr<MsgSecretStore> MsgSecrets() const;
  std::shared_ptr<PrivacyTokenStore> PrivacyTokens() const;
  std::shared_ptr<NCTSaltStore> NCTSalt() const;
  std::shared_ptr<EventBuffer> GetEventBuffer() const;
  std::shared_ptr<LIDStore> LIDs() const;
  std::shared_ptr<DeviceContainer> Container() const;
  void SetAllStores(std::shared_ptr<AllSessionSpecificStores> stores);
  void SetLIDs(std::shared_ptr<LIDStore> lids);
  void SetContainer(std::shared_ptr<DeviceContainer> container);

  // ErrDeviceDeleted for a deleted device; else PutDevice of the container.
  base::Status Save(const Ctx& ctx);
  // DeleteDevice of the container, then the device forgets its IDs and every
  // per-device store refuses further use. A second call does nothing.
  base::Status Delete(const Ctx& ctx);
  // ID, or the empty JID when there is none.
  JID GetJID() const;
  JID GetLID() const { return LID(); }
  // A phone-number JID's LID and the reverse, through the LID store; the empty JID
  // for any other server.
  base::Result<JID> GetAltJID(const Ctx& ctx, const JID& jid) const;

  // The payload that ends the Noise handshake: registration without an ID, login with.
  WAWebProtobufsWa6::ClientPayload GetClientPayload() const;
  WAWebProtobufsWa6::ClientPayload getLoginPayload() const;
  WAWebProtobufsWa6::ClientPayload getRegistrationPayload() const;

  // ---- Session cache (signal.cpp) ----
  struct CachedSessions {
    std::map<std::string, bool> Found;    // address -> a session was stored
    std::shared_ptr<SessionCache> Cache;  // carry it in the SignalContext of the operation
  };
  // Reads all sessions of the addresses in one query; an empty list gives no cache.
  base::Result<CachedSessions> WithCachedSessions(const Ctx& ctx, const std::vector<std::string>& addresses) const;
  // Writes back the sessions changed through the cache in one transaction and empties it.
  base::Status PutCachedSessions(const SignalContext& ctx) const;

 private:
  mutable base::Mutex mu_;
  std::optional<JID> id_ GUARDED_BY(mu_);
  JID lid_ GUARDED_BY(mu_);
  std::string adv_secret_ GUARDED_BY(mu_);
  std::optional<WAAdv::ADVSignedDeviceIdentity> account_ GUARDED_BY(mu_);
  std::string platform_ GUARDED_BY(mu_), business_name_ GUARDED_BY(mu_), push_name_ GUARDED_BY(mu_),
      companion_meta_nonce_ GUARDED_BY(mu_);
  int64_t lid_migration_ts_ GUARDED_BY(mu_) = 0;
  bool initialized_ GUARDED_BY(mu_) = false;
  bool deleted_ GUARDED_BY(mu_) = false;
  std::shared_ptr<AllSessionSpecificStores> stores_ GUARDED_BY(mu_);
  std::shared_ptr<LIDStore> lids_ GUARDED_BY(mu_);
  std::shared_ptr<DeviceContainer> container_ GUARDED_BY(mu_);
};

}  // namespace corvimbel::store
