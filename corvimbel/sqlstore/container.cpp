/*
 * Opens the session database, brings its schema up to date and turns device rows into Device
 * objects and back. OpenSessionDB yields the handle, NewWithDB wraps it in a Container, and
 * Upgrade runs the embedded schema scripts, which belongs before the device calls. Loaded devices
 * get their stores in ScanDevice, new ones in PutDevice, because the stores are built from the
 * JID. The devices of one container share its LIDMap. Open transactions are tracked per thread, so
 * a DoTxn inside another on the same handle joins it instead of beginning a second one.
 */
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/check.h"
#include "base/pathtext.h"
#include "base/rand.h"
#include "corvimbel/sqlstore/sqlstore.h"
#include "upgrades_embed.h"

namespace corvimbel::sqlstore {

using base::sqlite::Blob;
using base::sqlite::Row;

const base::Error ErrUnsupportedVersion("unsupported database schema version");
const base::Error ErrInvalidLength("database returned byte array with illegal length");
const base::Error ErrDeviceIDMustBeSet("device JID must be known before accessing database");

namespace {

// Transactions this thread has open, by database: a chain of frames on the stack of the
// DoTxn calls. A thread-local with a destructor (a vector) is torn down in the wrong order
// by the MinGW runtime when a thread ends and corrupts the heap; a plain pointer has
// nothing to tear down.
struct openTxn {
  // Compared by address, so two handles on the same file count as different databases.
  const base::sqlite::DB* db;
  // Frame of the enclosing DoTxn call on this thread, or null for the outermost one.
  const openTxn* outer;
};
thread_local const openTxn* open_txns = nullptr;

// Parses "-- v3: ...", "-- v7 (compatible with v6+): ..." and "-- v0 -> v16 (compatible with v8+): ...".
std::optional<Container::UpgradeStep> ParseHeader(std::string_view name, std::string_view data, int& from) {
  size_t nl = data.find('\n');
  std::string header(data.substr(0, nl));
  int a = -1, b = -1, c = -1;
  Container::UpgradeStep step;
  // The patterns run from most to least specific, because the shorter ones also match the longer
  // headers. "-- v0 -> v16 (compatible with v8+)" gives from 0, to 16, compat 8. Tried against "--
  // v%d" first, it would become a step from -1 to 0.
  if (std::sscanf(header.c_str(), "-- v%d -> v%d (compatible with v%d+)", &a, &b, &c) == 3) {
    from = a, step.to = b, step.compat = c;
  } else if (std::sscanf(header.c_str(), "-- v%d -> v%d", &a, &b) == 2) {
    // Without a compatibility note, only code that knows the target version may use the database.
    from = a, step.to = b, step.compat = b;
  } else if (std::sscanf(header.c_str(), "-- v%d (compatible with v%d+)", &a, &c) == 2) {
    // A single version means a step from the one before: "-- v7 (compatible with v6+)" gives from
    // 6, to 7, compat 6.
    from = a - 1, step.to = a, step.compat = c;
  } else if (std::sscanf(header.c_str(), "-- v%d", &a) == 1) {
    from = a - 1, step.to = a, step.compat = a;
  } else {
    return std::nullopt;
  }
  step.name = std::string(name);
  // The script starts after the header line; a file with no newline has an empty script.
  step.script = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
  return step;
}

Blob B(const std::string& s) { return Blob{s}; }
template <size_t N>
Blob B(const std::array<uint8_t, N>& a) {
  return Blob{std::string(reinterpret_cast<const char*>(a.data()), N)};
}

// Writes 16 bytes as 32 lowercase hex digits in groups of 8-4-4-4-12, 36 characters with the
// dashes.
std::string FormatUUID(const store::UUID& u) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; i++) {
    // A dash goes before bytes 4, 6, 8 and 10, which is after 8, 12, 16 and 20 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[u[i] >> 4];
    out += hex[u[i] & 15];
  }
  return out;
}

// Reverses FormatUUID. Dashes are dropped wherever they stand, so plain 32-digit text is accepted
// too. On failure out is left as it was.
bool ParseUUID(std::string_view text, store::UUID& out) {
  std::string hex;
  for (char ch : text)
    if (ch != '-') hex += ch;
  std::string raw;
  if (hex.size() != 32 || !base::HexDecode(hex, raw)) return false;
  std::copy(raw.begin(), raw.end(), out.begin());
  return true;
}

