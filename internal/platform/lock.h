// An exclusive lock on a file, held by one process at a time for as long as the
// lock object lives, and let go by the system when the process ends however it
// ends: a second instance of the service over the same data is refused instead of
// working on it beside the first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velqor::platform {

// The lock is held by another process (or another lock object of this one).
extern const base::Error ErrLocked;  // "the lock file is held by another process"

// Carried by an ErrLocked failure (err.As<LockHeld>()): what the holder wrote into
// the file about itself, its first line, empty when it wrote nothing yet.
struct LockHeld {
  std::string Holder;
};

class ExclusiveLock {
 public:
  // Creates the file (mode 0600) when missing, locks it without waiting, and writes
  // holder into it in place of what an earlier holder wrote, for a refused one to
  // read. On POSIX systems an flock on the open file; on Windows the file opened
  // with no sharing but for reading, so no other process can open it to write (and
  // so lock it), rename or delete it while it is held.
  static base::Result<std::unique_ptr<ExclusiveLock>> Acquire(const std::filesystem::path& file,
                                                              std::string_view holder);
  ~ExclusiveLock();
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  explicit ExclusiveLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // the file's descriptor; on Windows its handle
};

// The holder's text as a refusal shows it: the first line, at most 200 bytes.
std::string HolderLine(std::string_view text);

}  // namespace velqor::platform
