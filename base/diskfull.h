// A write refused because the disk is full: SQLite's "database or disk is full", the
// system's "no space left on device" or a disk quota. The failures that carry it keep
// their own text and are recognised with err.Is(ErrDiskFull), so an answer can say
// what is wrong and what to do instead of a bare internal error. SQLite statements
// (sqlite.h), WriteFileAtomic and the platform's file writes mark their failures so.
#pragma once

#include <string>

#include "base/error.h"

namespace base {

// Its own text is the advice the service gives.
extern const Error ErrDiskFull;
// A failure of the given text that Is(ErrDiskFull).
Error DiskFull(std::string text);
// Whether an errno value means the disk is full (ENOSPC, EDQUOT).
bool IsDiskFullErrno(int err);

}  // namespace base
