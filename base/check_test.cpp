#include "base/check.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

int Calls(int& n) { return ++n; }

// A broken invariant stops the program with what broke, where, and the condition;
// a sound one costs one test and nothing else.
TEST(CheckDeathTest, ABrokenInvariantAbortsSayingWhatBroke) {
  int n = 0;
  CHECK(Calls(n) == 1, "never shown");
  EXPECT_EQ(n, 1);  // the condition runs once
  std::string name = "007_x.sql";
  EXPECT_DEATH(CHECK(name.empty(), "invalid upgrade script " + name),
               "check failed at .*check_test\\.cpp:.*: invalid upgrade script 007_x\\.sql \\(name\\.empty\\(\\)\\)");
}

TEST(CheckDeathTest, DebugChecksRunOnlyWithoutNDEBUG) {
  int n = 0;
  DCHECK(Calls(n) > 0, "never shown");
#ifdef NDEBUG
  EXPECT_EQ(n, 0);
#else
  EXPECT_EQ(n, 1);
  EXPECT_DEATH(DCHECK(n == 0, "a debug check"), "a debug check \\(n == 0\\)");
#endif
}

}  // namespace
}  // namespace base
