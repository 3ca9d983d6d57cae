// Desktop facilities on Windows.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/pathtext.h"
#include "internal/platform/desktop/desktop.h"
#include "internal/platform/process.h"

namespace velqor::platform {
namespace {

namespace fs = std::filesystem;

TEST(NamedMutexWin, ASecondOwnerIsRefused) {
  const std::string name = "Local\\VelqorTest" + std::to_string(CurrentProcessId());
  EXPECT_FALSE(NamedMutex::Held(name));
  {
    auto first = NamedMutex::Create(name);
    ASSERT_TRUE(first) << first.error().What();
    EXPECT_TRUE(NamedMutex::Held(name));
    auto second = NamedMutex::Create(name);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(ErrAlreadyExists));
    EXPECT_TRUE(NamedMutex::Create(name + "Other"));
  }
  EXPECT_FALSE(NamedMutex::Held(name));
  EXPECT_TRUE(NamedMutex::Create(name));
}

// The holder's id is there for others while it holds the mutex, and gone with it; a
// refused creator leaves it as it was. (A holder in another process: the tray's
// program tests.)
TEST(NamedMutexWin, TheHolderIsKnownWhileItHolds) {
  const std::string name = "Local\\VelqorHolderTest" + std::to_string(CurrentProcessId());
  EXPECT_EQ(NamedMutex::Holder(name), 0);
  for (int round = 0; round < 2; ++round) {
    auto mine = NamedMutex::Create(name);
    ASSERT_TRUE(mine) << mine.error().What();
    EXPECT_EQ(NamedMutex::Holder(name), CurrentProcessId());
    EXPECT_FALSE(NamedMutex::Create(name));
    EXPECT_EQ(NamedMutex::Holder(name), CurrentProcessId());
    mine->reset();
    EXPECT_EQ(NamedMutex::Holder(name), 0);
  }
}

std::string SystemFolder() {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  return fs::path(std::wstring(dir, n)).string();
}

// A tool named bare is the system folder's file, never one of that name beside this
// program, the first place the search path looks: setup runs as administrator from
// wherever it was downloaded to.
TEST(CommandsWin, ToolsComeFromTheSystemFolderOnly) {
  const std::string sys = SystemFolder();
  EXPECT_EQ(SystemToolPath("icacls"), sys + "\\icacls.exe");
  EXPECT_EQ(SystemToolPath("net"), sys + "\\net.exe");
  EXPECT_EQ(SystemToolPath("net.exe"), sys + "\\net.exe");
  EXPECT_EQ(SystemToolPath("C:\\Tools\\x.exe"), "C:\\Tools\\x.exe");

  // The planted icacls.exe beside the test program is a copy of the test program
  // itself (a program of its own, where a copy of a system tool could be the same
  // tool under Wine): run, it would print its test filter and run no test.
  auto self = Executable();
  ASSERT_TRUE(self) << self.error().What();
  const fs::path planted = fs::path(*self).parent_path() / "icacls.exe";
  std::error_code ec;
  fs::copy_file(*self, planted, fs::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << ec.message();
  SystemCommandRunner r;
  auto out = r.Run("icacls", {"--gtest_filter=Planted.None"});
  fs::remove(planted, ec);
  EXPECT_EQ(out.output.find("Planted.None"), std::string::npos) << out.output;
  EXPECT_EQ(r.Ran(), (std::vector<std::vector<std::string>>{{"icacls", "--gtest_filter=Planted.None"}}));
}

TEST(CommandsWin, ProgramsRunAndEveryLineIsRecorded) {
  fs::path d = fs::temp_directory_path() / ("velqor-cmd-" + std::to_string(CurrentProcessId()));
  fs::create_directories(d);
  SystemCommandRunner r(base::PathText(d / "commands.log"));
  auto ok = r.Run("cmd", {"/c", "echo out"});
  EXPECT_TRUE(ok.err.ok()) << ok.err.What();
  EXPECT_EQ(ok.output, "out\r\n");
  auto bad = r.Run("cmd", {"/c", "exit 3"});
  EXPECT_EQ(bad.err.What(), "exit status 3");
  auto missing = r.Run("velqor-no-such-tool", {});
  EXPECT_EQ(missing.err.What(), "exec: \"velqor-no-such-tool\": executable file not found in " + SystemFolder());
  EXPECT_EQ(r.Ran().size(), 3u);
  std::ifstream log(d / "commands.log");
  std::string first;
  std::getline(log, first);
  EXPECT_EQ(first, "cmd /c \"echo out\"");
  log.close();
  fs::remove_all(d);
}

TEST(AccountsWin, WellKnownNamesAndProcesses) {
  EXPECT_EQ(AccountName("S-1-1-0").value_or("?"), "Everyone");
  EXPECT_EQ(AccountName("S-1-5-32-544").value_or("?"), "Administrators");
  EXPECT_EQ(AccountName("S-1-5-18").value_or("?"), "SYSTEM");
  EXPECT_EQ(AccountName("not a sid").error().What(), "No mapping between account names and security IDs was done.");
  EXPECT_TRUE(WaitForProcess(0, std::chrono::milliseconds(10)));
  EXPECT_TRUE(WaitForProcess(0x3ffffff0, std::chrono::milliseconds(10)));
  EXPECT_FALSE(WaitForProcess(CurrentProcessId(), std::chrono::milliseconds(30)));
  EXPECT_EQ(CurrentProgramFile().value_or("?"), Executable().value_or("!"));
}

TEST(TrayWin, IconLoopStartsAndQuits) {
  auto host = NewSystemTrayHost();
  std::atomic<int> ready{0}, exits{0};
  // A 1x1 icon: the directory, one entry, then the bitmap.
  std::string ico("\0\0\1\0\1\0\1\1\0\0\1\0\x20\0\x30\0\0\0\x16\0\0\0", 22);
  std::string bmp(40, '\0');
  bmp[0] = 40, bmp[4] = 1, bmp[8] = 2, bmp[12] = 1, bmp[14] = 32;
  ico += bmp + std::string("\xff\0\0\xff", 4) + std::string(4, '\0');
  std::thread loop([&] {
    host->Run(
        [&] {
          host->SetTooltip("Velqor: running");
          host->SetIcon(ico);
          host->AddMenuItem("Open dashboard", "")->Disable();
          host->AddSeparator();
          ++ready;
          host->Quit();
        },
        [&] { ++exits; });
  });
  loop.join();
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(exits, 1);

  auto early = NewSystemTrayHost();
  early->Quit();  // before its loop: the loop ends at once
  early->Run([&] { ++ready; }, [&] { ++exits; });
  EXPECT_EQ(exits, 2);
}

}  // namespace
}  // namespace velqor::platform
