// The few process facts tests set or read (environment, local time zone, process id),
// the same on Linux and Windows, so test files need no system headers of their own.
#pragma once

#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace testenv {

// Sets an environment variable of this process (an empty value is kept as empty on
// Linux; Windows has no empty variables and removes it).
inline void SetEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): tests set it before the threads that read it
#endif
}

inline void UnsetEnv(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  ::unsetenv(name);                  // NOLINT(concurrency-mt-unsafe): tests set it before the threads that read it
#endif
}

// Makes the local time zone the given TZ rule, e.g. "IST-5:30" (UTC+5:30, no summer
// time) or "UTC0"; both systems read this form.
inline void SetTZ(const std::string& rule) {
  SetEnv("TZ", rule);
#ifdef _WIN32
  _tzset();
#else
  ::tzset();
#endif
}

// Restores the TZ the process had, and applies it.
inline void RestoreTZ(bool had, const std::string& old) {
  if (had) {
    SetEnv("TZ", old);
  } else {
    UnsetEnv("TZ");
  }
#ifdef _WIN32
  _tzset();
#else
  ::tzset();
#endif
}

// This process's id, for names of temporary folders that parallel test runs must not share.
inline int Pid() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

// Environment values set for a scope, each put back as it was (or removed) at its end.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void Set(const char* name, const std::string& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    SetEnv(name, value);
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old)
        SetEnv(name.c_str(), *old);
      else
        UnsetEnv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace testenv
