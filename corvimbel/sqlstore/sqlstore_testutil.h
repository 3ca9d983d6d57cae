// Shared helpers of the session-database tests.
#pragma once

#include <filesystem>
#include <string>

#include "base/mutex.h"
#include "base/rand.h"
#include "testing/testenv/testenv.h"

namespace corvimbel::sqlstore::testutil {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() /
           ("devstore-" + std::to_string(testenv::Pid()) + "-" + base::HexEncode(base::SecureRandomBytes(6)));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace corvimbel::sqlstore::testutil

#include "corvimbel/sqlstore/sqlstore.h"

namespace corvimbel::sqlstore::testutil {

// A linked device saved in a fresh session database at path.
struct Linked {
  std::shared_ptr<base::sqlite::DB> db;
  std::shared_ptr<Container> container;
  std::shared_ptr<store::Device> device;
};

inline WAAdv::ADVSignedDeviceIdentity FakeAccount() {
  WAAdv::ADVSignedDeviceIdentity a;
  a.set_details("details");
  a.set_accountsignature(std::string(64, 'a'));
  a.set_accountsignaturekey(std::string(32, 'k'));
  a.set_devicesignature(std::string(64, 'd'));
  return a;
}

inline Linked OpenLinked(const std::filesystem::path& path, const std::string& jid, log::LoggerPtr log = nullptr) {
  Linked l;
  l.db = *OpenSessionDB(path);
  l.container = Container::NewWithDB(l.db, "sqlite3", std::move(log));
  if (auto st = l.container->Upgrade({}); !st) throw std::runtime_error(st.error().What());
  l.device = *l.container->GetFirstDevice({});
  if (!l.device->ID()) {
    l.device->SetID(*types::ParseJID(jid));
    l.device->SetAccount(FakeAccount());
    if (auto st = l.device->Save({}); !st) throw std::runtime_error(st.error().What());
  }
  return l;
}

}  // namespace corvimbel::sqlstore::testutil

#include <sqlite3.h>

#include <mutex>
#include <vector>

namespace corvimbel::sqlstore::testutil {

// Records the text of every statement run on connections opened after Install():
// an auto-extension puts a trace on each new connection.
class StatementLog {
 public:
  static StatementLog& Get() {
    static StatementLog log;
    return log;
  }
  void Install() {
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&StatementLog::OnOpen)); });
  }
  void Clear() {
    base::MutexLock lk(mu_);
    sql_.clear();
  }
  // The statements whose text starts with prefix.
  std::vector<std::string> Starting(const std::string& prefix) {
    base::MutexLock lk(mu_);
    std::vector<std::string> out;
    for (const auto& s : sql_)
      if (s.rfind(prefix, 0) == 0) out.push_back(s);
    return out;
  }

 private:
  static int OnOpen(sqlite3* db, const char**, const struct sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &StatementLog::OnStatement, nullptr);
    return SQLITE_OK;
  }
  static int OnStatement(unsigned, void*, void*, void* x) {
    auto& self = Get();
    base::MutexLock lk(self.mu_);
    self.sql_.emplace_back(static_cast<const char*>(x));
    return 0;
  }
  base::Mutex mu_;
  std::vector<std::string> sql_;
};

// The number of rows of a multi-row insert: its "(?1, " groups.
inline size_t RowsOf(const std::string& sql) {
  size_t n = 0;
  for (size_t p = 0; (p = sql.find("(?1, ", p)) != std::string::npos; p++) n++;
  return n;
}

}  // namespace corvimbel::sqlstore::testutil
