/*
 * Keeps one linked device's synced state in SQLite: sync keys and MACs, contact names, chat
 * settings, message secrets, tokens, a salt and two buffers pruned by age. Statements bind the
 * device's own jid_, so several devices can share the tables; pruning the event buffer is the
 * exception. A missing row comes back as an empty or default value, except in GetOutgoingEvent,
 * which fails with ErrNoRows. MAC and contact lists are written in chunks inside one transaction,
 * so they land whole or not at all. Contact methods also share an in-memory cache, and they take
 * the database connection first and the cache lock second.
 */
#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "base/rand.h"
#include "corvimbel/sqlstore/sqlstore.h"

// The app-state, contact, chat-settings, message-secret, privacy-token, NCT-salt and
// event-buffer operations of the per-device store.

namespace corvimbel::sqlstore {

using base::sqlite::Blob;
using base::sqlite::Row;

// Returned by GetOutgoingEvent when nothing matches, so a caller can tell a missing event from a
// database failure by testing the error with Is(ErrNoRows).
const base::Error ErrNoRows("sql: no rows in result set");

namespace {

// SQLite limits how many parameters one statement may bind. A full chunk of MACs binds 3 shared
// values plus 400 * 2 of its own, 803 in all.
constexpr size_t kMACChunk = 400;
// Shared by the two bulk contact writers: a full chunk binds 1 + 300 * 3 = 901 values for names
// and 1 + 300 * 2 = 601 for redacted phones.
constexpr size_t kContactChunk = 300;
// Measured from the local insert time of the event, not from the server's time.
constexpr auto kBufferedEventAge = std::chrono::hours(14 * 24);
// Measured from the last AddOutgoingEvent for the message, since storing it again renews the
// timestamp.
constexpr auto kOutgoingEventAge = std::chrono::hours(7 * 24);

// Drops the ExecResult and keeps only success or failure. A write that changes no row, such as an
// upsert held back by its WHERE clause or a delete without a match, therefore still counts as Ok.
base::Status Done(const base::Result<base::sqlite::ExecResult>& r) {
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// "(?1, ?2, ?3, ?4, ?5), (?1, ?2, ?3, ?6, ?7), ...": rows sharing the first `shared`
// parameters, each adding `per_row` of its own.
std::string MassValues(size_t rows, size_t shared, size_t per_row) {
  // With rows=2, shared=1 and per_row=3 the result is "(?1, ?2, ?3, ?4), (?1, ?5, ?6, ?7)". The
  // caller has to bind the shared values first and then each row's own values, row by row, or
  // values end up in the wrong columns.
  std::string out;
  size_t next = shared + 1;
  for (size_t r = 0; r < rows; r++) {
    out += r ? ", (" : "(";
    // Appended piece by piece: g++ 12 takes "?" + std::to_string(n) for an overlapping
    // copy of unbounded length (-Wrestrict) once this is inlined into an optimised caller.
    for (size_t s = 1; s <= shared; s++) {
      // A comma follows each shared parameter, the last one too, because a column of the row's own
      // comes next. This needs per_row to be at least 1.
      out += '?';
      out += std::to_string(s);
      out += ", ";
    }
    // The counter is not reset between rows: row r, counted from 0, starts its own values at
    // shared + 1 + r * per_row.
    for (size_t c = 0; c < per_row; c++, next++) {
      out += c ? ", ?" : "?";
      out += std::to_string(next);
    }
    out += ")";
  }
  return out;
}

std::string NonAD(const JID& j) { return j.ToNonAD().String(); }

// For columns held in whole seconds. The insert time of a buffered event is in milliseconds and
// goes through base::FromUnixMilli instead.
base::Time FromSeconds(int64_t s) { return base::Time(std::chrono::seconds(s)); }

// The alternate form of the JID text in parameter ?n, on the texts, inside the
// statement: a LID's phone number and a phone number's LID through the LID map; NULL
// for any other server and for users the map does not hold.
std::string AltOf(int n) {
  // Returns SQL text, not a JID. The JID itself stays a bound value, and the number in ?n lets the
  // expression use that one value several times without binding it again.
  std::string p = "?" + std::to_string(n);
  return "(CASE WHEN substr(" + p +
         ", -4) = '@lid' THEN (SELECT pn || '@s.whatsapp.net' FROM corvimbel_lid_map WHERE lid = substr(" + p +
         ", 1, length(" + p + ") - 4)) WHEN substr(" + p +
         ", -15) = '@s.whatsapp.net' THEN (SELECT lid || '@lid' FROM corvimbel_lid_map WHERE pn = substr(" + p +
         ", 1, length(" + p + ") - 15)) END)";
}

// Keeps the first element for each key and the order of those kept, and returns how many were
// removed. Which duplicate wins is thus settled by the order of the list before the call.
template <class T, class Key>
size_t DedupFirst(std::vector<T>& list, Key key) {
  std::unordered_set<JID> seen;
  size_t before = list.size();
  // insert reports false in second for a key already in the set, which marks the element as a
  // repeat to erase. If repeats stayed, the upsert would let the later row overwrite the earlier
  // one.
  std::erase_if(list, [&](const T& e) { return !seen.insert(key(e)).second; });
  return before - list.size();
}

}  // namespace

// ---- app-state sync keys ----
base::Status SQLStore::PutAppStateSyncKey(const Ctx&, const Bytes& id, const store::AppStateSyncKey& key) {
  // The WHERE on the upsert lets only a strictly newer key replace the stored one. With timestamp
  // 10 stored, a key of 9 or 10 is ignored and still gives Ok, while 11 replaces data, timestamp
  // and fingerprint together.
  return Done(
      db_.Exec("INSERT INTO corvimbel_app_state_sync_keys (jid, key_id, key_data, timestamp, fingerprint) VALUES (?, "
               "?, ?, ?, ?) "
               "ON CONFLICT (jid, key_id) DO UPDATE SET key_data=excluded.key_data, timestamp=excluded.timestamp, "
               "fingerprint=excluded.fingerprint WHERE excluded.timestamp > corvimbel_app_state_sync_keys.timestamp",
               {jid_, Blob{id}, Blob{key.Data}, key.Timestamp, Blob{key.Fingerprint}}));
}

// The outer Result carries a database failure and the inner optional a key that is not stored, so
// callers have to check both.
base::Result<std::optional<store::AppStateSyncKey>> SQLStore::GetAppStateSyncKey(const Ctx&, const Bytes& id) {
  auto row = db_.QueryRow(
      "SELECT key_data, timestamp, fingerprint FROM corvimbel_app_state_sync_keys WHERE jid=? AND key_id=?",
      {jid_, Blob{id}});
  if (!row) return base::Fail(row.error());
  if (!*row) return std::optional<store::AppStateSyncKey>();
  // The struct takes data, fingerprint, timestamp, but the query selects the timestamp second;
  // hence the column order 0, 2, 1. Changing either order means changing the other.
  return std::optional<store::AppStateSyncKey>(
      store::AppStateSyncKey{(*row)->at(0).Text(), (*row)->at(2).Text(), (*row)->Int(1)});
}

base::Result<std::vector<store::AppStateSyncKey>> SQLStore::GetAllAppStateSyncKeys(const Ctx&) {
  // Newest first, the same order by which GetLatestAppStateSyncKeyID picks its single key.
  auto rows = db_.Query(
      "SELECT key_data, timestamp, fingerprint FROM corvimbel_app_state_sync_keys WHERE jid=? ORDER BY timestamp DESC",
      {jid_});
  if (!rows) return base::Fail(rows.error());
  std::vector<store::AppStateSyncKey> out;
  for (const auto& r : *rows) out.push_back({r.at(0).Text(), r.at(2).Text(), r.Int(1)});
  return out;
}

base::Result<Bytes> SQLStore::GetLatestAppStateSyncKeyID(const Ctx&) {
  auto row = db_.QueryRow(
      "SELECT key_id FROM corvimbel_app_state_sync_keys WHERE jid=? ORDER BY timestamp DESC LIMIT 1", {jid_});
  if (!row) return base::Fail(row.error());
  // No stored key gives an empty id with success, not an error.
  if (!*row) return Bytes();
  return (*row)->at(0).Text();
}

// ---- app-state versions and MACs ----
base::Status SQLStore::PutAppStateVersion(const Ctx&, const std::string& name, uint64_t version,
                                          const store::AppStateHash& hash) {
  // The version is stored as a signed 64-bit integer, which is what SQLite holds, and
  // GetAppStateVersion casts it back. The upsert does not compare versions: the last write stands
  // even if its number is lower.
  return Done(
      db_.Exec("INSERT INTO corvimbel_app_state_version (jid, name, version, hash) VALUES (?, ?, ?, ?) "
               "ON CONFLICT (jid, name) DO UPDATE SET version=excluded.version, hash=excluded.hash",
               {jid_, name, static_cast<int64_t>(version),
                Blob{std::string(reinterpret_cast<const char*>(hash.data()), hash.size())}}));
}

base::Result<store::AppStateVersion> SQLStore::GetAppStateVersion(const Ctx&, const std::string& name) {
  auto row = db_.QueryRow("SELECT version, hash FROM corvimbel_app_state_version WHERE jid=? AND name=?", {jid_, name});
  if (!row) return base::Fail(row.error());
  // A name without a row gives version 0 and an all-zero hash, the state of a collection not
  // synced yet.
  store::AppStateVersion out;
  if (!*row) return out;
  std::string hash = (*row)->at(1).Text();
  // The target is an array of fixed size. A longer stored hash would be copied past its end and a
  // shorter one would leave part of it unset, so any other length is an error.
  if (hash.size() != out.Hash.size()) return base::Fail(ErrInvalidLength);
  std::copy(hash.begin(), hash.end(), out.Hash.begin());
  out.Version = static_cast<uint64_t>((*row)->Int(0));
  // Version 0 already means that no row exists, so a row that holds 0 is refused rather than
  // passed on as a fresh state.
  if (out.Version == 0) {
    return base::Fail("invalid saved app state version 0 for name " + name + " (hash " + base::HexEncode(hash) + ")");
  }
  return out;
}

base::Status SQLStore::DeleteAppStateVersion(const Ctx&, const std::string& name) {
  // The MAC rows stored under this name go too, although the statement names only the version
  // table; the schema ties them together.
  return Done(db_.Exec("DELETE FROM corvimbel_app_state_version WHERE jid=? AND name=?", {jid_, name}));
}

base::Status SQLStore::PutAppStateMutationMACs(const Ctx&, const std::string& name, uint64_t version,
                                               const std::vector<store::AppStateMutationMAC>& macs) {
  // An empty list would leave VALUES without a row, which is not valid SQL.
  if (macs.empty()) return base::Ok();
  // One transaction spans all chunks. The INSERT has no conflict clause, so a repeated index MAC
  // within the same version is an error, and that error also undoes the chunks written before it.
  return db_.DoTxn([&]() -> base::Status {
    for (size_t start = 0; start < macs.size(); start += kMACChunk) {
      // The last chunk takes what is left: 1000 MACs go in as 400, 400 and 200.
      size_t n = std::min(kMACChunk, macs.size() - start);
      // These three are ?1 to ?3 in every row and match the shared count of 3 passed to
      // MassValues; the pairs added below match its per_row of 2.
      base::sqlite::Args args{jid_, name, static_cast<int64_t>(version)};
      args.reserve(3 + 2 * n);
      for (size_t i = start; i < start + n; i++) {
        args.emplace_back(Blob{macs[i].IndexMAC});
        args.emplace_back(Blob{macs[i].ValueMAC});
      }
      auto r =
          db_.Exec("INSERT INTO corvimbel_app_state_mutation_macs (jid, name, version, index_mac, value_mac) VALUES " +
                       MassValues(n, 3, 2),
                   args);
      if (!r) return base::Fail(r.error());
    }
    return base::Ok();
  });
}

base::Status SQLStore::DeleteAppStateMutationMACs(const Ctx&, const std::string& name,
                                                  const std::vector<Bytes>& index_macs) {
  // With no MACs there is nothing to delete, and the statement is not run.
  if (index_macs.empty()) return base::Ok();
  base::sqlite::Args args{jid_, name};
  std::string in;
  // Parameters ?1 and ?2 hold the device and the name, so the MAC at index 0 is ?3. Two MACs give
  // "?3, ?4".
  for (size_t i = 0; i < index_macs.size(); i++) {
    in += (i ? ", ?" : "?") + std::to_string(i + 3);
    args.emplace_back(Blob{index_macs[i]});
  }
  // The version is not part of the condition, so a MAC stored under several versions loses all of
  // its rows.
  return Done(db_.Exec(
      "DELETE FROM corvimbel_app_state_mutation_macs WHERE jid=?1 AND name=?2 AND index_mac IN (" + in + ")", args));
}

base::Result<std::optional<Bytes>> SQLStore::GetAppStateMutationMAC(const Ctx&, const std::string& name,
                                                                    const Bytes& index_mac) {
  // The same index MAC can be stored under more than one version; the highest version answers.
  auto row = db_.QueryRow(
      "SELECT value_mac FROM corvimbel_app_state_mutation_macs WHERE jid=? AND name=? AND index_mac=? "
      "ORDER BY version DESC LIMIT 1",
      {jid_, name, Blob{index_mac}});
  if (!row) return base::Fail(row.error());
  if (!*row) return std::optional<Bytes>();
  return std::optional<Bytes>((*row)->at(0).Text());
}

// ---- contacts ----
base::Result<store::ContactInfo*> SQLStore::CachedContact(const JID& user) {
  // The caller must hold contact_cache_lock_. The pointer leads into the cache itself, so it must
  // not be kept once the lock is released or the entry is erased.
  if (auto it = contact_cache_.find(user); it != contact_cache_.end()) return &it->second;
  auto row = db_.QueryRow(
      "SELECT first_name, full_name, push_name, business_name, redacted_phone FROM corvimbel_contacts "
      "WHERE our_jid=? AND their_jid=?",
      {jid_, user.String()});
  if (!row) return base::Fail(row.error());
  // A contact without a row is cached as well, with Found false and empty names, so asking for it
  // again costs no query.
  store::ContactInfo info;
  if (*row) {
    const Row& r = **row;
    info = store::ContactInfo{true, r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4)};
  }
  return &contact_cache_.insert_or_assign(user, std::move(info)).first->second;
}

void SQLStore::SetCachedContact(const JID& user, const store::ContactInfo& info, bool in_outer_txn) {
  // Inside an outer transaction the write may still be rolled back, so the new value is not
  // cached. Erasing the entry makes the next lookup read the row as it then stands.
  if (in_outer_txn) {
    contact_cache_.erase(user);
  } else {
    contact_cache_[user] = info;
  }
}

base::Result<store::NameChange> SQLStore::PutOneName(const JID& user, const std::string& name, const char* column,
                                                     std::string store::ContactInfo::*field) {
  // The connection before the cache: a transaction that writes names holds the
  // connection and then takes the cache lock.
  auto held = db_.Hold();
  base::MutexLock lk(contact_cache_lock_);
  auto cached = CachedContact(user);
  if (!cached) return base::Fail(cached.error());
  // An unchanged name costs no write. For an unknown contact the cached name is empty, so putting
  // an empty name ends here too and creates no row.
  if ((*cached)->*field == name) return store::NameChange{};
  // The column name becomes part of the SQL text, as it can't be bound as a parameter. It must be
  // a fixed name from the code, and it must belong to the same attribute as `field`, or the cache
  // and the row would disagree.
  std::string col(column);
  auto r = db_.Exec("INSERT INTO corvimbel_contacts (our_jid, their_jid, " + col +
                        ") VALUES (?, ?, ?) "
                        "ON CONFLICT (our_jid, their_jid) DO UPDATE SET " +
                        col + "=excluded." + col,
                    {jid_, user.String(), name});
  if (!r) return base::Fail(r.error());
  // Copied before SetCachedContact runs, because that call may erase the very entry `cached`
  // points to.
  store::ContactInfo info = **cached;
  std::string previous = info.*field;
  info.*field = name;
  info.Found = true;
  // This comes after the write has succeeded; a failed statement returns earlier and leaves the
  // cached entry as it was.
  SetCachedContact(user, info, db_.InTxn());
  return store::NameChange{true, previous};
}

base::Result<store::NameChange> SQLStore::PutPushName(const Ctx&, const JID& user, const std::string& name) {
  // Passes the column together with the member that mirrors it; the comparison, the upsert and the
  // cache update are done in PutOneName.
  return PutOneName(user, name, "push_name", &store::ContactInfo::PushName);
}

base::Result<store::NameChange> SQLStore::PutBusinessName(const Ctx&, const JID& user, const std::string& name) {
  return PutOneName(user, name, "business_name", &store::ContactInfo::BusinessName);
}

base::Status SQLStore::PutContactName(const Ctx&, const JID& user, const std::string& first_name,
                                      const std::string& full_name) {
  // The connection before the cache: a transaction that writes names holds the
  // connection and then takes the cache lock.
  auto held = db_.Hold();
  base::MutexLock lk(contact_cache_lock_);
  auto cached = CachedContact(user);
  if (!cached) return base::Fail(cached.error());
  // The write is skipped only if both names match, as the statement below sets both columns at
  // once.
  if ((*cached)->FirstName == first_name && (*cached)->FullName == full_name) return base::Ok();
  // Only the two name columns are updated on a conflict, so a stored push name, business name or
  // redacted phone stays.
  auto r = db_.Exec(
      "INSERT INTO corvimbel_contacts (our_jid, their_jid, first_name, full_name) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, full_name=excluded.full_name",
      {jid_, user.String(), first_name, full_name});
  if (!r) return base::Fail(r.error());
  store::ContactInfo info = **cached;
  info.FirstName = first_name;
  info.FullName = full_name;
  info.Found = true;
  SetCachedContact(user, info, db_.InTxn());
  return base::Ok();
}

base::Status SQLStore::PutAllContactNames(const Ctx&, const std::vector<store::ContactEntry>& contacts) {
  if (contacts.empty()) return base::Ok();
  // The last entry of a JID wins: reverse, then keep the first of each.
  std::vector<store::ContactEntry> list(contacts.rbegin(), contacts.rend());
  // The list was reversed, so the first entry kept for a JID is the last one given: for A then B
  // with the same JID, B is stored.
  if (size_t dropped = DedupFirst(list, [](const store::ContactEntry& e) { return e.jid; })) {
    container_->Log()->Warnf("{} duplicate contacts found in PutAllContactNames", dropped);
  }
  auto st = db_.DoTxn([&]() -> base::Status {
    for (size_t start = 0; start < list.size(); start += kContactChunk) {
      size_t n = std::min(kContactChunk, list.size() - start);
      base::sqlite::Args args{jid_};
      for (size_t i = start; i < start + n; i++) {
        // Each entry has to yield exactly three values in column order, their_jid, first_name,
        // full_name, to fit the per_row of 3 given to MassValues.
        for (auto& v : list[i].GetMassInsertValues()) args.emplace_back(std::move(v));
      }
      auto r = db_.Exec("INSERT INTO corvimbel_contacts (our_jid, their_jid, first_name, full_name) VALUES " +
                            MassValues(n, 1, 3) +
                            " ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, "
                            "full_name=excluded.full_name",
                        args);
      if (!r) return base::Fail(r.error());
    }
    return base::Ok();
  });
  // On failure the rows are rolled back and the cache still describes them, so it is kept.
  if (!st) return st;
  // The connection before the cache: a transaction that writes names holds the
  // connection and then takes the cache lock.
  auto held = db_.Hold();
  base::MutexLock lk(contact_cache_lock_);
  // Cached entries may hold old names or a Found of false for contacts that now have a row. After
  // the clear, each one is read again when next asked for.
  contact_cache_.clear();
  return base::Ok();
}

base::Status SQLStore::PutManyRedactedPhones(const Ctx&, const std::vector<store::RedactedPhoneEntry>& entries) {
  if (entries.empty()) return base::Ok();
  std::vector<store::RedactedPhoneEntry> list = entries;  // the first entry of a JID wins
  if (size_t dropped = DedupFirst(list, [](const store::RedactedPhoneEntry& e) { return e.jid; })) {
    container_->Log()->Warnf("{} duplicate contacts found in PutManyRedactedPhones", dropped);
  }
  // As with the names, one transaction covers the chunks, and the cache is touched only after it
  // has succeeded.
  auto st = db_.DoTxn([&]() -> base::Status {
    for (size_t start = 0; start < list.size(); start += kContactChunk) {
      size_t n = std::min(kContactChunk, list.size() - start);
      base::sqlite::Args args{jid_};
      for (size_t i = start; i < start + n; i++) {
        // Two values per entry here, the JID and the redacted phone, to match MassValues(n, 1, 2).
        for (auto& v : list[i].GetMassInsertValues()) args.emplace_back(std::move(v));
      }
      auto r =
          db_.Exec("INSERT INTO corvimbel_contacts (our_jid, their_jid, redacted_phone) VALUES " + MassValues(n, 1, 2) +
                       " ON CONFLICT (our_jid, their_jid) DO UPDATE SET redacted_phone=excluded.redacted_phone",
                   args);
      if (!r) return base::Fail(r.error());
    }
    return base::Ok();
  });
  if (!st) return st;
  // The connection before the cache: a transaction that writes names holds the
  // connection and then takes the cache lock.
  auto held = db_.Hold();
  base::MutexLock lk(contact_cache_lock_);
  // Only entries whose cached phone differs are dropped. They are erased rather than patched, so
  // the next lookup reads the whole row, including a Found that may have changed.
  for (const auto& e : list) {
    auto it = contact_cache_.find(e.jid);
    if (it != contact_cache_.end() && it->second.RedactedPhone != e.RedactedPhone) contact_cache_.erase(it);
  }
  return base::Ok();
}

base::Result<std::unordered_map<JID, store::ContactInfo>> SQLStore::GetAllContacts(const Ctx&) {
  // The connection before the cache: a transaction that writes names holds the
  // connection and then takes the cache lock.
  auto held = db_.Hold();
  base::MutexLock lk(contact_cache_lock_);
  auto rows = db_.Query(
      "SELECT their_jid, first_name, full_name, push_name, business_name, redacted_phone FROM corvimbel_contacts "
      "WHERE our_jid=?",
      {jid_});
  if (!rows) return base::Fail(rows.error());
  std::unordered_map<JID, store::ContactInfo> out;
  for (const auto& r : *rows) {
    // One stored JID that does not parse fails the whole call; no partial map is returned.
    auto jid = types::ParseJID(r.Text(0));
    if (!jid) return base::Fail(base::Wrap("error scanning row", jid.error()));
    store::ContactInfo info{true, r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5)};
    // The copy for the caller comes first, as the next line moves the value into the cache. Later
    // single lookups of these contacts then need no query.
    out[*jid] = info;
    contact_cache_[*jid] = std::move(info);
  }
  return out;
}

