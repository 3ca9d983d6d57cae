/*
 * Turns UTF-8 text into filesystem paths and back, and opens files by path. The text functions go
 * by characters alone and never ask the file system. FileName builds on BaseName; CleanElements
 * collects views into its argument, then joins them.
 */
#include "base/pathtext.h"

#include <cctype>
#include <string>
#include <vector>

namespace base {

std::filesystem::path U8Path(std::string_view utf8) {
  // char8_t text is read as UTF-8 on every system; plain char text would not be.
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string PathText(const std::filesystem::path& path) {
  std::u8string s = path.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

std::FILE* OpenFile(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
  std::wstring wmode(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(path.c_str(), wmode.c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

std::string BaseName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string FileName(std::string_view path) {
  std::string last = BaseName(path);
  // The cast matters because isalpha is undefined for negative values, which UTF-8 bytes are where
  // char is signed.
  if (last.size() >= 2 && last[1] == ':' && std::isalpha(static_cast<unsigned char>(last[0]))) last.erase(0, 2);
  return last;
}

std::string CleanElements(std::string_view path, char sep, bool rooted) {
  const std::string_view seps = sep == '\\' ? "\\/" : "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  // With <=, an empty path or a trailing separator yields one last empty element, which is
  // skipped; i then passes the end.
  while (i <= path.size()) {
    size_t j = path.find_first_of(seps, i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // Unrooted "x/../../y": the first ".." removes x, the second is kept, giving "../y". A kept
      // ".." is never removed by a later one.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out(rooted ? 1 : 0, sep);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += sep;
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace base
