// The Windows process start the platform's own Windows forms share.
#pragma once

#include <windows.h>

#include <utility>

#include "base/error.h"
#include "internal/platform/process.h"

namespace velqor::platform::win {

struct StdHandles {
  HANDLE in = nullptr, out = nullptr, err = nullptr;  // inheritable
};

// Starts the program of opts (its Output is not used) with exactly these three
// handles passed on, nothing else of ours; the new process's handle and id.
base::Result<std::pair<HANDLE, DWORD>> StartProcess(const SpawnOptions& opts, const StdHandles& std_handles);

// The program file: a path as given (".exe" added when it has no extension and is
// not there without), or with search a bare name looked up in the system's order.
base::Result<std::wstring> FindProgram(const std::string& program, bool search);

// An inheritable handle on the null device, for reading or writing.
HANDLE OpenNull(bool write);

}  // namespace velqor::platform::win