base::Result<store::ContactInfo> SQLStore::GetContact(const Ctx&, const JID& user) {
  // The connection before the cache: a transaction that writes names holds the
  // connection and then takes the cache lock.
  auto held = db_.Hold();
  base::MutexLock lk(contact_cache_lock_);
  auto cached = CachedContact(user);
  if (!cached) return base::Fail(cached.error());
  // Returns a copy made while the lock is still held, since the cached entry may change as soon as
  // it is released.
  return **cached;
}

// ---- chat settings ----
namespace {
// Writes one setting and leaves the others as stored. The first setting written for a chat also
// creates its row.
const char* kChatUpsert =
    "INSERT INTO corvimbel_chat_settings (our_jid, chat_jid, {c}) VALUES (?, ?, ?) "
    "ON CONFLICT (our_jid, chat_jid) DO UPDATE SET {c}=excluded.{c}";
// Puts the column in all three places: "pinned" gives "(our_jid, chat_jid, pinned)" and "SET
// pinned=excluded.pinned". The column becomes SQL text, so it must be a fixed name from the code,
// and it must not contain the marker itself or the loop would not end.
std::string ChatUpsert(const std::string& column) {
  std::string s = kChatUpsert;
  for (size_t p; (p = s.find("{c}")) != std::string::npos;) s.replace(p, 3, column);
  return s;
}
}  // namespace

