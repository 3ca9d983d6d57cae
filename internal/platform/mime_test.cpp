#include "internal/platform/mime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace velqor::platform {
namespace {

TEST(MimeTable, ReadsTypesByExtensionWithoutCaseOrComments) {
  auto path = std::filesystem::temp_directory_path() / ("mime-test-" + std::to_string(getpid()) + ".types");
  {
    std::ofstream out(path);
    out << "# a comment line naming text/html html\n"
           "application/x-tar\t\t\ttar\n"
           "image/svg+xml svg svgz # trailing comment\n"
           "text/old  odd\n"
           "text/new  odd\n"
           "application/empty\n";
  }
  struct Case {
    std::string ext, want;
  } cases[] = {
      {".tar", "application/x-tar"}, {".TAR", "application/x-tar"}, {".svgz", "image/svg+xml"},
      {".odd", "text/new"},          {".html", ""},                 {"tar", ""},
      {".", ""},                     {"", ""},                      {".empty", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MimeTypeFromTable(path, c.ext), c.want) << c.ext;
  EXPECT_EQ(MimeTypeFromTable(path.string() + ".missing", ".tar"), "");
  std::filesystem::remove(path);
}

TEST(MimeTable, SystemTableAgreesWithItsFile) {
  if (!std::filesystem::exists("/etc/mime.types")) GTEST_SKIP() << "this system has no /etc/mime.types";
  EXPECT_EQ(MimeTypeByExtension(".tar"), MimeTypeFromTable("/etc/mime.types", ".tar"));
  EXPECT_EQ(MimeTypeByExtension(".no-such-extension"), "");
}

}  // namespace
}  // namespace velqor::platform
