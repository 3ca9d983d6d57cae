// The service command's options, and the rules that turn them into a handshake
// location and installed folders.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/platform/registry.h"
#include "internal/winsvc/winsvc.h"

namespace velqor::app::svc {

struct options {
  std::string dataDir;
  std::string allow;
  std::string registry = "HKLM\\SOFTWARE\\Velqor";
  bool fake = false;
  std::string isd = "91";
  bool debug = false;
  int64_t port = 17891;
  std::string dropDir = "C:\\VelqorDrop";
  // The name the installer shared the drop folder under; empty: none recorded (the
  // folder's own name is assumed).
  std::string dropShare;
  bool noDrop = false;
};

// The default registry text; only this exact text lets the installed folders apply.
inline constexpr const char* kDefaultRegistry = "HKLM\\SOFTWARE\\Velqor";

// "none" gives no location; otherwise "HKLM\path" or "HKCU\path".
base::Result<std::optional<winsvc::Handshake>> parseRegistry(const std::string& text,
                                                             const platform::Registry& reg);

// One folder value of a key, trimmed of blanks and trailing backslashes; "" when the
// key or value cannot be read.
std::string folderFromRegistry(const platform::Registry& reg, platform::Hive root, const std::string& path,
                               const std::string& value);

// The result of reading the command line.
struct Parsed {
  options opts;
  int exit_code = -1;   // >= 0: end the process with this status (help, bad option)
  std::string output;   // what to print before ending (to stderr)
};
// Reads the options after the command word and applies the installed folders.
Parsed parseOptions(const std::vector<std::string>& args, const platform::Registry& reg);

// The "service" command: args are the arguments after the command word. Returns the
// process's exit status.
int Main(const std::vector<std::string>& args);

}  // namespace velqor::app::svc
