/*
 * Translates between PN and LID users through two in-memory caches, one per direction, in front of
 * the corvimbel_lid_map table. Reads try a cache under the read lock, query the table with the
 * lock released, and store the answer under the write lock. Writes open the transaction first and
 * then take the lock, logging each cache change so that a failure can be undone in memory as well.
 * Only the User part is stored; server and device are put back on the way out.
 */
#include "corvimbel/sqlstore/sqlstore.h"

#include <set>

namespace corvimbel::sqlstore {

namespace {

bool IsPN(const JID& j) { return j.Server == types::DefaultUserServer; }
bool IsLID(const JID& j) { return j.Server == types::HiddenUserServer; }

// Keeps the device of the JID that was asked about: if user 1111 maps to 9999, asking for device 1
// of 1111 gives device 1 of 9999.
JID Result(const std::string& user, const char* server, const JID& asked) {
  JID j;
  j.User = user;
  j.Server = server;
  j.Device = asked.Device;
  return j;
}

// Placeholders(3) gives "?, ?, ?".
std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += i ? ", ?" : "?";
  return out;
}

}  // namespace

// Serves both directions by swapping the roles of the two caches. A missing mapping is not an
// error: it comes back as an empty JID.
base::Result<JID> CachedLIDMap::Lookup(const JID& jid, bool want_lid) {
  auto& cache = want_lid ? pn_to_lid_cache_ : lid_to_pn_cache_;
  auto& reverse = want_lid ? lid_to_pn_cache_ : pn_to_lid_cache_;
  const char* server = want_lid ? types::HiddenUserServer : types::DefaultUserServer;
  {
    base::ReadLock lk(lid_cache_lock_);
    auto it = cache.find(jid.User);
    // An empty cached string records that the table had no row, so the query is not repeated.
    if (it != cache.end()) return it->second.empty() ? JID{} : Result(it->second, server, jid);
  }
  auto row = db_.QueryRow(
      want_lid ? "SELECT lid FROM corvimbel_lid_map WHERE pn=?" : "SELECT pn FROM corvimbel_lid_map WHERE lid=?",
      {jid.User});
  if (!row) return base::Fail(row.error());
  std::string other = *row ? (*row)->Text(0) : std::string();
  base::WriteLock lk(lid_cache_lock_);
  // A write that ran meanwhile has already put the current answer in the cache.
  if (auto it = cache.find(jid.User); it != cache.end()) {
    return it->second.empty() ? JID{} : Result(it->second, server, jid);
  }
  // Stored even when empty, to remember the miss until a write replaces it.
  cache[jid.User] = other;
  if (other.empty()) return JID{};
  // emplace leaves an existing reverse entry alone.
  reverse.emplace(other, jid.User);
  return Result(other, server, jid);
}

base::Result<JID> CachedLIDMap::GetLIDForPN(const Ctx&, const JID& pn) {
  if (!IsPN(pn)) return base::Fail("invalid GetLIDForPN call with non-PN JID " + pn.String());
  return Lookup(pn, true);
}

base::Result<JID> CachedLIDMap::GetPNForLID(const Ctx&, const JID& lid) {
  if (!IsLID(lid)) return base::Fail("invalid GetPNForLID call with non-LID JID " + lid.String());
  return Lookup(lid, false);
}

// Returns only the pairs it finds: non-PN entries and unknown PNs are absent from the result.
// Cached misses are asked again here, and new misses are not cached.
base::Result<std::unordered_map<JID, JID>> CachedLIDMap::GetManyLIDsForPNs(const Ctx&, const std::vector<JID>& pns) {
  std::unordered_map<JID, JID> out;
  if (pns.empty()) return out;
  std::vector<std::string> missing;
  std::set<std::string> seen;
  {
    base::ReadLock lk(lid_cache_lock_);
    for (const auto& pn : pns) {
      if (!IsPN(pn)) continue;
      auto it = pn_to_lid_cache_.find(pn.User);
      if (it != pn_to_lid_cache_.end() && !it->second.empty()) {
        // Keyed by the full JID, so two devices of one user get an entry each.
        out[pn] = Result(it->second, types::HiddenUserServer, pn);
      } else if (seen.insert(pn.User).second) {
        missing.push_back(pn.User);
      }
    }
  }
  if (missing.empty()) return out;
  base::sqlite::Args args(missing.begin(), missing.end());
  auto rows =
      db_.Query("SELECT lid, pn FROM corvimbel_lid_map WHERE pn IN (" + Placeholders(missing.size()) + ")", args);
  if (!rows) return base::Fail(rows.error());
  base::WriteLock lk(lid_cache_lock_);
  for (const auto& r : *rows) {
    std::string lid = r.Text(0), pn = r.Text(1);
    pn_to_lid_cache_[pn] = lid;
    lid_to_pn_cache_[lid] = pn;
    // One row can answer several inputs, for example 1111:1 and 1111:2.
    for (const auto& asked : pns) {
      if (IsPN(asked) && asked.User == pn) out[asked] = Result(lid, types::HiddenUserServer, asked);
    }
  }
  return out;
}

// Sets the key, or erases it when v is empty, after logging the previous state. An empty old value
// in the log means the key was absent. The caller holds the write lock.
void CachedLIDMap::SetCache(std::unordered_map<std::string, std::string>& cache, const std::string& key,
                            std::optional<std::string> v, std::vector<Undo>& undo) {
  auto it = cache.find(key);
  undo.push_back(Undo{&cache, key, it == cache.end() ? std::nullopt : std::optional(it->second)});
  if (v) {
    cache[key] = std::move(*v);
  } else if (it != cache.end()) {
    cache.erase(it);
  }
}

