/*
 * Implements the registry on the Windows registry API. Each method turns hive and path into a real
 * key through Locate, opens it for that one call with only the access it needs, and lets Key close
 * it on every way out. Text crosses between UTF-8 and UTF-16 at this border, and system codes
 * become errors through RegError. Nothing is held between calls except the root.
 */
#include <windows.h>

#include <cstring>

#include "base/pathtext.h"
#include "internal/platform/registry.h"
#include "internal/platform/win_util.h"

namespace velqor::platform {

const base::Error ErrNotExist("The system cannot find the file specified.");
const base::Error ErrUnexpectedType("unexpected key value type");

namespace fs = std::filesystem;

namespace {

// Both codes mean that something on the way is missing, so callers need to test for ErrNotExist
// alone.
base::Error RegError(LONG code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return ErrNotExist;
  return win::Error(static_cast<DWORD>(code));
}

// The hive and full key path for one call. A registry with a root keeps both hives
// under the current user's "Software\VelqorTest\<root>", so tests need no
// administrator and leave the real keys alone.
struct Place {
  HKEY hive;
  std::wstring path;
};

// With the root text "C:\tmp\r", LocalMachine and "SOFTWARE/Velqor" this gives the current user's
// "Software\VelqorTest\C__tmp_r\HKLM\SOFTWARE\Velqor".
Place Locate(const fs::path& root, Hive hive, const std::string& path) {
  std::string norm = CleanKeyPath(path);
  // An empty root selects the system's own hives, where CleanKeyPath matters because a leading
  // backslash is refused.
  if (root.empty()) return {hive == Hive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, win::Wide(norm)};
  std::string name = base::PathText(root);
  for (char& c : name) {
    // A backslash left in the name would split it into several nested keys, and the tests' cleanup
    // relies on one flat name.
    if (c == '\\' || c == '/' || c == ':') c = '_';
  }
  std::string full = "Software\\VelqorTest\\" + name + (hive == Hive::LocalMachine ? "\\HKLM" : "\\HKCU");
  // An empty path names the hive's own key, without a trailing backslash.
  if (!norm.empty()) full += "\\" + norm;
  return {HKEY_CURRENT_USER, win::Wide(full)};
}

// Owns one open key handle. Copying is forbidden because two owners would close the same handle
// twice.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_) ::RegCloseKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // For API calls that store a new handle; use it once per Key, since a handle already held would
  // be overwritten without being closed.
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// Opens an existing key; ErrNotExist when it is missing.
base::Status Open(const fs::path& root, Hive hive, const std::string& path, REGSAM access, Key& key) {
  Place p = Locate(root, hive, path);
  LONG rc = ::RegOpenKeyExW(p.hive, p.path.c_str(), 0, access, key.out());
  if (rc != ERROR_SUCCESS) return base::Fail(RegError(rc));
  return base::Ok();
}

}  // namespace

Registry::Registry(fs::path root) : root_(std::move(root)) {}

// Empty: the machine's real hives.
const bool kRegistryStandIn = false;

// Always the machine's own hives: the shipped program reads no variable that could
// move its keys. A test that needs keys of its own builds a Registry with a root, and
// a test that starts velqor.exe names the key with its -registry option.
fs::path Registry::DefaultRoot() { return {}; }

Registry Registry::Default() { return Registry(DefaultRoot()); }

// There is no file to name here, and the empty path tells callers so.
fs::path Registry::HiveFile(Hive) const { return {}; }

base::Status Registry::CreateKey(Hive hive, const std::string& path) const {
  // An empty path would name the hive itself, which is not a key to create; the file form refuses
  // it with the same text.
  if (CleanKeyPath(path).empty()) return base::Fail(base::Error("The parameter is incorrect."));
  Place p = Locate(root_, hive, path);
  Key key;
  // Creates missing parents too and simply opens a key that already exists, so repeating the call
  // succeeds.
  LONG rc = ::RegCreateKeyExW(p.hive, p.path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                              nullptr, key.out(), nullptr);
  if (rc != ERROR_SUCCESS) return base::Fail(RegError(rc));
  return base::Ok();
}

bool Registry::KeyExists(Hive hive, const std::string& path) const {
  Key key;
  return static_cast<bool>(Open(root_, hive, path, KEY_READ, key));
}

base::Status Registry::DeleteKey(Hive hive, const std::string& path) const {
  // Has to come before the call below: with an empty path Locate names the whole hive, and the
  // tree delete would work on everything under it.
  if (CleanKeyPath(path).empty()) return base::Fail(base::Error("The parameter is incorrect."));
  Place p = Locate(root_, hive, path);
  // Takes the subkeys and values along with the key itself; a plain key delete fails while subkeys
  // exist.
  LONG rc = ::RegDeleteTreeW(p.hive, p.path.c_str());
  if (rc != ERROR_SUCCESS) return base::Fail(RegError(rc));
  return base::Ok();
}

base::Result<RegValue> Registry::GetValue(Hive hive, const std::string& path, const std::string& name) const {
  Key key;
  if (auto st = Open(root_, hive, path, KEY_QUERY_VALUE, key); !st) return base::Fail(st.error());
  std::wstring wname = win::Wide(name);
  std::string data;
  DWORD type = 0;
  // The size is asked for first and the data read second, and another process may change the value
  // in between; a value that grew starts the round again with a fresh size.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = 0;
    LONG rc = ::RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return base::Fail(RegError(rc));
    data.assign(size, '\0');
    rc = ::RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    if (rc == ERROR_MORE_DATA) continue;  // it grew between the two calls
    if (rc != ERROR_SUCCESS) return base::Fail(RegError(rc));
    // The value may have shrunk since its size was asked, so the rest of the buffer is cut off.
    data.resize(size);
    break;
  }
  RegValue v;
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      v.type = type == REG_SZ ? ValueType::String : ValueType::ExpandString;
      // Whole characters only: five stored bytes give two characters, and the odd byte is ignored.
      std::wstring w(data.size() / sizeof(wchar_t), L'\0');
      std::memcpy(w.data(), data.data(), w.size() * sizeof(wchar_t));
      while (!w.empty() && w.back() == L'\0') w.pop_back();  // stored with or without its end mark
      v.text = win::Utf8(w);
      break;
    }
    case REG_BINARY:
      v.type = ValueType::Binary;
      v.bytes = data;
      break;
    case REG_DWORD: {
      // The registry stores whatever length a writer gave, so the size is checked before four
      // bytes are copied.
      if (data.size() != 4) return base::Fail(ErrUnexpectedType);
      uint32_t n = 0;
      std::memcpy(&n, data.data(), 4);
      v.type = ValueType::DWord;
      v.number = n;
      break;
    }
    case REG_QWORD: {
      if (data.size() != 8) return base::Fail(ErrUnexpectedType);
      std::memcpy(&v.number, data.data(), 8);
      v.type = ValueType::QWord;
      break;
    }
    default:
      // Types without a place in RegValue, such as string lists, are reported and not handed over
      // as raw bytes.
      return base::Fail(ErrUnexpectedType);
  }
  return v;
}

