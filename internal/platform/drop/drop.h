// Operating-system facilities of the drop folder: data protection for the stored
// network password, network connections for shared drop folders, drive types, and
// the file operations (renames that never replace, file times) the intake needs.
// On Windows these are CryptProtectData, WNetAddConnection2W, GetDriveTypeW and
// MoveFileExW; here they are POSIX stand-ins with the same effect where one exists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace velqor::platform {

// ---- data protection (local machine)
// Protects bytes so that any account of this computer can unprotect them. Here:
// AES-256-GCM under a machine key file (mode 0600) created on first use; the output
// is a version byte, the 12-byte nonce, the cipher text and the 16-byte tag.
// Empty input fails with "nothing to protect".
base::Result<std::string> Protect(std::string_view plain);
// The reverse; empty input fails with "nothing to unprotect", altered or foreign
// data with "the protected data cannot be read on this computer".
base::Result<std::string> Unprotect(std::string_view sealed);
// The machine key file: ProgramData()/Velqor/machine.key, unless SetMachineKeyPath
// named another (tests).
std::string MachineKeyPath();
void SetMachineKeyPath(std::string path);

// ---- network connections
// Windows error codes the drop folder's sign-in tells apart.
inline constexpr uint32_t kErrorSessionCredentialConflict = 1219;
inline constexpr uint32_t kErrorAlreadyAssigned = 85;
// The error of the network calls where this system has none.
extern const base::Error ErrNetNotSupported;  // "network folders (\\SERVER\Share) are not supported on this system"
// Whether this system reaches folders by network path (\\SERVER\Share\...): true on
// Windows, false here.
bool NetworkFolders();

// Signs in to a share root (\\SERVER\Share) for this process without a drive
// letter and without remembering it. The answer is the Windows result code (0 is
// success); an error only when the call cannot be made at all (here, always for a
// network path: ErrNetNotSupported).
base::Result<uint32_t> AddConnection(std::string_view remote, std::string_view user, std::string_view password);
// Drops the connection to a share root, forced.
base::Result<uint32_t> CancelConnection(std::string_view remote);

// ---- drive types (the values of GetDriveTypeW)
inline constexpr uint32_t kDriveUnknown = 0;
inline constexpr uint32_t kDriveNoRootDir = 1;
inline constexpr uint32_t kDriveRemovable = 2;
inline constexpr uint32_t kDriveFixed = 3;
inline constexpr uint32_t kDriveRemote = 4;
inline constexpr uint32_t kDriveCDROM = 5;
inline constexpr uint32_t kDriveRAMDisk = 6;
// The type of the drive holding root. A drive-letter root ("Z:\") names nothing on
// this system and answers kDriveUnknown; any other path is asked of statfs: a
// missing path gives kDriveNoRootDir, network file systems kDriveRemote, memory
// file systems kDriveRAMDisk, the rest kDriveFixed.
uint32_t DriveType(std::string_view root);

// ---- files
// Renames from to to, failing (with "file exists" as the cause) when to already
// exists; never replaces.
base::Status RenameNoReplace(const std::string& from, const std::string& to);
// Sets a file's access and modification times. A link is changed itself, never the
// file it points to.
base::Status SetFileTimes(const std::string& path, base::Time t);
// True when an error of RenameNoReplace says the target exists.
bool IsExists(const base::Error& err);

// ---- reading what others put into the drop folder
// Anyone who can write to the drop folder decides what its names are, so the files
// read or copied from it are taken as plain files only: a link in the last element
// of the path is not followed, and a pipe, device or folder is refused without
// being waited on (a pipe with no writer would otherwise block the reader for
// good). Here: lstat, then open with O_NOFOLLOW | O_NONBLOCK and a check of the
// opened file. On Windows the same holds for reparse points and for device names
// such as CON, NUL, COM1 or AUX, with or without an extension.
extern const base::Error ErrNotRegularFile;  // "not a regular file"
extern const base::Error ErrFileTooLarge;    // "the file is larger than the limit"

// Reads a whole plain file of at most limit bytes (limit >= 0). The size is checked
// before anything is read, and never more than limit + 1 bytes are read, so a file
// that grows meanwhile is refused too. Refusals carry ErrNotRegularFile or
// ErrFileTooLarge as their cause; other failures the system's reason.
base::Result<std::string> ReadRegularFile(const std::string& path, int64_t limit);

// Copies a plain file into a new file to (created exclusively, mode 0644: an
// existing file is never replaced). limit > 0: a source of more than limit bytes,
// found before or while copying, fails with ErrFileTooLarge; 0: no limit. Whatever
// fails, no partial target is left behind.
base::Status CopyRegularFile(const std::string& from, const std::string& to, int64_t limit);

// The length of one path element in the unit of the file system's limit on it, and
// that limit: UTF-8 bytes here, UTF-16 code units on Windows; 255 on both.
size_t NameUnits(std::string_view name);
inline constexpr size_t kMaxNameUnits = 255;

}  // namespace velqor::platform
