/*
 * Prints the health of a Velqor service line by line and turns the worst line into an exit code.
 * doctor() first asks whether a console run answers under the key and checks that run's folders;
 * otherwise it goes through the service record and the folders named in the registry. Both ways
 * end in checkAPI, which questions the service over HTTP, adds the WhatsApp settings and closes
 * the report. One Report is handed through the checks and remembers the worst level, so finish()
 * has to come last.
 */
#include "internal/app/ctl/doctor.h"

#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/pathtext.h"
#include "base/strings.h"
#include "internal/app/ctl/ctl.h"
#include "internal/app/svc/network.h"
#include "internal/platform/disk.h"
#include "internal/platform/process.h"

namespace velqor::app::ctl {

namespace fs = std::filesystem;

namespace {
// The words are padded to four characters so that the columns line up. The return after the switch
// serves a value outside the enum.
const char* Word(level l) {
  switch (l) {
    case OK:
      return "OK  ";
    case WARN:
      return "WARN";
    case FAIL:
      return "FAIL";
  }
  return "OK  ";
}

// With an error_code the check does not throw: a path that is absent or cannot be read counts as
// no folder.
bool IsDir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(base::U8Path(p), ec);
}

}  // namespace

static int checkAPI(Report& r, const std::string& key, const DoctorEnv& env, bool running);
static void checkWhatsAppSettings(Report& r, const std::string& key, const DoctorEnv& env);

// Pads name to 18 characters but does not cut it, so a longer one pushes its message to the right.
void Report::add(level l, const std::string& name, const std::string& message) {
  *out << fmt::format("{}  {:<18} {}\n", Word(l), name, message);
  // Levels are compared as numbers, so the enum has to stay in the order OK, WARN, FAIL.
  if (l > worst) worst = l;
}

// Adds exactly one line: FAIL without the folder, WARN when subfolders are absent, else OK. With
// only logs present out of logs, wa and exports, the line ends in "missing wa, exports".
void Report::folders(const std::string& name, const std::string& folder, const std::vector<std::string>& subs) {
  if (!IsDir(folder)) {
    add(FAIL, name, folder + " is missing");
    return;
  }
  std::string missing;
  for (const auto& s : subs) {
    if (!IsDir(base::PathText(base::U8Path(folder) / base::U8Path(s)))) missing += (missing.empty() ? "" : ", ") + s;
  }
  if (!missing.empty())
    add(WARN, name, folder + ": missing " + missing);
  else
    add(OK, name, folder);
}

void Report::disk(const std::string& folder) {
  auto free = freeBytes ? freeBytes(folder) : platform::FreeBytes(folder);
  // Without a reading there is no disk line at all, and the worst level stays as it was.
  if (!free) return;
  double gb = static_cast<double>(*free) / static_cast<double>(1ULL << 30);
  // The limits are 100 MiB and 1 GiB. Exactly 104857600 bytes is no longer a FAIL but a WARN,
  // shown as 0.10 GB; exactly 1073741824 is OK.
  if (*free < 104857600ULL)
    add(FAIL, "Disk space", fmt::format("{:.2f} GB free on the data drive", gb));
  else if (*free >= 1073741824ULL)
    add(OK, "Disk space", fmt::format("{:.1f} GB free on the data drive", gb));
  else
    add(WARN, "Disk space", fmt::format("{:.2f} GB free on the data drive", gb));
}

// Warnings alone still exit with 0; a single FAIL makes it 1.
int Report::finish() {
  *out << (worst == OK     ? "Everything looks fine."
           : worst == WARN ? "Finished with warnings."
                           : "Problems found.")
       << "\n";
  out->flush();
  return worst == FAIL ? 1 : 0;
}

