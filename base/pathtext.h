// Paths and their text. Names travel through the program as UTF-8 (JSON, settings,
// the database, logs); a std::filesystem::path made from a plain std::string would
// read it in the system's code page on Windows, so a Hindi or Tamil name could not
// be opened again after it was listed. These helpers make the path from UTF-8 and
// give UTF-8 back, the same bytes on every system.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace base {

// The path a UTF-8 text names (on Windows the matching wide name).
std::filesystem::path U8Path(std::string_view utf8);
// The UTF-8 text of a path; U8Path(PathText(p)) == p.
std::string PathText(const std::filesystem::path& path);
// std::fopen for a path, through the wide call on Windows so that any name opens.
std::FILE* OpenFile(const std::filesystem::path& path, const char* mode);

// Path texts as Windows programs write them (TallyPrime, a share's UNC name) reach the
// service on every system, so these read them by their text, not by the system's rules.

// What follows a path text's last '/' or '\': the whole text when there is neither,
// "" after a trailing separator.
std::string BaseName(std::string_view path);
// The file name a Windows program means by a path text: BaseName without a drive
// prefix ("C:photo.png" names "photo.png" in the current folder of drive C).
std::string FileName(std::string_view path);
// The elements of a path text below its volume, cleaned by their text alone: repeated
// separators and "." go, ".." takes the element before it (and is dropped at a root),
// no trailing separator; joined with sep, which leads when rooted. With sep '\' both
// '/' and '\' separate elements, with '/' only '/'. Nothing left: "." (sep when rooted).
std::string CleanElements(std::string_view path, char sep, bool rooted);

}  // namespace base
