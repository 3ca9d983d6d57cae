// What both forms of the path rules share: a folder's elements compared in turn, each
// by the form's SameElement.
#include <string>
#include <vector>

#include "base/pathtext.h"
#include "internal/platform/paths.h"

namespace velqor::platform {

namespace {

// The elements of a path, root included as its own element.
std::vector<std::string> Elements(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& e : p) {
    std::string s = base::PathText(e);
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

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

}  // namespace velqor::platform