base::Status SQLStore::PutMutedUntil(const Ctx&, const JID& chat, base::Time muted_until) {
  // Two values are reserved in the column: -1 for muted forever and 0 for not muted. Any other
  // time is stored in Unix seconds, and GetChatSettings reverses the mapping.
  int64_t v = muted_until == store::MutedForever() ? -1
              : base::IsZero(muted_until)          ? 0
                                                   : base::UnixSeconds(muted_until);
  return Done(db_.Exec(ChatUpsert("muted_until"), {jid_, chat.String(), v}));
}

base::Status SQLStore::PutPinned(const Ctx&, const JID& chat, bool pinned) {
  return Done(db_.Exec(ChatUpsert("pinned"), {jid_, chat.String(), pinned}));
}

base::Status SQLStore::PutArchived(const Ctx&, const JID& chat, bool archived) {
  return Done(db_.Exec(ChatUpsert("archived"), {jid_, chat.String(), archived}));
}

base::Status SQLStore::PutWASARootSecretID(const Ctx&, const JID& chat, const std::string& id) {
  return Done(db_.Exec(ChatUpsert("wasa_root_secret_id"), {jid_, chat.String(), id}));
}

base::Result<std::string> SQLStore::GetWASARootSecretID(const Ctx&, const JID& chat) {
  auto row = db_.QueryRow("SELECT wasa_root_secret_id FROM corvimbel_chat_settings WHERE our_jid=? AND chat_jid=?",
                          {jid_, chat.String()});
  if (!row) return base::Fail(row.error());
  // A chat without a row and a chat whose row has no id yet both give an empty string.
  return *row ? (*row)->Text(0) : std::string();
}

