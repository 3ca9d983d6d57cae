/*
 * Stores one device's identity keys, sessions, pre-keys and sender keys as SQLite rows, each
 * statement bound to the text form of the device's own JID so that devices sharing a database stay
 * apart. Database failures travel back through the returned status or result, while a missing row
 * is an ordinary answer. Multi-row writes run inside DoTxn, where single statements issued on the
 * same thread join the open transaction. Pre-keys follow a cycle: GetOrGenPreKeys hands out keys
 * not yet uploaded, MarkPreKeysAsUploaded retires them from that pool, and RemovePreKey deletes
 * them.
 */
#include "corvimbel/sqlstore/sqlstore.h"

#include <cstring>

namespace corvimbel::sqlstore {

using base::sqlite::Blob;
using base::sqlite::Row;

namespace {

// Copies the raw key bytes, zero bytes included, because the size is passed explicitly instead of
// being found by a terminator.
Blob KeyBlob(const keys::Key& k) { return Blob{std::string(reinterpret_cast<const char*>(k.data()), k.size())}; }

// A LIKE pattern matching text that starts with prefix, with the pattern characters
// of prefix escaped by '\', so "123_1" never matches "12391...".
std::string LikePrefix(const std::string& prefix) {
  std::string out;
  for (char c : prefix) {
    // The backslash must be escaped too, since it is the escape character itself: "12_3:" becomes
    // "12\_3:%". This only works in statements that say ESCAPE '\', because SQLite's LIKE has no
    // default escape character.
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// Builds a numbered parameter list for an IN clause: n=3 and first=2 give "?2, ?3, ?4". With n=0
// the result is empty.
std::string Placeholders(size_t n, size_t first) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    if (i) out += ", ";
    out += "?" + std::to_string(first + i);
  }
  return out;
}

}  // namespace

// db_ is a reference into the container, so the shared pointer held in container_ also keeps the
// database object alive. container_ is declared before db_ and is therefore initialised first;
// swapping the two members would make db_ read from an unset pointer.
SQLStore::SQLStore(std::shared_ptr<Container> container, const JID& jid)
    : container_(std::move(container)), db_(container_->DB()), jid_(jid.String()) {}

// ---- identities ----
base::Status SQLStore::PutIdentity(const Ctx&, const std::string& address, const keys::Key& key) {
  // The upsert replaces a key already stored for this address, so a changed identity overwrites
  // the old one without a separate delete.
  auto r = db_.Exec(
      "INSERT INTO corvimbel_identity_keys (our_jid, their_id, identity) VALUES (?, ?, ?) "
      "ON CONFLICT (our_jid, their_id) DO UPDATE SET identity=excluded.identity",
      {jid_, address, KeyBlob(key)});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// SQL parameters cannot stand for a table name, so the name is concatenated; callers must pass
// fixed literals, never outside text. The colon added to the phone ends the user part: "123"
// removes "123:0" and "123:7" but leaves "1234:0" alone.
base::Status SQLStore::DeleteByPrefix(const char* table, const std::string& phone) {
  auto r = db_.Exec(std::string("DELETE FROM ") + table + " WHERE our_jid=? AND their_id LIKE ? ESCAPE '\\'",
                    {jid_, LikePrefix(phone + ":")});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status SQLStore::DeleteAllIdentities(const Ctx&, const std::string& phone) {
  return DeleteByPrefix("corvimbel_identity_keys", phone);
}

base::Status SQLStore::DeleteIdentity(const Ctx&, const std::string& address) {
  auto r = db_.Exec("DELETE FROM corvimbel_identity_keys WHERE our_jid=? AND their_id=?", {jid_, address});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// An address with no stored key is accepted, so the answer is false only when a different key is
// on record. Nothing is written here; the caller records the key through PutIdentity.
base::Result<bool> SQLStore::IsTrustedIdentity(const Ctx&, const std::string& address, const keys::Key& key) {
  auto row =
      db_.QueryRow("SELECT identity FROM corvimbel_identity_keys WHERE our_jid=? AND their_id=?", {jid_, address});
  if (!row) return base::Fail(row.error());
  if (!*row) return true;
  std::string stored = (*row)->at(0).Text();
  // The length is checked first because the comparison reads exactly 32 bytes from the stored
  // value.
  if (stored.size() != 32) return base::Fail(ErrInvalidLength);
  return std::memcmp(stored.data(), key.data(), 32) == 0;
}

// ---- sessions ----
base::Result<std::optional<Bytes>> SQLStore::GetSession(const Ctx&, const std::string& address) {
  auto row = db_.QueryRow("SELECT session FROM corvimbel_sessions WHERE our_jid=? AND their_id=?", {jid_, address});
  if (!row) return base::Fail(row.error());
  // A NULL session column is reported the same way as a missing row.
  if (!*row || (*row)->IsNull(0)) return std::optional<Bytes>();
  return std::optional<Bytes>((*row)->at(0).Text());
}

base::Result<bool> SQLStore::HasSession(const Ctx&, const std::string& address) {
  auto row = db_.QueryRow("SELECT true FROM corvimbel_sessions WHERE our_jid=? AND their_id=?", {jid_, address});
  if (!row) return base::Fail(row.error());
  return row->has_value();
}

// Fetches several sessions with one query. The device JID takes ?1 and the addresses follow from
// ?2, which is why Placeholders starts at 2 and args begins with jid_.
base::Result<store::SessionMap> SQLStore::GetManySessions(const Ctx&, const std::vector<std::string>& addresses) {
  if (addresses.empty()) return store::SessionMap();
  base::sqlite::Args args{jid_};
  for (const auto& a : addresses) args.emplace_back(a);
  auto rows = db_.Query("SELECT their_id, session FROM corvimbel_sessions WHERE our_jid=?1 AND their_id IN (" +
                            Placeholders(addresses.size(), 2) + ")",
                        args);
  if (!rows) return base::Fail(rows.error());
  store::SessionMap out;
  // Each requested address gets an empty entry first, so callers can tell "no session" from "not
  // asked for". Repeated addresses collapse into one entry.
  for (const auto& a : addresses) out[a] = std::nullopt;
  for (const auto& r : *rows) {
    if (r.IsNull(1)) continue;
    out[r.Text(0)] = r.at(1).Text();
  }
  return out;
}

static const char* kPutSession =
    "INSERT INTO corvimbel_sessions (our_jid, their_id, session) VALUES (?, ?, ?) "
    "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session";

base::Status SQLStore::PutSession(const Ctx&, const std::string& address, const Bytes& session) {
  auto r = db_.Exec(kPutSession, {jid_, address, Blob{session}});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// All sessions are written in one transaction, and the first failing write ends the loop and fails
// the whole batch.
base::Status SQLStore::PutManySessions(const Ctx&, const std::map<std::string, Bytes>& sessions) {
  return db_.DoTxn([&]() -> base::Status {
    for (const auto& [addr, session] : sessions) {
      auto r = db_.Exec(kPutSession, {jid_, addr, Blob{session}});
      if (!r) return base::Fail(r.error());
    }
    return base::Ok();
  });
}

base::Status SQLStore::DeleteAllSessions(const Ctx&, const std::string& phone) {
  return DeleteByPrefix("corvimbel_sessions", phone);
}

base::Status SQLStore::DeleteSession(const Ctx&, const std::string& address) {
  auto r = db_.Exec("DELETE FROM corvimbel_sessions WHERE our_jid=? AND their_id=?", {jid_, address});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Moves the sessions, identity keys and sender keys filed under the phone-number user to the LID
// user, for all of its devices, in one transaction.
base::Status SQLStore::MigratePNToLID(const Ctx&, const JID& pn, const JID& lid) {
  std::string pn_user = pn.SignalAddressUser();
  std::string lid_user = lid.SignalAddressUser();
  {
    // Test and insert happen in one step under the lock, so of several concurrent calls for the
    // same user only one goes on to the database. The lock is released before the transaction
    // starts.
    base::MutexLock lk(migrated_lock_);
    if (!migrated_pn_sessions_.insert(pn_user).second) return base::Ok();
  }
  // Only the leading user part is swapped (the address is "user:device"), so a
  // device number that happens to contain the digits is left alone.
  const std::string prefix = LikePrefix(pn_user + ":");
  int64_t sessions = 0, identities = 0, sender_keys = 0;
  auto st = db_.DoTxn([&]() -> base::Status {
    // substr counts from 1, so starting at length(?2)+1 keeps everything after the old user. With
    // pn_user "123" and lid_user "987", "123:7" yields ":7" and becomes "987:7". If the LID
    // address already has a session, the one copied from the phone-number address replaces it.
    auto r = db_.Exec(
        "INSERT INTO corvimbel_sessions (our_jid, their_id, session) "
        "SELECT our_jid, ?3 || substr(their_id, length(?2) + 1), session FROM corvimbel_sessions "
        "WHERE our_jid=?1 AND their_id LIKE ?4 ESCAPE '\\' AND true "
        "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session",
        {jid_, pn_user, lid_user, prefix});
    if (!r) return base::Fail(base::Wrap("failed to migrate sessions", r.error()));
    // Taken from the insert, so it counts rows copied, including those that overwrote an existing
    // LID row.
    sessions = r->changes;
    // The old rows may go only after the copy above, which reads from them. Sharing a transaction
    // means a failure in between cannot lose them.
    r = db_.Exec("DELETE FROM corvimbel_sessions WHERE our_jid=?1 AND their_id LIKE ?2 ESCAPE '\\'", {jid_, prefix});
    if (!r) return base::Fail(base::Wrap("failed to delete extra sessions", r.error()));
    r = db_.Exec(
        "INSERT INTO corvimbel_identity_keys (our_jid, their_id, identity) "
        "SELECT our_jid, ?3 || substr(their_id, length(?2) + 1), identity FROM corvimbel_identity_keys "
        "WHERE our_jid=?1 AND their_id LIKE ?4 ESCAPE '\\' AND true "
        "ON CONFLICT (our_jid, their_id) DO UPDATE SET identity=excluded.identity",
        {jid_, pn_user, lid_user, prefix});
    if (!r) return base::Fail(base::Wrap("failed to migrate identity keys", r.error()));
    identities = r->changes;
    r = db_.Exec("DELETE FROM corvimbel_identity_keys WHERE our_jid=?1 AND their_id LIKE ?2 ESCAPE '\\'",
                 {jid_, prefix});
    if (!r) return base::Fail(base::Wrap("failed to delete extra identity keys", r.error()));
    // Sender keys are also keyed by chat, so the chat is carried over unchanged and only the
    // sender is rewritten.
    r = db_.Exec(
        "INSERT INTO corvimbel_sender_keys (our_jid, chat_id, sender_id, sender_key) "
        "SELECT our_jid, chat_id, ?3 || substr(sender_id, length(?2) + 1), sender_key FROM corvimbel_sender_keys "
        "WHERE our_jid=?1 AND sender_id LIKE ?4 ESCAPE '\\' AND true "
        "ON CONFLICT (our_jid, chat_id, sender_id) DO UPDATE SET sender_key=excluded.sender_key",
        {jid_, pn_user, lid_user, prefix});
    if (!r) return base::Fail(base::Wrap("failed to migrate sender keys", r.error()));
    sender_keys = r->changes;
    r = db_.Exec("DELETE FROM corvimbel_sender_keys WHERE our_jid=?1 AND sender_id LIKE ?2 ESCAPE '\\'",
                 {jid_, prefix});
    if (!r) return base::Fail(base::Wrap("failed to delete extra sender keys", r.error()));
    return base::Ok();
  });
  if (!st) return st;
  const auto& log = container_->Log();
  if (sessions > 0 || identities > 0 || sender_keys > 0) {
    log->Infof("Migrated {} sessions, {} identity keys and {} sender keys from {} to {}", sessions, identities,
               sender_keys, pn_user, lid_user);
  } else {
    log->Debugf("No sessions or sender keys found to migrate from {} to {}", pn_user, lid_user);
  }
  return base::Ok();
}

// ---- pre-keys ----
base::Result<uint32_t> SQLStore::NextPreKeyID() {
  // MAX without matching rows still returns one row holding NULL, which makes the first ID 1.
  // Otherwise the result is one above the highest stored ID, uploaded or not: 41 gives 42. The ID
  // is not reserved, so the caller must keep pre_key_lock_ until its insert is done.
  auto row = db_.QueryRow("SELECT MAX(key_id) FROM corvimbel_pre_keys WHERE jid=?", {jid_});
  if (!row) return base::Fail(base::Wrap("failed to query next prekey ID", row.error()));
  if (!*row || (*row)->IsNull(0)) return 1u;
  return uint32_t((*row)->Int(0) + 1);
}

// Only the private half is stored; readers rebuild the public half from it.
base::Result<keys::PreKey> SQLStore::GenPreKey(uint32_t id, bool uploaded) {
  keys::PreKey pk = keys::NewPreKey(id);
  auto r = db_.Exec("INSERT INTO corvimbel_pre_keys (jid, key_id, key, uploaded) VALUES (?, ?, ?, ?)",
                    {jid_, static_cast<int64_t>(id), KeyBlob(pk.Priv), uploaded});
  if (!r) return base::Fail(r.error());
  return pk;
}

// The key is stored as uploaded from the start, which keeps GetOrGenPreKeys from handing it out a
// second time.
base::Result<keys::PreKey> SQLStore::GenOnePreKey(const Ctx&) {
  base::MutexLock lk(pre_key_lock_);
  auto id = NextPreKeyID();
  if (!id) return base::Fail(id.error());
  return GenPreKey(*id, true);
}

// Returns unuploaded keys in ID order and generates only the shortfall. With count 5, three
// unuploaded keys and a highest ID of 10, it loads three and creates 11 and 12. Until the keys are
// marked uploaded, a repeated call returns the same ones.
base::Result<std::vector<keys::PreKey>> SQLStore::GetOrGenPreKeys(const Ctx&, uint32_t count) {
  base::MutexLock lk(pre_key_lock_);
  auto rows =
      db_.Query("SELECT key_id, key FROM corvimbel_pre_keys WHERE jid=? AND uploaded=false ORDER BY key_id LIMIT ?",
                {jid_, static_cast<int64_t>(count)});
  if (!rows) return base::Fail(base::Wrap("failed to query existing prekeys", rows.error()));
  std::vector<keys::PreKey> out;
  for (const auto& r : *rows) {
    std::string priv = r.at(1).Text();
    if (priv.size() != 32) return base::Fail(base::Wrap("failed to query existing prekeys", ErrInvalidLength));
    keys::Key k;
    std::copy(priv.begin(), priv.end(), k.begin());
    keys::PreKey pk;
    // Assigns just the key-pair base of the pre-key; the ID is set separately from the row.
    static_cast<keys::KeyPair&>(pk) = keys::NewKeyPairFromPrivateKey(k);
    pk.KeyID = uint32_t(r.Int(0));
    out.push_back(pk);
  }
  if (out.size() < count) {
    auto next = NextPreKeyID();
    if (!next) return base::Fail(next.error());
    // One lookup of the starting ID is enough because the lock keeps other allocations in this
    // store out. Keys inserted before a failure are flagged as not uploaded, so a later call can
    // pick them up.
    for (uint32_t id = *next; out.size() < count; id++) {
      auto pk = GenPreKey(id, false);
      if (!pk) return base::Fail(base::Wrap("failed to generate prekey", pk.error()));
      out.push_back(*pk);
    }
  }
  return out;
}

base::Result<std::optional<keys::PreKey>> SQLStore::GetPreKey(const Ctx&, uint32_t id) {
  auto row = db_.QueryRow("SELECT key_id, key FROM corvimbel_pre_keys WHERE jid=? AND key_id=?",
                          {jid_, static_cast<int64_t>(id)});
  if (!row) return base::Fail(row.error());
  if (!*row) return std::optional<keys::PreKey>();
  std::string priv = (*row)->at(1).Text();
  // A wrong length is an error, not an absent key, and must be caught before the copy into the
  // fixed-size key.
  if (priv.size() != 32) return base::Fail(ErrInvalidLength);
  keys::Key k;
  std::copy(priv.begin(), priv.end(), k.begin());
  keys::PreKey pk;
  static_cast<keys::KeyPair&>(pk) = keys::NewKeyPairFromPrivateKey(k);
  pk.KeyID = uint32_t((*row)->Int(0));
  return std::optional<keys::PreKey>(pk);
}

base::Status SQLStore::RemovePreKey(const Ctx&, uint32_t id) {
  auto r = db_.Exec("DELETE FROM corvimbel_pre_keys WHERE jid=? AND key_id=?", {jid_, static_cast<int64_t>(id)});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Marks the whole range up to and including the given ID, relying on IDs being handed out in
// rising order. Passing 12 covers 11 and 12 as well as anything older.
base::Status SQLStore::MarkPreKeysAsUploaded(const Ctx&, uint32_t up_to_id) {
  auto r = db_.Exec("UPDATE corvimbel_pre_keys SET uploaded=true WHERE jid=? AND key_id<=?",
                    {jid_, static_cast<int64_t>(up_to_id)});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Keys made by GenOnePreKey count here too, since they are stored as uploaded.
base::Result<int> SQLStore::UploadedPreKeyCount(const Ctx&) {
  auto row = db_.QueryRow("SELECT COUNT(*) FROM corvimbel_pre_keys WHERE jid=? AND uploaded=true", {jid_});
  if (!row) return base::Fail(row.error());
  return *row ? int((*row)->Int(0)) : 0;
}

// ---- sender keys ----
base::Status SQLStore::PutSenderKey(const Ctx&, const std::string& group, const std::string& user, const Bytes& key) {
  // One key is kept per group and sender; storing again replaces it.
  auto r = db_.Exec(
      "INSERT INTO corvimbel_sender_keys (our_jid, chat_id, sender_id, sender_key) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (our_jid, chat_id, sender_id) DO UPDATE SET sender_key=excluded.sender_key",
      {jid_, group, user, Blob{key}});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<std::optional<Bytes>> SQLStore::GetSenderKey(const Ctx&, const std::string& group,
                                                          const std::string& user) {
  auto row = db_.QueryRow("SELECT sender_key FROM corvimbel_sender_keys WHERE our_jid=? AND chat_id=? AND sender_id=?",
                          {jid_, group, user});
  if (!row) return base::Fail(row.error());
  if (!*row) return std::optional<Bytes>();
  return std::optional<Bytes>((*row)->at(0).Text());
}

// Store calls that fn makes on this thread join the transaction, so a failure returned by fn fails
// their writes together.
base::Status SQLStore::DoDecryptionTxn(const Ctx& ctx, const std::function<base::Status(const Ctx&)>& fn) {
  return db_.DoTxn([&] { return fn(ctx); });
}

}  // namespace corvimbel::sqlstore
