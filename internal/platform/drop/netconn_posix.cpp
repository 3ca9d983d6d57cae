// Network connections and drive types.
#include <linux/magic.h>
#include <sys/statfs.h>

#include <string>

#include "internal/platform/drop/drop.h"

namespace velqor::platform {
namespace {

// Answers the share and drive questions on Linux, where signing in to a share is not offered: a
// path starting with two slashes of either kind fails with ErrNetNotSupported, any other succeeds
// with code 0. Drive types come from the file system number that statfs reports.
bool isNetworkPath(std::string_view p) {
  return p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
}

}  // namespace

base::Result<uint32_t> AddConnection(std::string_view remote, std::string_view, std::string_view) {
  if (isNetworkPath(remote)) return base::Fail(ErrNetNotSupported);
  // A local folder needs no sign-in.
  return uint32_t{0};
}

bool NetworkFolders() { return false; }

base::Result<uint32_t> CancelConnection(std::string_view remote) {
  if (isNetworkPath(remote)) return base::Fail(ErrNetNotSupported);
  return uint32_t{0};
}

uint32_t DriveType(std::string_view root) {
  // Tested before statfs, which would take "D:\" for a relative file name.
  if (root.size() >= 2 && root[1] == ':') return kDriveUnknown;
  if (root.empty()) return kDriveNoRootDir;
  struct statfs st {};
  if (::statfs(std::string(root).c_str(), &st) != 0) return kDriveNoRootDir;
  // Unsigned, so that numbers with the top bit set still match where f_type is a signed 32-bit
  // field.
  switch (static_cast<unsigned long>(st.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case CODA_SUPER_MAGIC:
    case 0x65735546UL:  // FUSE (sshfs and the like)
    case 0x6B414653UL:  // AFS
      return kDriveRemote;
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
      return kDriveRAMDisk;
    case 0x9660:  // ISO 9660
      return kDriveCDROM;
    default:
      return kDriveFixed;
  }
}

}  // namespace velqor::platform
