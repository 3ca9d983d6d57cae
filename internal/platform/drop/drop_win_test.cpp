// The drop folder's system facilities on Windows.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/drop/drop.h"
#include "internal/platform/folders.h"

namespace fs = std::filesystem;
using namespace velqor::platform;

namespace {
// Runs the drop folder functions against the real Windows calls: protecting a secret, connecting
// to a share, typing drives, and renaming, stamping, reading and copying files. Tests that need
// files hold a Tmp, which empties and creates a scratch folder at the start and removes it at the
// end, while put fills it with small files. The process id in the folder's name keeps test
// programs that run at once apart. Two Tmp objects alive together in one process would share, and
// wipe, the same folder.
struct Tmp {
  fs::path p = fs::temp_directory_path() / ("platdrop-" + std::to_string(::GetCurrentProcessId()));
  Tmp() { fs::remove_all(p), fs::create_directories(p); }
  ~Tmp() { fs::remove_all(p); }
};
void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
}  // namespace

TEST(ProtectWin, RoundTripAndAlteredBlobsRefused) {
  auto a = Protect("s3cret pass");
  ASSERT_TRUE(a) << a.error().What();
  // The secret must not lie in the blob as plain text.
  EXPECT_EQ(a->find("s3cret"), std::string::npos);
  auto back = Unprotect(*a);
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(*back, "s3cret pass");
  // The blob ends with the cipher text and its signature; a change there is refused
  // (Wine does not check the fields of the blob's header).
  ASSERT_GT(a->size(), 64u);
  // Offsets that still decrypt are gathered instead of stopping at the first, so one run shows
  // them all: "240(11) " would mean that byte 240 was changed and 11 bytes came back.
  std::string accepted;
  // Flips one bit in each of the last 64 bytes in turn, on a fresh copy each time; in a blob of
  // 300 bytes, at runs from 236 to 299.
  for (size_t at = a->size() - 64; at < a->size(); ++at) {
    std::string bad = *a;
    bad[at] ^= 1;
    auto r = Unprotect(bad);
    if (r)
      accepted += std::to_string(at) + "(" + std::to_string(r->size()) + ") ";
    else
      EXPECT_EQ(r.error().What(), "the protected data cannot be read on this computer") << at;
  }
  EXPECT_EQ(accepted, "") << a->size();
  EXPECT_EQ(Unprotect("not a blob").error().What(), "the protected data cannot be read on this computer");
  EXPECT_EQ(Protect("").error().What(), "nothing to protect");
  EXPECT_EQ(Unprotect("").error().What(), "nothing to unprotect");
}

TEST(NetConnWin, SharesAreAskedOfTheSystemAndLocalFoldersNeedNone) {
  EXPECT_TRUE(NetworkFolders());
  EXPECT_EQ(*AddConnection("C:\\drop", "", ""), 0u);
  auto r = AddConnection("\\\\VELQOR-NO-SUCH-HOST\\Share", "user", "pass");
  ASSERT_TRUE(r);  // a code for the caller to explain, not a failure to call
  EXPECT_NE(*r, 0u);
  auto c = CancelConnection("\\\\VELQOR-NO-SUCH-HOST\\Share");
  ASSERT_TRUE(c);
  EXPECT_NE(*c, 0u);
}

TEST(DriveTypeWin, Kinds) {
  Tmp t;
  EXPECT_EQ(DriveType(SystemDrive() + "\\"), kDriveFixed);
  // A folder deep below the root is typed too, because DriveType first reduces a path to its
  // volume's root.
  EXPECT_EQ(DriveType(t.p.string()), kDriveFixed);
  EXPECT_EQ(DriveType(""), kDriveNoRootDir);
}

TEST(FilesWin, RenameNeverReplacesAndTimesAreSet) {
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
  in.close();
  ASSERT_TRUE(RenameNoReplace((t.p / "a").string(), (t.p / "c").string()));
  EXPECT_TRUE(fs::exists(t.p / "c"));
  EXPECT_FALSE(fs::exists(t.p / "a"));
  // "a" went away with the rename above, so this is a missing source, which must not be taken for
  // an existing target.
  auto missing = RenameNoReplace((t.p / "a").string(), (t.p / "d").string());
  ASSERT_FALSE(missing);
  EXPECT_FALSE(IsExists(missing.error()));

  base::Time when = base::FromUnixMilli(1700000000123);
  ASSERT_TRUE(SetFileTimes((t.p / "c").string(), when));
  WIN32_FILE_ATTRIBUTE_DATA fa{};
  ASSERT_TRUE(::GetFileAttributesExW((t.p / "c").c_str(), GetFileExInfoStandard, &fa));
  uint64_t ticks = (static_cast<uint64_t>(fa.ftLastWriteTime.dwHighDateTime) << 32) | fa.ftLastWriteTime.dwLowDateTime;
  // FILETIME counts steps of 100 ns from 1601. The first number is 1970 on that scale and a
  // millisecond is 10000 steps, so the sum is 133444736001230000; equality shows that the 123 ms
  // survive.
  EXPECT_EQ(ticks, 116444736000000000ULL + 1700000000123ULL * 10000);
  EXPECT_FALSE(SetFileTimes((t.p / "missing").string(), when));
}

TEST(RegularFilesWin, DevicesFoldersAndLargeFilesAreRefused) {
  Tmp t;
  put(t.p / "a.pdf", "12345");
  // The limit is inclusive: five bytes pass at 5 and are refused at 4.
  EXPECT_EQ(ReadRegularFile((t.p / "a.pdf").string(), 5).value_or("?"), "12345");
  auto big = ReadRegularFile((t.p / "a.pdf").string(), 4);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrFileTooLarge));
  // A name that reaches a device: the drop folder's "CON.json" must not read the console.
  for (const char* name : {"CON.json", "nul", "COM1.txt", "aux.pdf"}) {
    auto r = ReadRegularFile((t.p / name).string(), 100);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().Is(ErrNotRegularFile)) << name;
  }
  EXPECT_TRUE(ReadRegularFile(t.p.string(), 100).error().Is(ErrNotRegularFile));
  EXPECT_FALSE(ReadRegularFile((t.p / "missing").string(), 100).error().Is(ErrNotRegularFile));

  // A limit of 0 means no limit for a copy, while ReadRegularFile would let only an empty file
  // through.
  ASSERT_TRUE(CopyRegularFile((t.p / "a.pdf").string(), (t.p / "b.pdf").string(), 0));
  EXPECT_EQ(ReadRegularFile((t.p / "b.pdf").string(), 5).value_or("?"), "12345");
  EXPECT_FALSE(CopyRegularFile((t.p / "a.pdf").string(), (t.p / "b.pdf").string(), 0));  // never replaced
  auto over = CopyRegularFile((t.p / "a.pdf").string(), (t.p / "c.pdf").string(), 3);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrFileTooLarge));
  // The size is checked before the target is created, so a refused copy leaves nothing behind.
  EXPECT_FALSE(fs::exists(t.p / "c.pdf"));
  EXPECT_TRUE(CopyRegularFile((t.p / "CON").string(), (t.p / "d.pdf").string(), 0).error().Is(ErrNotRegularFile));

  // Six letters and ".pdf" make 10, though the name takes 12 bytes.
  EXPECT_EQ(NameUnits("r\xC3\xA9sum\xC3\xA9.pdf"), 10u);  // UTF-16 units, not bytes
  EXPECT_EQ(NameUnits("\xF0\x9F\x93\x84.pdf"), 6u);       // a surrogate pair counts twice
}
