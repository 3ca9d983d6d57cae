// The registry: keys with typed values in two hives. On Windows the system's own
// hives; a registry with a root keeps both under the current user's key
// "Software\VelqorTest\<root, with \ / : as _>\HKLM|HKCU", so tests need no
// administrator. On other systems each hive is one file under a root folder, written
// whole and atomically under an inter-process lock, readable only by its owner. Key
// and value names compare without regard to case.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velqor::platform {

enum class Hive { LocalMachine, CurrentUser };

enum class ValueType : uint32_t {
  String = 1,        // REG_SZ
  ExpandString = 2,  // REG_EXPAND_SZ
  Binary = 3,        // REG_BINARY
  DWord = 4,         // REG_DWORD
  QWord = 11,        // REG_QWORD
};

struct RegValue {
  ValueType type = ValueType::String;
  std::string text;     // String, ExpandString
  uint64_t number = 0;  // DWord, QWord
  std::string bytes;    // Binary
};

// The system's own texts for a missing key or value and for a value of another type.
extern const base::Error ErrNotExist;        // "The system cannot find the file specified."
extern const base::Error ErrUnexpectedType;  // "unexpected key value type"

// Whether the registry of this build is the stand-in of hive files under a root folder
// (POSIX systems) rather than the system's own; the user is told about that folder only
// where it is the registry.
extern const bool kRegistryStandIn;

// A key path as both forms read it: '/' read as '\\', single backslashes, no separator
// at either end (the system's registry refuses a leading one). Letter case is kept;
// the stand-in compares keys by their lower-case form.
std::string CleanKeyPath(const std::string& path);

// How people write a key: "HKLM\\<path>" or "HKCU\\<path>". HiveNamed reads the root
// word in any case and knows no other; KeyName writes the upper-case form, and
// ParseKeyName reads it back: the hive and the path after the first backslash (empty
// when there is none), or nothing for another root word.
std::optional<Hive> HiveNamed(std::string_view root);
std::string KeyName(Hive hive, const std::string& path);
std::optional<std::pair<Hive, std::string>> ParseKeyName(std::string_view key);

class Registry {
 public:
  // Hive files live under root.
  explicit Registry(std::filesystem::path root);
  // The stand-in's root named by VELQOR_REGISTRY_ROOT, else the system's state
  // folder. On Windows always none: the real hives (the product reads no variable).
  static Registry Default();
  static std::filesystem::path DefaultRoot();

  const std::filesystem::path& Root() const { return root_; }

  // Creates the key (and its parents) when missing.
  base::Status CreateKey(Hive hive, const std::string& path) const;
  bool KeyExists(Hive hive, const std::string& path) const;
  // Removes the key with its values and subkeys; ErrNotExist when missing.
  base::Status DeleteKey(Hive hive, const std::string& path) const;

  // ErrNotExist when the key or value is missing.
  base::Result<RegValue> GetValue(Hive hive, const std::string& path, const std::string& name) const;
  // REG_SZ or REG_EXPAND_SZ text; ErrUnexpectedType for other types.
  base::Result<std::string> GetString(Hive hive, const std::string& path, const std::string& name) const;
  // REG_DWORD or REG_QWORD; ErrUnexpectedType for other types.
  base::Result<uint64_t> GetInteger(Hive hive, const std::string& path, const std::string& name) const;
  base::Result<std::vector<std::string>> ValueNames(Hive hive, const std::string& path) const;

  // Setting a value needs an existing key (ErrNotExist otherwise), like an opened key.
  base::Status SetValue(Hive hive, const std::string& path, const std::string& name, const RegValue& v) const;
  base::Status SetString(Hive hive, const std::string& path, const std::string& name, const std::string& v) const;
  base::Status SetExpandString(Hive hive, const std::string& path, const std::string& name, const std::string& v) const;
  base::Status SetDWord(Hive hive, const std::string& path, const std::string& name, uint32_t v) const;
  base::Status SetQWord(Hive hive, const std::string& path, const std::string& name, uint64_t v) const;
  base::Status SetBinary(Hive hive, const std::string& path, const std::string& name, const std::string& v) const;
  base::Status DeleteValue(Hive hive, const std::string& path, const std::string& name) const;
  // The file that holds hive in the stand-in (empty for the system's own registry), so
  // that a user told of a missing key learns where it was looked for.
  std::filesystem::path HiveFile(Hive hive) const;

 private:
  std::filesystem::path root_;
};

}  // namespace velqor::platform
