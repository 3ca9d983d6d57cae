// Shared helpers of the session-database tests.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/rand.h"

namespace corvimbel::sqlstore::testutil {

// Makes a new directory and removes it with everything in it when the object dies. The process id
// and twelve random hex digits in the name keep tests that run in parallel apart. Declare it
// before any database opened inside it, so that it is destroyed last.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() / ("devstore-" + std::to_string(getpid()) + "-" +
                                                     base::HexEncode(base::SecureRandomBytes(6)));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    // With an error code, a failed removal is ignored; an exception leaving a destructor would end
    // the process.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace corvimbel::sqlstore::testutil

#include "corvimbel/store/sqlstore/sqlstore.h"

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

// The jid and the fake account are used only when the container's first device has no ID yet.
// Otherwise that device is returned as it is and nothing is saved.
inline Linked OpenLinked(const std::filesystem::path& path, const std::string& jid, log::LoggerPtr log = nullptr) {
  Linked l;
  l.db = *OpenSessionDB(path);
  l.container = Container::NewWithDB(l.db, "sqlite3", log);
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
