// The updater's memory and actions: stored configuration and state, the status
// record, the check, the installation with its detached start, the settling after a
// restart and the minute loop with its daily window.
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/pathtext.h"
#include "base/strings.h"
#include "internal/platform/cmdline.h"
#include "internal/platform/folders.h"
#include "internal/platform/process.h"
#include "internal/store/store.h"
#include "internal/updater/json_decode.h"
#include "internal/updater/updater.h"

namespace velqor::updater {

namespace fs = std::filesystem;

namespace {

// Settings and progress are stored under separate keys, so saving the user's choice cannot
// overwrite a pending installation.
constexpr const char* kConfigKey = "updates.config";
constexpr const char* kStateKey = "updates.state";

// Cuts the time to whole seconds, so the stored text carries no fraction.
std::string RFC3339Seconds(base::Time t) {
  return base::FormatRFC3339Local(std::chrono::floor<std::chrono::seconds>(t));
}

bool EndsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && base::EqualFoldASCII(s.substr(s.size() - suffix.size()), suffix);
}

// Two version texts name the same release when their numbers agree ("v1.5.0" and
// "1.5.0"); texts that are not versions compare as written.
bool SameVersion(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a), vb = ParseVersion(b);
  if (va && vb) return *va == *vb;
  return a == b;
}

}  // namespace

// Builds the service from its options. A publisher key that does not parse leaves key_ empty; the
// service still works for status and settings, but Fetch refuses.
std::shared_ptr<Service> Service::New(std::shared_ptr<store::DB> store, base::Logger log, Options opts) {
  std::shared_ptr<Service> s(new Service());
  s->store_ = std::move(store);
  s->log_ = std::move(log);
  s->key_ = ParsePublicKey(opts.PublisherKey);
  if (!opts.Run) {
    // The default Run captures a plain pointer because it is stored inside the service itself; a
    // shared_ptr there would form a cycle and the service would never be freed.
    Service* self = s.get();
    opts.Run = [self](const std::string& installer, const std::string& logPath) {
      return self->runInstaller(installer, logPath);
    };
  }
  s->o_ = std::move(opts);
  return s;
}

std::string Service::nowText() const { return RFC3339Seconds(o_.Now ? o_.Now() : base::Now()); }

std::string Service::LogPath() const { return base::PathText(base::U8Path(o_.Dir) / "install.log"); }

// Reads a strict "HH:MM" as minutes after midnight: "03:30" gives 210, while "3:30", "24:00" and
// "03:00:00" are refused. minutes is written only on success.
bool clock(std::string_view text, int& minutes) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = text.substr(0, colon), m = text.substr(colon + 1);
  if (h.size() != 2 || m.size() != 2) return false;
  for (char c : std::string(h) + std::string(m)) {
    if (c < '0' || c > '9') return false;
  }
  int hh = (h[0] - '0') * 10 + (h[1] - '0');
  int mm = (m[0] - '0') * 10 + (m[1] - '0');
  if (hh > 23 || mm > 59) return false;
  minutes = hh * 60 + mm;
  return true;
}

// Falls back to the default settings when there is no store, no stored text or text that does not
// decode, so callers always get a usable value. The method hides the type of the same name, hence
// the full qualification.
Config Service::Config(const base::Context& ctx) const {
  ::velqor::updater::Config c;
  if (store_) {
    auto raw = store_->GetSetting(ctx, kConfigKey);
    if (raw && *raw) {
      if (auto d = decodeConfig(**raw)) c = *d;
    }
  }
  if (c.InstallTime.empty()) c.InstallTime = "03:00";
  return c;
}

// Checks the time before touching the store, so a refused request leaves the old settings in
// place.
base::Status Service::Save(const base::Context& ctx, bool auto_install, const std::string& install_time) {
  int minutes = 0;
  if (!clock(install_time, minutes)) return base::Fail("Install time must look like 03:00");
  if (!store_) return base::Fail("no database");
  return store_->SetSetting(ctx, kConfigKey, ConfigJSON({auto_install, install_time}));
}