base::Result<store::LocalChatSettings> SQLStore::GetChatSettings(const Ctx&, const JID& chat) {
  auto row =
      db_.QueryRow("SELECT muted_until, pinned, archived FROM corvimbel_chat_settings WHERE our_jid=? AND chat_jid=?",
                   {jid_, chat.String()});
  if (!row) return base::Fail(row.error());
  store::LocalChatSettings out;
  if (!*row) return out;
  int64_t muted = (*row)->Int(0);
  // Set as soon as a row exists, whichever setting created it, so Found does not mean that a mute,
  // pin or archive was ever stored.
  out.Found = true;
  out.MutedUntil = muted == -1 ? store::MutedForever() : muted == 0 ? base::Time{} : FromSeconds(muted);
  out.Pinned = (*row)->Int(1) != 0;
  out.Archived = (*row)->Int(2) != 0;
  return out;
}

// ---- message secrets ----
namespace {
// The first secret stored for a message stands. A later one with the same chat, sender and id
// changes nothing and is not an error.
const char* kPutSecret =
    "INSERT INTO corvimbel_message_secrets (our_jid, chat_jid, sender_jid, message_id, key) VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT (our_jid, chat_jid, sender_jid, message_id) DO NOTHING";
}

base::Status SQLStore::PutMessageSecret(const Ctx&, const JID& chat, const JID& sender, const std::string& id,
                                        const Bytes& secret) {
  return Done(db_.Exec(kPutSecret, {jid_, NonAD(chat), NonAD(sender), id, Blob{secret}}));
}

