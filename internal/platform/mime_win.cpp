/*
 * Looks an extension up in the registry first and falls back to a fixed table when that gives
 * nothing, so a type registered on the machine wins over the built-in one.
 */
#include <windows.h>

#include <map>

#include "base/strings.h"
#include "internal/platform/mime.h"
#include "internal/platform/mime_table.h"
#include "internal/platform/win_util.h"

namespace velqor::platform {

namespace {

// The types every Windows edition should know but a fresh or trimmed system (a new
// Wine prefix has no ".pdf") may lack.
const std::map<std::string, std::string>& BuiltIn() {
  static const std::map<std::string, std::string> table = {
      {"csv", "text/csv"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"gif", "image/gif"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"json", "application/json"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
      {"ogg", "audio/ogg"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
      {"webp", "image/webp"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"xml", "text/xml"},
      {"zip", "application/zip"},
  };
  return table;
}

std::string FromClassesRoot(const std::string& ext) {
  wchar_t buf[256];
  DWORD size = sizeof buf;
  // The size goes in as bytes (512 for 256 wide characters); a longer value fails the call and
  // counts as missing. The REG_SZ filter refuses other value types and ensures the terminator that
  // Utf8(buf) relies on.
  if (::RegGetValueW(HKEY_CLASSES_ROOT, win::Wide(ext).c_str(), L"Content Type", RRF_RT_REG_SZ, nullptr, buf, &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  return win::Utf8(buf);
}

}  // namespace

std::string MimeTypeByExtension(std::string_view ext) {
  if (ext.size() < 2 || ext.front() != '.') return {};
  // The key keeps its dot, as both look-ups expect: ".PDF" becomes ".pdf", which names the
  // registry key and is also the form Lookup takes.
  std::string key = base::ToLowerASCII(ext);
  if (auto sys = FromClassesRoot(key); !sys.empty()) return sys;
  return mimetable::Lookup(BuiltIn(), key);
}

}  // namespace velqor::platform
