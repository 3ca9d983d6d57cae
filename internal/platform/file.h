// Open files by descriptor, for the few places that must keep one file open across
// steps (a download that sends the file it checked, a log that appends whole lines).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace velqor::platform {

struct FileInfo {
  bool Regular = false;  // a plain file (not a folder, device or pipe)
  int64_t Size = 0;
  base::Time ModTime;
};

extern const base::Error ErrNotBeneath;  // "not inside the folder, or reached through a link"

class File {
 public:
  // Opens an existing file for reading. A link in the last element of the path is not
  // followed, so a link put in place of a checked file is refused. On Windows a
  // device name ("CON", "NUL.txt", "\\.\...") and anything the system does not keep
  // on a disk (a pipe) are refused as well.
  static base::Result<File> OpenRead(const std::filesystem::path& path);
  // Opens an existing file below folder for reading, as OpenRead does, following no
  // link on the way: every element of path below folder is opened in turn inside the
  // one before it, and a link there (on Windows any reparse point: a symbolic link,
  // a junction, a mount point) is refused, so a folder swapped for a link after the
  // file was checked cannot lead out. On Windows, where a folder cannot be opened
  // within another, the folders on the way are held open (so they cannot be renamed
  // or replaced meanwhile) and the opened file's own path is checked to lie under
  // folder. folder itself, the operator's setting, may be reached through links.
  // A path that does not lie under folder fails with ErrNotBeneath as its cause, and
  // so does a link on the way.
  static base::Result<File> OpenBeneath(const std::filesystem::path& folder, const std::filesystem::path& path);
  // Opens a file for appending, creating it (mode 0644) when missing.
  static base::Result<File> OpenAppend(const std::filesystem::path& path);

  File() = default;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool IsOpen() const { return fd_ >= 0; }
  base::Result<FileInfo> Stat() const;
  // Reads up to n bytes at offset without moving any position; 0 at the end.
  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) const;
  // Writes all of data (an append file adds it at the end); on failure, done holds
  // how much was written.
  base::Status WriteAll(std::string_view data, size_t& done);
  base::Status Close();

 private:
  File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  // Closes the descriptor, when open, without a word: what a move over the file or
  // its end does.
  void release() noexcept;
  int fd_ = -1;
  std::filesystem::path path_;
};

// The elements of path below folder (both compared as they are written, with the
// system's rule for letter case; "." and ".." of path are read lexically first), or
// nothing when path does not lie strictly below folder.
std::optional<std::vector<std::filesystem::path>> ElementsBelow(const std::filesystem::path& folder,
                                                                const std::filesystem::path& path);

// Keeps customer data to the account the service runs as: an existing folder gets
// mode 0700 and an existing file 0600 on POSIX systems, so other local users can
// neither list nor read them. A missing path is left alone. On Windows an existing
// folder or file gets its own list of rights, full control for SYSTEM,
// Administrators and the account the program runs as (a folder hands it on to what
// it holds), with nothing taken from the folders above; a link is left alone.
base::Status KeepPrivate(const std::filesystem::path& path);
// Whether a folder or file is kept as KeepPrivate keeps it: on POSIX systems no
// rights for the group or others; on Windows a list of rights of its own (nothing
// inherited from above) that grants only SYSTEM, Administrators and the account
// the program runs as. Fails when the path cannot be asked (a missing one too).
base::Result<bool> IsPrivate(const std::filesystem::path& path);

}  // namespace velqor::platform
