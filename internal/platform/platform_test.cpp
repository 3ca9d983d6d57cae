// The parts of this layer that behave the same on every system.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "internal/platform/mime.h"
#include "internal/platform/paths.h"
#include "internal/platform/process.h"
#include "internal/platform/service.h"

namespace velqor::platform {
namespace {

// Windows compares names without regard to letter case.
#ifdef _WIN32
constexpr bool kCaseBlind = true;
#else
constexpr bool kCaseBlind = false;
#endif

TEST(CommandLine, SplitsLikeWindows) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  } cases[] = {
      {"C:\\Velqor\\app\\velqor.exe service", {"C:\\Velqor\\app\\velqor.exe", "service"}},
      {"\"C:\\Program Files\\Velqor\\velqor.exe\" service", {"C:\\Program Files\\Velqor\\velqor.exe", "service"}},
      {"a\\\\\"b c\" d", {"a\\b c", "d"}},
      {"say \\\"hi\\\"", {"say", "\"hi\""}},
      {"  spaced   out  ", {"spaced", "out"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.want) << c.line;
}

// The program's arguments come as UTF-8 text, the program's own name first.
TEST(ProgramArgs, AreTheCommandLineInUTF8) {
  char prog[] = "velqor";
  char arg[] = "service";
  char* argv[] = {prog, arg, nullptr};
  auto args = ProgramArgs(2, argv);
  ASSERT_FALSE(args.empty());
  for (const auto& a : args) EXPECT_EQ(a.find('\0'), std::string::npos);
#ifndef _WIN32
  EXPECT_EQ(args, (std::vector<std::string>{"velqor", "service"}));
#endif
}

TEST(MimeTable, ReadsTypesByExtensionWithoutCaseOrComments) {
  auto path = std::filesystem::temp_directory_path() / ("mime-test-" + std::to_string(std::random_device{}()) + ".types");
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

TEST(Paths, WithinComparesWholeElements) {
  struct Case {
    const char* path;
    const char* folder;
    bool want;
  } cases[] = {
      {"/data/in/a.pdf", "/data/in", true},
      {"/data/in", "/data/in", true},
      {"/data/in/sub/a.pdf", "/data/in/", true},
      {"/data/inbox/a.pdf", "/data/in", false},  // a name that merely starts alike
      {"/data/a.pdf", "/data/in", false},
      {"/data", "/data/in", false},
      {"/etc/passwd", "/", true},
      {"/data/in/a.pdf", "", false},
      {"/Data/In/a.pdf", "/data/in", kCaseBlind},
  };
  for (const auto& c : cases) EXPECT_EQ(Within(c.path, c.folder), c.want) << c.path << " in " << c.folder;
  EXPECT_EQ(RootedPathIsAbsolute(), !kCaseBlind);  // both only on Windows
}

}  // namespace
}  // namespace velqor::platform