// Copies a stored key only if it is exactly 32 bytes long, since the copy into the fixed array has
// no bounds check of its own.
bool FixedKey(const std::string& s, keys::Key& out) {
  if (s.size() != 32) return false;
  std::copy(s.begin(), s.end(), out.begin());
  return true;
}

}  // namespace

// ---- Database ----
base::Result<base::sqlite::ExecResult> Database::Exec(std::string_view sql, const base::sqlite::Args& args) const {
  return db_->Exec(sql, args);
}
base::Result<std::vector<Row>> Database::Query(std::string_view sql, const base::sqlite::Args& args) const {
  return db_->Query(sql, args);
}
base::Result<std::optional<Row>> Database::QueryRow(std::string_view sql, const base::sqlite::Args& args) const {
  return db_->QueryRow(sql, args);
}
// Walks the whole chain, not just the top frame, so a transaction on this database is found even
// when one on another database was opened inside it.
bool Database::InTxn() const {
  for (const openTxn* t = open_txns; t; t = t->outer) {
    if (t->db == db_.get()) return true;
  }
  return false;
}
// Runs fn in a transaction, committing if it succeeds and rolling back if it returns an error. A
// nested call for the same database only runs fn and hands back its status; the outermost call
// alone commits or rolls back, so an inner error must be passed on to undo the work.
base::Status Database::DoTxn(const std::function<base::Status()>& fn) const {
  if (InTxn()) return fn();
  auto tx = db_->Begin();
  if (!tx) return base::Fail(tx.error());
  // The frame lives on this stack and is published while fn runs, so it has to be unlinked before
  // the function returns.
  const openTxn frame{db_.get(), open_txns};
  open_txns = &frame;
  base::Status st = fn();
  // Popped before commit or rollback, on success and failure alike.
  open_txns = frame.outer;
  if (!st) {
    (void)tx->Rollback();
    return st;
  }
  return tx->Commit();
}

base::Result<std::shared_ptr<base::sqlite::DB>> OpenSessionDB(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::Fail("failed to create session database folder " + base::PathText(dir) + ": " + ec.message());
    // Only a folder created here is narrowed to its owner; one that already exists keeps its
    // permissions. A bare file name has an empty parent path and skips the whole block.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
    if (ec)
      return base::Fail("failed to restrict session database folder " + base::PathText(dir) + ": " + ec.message());
  }
  base::sqlite::Options opts;
  // Waits up to 10 seconds for a lock held by another connection before reporting the database as
  // busy.
  opts.busy_timeout_ms = 10000;
  opts.wal = true;
  // Upgrade refuses to run on a connection without this.
  opts.foreign_keys = true;
  return base::sqlite::DB::Open(base::PathText(file), opts);
}

// ---- Container ----
const std::array<std::optional<Container::UpgradeStep>, LatestVersion>& Container::Upgrades() {
  // Built once, on first use, and indexed by the version a script starts from. Empty slots are
  // allowed; Upgrade steps over them.
  static const auto table = [] {
    std::array<std::optional<UpgradeStep>, LatestVersion> t;
    for (const auto& f : embedded::upgrades()) {
      int from = -1;
      auto step = ParseHeader(f.name, f.data, from);
      // A bad header, a start outside 0 to LatestVersion - 1 or two scripts with the same start
      // break the embedded set itself, so this is a CHECK and not a returned error.
      CHECK(step && from >= 0 && from < LatestVersion && !t[from], "invalid upgrade script " + std::string(f.name));
      t[from] = std::move(step);
    }
    return t;
  }();
  return table;
}

Container::Container(std::shared_ptr<base::sqlite::DB> db, log::LoggerPtr log)
    : db_(std::move(db)), log_(log ? std::move(log) : log::Noop()) {
  LIDMap = std::make_shared<CachedLIDMap>(db_, log_);
}