base::Result<std::vector<std::string>> Registry::ValueNames(Hive hive, const std::string& path) const {
  Key key;
  if (auto st = Open(root_, hive, path, KEY_QUERY_VALUE, key); !st) return base::Fail(st.error());
  DWORD longest = 0;
  LONG rc = ::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &longest,
                               nullptr, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return base::Fail(RegError(rc));
  std::vector<std::string> names;
  // The longest name is reported without its end mark, hence one character more.
  std::wstring buf(longest + 1, L'\0');
  for (DWORD i = 0;; ++i) {
    // The call uses len both for the room given and for the length found, so it must be set anew
    // in every round.
    DWORD len = static_cast<DWORD>(buf.size());
    rc = ::RegEnumValueW(key.get(), i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_MORE_DATA) {  // a longer name was added meanwhile
      buf.assign(buf.size() * 2 + 256, L'\0');
      // Repeats the same index with the larger buffer. At index 0 the unsigned value wraps around
      // and the loop's increment brings it back to 0.
      --i;
      continue;
    }
    if (rc != ERROR_SUCCESS) return base::Fail(RegError(rc));
    // len leaves out the end mark, so the view holds the name alone and nothing of a longer one
    // read before.
    names.push_back(win::Utf8(std::wstring_view(buf.data(), len)));
  }
  return names;
}

base::Status Registry::SetValue(Hive hive, const std::string& path, const std::string& name, const RegValue& v) const {
  Key key;
  if (auto st = Open(root_, hive, path, KEY_SET_VALUE, key); !st) return st;
  std::string data;
  DWORD type = REG_SZ;
  switch (v.type) {
    case ValueType::String:
    case ValueType::ExpandString: {
      type = v.type == ValueType::String ? REG_SZ : REG_EXPAND_SZ;
      std::wstring w = win::Wide(v.text);
      // The size is in bytes and counts the end mark: "abcd" is stored as (4 + 1) * 2 = 10 bytes.
      // GetValue strips the mark again.
      data.assign(reinterpret_cast<const char*>(w.c_str()), (w.size() + 1) * sizeof(wchar_t));  // with its end mark
      break;
    }
    case ValueType::Binary:
      type = REG_BINARY;
      data = v.bytes;
      break;
    case ValueType::DWord: {
      type = REG_DWORD;
      // Only the low 32 bits are stored; SetDWord cannot pass more.
      uint32_t n = static_cast<uint32_t>(v.number);
      data.assign(reinterpret_cast<const char*>(&n), 4);
      break;
    }
    case ValueType::QWord:
      type = REG_QWORD;
      data.assign(reinterpret_cast<const char*>(&v.number), 8);
      break;
  }
  LONG rc = ::RegSetValueExW(key.get(), win::Wide(name).c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size()));
  if (rc != ERROR_SUCCESS) return base::Fail(RegError(rc));
  return base::Ok();
}

base::Status Registry::DeleteValue(Hive hive, const std::string& path, const std::string& name) const {
  Key key;
  if (auto st = Open(root_, hive, path, KEY_SET_VALUE, key); !st) return st;
  // The key was opened with the right to set values, which deleting one also needs; a missing name
  // comes back as ErrNotExist through RegError.
  LONG rc = ::RegDeleteValueW(key.get(), win::Wide(name).c_str());
  if (rc != ERROR_SUCCESS) return base::Fail(RegError(rc));
  return base::Ok();
}

}  // namespace velqor::platform
