// Files others read are written whole under a temporary name beside the final one,
// flushed to the disk, then renamed into place: a reader or a crash sees the old file
// or the new one, never half of it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Writes data to path that way; the temporary file is path + tmp_suffix. Every
// failure is reported ("cannot create", "cannot write", "cannot flush", "cannot
// rename", each naming the file and the system's reason) and leaves no temporary
// file behind; path is then unchanged.
Status WriteFileAtomic(const std::string& path, std::string_view data, std::string_view tmp_suffix = ".tmp");

}  // namespace base
