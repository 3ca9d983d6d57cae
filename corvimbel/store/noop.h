// The placeholder behind a deleted device: every operation gives its zero results and
// Error; the event buffer gives zero results and no error; DoDecryptionTxn just runs fn.
#pragma once

#include "corvimbel/store/store.h"

namespace corvimbel::store {

// One object stands in for all three kinds of store a Device holds: the per-device stores, the LID
// mapping and the device container. Its only state is Error, and its methods do not change it, so
// one instance can fill many slots at once. A method added to one of these interfaces as a pure
// virtual needs an override here too, or the class can no longer be instantiated.
class NoopStore : public AllSessionSpecificStores, public LIDStore, public DeviceContainer {
 public:
  // The default is an empty error, which makes a store that accepts writes and forgets them.
  // Passing one, as Device::Delete does with ErrDeviceDeleted, makes a store that refuses. The
  // constructor is explicit so that an error never turns into a store by accident.
  explicit NoopStore(base::Error error = {}) : Error(std::move(error)) {}
  // Public and not guarded by a lock, so set it before the store is shared between threads.
  base::Error Error;

  // Identity keys. In the refusing state the trust check fails with Error instead of answering
  // false, and signal.cpp keeps those two outcomes apart.
  base::Status DeleteAllIdentities(const Ctx&, const std::string&) override;
  base::Status DeleteIdentity(const Ctx&, const std::string&) override;
  base::Result<bool> IsTrustedIdentity(const Ctx&, const std::string&, const keys::Key&) override;
  base::Status PutIdentity(const Ctx&, const std::string&, const keys::Key&) override;

  // Sessions, keyed by the text form of a Signal address. The values are the JSON form that
  // signal.cpp writes, though nothing here parses them.
  base::Status DeleteAllSessions(const Ctx&, const std::string&) override;
  base::Status DeleteSession(const Ctx&, const std::string&) override;
  base::Result<SessionMap> GetManySessions(const Ctx&, const std::vector<std::string>&) override;
  base::Result<std::optional<Bytes>> GetSession(const Ctx&, const std::string&) override;
  base::Result<bool> HasSession(const Ctx&, const std::string&) override;
  base::Status MigratePNToLID(const Ctx&, const JID&, const JID&) override;
  base::Status PutManySessions(const Ctx&, const std::map<std::string, Bytes>&) override;
  base::Status PutSession(const Ctx&, const std::string&, const Bytes&) override;

  // One-time pre-keys. Marking, removing and counting have no effect on one another, since no key
  // is remembered between calls.
  base::Result<keys::PreKey> GenOnePreKey(const Ctx&) override;
  base::Result<std::vector<keys::PreKey>> GetOrGenPreKeys(const Ctx&, uint32_t) override;
  base::Result<std::optional<keys::PreKey>> GetPreKey(const Ctx&, uint32_t) override;
  base::Status MarkPreKeysAsUploaded(const Ctx&, uint32_t) override;
  base::Status RemovePreKey(const Ctx&, uint32_t) override;
  base::Result<int> UploadedPreKeyCount(const Ctx&) override;

  // Sender keys, addressed by two strings: signal.cpp passes the group first and the sender's
  // address second.
  base::Result<std::optional<Bytes>> GetSenderKey(const Ctx&, const std::string&, const std::string&) override;
  base::Status PutSenderKey(const Ctx&, const std::string&, const std::string&, const Bytes&) override;

  // App state keys and, below them, versions and mutation MACs. A value that was put can't be read
  // back, so a reader begins from the zero state each time.
  base::Result<std::vector<AppStateSyncKey>> GetAllAppStateSyncKeys(const Ctx&) override;
  base::Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Ctx&, const Bytes&) override;
  base::Result<Bytes> GetLatestAppStateSyncKeyID(const Ctx&) override;
  base::Status PutAppStateSyncKey(const Ctx&, const Bytes&, const AppStateSyncKey&) override;

  base::Status DeleteAppStateMutationMACs(const Ctx&, const std::string&, const std::vector<Bytes>&) override;
  base::Status DeleteAppStateVersion(const Ctx&, const std::string&) override;
  base::Result<std::optional<Bytes>> GetAppStateMutationMAC(const Ctx&, const std::string&, const Bytes&) override;
  base::Result<AppStateVersion> GetAppStateVersion(const Ctx&, const std::string&) override;
  base::Status PutAppStateMutationMACs(const Ctx&, const std::string&, uint64_t,
                                       const std::vector<AppStateMutationMAC>&) override;
  base::Status PutAppStateVersion(const Ctx&, const std::string&, uint64_t, const AppStateHash&) override;

