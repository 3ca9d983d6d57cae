// How this system compares and reads paths.
#pragma once

#include <filesystem>
#include <string>

namespace velqor::platform {

// Whether path is folder itself or lies below it, compared element by element (so
// "/data/in" does not contain "/data/inbox"), with the system's rule for letter case
// (Windows ignores it). Both should already be resolved (canonical); nothing here
// touches the disk.
bool Within(const std::filesystem::path& path, const std::filesystem::path& folder);
// Whether two elements of paths (UTF-8) name the same entry by this system's rule
// for letter case: exactly here, without regard to ASCII case on Windows.
bool SameElement(const std::string& a, const std::string& b);

// Whether a path rooted without a drive ("/srv/x") names a file on its own. Here it
// does; on Windows it is relative to the current drive.
bool RootedPathIsAbsolute();

}  // namespace velqor::platform
