#include "internal/platform/mime.h"

#include <fstream>
#include <map>
#include <sstream>

#include "base/strings.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace velqor::platform {

namespace {

// Extension without its dot, lower-cased, to type. A later line for the same
// extension replaces an earlier one, as the system's own readers do.
std::map<std::string, std::string> ReadTable(const std::filesystem::path& table) {
  std::map<std::string, std::string> out;
  std::ifstream in(table);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, ext;
    if (!(words >> type)) continue;
    while (words >> ext) out[base::ToLowerASCII(ext)] = type;
  }
  return out;
}

std::string Lookup(const std::map<std::string, std::string>& table, std::string_view ext) {
  if (ext.size() < 2 || ext.front() != '.') return {};
  auto it = table.find(base::ToLowerASCII(ext.substr(1)));
  return it == table.end() ? std::string() : it->second;
}

}  // namespace

std::string MimeTypeFromTable(const std::filesystem::path& table, std::string_view ext) {
  return Lookup(ReadTable(table), ext);
}

#ifdef _WIN32
std::string MimeTypeByExtension(std::string_view ext) {
  if (ext.size() < 2 || ext.front() != '.') return {};
  std::string key = base::ToLowerASCII(ext);
  char buf[256];
  DWORD size = sizeof buf;
  if (RegGetValueA(HKEY_CLASSES_ROOT, key.c_str(), "Content Type", RRF_RT_REG_SZ, nullptr, buf, &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  return std::string(buf);
}
#else
std::string MimeTypeByExtension(std::string_view ext) {
  static const std::map<std::string, std::string> table = ReadTable("/etc/mime.types");
  return Lookup(table, ext);
}
#endif

}  // namespace velqor::platform
