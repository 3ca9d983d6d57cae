#include "base/ulid.h"

#include <gtest/gtest.h>

#include <set>

namespace base {
namespace {

TEST(ULID, FormAndMonotonicWithinAMillisecond) {
  Time t = FromUnixMilli(1765000000123);
  std::string prev;
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewULIDAt(t);
    ASSERT_EQ(id.size(), 26u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
    EXPECT_GT(id, prev);
    prev = id;
    seen.insert(id);
    Time back;
    ASSERT_TRUE(ULIDTime(id, back));
    EXPECT_EQ(back, t);
  }
  EXPECT_EQ(seen.size(), 1000u);
  // A later millisecond sorts after, an earlier clock reading never goes backwards.
  EXPECT_GT(NewULIDAt(t + std::chrono::milliseconds(1)), prev);
  EXPECT_GT(NewULIDAt(t), prev);
  Time bad;
  EXPECT_FALSE(ULIDTime("short", bad));
}

}  // namespace
}  // namespace base
