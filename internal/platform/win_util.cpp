/*
 * Translates between the program's own forms and those of the Windows API: text, error codes, path
 * names and file times. The functions keep no changing state and do not depend on one another, so
 * they can be called in any order and from any thread. Text is converted in two passes, one to
 * measure and one to fill. Times are shifted between the 1601 and 1970 epochs in steps of 100
 * nanoseconds.
 */
#include "internal/platform/win_util.h"

#include <array>
#include <cwctype>

namespace velqor::platform::win {

// Empty text returns early because the system call treats a length of zero as an error. With flags
// of 0, malformed UTF-8 does not fail the call: the bad bytes become U+FFFD.
std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // A null buffer of size 0 asks only for the length needed. As the input length is given
  // explicitly, the view needs no terminating null and none is counted: the two bytes of "é" give
  // n = 1.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The reverse of Wide, with the same two passes: the single UTF-16 unit of "€" gives n = 3. An
// unpaired surrogate, which Windows permits in file names, becomes U+FFFD, so such a name does not
// survive the trip to UTF-8 and back.
std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  // The last two arguments must be null for CP_UTF8; the system refuses the call otherwise.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Tests compare some of these sentences word for word, so changing one can break them. The
// header's Error overloads build on this text, with or without a step name in front.
std::string ErrorText(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS:
      return "The operation completed successfully.";
    case ERROR_INVALID_FUNCTION:
      return "Incorrect function.";
    case ERROR_FILE_NOT_FOUND:
      return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND:
      return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED:
      return "Access is denied.";
    case ERROR_INVALID_HANDLE:
      return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return "Not enough memory resources are available to process this command.";
    case ERROR_INVALID_DATA:
      return "The data is invalid.";
    case ERROR_INVALID_DRIVE:
      return "The system cannot find the drive specified.";
    case ERROR_NOT_SAME_DEVICE:
      return "The system cannot move the file to a different disk drive.";
    case ERROR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used by another process.";
    case ERROR_LOCK_VIOLATION:
      return "The process cannot access the file because another process has locked a portion of the file.";
    case ERROR_HANDLE_EOF:
      return "Reached the end of the file.";
    // The two full-disk codes read differently here, yet IsDiskFull treats them as one condition.
    // Code should test that, not the text.
    case ERROR_HANDLE_DISK_FULL:
      return "The disk is full.";
    case ERROR_NOT_SUPPORTED:
      return "The request is not supported.";
    case ERROR_BAD_NETPATH:
      return "The network path was not found.";
    case ERROR_BAD_NET_NAME:
      return "The network name cannot be found.";
    case ERROR_FILE_EXISTS:
      return "The file exists.";
    case ERROR_INVALID_PARAMETER:
      return "The parameter is incorrect.";
    case ERROR_BROKEN_PIPE:
      return "The pipe has been ended.";
    case ERROR_DISK_FULL:
      return "There is not enough space on the disk.";
    case ERROR_INSUFFICIENT_BUFFER:
      return "The data area passed to a system call is too small.";
    case ERROR_INVALID_NAME:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_DIR_NOT_EMPTY:
      return "The directory is not empty.";
    case ERROR_BAD_PATHNAME:
      return "The specified path is invalid.";
    case ERROR_ALREADY_EXISTS:
      return "Cannot create a file when that file already exists.";
    case ERROR_BAD_EXE_FORMAT:
      return "The program is not a valid Windows application.";
    case ERROR_FILENAME_EXCED_RANGE:
      return "The filename or extension is too long.";
    case ERROR_NO_DATA:
      return "The pipe is being closed.";
    case ERROR_MORE_DATA:
      return "More data is available.";
    case ERROR_NO_MORE_ITEMS:
      return "No more data is available.";
    case ERROR_DIRECTORY:
      return "The directory name is invalid.";
    case ERROR_CANT_RESOLVE_FILENAME:
      return "The name of the file cannot be resolved by the system.";
    case ERROR_SERVICE_REQUEST_TIMEOUT:
      return "The service did not respond to the start or control request in a timely fashion.";
    case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT:
      return "The service process could not connect to the service controller.";
    case ERROR_SERVICE_ALREADY_RUNNING:
      return "An instance of the service is already running.";
    case ERROR_SERVICE_DISABLED:
      return "The service cannot be started, either because it is disabled or because it has no enabled devices "
             "associated with it.";
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return "The specified service does not exist as an installed service.";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL:
      return "The service cannot accept control messages at this time.";
    case ERROR_SERVICE_NOT_ACTIVE:
      return "The service has not been started.";
    case ERROR_SERVICE_MARKED_FOR_DELETE:
      return "The specified service has been marked for deletion.";
    case ERROR_SERVICE_EXISTS:
      return "The specified service already exists.";
    case ERROR_DUPLICATE_SERVICE_NAME:
      return "The name is already in use as either a service name or a service display name.";
    case ERROR_CANCELLED:
      return "The operation was canceled by the user.";
    case ERROR_NO_NETWORK:
      return "The network is not present or not started.";
    case ERROR_NONE_MAPPED:
      return "No mapping between account names and security IDs was done.";
    case ERROR_LOGON_FAILURE:
      return "The user name or password is incorrect.";
    case ERROR_PRIVILEGE_NOT_HELD:
      return "A required privilege is not held by the client.";
    case 740:
      return "The requested operation requires elevation.";
    // Keeps the number so that an unlisted code can still be looked up: 1234 gives "Windows error
    // 1234".
    default:
      return "Windows error " + std::to_string(code);
  }
}