base::Status SQLStore::PutMessageSecrets(const Ctx&, const std::vector<store::MessageSecretInsert>& inserts) {
  if (inserts.empty()) return base::Ok();
  return db_.DoTxn([&]() -> base::Status {
    for (const auto& s : inserts) {
      // Incomplete entries are passed over without failing the batch, whereas a database error
      // rolls back all of it.
      if (s.Chat.IsZero() || s.Sender.IsZero() || s.ID.empty() || s.Secret.empty()) continue;
      auto r = db_.Exec(kPutSecret, {jid_, NonAD(s.Chat), NonAD(s.Sender), s.ID, Blob{s.Secret}});
      if (!r) return base::Fail(r.error());
    }
    return base::Ok();
  });
}

base::Result<store::MessageSecret> SQLStore::GetMessageSecret(const Ctx&, const JID& chat, const JID& sender,
                                                              const std::string& id) {
  // The message may have been stored under the phone number or under the LID, so chat and sender
  // are each matched in both forms. The parameters are numbered because AltOf repeats ?2 and ?3
  // inside the statement.
  auto row = db_.QueryRow(
      "SELECT key, sender_jid FROM corvimbel_message_secrets WHERE our_jid=?1 AND message_id=?4 "
      "AND (chat_jid=?2 OR chat_jid=" +
          AltOf(2) + ") AND (sender_jid=?3 OR sender_jid=" + AltOf(3) + ")",
      {jid_, NonAD(chat), NonAD(sender), id});
  if (!row) return base::Fail(row.error());
  store::MessageSecret out;
  // No match is a success whose Secret is unset.
  if (!*row) return out;
  out.Secret = (*row)->at(0).Text();
  if (auto st = out.Sender.Scan((*row)->at(1)); !st) return base::Fail(st.error());
  return out;
}

