// The Windows program under Wine, for the end-to-end tests of the Windows build. They
// are built in the Linux tree, which drives the fake peers natively, and run by
// scripts/windows-test, which names the Windows build folder and its Wine prefix.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// What a program run to its end said: its exit status and its output (standard output
// and error together, line ends without the carriage returns of Windows text mode).
struct RunResult {
  int status = -1;
  std::string output;
};

// Runs argv to its end with its output in <dir>/<name>, the environment on top of this
// one, and no registry root: the Windows program then uses the prefix's own hives, as
// the copy the service manager starts does.
inline RunResult RunToEnd(const fs::path& dir, std::vector<std::string> argv,
                          const std::vector<std::pair<std::string, std::string>>& env = {},
                          const std::string& name = "run.txt") {
  fs::remove(dir / name);
  RunResult r;
  {
    Process p(dir, std::move(argv), name, {.registry_root = false, .env = env, .close_stdin = true});
    r.status = p.Wait();
  }
  for (char c : ReadFile(dir / name)) {
    if (c != '\r') r.output += c;
  }
  return r;
}

// The values of a registry key of the prefix as Wine's own reg.exe lists them (name to
// type and data); empty when the key cannot be read.
struct RegEntry {
  std::string type, data;
  bool operator==(const RegEntry&) const = default;
};
inline std::map<std::string, RegEntry> RegQuery(const Wine& wine, const fs::path& dir, const std::string& key) {
  std::map<std::string, RegEntry> values;
  auto r = RunToEnd(dir, wine.Argv("reg", {"query", key}), {}, "reg.txt");
  if (r.status != 0) return values;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    // "    Name    REG_SZ    data"
    if (line.rfind("    ", 0) != 0) continue;
    line = line.substr(4);
    size_t a = line.find("    ");
    if (a == std::string::npos) continue;
    size_t b = line.find("    ", a + 4);
    std::string type = line.substr(a + 4, b == std::string::npos ? std::string::npos : b - a - 4);
    values[line.substr(0, a)] = {type, b == std::string::npos ? "" : line.substr(b + 4)};
  }
  return values;
}

// Writes text values under a key of the prefix's registry (created when missing) in
// one `reg import`.
inline bool WineRegSetStrings(const Wine& w, const fs::path& dir, const std::string& key,
                              const std::map<std::string, std::string>& values) {
  auto quoted = [](const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
      if (c == '\\' || c == '"') q += '\\';
      q += c;
    }
    return q + "\"";
  };
  std::string root = key.substr(0, key.find('\\'));
  std::string full = (root == "HKCU"   ? "HKEY_CURRENT_USER"
                      : root == "HKLM" ? "HKEY_LOCAL_MACHINE"
                                       : root) +
                     key.substr(root.size());
  std::string text = "REGEDIT4\r\n\r\n[" + full + "]\r\n";
  for (const auto& [name, value] : values) text += quoted(name) + "=" + quoted(value) + "\r\n";
  fs::path file = dir / "import.reg";
  std::ofstream(file, std::ios::binary) << text;
  RunResult r = RunToEnd(dir, w.Argv("reg", {"import", WindowsPath(file)}), {}, "reg.txt");
  fs::remove(file);
  return r.status == 0;
}

// A test of the Windows program: the Wine setup windows-test names, and a fresh folder
// of this machine for the test's files, removed at the end.
class WineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = WineFromEnvironment();
    ASSERT_TRUE(w) << "run by scripts/windows-test, which sets VELQOR_WINDOWS_BUILD and WINEPREFIX";
    wine_ = *w;
    root_ = fs::temp_directory_path() / ("velqor-wine-" + std::to_string(::getpid()) + "-" + TestName());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  static std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

  Wine wine_;
  fs::path root_;
};

}  // namespace velqor::e2e
