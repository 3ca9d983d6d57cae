/*
 * Gives disk-full failures of differing wording one shared error to be recognised by, and picks
 * out the errno values.
 */
#include "base/diskfull.h"

#include <cerrno>

namespace base {

const Error ErrDiskFull("the disk holding the data folder is full: free space on it");

Error DiskFull(std::string text) { return Error(std::move(text), ErrDiskFull); }

bool IsDiskFullErrno(int err) {
#ifdef EDQUOT
  if (err == EDQUOT) return true;
#endif
  return err == ENOSPC;
}

}  // namespace base
