// The store interfaces of a linked device and the records they pass. Every operation
// takes a call context first; a record that is not there is an absent value with no
// error. An operation called while its thread runs a store transaction joins it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "corvimbel/keys/keys.h"
#include "corvimbel/types/jid.h"
#include "corvimbel/types/user.h"

namespace corvimbel::store {

using types::JID;
using Bytes = std::string;  // raw bytes
using Ctx = base::Context;

// "invalid use of deleted device": every per-device operation of a deleted device.
extern const base::Error ErrDeviceDeleted;

// ---- Records -----------------------------------------------------------------------
struct AppStateSyncKey {
  Bytes Data;
  Bytes Fingerprint;
  int64_t Timestamp = 0;
};

struct AppStateMutationMAC {
  Bytes IndexMAC;  // 32 bytes
  Bytes ValueMAC;  // 32 bytes
};

using AppStateHash = std::array<uint8_t, 128>;
struct AppStateVersion {
  uint64_t Version = 0;
  AppStateHash Hash{};
};

struct ContactEntry {
  JID jid;
  std::string FirstName;
  std::string FullName;
  // The per-row parameters of a batched insert: JID text, first name, full name.
  std::array<std::string, 3> GetMassInsertValues() const { return {jid.String(), FirstName, FullName}; }
};

struct RedactedPhoneEntry {
  JID jid;
  std::string RedactedPhone;
  std::array<std::string, 2> GetMassInsertValues() const { return {jid.String(), RedactedPhone}; }
};

struct LIDMapping {
  JID LID;
  JID PN;
  bool operator==(const LIDMapping&) const = default;
};

struct PrivacyToken {
  JID User;
  Bytes Token;
  base::Time Timestamp;
  base::Time SenderTimestamp;  // zero when unknown
};

struct MessageSecretInsert {
  JID Chat;
  JID Sender;
  std::string ID;
  Bytes Secret;
};

struct BufferedEvent {
  std::optional<Bytes> Plaintext;  // none once cleared
  base::Time InsertTime;
  base::Time ServerTime;
};

// The contact and chat-setting records belong to the address package.
using ContactInfo = types::ContactInfo;
using LocalChatSettings = types::LocalChatSettings;

struct MessageSecret {
  std::optional<Bytes> Secret;
  JID Sender;
};

struct NameChange {
  bool Changed = false;
  std::string Previous;
};

struct OutgoingEvent {
  std::string Format;
  Bytes Plaintext;
};

// The mute end that means "muted with no end" (9999-12-31 23:59:59.999999999 UTC on the
// wire; base::Time::max() here, as nanoseconds end in 2262).
base::Time MutedForever();

// ---- Interfaces --------------------------------------------------------------------
class IdentityStore {
 public:
  virtual ~IdentityStore() = default;
  // Forgets every device's identity of one Signal address user ("123:*", LID "123_1:*").
  virtual base::Status DeleteAllIdentities(const Ctx& ctx, const std::string& phone) = 0;
  virtual base::Status DeleteIdentity(const Ctx& ctx, const std::string& address) = 0;
  // True when no identity is stored or the stored one equals key.
  virtual base::Result<bool> IsTrustedIdentity(const Ctx& ctx, const std::string& address, const keys::Key& key) = 0;
  virtual base::Status PutIdentity(const Ctx& ctx, const std::string& address, const keys::Key& key) = 0;
};

using SessionMap = std::map<std::string, std::optional<Bytes>>;

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual base::Status DeleteAllSessions(const Ctx& ctx, const std::string& phone) = 0;
  virtual base::Status DeleteSession(const Ctx& ctx, const std::string& address) = 0;
  // Every requested address is a key; none where there is no session.
  virtual base::Result<SessionMap> GetManySessions(const Ctx& ctx, const std::vector<std::string>& addresses) = 0;
  virtual base::Result<std::optional<Bytes>> GetSession(const Ctx& ctx, const std::string& address) = 0;
  virtual base::Result<bool> HasSession(const Ctx& ctx, const std::string& address) = 0;
  virtual base::Status MigratePNToLID(const Ctx& ctx, const JID& pn, const JID& lid) = 0;
  // All in one transaction.
  virtual base::Status PutManySessions(const Ctx& ctx, const std::map<std::string, Bytes>& sessions) = 0;
  virtual base::Status PutSession(const Ctx& ctx, const std::string& address, const Bytes& session) = 0;
};

