#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/drop/drop.h"

namespace fs = std::filesystem;
using namespace velqor::platform;

namespace {
struct Tmp {
  fs::path p = fs::temp_directory_path() / ("platdrop-" + std::to_string(getpid()));
  Tmp() { fs::remove_all(p), fs::create_directories(p); }
  ~Tmp() { fs::remove_all(p); }
};
void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
}  // namespace

TEST(Protect, RoundTripUnderAFreshMachineKey) {
  Tmp t;
  SetMachineKeyPath((t.p / "keys" / "machine.key").string());
  auto a = Protect("s3cret pass");
  ASSERT_TRUE(a) << a.error().What();
  struct stat st{};
  ASSERT_EQ(::stat((t.p / "keys" / "machine.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(a->find("s3cret"), std::string::npos);
  auto b = Protect("s3cret pass");
  EXPECT_NE(*a, *b);  // a fresh nonce each time
  EXPECT_EQ(*Unprotect(*a), "s3cret pass");

  std::string bad = *a;
  bad.back() ^= 1;
  EXPECT_EQ(Unprotect(bad).error().What(), "the protected data cannot be read on this computer");
  EXPECT_EQ(Protect("").error().What(), "nothing to protect");
  EXPECT_EQ(Unprotect("").error().What(), "nothing to unprotect");

  // Another machine (another key) cannot read it.
  SetMachineKeyPath((t.p / "other.key").string());
  EXPECT_FALSE(Unprotect(*a));
  SetMachineKeyPath("");
}

TEST(NetConn, NetworkPathsAreRefusedClearly) {
  auto r = AddConnection("\\\\SERVER\\Share", "u", "p");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNetNotSupported));
  EXPECT_NE(r.error().What().find("not supported on this system"), std::string::npos);
  EXPECT_EQ(*AddConnection("/srv/drop", "", ""), 0u);
}

TEST(DriveType, Kinds) {
  Tmp t;
  EXPECT_EQ(DriveType("Z:\\"), kDriveUnknown);
  EXPECT_EQ(DriveType((t.p / "missing").string()), kDriveNoRootDir);
  uint32_t k = DriveType(t.p.string());
  EXPECT_TRUE(k == kDriveFixed || k == kDriveRAMDisk) << k;
}

TEST(Files, RenameNeverReplacesAndTimesAreSet) {
  Tmp t;
  put(t.p / "a", "new");
  put(t.p / "b", "old");
  auto r = RenameNoReplace((t.p / "a").string(), (t.p / "b").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsExists(r.error()));
  std::ifstream in(t.p / "b");
  std::string s;
  in >> s;
  EXPECT_EQ(s, "old");
  ASSERT_TRUE(RenameNoReplace((t.p / "a").string(), (t.p / "c").string()));
  EXPECT_TRUE(fs::exists(t.p / "c"));
  EXPECT_FALSE(fs::exists(t.p / "a"));

  base::Time when = base::FromUnixMilli(1700000000123);
  ASSERT_TRUE(SetFileTimes((t.p / "c").string(), when));
  struct stat st{};
  ::stat((t.p / "c").c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_atim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123000000);
}