// Callers hold stateMu across this read and the matching saveState, or two changes could overwrite
// each other. Missing or undecodable text gives an empty state.
State Service::state(const base::Context& ctx) const {
  if (!store_) return {};
  auto raw = store_->GetSetting(ctx, kStateKey);
  if (!raw || !*raw) return {};
  return decodeState(**raw).value_or(::velqor::updater::State{});
}

void Service::saveState(const base::Context& ctx, const ::velqor::updater::State& s) const {
  if (!store_) return;
  (void)store_->SetSetting(ctx, kStateKey, StateJSON(s));
}

// Decides what became of a pending installation and returns true when it changed s, in which case
// the caller must save it. The installer runs detached, so its result is judged only by the
// version now running and the time passed.
bool Service::settle(::velqor::updater::State& s) const {
  if (s.Pending.empty()) return false;
  if (SameVersion(s.Pending, o_.Current)) {
    s.LastOK = "Updated to version " + o_.Current + ".";
    s.LastErr.clear();
    s.Available.reset();
    s.Pending.clear();
    s.PendingAt.clear();
    return true;
  }
  base::Time at;
  if (!base::ParseRFC3339(s.PendingAt, at)) return false;
  base::Time now = o_.Now ? o_.Now() : base::Now();
  // With PendingAt at 10:00 the update still counts as running at 10:30; after that it is recorded
  // as failed and a new attempt becomes possible.
  if (now - at <= std::chrono::minutes(30)) return false;
  s.LastErr = "The update to " + s.Pending + " did not finish; version " + o_.Current +
              " is still installed. Details: " + LogPath();
  s.Pending.clear();
  s.PendingAt.clear();
  return true;
}

// Reading the status also settles a pending installation, so this call can write to the store. It
// takes stateMu itself.
Info Service::Info(const base::Context& ctx) {
  ::velqor::updater::Info info;
  {
    base::MutexLock g(stateMu);
    info.State = state(ctx);
    if (settle(info.State)) saveState(ctx, info.State);
  }
  // Compared anew with the running version, because the stored offer may date from before an
  // update.
  if (info.State.Available) {
    auto n = Newer(info.State.Available->Version, o_.Current);
    info.HasNewer = n && *n;
  }
  info.Current = o_.Current;
  info.KeyLoaded = key_.has_value();
  info.CanApply = ParseVersion(o_.Current).has_value() && info.KeyLoaded;
  info.HasSource = !o_.ManifestURL.empty();
  info.Config = Config(ctx);
  return info;
}

// Fetches the manifest and records the outcome, returning the full status next to any error. A
// failed check keeps the earlier offer and sets only the time and the error.
std::pair<Info, base::Error> Service::Check(const base::Context& ctx) {
  base::Error err;
  std::optional<Manifest> found;
  std::string checked = nowText();
  if (o_.ManifestURL.empty()) {
    err = base::Error("This build has no update address, so it cannot look for updates.");
  } else if (auto m = Fetch(ctx, o_.ManifestURL)) {
    found = *m;
  } else {
    err = m.error();
  }
  {
    // The network part ran without the lock; the record is read again here so that
    // an installation recorded meanwhile is not written over.
    base::MutexLock g(stateMu);
    ::velqor::updater::State s = state(ctx);
    s.Checked = checked;
    if (!err) {
      // A manifest that is not newer clears the earlier offer, so a withdrawn or already installed
      // version is no longer shown.
      auto n = Newer(found->Version, o_.Current);
      if (n && *n)
        s.Available = *found;
      else
        s.Available.reset();
    }
    s.CheckErr = err ? err.What() : "";
    saveState(ctx, s);
  }
  return {Info(ctx), err};
}