class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  virtual base::Result<keys::PreKey> GenOnePreKey(const Ctx& ctx) = 0;
  virtual base::Result<std::vector<keys::PreKey>> GetOrGenPreKeys(const Ctx& ctx, uint32_t count) = 0;
  virtual base::Result<std::optional<keys::PreKey>> GetPreKey(const Ctx& ctx, uint32_t id) = 0;
  virtual base::Status MarkPreKeysAsUploaded(const Ctx& ctx, uint32_t up_to_id) = 0;
  virtual base::Status RemovePreKey(const Ctx& ctx, uint32_t id) = 0;
  virtual base::Result<int> UploadedPreKeyCount(const Ctx& ctx) = 0;
};

class SenderKeyStore {
 public:
  virtual ~SenderKeyStore() = default;
  virtual base::Result<std::optional<Bytes>> GetSenderKey(const Ctx& ctx, const std::string& group,
                                                          const std::string& user) = 0;
  virtual base::Status PutSenderKey(const Ctx& ctx, const std::string& group, const std::string& user,
                                    const Bytes& session) = 0;
};

class AppStateSyncKeyStore {
 public:
  virtual ~AppStateSyncKeyStore() = default;
  virtual base::Result<std::vector<AppStateSyncKey>> GetAllAppStateSyncKeys(const Ctx& ctx) = 0;
  virtual base::Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Ctx& ctx, const Bytes& id) = 0;
  virtual base::Result<Bytes> GetLatestAppStateSyncKeyID(const Ctx& ctx) = 0;
  // Keeps the key with the greater timestamp.
  virtual base::Status PutAppStateSyncKey(const Ctx& ctx, const Bytes& id, const AppStateSyncKey& key) = 0;
};

class AppStateStore {
 public:
  virtual ~AppStateStore() = default;
  virtual base::Status DeleteAppStateMutationMACs(const Ctx& ctx, const std::string& name,
                                                  const std::vector<Bytes>& index_macs) = 0;
  virtual base::Status DeleteAppStateVersion(const Ctx& ctx, const std::string& name) = 0;
  virtual base::Result<std::optional<Bytes>> GetAppStateMutationMAC(const Ctx& ctx, const std::string& name,
                                                                    const Bytes& index_mac) = 0;
  // Version 0 and an all-zero hash for an unknown collection.
  virtual base::Result<AppStateVersion> GetAppStateVersion(const Ctx& ctx, const std::string& name) = 0;
  virtual base::Status PutAppStateMutationMACs(const Ctx& ctx, const std::string& name, uint64_t version,
                                               const std::vector<AppStateMutationMAC>& macs) = 0;
  virtual base::Status PutAppStateVersion(const Ctx& ctx, const std::string& name, uint64_t version,
                                          const AppStateHash& hash) = 0;
};

class ContactStore {
 public:
  virtual ~ContactStore() = default;
  virtual base::Result<std::unordered_map<JID, ContactInfo>> GetAllContacts(const Ctx& ctx) = 0;
  virtual base::Result<ContactInfo> GetContact(const Ctx& ctx, const JID& user) = 0;
  virtual base::Status PutAllContactNames(const Ctx& ctx, const std::vector<ContactEntry>& contacts) = 0;
  virtual base::Result<NameChange> PutBusinessName(const Ctx& ctx, const JID& user, const std::string& name) = 0;
  virtual base::Status PutContactName(const Ctx& ctx, const JID& user, const std::string& first_name,
                                      const std::string& full_name) = 0;
  virtual base::Status PutManyRedactedPhones(const Ctx& ctx, const std::vector<RedactedPhoneEntry>& entries) = 0;
  virtual base::Result<NameChange> PutPushName(const Ctx& ctx, const JID& user, const std::string& name) = 0;
};

class ChatSettingsStore {
 public:
  virtual ~ChatSettingsStore() = default;
  virtual base::Result<LocalChatSettings> GetChatSettings(const Ctx& ctx, const JID& chat) = 0;
  virtual base::Result<std::string> GetWASARootSecretID(const Ctx& ctx, const JID& chat) = 0;
  virtual base::Status PutArchived(const Ctx& ctx, const JID& chat, bool archived) = 0;
  // The zero time means not muted; MutedForever() means no end.
  virtual base::Status PutMutedUntil(const Ctx& ctx, const JID& chat, base::Time muted_until) = 0;
  virtual base::Status PutPinned(const Ctx& ctx, const JID& chat, bool pinned) = 0;
  virtual base::Status PutWASARootSecretID(const Ctx& ctx, const JID& chat, const std::string& id) = 0;
};

