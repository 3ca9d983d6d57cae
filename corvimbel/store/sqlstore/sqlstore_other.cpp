/*
 * Supplies SQLStore methods that report an error to the caller without reading their arguments or
 * touching the database. Each one passes its own name to NotBuilt and wraps the resulting error
 * with base::Fail, which fits both the Result and the Status return types. No state is shared and
 * no order of calls matters.
 */
#include "corvimbel/store/sqlstore/sqlstore.h"

// The app-state, contact, chat-settings, message-secret, privacy-token, NCT-salt and
// event-buffer operations are not built yet: each fails loudly rather than pretending
// to store anything.

namespace corvimbel::sqlstore {

namespace {
// The name goes in front of a fixed text, as in "GetContact is not supported by this store yet".
// op must not be null, since a std::string is built from it; the callers pass literals, which have
// to be kept in step with the method names by hand.
base::Error NotBuilt(const char* op) { return base::Error(std::string(op) + " is not supported by this store yet"); }
}  // namespace

// An error, not an empty list, so a caller cannot mistake this for a store that holds no keys.
base::Result<std::vector<store::AppStateSyncKey>> SQLStore::GetAllAppStateSyncKeys(const Ctx&) { return base::Fail(NotBuilt("GetAllAppStateSyncKeys")); }
// The optional in the return type leaves room for a successful "not found". That is not what comes
// back here: the Result itself has failed, so callers must check it before looking at the
// optional.
base::Result<std::optional<store::AppStateSyncKey>> SQLStore::GetAppStateSyncKey(const Ctx&, const Bytes&) { return base::Fail(NotBuilt("GetAppStateSyncKey")); }
base::Result<Bytes> SQLStore::GetLatestAppStateSyncKeyID(const Ctx&) { return base::Fail(NotBuilt("GetLatestAppStateSyncKeyID")); }
base::Status SQLStore::PutAppStateSyncKey(const Ctx&, const Bytes&, const store::AppStateSyncKey&) { return base::Fail(NotBuilt("PutAppStateSyncKey")); }
// Deletes fail as well, even though there is nothing to remove. Cleanup code that calls them has
// to expect an error.
base::Status SQLStore::DeleteAppStateMutationMACs(const Ctx&, const std::string&, const std::vector<Bytes>&) { return base::Fail(NotBuilt("DeleteAppStateMutationMACs")); }
base::Status SQLStore::DeleteAppStateVersion(const Ctx&, const std::string&) { return base::Fail(NotBuilt("DeleteAppStateVersion")); }
base::Result<std::optional<Bytes>> SQLStore::GetAppStateMutationMAC(const Ctx&, const std::string&, const Bytes&) { return base::Fail(NotBuilt("GetAppStateMutationMAC")); }
base::Result<store::AppStateVersion> SQLStore::GetAppStateVersion(const Ctx&, const std::string&) { return base::Fail(NotBuilt("GetAppStateVersion")); }
// The vector is not inspected, so an empty batch fails just like a full one.
base::Status SQLStore::PutAppStateMutationMACs(const Ctx&, const std::string&, uint64_t, const std::vector<store::AppStateMutationMAC>&) { return base::Fail(NotBuilt("PutAppStateMutationMACs")); }
base::Status SQLStore::PutAppStateVersion(const Ctx&, const std::string&, uint64_t, const store::AppStateHash&) { return base::Fail(NotBuilt("PutAppStateVersion")); }
// Fails as a whole and gives no empty map, which would read as an account without contacts.
base::Result<std::unordered_map<JID, store::ContactInfo>> SQLStore::GetAllContacts(const Ctx&) { return base::Fail(NotBuilt("GetAllContacts")); }
base::Result<store::ContactInfo> SQLStore::GetContact(const Ctx&, const JID&) { return base::Fail(NotBuilt("GetContact")); }
base::Status SQLStore::PutAllContactNames(const Ctx&, const std::vector<store::ContactEntry>&) { return base::Fail(NotBuilt("PutAllContactNames")); }
// Returns an error in place of a NameChange, so the caller learns nothing about whether the name
// differed from an earlier one.
base::Result<store::NameChange> SQLStore::PutBusinessName(const Ctx&, const JID&, const std::string&) { return base::Fail(NotBuilt("PutBusinessName")); }
base::Status SQLStore::PutContactName(const Ctx&, const JID&, const std::string&, const std::string&) { return base::Fail(NotBuilt("PutContactName")); }
base::Status SQLStore::PutManyRedactedPhones(const Ctx&, const std::vector<store::RedactedPhoneEntry>&) { return base::Fail(NotBuilt("PutManyRedactedPhones")); }
base::Result<store::NameChange> SQLStore::PutPushName(const Ctx&, const JID&, const std::string&) { return base::Fail(NotBuilt("PutPushName")); }
// No default settings are handed out; a caller that wants defaults has to choose them itself after
// seeing the error.
base::Result<store::LocalChatSettings> SQLStore::GetChatSettings(const Ctx&, const JID&) { return base::Fail(NotBuilt("GetChatSettings")); }
base::Result<std::string> SQLStore::GetWASARootSecretID(const Ctx&, const JID&) { return base::Fail(NotBuilt("GetWASARootSecretID")); }
base::Status SQLStore::PutArchived(const Ctx&, const JID&, bool) { return base::Fail(NotBuilt("PutArchived")); }
base::Status SQLStore::PutMutedUntil(const Ctx&, const JID&, base::Time) { return base::Fail(NotBuilt("PutMutedUntil")); }
base::Status SQLStore::PutPinned(const Ctx&, const JID&, bool) { return base::Fail(NotBuilt("PutPinned")); }
base::Status SQLStore::PutWASARootSecretID(const Ctx&, const JID&, const std::string&) { return base::Fail(NotBuilt("PutWASARootSecretID")); }
// The secret is not wrapped in an optional here, so the error is the only sign that there is no
// value to use.
base::Result<store::MessageSecret> SQLStore::GetMessageSecret(const Ctx&, const JID&, const JID&, const std::string&) { return base::Fail(NotBuilt("GetMessageSecret")); }
base::Status SQLStore::PutMessageSecret(const Ctx&, const JID&, const JID&, const std::string&, const Bytes&) { return base::Fail(NotBuilt("PutMessageSecret")); }
base::Status SQLStore::PutMessageSecrets(const Ctx&, const std::vector<store::MessageSecretInsert>&) { return base::Fail(NotBuilt("PutMessageSecrets")); }
// The count is not available on failure; an error here must not be read as zero deleted tokens.
base::Result<int64_t> SQLStore::DeleteExpiredPrivacyTokens(const Ctx&, base::Time) { return base::Fail(NotBuilt("DeleteExpiredPrivacyTokens")); }
base::Result<std::optional<store::PrivacyToken>> SQLStore::GetPrivacyToken(const Ctx&, const JID&) { return base::Fail(NotBuilt("GetPrivacyToken")); }
base::Status SQLStore::PutPrivacyTokens(const Ctx&, const std::vector<store::PrivacyToken>&) { return base::Fail(NotBuilt("PutPrivacyTokens")); }
base::Status SQLStore::DeleteNCTSalt(const Ctx&) { return base::Fail(NotBuilt("DeleteNCTSalt")); }
// Fails in the same way whether or not PutNCTSalt was called before, since that call stores
// nothing either.
base::Result<std::optional<Bytes>> SQLStore::GetNCTSalt(const Ctx&) { return base::Fail(NotBuilt("GetNCTSalt")); }
base::Status SQLStore::PutNCTSalt(const Ctx&, const Bytes&) { return base::Fail(NotBuilt("PutNCTSalt")); }
base::Status SQLStore::AddOutgoingEvent(const Ctx&, const JID&, const std::string&, const std::string&, const Bytes&) { return base::Fail(NotBuilt("AddOutgoingEvent")); }
base::Status SQLStore::ClearBufferedEventPlaintext(const Ctx&, const Bytes&) { return base::Fail(NotBuilt("ClearBufferedEventPlaintext")); }
base::Status SQLStore::DeleteOldBufferedHashes(const Ctx&) { return base::Fail(NotBuilt("DeleteOldBufferedHashes")); }
base::Status SQLStore::DeleteOldOutgoingEvents(const Ctx&) { return base::Fail(NotBuilt("DeleteOldOutgoingEvents")); }
// An error here says nothing about whether the event was seen before, so it must not be treated as
// a missing entry.
base::Result<std::optional<store::BufferedEvent>> SQLStore::GetBufferedEvent(const Ctx&, const Bytes&) { return base::Fail(NotBuilt("GetBufferedEvent")); }
base::Result<store::OutgoingEvent> SQLStore::GetOutgoingEvent(const Ctx&, const JID&, const JID&, const std::string&) { return base::Fail(NotBuilt("GetOutgoingEvent")); }
// Nothing is kept from the arguments, so a later GetBufferedEvent with the same bytes fails too.
base::Status SQLStore::PutBufferedEvent(const Ctx&, const Bytes&, const Bytes&, base::Time) { return base::Fail(NotBuilt("PutBufferedEvent")); }

}  // namespace corvimbel::sqlstore