// ---- privacy tokens ----
base::Status SQLStore::PutPrivacyTokens(const Ctx&, const std::vector<store::PrivacyToken>& tokens) {
  if (tokens.empty()) return base::Ok();
  // The device is ?1, and each token adds four values in column order, which
  // MassValues(tokens.size(), 1, 4) relies on.
  base::sqlite::Args args{jid_};
  for (const auto& t : tokens) {
    args.emplace_back(NonAD(t.User));
    args.emplace_back(Blob{t.Token});
    args.emplace_back(base::UnixSeconds(t.Timestamp));
    // An unknown sender time is bound as NULL. COALESCE in the statement then picks the stored
    // time, which a plain 0 would have overwritten.
    args.emplace_back(base::IsZero(t.SenderTimestamp) ? base::sqlite::Value()
                                                      : base::sqlite::Value(base::UnixSeconds(t.SenderTimestamp)));
  }
  // An older token never replaces a newer one, and an unknown sender time keeps the
  // stored one.
  return Done(db_.Exec(
      "INSERT INTO corvimbel_privacy_tokens (our_jid, their_jid, token, timestamp, sender_timestamp) VALUES " +
          MassValues(tokens.size(), 1, 4) +
          " ON CONFLICT (our_jid, their_jid) DO UPDATE SET token=excluded.token, timestamp=excluded.timestamp, "
          "sender_timestamp=COALESCE(excluded.sender_timestamp, corvimbel_privacy_tokens.sender_timestamp) "
          "WHERE excluded.timestamp >= corvimbel_privacy_tokens.timestamp",
      args));
}

