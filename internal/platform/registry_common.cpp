// What both forms of the registry share: the key paths' one spelling, and the typed
// getters and setters, which read the form's GetValue and hand values to its SetValue
// under their value type.
#include "internal/platform/registry.h"

#include "base/strings.h"

namespace velqor::platform {

// A separator is dropped while out is empty or already ends in one, so the result has no leading
// or doubled separator and at most one at the end to trim. "/SOFTWARE//Velqor/" gives
// "SOFTWARE\Velqor"; separators alone give "", which CreateKey refuses.
std::string CleanKeyPath(const std::string& path) {
  std::string out;
  for (char c : path) {
    // Must come before the next check, which knows only the backslash; otherwise a mix such as
    // "\/" would leave two separators.
    if (c == '/') c = '\\';
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

std::optional<Hive> HiveNamed(std::string_view root) {
  std::string upper = base::ToUpperASCII(root);
  if (upper == "HKLM") return Hive::LocalMachine;
  if (upper == "HKCU") return Hive::CurrentUser;
  return std::nullopt;
}

std::string KeyName(Hive hive, const std::string& path) {
  return std::string(hive == Hive::CurrentUser ? "HKCU\\" : "HKLM\\") + path;
}

std::optional<std::pair<Hive, std::string>> ParseKeyName(std::string_view key) {
  auto bs = key.find('\\');
  // Without a backslash bs is npos and substr takes the whole text, so "HKLM" alone still names
  // its hive.
  auto hive = HiveNamed(key.substr(0, bs));
  if (!hive) return std::nullopt;
  // The path is passed on as written, not cleaned: "HKLM\a/b" gives "a/b", which the Registry
  // methods normalise when they use it.
  return std::make_pair(*hive, bs == std::string_view::npos ? std::string() : std::string(key.substr(bs + 1)));
}

base::Result<std::string> Registry::GetString(Hive hive, const std::string& path, const std::string& name) const {
  auto v = GetValue(hive, path, name);
  // GetValue's own error goes through unchanged, so callers can tell a missing value from one of
  // another type.
  if (!v) return base::Fail(v.error());
  if (v->type != ValueType::String && v->type != ValueType::ExpandString) return base::Fail(ErrUnexpectedType);
  // Names between percent signs in an ExpandString are returned as stored, not expanded.
  return v->text;
}

base::Result<uint64_t> Registry::GetInteger(Hive hive, const std::string& path, const std::string& name) const {
  auto v = GetValue(hive, path, name);
  if (!v) return base::Fail(v.error());
  if (v->type != ValueType::DWord && v->type != ValueType::QWord) return base::Fail(ErrUnexpectedType);
  return v->number;
}

base::Status Registry::SetString(Hive hive, const std::string& path, const std::string& name,
                                 const std::string& v) const {
  // The fields go in by position: type, text, number, bytes. Only the one that belongs to the type
  // is filled.
  return SetValue(hive, path, name, RegValue{ValueType::String, v, 0, {}});
}
base::Status Registry::SetExpandString(Hive hive, const std::string& path, const std::string& name,
                                       const std::string& v) const {
  return SetValue(hive, path, name, RegValue{ValueType::ExpandString, v, 0, {}});
}
base::Status Registry::SetDWord(Hive hive, const std::string& path, const std::string& name, uint32_t v) const {
  // The 32-bit parameter keeps the number within what both forms store for a DWord.
  return SetValue(hive, path, name, RegValue{ValueType::DWord, {}, v, {}});
}
base::Status Registry::SetQWord(Hive hive, const std::string& path, const std::string& name, uint64_t v) const {
  return SetValue(hive, path, name, RegValue{ValueType::QWord, {}, v, {}});
}
base::Status Registry::SetBinary(Hive hive, const std::string& path, const std::string& name,
                                 const std::string& v) const {
  return SetValue(hive, path, name, RegValue{ValueType::Binary, {}, 0, v});
}

}  // namespace velqor::platform
