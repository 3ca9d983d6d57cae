// Open files by descriptor, for the few places that must keep one file open across
// steps (a download that sends the file it checked, a log that appends whole lines).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"

namespace velqor::platform {

struct FileInfo {
  bool Regular = false;  // a plain file (not a folder, device or pipe)
  int64_t Size = 0;
  base::Time ModTime;
};

extern const base::Error ErrNotBeneath;  // "not inside the folder, or reached through a link"
// "the folder was replaced since the service first opened it"
extern const base::Error ErrFolderReplaced;
// "too many files are open": the process (or the system) has no descriptor or
// handle left for one more. It passes once others are closed, so it is a reason to
// try again, never a sign that the file is missing.
extern const base::Error ErrTooManyFiles;

// Which folder a path reaches, the same whatever path reaches it: the device and
// inode (on Windows the volume's serial number and the file id). A folder renamed
// away and another (or a link elsewhere) put in its place has another.
struct FolderID {
  uint64_t Volume = 0;
  uint64_t Index = 0;
  bool operator==(const FolderID&) const = default;
};

// The identity of the folder path names now, its links followed; fails when there is
// no folder there.
base::Result<FolderID> IdentifyFolder(const std::filesystem::path& folder);

// The identity each folder had when it was first asked for here, kept for the
// service's life, so that a folder swapped for a link elsewhere (or for another
// folder) after it was configured is told from the one first found there. A folder
// that is a link when it is first asked for stays allowed: its identity is that of
// the folder the link leads to then. Safe for several threads.
class PinnedFolders {
 public:
  // Records the identity of every folder that has none yet and can be found now; a
  // missing one is recorded when it is first found.
  void Pin(const std::vector<std::filesystem::path>& folders) EXCLUDES(mu_);
  // The recorded identity of folder, recorded now when it has none yet; nothing when
  // there is no folder there.
  std::optional<FolderID> Of(const std::filesystem::path& folder) EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  std::map<std::filesystem::path, FolderID> pins_ GUARDED_BY(mu_);
};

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
  // folder. folder itself, the operator's setting, may be reached through links;
  // with pinned, the folder reached must be the one of that identity (one swapped
  // for a link elsewhere since fails with ErrFolderReplaced as its cause).
  // A path that does not lie under folder fails with ErrNotBeneath as its cause, and
  // so does a link on the way.
  static base::Result<File> OpenBeneath(const std::filesystem::path& folder, const std::filesystem::path& path,
                                        std::optional<FolderID> pinned = std::nullopt);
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