// Holds mu for the whole run, so installations go one at a time; stateMu is held only around reads
// and writes of the record, so the status can still be read during a long download.
base::Status Service::Install(const base::Context& ctx) {
  base::MutexLock lock(mu);
  ::velqor::updater::State s;
  {
    base::MutexLock g(stateMu);
    s = state(ctx);
  }
  if (!s.Pending.empty()) return base::Fail("An update is already being installed.");
  if (!ParseVersion(o_.Current)) return base::Fail("This is a development build and cannot update itself.");
  if (!s.Available) return base::Fail("There is no update to install. Check for updates first.");
  // The stored offer only permits the attempt. What gets installed comes from a manifest fetched
  // and verified now, which may be newer than the offer.
  auto fresh = Fetch(ctx, o_.ManifestURL);
  if (!fresh) return base::Fail(fresh.error());
  auto newer = Newer(fresh->Version, o_.Current);
  if (!newer || !*newer) return base::Fail("Version " + o_.Current + " is already the latest.");
  if (!fresh->MinFrom.empty()) {
    // With MinFrom 1.4.0, a running 1.3.9 is refused and 1.4.0 itself passes.
    auto need = Newer(fresh->MinFrom, o_.Current);
    if (need && *need) return base::Fail("This update needs version " + fresh->MinFrom + " first.");
  }
  std::error_code ec;
  fs::create_directories(base::U8Path(o_.Dir.empty() ? "." : o_.Dir), ec);
  if (ec) return base::Fail(base::Error("mkdir " + o_.Dir + ": " + ec.message()));
  // The file name carries the parsed numbers only, never the manifest's text.
  std::string numbers = ParseVersion(fresh->Version)->Text();
  // The query is cut off first, so "setup.exe?x=1" is still recognised as a program; everything
  // else is treated as an MSI package.
  std::string url = fresh->URL.substr(0, fresh->URL.find('?'));
  std::string name = EndsWithFold(url, ".exe") ? "velqor-" + numbers + ".exe" : "Velqor-" + numbers + "-x64.msi";
  // Made absolute so that the path does not depend on the installer's working directory.
  std::string target = base::PathText(fs::absolute(base::U8Path(o_.Dir) / base::U8Path(name), ec));
  if (ec) target = base::PathText(base::U8Path(o_.Dir) / base::U8Path(name));
  if (auto d = download(ctx, *fresh, target); !d) return base::Fail(d.error());
  {
    // Pending must be stored before the start, since the installer may replace this process and
    // settle needs the note after the restart. The record is read again because a check may have
    // changed it during the download.
    base::MutexLock g(stateMu);
    s = state(ctx);
    s.Available = *fresh;
    s.Pending = fresh->Version;
    s.PendingAt = nowText();
    s.LastErr.clear();
    saveState(ctx, s);
  }
  log_.Info("starting the update installer", {{"version", fresh->Version}});
  auto started = o_.Run ? o_.Run(target, LogPath()) : base::Status(base::Fail("no installer start"));
  if (!started) {
    std::string msg = "Could not start the installer: " + started.error().What();
    // Takes the pending note back, otherwise the next attempt would be refused as already running.
    // The offer stays, so the user can try again.
    base::MutexLock g(stateMu);
    s = state(ctx);
    s.Pending.clear();
    s.PendingAt.clear();
    s.LastErr = msg;
    saveState(ctx, s);
    return base::Fail(base::Error(msg, started.error()));
  }
  return base::Ok();
}

// A program installer gets this application's own setup arguments. A package goes through msiexec,
// silent (/qn), without a reboot (/norestart) and with a verbose log (/l*v).
Command InstallerCommand(const std::string& installer, const std::string& log) {
  if (EndsWithFold(installer, ".exe")) {
    return {installer, {"setup", "install", "--tray=auto", "--log=" + log}, false};
  }
  return {"msiexec.exe", {"/i", installer, "/qn", "/norestart", "/l*v", log}, true};
}

