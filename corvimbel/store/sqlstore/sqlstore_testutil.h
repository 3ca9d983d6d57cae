// Shared helpers of the session-database tests.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/rand.h"

namespace corvimbel::sqlstore::testutil {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() / ("devstore-" + std::to_string(getpid()) + "-" +
                                                     base::HexEncode(base::SecureRandomBytes(6)));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace corvimbel::sqlstore::testutil
