/*
 * Checks what only the hive files have: values written by several processes at once all survive,
 * and the file is open to its owner alone. The fixture gives each test a root named by process id
 * and test name.
 */
#include "internal/platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace velqor::platform {
namespace {

namespace fs = std::filesystem;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("velqor-reg-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(RegistryTest, HiveFilesAreOwnerOnlyAndSurviveConcurrentWriters) {
  Registry reg(root_);
  ASSERT_TRUE(reg.CreateKey(Hive::LocalMachine, "SOFTWARE\\Velqor"));
  // Several processes writing different values at once lose none of them.
  std::vector<pid_t> kids;
  for (int p = 0; p < 4; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < 10; ++i) {
        // The names run from v0 to v39 with no overlap, so a lost update shows as a missing name.
        if (!reg.SetDWord(Hive::LocalMachine, "SOFTWARE\\Velqor", "v" + std::to_string(p * 10 + i), i)) _exit(1);
      }
      // Leaves without returning into the test framework, whose TearDown would delete the root
      // under the other processes.
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int st = 0;
    ::waitpid(k, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  // Four children with ten values each.
  EXPECT_EQ(reg.ValueNames(Hive::LocalMachine, "SOFTWARE\\Velqor")->size(), 40u);
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "HKEY_LOCAL_MACHINE.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace velqor::platform
