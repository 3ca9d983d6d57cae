/*
 * Polls the local service and shows its condition as an icon, a tooltip and menu lines, and
 * carries out menu clicks. Run parses the options, takes the single-instance mutex and hands
 * control to the host's loop, which calls ready to build the menu and start two tasks. One task
 * refreshes at an interval; the other takes clicks from a channel, so requests stay off the host's
 * loop. Both share one cached client and the last known pause state under mu_, while show_mu_
 * keeps each display update whole. Leaving goes through the host's Quit, after which Run stops and
 * joins the tasks.
 */
#include "internal/app/tray/tray.h"

#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/mutex.h"
#include "internal/client/client.h"
#include "internal/platform/process.h"

namespace velqor::app::tray {

using nlohmann::json;

// The host factory, registry and time limits keep the defaults of Env; only the parts without a
// default are filled in.
Env DefaultEnv() {
  Env env;
  env.openBrowser = [](const std::string& url) { return platform::OpenBrowser(url); };
  env.start = [](const std::string& program, const std::vector<std::string>& args) {
    return platform::StartDetached(program, args);
  };
  env.executable = [] { return platform::CurrentProgramFile(); };
  env.version = VELQOR_VERSION;
  env.pid = platform::CurrentProcessId();
  return env;
}

bool running() { return platform::NamedMutex::Held(kMutexName); }

void waitFor(int64_t pid, std::chrono::milliseconds limit) {
  // The platform call takes an int, so an id above that range is turned away instead of being cut
  // down to some other process's id.
  if (pid <= 0 || pid > INT32_MAX) return;
  platform::WaitForProcess(static_cast<int>(pid), limit);
}

// Each number adds one line and is counted as connected, as a problem, or as both; the icon state
// follows from the two counts.
std::pair<int, std::vector<std::string>> summary(bool reachable, const std::vector<ProfileInfo>& numbers,
                                                 int64_t waiting) {
  if (!reachable) return {3, {"The Velqor service is not running"}};
  if (numbers.empty()) return {2, {"No WhatsApp number is set up yet"}};
  std::vector<std::string> lines;
  int connected = 0, problems = 0;
  for (const auto& n : numbers) {
    // The order of these tests is the priority: restricted, paused, note, then the stored state. A
    // restricted or paused number does not count as connected even if its state says so.
    if (n.Restricted) {
      lines.push_back(n.Label + ": WhatsApp may have restricted this number");
      ++problems;
    } else if (n.Paused) {
      lines.push_back(n.Label + ": paused");
      ++problems;
    } else if (!n.Note.empty()) {
      // Not reliably connected, whatever the stored state says.
      lines.push_back(n.Label + ": " + n.Note);
      ++problems;
    } else if (n.State == "connected" && !n.Holding.empty()) {
      std::string why = n.Holding;
      // The branch condition rules out an empty text, so back() is valid. The stop is dropped to
      // match the other lines.
      if (why.back() == '.') why.pop_back();
      lines.push_back(n.Label + ": " + why);
      // Counted on both sides: the number is connected but held, so alone it gives amber and not
      // red.
      ++connected;
      ++problems;
    } else if (n.State == "connected") {
      lines.push_back(n.Label + ": connected");
      ++connected;
    } else if (n.State == "unlinked") {
      lines.push_back(n.Label + ": not linked");
      ++problems;
    } else {
      // A state without wording of its own is shown with spaces, so "banned_suspected" reads
      // "banned suspected".
      std::string words = n.State;
      for (auto& c : words) {
        if (c == '_') c = ' ';
      }
      lines.push_back(n.Label + ": " + words);
      ++problems;
    }
  }
  // Added last, so with six or more numbers it falls outside the six menu lines. It does not
  // affect the icon state.
  if (waiting > 0) lines.push_back(std::to_string(waiting) + " message(s) waiting");
  // One connected and one paused number give counts of 1 and 1, so state 1; two paused numbers
  // give 0 connected, so state 2.
  int state = connected == 0 ? 2 : (problems == 0 ? 0 : 1);
  return {state, lines};
}

namespace {

enum Click { kOpen, kPause, kQuit };

// A missing key, a wrong type or a non-object all give an empty string, so an unexpected reply
// does not throw.
std::string Text(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

bool Flag(const json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Safety details of one number, kept by id until refresh joins them to the status list.
struct safetyInfo {
  bool paused = false, restricted = false;
  std::string holding;
};

// Lives as long as one icon. It keeps references to env and host, which must outlive it; host may
// be null when only openDashboard is used, as in OpenOrStart.
class tray {
 public:
  tray(Env& env, platform::TrayHost* host, std::string registry, int64_t after)
      : env_(env), host_(host), registry_(std::move(registry)), after_(after) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  }
  // Run also calls stop itself; the joinable checks make a second call skip threads already
  // joined.
  ~tray() { stop(); }

  // Called once by the host when the icon exists.
  void ready() {
    // The menu items do not exist yet, so this sets only the icon and the tooltip.
    setState(3, {"Starting\u2026"});
    open_ = host_->AddMenuItem("Open dashboard", "Open the Velqor dashboard in your browser");
    host_->AddSeparator();
    std::array<platform::TrayMenuItem*, 6> lines{};
    for (auto& l : lines) {
      l = host_->AddMenuItem("", "");
      // Status lines only inform, so they cannot be clicked, and they stay hidden until there is
      // text for them.
      l->Disable();
      l->Hide();
    }
    host_->AddSeparator();
    auto* pause = host_->AddMenuItem("Pause sending", "Stop sending from every number until resumed");
    host_->AddSeparator();
    quit_ = host_->AddMenuItem("Exit tray", "Close this icon (the service keeps running)");
    {
      // setState reads these pointers under the same lock.
      base::MutexLock g(show_mu_);
      lines_ = lines;
      pause_ = pause;
    }
    // Clicks are handled on the menu task so the host's loop never waits on a request.
    open_->OnClick([this] { clicks_.TrySend(kOpen); });
    pause->OnClick([this] { clicks_.TrySend(kPause); });
    quit_->OnClick([this] { clicks_.TrySend(kQuit); });
    host_->SetLeftClick([this] { clicks_.TrySend(kOpen); });
    // Started last, when the menu is complete, because the first refresh begins at once.
    refresher_ = std::jthread([this] { refreshLoop(); });
    menu_ = std::jthread([this] { menuLoop(); });
  }

  // Ends the tasks and waits for them.
  void stop() {
    // Cancelling and closing come before the joins so that a waiting task can wake. Neither task
    // may call this, since a thread cannot join itself; they call Quit on the host instead.
    cancel_();
    clicks_.Close();
    if (refresher_.joinable()) refresher_.join();
    if (menu_.joinable()) menu_.join();
  }

  std::shared_ptr<client::Client> connect() {
    // Held while connecting, so the two tasks do not create a client each. A failed attempt is not
    // remembered and the next call tries again. Callers get their own shared pointer, which stays
    // valid if the other task calls drop.
    base::MutexLock g(mu_);
    if (!cli_) {
      auto c = client::Client::Connect(registry_, env_.reg);
      if (c) cli_ = *c;
    }
    return cli_;
  }

  void drop() {
    base::MutexLock g(mu_);
    cli_.reset();
  }

  void openDashboard() {
    auto c = connect();
    if (!c) return;
    auto url = c->LaunchURL();
    if (!url) {
      // Forget the client so that the next use connects afresh from the registry.
      drop();
      return;
    }
    if (env_.openBrowser) (void)env_.openBrowser(*url);
  }

  void togglePause() {
    auto c = connect();
    if (!c) return;
    bool paused;
    std::vector<std::string> ids;
    {
      // Copy the last refresh's view and release the lock, so that it is not held during the
      // requests.
      base::MutexLock g(mu_);
      paused = paused_;
      ids = ids_;
    }
    // The same action goes to every known number: if only one of two is paused, both are sent
    // /pause. Failed requests are ignored here because the refresh afterwards shows what the
    // service really holds.
    for (const auto& id : ids) {
      (void)c->Do("POST", "/api/safety/profiles/" + id + (paused ? "/resume" : "/pause"));
    }
    refresh();
  }

  // One look at the service. False when the tray is ending (it restarted itself).
  bool refresh() {
    auto c = connect();
    if (!c) {
      apply(summary(false));
      return true;
    }
    auto status = c->Do("GET", "/api/status");
    if (!status || status->first != 200) {
      drop();
      apply(summary(false));
      return true;
    }
    const json& st = status->second;
    std::string version = Text(st, "version");
    // A tray started with -after does not restart again, which prevents an endless chain when the
    // new program file still differs from the service. If restart fails, this tray carries on.
    if (!version.empty() && version != env_.version && after_ == 0 && restart()) return false;

    std::map<std::string, safetyInfo> safety;
    std::vector<std::string> ids;
    // Stays true until one unpaused number is seen, so an empty list needs the extra check further
    // down.
    bool all_paused = true;
    auto sr = c->Do("GET", "/api/safety");
    if (sr && sr->first == 200 && sr->second.is_object() && sr->second.contains("profiles") &&
        sr->second["profiles"].is_array()) {
      for (const auto& p : sr->second["profiles"]) {
        if (!p.is_object()) continue;
        std::string id = Text(p, "id");
        // Without a safety object this is null, which Flag and Text read as false and empty.
        json s = p.contains("safety") ? p["safety"] : json();
        safetyInfo info{Flag(s, "paused"), Flag(s, "restricted"), Text(s, "holding")};
        safety[id] = info;
        ids.push_back(id);
        if (!info.paused) all_paused = false;
      }
    } else {
      all_paused = false;
    }

    std::vector<ProfileInfo> numbers;
    if (st.is_object() && st.contains("profiles") && st["profiles"].is_array()) {
      for (const auto& p : st["profiles"]) {
        if (!p.is_object()) continue;
        ProfileInfo n;
        n.Label = Text(p, "label");
        n.State = Text(p, "state");
        n.Note = Text(p, "note");
        // A number without a safety entry keeps the defaults and is judged by its status alone.
        if (auto it = safety.find(Text(p, "id")); it != safety.end()) {
          n.Paused = it->second.paused;
          n.Restricted = it->second.restricted;
          n.Holding = it->second.holding;
        }
        numbers.push_back(std::move(n));
      }
    }

    int64_t waiting = 0;
    if (st.is_object() && st.contains("queue") && st["queue"].is_object()) {
      for (const char* k : {"queued", "scheduled", "sending"}) {
        auto it = st["queue"].find(k);
        // Each count is truncated by itself: 2, 1.7 and 1 add up to 4.
        if (it != st["queue"].end() && it->is_number()) waiting += static_cast<int64_t>(std::trunc(it->get<double>()));
      }
    }
    {
      // Stored before apply, because setState reads paused_ to choose the menu item's title.
      base::MutexLock g(mu_);
      paused_ = all_paused && !ids.empty();
      ids_ = std::move(ids);
    }
    apply(summary(true, numbers, waiting));
    return true;
  }

  void setState(int state, const std::vector<std::string>& lines) {
    // One lock over the whole update: the periodic refresh and the one after a pause
    // toggle must not mix their icons, tooltips and lines.
    base::MutexLock g(show_mu_);
    // Building an icon means decoding and encoding three images, so it is done only on a change.
    // The initial -1 matches no state and forces the first one.
    if (state != state_) {
      host_->SetIcon(iconFor(state));
      state_ = state;
    }
    host_->SetTooltip(lines.empty() ? "Velqor" : "Velqor: " + lines.front());
    for (size_t i = 0; i < lines_.size(); ++i) {
      // Null until ready has stored the menu items.
      if (!lines_[i]) continue;
      if (i < lines.size()) {
        lines_[i]->SetTitle(lines[i]);
        lines_[i]->Show();
      } else {
        lines_[i]->Hide();
      }
    }
    if (pause_) {
      bool paused;
      {
        // mu_ is taken inside show_mu_, never the other way round; refresh releases mu_ before it
        // calls apply.
        base::MutexLock m(mu_);
        paused = paused_;
      }
      pause_->SetTitle(paused ? "Resume sending" : "Pause sending");
    }
  }

 private:
  void apply(const std::pair<int, std::vector<std::string>>& s) { setState(s.first, s.second); }

  // Starts the program file now at this program's path as a new tray that waits for
  // this one, and ends this one.
  bool restart() {
    if (!env_.executable || !env_.start) return false;
    auto exe = env_.executable();
    if (!exe) return false;
    // The new process gets this one's id to wait for; without that it could find the mutex still
    // taken and exit at once.
    auto started = env_.start(*exe, {"tray", "-after", std::to_string(env_.pid)});
    if (!started) return false;
    host_->Quit();
    return true;
  }

  void refreshLoop() {
    while (!ctx_.Done()) {
      if (!refresh()) return;
      // The pause starts after a refresh ends, so a slow service stretches the period instead of
      // piling up requests.
      if (!ctx_.Sleep(env_.interval)) return;
    }
  }

  // Handles one click at a time, in order. Quit ends the loop, and clicks queued behind it are not
  // handled.
  void menuLoop() {
    while (auto click = clicks_.Recv(ctx_)) {
      switch (*click) {
        case kQuit:
          host_->Quit();
          return;
        case kPause:
          togglePause();
          break;
        case kOpen:
          openDashboard();
          break;
      }
    }
  }

  Env& env_;
  platform::TrayHost* host_;
  std::string registry_;
  int64_t after_;

  base::Mutex mu_;
  std::shared_ptr<client::Client> cli_ GUARDED_BY(mu_);
  bool paused_ GUARDED_BY(mu_) = false;
  std::vector<std::string> ids_ GUARDED_BY(mu_);

  base::Mutex show_mu_ ACQUIRED_BEFORE(mu_);  // one setState at a time
  int state_ GUARDED_BY(show_mu_) = -1;
  std::array<platform::TrayMenuItem*, 6> lines_{};
  platform::TrayMenuItem* pause_ = nullptr;
  platform::TrayMenuItem* open_ = nullptr;
  platform::TrayMenuItem* quit_ = nullptr;

  // Has no size limit, so clicks made during a slow request wait their turn.
  base::Chan<int> clicks_{base::kUnbounded};
  base::Context ctx_;
  std::function<void()> cancel_;
  std::jthread refresher_, menu_;
};

}  // namespace

int Run(const std::vector<std::string>& args, Env env) {
  base::FlagSet fs("tray");
  auto* registry = fs.String("registry", kDefaultRegistry, "registry key holding the service's Port and Secret");
  auto* after =
      fs.Int("after", 0, "wait for this process to end first (used when the tray restarts itself after an update)");
  if (auto r = fs.Parse(args); !r) {
    if (r.error().Is(base::ErrHelp)) {
      std::cerr << fs.Usage();
      return 0;
    }
    std::cerr << r.error().What() << "\n" << fs.Usage();
    return 2;
  }
  // Must come before the mutex is requested, because the tray being replaced may still hold it.
  waitFor(*after, env.waitLimit);
  auto mutex = platform::NamedMutex::Create(kMutexName);
  if (!mutex) return 0;  // another tray runs in this session
  auto host = env.host();
  // Declared after host, so it is destroyed first and its tasks end while the host still exists.
  tray t(env, host.get(), *registry, *after);
  host->Run([&] { t.ready(); }, [] {});
  t.stop();
  return 0;
}

int Main(const std::vector<std::string>& args) { return Run(args, DefaultEnv()); }

int OpenOrStart(Env env) {
  if (running()) {
    // Opening the dashboard never touches the host, so none is created and no second icon appears.
    tray t(env, nullptr, kDefaultRegistry, 0);
    t.openDashboard();
    return 0;
  }
  return Run({}, std::move(env));
}

int OpenOrStart() { return OpenOrStart(DefaultEnv()); }

}  // namespace velqor::app::tray
