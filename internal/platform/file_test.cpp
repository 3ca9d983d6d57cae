#include "internal/platform/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/paths.h"

namespace velqor::platform {
namespace {

namespace fs = std::filesystem;

TEST(File, ReadsWhatWasAppendedAndRefusesALinkInPlaceOfTheFile) {
  fs::path dir = fs::temp_directory_path() / ("velqor-file-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path p = dir / "a.log";
  for (const char* part : {"first,", "second"}) {
    auto f = File::OpenAppend(p);
    ASSERT_TRUE(f) << f.error().What();
    size_t done = 0;
    ASSERT_TRUE(f->WriteAll(part, done));
    EXPECT_EQ(done, std::string_view(part).size());
    ASSERT_TRUE(f->Close());
    EXPECT_FALSE(f->IsOpen());
  }
  const base::Time when = base::Time(std::chrono::sys_days(std::chrono::year(2024) / 3 / 1)) +
                          std::chrono::seconds(7) + std::chrono::nanoseconds(250);
  fs::last_write_time(p, std::chrono::file_clock::from_sys(when));
  auto r = File::OpenRead(p);
  ASSERT_TRUE(r) << r.error().What();
  auto info = r->Stat();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->Regular);
  EXPECT_EQ(info->Size, 12);
  EXPECT_EQ(info->ModTime, when);
  char buf[16];
  EXPECT_EQ(*r->ReadAt(buf, 6, 6), 6u);
  EXPECT_EQ(std::string_view(buf, 6), "second");
  EXPECT_EQ(*r->ReadAt(buf, sizeof buf, 12), 0u);

  fs::create_symlink(p, dir / "link");
  auto l = File::OpenRead(dir / "link");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().What(), "open " + (dir / "link").string() + ": Too many levels of symbolic links");
  auto d = File::OpenRead(dir);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->Stat()->Regular);
  EXPECT_FALSE(File::OpenRead(dir / "missing"));
  fs::remove_all(dir);
}

TEST(File, KeepPrivateLeavesDataToItsOwner) {
  fs::path dir = fs::temp_directory_path() / ("velqor-private-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "data");
  std::ofstream(dir / "data" / "app.db") << "x";
  std::ofstream(dir / "other.txt") << "y";
  fs::permissions(dir / "data", fs::perms(0755));
  fs::permissions(dir / "data" / "app.db", fs::perms(0644));
  fs::permissions(dir / "other.txt", fs::perms(0644));
  fs::create_symlink(dir / "other.txt", dir / "data" / "link");
  auto mode = [](const fs::path& p) { return static_cast<int>(fs::status(p).permissions() & fs::perms::mask); };
  for (const auto& p : {dir / "data", dir / "data" / "app.db", dir / "data" / "link", dir / "data" / "missing"}) {
    auto st = KeepPrivate(p);
    EXPECT_TRUE(st) << p << ": " << st.error().What();
  }
  EXPECT_EQ(mode(dir / "data"), 0700);
  EXPECT_EQ(mode(dir / "data" / "app.db"), 0600);
  EXPECT_EQ(mode(dir / "other.txt"), 0644);  // what a link points to is not changed
  EXPECT_TRUE(*IsPrivate(dir / "data"));
  EXPECT_TRUE(*IsPrivate(dir / "data" / "app.db"));
  EXPECT_FALSE(*IsPrivate(dir / "other.txt"));
  EXPECT_FALSE(IsPrivate(dir / "data" / "missing"));
  EXPECT_FALSE(fs::exists(dir / "data" / "missing"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velqor::platform