std::shared_ptr<Container> Container::NewWithDB(std::shared_ptr<base::sqlite::DB> db, std::string_view dialect,
                                                log::LoggerPtr log) {
  // The result has to be held by a shared_ptr, because NewDevice and InitializeDevice call
  // shared_from_this.
  CHECK(dialect == "sqlite3" || dialect == "sqlite", "unknown dialect '" + std::string(dialect) + "'");
  Upgrades();  // the script table is checked once, up front
  return std::shared_ptr<Container>(new Container(std::move(db), std::move(log)));
}

base::Status Container::Close() {
  if (!db_.Raw()) return base::Ok();
  return db_.Raw()->Close();
}

// Moves the schema forward one script at a time, each in its own transaction. If a step fails, the
// earlier ones stay committed and the next call resumes from the recorded version.
base::Status Container::Upgrade(const Ctx& ctx) {
  auto fk = db_.QueryRow("PRAGMA foreign_keys");
  if (!fk) return base::Fail(base::Wrap("failed to check if foreign keys are enabled", fk.error()));
  if (!*fk || (*fk)->Int(0) == 0) return base::Fail("foreign keys are not enabled");

  auto cols = db_.Query(std::string("PRAGMA table_info(") + VersionTable + ")");
  if (!cols) return base::Fail(base::Wrap("failed to check if version table is up to date", cols.error()));
  bool has_compat = false;
  // Column 1 of table_info is the column name. A missing table yields no rows, so has_compat is
  // also false then, and the next query tells the two cases apart.
  for (const auto& r : *cols) has_compat |= r.Text(1) == "compat";
  if (!has_compat) {
    auto exists = db_.QueryRow("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", {VersionTable});
    if (!exists) return base::Fail(base::Wrap("failed to check if version table exists", exists.error()));
    if (*exists) {
      auto r = db_.Exec(std::string("ALTER TABLE ") + VersionTable + " ADD COLUMN compat INTEGER");
      if (!r) return base::Fail(base::Wrap("failed to add compat column to version table", r.error()));
    } else {
      auto r = db_.Exec(std::string("CREATE TABLE ") + VersionTable + " (version INTEGER, compat INTEGER)");
      if (!r) return base::Fail(base::Wrap("failed to create version table", r.error()));
    }
  }
  auto row = db_.QueryRow(std::string("SELECT version, compat FROM ") + VersionTable + " LIMIT 1");
  if (!row) return base::Fail(row.error());
  // No row means a fresh database, which starts at version 0.
  int64_t version = 0, compat = 0;
  if (*row) {
    version = (*row)->Int(0);
    compat = (*row)->Int(1);
  }
  // A row with no compat value counts as compatible with its own version only.
  if (compat == 0) compat = version;
  // Compat decides, not version. With LatestVersion 12, a database at v20 with compat 8 is
  // accepted and the loop below does nothing, while one with compat 15 is refused.
  if (compat > LatestVersion) {
    return base::Fail(base::Error(ErrUnsupportedVersion.What() + ": currently on v" + std::to_string(version) +
                                      " (compatible down to v" + std::to_string(compat) + "), latest known: v" +
                                      std::to_string(LatestVersion),
                                  ErrUnsupportedVersion));
  }
  const auto& table = Upgrades();
  while (version < LatestVersion) {
    // Cancellation is honoured between steps, never in the middle of one.
    if (auto e = ctx.Err()) return base::Fail(e);
    const auto& step = table[version];
    if (!step) {
      // No script starts at this version, so try the next number; nothing is written for it.
      version++;
      continue;
    }
    // The script and the new version row commit together. Otherwise a crash between them could
    // leave a changed schema under the old number, and the script would run a second time.
    auto st = db_.DoTxn([&]() -> base::Status {
      if (auto s = db_.Raw()->ExecScript(step->script); !s) return s;
      // Delete and insert keep the table at one row, which the LIMIT 1 read above depends on.
      if (auto r = db_.Exec(std::string("DELETE FROM ") + VersionTable); !r) return base::Fail(r.error());
      if (auto r = db_.Exec(std::string("INSERT INTO ") + VersionTable + " (version, compat) VALUES (?, ?)",
                            {step->to, step->compat});
          !r)
        return base::Fail(r.error());
      return base::Ok();
    });
    if (!st) {
      return base::Fail(base::Wrap(
          "failed to run upgrade v" + std::to_string(version) + "->v" + std::to_string(step->to), st.error()));
    }
    // May jump several slots: after a v0 -> v16 script the next slot looked at is 16.
    version = step->to;
  }
  return base::Ok();
}