  // Contacts. The three name writers that return just a Status give no hint that the name was
  // dropped.
  base::Result<std::unordered_map<JID, ContactInfo>> GetAllContacts(const Ctx&) override;
  base::Result<ContactInfo> GetContact(const Ctx&, const JID&) override;
  base::Status PutAllContactNames(const Ctx&, const std::vector<ContactEntry>&) override;
  base::Result<NameChange> PutBusinessName(const Ctx&, const JID&, const std::string&) override;
  base::Status PutContactName(const Ctx&, const JID&, const std::string&, const std::string&) override;
  base::Status PutManyRedactedPhones(const Ctx&, const std::vector<RedactedPhoneEntry>&) override;
  base::Result<NameChange> PutPushName(const Ctx&, const JID&, const std::string&) override;

  // Chat settings read back as a default LocalChatSettings whatever was put before.
  base::Result<LocalChatSettings> GetChatSettings(const Ctx&, const JID&) override;
  base::Result<std::string> GetWASARootSecretID(const Ctx&, const JID&) override;
  base::Status PutArchived(const Ctx&, const JID&, bool) override;
  base::Status PutMutedUntil(const Ctx&, const JID&, base::Time) override;
  base::Status PutPinned(const Ctx&, const JID&, bool) override;
  base::Status PutWASARootSecretID(const Ctx&, const JID&, const std::string&) override;

  // Message secrets come back as a plain value, so a lookup without Error yields a
  // value-initialised MessageSecret and not a "not found" error.
  base::Result<MessageSecret> GetMessageSecret(const Ctx&, const JID&, const JID&, const std::string&) override;
  base::Status PutMessageSecret(const Ctx&, const JID&, const JID&, const std::string&, const Bytes&) override;
  base::Status PutMessageSecrets(const Ctx&, const std::vector<MessageSecretInsert>&) override;

  base::Result<int64_t> DeleteExpiredPrivacyTokens(const Ctx&, base::Time) override;
  base::Result<std::optional<PrivacyToken>> GetPrivacyToken(const Ctx&, const JID&) override;
  base::Status PutPrivacyTokens(const Ctx&, const std::vector<PrivacyToken>&) override;

  base::Status DeleteNCTSalt(const Ctx&) override;
  base::Result<std::optional<Bytes>> GetNCTSalt(const Ctx&) override;
  base::Status PutNCTSalt(const Ctx&, const Bytes&) override;

  // The event buffer group, the one part where a call behaves the same with and without Error.
  base::Status AddOutgoingEvent(const Ctx&, const JID&, const std::string&, const std::string&, const Bytes&) override;
  base::Status ClearBufferedEventPlaintext(const Ctx&, const Bytes&) override;
  base::Status DeleteOldBufferedHashes(const Ctx&) override;
  base::Status DeleteOldOutgoingEvents(const Ctx&) override;
  // Takes the callback by reference and calls it before returning, so the callback may refer to
  // locals of the caller.
  base::Status DoDecryptionTxn(const Ctx& ctx, const std::function<base::Status(const Ctx&)>& fn) override;
  base::Result<std::optional<BufferedEvent>> GetBufferedEvent(const Ctx&, const Bytes&) override;
  base::Result<OutgoingEvent> GetOutgoingEvent(const Ctx&, const JID&, const JID&, const std::string&) override;
  base::Status PutBufferedEvent(const Ctx&, const Bytes&, const Bytes&, base::Time) override;

  // LID mappings. With an empty Error a lookup gives the empty JID, the same answer
  // Device::GetAltJID gives when it has no LID store.
  base::Result<JID> GetLIDForPN(const Ctx&, const JID&) override;
  base::Result<std::unordered_map<JID, JID>> GetManyLIDsForPNs(const Ctx&, const std::vector<JID>&) override;
  base::Result<JID> GetPNForLID(const Ctx&, const JID&) override;
  base::Status PutLIDMapping(const Ctx&, const JID&, const JID&) override;
  base::Status PutManyLIDMappings(const Ctx&, const std::vector<LIDMapping>&) override;

  // The container role. Devices are taken by non-const reference to match the interface, although
  // these overrides do not modify them.
  base::Status DeleteDevice(const Ctx&, Device&) override;
  base::Status PutDevice(const Ctx&, Device&) override;
};

}  // namespace corvimbel::store
