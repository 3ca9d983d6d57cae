/*
 * Keeps each registry hive as one JSON file whose "keys" object maps a lower-case key path to the
 * key's spelling and its values. Reading methods go through Read, which loads the file under a
 * shared lock; changing methods hand a function to Modify, which loads, changes and saves under an
 * exclusive lock. Save replaces the file by a rename, so a reader sees a whole old or a whole new
 * hive. Nothing is cached between calls, which lets several processes share one root.
 */
#include "internal/platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/rand.h"
#include "base/strings.h"

namespace velqor::platform {

const base::Error ErrNotExist("The system cannot find the file specified.");
const base::Error ErrUnexpectedType("unexpected key value type");

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Holds an exclusive (or shared) flock on the hive's lock file while alive.
class HiveLock {
 public:
  // The lock sits on a separate file because Save renames a new file over the hive. A lock on the
  // hive itself would stay with the replaced file, and the next process would lock the new one
  // without waiting.
  HiveLock(const fs::path& file, bool exclusive) {
    fs::path lock = file;
    lock += ".lock";
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Waits until the other holders let go, so callers can block here.
    if (fd_ >= 0) ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
  }
  ~HiveLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A hive that has no file yet reads as one without keys, so the first CreateKey needs no setup.
base::Result<json> Load(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return json{{"keys", json::object()}};
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    json j = json::parse(ss.str());
    // Callers index "keys" as an object without checking, so it is put in place here. A top level
    // that is an array or a number makes j["keys"] throw and ends in the error below.
    if (!j.contains("keys") || !j["keys"].is_object()) j["keys"] = json::object();
    return j;
  } catch (const json::exception&) {
    // Damage is an error and not an empty hive: Modify then stops before Save, and the file stays
    // as it was.
    return base::Fail(base::Error("registry hive " + file.string() + " is damaged"));
  }
}

// Writes the whole hive to a temporary file beside the real one and renames it into place. Modify
// calls it while holding the exclusive lock.
base::Status Save(const fs::path& file, const json& j) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  fs::path tmp = file;
  // The temporary file must be in the hive's own folder, since a rename replaces atomically only
  // within one file system. Four random bytes give eight hex digits that keep its name apart from
  // others.
  tmp += ".tmp-" + base::HexEncode(base::SecureRandomBytes(4));
  {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(base::Error("Access is denied."));
    std::string data = j.dump(1);
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      // One write may take fewer bytes than asked, so p and left move on by what was taken until
      // nothing is left.
      ssize_t n = ::write(fd, p, left);
      if (n <= 0) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return base::Fail(base::Error("write registry hive: " + std::generic_category().message(errno)));
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
  }
  // Comes only after all data is written and the file closed, so the hive's name never points to a
  // half-written file.
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return base::Fail(base::Error("write registry hive: " + std::generic_category().message(errno)));
  }
  return base::Ok();
}

// The pointer leads into the caller's json and is valid only while that object lives and the key
// is not erased. Null means the key is missing.
json* FindKey(json& hive, const std::string& path) {
  auto& keys = hive["keys"];
  auto it = keys.find(base::ToLowerASCII(CleanKeyPath(path)));
  return it == keys.end() ? nullptr : &*it;
}

// These names are the file format: TypeFromName must know each one, or values already stored can
// no longer be read.
const char* TypeName(ValueType t) {
  switch (t) {
    case ValueType::String:
      return "REG_SZ";
    case ValueType::ExpandString:
      return "REG_EXPAND_SZ";
    case ValueType::Binary:
      return "REG_BINARY";
    case ValueType::DWord:
      return "REG_DWORD";
    case ValueType::QWord:
      return "REG_QWORD";
  }
  return "REG_SZ";
}

std::optional<ValueType> TypeFromName(const std::string& s) {
  if (s == "REG_SZ") return ValueType::String;
  if (s == "REG_EXPAND_SZ") return ValueType::ExpandString;
  if (s == "REG_BINARY") return ValueType::Binary;
  if (s == "REG_DWORD") return ValueType::DWord;
  if (s == "REG_QWORD") return ValueType::QWord;
  return std::nullopt;
}

