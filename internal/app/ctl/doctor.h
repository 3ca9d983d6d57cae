// The doctor report: one line per check of the installation, the worst level
// deciding the closing line and the exit code.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/platform/registry.h"
#include "internal/platform/service.h"

namespace velqor::app::ctl {

enum level { OK = 0, WARN = 1, FAIL = 2 };

struct Report {
  std::ostream* out;
  level worst = OK;
  std::function<base::Result<uint64_t>(const std::string&)> freeBytes;

  void add(level l, const std::string& name, const std::string& message);
  void folders(const std::string& name, const std::string& folder, const std::vector<std::string>& subs);
  void disk(const std::string& folder);
  int finish();
};

// What the report looks at, so tests can stand in for the machine.
struct DoctorEnv {
  std::ostream* out = nullptr;
  platform::Registry reg = platform::Registry::Default();
  std::optional<platform::ServiceManager> services;  // the machine's when unset
  bool elevated = true;                              // may ask the service manager
  std::function<base::Result<uint64_t>(const std::string&)> freeBytes;
};

int doctor(const std::string& key, DoctorEnv env = {});

// One text value of a key, trimmed and without trailing backslashes; "" on failure.
std::string regString(const platform::Registry& reg, platform::Hive root, const std::string& path,
                      const std::string& name);

}  // namespace velqor::app::ctl
