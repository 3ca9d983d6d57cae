// Helpers shared by the files of this package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace velqor::drop {

// Reads of a message file that is not complete JSON yet before it is rejected.
inline constexpr int kMaxTries = 3;

bool isNetPath(std::string_view p);
bool hasDrive(std::string_view p);
// Why this system cannot have a folder of that form at all (a network path where it
// has no network folders, a drive letter where it has no drives); no error otherwise.
base::Error foreignFolder(const std::string& dir);
std::string cleanPath(std::string_view path);
std::string lastElement(std::string_view path);
base::Error connectShare(const std::string& root, const std::string& user, const std::string& password);

// What the intake needs to know of a file: it exists, its kind, size and time.
struct FileInfo {
  bool regular = false;
  bool dir = false;
  int64_t size = 0;
  base::Time mod;
};
// Follows links; nullopt when nothing is there.
std::optional<FileInfo> statFile(const std::string& path);
// The part of the name from its last "." (".json"), or "".
std::string extOf(std::string_view name);
bool isMessageFile(std::string_view name);
// The raw bytes of a message file, read as a plain file only (no link, pipe or
// device) and never more than kMaxMessageBytes + 1 of them; the refusals carry
// platform::ErrNotRegularFile or platform::ErrFileTooLarge.
base::Result<std::string> readMessageFile(const std::string& path);
// Links resolved; nullopt when the path does not exist.
std::optional<std::string> realPath(const std::string& path);

}  // namespace velqor::drop
