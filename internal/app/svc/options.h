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

struct Options {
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
  // Servers on this machine standing in for the maker's update and support servers
  // (empty: the maker's), and the publisher key that signs the stand-in's updates.
  std::string updateBase;
  std::string supportBase;
  std::string updateKey;
  // The development secret the registry option "none" signs requests with.
  std::string devSecret;
};

// The default registry text; only this exact text lets the installed folders apply.
inline constexpr const char* kDefaultRegistry = "HKLM\\SOFTWARE\\Velqor";

// "none" gives no location; otherwise "HKLM\path" or "HKCU\path".
base::Result<std::optional<winsvc::Handshake>> parseRegistry(const std::string& text, const platform::Registry& reg);

// One folder value of a key, trimmed of blanks and trailing backslashes; "" when the
// key or value cannot be read.
std::string folderFromRegistry(const platform::Registry& reg, platform::Hive root, const std::string& path,
                               const std::string& value);

// The update publisher's public key built into this program (the build setting
// VELQOR_UPDATE_KEY; empty unless a release sets it).
extern const char* const kBuiltInUpdateKey;
// The registry value under the product key (HKLM\SOFTWARE\Velqor) that replaces the
// built-in key on one PC.
inline constexpr const char* kUpdateKeyValue = "UpdateKey";
// The update publisher's key text the updater gets, the first that is not blank of:
// given (a test's own, or -update-key of a developer run), the registry value
// UpdateKey, built_in.
std::string publisherKey(const std::string& given, const platform::Registry& reg,
                         const std::string& built_in = kBuiltInUpdateKey);

// The result of reading the command line.
struct Parsed {
  Options opts;
  int exit_code = -1;  // >= 0: end the process with this status (help, bad option)
  std::string output;  // what to print before ending (to stderr)
};
// Reads the options after the command word and applies the installed folders.
Parsed parseOptions(const std::vector<std::string>& args, const platform::Registry& reg);

}  // namespace velqor::app::svc
