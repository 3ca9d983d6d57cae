// Data protection by the system (DPAPI), bound to this computer rather than to one
// account, so the service and the administrator's tools read the same password.
#include <windows.h>
// After windows.h:
#include <dpapi.h>

#include "internal/platform/drop/drop.h"

namespace velqor::platform {

base::Result<std::string> Protect(std::string_view plain) {
  if (plain.empty()) return base::Fail("nothing to protect");
  DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                          CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return base::Fail("cannot protect: the system refused (Windows error " + std::to_string(::GetLastError()) + ")");
  }
  std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  return sealed;
}

base::Result<std::string> Unprotect(std::string_view sealed) {
  if (sealed.empty()) return base::Fail("nothing to unprotect");
  DATA_BLOB in{static_cast<DWORD>(sealed.size()), reinterpret_cast<BYTE*>(const_cast<char*>(sealed.data()))};
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return base::Fail("the protected data cannot be read on this computer");
  }
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return plain;
}

}  // namespace velqor::platform
