/*
 * Answers every store operation without keeping any data. Most methods ignore their arguments and
 * go through Zero or Done, which return the stored Error if there is one and otherwise a
 * value-initialised result or success. The event buffer methods stand apart: they never look at
 * Error, so event bookkeeping goes on quietly while the other stores refuse. Device::Delete relies
 * on this when it installs a NoopStore carrying ErrDeviceDeleted.
 */
#include "corvimbel/store/noop.h"

namespace corvimbel::store {

// An error-carrying result: the zero value when Error is empty, the error otherwise.
template <class T>
static base::Result<T> Zero(const base::Error& e, T zero = T{}) {
  // Error is tested before the zero value is used, so a caller can't mistake a refusing store for
  // one that is merely empty.
  if (e) return base::Fail(e);
  return zero;
}
// The counterpart of Zero for operations that return no value: with an empty Error a write reports
// success although nothing was kept.
static base::Status Done(const base::Error& e) {
  if (e) return base::Fail(e);
  return base::Ok();
}

base::Status NoopStore::DeleteAllIdentities(const Ctx&, const std::string&) { return Done(Error); }
base::Status NoopStore::DeleteIdentity(const Ctx&, const std::string&) { return Done(Error); }
// Without an Error the answer is false, so an identity counts as untrusted here, not as accepted
// by default.
base::Result<bool> NoopStore::IsTrustedIdentity(const Ctx&, const std::string&, const keys::Key&) {
  return Zero<bool>(Error);
}
base::Status NoopStore::PutIdentity(const Ctx&, const std::string&, const keys::Key&) { return Done(Error); }
base::Status NoopStore::DeleteAllSessions(const Ctx&, const std::string&) { return Done(Error); }
base::Status NoopStore::DeleteSession(const Ctx&, const std::string&) { return Done(Error); }
// The zero value is an empty map: requested addresses are missing from it, not present with empty
// bytes.
base::Result<SessionMap> NoopStore::GetManySessions(const Ctx&, const std::vector<std::string>&) {
  return Zero<SessionMap>(Error);
}
// The zero value is an empty optional, which LoadSession turns into an empty record, meaning that
// no session exists yet.
base::Result<std::optional<Bytes>> NoopStore::GetSession(const Ctx&, const std::string&) {
  return Zero<std::optional<Bytes>>(Error);
}
base::Result<bool> NoopStore::HasSession(const Ctx&, const std::string&) { return Zero<bool>(Error); }
base::Status NoopStore::MigratePNToLID(const Ctx&, const JID&, const JID&) { return Done(Error); }
base::Status NoopStore::PutManySessions(const Ctx&, const std::map<std::string, Bytes>&) { return Done(Error); }
base::Status NoopStore::PutSession(const Ctx&, const std::string&, const Bytes&) { return Done(Error); }
// No key is generated. Without an Error the caller receives a value-initialised PreKey.
base::Result<keys::PreKey> NoopStore::GenOnePreKey(const Ctx&) { return Zero<keys::PreKey>(Error); }
// The requested number is ignored, so a caller without an Error must be ready for a list shorter
// than it asked for, namely an empty one.
base::Result<std::vector<keys::PreKey>> NoopStore::GetOrGenPreKeys(const Ctx&, uint32_t) {
  return Zero<std::vector<keys::PreKey>>(Error);
}
// An empty optional means an unknown ID. LoadPreKey passes it on, and libsignal is then told that
// the key ID is invalid.
base::Result<std::optional<keys::PreKey>> NoopStore::GetPreKey(const Ctx&, uint32_t) {
  return Zero<std::optional<keys::PreKey>>(Error);
}
base::Status NoopStore::MarkPreKeysAsUploaded(const Ctx&, uint32_t) { return Done(Error); }
base::Status NoopStore::RemovePreKey(const Ctx&, uint32_t) { return Done(Error); }
base::Result<int> NoopStore::UploadedPreKeyCount(const Ctx&) { return Zero<int>(Error); }
// As with sessions, an empty optional reaches LoadSenderKey as "nothing stored" and comes out as
// an empty record.
base::Result<std::optional<Bytes>> NoopStore::GetSenderKey(const Ctx&, const std::string&, const std::string&) {
  return Zero<std::optional<Bytes>>(Error);
}
base::Status NoopStore::PutSenderKey(const Ctx&, const std::string&, const std::string&, const Bytes&) {
  return Done(Error);
}
base::Result<std::vector<AppStateSyncKey>> NoopStore::GetAllAppStateSyncKeys(const Ctx&) {
  return Zero<std::vector<AppStateSyncKey>>(Error);
}
base::Result<std::optional<AppStateSyncKey>> NoopStore::GetAppStateSyncKey(const Ctx&, const Bytes&) {
  return Zero<std::optional<AppStateSyncKey>>(Error);
}
// The return type has no optional, so "no key" shows as an empty byte string.
base::Result<Bytes> NoopStore::GetLatestAppStateSyncKeyID(const Ctx&) { return Zero<Bytes>(Error); }
base::Status NoopStore::PutAppStateSyncKey(const Ctx&, const Bytes&, const AppStateSyncKey&) { return Done(Error); }
base::Status NoopStore::DeleteAppStateMutationMACs(const Ctx&, const std::string&, const std::vector<Bytes>&) {
  return Done(Error);
}
base::Status NoopStore::DeleteAppStateVersion(const Ctx&, const std::string&) { return Done(Error); }
base::Result<std::optional<Bytes>> NoopStore::GetAppStateMutationMAC(const Ctx&, const std::string&, const Bytes&) {
  return Zero<std::optional<Bytes>>(Error);
}
// Without an Error this is a value-initialised version, not a sign that the name is unknown.
base::Result<AppStateVersion> NoopStore::GetAppStateVersion(const Ctx&, const std::string&) {
  return Zero<AppStateVersion>(Error);
}
base::Status NoopStore::PutAppStateMutationMACs(const Ctx&, const std::string&, uint64_t,
                                                const std::vector<AppStateMutationMAC>&) {
  return Done(Error);
}
base::Status NoopStore::PutAppStateVersion(const Ctx&, const std::string&, uint64_t, const AppStateHash&) {
  return Done(Error);
}
base::Result<std::unordered_map<JID, ContactInfo>> NoopStore::GetAllContacts(const Ctx&) {
  return Zero<std::unordered_map<JID, ContactInfo>>(Error);
}
// An unknown contact can't be told from one with blank fields here, because the result is a plain
// ContactInfo.
base::Result<ContactInfo> NoopStore::GetContact(const Ctx&, const JID&) { return Zero<ContactInfo>(Error); }
base::Status NoopStore::PutAllContactNames(const Ctx&, const std::vector<ContactEntry>&) { return Done(Error); }
// The zero NameChange is all the caller learns; the name passed in is not compared with anything.
base::Result<NameChange> NoopStore::PutBusinessName(const Ctx&, const JID&, const std::string&) {
  return Zero<NameChange>(Error);
}
base::Status NoopStore::PutContactName(const Ctx&, const JID&, const std::string&, const std::string&) {
  return Done(Error);
}
base::Status NoopStore::PutManyRedactedPhones(const Ctx&, const std::vector<RedactedPhoneEntry>&) {
  return Done(Error);
}
base::Result<NameChange> NoopStore::PutPushName(const Ctx&, const JID&, const std::string&) {
  return Zero<NameChange>(Error);
}
base::Result<LocalChatSettings> NoopStore::GetChatSettings(const Ctx&, const JID&) {
  return Zero<LocalChatSettings>(Error);
}
base::Result<std::string> NoopStore::GetWASARootSecretID(const Ctx&, const JID&) { return Zero<std::string>(Error); }
base::Status NoopStore::PutArchived(const Ctx&, const JID&, bool) { return Done(Error); }
base::Status NoopStore::PutMutedUntil(const Ctx&, const JID&, base::Time) { return Done(Error); }
base::Status NoopStore::PutPinned(const Ctx&, const JID&, bool) { return Done(Error); }
base::Status NoopStore::PutWASARootSecretID(const Ctx&, const JID&, const std::string&) { return Done(Error); }
base::Result<MessageSecret> NoopStore::GetMessageSecret(const Ctx&, const JID&, const JID&, const std::string&) {
  return Zero<MessageSecret>(Error);
}
base::Status NoopStore::PutMessageSecret(const Ctx&, const JID&, const JID&, const std::string&, const Bytes&) {
  return Done(Error);
}
base::Status NoopStore::PutMessageSecrets(const Ctx&, const std::vector<MessageSecretInsert>&) { return Done(Error); }
// The count is zero, as nothing is held that could expire.
base::Result<int64_t> NoopStore::DeleteExpiredPrivacyTokens(const Ctx&, base::Time) { return Zero<int64_t>(Error); }
base::Result<std::optional<PrivacyToken>> NoopStore::GetPrivacyToken(const Ctx&, const JID&) {
  return Zero<std::optional<PrivacyToken>>(Error);
}
base::Status NoopStore::PutPrivacyTokens(const Ctx&, const std::vector<PrivacyToken>&) { return Done(Error); }
base::Status NoopStore::DeleteNCTSalt(const Ctx&) { return Done(Error); }
base::Result<std::optional<Bytes>> NoopStore::GetNCTSalt(const Ctx&) { return Zero<std::optional<Bytes>>(Error); }
base::Status NoopStore::PutNCTSalt(const Ctx&, const Bytes&) { return Done(Error); }
// From here to PutBufferedEvent the methods leave Error alone and report success, also behind a
// deleted device.
base::Status NoopStore::AddOutgoingEvent(const Ctx&, const JID&, const std::string&, const std::string&, const Bytes&) {
  return base::Ok();
}
base::Status NoopStore::ClearBufferedEventPlaintext(const Ctx&, const Bytes&) { return base::Ok(); }
base::Status NoopStore::DeleteOldBufferedHashes(const Ctx&) { return base::Ok(); }
base::Status NoopStore::DeleteOldOutgoingEvents(const Ctx&) { return base::Ok(); }
// Runs fn straight away with the caller's own context and opens no transaction, so there is
// nothing to roll back if fn fails. The status of fn is the result. Store calls made inside fn
// still meet Error: a PutSession on this object fails there, and the failure comes out if fn
// returns it.
base::Status NoopStore::DoDecryptionTxn(const Ctx& ctx, const std::function<base::Status(const Ctx&)>& fn) {
  return fn(ctx);
}
// The empty optional is returned without Zero, since Zero would bring Error into it.
base::Result<std::optional<BufferedEvent>> NoopStore::GetBufferedEvent(const Ctx&, const Bytes&) {
  return std::optional<BufferedEvent>{};
}
base::Result<OutgoingEvent> NoopStore::GetOutgoingEvent(const Ctx&, const JID&, const JID&, const std::string&) {
  return OutgoingEvent{};
}
base::Status NoopStore::PutBufferedEvent(const Ctx&, const Bytes&, const Bytes&, base::Time) { return base::Ok(); }
// Device::Delete leaves the LID slot as it is, so it does not lead callers to these mapping
// methods.
base::Result<JID> NoopStore::GetLIDForPN(const Ctx&, const JID&) { return Zero<JID>(Error); }
base::Result<std::unordered_map<JID, JID>> NoopStore::GetManyLIDsForPNs(const Ctx&, const std::vector<JID>&) {
  return Zero<std::unordered_map<JID, JID>>(Error);
}
base::Result<JID> NoopStore::GetPNForLID(const Ctx&, const JID&) { return Zero<JID>(Error); }
base::Status NoopStore::PutLIDMapping(const Ctx&, const JID&, const JID&) { return Done(Error); }
base::Status NoopStore::PutManyLIDMappings(const Ctx&, const std::vector<LIDMapping>&) { return Done(Error); }
// The device passed in is left untouched. Device::Save stops on a deleted device before it would
// reach a container.
base::Status NoopStore::DeleteDevice(const Ctx&, Device&) { return Done(Error); }
base::Status NoopStore::PutDevice(const Ctx&, Device&) { return Done(Error); }

}  // namespace corvimbel::store