base::Status StartDetached(const Command& cmd) {
  std::string program = cmd.Program;
  if (cmd.SystemInstaller) {
    // The bare name is turned into the system's own program path; an empty result means there is
    // none here.
    program = platform::SystemProgram(cmd.Program);
    if (program.empty()) return base::Fail("the Windows Installer (msiexec.exe) is not supported on this system");
  } else {
    // A downloaded program file carries no execute permission of its own on POSIX.
    std::error_code ec;
    fs::permissions(base::U8Path(program), fs::perms::owner_exec | fs::perms::group_exec, fs::perm_options::add, ec);
  }
  // Success means only that the process started; how the installation ended is left to settle.
  auto pid = platform::StartDetached(program, cmd.Args);
  if (!pid) return base::Fail(pid.error());
  return base::Ok();
}

std::string WindowsCommandLine(const Command& cmd) {
  std::string line = platform::QuoteArg(cmd.Program);
  for (const auto& a : cmd.Args) line += " " + platform::QuoteArg(a);
  return line;
}

base::Status Service::runInstaller(const std::string& installer, const std::string& log) {
  Command cmd = InstallerCommand(installer, log);
  log_.Debug("installer command", {{"command", WindowsCommandLine(cmd)}});
  if (!o_.Launch) return StartDetached(cmd);
  return o_.Launch(cmd);
}

// Runs tick until the context ends, which counts as a normal finish. The first pass comes one
// interval after the start.
base::Status Service::Loop(const base::Context& ctx) {
  auto next = std::chrono::steady_clock::now() + o_.Every;
  while (true) {
    auto wait = next - std::chrono::steady_clock::now();
    if (wait > base::Duration::zero() && !ctx.Sleep(wait)) return base::Ok();
    if (ctx.Done()) return base::Ok();
    tick(ctx);
    // Counts from the planned time, not from the end of the pass, so the rhythm does not drift:
    // with an interval of 60 s and a pass of 10 s, the next wait is 50 s.
    next += o_.Every;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + o_.Every;  // a slow pass skips the ticks it missed
  }
}

void Service::tick(const base::Context& ctx) {
  ::velqor::updater::Config cfg = Config(ctx);
  if (o_.ManifestURL.empty()) return;
  ::velqor::updater::State s;
  {
    base::MutexLock g(stateMu);
    s = state(ctx);
  }
  base::Time checked;
  base::Time now = o_.Now ? o_.Now() : base::Now();
  // A record with no readable check time is checked at once, otherwise hourly. Failed checks store
  // their time too, so an unreachable server is not asked on each tick.
  if (!base::ParseRFC3339(s.Checked, checked) || now - checked >= std::chrono::hours(1)) {
    (void)Check(ctx);
    base::MutexLock g(stateMu);
    s = state(ctx);
  }
  if (!cfg.AutoInstall) return;
  if (!s.Available || !s.Pending.empty()) return;
  auto newer = Newer(s.Available->Version, o_.Current);
  if (!newer || !*newer) return;
  int start = 0;
  if (!clock(cfg.InstallTime, start)) start = 0;
  // Takes the time again, as the check above may have lasted a while.
  auto local = base::ToLocal(o_.Now ? o_.Now() : base::Now());
  int minute = local.hour * 60 + local.minute;
  // The window is two hours with both ends included: for 03:00 start is 180, so minutes 180 to 300
  // pass, 03:00 to 05:00 local time.
  if (minute < start || minute > start + 120) return;
  // Being busy only postpones the update; a later tick within the window tries again.
  if (o_.Busy && o_.Busy(ctx)) return;
  // Install takes both locks itself, so neither may be held here.
  if (auto r = Install(ctx); !r) {
    log_.Warn("automatic update failed", {{"error", r.error().What()}});
    base::MutexLock g(stateMu);
    s = state(ctx);
    s.LastErr = r.error().What();
    saveState(ctx, s);
  }
}

}  // namespace velqor::updater
