// The small system facilities on Windows.
#include <winsock2.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/platform/console.h"
#include "internal/platform/disk.h"
#include "internal/platform/folders.h"
#include "internal/platform/memory.h"
#include "internal/platform/mime.h"
#include "internal/platform/net.h"
#include "internal/platform/signals.h"
#include "internal/platform/system.h"

namespace velqor::platform {
namespace {

// Mostly checks the form of each answer, since the actual folders, names and sizes differ from
// machine to machine.
TEST(SystemWin, FoldersDiskAndNames) {
  EXPECT_EQ(OSArch(), "windows/amd64");
  EXPECT_TRUE(std::filesystem::is_directory(ProgramData())) << ProgramData();
  auto drive = SystemDrive();
  // Stops the test on a wrong length, because the next line indexes the second character.
  ASSERT_EQ(drive.size(), 2u);
  EXPECT_EQ(drive[1], ':');
  EXPECT_FALSE(HostName().empty());
  // System tools come from the system folder, whatever the search path holds.
  std::string msiexec = SystemProgram("msiexec.exe");
  // Windows ignores case in paths but this comparison does not, so both spellings of the folder
  // are accepted.
  EXPECT_TRUE(msiexec.ends_with("\\system32\\msiexec.exe") || msiexec.ends_with("\\System32\\msiexec.exe")) << msiexec;
  EXPECT_TRUE(std::filesystem::is_regular_file(msiexec)) << msiexec;
  // "C:" alone would mean the current folder on that drive; the added backslash makes it the root.
  auto free = FreeBytes(drive + "\\");
  ASSERT_TRUE(free) << free.error().What();
  EXPECT_GT(*free, 0u);
  EXPECT_EQ(FreeBytes("Q:\\no\\such\\folder").error().What(), "The system cannot find the path specified.");
  // Standard streams redirected by the test runner or not: asking never fails.
  (void)IsTerminal(StdStream::Output);
  // Reads as "a terminal is also open": the only combination that fails is a closed stream
  // reported as a terminal.
  EXPECT_TRUE(IsOpen(StdStream::Error) || !IsTerminal(StdStream::Error));
  TuneAllocator();
  ReleaseFreeMemory();
}

// The lookup ignores case but needs the leading dot, and an unknown extension gives an empty
// string, not an error.
TEST(SystemWin, MediaTypesFallBackToTheBuiltInTable) {
  EXPECT_EQ(MimeTypeByExtension(".pdf"), "application/pdf");
  EXPECT_EQ(MimeTypeByExtension(".PNG"), "image/png");
  EXPECT_EQ(MimeTypeByExtension(".no-such-extension"), "");
  EXPECT_EQ(MimeTypeByExtension("pdf"), "");
}

// On Windows SO_REUSEADDR can let a second socket bind a port already in use. Both sockets set it
// here, so the refusal at the end must come from ListenExclusively.
TEST(SystemWin, ExclusiveListenerRefusesASecondBind) {
  WSADATA wsa;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET a = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  SOCKET b = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  BOOL yes = TRUE;
  // What a library may have set before: it must not let a second listener in.
  ::setsockopt(a, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  ListenExclusively(static_cast<std::intptr_t>(a));
  // The port stays zero, so the system picks a free one. getsockname then writes that port into
  // addr, and the second bind aims at exactly the same address.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int len = sizeof addr;
  ::getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len);
  ASSERT_EQ(::listen(a, 4), 0);
  // The socket is already listening here, so this changes the backlog of a live listener.
  EXPECT_TRUE(SetListenBacklog(static_cast<std::intptr_t>(a), 64));
  ::setsockopt(b, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  EXPECT_NE(::bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::closesocket(a);
  ::closesocket(b);
  ::WSACleanup();
}

// Covers two uses in a row: the first ends by a console event, the second by its own release.
TEST(SystemWin, ConsoleBreakCancelsTheContext) {
  auto [ctx, release] = NotifyInterrupt(base::Context::Background());
  EXPECT_FALSE(ctx.Done());
  // Group 0 means every process sharing this console, the test itself included.
  if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
    release();
    GTEST_SKIP() << "the system sent no console event (Wine sends none to a process without its own console)";
  }
  // Sleep answers false when the context ends first. The event arrives on another thread, so five
  // seconds is the upper bound, not the usual wait.
  EXPECT_FALSE(ctx.Sleep(std::chrono::seconds(5)));
  EXPECT_TRUE(ctx.Err().Is(base::ErrCanceled));
  release();
  // The second context must start out live, with nothing carried over from the cancelled first
  // one. Its full 20 ms sleep shows that, and the release alone then ends it.
  auto [ctx2, release2] = NotifyInterrupt(base::Context::Background());
  EXPECT_TRUE(ctx2.Sleep(std::chrono::milliseconds(20)));
  release2();
  EXPECT_TRUE(ctx2.Done());
}

}  // namespace
}  // namespace velqor::platform
