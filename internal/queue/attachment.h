// The attachment check: whether a message may name or serve a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace velqor::platform {
class PinnedFolders;
}

namespace velqor::queue {

// The three refusals of checkFile.
extern const base::Error ErrFileNotFound;  // "file not found"
extern const base::Error ErrFileDenied;    // "file is not in an allowed folder"
extern const base::Error ErrFileTooLarge;  // "file is too large"

// Checks an attachment path: absolute, not a network or device path, every link
// resolved, inside one of the folders after resolution, a regular file, and at most
// limit bytes (limit <= 0: no limit). Returns the resolved path. Windows forms (drive
// letters, UNC prefixes, backslashes) are read the same way on every system. With
// pinned, a folder counts only while it is still the folder first found at its path.
base::Result<std::string> checkFile(const std::string& path, const std::vector<std::string>& folders, int64_t limit,
                                    platform::PinnedFolders* pinned = nullptr);
// Whether a resolved path lies inside one of the folders (each resolved; folders that
// cannot be resolved, or with pinned are no longer the folder first found there, are
// skipped).
bool under(const std::string& resolved, const std::vector<std::string>& folders,
           platform::PinnedFolders* pinned = nullptr);

}  // namespace velqor::queue
