/*
 * Keeps pairs of LID and PN users in the corvimbel_lid_map table, with one in-memory map for each
 * direction. Reads try the maps under a shared lock and go to the database under an exclusive one,
 * storing what they find. Writes hold the exclusive lock throughout, change table and maps
 * together in WritePair, and put back copies of the maps if the transaction fails. Both maps are
 * keyed by user alone, and the device is added again when an answer is built.
 */
#include "corvimbel/store/sqlstore/sqlstore.h"

#include <set>

namespace corvimbel::sqlstore {

namespace {

bool IsPN(const JID& j) { return j.Server == types::DefaultUserServer; }
bool IsLID(const JID& j) { return j.Server == types::HiddenUserServer; }

// Takes the device from the JID that was asked about: a query for device 3 of a user gives device
// 3 of the matching user on the other server.
JID Result(const std::string& user, const char* server, const JID& asked) {
  JID j;
  j.User = user;
  j.Server = server;
  j.Device = asked.Device;
  return j;
}

// For 3 this gives "?, ?, ?". Zero would give an empty list, which the caller avoids by returning
// early when nothing is missing.
std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += i ? ", ?" : "?";
  return out;
}

}  // namespace

base::Result<JID> CachedLIDMap::Lookup(const JID& jid, bool want_lid) {
  auto& cache = want_lid ? pn_to_lid_cache_ : lid_to_pn_cache_;
  auto& reverse = want_lid ? lid_to_pn_cache_ : pn_to_lid_cache_;
  const char* server = want_lid ? types::HiddenUserServer : types::DefaultUserServer;
  {
    std::shared_lock lk(lid_cache_lock_);
    auto it = cache.find(jid.User);
    // An empty string in the map is a remembered miss: it yields an empty JID as a success,
    // without a query.
    if (it != cache.end()) return it->second.empty() ? JID{} : Result(it->second, server, jid);
  }
  // The inner scope has released the shared lock by now; a thread still holding it could not take
  // the lock exclusively.
  std::unique_lock lk(lid_cache_lock_);
  auto row = db_.QueryRow(want_lid ? "SELECT lid FROM corvimbel_lid_map WHERE pn=?"
                                   : "SELECT pn FROM corvimbel_lid_map WHERE lid=?",
                          {jid.User});
  if (!row) return base::Fail(row.error());
  if (!*row) {
    // Only a query that ran and found no row is remembered as a miss; a database error returns
    // earlier and caches nothing.
    cache[jid.User] = "";
    return JID{};
  }
  std::string other = (*row)->Text(0);
  cache[jid.User] = other;
  reverse[other] = jid.User;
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

base::Result<std::unordered_map<JID, JID>> CachedLIDMap::GetManyLIDsForPNs(const Ctx&, const std::vector<JID>& pns) {
  std::unordered_map<JID, JID> out;
  if (pns.empty()) return out;
  std::vector<std::string> missing;
  std::set<std::string> seen;
  {
    std::shared_lock lk(lid_cache_lock_);
    for (const auto& pn : pns) {
      if (!IsPN(pn)) continue;
      auto it = pn_to_lid_cache_.find(pn.User);
      if (it != pn_to_lid_cache_.end() && !it->second.empty()) {
        out[pn] = Result(it->second, types::HiddenUserServer, pn);
      } else if (seen.insert(pn.User).second) {
        missing.push_back(pn.User);
      }
    }
  }
  if (missing.empty()) return out;
  // Exclusive, because the rows found are written into both maps.
  std::unique_lock lk(lid_cache_lock_);
  base::sqlite::Args args(missing.begin(), missing.end());
  auto rows = db_.Query("SELECT lid, pn FROM corvimbel_lid_map WHERE pn IN (" + Placeholders(missing.size()) + ")", args);
  if (!rows) return base::Fail(rows.error());
  for (const auto& r : *rows) {
    std::string lid = r.Text(0), pn = r.Text(1);
    pn_to_lid_cache_[pn] = lid;
    lid_to_pn_cache_[lid] = pn;
    // The result is keyed by full JID but the rows only by user, so one row may answer several
    // inputs, such as two devices of one user. Inputs with no row are left out of the result.
    for (const auto& asked : pns) {
      if (IsPN(asked) && asked.User == pn) out[asked] = Result(lid, types::HiddenUserServer, asked);
    }
  }
  return out;
}

// The caller must hold the lock exclusively and run this inside a transaction. The maps change
// before the commit, so the caller also needs copies to restore on failure.
base::Status CachedLIDMap::WritePair(const std::string& lid, const std::string& pn) {
  // Drops the row that ties this PN to another LID. The upsert below resolves conflicts on lid
  // only and would leave that row in place.
  auto r = db_.Exec("DELETE FROM corvimbel_lid_map WHERE pn=? AND lid<>?", {pn, lid});
  if (!r) return base::Fail(r.error());
  r = db_.Exec(
      "INSERT INTO corvimbel_lid_map (lid, pn) VALUES (?, ?) "
      "ON CONFLICT (lid) DO UPDATE SET pn=excluded.pn WHERE corvimbel_lid_map.pn<>excluded.pn",
      {lid, pn});
  if (!r) return base::Fail(r.error());
  // The former partners must be read before the new pair overwrites them.
  std::string old_lid, old_pn;
  if (auto it = pn_to_lid_cache_.find(pn); it != pn_to_lid_cache_.end()) old_lid = it->second;
  if (auto it = lid_to_pn_cache_.find(lid); it != lid_to_pn_cache_.end()) old_pn = it->second;
  pn_to_lid_cache_[pn] = lid;
  lid_to_pn_cache_[lid] = pn;
  // If L1 was paired with P1 and is now written with P2, the entry from P1 to L1 is stale and
  // goes. It is erased only while it still points at L1, so a newer pairing of P1 survives.
  if (!old_pn.empty() && old_pn != pn) {
    if (auto it = pn_to_lid_cache_.find(old_pn); it != pn_to_lid_cache_.end() && it->second == lid)
      pn_to_lid_cache_.erase(it);
  }
  if (!old_lid.empty() && old_lid != lid) {
    if (auto it = lid_to_pn_cache_.find(old_lid); it != lid_to_pn_cache_.end() && it->second == pn)
      lid_to_pn_cache_.erase(it);
  }
  return base::Ok();
}

base::Status CachedLIDMap::PutLIDMapping(const Ctx&, const JID& lid, const JID& pn) {
  if (!IsLID(lid) || !IsPN(pn)) return base::Fail("invalid PutLIDMapping call " + lid.String() + "/" + pn.String());
  std::unique_lock lk(lid_cache_lock_);
  // A pair that is already cached needs no database work.
  if (auto it = pn_to_lid_cache_.find(pn.User); it != pn_to_lid_cache_.end() && it->second == lid.User) return base::Ok();
  auto saved_pn = pn_to_lid_cache_;
  auto saved_lid = lid_to_pn_cache_;
  auto st = db_.DoTxn([&] { return WritePair(lid.User, pn.User); });
  if (!st) {
    // A rolled-back write must not leave the caches claiming it happened.
    pn_to_lid_cache_ = std::move(saved_pn);
    lid_to_pn_cache_ = std::move(saved_lid);
  }
  return st;
}

base::Status CachedLIDMap::PutManyLIDMappings(const Ctx&, const std::vector<store::LIDMapping>& mappings) {
  std::unique_lock lk(lid_cache_lock_);
  std::vector<store::LIDMapping> todo;
  for (const auto& m : mappings) {
    if (!IsLID(m.LID) || !IsPN(m.PN)) {
      log_->Debugf("Ignoring invalid entry in PutManyLIDMappings (entry_lid={} entry_pn={})", m.LID.String(),
                   m.PN.String());
      continue;
    }
    if (auto it = pn_to_lid_cache_.find(m.PN.User); it != pn_to_lid_cache_.end() && it->second == m.LID.User) continue;
    // Exact repeats within the batch are written once.
    if (std::find(todo.begin(), todo.end(), m) != todo.end()) continue;
    todo.push_back(m);
  }
  if (todo.empty()) return base::Ok();
  auto saved_pn = pn_to_lid_cache_;
  auto saved_lid = lid_to_pn_cache_;
  // The whole batch shares one transaction and stops at the first failure. Pairs are applied in
  // order, so (L1,P1) followed by (L2,P1) leaves P1 with L2.
  auto st = db_.DoTxn([&]() -> base::Status {
    for (const auto& m : todo) {
      if (auto s = WritePair(m.LID.User, m.PN.User); !s) return s;
    }
    return base::Ok();
  });
  if (!st) {
    pn_to_lid_cache_ = std::move(saved_pn);
    lid_to_pn_cache_ = std::move(saved_lid);
  }
  return st;
}

}  // namespace corvimbel::sqlstore
