/*
 * Takes each folder from the environment first, then by effective user: a fixed system path for
 * root, a path under the home folder for others. No folder is created or checked to exist.
 */
#include "internal/platform/folders.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace velqor::platform {

namespace {
std::string Env(const char* a, const char* b) {
  // An empty variable counts as unset, so the second spelling still gets its turn.
  if (const char* v = std::getenv(a); v && *v) return v;
  if (const char* v = std::getenv(b); v && *v) return v;
  return "";
}
std::string Home() {
  const char* h = std::getenv("HOME");
  return h && *h ? h : "/tmp";
}
}  // namespace

std::string ProgramData() {
  if (auto v = Env("ProgramData", "PROGRAMDATA"); !v.empty()) return v;
  if (::geteuid() == 0) return "/var/lib";
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return x;
  return Home() + "/.local/share";
}

std::string SystemDrive() {
  if (auto v = Env("SystemDrive", "SYSTEMDRIVE"); !v.empty()) return v;
  if (::geteuid() == 0) return "/opt";
  return Home() + "/.local/opt";
}

std::string HostName() {
  // The last byte is never offered to gethostname, so even a cut name ends in NUL.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string SystemProgram(const std::string&) { return ""; }

}  // namespace velqor::platform
