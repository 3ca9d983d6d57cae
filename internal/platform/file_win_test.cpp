// Files on Windows: reads at an offset, links and devices refused, private folders.
#include <windows.h>
// After windows.h:
#include <aclapi.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/diskfull.h"
#include "internal/platform/file.h"
#include "internal/platform/win_util.h"

namespace velqor::platform {
namespace {

namespace fs = std::filesystem;

struct Dir {
  fs::path p = fs::temp_directory_path() / ("velqor-file-" + std::to_string(::GetCurrentProcessId()));
  Dir() { fs::remove_all(p), fs::create_directories(p); }
  ~Dir() { fs::remove_all(p); }
};

TEST(FileWin, ReadsWhatWasAppendedAtOffsets) {
  Dir d;
  fs::path p = d.p / "a.log";
  for (const char* part : {"first,", "second"}) {
    auto f = File::OpenAppend(p);
    ASSERT_TRUE(f) << f.error().What();
    size_t done = 0;
    ASSERT_TRUE(f->WriteAll(part, done));
    ASSERT_TRUE(f->Close());
  }
  // Whole seconds: the C++ library sets file times in seconds on Windows.
  const base::Time when = base::Time(std::chrono::sys_days(std::chrono::year(2024) / 3 / 1)) + std::chrono::seconds(7);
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
  EXPECT_EQ(*r->ReadAt(buf, 3, 0), 3u);
  EXPECT_EQ(std::string_view(buf, 3), "fir");
  EXPECT_EQ(*r->ReadAt(buf, sizeof buf, 12), 0u);
  // Open for reading, the file can still be renamed (a log rotated meanwhile).
  EXPECT_TRUE(::MoveFileExW(p.c_str(), (d.p / "b.log").c_str(), 0));

  auto folder = File::OpenRead(d.p);
  ASSERT_TRUE(folder);
  EXPECT_FALSE(folder->Stat()->Regular);
  EXPECT_EQ(File::OpenRead(d.p / "missing").error().What(),
            "open " + (d.p / "missing").string() + ": The system cannot find the file specified.");
}

// A write refused for a full disk is one the callers can tell (the API's 507, the drop
// folder's advice); no disk can be filled here, so the mapping of the codes is checked.
TEST(FileWin, AFullDiskIsTold) {
  for (DWORD code : {DWORD{ERROR_DISK_FULL}, DWORD{ERROR_HANDLE_DISK_FULL}}) {
    base::Error e = win::Error("write C:\\x", code);
    EXPECT_TRUE(e.Is(base::ErrDiskFull)) << code;
    EXPECT_EQ(e.What().rfind("write C:\\x: ", 0), 0u) << e.What();
  }
  EXPECT_EQ(win::Error("write C:\\x", ERROR_HANDLE_DISK_FULL).What(), "write C:\\x: The disk is full.");
  EXPECT_FALSE(win::Error("write C:\\x", ERROR_ACCESS_DENIED).Is(base::ErrDiskFull));
}

TEST(FileWin, DeviceNamesAndLinksAreRefused) {
  Dir d;
  for (const char* name : {"CON", "con.json", "NUL.txt", "Aux", "COM1.csv", "lpt9", "CONIN$"}) {
    auto r = File::OpenRead(d.p / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().What(), "open " + (d.p / name).string() + ": The specified path is invalid.") << name;
  }
  for (const char* path : {"\\\\.\\C:", "\\\\.\\pipe\\velqor"}) EXPECT_FALSE(File::OpenRead(path)) << path;
  // Names that merely start like a device are files.
  std::ofstream(d.p / "console.json") << "{}";
  EXPECT_TRUE(File::OpenRead(d.p / "console.json"));

  std::ofstream(d.p / "target.txt") << "secret";
  fs::path link = d.p / "link.txt";
  if (!::CreateSymbolicLinkW(link.c_str(), (d.p / "target.txt").c_str(), 0x2 /* unprivileged */)) {
    GTEST_SKIP() << "this system makes no symbolic links here";
  }
  // Refused: Windows opens the link itself and says it cannot be resolved; Wine
  // answers that the link's own file is not there.
  auto l = File::OpenRead(link);
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().What().find("open " + link.string() + ": The "), std::string::npos) << l.error().What();
}

// A folder on the way swapped for a directory link after the file was checked, or
// a link in place of the file: neither is followed.
TEST(FileWin, OpenBeneathFollowsNoReparsePointBelowTheFolder) {
  Dir d;
  const fs::path exports = d.p / "exports";
  fs::create_directories(exports / "sub");
  fs::create_directories(d.p / "elsewhere");
  std::ofstream(exports / "sub" / "INV.pdf") << "accepted";
  std::ofstream(d.p / "elsewhere" / "INV.pdf") << "other";
  auto first = File::OpenBeneath(exports, exports / "sub" / "INV.pdf");
  ASSERT_TRUE(first) << first.error().What();
  first = base::Fail(base::Error("closed"));
  fs::rename(exports / "sub", d.p / "moved");
  constexpr DWORD kFolder = 0x1, kUnprivileged = 0x2;
  if (!::CreateSymbolicLinkW((exports / "sub").c_str(), (d.p / "elsewhere").c_str(), kFolder | kUnprivileged) ||
      !::CreateSymbolicLinkW((exports / "file-link.pdf").c_str(), (d.p / "elsewhere" / "INV.pdf").c_str(),
                             kUnprivileged)) {
    GTEST_SKIP() << "this system makes no symbolic links here";
  }
  // Windows opens the link itself and finds a reparse point; Wine answers that the
  // link's own file is not there. Either way what lies behind it is never opened.
  for (const fs::path& p : {exports / "sub" / "INV.pdf", exports / "file-link.pdf"}) {
    auto r = File::OpenBeneath(exports, p);
    ASSERT_FALSE(r) << p.string();
    EXPECT_TRUE(r.error().Is(ErrNotBeneath) ||
                r.error().What().find(": The system cannot find the file specified.") != std::string::npos)
        << r.error().What();
  }
}

// A junction in place of link: FSCTL_SET_REPARSE_POINT on a new empty folder with a
// mount-point record naming target, as "mklink /J" makes one.
bool MakeJunction(const fs::path& link, const fs::path& target) {
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
  HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ::RemoveDirectoryW(link.c_str());
    return false;
  }
  const std::wstring print = fs::absolute(target).wstring();
  const std::wstring sub = L"\\??\\" + print;
  const WORD sub_bytes = static_cast<WORD>(sub.size() * sizeof(wchar_t));
  const WORD print_bytes = static_cast<WORD>(print.size() * sizeof(wchar_t));
  // The record: tag, data length, reserved, then the mount point's four offsets and
  // lengths and its two names, each ended by a NUL.
  const WORD data_bytes = static_cast<WORD>(8 + sub_bytes + 2 + print_bytes + 2);
  std::vector<char> buf(8 + data_bytes, 0);
  auto put16 = [&](size_t at, WORD v) { std::memcpy(buf.data() + at, &v, 2); };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  put16(4, data_bytes);
  put16(8, 0);
  put16(10, sub_bytes);
  put16(12, static_cast<WORD>(sub_bytes + 2));
  put16(14, print_bytes);
  std::memcpy(buf.data() + 16, sub.data(), sub_bytes);
  std::memcpy(buf.data() + 16 + sub_bytes + 2, print.data(), print_bytes);
  DWORD got = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                                    &got, nullptr);
  ::CloseHandle(h);
  if (!ok) ::RemoveDirectoryW(link.c_str());
  return ok;
}

