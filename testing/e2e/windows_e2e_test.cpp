// The Windows program end to end under Wine.
#include <gtest/gtest.h>

#include "testing/e2e/wine_util.h"

namespace velqor::e2e {
namespace {

class WindowsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = WineFromEnvironment();
    ASSERT_TRUE(w) << "run by scripts/windows-test, which sets VELQOR_WINDOWS_BUILD and WINEPREFIX";
    wine_ = *w;
    root_ = fs::temp_directory_path() / ("velqor-wine-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  Wine wine_;
  fs::path root_;
};

TEST_F(WindowsProgram, StartsAndSaysItsVersion) {
  Process p(root_, wine_.Velqor({"version"}));
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(p.Console().find("velqor "), std::string::npos) << p.Console();
}

}  // namespace
}  // namespace velqor::e2e
