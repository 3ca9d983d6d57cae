// Well-known folders of the system.
#pragma once

#include <string>

namespace velqor::platform {

// The machine-wide application data folder (Windows: the known folder ProgramData,
// whatever the environment says). Here: the ProgramData or PROGRAMDATA environment
// value, else /var/lib for the administrator and the user's own data folder otherwise.
std::string ProgramData();
// The system drive's root (Windows: the drive of the Windows folder, "C:"). Here:
// the SystemDrive or SYSTEMDRIVE environment value, else /opt for the administrator
// and the user's ~/.local/opt otherwise.
std::string SystemDrive();
// The computer's host name (Windows: its DNS host name).
std::string HostName();

}  // namespace velqor::platform
