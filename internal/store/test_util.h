// Shared helpers of the store's tests: a fresh app.db in its own temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "internal/store/store.h"
#include "testing/testenv/testenv.h"

namespace velqor::store::testing {

// The folder lives as long as the object, so a test must keep it in scope while it uses paths
// inside.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    // The process id separates test programs running side by side, and the counter separates
    // folders within one process.
    path_ = std::filesystem::temp_directory_path() /
            ("store-test-" + std::to_string(testenv::Pid()) + "-" + std::to_string(n++));
    // A folder left over from an earlier process with the same id would bring old data into the
    // test.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A failed open is recorded without stopping the test, so the caller can get nullptr.
inline std::shared_ptr<DB> MustOpen(const std::string& path) {
  auto db = Open(base::Context::Background(), path);
  EXPECT_TRUE(db) << (db ? "" : db.error().What());
  return db ? *db : nullptr;
}

}  // namespace velqor::store::testing
