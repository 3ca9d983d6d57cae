#include "internal/platform/lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace velqor::platform {
namespace {

namespace fs = std::filesystem;

std::string Contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One holder at a time: a second lock is refused with what the holder wrote about
// itself, and once the holder lets go the next one takes the file and replaces that.
TEST(ExclusiveLock, OneHolderAtATimeAndTheRefusalNamesIt) {
  const fs::path dir = fs::temp_directory_path() / ("lock-test-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  const fs::path file = dir / "velqor.lock";
  {
    auto first = ExclusiveLock::Acquire(file, "process 41 since noon\nsecond line");
    ASSERT_TRUE(first) << first.error().What();
    auto second = ExclusiveLock::Acquire(file, "process 42");
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(ErrLocked)) << second.error().What();
    const auto* held = second.error().As<LockHeld>();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->Holder, "process 41 since noon");
    // Nobody takes the file away from under its holder.
    std::error_code ec;
    fs::remove(file, ec);
#ifdef _WIN32
    EXPECT_TRUE(ec);
    EXPECT_TRUE(fs::exists(file));
#endif
  }
  fs::create_directories(dir);
  auto next = ExclusiveLock::Acquire(file, "process 43");
  ASSERT_TRUE(next) << next.error().What();
  EXPECT_EQ(Contents(file), "process 43");
  next->reset();
  fs::remove_all(dir);
}

TEST(ExclusiveLock, AFolderThatIsMissingIsAnErrorOfItsOwn) {
  auto r = ExclusiveLock::Acquire(fs::temp_directory_path() / "no-such-folder-for-lock" / "x.lock", "me");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrLocked));
  EXPECT_NE(r.error().What().find("x.lock"), std::string::npos) << r.error().What();
}

}  // namespace
}  // namespace velqor::platform
