// The session database of one linked number: its schema and upgrades (Container),
// the per-device store over it (SQLStore) and the shared LID mapping store
// (CachedLIDMap).
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"
#include "base/sqlite.h"
#include "corvimbel/log/log.h"
#include "corvimbel/store/device.h"
#include "corvimbel/store/store.h"

namespace corvimbel::sqlstore {

using store::Bytes;
using store::Ctx;
using store::Device;
using types::JID;

// The latest schema version the code knows, and the version table's name.
inline constexpr int LatestVersion = 16;
inline constexpr const char* VersionTable = "corvimbel_version";

// "unsupported database schema version": the database was written by newer code that
// this code cannot use.
extern const base::Error ErrUnsupportedVersion;
// "device JID must be known before accessing database"
extern const base::Error ErrInvalidLength;  // "database returned byte array with illegal length"
extern const base::Error ErrDeviceIDMustBeSet;
// "sql: no rows in result set": the retry buffer has no such message.
extern const base::Error ErrNoRows;

// Opens a session database file the way the stores need it: busy time-out 10,000 ms,
// WAL journal and foreign keys on. A missing parent folder is created readable only
// by this account (0700), since the file holds private keys.
base::Result<std::shared_ptr<base::sqlite::DB>> OpenSessionDB(const std::filesystem::path& file);

// The thin layer over the database handle: statements, and transactions that nested
// calls on the same thread join.
class Database {
 public:
  explicit Database(std::shared_ptr<base::sqlite::DB> db) : db_(std::move(db)) {}
  base::Result<base::sqlite::ExecResult> Exec(std::string_view sql, const base::sqlite::Args& args = {}) const;
  base::Result<std::vector<base::sqlite::Row>> Query(std::string_view sql, const base::sqlite::Args& args = {}) const;
  base::Result<std::optional<base::sqlite::Row>> QueryRow(std::string_view sql,
                                                          const base::sqlite::Args& args = {}) const;
  // Runs fn in a transaction; when this thread already runs one on this database, fn
  // joins it (and its failure fails the outer transaction).
  base::Status DoTxn(const std::function<base::Status()>& fn) const;
  bool InTxn() const;
  // The connection held for a run of statements; see base::sqlite::DB::Hold (whose
  // lock the analysis cannot follow into the caller either).
  base::RecursiveLock Hold() const ACQUIRE(db_->Mutex()) NO_THREAD_SAFETY_ANALYSIS { return db_->Hold(); }
  // The connection's lock, for the ACQUIRED_AFTER of a lock taken while it is held.
  base::RecursiveMutex& Mutex() const RETURN_CAPABILITY(db_->Mutex()) { return db_->Mutex(); }
  const std::shared_ptr<base::sqlite::DB>& Raw() const { return db_; }

 private:
  std::shared_ptr<base::sqlite::DB> db_;
};

class CachedLIDMap;

class Container : public store::DeviceContainer, public std::enable_shared_from_this<Container> {
 public:
  // Wraps an opened database; the dialect must be "sqlite3" (anything else is a
  // programming error that stops the program). A null logger discards.
  static std::shared_ptr<Container> NewWithDB(std::shared_ptr<base::sqlite::DB> db, std::string_view dialect,
                                              log::LoggerPtr log);

  // Brings the schema to LatestVersion; refuses a connection with foreign keys off.
  base::Status Upgrade(const Ctx& ctx);
  base::Result<std::vector<std::shared_ptr<Device>>> GetAllDevices(const Ctx& ctx);
  // The first stored device, or a new unsaved one.
  base::Result<std::shared_ptr<Device>> GetFirstDevice(const Ctx& ctx);
  // Fresh keys, no ID, not initialised, not stored.
  std::shared_ptr<Device> NewDevice();
  base::Status PutDevice(const Ctx& ctx, Device& device) override;
  base::Status DeleteDevice(const Ctx& ctx, Device& device) override;
  base::Status Close();

  const Database& DB() const { return db_; }
  const log::LoggerPtr& Log() const { return log_; }
  std::shared_ptr<CachedLIDMap> LIDMap;

  // The script table: slot n upgrades a database at version n.
  struct UpgradeStep {
    int to = 0;
    int compat = 0;
    std::string name;
    std::string_view script;
  };
  static const std::array<std::optional<UpgradeStep>, LatestVersion>& Upgrades();

 private:
  Container(std::shared_ptr<base::sqlite::DB> db, log::LoggerPtr log);
  base::Result<std::shared_ptr<Device>> ScanDevice(const base::sqlite::Row& row);
  void InitializeDevice(Device& device);

  Database db_;
  log::LoggerPtr log_;
};

// The per-device store: every per-device interface over the session database.
class SQLStore final : public store::AllSessionSpecificStores {
 public:
  SQLStore(std::shared_ptr<Container> container, const JID& jid);
  static std::shared_ptr<SQLStore> NewSQLStore(std::shared_ptr<Container> container, const JID& jid) {
    return std::make_shared<SQLStore>(std::move(container), jid);
  }
  const std::shared_ptr<Container>& GetContainer() const { return container_; }
  const std::string& JIDText() const { return jid_; }

