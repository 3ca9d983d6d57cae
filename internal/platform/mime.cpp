/*
 * Finds the MIME type of a file extension in a text table whose lines hold a type and then its
 * extensions. Read and Lookup both use lower-case keys without the dot, so they must change
 * together. The table is read anew on each MimeTypeFromTable call, and one that cannot be opened
 * yields an empty type.
 */
#include "internal/platform/mime.h"

#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "internal/platform/mime_table.h"

namespace velqor::platform {

namespace mimetable {

// A later line for the same extension replaces an earlier one, as the system's own
// readers do.
std::map<std::string, std::string> Read(const std::filesystem::path& table) {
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
  // ".PDF" looks up "pdf"; "pdf" without its dot, or "." alone, finds nothing.
  if (ext.size() < 2 || ext.front() != '.') return {};
  auto it = table.find(base::ToLowerASCII(ext.substr(1)));
  return it == table.end() ? std::string() : it->second;
}

}  // namespace mimetable

std::string MimeTypeFromTable(const std::filesystem::path& table, std::string_view ext) {
  return mimetable::Lookup(mimetable::Read(table), ext);
}

}  // namespace velqor::platform