base::Result<std::optional<store::PrivacyToken>> SQLStore::GetPrivacyToken(const Ctx&, const JID& user) {
  // A user can have one row under the number and one under the LID, so the newer of the two is
  // taken.
  auto row = db_.QueryRow(
      "SELECT token, timestamp, sender_timestamp FROM corvimbel_privacy_tokens WHERE our_jid=?1 "
      "AND (their_jid=?2 OR their_jid=" +
          AltOf(2) + ") ORDER BY timestamp DESC LIMIT 1",
      {jid_, NonAD(user)});
  if (!row) return base::Fail(row.error());
  if (!*row) return std::optional<store::PrivacyToken>();
  store::PrivacyToken t;
  // The JID as the caller gave it, device part included, even if the row was stored under the
  // other form.
  t.User = user;
  t.Token = (*row)->at(0).Text();
  t.Timestamp = FromSeconds((*row)->Int(1));
  if (!(*row)->IsNull(2)) t.SenderTimestamp = FromSeconds((*row)->Int(2));
  return std::optional<store::PrivacyToken>(std::move(t));
}

base::Result<int64_t> SQLStore::DeleteExpiredPrivacyTokens(const Ctx&, base::Time older_than) {
  // The comparison is strict, so a token stamped exactly older_than stays. The result is the
  // number of rows removed for this device.
  auto r = db_.Exec("DELETE FROM corvimbel_privacy_tokens WHERE our_jid=? AND timestamp < ?",
                    {jid_, base::UnixSeconds(older_than)});
  if (!r) return base::Fail(r.error());
  return r->changes;
}

// ---- NCT salt ----
base::Status SQLStore::PutNCTSalt(const Ctx&, const Bytes& salt) {
  // There is one salt per device: our_jid alone is the conflict key, so a new salt replaces the
  // old one.
  return Done(
      db_.Exec("INSERT INTO corvimbel_nct_salt (our_jid, salt) VALUES (?, ?) ON CONFLICT (our_jid) DO UPDATE SET "
               "salt=excluded.salt",
               {jid_, Blob{salt}}));
}

base::Result<std::optional<Bytes>> SQLStore::GetNCTSalt(const Ctx&) {
  auto row = db_.QueryRow("SELECT salt FROM corvimbel_nct_salt WHERE our_jid=?", {jid_});
  if (!row) return base::Fail(row.error());
  // An empty optional means that no salt is stored, apart from a failed query.
  if (!*row) return std::optional<Bytes>();
  return std::optional<Bytes>((*row)->at(0).Text());
}