class MsgSecretStore {
 public:
  virtual ~MsgSecretStore() = default;
  virtual base::Result<MessageSecret> GetMessageSecret(const Ctx& ctx, const JID& chat, const JID& sender,
                                                       const std::string& id) = 0;
  // Keeps an existing secret.
  virtual base::Status PutMessageSecret(const Ctx& ctx, const JID& chat, const JID& sender, const std::string& id,
                                        const Bytes& secret) = 0;
  virtual base::Status PutMessageSecrets(const Ctx& ctx, const std::vector<MessageSecretInsert>& inserts) = 0;
};

class PrivacyTokenStore {
 public:
  virtual ~PrivacyTokenStore() = default;
  virtual base::Result<int64_t> DeleteExpiredPrivacyTokens(const Ctx& ctx, base::Time older_than) = 0;
  virtual base::Result<std::optional<PrivacyToken>> GetPrivacyToken(const Ctx& ctx, const JID& user) = 0;
  virtual base::Status PutPrivacyTokens(const Ctx& ctx, const std::vector<PrivacyToken>& tokens) = 0;
};

class NCTSaltStore {
 public:
  virtual ~NCTSaltStore() = default;
  virtual base::Status DeleteNCTSalt(const Ctx& ctx) = 0;
  virtual base::Result<std::optional<Bytes>> GetNCTSalt(const Ctx& ctx) = 0;
  virtual base::Status PutNCTSalt(const Ctx& ctx, const Bytes& salt) = 0;
};

class EventBuffer {
 public:
  virtual ~EventBuffer() = default;
  virtual base::Status AddOutgoingEvent(const Ctx& ctx, const JID& chat, const std::string& id,
                                        const std::string& format, const Bytes& plaintext) = 0;
  virtual base::Status ClearBufferedEventPlaintext(const Ctx& ctx, const Bytes& ciphertext_hash) = 0;
  virtual base::Status DeleteOldBufferedHashes(const Ctx& ctx) = 0;
  virtual base::Status DeleteOldOutgoingEvents(const Ctx& ctx) = 0;
  // Runs fn inside one store transaction; the store calls that fn makes on this thread
  // join it, and they commit or roll back together.
  virtual base::Status DoDecryptionTxn(const Ctx& ctx, const std::function<base::Status(const Ctx&)>& fn) = 0;
  virtual base::Result<std::optional<BufferedEvent>> GetBufferedEvent(const Ctx& ctx, const Bytes& ciphertext_hash) = 0;
  // A message that is not there is an error.
  virtual base::Result<OutgoingEvent> GetOutgoingEvent(const Ctx& ctx, const JID& chat, const JID& alt_chat,
                                                       const std::string& id) = 0;
  virtual base::Status PutBufferedEvent(const Ctx& ctx, const Bytes& ciphertext_hash, const Bytes& plaintext,
                                        base::Time server_time) = 0;
};

class LIDStore {
 public:
  virtual ~LIDStore() = default;
  virtual base::Result<JID> GetLIDForPN(const Ctx& ctx, const JID& pn) = 0;
  virtual base::Result<std::unordered_map<JID, JID>> GetManyLIDsForPNs(const Ctx& ctx, const std::vector<JID>& pns) = 0;
  virtual base::Result<JID> GetPNForLID(const Ctx& ctx, const JID& lid) = 0;
  virtual base::Status PutLIDMapping(const Ctx& ctx, const JID& lid, const JID& pn) = 0;
  virtual base::Status PutManyLIDMappings(const Ctx& ctx, const std::vector<LIDMapping>& mappings) = 0;
};

class Device;

class DeviceContainer {
 public:
  virtual ~DeviceContainer() = default;
  virtual base::Status DeleteDevice(const Ctx& ctx, Device& device) = 0;
  virtual base::Status PutDevice(const Ctx& ctx, Device& device) = 0;
};

// The twelve per-device interfaces in one; one value fills all twelve slots of a device.
class AllSessionSpecificStores : public IdentityStore,
                                 public SessionStore,
                                 public PreKeyStore,
                                 public SenderKeyStore,
                                 public AppStateSyncKeyStore,
                                 public AppStateStore,
                                 public ContactStore,
                                 public ChatSettingsStore,
                                 public MsgSecretStore,
                                 public PrivacyTokenStore,
                                 public NCTSaltStore,
                                 public EventBuffer {};

}  // namespace corvimbel::store
