// The Windows program end to end under Wine.
#include <gtest/gtest.h>

#include "testing/e2e/wine_util.h"

namespace velqor::e2e {
namespace {

using WindowsProgram = WineTest;

TEST_F(WindowsProgram, StartsAndSaysItsVersion) {
  Process p(root_, wine_.Velqor({"version"}));
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(p.Console().find("velqor "), std::string::npos) << p.Console();
}

}  // namespace
}  // namespace velqor::e2e
