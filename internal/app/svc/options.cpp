/*
 * Turns the service's command line into settings and reads the registry values that fill in what
 * it leaves out. parseOptions runs first: it parses the flags, then lets the installed folders
 * replace defaults through folderFromRegistry. It stores the -registry text unchecked, so a
 * malformed one fails only later, when start-up hands it to parseRegistry. publisherKey is also
 * called during start-up, with the -update-key text as its first choice. No state is kept between
 * calls, and the registry to read is passed in, so tests can supply their own.
 */
#include "internal/app/svc/options.h"

#include <cstdio>
#include <cstdlib>

#include "base/flags.h"
#include "base/strings.h"

namespace velqor::app::svc {

// Success has two forms: an empty optional for "none", which callers must test before use, and a
// filled handshake.
base::Result<std::optional<winsvc::Handshake>> parseRegistry(const std::string& text, const platform::Registry& reg) {
  if (text == "none") return std::optional<winsvc::Handshake>();
  auto bs = text.find('\\');
  // A backslash with nothing after it is refused too: in "HKLM\" it is at 4 and the size is 5, so
  // 4 + 1 >= 5.
  if (bs == std::string::npos || bs + 1 >= text.size()) {
    return base::Fail(base::Error("bad -registry value " + base::Quote(text)));
  }
  auto key = platform::ParseKeyName(text);
  if (!key) return base::Fail(base::Error("bad registry root " + base::Quote(text.substr(0, bs))));
  winsvc::Handshake hs;
  hs.Root = key->first;
  hs.Path = key->second;
  hs.Reg = reg;
  return std::optional<winsvc::Handshake>(std::move(hs));
}

std::string folderFromRegistry(const platform::Registry& reg, platform::Hive root, const std::string& path,
                               const std::string& value) {
  auto v = reg.GetString(root, path, value);
  if (!v) return "";
  std::string s = *v;
  auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  // Blanks go before backslashes, since a trailing blank would hide them from the loop below. The
  // last position exists because a non-blank character was found above.
  s = s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

#ifndef VELQOR_BUILT_IN_UPDATE_KEY
#define VELQOR_BUILT_IN_UPDATE_KEY ""
#endif
const char* const kBuiltInUpdateKey = VELQOR_BUILT_IN_UPDATE_KEY;

std::string publisherKey(const std::string& given, const platform::Registry& reg, const std::string& built_in) {
  // Trimming only decides whether a key counts as blank; the chosen text is returned with its
  // blanks intact.
  auto set = [](std::string_view v) { return !base::TrimASCIISpace(v).empty(); };
  if (set(given)) return given;
  auto v = reg.GetString(platform::Hive::LocalMachine, "SOFTWARE\\Velqor", kUpdateKeyValue);
  if (v && set(*v)) return *v;
  return built_in;
}

namespace {
std::string DefaultDataDir() {
  // Like filepath.Join(os.Getenv("ProgramData"), "Velqor"): relative when unset.
  const char* pd = std::getenv("ProgramData");
  if (!pd || !*pd) return "Velqor";
  std::string base = pd;
  // The separator follows the variable's own style: "C:\ProgramData" gives
  // "C:\ProgramData\Velqor", while "/srv/data" gives "/srv/data/Velqor".
  char sep = base.find('\\') != std::string::npos ? '\\' : '/';
  if (base.back() != '\\' && base.back() != '/') base += sep;
  return base + "Velqor";
}
}  // namespace

Parsed parseOptions(const std::vector<std::string>& args, const platform::Registry& reg) {
  Parsed out;
  base::FlagSet fs("velqor service");
  auto* dataDir = fs.String("data", DefaultDataDir(), "data directory (database, logs, exports)");
  auto* allow = fs.String("allow", "",
                          "extra folders attachments may be read from (comma separated); the default is "
                          "<data>\\exports");
  auto* registry =
      fs.String("registry", kDefaultRegistry, "where to publish Port/Secret: HKLM\\..., HKCU\\..., or \"none\"");
  auto* fake = fs.Bool("fake", false, "use a fake WhatsApp transport (development only)");
  auto* isd = fs.String("isd", "91", "default country code for 10-digit numbers");
  auto* debug = fs.Bool("debug", false, "log WhatsApp protocol details (noisy, may include message content)");
  auto* port =
      fs.Int("port", 17891, "preferred local port for the API and web UI (a free port is used if it is taken)");
  auto* dropDir =
      fs.String("drop", "C:\\VelqorDrop",
                "shared drop folder that Tally PCs write message files to (can be changed in the dashboard)");
  auto* noDrop = fs.Bool("no-drop", false, "do not use a drop folder unless the dashboard enables it");
  auto* updateBase = fs.String("update-base", "", "a test update server on this machine (development only)");
  auto* updateKey = fs.String("update-key", "", "the test update server's publisher key (development only)");
  auto* supportBase = fs.String("support-base", "", "a test support server on this machine (development only)");
  auto* devSecret = fs.String("dev-secret", "", "the 34-character secret for -registry none (development only)");

  // The flag pointers hold the parsed values only after this call. On failure the options keep
  // their struct defaults, and the non-negative exit code makes Main print the output and end.
  if (auto r = fs.Parse(args); !r) {
    if (r.error().Is(base::ErrHelp)) {
      out.exit_code = 0;
      out.output = fs.Usage();
    } else {
      out.exit_code = 2;
      out.output = r.error().What() + "\n" + fs.Usage();
    }
    return out;
  }
  Options& o = out.opts;
  o.dataDir = *dataDir;
  o.allow = *allow;
  o.registry = *registry;
  o.fake = *fake;
  o.isd = *isd;
  o.debug = *debug;
  o.port = *port;
  o.dropDir = *dropDir;
  o.noDrop = *noDrop;
  o.updateBase = *updateBase;
  o.updateKey = *updateKey;
  o.supportBase = *supportBase;
  o.devSecret = *devSecret;

  if (o.registry == kDefaultRegistry) {
    std::string data = folderFromRegistry(reg, platform::Hive::LocalMachine, "SOFTWARE\\Velqor", "DataDir");
    std::string drop = folderFromRegistry(reg, platform::Hive::LocalMachine, "SOFTWARE\\Velqor", "DropDir");
    // Given tells a typed flag from an untouched default, so "-data" wins even when its text
    // equals the default.
    if (!data.empty() && !fs.Given("data")) o.dataDir = data;
    if (!drop.empty() && !fs.Given("drop")) {
      o.dropDir = drop;
      // The share name belongs to the registry's drop folder, so it is read only when that folder
      // is used; with "-drop E:\Drop" it stays empty.
      o.dropShare = folderFromRegistry(reg, platform::Hive::LocalMachine, "SOFTWARE\\Velqor", "DropShare");
    }
  }
  return out;
}

}  // namespace velqor::app::svc