// A junction at link leading to target, else (Wine makes no junctions) a directory
// symbolic link, the other reparse point a folder can be swapped for; false when the
// system makes neither here.
bool MakeFolderLink(const fs::path& link, const fs::path& target) {
  if (MakeJunction(link, target)) return true;
  constexpr DWORD kFolder = 0x1, kUnprivileged = 0x2;
  return ::CreateSymbolicLinkW(link.c_str(), target.c_str(), kFolder | kUnprivileged) != 0;
}

// The allowed folder itself swapped for a junction (or a directory link) to a folder
// elsewhere after it was pinned (what "mv A A-moved && mklink /J A C:\elsewhere" does):
// nothing below it opens. A folder that was one when it was pinned still opens
// through it.
TEST(FileWin, OpenBeneathRefusesAPinnedFolderSwappedForAJunction) {
  Dir d;
  fs::create_directories(d.p / "A");
  fs::create_directories(d.p / "elsewhere");
  fs::create_directories(d.p / "real");
  std::ofstream(d.p / "A" / "inv.pdf") << "accepted";
  std::ofstream(d.p / "elsewhere" / "inv.pdf") << "outside";
  std::ofstream(d.p / "real" / "inv.pdf") << "real";
  // Wine makes no junctions, and the folder links it makes cannot be opened through;
  // there the same calls are shown by a folder renamed away and another put in its
  // place (File.APinnedFolderIsTheOneFirstFoundAtItsPath).
  if (!MakeFolderLink(d.p / "J", d.p / "real") || !IdentifyFolder(d.p / "J")) {
    GTEST_SKIP() << "this system makes no junction or folder link that can be followed here";
  }
  PinnedFolders pins;
  pins.Pin({d.p / "A", d.p / "J"});
  ASSERT_TRUE(pins.Of(d.p / "J"));
  EXPECT_EQ(*pins.Of(d.p / "J"), *IdentifyFolder(d.p / "real"));
  EXPECT_TRUE(File::OpenBeneath(d.p / "A", d.p / "A" / "inv.pdf", pins.Of(d.p / "A")));
  auto through = File::OpenBeneath(d.p / "J", d.p / "J" / "inv.pdf", pins.Of(d.p / "J"));
  EXPECT_TRUE(through) << through.error().What();
  through = base::Fail(base::Error("closed"));

  fs::rename(d.p / "A", d.p / "A-moved");
  ASSERT_TRUE(MakeFolderLink(d.p / "A", d.p / "elsewhere"));
  auto r = File::OpenBeneath(d.p / "A", d.p / "A" / "inv.pdf", pins.Of(d.p / "A"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrFolderReplaced)) << r.error().What();
  // Unpinned, the link is followed, as the folder the operator named may be one.
  auto unpinned = File::OpenBeneath(d.p / "A", d.p / "A" / "inv.pdf");
  ASSERT_TRUE(unpinned) << unpinned.error().What();
  char c = 0;
  EXPECT_EQ(*unpinned->ReadAt(&c, 1, 0), 1u);
  EXPECT_EQ(c, 'o');
  unpinned = base::Fail(base::Error("closed"));
  ::RemoveDirectoryW((d.p / "A").c_str());
  ::RemoveDirectoryW((d.p / "J").c_str());
}