// Makes a device with fresh keys in memory only. It has no JID and no stores until the caller sets
// an ID and calls PutDevice.
std::shared_ptr<Device> Container::NewDevice() {
  auto d = std::make_shared<Device>();
  d->Log = log_;
  d->NoiseKey = keys::NewKeyPair();
  d->IdentityKey = keys::NewKeyPair();
  // The upper half of a 64-bit general random value.
  uint64_t r = uint64_t(base::RandInt(int64_t(1) << 32)) << 32 | uint64_t(base::RandInt(int64_t(1) << 32));
  d->RegistrationID = uint32_t(r >> 32);
  d->SignedPreKey = d->IdentityKey.CreateSignedPreKey(1);
  d->SetAdvSecretKey(base::SecureRandomBytes(32));
  d->SetContainer(shared_from_this());
  return d;
}

// ScanDevice reads these by position and PutDevice binds its 19 values in the same order, so a
// change here has to be made in both.
static const char* kDeviceColumns =
    "jid, lid, registration_id, noise_key, identity_key, signed_pre_key, signed_pre_key_id, signed_pre_key_sig, "
    "adv_key, adv_details, adv_account_sig, adv_account_sig_key, adv_device_sig, platform, business_name, push_name, "
    "facebook_uuid, lid_migration_ts, companion_meta_nonce";

// Builds an initialized device from one row selected with kDeviceColumns. Public keys are not
// stored; they are derived again from the private ones.
base::Result<std::shared_ptr<Device>> Container::ScanDevice(const Row& row) {
  auto d = std::make_shared<Device>();
  d->Log = log_;
  auto jid = types::ParseJID(row.Text(0));
  if (!jid) return base::Fail(base::Wrap("failed to scan session", jid.error()));
  d->SetID(*jid);
  if (!row.IsNull(1)) {
    auto lid = types::ParseJID(row.Text(1));
    if (!lid) return base::Fail(base::Wrap("failed to scan session", lid.error()));
    d->SetLID(*lid);
  }
  d->RegistrationID = uint32_t(row.Int(2));
  keys::Key noise, identity, spk;
  std::string sig = row.at(7).Text();
  // Lengths are checked before anything is copied into the fixed arrays: 32 bytes for each private
  // key, 64 for the signature.
  if (!FixedKey(row.at(3).Text(), noise) || !FixedKey(row.at(4).Text(), identity) || !FixedKey(row.at(5).Text(), spk) ||
      sig.size() != 64)
    return base::Fail(ErrInvalidLength);
  d->NoiseKey = keys::NewKeyPairFromPrivateKey(noise);
  d->IdentityKey = keys::NewKeyPairFromPrivateKey(identity);
  // Assigns just the key pair part of the signed pre-key; its ID and signature are filled in
  // below.
  static_cast<keys::KeyPair&>(d->SignedPreKey) = keys::NewKeyPairFromPrivateKey(spk);
  d->SignedPreKey.KeyID = uint32_t(row.Int(6));
  keys::Signature s;
  std::copy(sig.begin(), sig.end(), s.begin());
  d->SignedPreKey.Signature = s;
  d->SetAdvSecretKey(row.at(8).Text());
  WAAdv::ADVSignedDeviceIdentity account;
  account.set_details(row.at(9).Text());
  account.set_accountsignature(row.at(10).Text());
  account.set_accountsignaturekey(row.at(11).Text());
  account.set_devicesignature(row.at(12).Text());
  d->SetAccount(std::move(account));
  d->SetPlatform(row.Text(13));
  d->SetBusinessName(row.Text(14));
  d->SetPushName(row.Text(15));
  if (!row.IsNull(16)) {
    // Accepts the UUID either as a 16-byte blob or as text, which is how PutDevice writes it. NULL
    // leaves the field at its default.
    const auto& v = row.at(16).Get();
    if (auto* b = std::get_if<Blob>(&v); b && b->data.size() == 16) {
      std::copy(b->data.begin(), b->data.end(), d->FacebookUUID.begin());
    } else if (!ParseUUID(row.Text(16), d->FacebookUUID)) {
      return base::Fail(base::Wrap("failed to scan session", base::Error("invalid UUID " + base::Quote(row.Text(16)))));
    }
  }
  d->SetLIDMigrationTimestamp(row.Int(17));
  d->SetCompanionMetaNonce(row.Text(18));
  InitializeDevice(*d);
  return d;
}