std::string regString(const platform::Registry& reg, platform::Hive root, const std::string& path,
                      const std::string& name) {
  auto v = reg.GetString(root, path, name);
  if (!v) return "";
  std::string s = *v;
  auto a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  // Blanks go first, then backslashes: a path ending in a backslash and a blank loses both. In the
  // other order the blank would hide the backslash from the loop.
  s = s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

namespace {

// The folders of a service that runs in a console under key, when it answers there
// (the service writes them beside "Port" for the time it runs in a console);
// such a run is no installation, so the service manager and the installed folders are
// not its business.
struct ConsoleRun {
  std::string data, drop;
};
std::optional<ConsoleRun> consoleRun(const std::string& key, const platform::Registry& reg) {
  auto k = platform::ParseKeyName(key);
  if (!k) return std::nullopt;
  const auto& [hive, path] = *k;
  ConsoleRun run{regString(reg, hive, path, "ConsoleDataDir"), regString(reg, hive, path, "ConsoleDropDir")};
  // No recorded data folder ends the search before any network call. An empty drop folder is
  // allowed, and doctor() then leaves out that line.
  if (run.data.empty()) return std::nullopt;
  auto c = tryConnect(key, reg);
  if (!c) return std::nullopt;
  auto res = tryRequest(*c, "GET", "/api/status", nullptr);
  if (!res || res->first != 200) return std::nullopt;  // left behind by a run that did not stop in order
  return run;
}

}  // namespace

int doctor(const std::string& key, DoctorEnv env) {
  Report r{env.out ? env.out : &std::cout, OK, env.freeBytes};
  *r.out << "Velqor doctor\n";
  if (auto run = consoleRun(key, env.reg)) {
    r.add(OK, "Service", "runs in a console (velqor service), not as the Windows service VelqorConnector");
    // A console run is asked for logs and exports only, while the installed service further down
    // must have wa as well.
    r.folders("Data folder", run->data, {"logs", "exports"});
    r.disk(run->data);
    if (!run->drop.empty())
      r.folders("Drop folder", run->drop, {"inbox", "processing", "done", "failed", "results", "status"});
    return checkAPI(r, key, env, true);
  }
  // Turns true only when the service manager reports Running; checkAPI then rates a failed
  // connection as FAIL instead of WARN.
  bool running = false;
  platform::ServiceManager sm = env.services ? *env.services : platform::ServiceManager::Connect();
  // Where the registry and the service manager are stand-ins, velqor setup installs
  // into /opt as root, and a service in a console (make run) is found by its key alone.
  const bool posix = platform::kRegistryStandIn;
  if (!env.elevated) {
    r.add(WARN, "Service",
          posix ? "cannot see a service installed by root (run velqor doctor as root)"
                : "cannot ask Windows (run from an administrator window): Access is denied.");
  } else if (!sm.Exists("VelqorConnector")) {
    r.add(FAIL, "Service",
          posix ? "VelqorConnector is not installed (velqor setup installs it into /opt/Velqor); a service run in a "
                  "console is found by its key (see Local API)"
                : "VelqorConnector is not installed. Run: velqor setup");
  } else {
    auto st = sm.Query("VelqorConnector");
    if (!st) {
      r.add(WARN, "Service", "installed, state unknown: " + st.error().What());
    } else if (*st == platform::ServiceState::Running) {
      r.add(OK, "Service", "installed and running");
      running = true;
    } else {
      r.add(FAIL, "Service",
            fmt::format("installed but not running (state {}). Start it from Services, or restart the PC.",
                        static_cast<int>(*st)));
    }
    // A configuration that cannot be read adds no line; the state above has already been reported.
    if (auto cfg = sm.Config("VelqorConnector")) {
      if (cfg->Start != platform::StartType::Automatic) {
        r.add(WARN, "Service start", "is not set to start automatically");
      }
      // Lower case on the searched path lets "Velqor" in a folder name match too; the line still
      // prints the path as recorded.
      if (base::ToLowerASCII(cfg->BinaryPathName).find("velqor") == std::string::npos) {
        r.add(WARN, "Service program", cfg->BinaryPathName);
      }
    }
  }
  // The installed folders come from this fixed key, whatever key the caller passed; only the
  // console, API and WhatsApp checks follow the argument.
  std::string data = regString(env.reg, platform::Hive::LocalMachine, "SOFTWARE\\Velqor", "DataDir");
  std::string drop = regString(env.reg, platform::Hive::LocalMachine, "SOFTWARE\\Velqor", "DropDir");
  if (!data.empty()) {
    r.folders("Data folder", data, {"logs", "wa", "exports"});
    r.disk(data);
  } else if (posix) {
    r.add(FAIL, "Folders",
          "no DataDir in " + base::PathText(env.reg.HiveFile(platform::Hive::LocalMachine)) +
              " (velqor setup writes it)");
  } else {
    r.add(FAIL, "Folders", "no DataDir in the registry. Run: velqor setup");
  }
  if (!drop.empty()) {
    r.folders("Drop folder", drop, {"inbox", "processing", "done", "failed", "results", "status"});
  } else {
    r.add(WARN, "Drop folder", "none recorded");
  }
  return checkAPI(r, key, env, running);
}

// The network values the service reads at its start, below its handshake key: without
// them no number links, and what the service answers a link attempt names no remedy.
static void checkWhatsAppSettings(Report& r, const std::string& key, const DoctorEnv& env) {
  auto parsed = platform::ParseKeyName(key);
  if (!parsed) return;  // the Local API line names the bad key
  auto [hive, path] = svc::networkKey(winsvc::Handshake{parsed->first, parsed->second, env.reg});
  const std::string where = platform::KeyName(hive, path);
  // The error text names the values at fault, so it goes into the report unchanged.
  auto net = svc::loadForLinking(env.reg, hive, path);
  if (!net)
    r.add(FAIL, "WhatsApp settings", net.error().What());
  else
    r.add(OK, "WhatsApp settings", where);
}

// Last step of both ways through doctor(): each return goes through finish(), so the closing line
// is printed once.
static int checkAPI(Report& r, const std::string& key, const DoctorEnv& env, bool running) {
  auto c = tryConnect(key, env.reg);
  if (!c) {
    r.add(running ? FAIL : WARN, "Local API", c.error().What());
    // The settings are read from the registry, so they can be checked even when the service cannot
    // be reached.
    checkWhatsAppSettings(r, key, env);
    return r.finish();
  }
  auto res = tryRequest(*c, "GET", "/api/status", nullptr);
  if (!res || res->first != 200) {
    // A request that failed outright shows HTTP 0 and its error; an answer with status 500 shows
    // HTTP 500 and "<nil>".
    r.add(FAIL, "Local API",
          fmt::format("{} did not answer (HTTP {}) {}", c->base, res ? res->first : 0,
                      res ? std::string("<nil>") : res.error().What()));
    checkWhatsAppSettings(r, key, env);
    return r.finish();
  }
  const nlohmann::json& reply = res->second;
  // operator[] on a const json object must not be given an absent key, so contains() guards the
  // reads from reply.
  nlohmann::json version = reply.is_object() && reply.contains("version") ? reply["version"] : nlohmann::json();
  r.add(OK, "Local API", c->base + ", version " + PlainValue(version));
  const bool test_mode = reply.is_object() && reply.contains("test_mode") && reply["test_mode"] == true;
  // Its "sent" messages went nowhere: the report must not read like a working service's.
  if (test_mode) {
    r.add(WARN, "Test mode",
          "the service runs the fake transport: messages are not really sent, and no number is linked");
  }
  const nlohmann::json* profiles = reply.is_object() && reply.contains("profiles") ? &reply["profiles"] : nullptr;
  // A missing list, a value that is not an array and an empty array all give the same warning.
  if (!profiles || !profiles->is_array() || profiles->empty()) {
    r.add(WARN, "WhatsApp", "no number added yet");
  } else {
    for (const auto& p : *profiles) {
      // Puts "<nil>" in place of an absent field, so an incomplete profile still gets its line.
      auto field = [&](const char* k) {
        return p.is_object() && p.contains(k) ? PlainValue(p[k]) : std::string("<nil>");
      };
      std::string name = "WhatsApp " + field("label");
      // The service's note says more than the state (connected while the server is
      // silent; disconnected because another session took over).
      std::string note =
          p.is_object() && p.contains("note") && p["note"].is_string() ? p["note"].get<std::string>() : "";
      if (!note.empty()) {
        r.add(WARN, name, note);
      } else if (p.is_object() && p.contains("state") && p["state"] == "connected") {
        r.add(OK, name, "linked " + field("phone"));
      } else {
        r.add(WARN, name, "not connected (" + field("state") + "). Open the dashboard > WhatsApp.");
      }
    }
  }
  // The fake transport of a test run needs none of them.
  if (!test_mode) checkWhatsAppSettings(r, key, env);
  if (reply.is_object() && reply.contains("queue") && reply["queue"].is_object()) {
    const auto& q = reply["queue"];
    // A missing or non-numeric count is taken as 0 and so reported as no failed messages. Without
    // a queue object there is no Messages line.
    double failed = q.contains("failed_final") && q["failed_final"].is_number() ? q["failed_final"].get<double>() : 0;
    if (failed > 0) {
      r.add(WARN, "Messages", fmt::format("{:.0f} failed message(s). Open the dashboard > Messages.", failed));
    } else {
      r.add(OK, "Messages", "no failed messages");
    }
  }
  return r.finish();
}

}  // namespace velqor::app::ctl