// Works on the text alone and never touches the file system. A path starting with the device
// prefix is settled at once, with either slash in each place; otherwise the last element decides.
bool IsDeviceName(std::wstring_view path) {
  if (path.size() >= 4 && (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/') &&
      path[2] == L'.' && (path[3] == L'\\' || path[3] == L'/')) {
    return true;
  }
  auto cut = path.find_last_of(L"\\/:");
  std::wstring_view name = cut == std::wstring_view::npos ? path : path.substr(cut + 1);
  // The system ignores what follows the device name: "CON.json", "nul .txt" and
  // "COM1:" all reach the device.
  name = name.substr(0, name.find_first_of(L".:"));
  while (!name.empty() && name.back() == L' ') name.remove_suffix(1);
  // By now "C:\tmp\nul .txt" is down to "nul". Upper-casing it lets one comparison cover every mix
  // of case.
  std::wstring upper;
  for (wchar_t c : name) upper += static_cast<wchar_t>(std::towupper(c));
  static const std::array<std::wstring_view, 6> plain = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  // The whole name must match, so "console" or "nul1" stays an ordinary file name.
  for (auto d : plain) {
    if (upper == d) return true;
  }
  // COM1-COM9 and LPT1-LPT9, also with the superscript digits the system counts.
  if (upper.size() == 4 && (upper.starts_with(L"COM") || upper.starts_with(L"LPT"))) {
    // The length check has already ruled out "COM10", and the range here rules out "COM0".
    wchar_t d = upper[3];
    return (d >= L'1' && d <= L'9') || d == L'\u00b9' || d == L'\u00b2' || d == L'\u00b3';
  }
  return false;
}

namespace {
// 100-nanosecond steps between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDiff = 116444736000000000LL;
}  // namespace

// The division drops anything finer than 100 nanoseconds. One second after the 1970 epoch is
// 1,000,000,000 ns, hence 10,000,000 steps, and the result is 116444736010000000.
FILETIME ToFileTime(base::Time t) {
  int64_t ticks = t.time_since_epoch().count() / 100 + kEpochDiff;
  FILETIME ft;
  // FILETIME holds the count as two 32-bit halves. The 1970 epoch, 0x019DB1DED53E8000, splits into
  // low 0xD53E8000 and high 0x019DB1DE.
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xffffffffu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return ft;
}

// Undoes ToFileTime down to its 100-nanosecond step: 150 ns after the epoch goes out as one step
// and comes back as 100 ns.
base::Time FromFileTime(const FILETIME& ft) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return base::Time(std::chrono::nanoseconds((ticks - kEpochDiff) * 100));
}

}  // namespace velqor::platform::win
