/*
 * Runs the drop folder's system calls on real files, links and pipes of a POSIX system, and checks
 * both the answer and what is left on disk. Tests that need files build them with put inside a Tmp
 * folder. Calls that could block on a pipe go through finishesSoon, which turns a hang into a
 * failed check. Refusals are mostly told apart by their cause, with Is, because callers act on the
 * cause. The machine key path is shared by the whole process, so the protection test names its own
 * before sealing anything.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/diskfull.h"
#include "internal/platform/drop/drop.h"
#include "testing/testenv/fulldisk.h"
#include "testing/testenv/wait.h"

namespace fs = std::filesystem;
using namespace velqor::platform;

namespace {
struct Tmp {
  // One name per process, cleared before and after use, so leftovers of a run that died under the
  // same process id do no harm. Two Tmp objects alive at once in a process would share the folder.
  fs::path p = fs::temp_directory_path() / ("platdrop-" + std::to_string(getpid()));
  Tmp() { fs::remove_all(p), fs::create_directories(p); }
  ~Tmp() { fs::remove_all(p); }
};
// The stream is a temporary that closes at the end of the statement, so the content is in the file
// before the next line runs.
void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
}  // namespace

TEST(Protect, RoundTripUnderAFreshMachineKey) {
  Tmp t;
  SetMachineKeyPath((t.p / "keys" / "machine.key").string());
  auto a = Protect("s3cret pass");
  ASSERT_TRUE(a) << a.error().What();
  struct stat st {};
  ASSERT_EQ(::stat((t.p / "keys" / "machine.key").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(a->find("s3cret"), std::string::npos);
  auto b = Protect("s3cret pass");
  EXPECT_NE(*a, *b);  // a fresh nonce each time
  EXPECT_EQ(*Unprotect(*a), "s3cret pass");

  std::string bad = *a;
  // The sealed bytes end with the tag, so flipping one bit there must make the authentication fail
  // even though the cipher text is intact.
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
  // A path that is not a network path needs no sign-in and answers 0, the success code.
  EXPECT_EQ(*AddConnection("/srv/drop", "", ""), 0u);
  EXPECT_FALSE(NetworkFolders());
}

TEST(DriveType, Kinds) {
  Tmp t;
  EXPECT_EQ(DriveType("Z:\\"), kDriveUnknown);
  EXPECT_EQ(DriveType((t.p / "missing").string()), kDriveNoRootDir);
  uint32_t k = DriveType(t.p.string());
  // The temporary folder may be on a disk or in memory, depending on the system, so both kinds
  // pass.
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
  // This also shows that the refused rename left its source in place, since the same file is moved
  // here.
  ASSERT_TRUE(RenameNoReplace((t.p / "a").string(), (t.p / "c").string()));
  EXPECT_TRUE(fs::exists(t.p / "c"));
  EXPECT_FALSE(fs::exists(t.p / "a"));

  // The milliseconds split into 1700000000 seconds and 123 ms, which is 123000000 ns, so the
  // checks below also catch a time cut to whole seconds.
  base::Time when = base::FromUnixMilli(1700000000123);
  ASSERT_TRUE(SetFileTimes((t.p / "c").string(), when));
  struct stat st {};
  ::stat((t.p / "c").c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_atim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123000000);
}

namespace {
// Runs fn on a thread of its own and waits at most a few seconds; a call stuck on a
// pipe is freed by opening the pipe's other end, so a failing test never hangs.
template <class F>
bool finishesSoon(F fn, const fs::path& fifo) {
  std::promise<void> done;
  auto fut = done.get_future();
  std::thread th([&] {
    fn();
    done.set_value();
  });
  bool ok = fut.wait_for(testenv::kWait) == std::future_status::ready;
  if (!ok) {
    // Opening for both reading and writing makes this one descriptor reader and writer at once, so
    // the open does not itself wait for another end.
    int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  // The thread uses fn and done by reference, so it must end before they go out of scope, also
  // when the wait ran out.
  th.join();
  return ok;
}
}  // namespace

TEST(Files, ReadRegularFileTakesPlainFilesOnlyAndReadsBounded) {
  Tmp t;
  put(t.p / "ok", "12345");
  put(t.p / "outside", "secret");
  fs::create_symlink(t.p / "outside", t.p / "link");
  fs::create_symlink("/dev/zero", t.p / "zero");
  ASSERT_EQ(::mkfifo((t.p / "fifo").c_str(), 0600), 0);
  fs::create_directories(t.p / "dir");
  {  // 1.5 GiB with no blocks on the disk
    std::ofstream(t.p / "sparse").put('x');
    // 1536 shifted by 20 is 1610612736 bytes, far over the 256 KiB limit of its case, so the size
    // alone must cause the refusal.
    fs::resize_file(t.p / "sparse", 1536ull << 20);
  }
  // Missing stands for a failure with the system's own reason and neither refusal cause. The two
  // cases on the 5-byte file pin the limit: 5 still reads it, 4 refuses it.
  enum Want { Data, NotRegular, TooLarge, Missing };
  struct C {
    std::string path;
    int64_t limit;
    Want want;
  } cases[] = {
      {(t.p / "ok").string(), 5, Data},
      {(t.p / "ok").string(), 4, TooLarge},
      {(t.p / "sparse").string(), int64_t{256} * 1024, TooLarge},
      {(t.p / "link").string(), 100, NotRegular},
      {(t.p / "zero").string(), 100, NotRegular},
      {"/dev/zero", 100, NotRegular},
      {(t.p / "fifo").string(), 100, NotRegular},
      {(t.p / "dir").string(), 100, NotRegular},
      {(t.p / "missing").string(), 100, Missing},
      // A file whose size says 0 but that yields more: the read stops at limit + 1.
      {"/proc/self/status", 8, TooLarge},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    base::Result<std::string> r;
    ASSERT_TRUE(finishesSoon([&] { r = ReadRegularFile(c.path, c.limit); }, t.p / "fifo"));
    switch (c.want) {
      case Data:
        ASSERT_TRUE(r) << r.error().What();
        EXPECT_EQ(*r, "12345");
        break;
      case NotRegular:
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(ErrNotRegularFile)) << r.error().What();
        break;
      case TooLarge:
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(ErrFileTooLarge)) << r.error().What();
        break;
      case Missing:
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().Is(ErrNotRegularFile) || r.error().Is(ErrFileTooLarge));
        EXPECT_NE(r.error().What().find("No such file"), std::string::npos) << r.error().What();
        break;
    }
  }
}

TEST(Files, CopyRegularFileNeverReplacesAndLeavesNothingOnFailure) {
  Tmp t;
  put(t.p / "a", "abcdef");
  put(t.p / "taken", "old");
  fs::create_symlink(t.p / "a", t.p / "link");
  ASSERT_EQ(::mkfifo((t.p / "fifo").c_str(), 0600), 0);
  // The limit equals the length of "abcdef", so a source of exactly limit bytes must pass.
  ASSERT_TRUE(CopyRegularFile((t.p / "a").string(), (t.p / "b").string(), 6));
  std::ifstream in(t.p / "b");
  std::string s;
  in >> s;
  EXPECT_EQ(s, "abcdef");

  struct C {
    std::string from, to;
    int64_t limit;
    const base::Error* cause;  // null: the system's reason
  } cases[] = {
      {"a", "c", 5, &ErrFileTooLarge},
      {"link", "c", 0, &ErrNotRegularFile},
      {"fifo", "c", 0, &ErrNotRegularFile},
      {"a", "taken", 0, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    base::Status r;
    ASSERT_TRUE(finishesSoon([&] { r = CopyRegularFile((t.p / c.from).string(), (t.p / c.to).string(), c.limit); },
                             t.p / "fifo"));
    ASSERT_FALSE(r);
    if (c.cause) {
      EXPECT_TRUE(r.error().Is(*c.cause)) << r.error().What();
    }
  }
  // The first three cases all aim at c, so one look after the loop shows that none of them left a
  // partial copy.
  EXPECT_FALSE(fs::exists(t.p / "c"));
  std::ifstream old(t.p / "taken");
  // s still holds "abcdef" from the first copy; if taken had been emptied, nothing would be read
  // and the comparison would fail as well.
  old >> s;
  EXPECT_EQ(s, "old");
}

// A copy onto a full disk says so (the caller then tells the operator to free space),
// and leaves no part of the copy behind.
TEST(Files, CopyOntoAFullDiskIsADiskFull) {
  Tmp t;
  put(t.p / "a", std::string(64 << 10, 'x'));
  fs::create_directories(t.p / "full");
  // The number tells which step went wrong: 1 the copy succeeded, 2 it failed for another reason,
  // 3 part of the copy was left behind, 0 all as expected.
  auto code = testenv::OnFullDisk((t.p / "full").string(), [&] {
    auto r = CopyRegularFile((t.p / "a").string(), (t.p / "full" / "b").string(), 0);
    if (r) return 1;
    if (!r.error().Is(base::ErrDiskFull)) {
      std::fprintf(stderr, "not a full disk: %s\n", r.error().What().c_str());
      return 2;
    }
    return fs::exists(t.p / "full" / "b") ? 3 : 0;
  });
  // No code means the full disk could not be set up, which says nothing about the copy, so the
  // test is skipped.
  if (!code) GTEST_SKIP() << "this system makes no file system for a test (mount namespaces refused)";
  EXPECT_EQ(*code, 0);
}

TEST(Files, SetFileTimesChangesALinkNotItsTarget) {
  Tmp t;
  put(t.p / "target", "x");
  fs::create_symlink(t.p / "target", t.p / "link");
  struct stat before {};
  ::stat((t.p / "target").c_str(), &before);
  // 1000 ms is second 1 of Unix time, far from the target's fresh time, so a change to the wrong
  // file shows. Below, stat follows the link to the target, while lstat reads the link itself.
  ASSERT_TRUE(SetFileTimes((t.p / "link").string(), base::FromUnixMilli(1000)));
  struct stat after {
  }, link{};
  ::stat((t.p / "target").c_str(), &after);
  ::lstat((t.p / "link").c_str(), &link);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(link.st_mtim.tv_sec, 1);
}