  // The clock of the buffers' insertion times and pruning; tests set it.
  std::function<base::Time()> Now = base::Now;

  // Identities
  base::Status DeleteAllIdentities(const Ctx&, const std::string& phone) override;
  base::Status DeleteIdentity(const Ctx&, const std::string& address) override;
  base::Result<bool> IsTrustedIdentity(const Ctx&, const std::string& address, const keys::Key& key) override;
  base::Status PutIdentity(const Ctx&, const std::string& address, const keys::Key& key) override;
  // Sessions
  base::Status DeleteAllSessions(const Ctx&, const std::string& phone) override;
  base::Status DeleteSession(const Ctx&, const std::string& address) override;
  base::Result<store::SessionMap> GetManySessions(const Ctx&, const std::vector<std::string>& addresses) override;
  base::Result<std::optional<Bytes>> GetSession(const Ctx&, const std::string& address) override;
  base::Result<bool> HasSession(const Ctx&, const std::string& address) override;
  base::Status MigratePNToLID(const Ctx&, const JID& pn, const JID& lid) override;
  base::Status PutManySessions(const Ctx&, const std::map<std::string, Bytes>& sessions) override;
  base::Status PutSession(const Ctx&, const std::string& address, const Bytes& session) override;
  // Pre-keys
  base::Result<keys::PreKey> GenOnePreKey(const Ctx&) override;
  base::Result<std::vector<keys::PreKey>> GetOrGenPreKeys(const Ctx&, uint32_t count) override;
  base::Result<std::optional<keys::PreKey>> GetPreKey(const Ctx&, uint32_t id) override;
  base::Status MarkPreKeysAsUploaded(const Ctx&, uint32_t up_to_id) override;
  base::Status RemovePreKey(const Ctx&, uint32_t id) override;
  base::Result<int> UploadedPreKeyCount(const Ctx&) override;
  // Sender keys
  base::Result<std::optional<Bytes>> GetSenderKey(const Ctx&, const std::string& group,
                                                  const std::string& user) override;
  base::Status PutSenderKey(const Ctx&, const std::string& group, const std::string& user, const Bytes& key) override;

  // The app-state, contact, chat-settings, secret, token, salt and event-buffer
  // operations (sqlstore_other.cpp).
  base::Result<std::vector<store::AppStateSyncKey>> GetAllAppStateSyncKeys(const Ctx&) override;
  base::Result<std::optional<store::AppStateSyncKey>> GetAppStateSyncKey(const Ctx&, const Bytes&) override;
  base::Result<Bytes> GetLatestAppStateSyncKeyID(const Ctx&) override;
  base::Status PutAppStateSyncKey(const Ctx&, const Bytes&, const store::AppStateSyncKey&) override;
  base::Status DeleteAppStateMutationMACs(const Ctx&, const std::string&, const std::vector<Bytes>&) override;
  base::Status DeleteAppStateVersion(const Ctx&, const std::string&) override;
  base::Result<std::optional<Bytes>> GetAppStateMutationMAC(const Ctx&, const std::string&, const Bytes&) override;
  base::Result<store::AppStateVersion> GetAppStateVersion(const Ctx&, const std::string&) override;
  base::Status PutAppStateMutationMACs(const Ctx&, const std::string&, uint64_t,
                                       const std::vector<store::AppStateMutationMAC>&) override;
  base::Status PutAppStateVersion(const Ctx&, const std::string&, uint64_t, const store::AppStateHash&) override;
  base::Result<std::unordered_map<JID, store::ContactInfo>> GetAllContacts(const Ctx&) override;
  base::Result<store::ContactInfo> GetContact(const Ctx&, const JID&) override;
  base::Status PutAllContactNames(const Ctx&, const std::vector<store::ContactEntry>&) override;
  base::Result<store::NameChange> PutBusinessName(const Ctx&, const JID&, const std::string&) override;
  base::Status PutContactName(const Ctx&, const JID&, const std::string&, const std::string&) override;
  base::Status PutManyRedactedPhones(const Ctx&, const std::vector<store::RedactedPhoneEntry>&) override;
  base::Result<store::NameChange> PutPushName(const Ctx&, const JID&, const std::string&) override;
  base::Result<store::LocalChatSettings> GetChatSettings(const Ctx&, const JID&) override;
  base::Result<std::string> GetWASARootSecretID(const Ctx&, const JID&) override;
  base::Status PutArchived(const Ctx&, const JID&, bool) override;
  base::Status PutMutedUntil(const Ctx&, const JID&, base::Time) override;
  base::Status PutPinned(const Ctx&, const JID&, bool) override;
  base::Status PutWASARootSecretID(const Ctx&, const JID&, const std::string&) override;
  base::Result<store::MessageSecret> GetMessageSecret(const Ctx&, const JID&, const JID&, const std::string&) override;
  base::Status PutMessageSecret(const Ctx&, const JID&, const JID&, const std::string&, const Bytes&) override;
  base::Status PutMessageSecrets(const Ctx&, const std::vector<store::MessageSecretInsert>&) override;
  base::Result<int64_t> DeleteExpiredPrivacyTokens(const Ctx&, base::Time) override;
  base::Result<std::optional<store::PrivacyToken>> GetPrivacyToken(const Ctx&, const JID&) override;
  base::Status PutPrivacyTokens(const Ctx&, const std::vector<store::PrivacyToken>&) override;
  base::Status DeleteNCTSalt(const Ctx&) override;
  base::Result<std::optional<Bytes>> GetNCTSalt(const Ctx&) override;
  base::Status PutNCTSalt(const Ctx&, const Bytes&) override;
  base::Status AddOutgoingEvent(const Ctx&, const JID&, const std::string&, const std::string&, const Bytes&) override;
  base::Status ClearBufferedEventPlaintext(const Ctx&, const Bytes&) override;
  base::Status DeleteOldBufferedHashes(const Ctx&) override;
  base::Status DeleteOldOutgoingEvents(const Ctx&) override;
  base::Status DoDecryptionTxn(const Ctx& ctx, const std::function<base::Status(const Ctx&)>& fn) override;
  base::Result<std::optional<store::BufferedEvent>> GetBufferedEvent(const Ctx&, const Bytes&) override;
  base::Result<store::OutgoingEvent> GetOutgoingEvent(const Ctx&, const JID&, const JID&, const std::string&) override;
  base::Status PutBufferedEvent(const Ctx&, const Bytes&, const Bytes&, base::Time) override;

