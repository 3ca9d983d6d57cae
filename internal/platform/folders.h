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
// The full path of a program of the system folder (Windows: the System32 folder, e.g.
// C:\Windows\System32\msiexec.exe), so a system tool is never taken from the search
// path or the current folder. "" on a system without such a folder (here).
std::string SystemProgram(const std::string& name);

}  // namespace velqor::platform