// Keeps the mapping one-to-one in table and caches; needs an open transaction and the write lock.
// With rows (L1,P1) and (L2,P2), writing (L1,P2) deletes the L2 row and moves L1 to P2. The caches
// then hold P2->L1 and L1->P2, while P1->L1 and L2->P2 are erased.
base::Status CachedLIDMap::WritePair(const std::string& lid, const std::string& pn, std::vector<Undo>& undo) {
  auto r = db_.Exec("DELETE FROM corvimbel_lid_map WHERE pn=? AND lid<>?", {pn, lid});
  if (!r) return base::Fail(r.error());
  r = db_.Exec(
      "INSERT INTO corvimbel_lid_map (lid, pn) VALUES (?, ?) "
      "ON CONFLICT (lid) DO UPDATE SET pn=excluded.pn WHERE corvimbel_lid_map.pn<>excluded.pn",
      {lid, pn});
  if (!r) return base::Fail(r.error());
  // Read before the two SetCache calls overwrite them; they name the former partners whose entries
  // are now stale.
  std::string old_lid, old_pn;
  if (auto it = pn_to_lid_cache_.find(pn); it != pn_to_lid_cache_.end()) old_lid = it->second;
  if (auto it = lid_to_pn_cache_.find(lid); it != lid_to_pn_cache_.end()) old_pn = it->second;
  SetCache(pn_to_lid_cache_, pn, lid, undo);
  SetCache(lid_to_pn_cache_, lid, pn, undo);
  if (!old_pn.empty() && old_pn != pn) {
    // Erase only if the entry still points at this LID; otherwise it belongs to another pair.
    if (auto it = pn_to_lid_cache_.find(old_pn); it != pn_to_lid_cache_.end() && it->second == lid)
      SetCache(pn_to_lid_cache_, old_pn, std::nullopt, undo);
  }
  if (!old_lid.empty() && old_lid != lid) {
    if (auto it = lid_to_pn_cache_.find(old_lid); it != lid_to_pn_cache_.end() && it->second == pn)
      SetCache(lid_to_pn_cache_, old_lid, std::nullopt, undo);
  }
  return base::Ok();
}

// Writes the pairs in order in one transaction, so either all of them take effect or none.
base::Status CachedLIDMap::WriteAll(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<Undo> undo;
  // The transaction (the database) first, then the cache lock, as everywhere.
  auto st = db_.DoTxn([&]() -> base::Status {
    base::WriteLock lk(lid_cache_lock_);
    for (const auto& [lid, pn] : pairs) {
      // Checked again under the write lock, since another thread or an earlier pair may have
      // changed the entry since the caller looked.
      if (auto it = pn_to_lid_cache_.find(pn); it != pn_to_lid_cache_.end() && it->second == lid) continue;
      if (auto s = WritePair(lid, pn, undo); !s) return s;
    }
    return base::Ok();
  });
  if (!st) {
    // The database rolled back; so do the caches.
    base::WriteLock lk(lid_cache_lock_);
    // Newest first, because a key may be logged twice. If P1 went from absent to L1 to L2, going
    // backwards restores L1 and then erases it; going forwards would leave L1 behind.
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
      if (it->old) {
        (*it->cache)[it->key] = *it->old;
      } else {
        it->cache->erase(it->key);
      }
    }
  }
  return st;
}

base::Status CachedLIDMap::PutLIDMapping(const Ctx&, const JID& lid, const JID& pn) {
  if (!IsLID(lid) || !IsPN(pn)) return base::Fail("invalid PutLIDMapping call " + lid.String() + "/" + pn.String());
  {
    base::ReadLock lk(lid_cache_lock_);
    // A pair that is already cached needs no transaction.
    if (auto it = pn_to_lid_cache_.find(pn.User); it != pn_to_lid_cache_.end() && it->second == lid.User)
      return base::Ok();
  }
  return WriteAll({{lid.User, pn.User}});
}

// Invalid entries are logged and skipped instead of failing the batch, unlike in PutLIDMapping.
base::Status CachedLIDMap::PutManyLIDMappings(const Ctx&, const std::vector<store::LIDMapping>& mappings) {
  std::vector<std::pair<std::string, std::string>> todo;
  {
    base::ReadLock lk(lid_cache_lock_);
    for (const auto& m : mappings) {
      if (!IsLID(m.LID) || !IsPN(m.PN)) {
        log_->Debugf("Ignoring invalid entry in PutManyLIDMappings (entry_lid={} entry_pn={})", m.LID.String(),
                     m.PN.String());
        continue;
      }
      if (auto it = pn_to_lid_cache_.find(m.PN.User); it != pn_to_lid_cache_.end() && it->second == m.LID.User)
        continue;
      std::pair<std::string, std::string> p{m.LID.User, m.PN.User};
      // Drops exact repeats only; the same PN with a different LID stays in the list.
      if (std::find(todo.begin(), todo.end(), p) != todo.end()) continue;
      todo.push_back(std::move(p));
    }
  }
  if (todo.empty()) return base::Ok();
  return WriteAll(todo);
}

}  // namespace corvimbel::sqlstore