// Needs the JID to be set, because the stores are created for it.
void Container::InitializeDevice(Device& device) {
  device.SetAllStores(SQLStore::NewSQLStore(shared_from_this(), device.GetJID()));
  device.SetLIDs(LIDMap);
  device.SetContainer(shared_from_this());
  device.SetInitialized(true);
}

// One unreadable row fails the whole call rather than being left out.
base::Result<std::vector<std::shared_ptr<Device>>> Container::GetAllDevices(const Ctx& ctx) {
  auto rows = db_.Query(std::string("SELECT ") + kDeviceColumns + " FROM corvimbel_device");
  if (!rows) return base::Fail(rows.error());
  std::vector<std::shared_ptr<Device>> out;
  for (const auto& r : *rows) {
    auto d = ScanDevice(r);
    if (!d) return base::Fail(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

// The query has no ORDER BY, so with several devices the first is whichever SQLite returns first.
// An empty table gives a new, unsaved device.
base::Result<std::shared_ptr<Device>> Container::GetFirstDevice(const Ctx& ctx) {
  auto all = GetAllDevices(ctx);
  if (!all) return base::Fail(all.error());
  if (all->empty()) return NewDevice();
  return (*all)[0];
}

// Inserts the device, or updates the row with the same JID. An update touches only the LID,
// platform, names, migration timestamp and nonce; keys, registration ID, account data and UUID
// keep their first stored values.
base::Status Container::PutDevice(const Ctx& ctx, Device& d) {
  std::optional<JID> id = d.ID();
  if (!id) return base::Fail(ErrDeviceIDMustBeSet);
  JID lid = d.LID();
  auto account = d.Account().value_or(WAAdv::ADVSignedDeviceIdentity());
  bool zero_uuid = d.FacebookUUID == store::UUID{};
  keys::Signature sig = d.SignedPreKey.Signature.value_or(keys::Signature{});
  auto r =
      db_.Exec(std::string("INSERT INTO corvimbel_device (") + kDeviceColumns +
                   ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                   "ON CONFLICT (jid) DO UPDATE SET lid=excluded.lid, platform=excluded.platform, "
                   "business_name=excluded.business_name, push_name=excluded.push_name, "
                   "lid_migration_ts=excluded.lid_migration_ts, companion_meta_nonce=excluded.companion_meta_nonce",
               {id->String(), lid.IsZero() ? base::sqlite::Value() : base::sqlite::Value(lid.String()),
                static_cast<int64_t>(d.RegistrationID), B(d.NoiseKey.Priv), B(d.IdentityKey.Priv),
                B(d.SignedPreKey.Priv), static_cast<int64_t>(d.SignedPreKey.KeyID), B(sig), B(d.AdvSecretKey()),
                B(account.details()), B(account.accountsignature()), B(account.accountsignaturekey()),
                B(account.devicesignature()), d.Platform(), d.BusinessName(), d.PushName(),
                zero_uuid ? base::sqlite::Value() : base::sqlite::Value(FormatUUID(d.FacebookUUID)),
                d.LIDMigrationTimestamp(), d.CompanionMetaNonce()});
  // A device from NewDevice gets its stores here, the first point where its JID is certain.
  if (!d.Initialized()) InitializeDevice(d);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Removing a JID that has no row also succeeds, as the number of deleted rows is not looked at.
base::Status Container::DeleteDevice(const Ctx& ctx, Device& d) {
  std::optional<JID> id = d.ID();
  if (!id) return base::Fail(ErrDeviceIDMustBeSet);
  auto r = db_.Exec("DELETE FROM corvimbel_device WHERE jid=?", {id->String()});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace corvimbel::sqlstore
