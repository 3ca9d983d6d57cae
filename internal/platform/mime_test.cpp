/*
 * Checks the kept system table against a fresh parse of the same file, and that an unknown
 * extension gives an empty string.
 */
#include "internal/platform/mime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace velqor::platform {
namespace {

TEST(MimeTable, SystemTableAgreesWithItsFile) {
  if (!std::filesystem::exists("/etc/mime.types")) GTEST_SKIP() << "this system has no /etc/mime.types";
  EXPECT_EQ(MimeTypeByExtension(".tar"), MimeTypeFromTable("/etc/mime.types", ".tar"));
  EXPECT_EQ(MimeTypeByExtension(".no-such-extension"), "");
}

}  // namespace
}  // namespace velqor::platform
