#include "internal/platform/paths.h"

#include <string>
#include <vector>

#include "base/strings.h"

namespace velqor::platform {

namespace {

// The elements of a path, root included as its own element.
std::vector<std::string> Elements(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& e : p) {
    std::string s = e.string();
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// Windows compares names without regard to letter case.
bool SameElement(const std::string& a, const std::string& b) { return base::EqualFoldASCII(a, b); }

}  // namespace

bool Within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto file = Elements(path);
  auto parts = Elements(folder);
  if (parts.empty() || parts.size() > file.size()) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!SameElement(parts[i], file[i])) return false;
  }
  return true;
}

// A path like "\srv\x" names a file on the current drive, whichever that is.
bool RootedPathIsAbsolute() { return false; }

}  // namespace velqor::platform
