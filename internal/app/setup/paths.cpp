/*
 * Treats folder paths as text and decides which folder the program may be installed in. The path's
 * own characters, not the running system, pick its form: separatorOf chooses "\" or "/", the
 * volume is split off, the rest is cleaned and the volume is put back. Comparisons and refusals
 * work on paths cleaned this way, and an accepted root is then spread into the install layout.
 */
#include <cctype>
#include <cstdlib>

#include "internal/app/setup/setup.h"

#include "base/pathtext.h"
#include "base/strings.h"
#include "internal/platform/folders.h"

namespace velqor::app::setup {

namespace {

bool IsSep(char c, char sep) { return c == sep || (sep == '\\' && c == '/'); }

bool HasDrive(const std::string& p) {
  return p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]));
}

// The volume of a Windows path: "C:" or "\\server\share"; empty for none.
std::string Volume(const std::string& p) {
  if (HasDrive(p)) return p.substr(0, 2);
  if (p.size() >= 2 && IsSep(p[0], '\\') && IsSep(p[1], '\\')) {
    size_t i = 2;
    while (i < p.size() && !IsSep(p[i], '\\')) ++i;  // server
    if (i == 2 || i >= p.size()) return "";
    ++i;
    size_t share = i;
    while (i < p.size() && !IsSep(p[i], '\\')) ++i;
    if (i == share) return "";
    std::string v = p.substr(0, i);
    // Only single characters are swapped, so the volume keeps its length and callers can cut the
    // original path at vol.size().
    for (auto& c : v) {
      if (c == '/') c = '\\';
    }
    return v;
  }
  return "";
}

}  // namespace

char separatorOf(const std::string& p) {
  // One backslash anywhere is enough, so "/a/b\c" counts as a Windows path; "C:/x" does too,
  // through its drive letter.
  if (HasDrive(p) || p.find('\\') != std::string::npos) return '\\';
  return '/';
}

std::string cleanPath(const std::string& path) {
  char sep = separatorOf(path);
  std::string vol = sep == '\\' ? Volume(path) : "";
  std::string_view rest = std::string_view(path).substr(vol.size());
  // "C:Shop" has no separator after its volume, so it stays relative to the current folder of that
  // drive.
  bool rooted = !rest.empty() && IsSep(rest[0], sep);
  std::string body = base::CleanElements(rest, sep, rooted);
  if (vol.size() > 2 && body == ".") return vol;  // "\\server\share"
  return vol + body;
}

bool isAbsPath(const std::string& p) {
  if (separatorOf(p) == '/') return !p.empty() && p[0] == '/';
  std::string vol = Volume(p);
  if (vol.size() > 2) return true;  // network path
  if (vol.empty()) return false;
  return p.size() > 2 && IsSep(p[2], '\\');
}

// Cuts after the last separator but never into the volume: "C:\Shop\app" leaves "\Shop\", which is
// cleaned and becomes "C:\Shop". A root is its own parent, "C:\" giving "C:\", and checkRoot
// relies on that.
std::string parentOf(const std::string& path) {
  char sep = separatorOf(path);
  std::string vol = sep == '\\' ? Volume(path) : "";
  size_t i = path.size();
  while (i > vol.size() && !IsSep(path[i - 1], sep)) --i;
  std::string dir = cleanPath(path.substr(vol.size(), i - vol.size()));
  if (sep == '/') return dir;
  if (dir == "." && vol.size() > 2) return vol;
  if (dir == "." && !vol.empty()) return vol + ".";
  return vol + dir;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  char sep = separatorOf(dir);
  if (!dir.empty() && IsSep(dir.back(), sep)) return cleanPath(dir + name);
  return cleanPath(dir + std::string(1, sep) + name);
}

std::string baseName(const std::string& p) { return base::BaseName(cleanPath(p)); }

bool within(const std::string& path, const std::string& folder) {
  std::string p = base::ToLowerASCII(cleanPath(path)), f = base::ToLowerASCII(cleanPath(folder));
  if (p == f) return true;
  char sep = separatorOf(f);
  // A root such as "c:\" already ends in its separator, so a matching prefix is enough.
  if (!f.empty() && f.back() == sep) return p.rfind(f, 0) == 0;
  // The prefix must end at a separator: "c:\shopping" starts with "c:\shop" but has "p" at index
  // 7, so it is outside.
  return p.size() > f.size() && p.rfind(f, 0) == 0 && p[f.size()] == sep;
}

std::string defaultRoot(const Env& env) {
  std::string drive = env.Getenv("SystemDrive");
  if (drive.empty()) drive = platform::SystemDrive();
  if (drive.empty()) drive = "C:";
  // "C:" takes "\Velqor"; a folder of this system takes "/Velqor".
  if (HasDrive(drive) || drive.find('\\') != std::string::npos) return drive + "\\Velqor";
  return joinPath(drive, "Velqor");
}

base::Status checkRoot(const std::string& folder, const Env& env) {
  std::string f = cleanPath(folder);
  std::string suggestion = defaultRoot(env);
  // This test has to precede the root test: "D:" is cleaned to "D:.", whose parent is also "D:.",
  // and would otherwise be reported as a drive root.
  if (!isAbsPath(f)) return base::Fail(base::Quote(f) + " is not a full folder path");
  if (parentOf(f) == f) return base::Fail(base::Quote(f) + " is a drive root; choose a folder such as " + suggestion);
  for (const char* var : {"USERPROFILE", "PUBLIC"}) {
    std::string v = env.Getenv(var);
    if (!v.empty() && within(f, v)) {
      std::string text = base::Quote(f);
      text += " is inside ";
      text += v;
      text += "; the program folder gets locked, so choose a folder such as ";
      text += suggestion;
      return base::Fail(text);
    }
  }
  // Catches profiles other than the current user's, such as "C:\USERS\someone\x", because within
  // ignores case. It is skipped when SystemDrive is not set.
  if (std::string drive = env.Getenv("SystemDrive"); !drive.empty()) {
    if (within(f, drive + "\\Users")) {
      return base::Fail(base::Quote(f) + " is inside the Users folder; choose a folder such as " + suggestion);
    }
  }
  return base::Ok();
}

Layout layoutFor(const std::string& root) {
  Layout l;
  l.root = cleanPath(root);
  l.app = joinPath(l.root, "app");
  l.program = joinPath(l.app, "velqor.exe");
  l.data = joinPath(l.root, "data");
  l.drop = joinPath(l.root, "drop");
  return l;
}

}  // namespace velqor::app::setup