 private:
  base::Status DeleteByPrefix(const char* table, const std::string& phone);
  // One allocation of pre-key ids at a time.
  base::Result<uint32_t> NextPreKeyID() REQUIRES(pre_key_lock_);
  base::Result<keys::PreKey> GenPreKey(uint32_t id, bool uploaded) REQUIRES(pre_key_lock_);
  // The cached record of a contact, read once from the database; contact_cache_lock_ held.
  base::Result<store::ContactInfo*> CachedContact(const JID& user) REQUIRES(contact_cache_lock_);
  // After a name write: the new record, or (inside a caller's transaction, which may
  // still roll back) no record, so that the next lookup reads the committed row.
  void SetCachedContact(const JID& user, const store::ContactInfo& info, bool in_outer_txn)
      REQUIRES(contact_cache_lock_);
  base::Result<store::NameChange> PutOneName(const JID& user, const std::string& name, const char* column,
                                             std::string store::ContactInfo::*field);

  std::shared_ptr<Container> container_;
  const Database& db_;
  std::string jid_;
  base::Mutex pre_key_lock_;
  base::Mutex migrated_lock_;
  std::unordered_set<std::string> migrated_pn_sessions_ GUARDED_BY(migrated_lock_);
  // Taken after the connection: a transaction that writes names holds the connection
  // and then takes this lock.
  base::Mutex contact_cache_lock_ ACQUIRED_AFTER(db_.Mutex());
  std::unordered_map<JID, store::ContactInfo> contact_cache_ GUARDED_BY(contact_cache_lock_);
};

// The LID <-> phone-number map of one database, with a cache in each direction. The
// cache lock is always taken after the database (never held while waiting for it),
// so a lookup inside a store transaction cannot deadlock against a concurrent write.
class CachedLIDMap final : public store::LIDStore {
 public:
  CachedLIDMap(Database db, log::LoggerPtr log) : db_(std::move(db)), log_(std::move(log)) {}

  base::Result<JID> GetLIDForPN(const Ctx&, const JID& pn) override;
  base::Result<std::unordered_map<JID, JID>> GetManyLIDsForPNs(const Ctx&, const std::vector<JID>& pns) override;
  base::Result<JID> GetPNForLID(const Ctx&, const JID& lid) override;
  base::Status PutLIDMapping(const Ctx&, const JID& lid, const JID& pn) override;
  base::Status PutManyLIDMappings(const Ctx&, const std::vector<store::LIDMapping>& mappings) override;

 private:
  base::Result<JID> Lookup(const JID& jid, bool want_lid);
  // An undo entry: the cache, the key and what it held before.
  struct Undo {
    std::unordered_map<std::string, std::string>* cache;
    std::string key;
    std::optional<std::string> old;
  };
  // Writes one pair; in a transaction, with the write lock held.
  base::Status WritePair(const std::string& lid, const std::string& pn, std::vector<Undo>& undo)
      REQUIRES(lid_cache_lock_);
  void SetCache(std::unordered_map<std::string, std::string>& cache, const std::string& key,
                std::optional<std::string> v, std::vector<Undo>& undo);
  base::Status WriteAll(const std::vector<std::pair<std::string, std::string>>& pairs);

  Database db_;
  log::LoggerPtr log_;
  // Taken after the connection: a write holds its transaction, then this lock.
  base::SharedMutex lid_cache_lock_ ACQUIRED_AFTER(db_.Mutex());
  std::unordered_map<std::string, std::string> pn_to_lid_cache_ GUARDED_BY(lid_cache_lock_);
  std::unordered_map<std::string, std::string> lid_to_pn_cache_ GUARDED_BY(lid_cache_lock_);
};

}  // namespace corvimbel::sqlstore
