// Files others read are written whole under a temporary name beside the final one,
// flushed to the disk, then renamed into place: a reader or a crash sees the old file
// or the new one, never half of it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Writes data to path that way; the temporary file is path + tmp_suffix. Every
// failure is reported ("cannot create", "cannot write", "cannot flush", "cannot
// rename", each naming the file and the system's reason) and leaves no temporary
// file behind; path is then unchanged.
Status WriteFileAtomic(const std::string& path, std::string_view data, std::string_view tmp_suffix = ".tmp");

// What is being received (an upload, a file spilled from a request) is named with
// kPartialSuffix until it is whole, so that a stop in the middle leaves only entries
// that are known to be unfinished.
inline constexpr char kPartialSuffix[] = ".part";
// Removes the entries of folder (files, and folders with all they hold) whose names
// begin with prefix and end with kPartialSuffix: what a process stopped in the middle
// of receiving left. Run it before anything may receive again. Answers how many went;
// a folder that cannot be read removes nothing.
int RemovePartials(const std::filesystem::path& folder, std::string_view prefix);

}  // namespace base
