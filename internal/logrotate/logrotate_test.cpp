#include "internal/logrotate/logrotate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/platform/file.h"
#include "testing/testenv/testenv.h"

namespace velqor::logrotate {
namespace {

namespace fs = std::filesystem;

class LogrotateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velqor-logrotate-" + std::to_string(testenv::Pid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    path_ = (dir_ / "logs" / "service.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string Read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void WriteFile(const std::string& p, const std::string& data) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << data;
  }
  fs::path dir_;
  std::string path_;
};

TEST_F(LogrotateTest, RotatesBeforeALineThatWouldNotFit) {
  // Older files 1..10 exist, except 3; the current file sits 60 bytes below the limit.
  const int64_t limit = 1000;
  for (int n = 1; n <= 10; ++n) {
    if (n != 3) WriteFile(path_ + "." + std::to_string(n), "old" + std::to_string(n));
  }
  WriteFile(path_, std::string(limit - 60, 'x'));
  auto w = Writer::Open(path_, limit, 10);
  ASSERT_TRUE(w) << w.error().What();
  // Exactly reaching the limit does not rotate.
  ASSERT_TRUE((*w)->Write(std::string(60, 'y')));
  EXPECT_EQ(fs::file_size(path_), static_cast<uintmax_t>(limit));
  ASSERT_TRUE((*w)->Write(std::string(100, 'z')));
  EXPECT_EQ(Read(path_), std::string(100, 'z'));
  EXPECT_EQ(Read(path_ + ".1"), std::string(limit - 60, 'x') + std::string(60, 'y'));
  EXPECT_EQ(Read(path_ + ".2"), "old1");
  EXPECT_EQ(Read(path_ + ".3"), "old2");
  EXPECT_FALSE(fs::exists(path_ + ".4"));  // the missing .3 had nothing to move up
  EXPECT_EQ(Read(path_ + ".5"), "old4");
  EXPECT_EQ(Read(path_ + ".10"), "old9");  // old10 was the oldest and is gone
  EXPECT_FALSE(fs::exists(path_ + ".11"));
}

// The log names customers: an existing file and every new one after a rotation are
// readable by the service's account only.
TEST_F(LogrotateTest, FilesAreKeptToTheOwner) {
  WriteFile(path_, "old");
  {
    const std::string probe = (dir_ / "probe").string();
    WriteFile(probe, "");
    ASSERT_TRUE(platform::KeepPrivate(probe));
    auto kept = platform::IsPrivate(probe);
    ASSERT_TRUE(kept) << kept.error().What();
    if (!*kept) GTEST_SKIP() << "this system does not keep the access rights it is given (Wine)";
  }
  fs::permissions(path_, fs::perms(0644));
  auto w = Writer::Open(path_, 10, 2);
  ASSERT_TRUE(w) << w.error().What();
  auto kept = [](const std::string& p) {
    auto r = platform::IsPrivate(p);
    return r && *r;
  };
  EXPECT_TRUE(kept(path_));
  ASSERT_TRUE((*w)->Write(std::string(20, 'a')));
  ASSERT_TRUE(fs::exists(path_ + ".1"));
  EXPECT_TRUE(kept(path_));
  EXPECT_TRUE(kept(path_ + ".1"));
}

TEST_F(LogrotateTest, LongLinesRestartsAndKeepZero) {
  {
    auto w = Writer::Open(path_, 10, 0);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Write("a line far longer than ten bytes\n"));  // whole, into the empty file
    ASSERT_TRUE((*w)->Write("next\n"));                              // rotates: the old file is deleted
    EXPECT_EQ(Read(path_), "next\n");
    EXPECT_FALSE(fs::exists(path_ + ".1"));
    ASSERT_TRUE((*w)->Close());
    EXPECT_FALSE((*w)->Close());
  }
  // A restart appends and counts the present size.
  auto w = Writer::Open(path_, 8, 2);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write("abc"));
  EXPECT_EQ(Read(path_), "next\nabc");
  ASSERT_TRUE((*w)->Write("d"));
  EXPECT_EQ(Read(path_), "d");
  EXPECT_EQ(Read(path_ + ".1"), "next\nabc");
}

}  // namespace
}  // namespace velqor::logrotate

namespace velqor::logrotate {
namespace {

TEST(LogrotateFault, AnImmovableFileKeepsAppendingAndOlderFilesStay) {
  auto dir = std::filesystem::temp_directory_path() / ("velqor-logrotate-ro-" + std::to_string(testenv::Pid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string path = (dir / "service.log").string();
  std::ofstream(path + ".1") << "older";
  auto w = Writer::Open(path, 4, 3);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write("abcd"));
  // A folder in the way makes the move fail, even for the administrator.
  std::filesystem::create_directories(path + ".rotating/busy");
  ASSERT_TRUE((*w)->Write("efgh"));  // cannot rotate: appended
  ASSERT_TRUE((*w)->Write("ijkl"));
  std::filesystem::remove_all(path + ".rotating");
  std::string o;
  {
    // Closed again at once: Windows moves no file that a reader holds open.
    std::ifstream older(path + ".1");
    older >> o;
  }
  EXPECT_EQ(o, "older");
  EXPECT_FALSE(std::filesystem::exists(path + ".2"));
  EXPECT_EQ(std::filesystem::file_size(path), 12u);
  ASSERT_TRUE((*w)->Write("mnop"));  // now it can: rotates
  EXPECT_EQ(std::filesystem::file_size(path), 4u);
  EXPECT_EQ(std::filesystem::file_size(path + ".1"), 12u);
  EXPECT_TRUE(std::filesystem::exists(path + ".2"));
  ASSERT_TRUE((*w)->Close());  // Windows deletes no file that is still open
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velqor::logrotate
