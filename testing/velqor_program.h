// Where the tests that start the real program find it: the file that VELQOR_E2E_VELQOR
// names, else "velqor" in the build tree that VELQOR_BINARY_DIR names (CTest sets it).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace velqor::testing {

// The program's path, or "" when it is not built (a test then skips).
inline std::string VelqorProgram() {
  std::string path;
  if (const char* v = std::getenv("VELQOR_E2E_VELQOR"); v && *v) {
    path = v;
  } else if (const char* b = std::getenv("VELQOR_BINARY_DIR"); b && *b) {
    path = std::string(b) + "/velqor";
  }
  if (path.empty() || !std::filesystem::exists(path)) return "";
  return path;
}

}  // namespace velqor::testing
