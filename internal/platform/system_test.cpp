#include "internal/platform/system.h"
#include "internal/platform/folders.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

namespace velqor::platform {
namespace {

// The build's own idea of the system must agree with what the kernel reports for
// the machine the tests run on (tests never run cross-built).
TEST(OSArch, NamesTheSystemItRunsOn) {
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  std::string sys = u.sysname;
  std::transform(sys.begin(), sys.end(), sys.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::map<std::string, std::string> arch = {
      {"x86_64", "amd64"}, {"aarch64", "arm64"}, {"arm64", "arm64"}, {"i686", "386"}, {"riscv64", "riscv64"}};
  auto a = arch.find(u.machine);
  ASSERT_NE(a, arch.end()) << u.machine;
  EXPECT_EQ(OSArch(), sys + "/" + a->second);
}

// There is no system folder of Windows tools here.
TEST(SystemProgram, NoneHere) { EXPECT_EQ(SystemProgram("msiexec.exe"), ""); }

}  // namespace
}  // namespace velqor::platform
