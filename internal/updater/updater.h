// The updater: keeps the installed program current from the maker's update server.
// It fetches a signed manifest (Ed25519 over the exact bytes, detached signature at
// the manifest's address + ".sig"), downloads the installer it names with a size and
// checksum test, starts it detached, and settles the outcome after the restart.
// Its configuration and state live in app.db's settings ("updates.config",
// "updates.state").
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"

namespace velqor::store {
class DB;
}

namespace velqor::updater {

// The size limits of the three downloads.
inline constexpr int64_t kManifestLimit = 65536;
inline constexpr int64_t kSignatureLimit = 4096;
inline constexpr int64_t kInstallerLimit = 209715200;

struct Version {
  int Major = 0, Minor = 0, Patch = 0;
  auto operator<=>(const Version&) const = default;
  std::string Text() const;  // "1.5.0"
};

// "a.b.c" with an optional leading "v" and anything after "-" or "+" ignored;
// each number 0..99999. Fails with "version %q is not a.b.c".
base::Result<Version> ParseVersion(std::string_view text);
// Whether version a is newer than version b; an unreadable one is an error.
base::Result<bool> Newer(std::string_view a, std::string_view b);

struct Manifest {
  std::string Version;   // "version"
  std::string URL;       // "url", absolute once fetched
  std::string SHA256;    // "sha256"
  int64_t Size = 0;      // "size"
  std::string Notes;     // "notes"
  std::string Released;  // "released"
  std::string MinFrom;   // "min_from", left out when empty
  bool operator==(const Manifest&) const = default;
};

struct Config {
  bool AutoInstall = false;           // "auto_install"
  std::string InstallTime = "03:00";  // "install_time"
};

struct State {
  std::string Checked;                // "checked", always written
  std::string CheckErr;               // "check_error"
  std::optional<Manifest> Available;  // "available"
  std::string Pending;                // "pending"
  std::string PendingAt;              // "pending_at"
  std::string LastOK;                 // "last_ok"
  std::string LastErr;                // "last_error"
  bool operator==(const State&) const = default;
};

// The status record the dashboard shows.
struct Info {
  std::string Current;
  bool CanApply = false;
  bool HasSource = false;
  ::velqor::updater::Config Config;
  ::velqor::updater::State State;
  bool HasNewer = false;
  bool KeyLoaded = false;
};

// The JSON texts of the records, with their members in the stored order.
std::string ManifestJSON(const Manifest& m);
std::string StateJSON(const State& s);
std::string ConfigJSON(const Config& c);

// A program and its arguments, as the installer start hands them to the system.
struct Command {
  std::string Program;
  std::vector<std::string> Args;
  // The program is the Windows Installer of the system folder, not a file of ours.
  bool SystemInstaller = false;
  bool operator==(const Command&) const = default;
};

// The command that starts an installer: a program file runs itself with "setup",
// "install", "--tray=auto", "--log=<log>"; a package goes through the system's
// Windows Installer (msiexec.exe from the system folder, never from the search path)
// with "/i", the package, "/qn", "/norestart", "/l*v", the log.
Command InstallerCommand(const std::string& installer, const std::string& log);
// Starts a command detached from the service (own session and process group). The
// system installer does not exist on this platform: that is a clear error here.
base::Status StartDetached(const Command& cmd);
// The command line Windows is given for a command: the program and each argument
// quoted as the start quotes them.
std::string WindowsCommandLine(const Command& cmd);

// Decodes a standard Base64 public key text (44 characters, white space around it
// ignored); nullopt unless it is exactly 32 bytes.
std::optional<std::array<uint8_t, 32>> ParsePublicKey(std::string_view text);

// The manifest of a fetched body and its signature file (Base64 of an Ed25519
// signature by key over the body), with the download address resolved against url.
// The body is read only once the signature matches; then its version, checksum, size
// and https address (plain http to this machine when allowed) are checked. Fails with
// the sentence the dashboard shows.
base::Result<Manifest> ReadSignedManifest(const std::array<uint8_t, 32>& key, std::string_view url,
                                          std::string_view body, std::string_view sig,
                                          bool allow_insecure_loopback = false);

// What the updater is and where it looks; fixed once the service is built.
struct Options {
  std::string Current;      // the running version
  std::string Dir;          // where installers are downloaded and logged
  std::string ManifestURL;  // empty: this build has no update address
  // The publisher's key as Base64 text; no key when it is not a valid one.
  std::string PublisherKey;
  std::function<base::Time()> Now = [] { return base::Now(); };
  // Time-out, trusted certificate authorities and proxy of every exchange.
  base::HTTPOptions HTTP = [] {
    base::HTTPOptions o;
    o.timeout = std::chrono::seconds(600);
    return o;
  }();
  // Starts an installer detached (installer path, log path); runInstaller when unset.
  std::function<base::Status(const std::string& installer, const std::string& log)> Run;
  // How runInstaller starts its command; StartDetached when unset.
  std::function<base::Status(const Command&)> Launch;
  // True while the message queue still has work (the automatic path waits).
  std::function<bool(const base::Context&)> Busy;
  bool AllowInsecureLoopback = false;
  // The loop's period (tests shorten it).
  base::Duration Every = std::chrono::seconds(60);
};

class Service {
 public:
  // Without opts.Run, installers start through runInstaller.
  static std::shared_ptr<Service> New(std::shared_ptr<store::DB> store, base::Logger log, Options opts);

  const Options& options() const { return o_; }

  // ---- network side
  // "" when the address may be used, else the message that says why not.
  std::string CheckURL(std::string_view url) const;
  // One bounded GET with the updater's redirect rule.
  base::Result<std::string> get(const base::Context& ctx, const std::string& url, int64_t limit) const;
  // Fetches and verifies the manifest; its URL comes back absolute.
  base::Result<Manifest> Fetch(const base::Context& ctx, const std::string& url) const;
  // Fetches the installer, checks size and checksum, writes target (via ".part").
  base::Status download(const base::Context& ctx, const Manifest& m, const std::string& target) const;

  // ---- stored settings and state
  ::velqor::updater::Config Config(const base::Context& ctx) const;
  base::Status Save(const base::Context& ctx, bool auto_install, const std::string& install_time);
  ::velqor::updater::State state(const base::Context& ctx) const;
  void saveState(const base::Context& ctx, const ::velqor::updater::State& s) const;
  // Settles a started installation once its outcome shows; true when s changed.
  bool settle(::velqor::updater::State& s) const;

  // ---- actions
  ::velqor::updater::Info Info(const base::Context& ctx);
  std::pair<::velqor::updater::Info, base::Error> Check(const base::Context& ctx);
  base::Status Install(const base::Context& ctx);
  base::Status runInstaller(const std::string& installer, const std::string& log);
  // A pass every Every until ctx ends; the first pass comes after one period.
  base::Status Loop(const base::Context& ctx);
  void tick(const base::Context& ctx);

  // The installer's log file in Dir.
  std::string LogPath() const;

 private:
  Service() = default;
  std::string nowText() const;
  std::shared_ptr<store::DB> store_;
  base::Logger log_;
  Options o_;
  std::optional<std::array<uint8_t, 32>> key_;
  // Both keep order in what is stored in app.db rather than in fields here.
  base::Mutex mu ACQUIRED_BEFORE(stateMu);  // one installation at a time, download included
  base::Mutex stateMu;                      // one read-change-write of the stored state at a time
};

// Minutes since midnight of "HH:MM" (hours 00..23, minutes 00..59); false otherwise.
bool clock(std::string_view text, int& minutes);

}  // namespace velqor::updater
