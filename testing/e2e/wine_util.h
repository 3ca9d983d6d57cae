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

// A Windows program run to its end in the prefix against the real hives (the
// VELQOR_REGISTRY_ROOT that Process sets is taken away): its exit status and what it
// printed. The output stays in memory; callers decide what of it may be shown.
struct WineResult {
  int status = -1;
  std::string out;
};
inline WineResult RunInWine(const Wine& w, const fs::path& dir, const fs::path& exe, std::vector<std::string> args) {
  static int n = 0;
  const std::string name = "wine-run-" + std::to_string(++n) + ".txt";
  std::vector<std::string> argv = w.Argv(exe, std::move(args));
  argv.insert(argv.begin(), {"/usr/bin/env", "-u", "VELQOR_REGISTRY_ROOT"});
  WineResult r;
  {
    Process p(dir, argv, name);
    r.status = p.Wait();
    r.out = p.Console();
  }
  fs::remove(dir / name);
  return r;
}

// The values of one key of the prefix's registry as `reg query` shows them: name to
// data (REG_DWORD as "0x..." text). Empty when the key is missing.
inline std::map<std::string, std::string> WineRegValues(const Wine& w, const fs::path& dir, const std::string& key) {
  std::map<std::string, std::string> out;
  WineResult r = RunInWine(w, dir, "reg", {"query", key});
  if (r.status != 0) return out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with("    ")) continue;
    std::istringstream f(line);
    std::string name, type, data;
    f >> name >> type;
    std::getline(f >> std::ws, data);
    if (type.starts_with("REG_")) out[name] = data;
  }
  return out;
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
  std::string full = (root == "HKCU" ? "HKEY_CURRENT_USER" : root == "HKLM" ? "HKEY_LOCAL_MACHINE" : root) +
                     key.substr(root.size());
  std::string text = "REGEDIT4\r\n\r\n[" + full + "]\r\n";
  for (const auto& [name, value] : values) text += quoted(name) + "=" + quoted(value) + "\r\n";
  fs::path file = dir / "import.reg";
  std::ofstream(file, std::ios::binary) << text;
  WineResult r = RunInWine(w, dir, "reg", {"import", WindowsPath(file)});
  fs::remove(file);
  return r.status == 0;
}

}  // namespace velqor::e2e
