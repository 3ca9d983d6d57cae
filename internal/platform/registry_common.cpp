// The typed setters are the same on every form: each names its value type and hands
// the value to the form's SetValue.
#include "internal/platform/registry.h"

namespace velqor::platform {

base::Status Registry::SetString(Hive hive, const std::string& path, const std::string& name,
                                 const std::string& v) const {
  return SetValue(hive, path, name, RegValue{ValueType::String, v, 0, {}});
}
base::Status Registry::SetExpandString(Hive hive, const std::string& path, const std::string& name,
                                       const std::string& v) const {
  return SetValue(hive, path, name, RegValue{ValueType::ExpandString, v, 0, {}});
}
base::Status Registry::SetDWord(Hive hive, const std::string& path, const std::string& name, uint32_t v) const {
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