// The entry carries the name as the caller wrote it, because the map above it is keyed by the
// lower-case form.
json EncodeValue(const std::string& name, const RegValue& v) {
  json j{{"name", name}, {"type", TypeName(v.type)}};
  switch (v.type) {
    case ValueType::String:
    case ValueType::ExpandString:
      j["data"] = v.text;
      break;
    case ValueType::Binary:
      // JSON strings hold text, not arbitrary bytes, so binary data is stored as two hex digits
      // for each byte: three bytes become six digits.
      j["data"] = base::HexEncode(v.bytes);
      break;
    case ValueType::DWord:
      j["data"] = static_cast<uint32_t>(v.number);
      break;
    case ValueType::QWord:
      j["data"] = v.number;
      break;
  }
  return j;
}

// An unknown type name is an error, while data that is missing or of another JSON kind leaves the
// empty text or zero of its type.
base::Result<RegValue> DecodeValue(const json& j) {
  RegValue v;
  auto t = TypeFromName(j.value("type", ""));
  if (!t) return base::Fail(ErrUnexpectedType);
  v.type = *t;
  const json& d = j.contains("data") ? j["data"] : json();
  switch (v.type) {
    case ValueType::String:
    case ValueType::ExpandString:
      v.text = d.is_string() ? d.get<std::string>() : "";
      break;
    case ValueType::Binary:
      if (d.is_string()) base::HexDecode(d.get<std::string>(), v.bytes);
      break;
    case ValueType::DWord:
    case ValueType::QWord:
      // The JSON parser keeps non-negative whole numbers as unsigned, so the full 64-bit range
      // comes back exactly; a negative or fractional number reads as 0.
      v.number = d.is_number_unsigned() ? d.get<uint64_t>() : 0;
      break;
  }
  return v;
}

// Runs a read-modify-write of one hive under its exclusive lock.
template <class F>
base::Status Modify(const fs::path& file, F f) {
  std::error_code ec;
  // The folder has to exist before HiveLock opens its lock file in it.
  fs::create_directories(file.parent_path(), ec);
  // Held from before Load until after Save. If it covered only the save, two writers could load
  // the same state and the later one would undo the earlier one's change.
  HiveLock lock(file, true);
  if (!lock.ok()) return base::Fail(base::Error("Access is denied."));
  auto hive = Load(file);
  if (!hive) return base::Fail(hive.error());
  bool changed = false;
  // An error from f returns before Save, so whatever it did to the loaded copy is dropped.
  if (auto r = f(*hive, changed); !r) return r;
  // Creating a key that already exists, for example, leaves the file untouched.
  if (!changed) return base::Ok();
  return Save(file, *hive);
}

base::Result<json> Read(const fs::path& file) {
  // Checked before the lock, since taking it would create a lock file; reading a root that was
  // never written leaves nothing behind.
  if (!fs::exists(file)) return json{{"keys", json::object()}};
  // Readers share this lock with each other but wait for a running Modify.
  HiveLock lock(file, false);
  return Load(file);
}

}  // namespace

Registry::Registry(fs::path root) : root_(std::move(root)) {}

const bool kRegistryStandIn = true;

// The first match wins: the variable, then the machine-wide folder for the superuser, then the
// user's state folder. A variable that is set but empty counts as unset.
fs::path Registry::DefaultRoot() {
  if (const char* r = std::getenv("VELQOR_REGISTRY_ROOT"); r && *r) return r;
  if (::geteuid() == 0) return "/var/lib/velqor/registry";
  if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s) return fs::path(s) / "velqor" / "registry";
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".local" / "state" / "velqor" / "registry";
  return "/tmp/velqor-registry";
}

Registry Registry::Default() { return Registry(DefaultRoot()); }

// The user's hive carries the effective user id in its file name, so users who share one root
// still have separate hives there.
fs::path Registry::HiveFile(Hive hive) const {
  if (hive == Hive::LocalMachine) return root_ / "HKEY_LOCAL_MACHINE.json";
  return root_ / ("HKEY_CURRENT_USER-" + std::to_string(::geteuid()) + ".json");
}

