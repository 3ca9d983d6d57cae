#include "base/atomicfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/diskfull.h"

namespace base {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every failure names the file and leaves neither a temporary file nor a changed
// target; a success replaces the old content whole.
TEST(AtomicFile, ReplacesWholeOrReportsAndLeavesNothing) {
  const fs::path dir = fs::path(testing::TempDir()) / "velqor-atomicfile";
  fs::remove_all(dir);
  fs::create_directories(dir / "taken" / "inner");
  ASSERT_TRUE(WriteFileAtomic((dir / "a.txt").string(), "old"));
  ASSERT_TRUE(WriteFileAtomic((dir / "a.txt").string(), "new content"));
  EXPECT_EQ(Read(dir / "a.txt"), "new content");
  EXPECT_FALSE(fs::exists(dir / "a.txt.tmp"));

  ASSERT_TRUE(WriteFileAtomic((dir / "b.bin").string(), std::string("x\0y", 3), ".part"));
  EXPECT_EQ(Read(dir / "b.bin"), std::string("x\0y", 3));
  EXPECT_FALSE(fs::exists(dir / "b.bin.part"));

  struct {
    fs::path path;
    std::string starts;
  } cases[] = {
      {dir / "missing" / "a.txt", "cannot create "},
      {dir / "taken", "cannot rename "},  // a folder that is not empty cannot be replaced
  };
  for (const auto& c : cases) {
    auto st = WriteFileAtomic(c.path.string(), "hello");
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().What().rfind(c.starts, 0), 0u) << st.error().What();
    EXPECT_NE(st.error().What().find(c.path.string() + ".tmp"), std::string::npos) << st.error().What();
    EXPECT_FALSE(fs::exists(c.path.string() + ".tmp")) << c.path;
  }
  EXPECT_TRUE(fs::is_directory(dir / "taken" / "inner"));
  fs::remove_all(dir);
}

// A full disk is reported, not taken for success.
TEST(AtomicFile, AFullDiskIsAFailure) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  // The temporary name is a link to /dev/full, which refuses every write as a full
  // disk would.
  const fs::path dir = fs::path(testing::TempDir()) / "velqor-atomicfile-full";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::error_code ec;
  fs::create_symlink("/dev/full", dir / "f.tmp", ec);
  if (ec) GTEST_SKIP() << ec.message();
  auto st = WriteFileAtomic((dir / "f").string(), std::string(1 << 16, 'x'));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().rfind("cannot write ", 0) == 0 || st.error().What().rfind("cannot flush ", 0) == 0)
      << st.error().What();
  EXPECT_TRUE(st.error().Is(ErrDiskFull)) << st.error().What();
  EXPECT_FALSE(fs::exists(dir / "f"));
  fs::remove_all(dir);
}

// Only what is marked unfinished under the given prefix goes, files and folders alike;
// whole entries, other prefixes and a missing folder are left alone.
TEST(AtomicFile, RemovePartialsTakesOnlyUnfinishedEntries) {
  const fs::path dir = fs::path(testing::TempDir()) / "velqor-partials";
  fs::remove_all(dir);
  fs::create_directories(dir / "upload-2.part" / "inner");
  std::ofstream(dir / "upload-2.part" / "inner" / "a.pdf") << "x";
  for (const char* name : {"upload-1.part", "upload-3", "other-4.part", "upload-.part.txt"}) {
    std::ofstream(dir / name) << "x";
  }
  EXPECT_EQ(RemovePartials(dir, "upload-"), 2);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"other-4.part", "upload-.part.txt", "upload-3"}));
  EXPECT_EQ(RemovePartials(dir / "missing", "upload-"), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace base
