// The Windows program under Wine, for the end-to-end tests of the Windows build. They
// are built in the Linux tree, which drives the fake peers natively, and run by
// scripts/windows-test, which names the Windows build folder and its Wine prefix.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/e2e/e2e_util.h"

namespace velqor::e2e {

struct Wine {
  fs::path build;   // the Windows build folder (velqor.exe)
  fs::path prefix;  // its Wine prefix, with the persistent wineserver windows-test keeps
  fs::path runner;  // scripts/wine-run

  fs::path Program() const { return build / "velqor.exe"; }

  // argv that runs a Windows program with these arguments in the prefix.
  std::vector<std::string> Argv(const fs::path& exe, std::vector<std::string> args) const {
    args.insert(args.begin(), {runner.string(), prefix.string(), exe.string()});
    return args;
  }
  std::vector<std::string> Velqor(std::vector<std::string> args) const { return Argv(Program(), std::move(args)); }
};

// The Windows build windows-test names in VELQOR_WINDOWS_BUILD (with WINEPREFIX), or
// nothing when the test runs outside it.
inline std::optional<Wine> WineFromEnvironment() {
  const char* build = std::getenv("VELQOR_WINDOWS_BUILD");
  const char* prefix = std::getenv("WINEPREFIX");
  if (!build || !*build || !prefix || !*prefix) return std::nullopt;
  return Wine{build, prefix, fs::path(VELQOR_SOURCE_DIR) / "scripts" / "wine-run"};
}

// A path of this machine as the Windows program sees it: Wine maps / to drive Z:.
inline std::string WindowsPath(const fs::path& p) {
  std::string s = fs::absolute(p).lexically_normal().string();
  for (char& c : s)
    if (c == '/') c = '\\';
  return "Z:" + s;
}

}  // namespace velqor::e2e