base::Status Registry::CreateKey(Hive hive, const std::string& path) const {
  std::string norm = CleanKeyPath(path);
  if (norm.empty()) return base::Fail(base::Error("The parameter is incorrect."));
  return Modify(HiveFile(hive), [&](json& h, bool& changed) -> base::Status {
    // Parents exist as keys too, as they would in the registry.
    std::string prefix;
    size_t start = 0;
    while (true) {
      size_t bs = norm.find('\\', start);
      // Grows by one part each round: for "A\B\C" it is "A", then "A\B", then the whole path, when
      // bs is npos and the loop ends.
      prefix = norm.substr(0, bs);
      auto& keys = h["keys"];
      // A key that exists keeps its values and its first spelling.
      if (!keys.contains(base::ToLowerASCII(prefix))) {
        keys[base::ToLowerASCII(prefix)] = json{{"name", prefix}, {"values", json::object()}};
        changed = true;
      }
      if (bs == std::string::npos) break;
      start = bs + 1;
    }
    return base::Ok();
  });
}

bool Registry::KeyExists(Hive hive, const std::string& path) const {
  auto h = Read(HiveFile(hive));
  return h && FindKey(*h, path) != nullptr;
}

base::Status Registry::DeleteKey(Hive hive, const std::string& path) const {
  std::string low = base::ToLowerASCII(CleanKeyPath(path));
  return Modify(HiveFile(hive), [&](json& h, bool& changed) -> base::Status {
    auto& keys = h["keys"];
    if (!keys.contains(low)) return base::Fail(ErrNotExist);
    // The names are gathered first because erasing inside the loop would invalidate the iterator
    // it stands on.
    std::vector<std::string> doomed;
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      // The added backslash limits the match to real subkeys: deleting "software\velqor" takes
      // "software\velqor\a" but not "software\velqor2".
      if (it.key() == low || it.key().rfind(low + "\\", 0) == 0) doomed.push_back(it.key());
    }
    for (const auto& k : doomed) keys.erase(k);
    changed = true;
    return base::Ok();
  });
}

base::Result<RegValue> Registry::GetValue(Hive hive, const std::string& path, const std::string& name) const {
  auto h = Read(HiveFile(hive));
  if (!h) return base::Fail(h.error());
  json* key = FindKey(*h, path);
  if (!key) return base::Fail(ErrNotExist);
  auto& values = (*key)["values"];
  auto it = values.find(base::ToLowerASCII(name));
  if (it == values.end()) return base::Fail(ErrNotExist);
  return DecodeValue(*it);
}

base::Result<std::vector<std::string>> Registry::ValueNames(Hive hive, const std::string& path) const {
  auto h = Read(HiveFile(hive));
  if (!h) return base::Fail(h.error());
  json* key = FindKey(*h, path);
  if (!key) return base::Fail(ErrNotExist);
  std::vector<std::string> names;
  // The order is that of the lower-case names, since the JSON object is sorted by its keys; the
  // text returned is the spelling stored in the entry.
  for (const auto& v : (*key)["values"]) names.push_back(v.value("name", ""));
  return names;
}

// Replaces the whole entry, so an existing value may change its type as well as its data.
base::Status Registry::SetValue(Hive hive, const std::string& path, const std::string& name, const RegValue& v) const {
  return Modify(HiveFile(hive), [&](json& h, bool& changed) -> base::Status {
    json* key = FindKey(h, path);
    if (!key) return base::Fail(ErrNotExist);
    (*key)["values"][base::ToLowerASCII(name)] = EncodeValue(name, v);
    changed = true;
    return base::Ok();
  });
}

base::Status Registry::DeleteValue(Hive hive, const std::string& path, const std::string& name) const {
  return Modify(HiveFile(hive), [&](json& h, bool& changed) -> base::Status {
    json* key = FindKey(h, path);
    if (!key) return base::Fail(ErrNotExist);
    auto& values = (*key)["values"];
    // Without this check, erasing a missing name would pass as success.
    if (!values.contains(base::ToLowerASCII(name))) return base::Fail(ErrNotExist);
    values.erase(base::ToLowerASCII(name));
    changed = true;
    return base::Ok();
  });
}

}  // namespace velqor::platform
