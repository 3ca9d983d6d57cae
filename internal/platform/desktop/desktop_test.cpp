/*
 * Runs the desktop facilities against real lock files, child processes and system tools on a POSIX
 * system. The mutex tests point VELQOR_RUNTIME_DIR at a fresh folder before their first call,
 * because the lock file's path is worked out from it on every call, and unset it at the end. The
 * tool test likewise changes PATH and puts it back. These variables belong to the whole process,
 * so tests that change them must not run at the same time in one process.
 */
#include "internal/platform/desktop/desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/platform/cmdline.h"
#include "testing/testenv/testenv.h"
#include "testing/testenv/wait.h"

namespace velqor::platform {
namespace {

namespace fs = std::filesystem;

fs::path TempDir(const std::string& name) {
  // A folder left under the same process id is emptied first, so no old lock file or log can
  // affect the result.
  fs::path d = fs::temp_directory_path() / ("velqor-desktop-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

TEST(NamedMutex, OneHolderPerName) {
  fs::path rt = TempDir("mutex");
  testenv::SetEnv("VELQOR_RUNTIME_DIR", rt.c_str());
  EXPECT_FALSE(NamedMutex::Held("Local\\VelqorTest"));
  {
    auto first = NamedMutex::Create("Local\\VelqorTest");
    ASSERT_TRUE(first) << first.error().What();
    EXPECT_TRUE(NamedMutex::Held("Local\\VelqorTest"));
    // The refusal works within one process too: a flock belongs to the opened file, and Create
    // opens the file anew.
    auto second = NamedMutex::Create("Local\\VelqorTest");
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(ErrAlreadyExists));
    // The temporary result is destroyed at the end of this statement, which frees the other name
    // at once.
    EXPECT_TRUE(NamedMutex::Create("Local\\Other"));
  }
  // The lock file is still in the folder here; what counts is that nobody has it locked.
  EXPECT_FALSE(NamedMutex::Held("Local\\VelqorTest"));
  EXPECT_TRUE(NamedMutex::Create("Local\\VelqorTest"));
  testenv::UnsetEnv("VELQOR_RUNTIME_DIR");
  fs::remove_all(rt);
}

// The holder's id is there for others while it holds the mutex, and gone with it: in
// this process, then in a child that holds it until it is killed.
TEST(NamedMutex, TheHolderIsKnownWhileItHolds) {
  fs::path rt = TempDir("holder");
  testenv::SetEnv("VELQOR_RUNTIME_DIR", rt.c_str());
  const std::string name = "Local\\VelqorHolderTest";
  EXPECT_EQ(NamedMutex::Holder(name), 0);
  // The second round starts with the id of the first still in the lock file, so it also covers
  // taking over a used file.
  for (int round = 0; round < 2; ++round) {
    auto mine = NamedMutex::Create(name);
    ASSERT_TRUE(mine) << mine.error().What();
    EXPECT_EQ(NamedMutex::Holder(name), ::getpid());
    EXPECT_FALSE(NamedMutex::Create(name));
    EXPECT_EQ(NamedMutex::Holder(name), ::getpid()) << "a refused creator replaced the holder's id";
    mine->reset();
    EXPECT_EQ(NamedMutex::Holder(name), 0);
  }
  // The child writes one byte once it has tried to take the mutex, so the parent needs no sleep to
  // know when to look.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto held = NamedMutex::Create(name);
    char c = held ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    // The child must not return into the test framework, where it would go on with the parent's
    // checks and cleanup. The mutex stays held because held is still in scope.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // The parent has closed its own write end, so a child that died early gives 0 bytes here rather
  // than a read that blocks for good.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(c, '1');
  EXPECT_EQ(NamedMutex::Holder(name), child);
  ::kill(child, SIGKILL);
  // The child has not been reaped yet, so this also covers a zombie counting as ended. No
  // destructor ran in it: the system closed its descriptors, and that released the lock.
  ASSERT_TRUE(WaitForProcess(child, testenv::kWait));
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(NamedMutex::Holder(name), 0);
  testenv::UnsetEnv("VELQOR_RUNTIME_DIR");
  fs::remove_all(rt);
}

// A tool is the system's, never one found along the search path: a planted "sh"
// first on PATH is not run, and a tool only on PATH is not found.
TEST(Commands, ToolsComeFromTheSystemFoldersOnly) {
  fs::path d = TempDir("planted");
  for (const char* name : {"sh", "velqor-planted-tool"}) {
    std::ofstream(d / name) << "#!/bin/sh\necho planted\n";
    fs::permissions(d / name, fs::perms::owner_all);
  }
  const char* old_path = std::getenv("PATH");
  // Copied before PATH is changed, since the pointer from getenv may not stay valid after that.
  std::string saved = old_path ? old_path : "";
  testenv::SetEnv("PATH", d.string() + ":" + saved);
  SystemCommandRunner r;
  auto sh = r.Run("sh", {"-c", "echo real"});
  auto planted = r.Run("velqor-planted-tool", {});
  testenv::SetEnv("PATH", saved);
  // The planted script would have printed "planted" whatever its arguments.
  EXPECT_EQ(sh.output, "real\n");
  EXPECT_NE(SystemToolPath("sh"), (d / "sh").string());
  EXPECT_EQ(SystemToolPath("velqor-planted-tool"), "");
  EXPECT_EQ(planted.err.What(),
            "exec: \"velqor-planted-tool\": executable file not found in /usr/sbin, /usr/bin, /sbin or /bin");
  EXPECT_EQ(planted.output, "");
  fs::remove_all(d);
}

TEST(Commands, IcaclsAndProgramsAndRecording) {
  fs::path d = TempDir("cmd");
  fs::create_directories(d / "app");
  fs::create_directories(d / "data");
  SystemCommandRunner r((d / "commands.log").string());
  auto a = r.Run("icacls", {(d / "app").string(), "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
                            "*S-1-5-32-544:(OI)(CI)F", "*S-1-5-32-545:(OI)(CI)RX"});
  EXPECT_TRUE(a.err.ok()) << a.err.What();
  // The same command without the Users group (S-1-5-32-545), which makes the difference between
  // 0755 and 0700 below.
  auto b = r.Run("icacls", {(d / "data").string(), "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
                            "*S-1-5-32-544:(OI)(CI)F"});
  EXPECT_TRUE(b.err.ok());
  struct stat st {};
  ::stat((d / "app").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ::stat((d / "data").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder that does not exist comes back as an exit status in the outcome, just like a failing
  // program.
  auto missing = r.Run("icacls", {(d / "nope").string(), "/inheritance:r"});
  EXPECT_EQ(missing.err.What(), "exit status 2");

  auto ok = r.Run("sh", {"-c", "echo out; echo err >&2"});
  EXPECT_TRUE(ok.err.ok());
  EXPECT_EQ(ok.output, "out\nerr\n");
  auto bad = r.Run("sh", {"-c", "echo no; exit 3"});
  EXPECT_EQ(bad.err.What(), "exit status 3");
  EXPECT_EQ(bad.output, "no\n");
  // Three icacls and two sh calls: the ones that failed are recorded as well.
  EXPECT_EQ(r.Ran().size(), 5u);
  std::ifstream log(d / "commands.log");
  std::string first;
  std::getline(log, first);
  EXPECT_EQ(first.rfind("icacls " + (d / "app").string() + " /inheritance:r /grant:r", 0), 0u) << first;
  fs::remove_all(d);
}

TEST(Elevation, NamesTheRemedyOrRunsAsAdministrator) {
  if (::geteuid() == 0) {
    fs::path d = TempDir("elev");
    fs::path mark = d / "ran";
    // The parameters are one command line, so QuoteArg keeps "touch <path>" together as the single
    // argument sh expects after -c. RunElevated does not wait for the program, hence the polling
    // for the file.
    EXPECT_TRUE(RunElevated("/bin/sh", "-c " + QuoteArg("touch " + mark.string())));
    (void)testenv::WaitUntil([&] { return fs::exists(mark); });
    EXPECT_TRUE(fs::exists(mark));
    fs::remove_all(d);
  } else {
    auto r = RunElevated("/bin/true", "");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().What().find("as root"), std::string::npos);
  }
}

TEST(WaitForProcess, EndedAndMissingProcesses) {
  EXPECT_TRUE(WaitForProcess(0, std::chrono::milliseconds(10)));
  // 0x3ffffff0 is 1073741808, far above the highest process id Linux gives out (4194304), so no
  // such process can exist.
  EXPECT_TRUE(WaitForProcess(0x3ffffff0, std::chrono::milliseconds(10)));
  // This process is plainly still running, so the wait must use up its 30 ms and report false.
  EXPECT_FALSE(WaitForProcess(::getpid(), std::chrono::milliseconds(30)));
  EXPECT_EQ(AccountName("S-1-1-0").value(), "Everyone");
  EXPECT_FALSE(AccountName("S-1-5-99"));
}

}  // namespace
}  // namespace velqor::platform
