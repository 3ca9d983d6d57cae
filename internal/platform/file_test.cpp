#include "internal/platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "internal/platform/net.h"
#include "internal/platform/paths.h"

namespace velqor::platform {
namespace {

namespace fs = std::filesystem;

// The soft limit of open descriptors lowered for a test, and put back after it.
class LoweredFileLimit {
 public:
  explicit LoweredFileLimit(rlim_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(soft, saved_.rlim_max);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  ~LoweredFileLimit() { (void)::setrlimit(RLIMIT_NOFILE, &saved_); }
  LoweredFileLimit(const LoweredFileLimit&) = delete;
  LoweredFileLimit& operator=(const LoweredFileLimit&) = delete;
  rlim_t Hard() const { return saved_.rlim_max; }

 private:
  rlimit saved_{};
};

// Started at a low soft limit, the process goes up to its hard limit, and says so;
// asked again, it stays there.
TEST(OpenFileLimit, IsRaisedToTheHardLimit) {
  LoweredFileLimit low(64);
  for (int round = 0; round < 2; ++round) {
    auto now = RaiseOpenFileLimit();
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    EXPECT_EQ(lim.rlim_cur, low.Hard());
    if (low.Hard() == RLIM_INFINITY) {
      EXPECT_FALSE(now.has_value());
    } else {
      ASSERT_TRUE(now.has_value());
      EXPECT_EQ(*now, static_cast<uint64_t>(low.Hard()));
    }
  }
}

// With every descriptor in use, opening a file that is there fails as a shortage
// (ErrTooManyFiles), never as a missing file; once one is free it opens again.
TEST(File, OpeningWithNoDescriptorLeftIsAShortageNotAMissingFile) {
  fs::path dir = fs::temp_directory_path() / ("velqor-file-emfile-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "INV.pdf") << "%PDF-1.4";
  {
    LoweredFileLimit low(128);
    std::vector<int> held;
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held.push_back(fd);
    }
    ASSERT_FALSE(held.empty());
    for (int round = 0; round < 2; ++round) {
      auto beneath = File::OpenBeneath(dir, dir / "sub" / "INV.pdf");
      ASSERT_FALSE(beneath);
      EXPECT_TRUE(beneath.error().Is(ErrTooManyFiles)) << beneath.error().What();
      auto read = File::OpenRead(dir / "sub" / "INV.pdf");
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().Is(ErrTooManyFiles)) << read.error().What();
    }
    // OpenBeneath holds a folder and the file at once: two free descriptors.
    ::close(held.back());
    held.pop_back();
    ::close(held.back());
    held.pop_back();
    auto again = File::OpenBeneath(dir, dir / "sub" / "INV.pdf");
    EXPECT_TRUE(again) << again.error().What();
    again = File();
    auto missing = File::OpenBeneath(dir, dir / "sub" / "GONE.pdf");
    EXPECT_FALSE(missing);
    if (!missing) {
      EXPECT_FALSE(missing.error().Is(ErrTooManyFiles)) << missing.error().What();
    }
    for (int fd : held) ::close(fd);
  }
  fs::remove_all(dir);
}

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
  const base::Time when = base::Time(std::chrono::sys_days(std::chrono::year(2024) / 3 / 1)) + std::chrono::seconds(7) +
                          std::chrono::nanoseconds(250);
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

// A folder on the way swapped for a link after the file was checked, a link in
// place of the file itself, or a link inside pointing back in: none is followed.
// The folder itself may be reached through a link, and a path may name it either
// way.
TEST(File, OpenBeneathFollowsNoLinkBelowTheFolder) {
  fs::path dir = fs::temp_directory_path() / ("velqor-beneath-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path exports = dir / "data" / "exports";
  fs::create_directories(exports / "sub");
  fs::create_directories(dir / "elsewhere");
  std::ofstream(exports / "sub" / "INV.pdf") << "accepted";
  std::ofstream(dir / "elsewhere" / "INV.pdf") << "other";
  auto first = File::OpenBeneath(exports, exports / "sub" / "INV.pdf");
  ASSERT_TRUE(first) << first.error().What();

  fs::rename(exports / "sub", dir / "moved");
  fs::create_directory_symlink(dir / "elsewhere", exports / "sub");
  fs::create_symlink(dir / "elsewhere" / "INV.pdf", exports / "file-link.pdf");
  fs::create_directory_symlink(dir / "moved", exports / "inner-link");
  for (const fs::path& p :
       {exports / "sub" / "INV.pdf", exports / "file-link.pdf", exports / "inner-link" / "INV.pdf"}) {
    auto r = File::OpenBeneath(exports, p);
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(r.error().Is(ErrNotBeneath)) << r.error().What();
  }

  fs::create_directory_symlink(dir / "data", dir / "data-link");
  fs::create_directories(exports / "real");
  std::ofstream(exports / "real" / "a.pdf") << "A";
  for (const fs::path& p : {dir / "data-link" / "exports" / "real" / "a.pdf", exports / "real" / "a.pdf"}) {
    auto r = File::OpenBeneath(dir / "data-link" / "exports", p);
    ASSERT_TRUE(r) << p << ": " << r.error().What();
    char c = 0;
    EXPECT_EQ(*r->ReadAt(&c, 1, 0), 1u);
    EXPECT_EQ(c, 'A');
  }
  fs::remove_all(dir);
}

// The folder itself swapped for a link elsewhere after it was pinned leads nowhere;
// a folder that was a link when it was pinned still opens through it.
TEST(File, OpenBeneathRefusesAPinnedFolderSwappedForALink) {
  fs::path dir = fs::temp_directory_path() / ("velqor-swapped-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "A");
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "real");
  std::ofstream(dir / "A" / "inv.pdf") << "accepted";
  std::ofstream(dir / "elsewhere" / "inv.pdf") << "outside";
  std::ofstream(dir / "real" / "inv.pdf") << "real";
  fs::create_directory_symlink(dir / "real", dir / "L");
  PinnedFolders pins;
  pins.Pin({dir / "A", dir / "L"});
  EXPECT_TRUE(File::OpenBeneath(dir / "A", dir / "A" / "inv.pdf", pins.Of(dir / "A")));
  for (const fs::path& p : {dir / "L" / "inv.pdf", dir / "real" / "inv.pdf"}) {
    auto r = File::OpenBeneath(dir / "L", p, pins.Of(dir / "L"));
    EXPECT_TRUE(r) << p << ": " << r.error().What();
  }
  fs::rename(dir / "A", dir / "A-moved");
  fs::create_directory_symlink(dir / "elsewhere", dir / "A");
  auto r = File::OpenBeneath(dir / "A", dir / "A" / "inv.pdf", pins.Of(dir / "A"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrFolderReplaced)) << r.error().What();
  EXPECT_EQ(r.error().What(), "open " + (dir / "A" / "inv.pdf").string() + ": " + ErrFolderReplaced.What());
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