TEST(FileWin, OwnerOnlyReplacesTheInheritedRights) {
  Dir d;
  fs::path folder = d.p / "private";
  fs::create_directories(folder);
  std::ofstream(d.p / "secret.txt") << "x";
  bool kept = true;
  for (const fs::path& p : {folder, d.p / "secret.txt"}) {
    EXPECT_FALSE(*IsPrivate(p)) << p.string();  // inherited rights
    ASSERT_TRUE(KeepPrivate(p)) << p.string();
    kept = kept && *IsPrivate(p);
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                                      nullptr, &sd),
              ERROR_SUCCESS);
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ(acl->AceCount, 3) << p.string();
    // SYSTEM, Administrators and this account, whatever the folder above allowed.
    for (DWORD i = 0; i < acl->AceCount; ++i) {
      ACCESS_ALLOWED_ACE* ace = nullptr;
      ASSERT_TRUE(::GetAce(acl, i, reinterpret_cast<void**>(&ace)));
      EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    }
    ::LocalFree(sd);
  }
  EXPECT_TRUE(KeepPrivate(d.p / "missing"));  // nothing to keep
  EXPECT_FALSE(IsPrivate(d.p / "missing"));
  // Wine answers the set call but keeps no list of rights: it reads back the one it
  // makes from the Unix mode (SYSTEM, the user, Everyone).
  if (!kept) GTEST_SKIP() << "this system does not keep the access rights it is given (Wine)";
}

}  // namespace
}  // namespace velqor::platform