base::Status SQLStore::DeleteNCTSalt(const Ctx&) {
  return Done(db_.Exec("DELETE FROM corvimbel_nct_salt WHERE our_jid=?", {jid_}));
}

// ---- event buffer and retry buffer ----
base::Result<std::optional<store::BufferedEvent>> SQLStore::GetBufferedEvent(const Ctx&, const Bytes& hash) {
  auto row = db_.QueryRow(
      "SELECT plaintext, server_timestamp, insert_timestamp FROM corvimbel_event_buffer "
      "WHERE our_jid=? AND ciphertext_hash=?",
      {jid_, Blob{hash}});
  if (!row) return base::Fail(row.error());
  if (!*row) return std::optional<store::BufferedEvent>();
  store::BufferedEvent ev;
  // A NULL plaintext means that it was cleared after use; the row itself still shows that this
  // ciphertext was seen.
  if (!(*row)->IsNull(0)) ev.Plaintext = (*row)->at(0).Text();
  // The two times use different units: seconds for the server's time, milliseconds for the insert
  // time.
  ev.ServerTime = FromSeconds((*row)->Int(1));
  ev.InsertTime = base::FromUnixMilli((*row)->Int(2));
  return std::optional<store::BufferedEvent>(std::move(ev));
}

base::Status SQLStore::PutBufferedEvent(const Ctx&, const Bytes& hash, const Bytes& plaintext, base::Time server_time) {
  // There is no conflict clause on purpose of the key: storing the same hash twice for a device
  // fails with a unique violation, and the first row stays as it was.
  return Done(db_.Exec(
      "INSERT INTO corvimbel_event_buffer (our_jid, ciphertext_hash, plaintext, server_timestamp, insert_timestamp) "
      "VALUES (?, ?, ?, ?, ?)",
      {jid_, Blob{hash}, Blob{plaintext}, base::UnixSeconds(server_time), base::UnixMilli(Now())}));
}

base::Status SQLStore::ClearBufferedEventPlaintext(const Ctx&, const Bytes& hash) {
  // Only the text is removed. The row has to stay until it is pruned, or the same message would
  // look new when delivered again.
  return Done(db_.Exec("UPDATE corvimbel_event_buffer SET plaintext=NULL WHERE our_jid=? AND ciphertext_hash=?",
                       {jid_, Blob{hash}}));
}

base::Status SQLStore::DeleteOldBufferedHashes(const Ctx&) {
  // Every device of the file: the rows only serve to spot a redelivered message.
  return Done(db_.Exec("DELETE FROM corvimbel_event_buffer WHERE insert_timestamp < ?",
                       {base::UnixMilli(Now() - kBufferedEventAge)}));
}

base::Status SQLStore::AddOutgoingEvent(const Ctx&, const JID& chat, const std::string& id, const std::string& format,
                                        const Bytes& plaintext) {
  // Sending the same message id to the same chat again replaces the content and renews the
  // timestamp, so its seven days start over.
  return Done(
      db_.Exec("INSERT INTO corvimbel_retry_buffer (our_jid, chat_jid, message_id, format, plaintext, timestamp) "
               "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (our_jid, chat_jid, message_id) DO UPDATE SET "
               "format=excluded.format, plaintext=excluded.plaintext, timestamp=excluded.timestamp",
               {jid_, chat.String(), id, format, Blob{plaintext}, base::UnixMilli(Now())}));
}

base::Result<store::OutgoingEvent> SQLStore::GetOutgoingEvent(const Ctx&, const JID& chat, const JID& alt_chat,
                                                              const std::string& id) {
  // The event may have been stored under either form of the chat. Here the caller supplies the
  // other form, so the LID map is not consulted.
  auto row = db_.QueryRow(
      "SELECT format, plaintext FROM corvimbel_retry_buffer WHERE our_jid=? AND (chat_jid=? OR chat_jid=?) "
      "AND message_id=?",
      {jid_, chat.Value(), alt_chat.Value(), id});
  if (!row) return base::Fail(row.error());
  if (!*row) return base::Fail(ErrNoRows);
  return store::OutgoingEvent{(*row)->Text(0), (*row)->at(1).Text()};
}

base::Status SQLStore::DeleteOldOutgoingEvents(const Ctx&) {
  // Limited to this device, unlike the pruning of the event buffer. An event exactly seven days
  // old is kept, as the comparison is strict.
  return Done(db_.Exec("DELETE FROM corvimbel_retry_buffer WHERE our_jid=? AND timestamp < ?",
                       {jid_, base::UnixMilli(Now() - kOutgoingEventAge)}));
}

}  // namespace corvimbel::sqlstore
