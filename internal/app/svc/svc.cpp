#include "internal/app/svc/svc.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomicfile.h"
#include "base/chan.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/pathtext.h"
#include "base/strings.h"
#include "internal/api/listen.h"
#include "internal/api/report/report.h"
#include "internal/api/server.h"
#include "internal/app/svc/network.h"
#include "internal/campaign/endpoints.h"
#include "internal/drop/drop.h"
#include "internal/drop/endpoints.h"
#include "internal/logrotate/logrotate.h"
#include "internal/numbers/numbers.h"
#include "internal/platform/console.h"
#include "internal/platform/file.h"
#include "internal/platform/folders.h"
#include "internal/platform/lock.h"
#include "internal/platform/memory.h"
#include "internal/platform/process.h"
#include "internal/platform/service.h"
#include "internal/platform/signals.h"
#include "internal/queue/endpoints.h"
#include "internal/queue/queue.h"
#include "internal/reminders/endpoints.h"
#include "internal/reminders/reminders.h"
#include "internal/safety/endpoints.h"
#include "internal/safety/safety.h"
#include "internal/send/send.h"
#include "internal/settings/settings.h"
#include "internal/store/store.h"
#include "internal/support/endpoints.h"
#include "internal/support/support.h"
#include "internal/supportlog/supportlog.h"
#include "internal/supportlog/watch.h"
#include "internal/updater/endpoints.h"
#include "internal/updater/updater.h"
#include "internal/wa/corv/corv.h"
#include "internal/wa/endpoints.h"
#include "internal/wa/fake.h"
#include "internal/webui/webui.h"
#include "internal/winsvc/winsvc.h"

namespace velqor::app::svc {

const char* const kVersion = VELQOR_VERSION;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kLogMaxBytes = int64_t{10} * 1024 * 1024;
constexpr int kLogKeep = 10;
// How long a stop waits for the API's running requests.
constexpr std::chrono::seconds kHTTPShutdownLimit{10};
// How long the queue waits at the start for the numbers' first connects.
constexpr std::chrono::seconds kFirstConnectsWait{30};

std::string Join(const std::string& dir, const std::string& name) {
  return base::PathText(base::U8Path(dir) / base::U8Path(name));
}

base::Status MakeDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(base::U8Path(dir), ec);
  if (ec) return base::Fail(base::Error("mkdir " + dir + ": " + ec.message()));
  return base::Ok();
}

// The support trace log as the API server writes to it.
class TraceAdapter : public api::TraceLog {
 public:
  explicit TraceAdapter(std::shared_ptr<supportlog::Log> log) : log_(std::move(log)) {}
  void Info(std::string_view kind, std::string_view ref, std::string_view text) override {
    log_->Info(kind, ref, text);
  }

 private:
  std::shared_ptr<supportlog::Log> log_;
};

// The tasks' reports: one slot per reporting task, so a task never waits to report.
struct Reports {
  base::Chan<base::Error> ch{8};
  void Put(base::Error e) { (void)ch.TrySend(std::move(e)); }
};

int64_t Count(const std::map<std::string, int64_t>& stats, std::initializer_list<const char*> statuses) {
  int64_t n = 0;
  for (const char* s : statuses) {
    auto it = stats.find(s);
    if (it != stats.end()) n += it->second;
  }
  return n;
}

// The adapter's form of the network values.
wa::corv::ClientConfig clientConfig(const Network& n) {
  wa::corv::ClientConfig c;
  c.WebSocketURL = n.WebSocketURL;
  c.Origin = n.Origin;
  c.TrustedCertificates = n.TrustedCertificates;
  c.Proxy = n.Proxy;
  c.CertRootPublicKey = n.CertRootPublicKey;
  c.SignaturePrefixes = n.SignaturePrefixes;
  c.MediaHostOverride = n.MediaHostOverride;
  c.QRLinkHost = n.QRLinkHost;
  return c;
}

// A word of a command line as both a POSIX shell and the Windows console read it.
std::string ShellWord(const std::string& w) {
  if (!w.empty() && w.find_first_of(" \t\"'\\$`&|;<>()*?!#~") == std::string::npos) return w;
  return "\"" + w + "\"";
}

}  // namespace

std::string newLinkCommand(const Options& opts, const std::string& program, const char* registry_root) {
  if (opts.registry == "none") return "";
  std::string cmd;
  if (registry_root && *registry_root) cmd = "VELQOR_REGISTRY_ROOT=" + ShellWord(registry_root) + " ";
  cmd += ShellWord(program);
  if (opts.registry != kDefaultRegistry) cmd += " -registry " + ShellWord(opts.registry);
  return cmd + " ui";
}

base::Error runTask(std::string_view task, const std::function<base::Status()>& body) {
  try {
    return base::ErrOf(body());
  } catch (const std::exception& e) {
    return base::Error(std::string(task) + " stopped on an unexpected failure: " + e.what());
  } catch (...) {
    return base::Error(std::string(task) + " stopped on an unexpected failure");
  }
}

namespace {

// The composition in its three steps: build makes every component in start-up order
// and binds the listener, start runs the long-lived ones as tasks, stop ends them in
// reverse and closes what they used. The API server gets every component it reaches
// when it is made, before the listener exists, so no request thread sees one change.
class Composition {
 public:
  Composition(const Options& o, const Environment& env) : o_(o), env_(env) {}
  Composition(const Composition&) = delete;
  Composition& operator=(const Composition&) = delete;
  // A failed build, or one never started, closes what was made.
  ~Composition() {
    if (!started_) release();
  }

  // Makes every component and binds the listener; the failure of a step is returned.
  base::Error build(const base::Context& ctx) {
    // Before any thread starts: bursts of API requests must not leave a heap per thread.
    platform::TuneAllocator();
    if (auto e = lockData()) return e;
    if (auto e = openLog()) return e;
    if (auto e = loadKey()) return e;
    // app.db.
    auto opened = store::Open(ctx, Join(o_.dataDir, "app.db"));
    if (!opened) return opened.error();
    db_ = *opened;
    // Before any request: what a stop in the middle of an upload, a campaign start or
    // a support message's attachments left behind goes.
    auto recovered = campaign::RecoverCampaigns(ctx, *db_, o_.dataDir);
    const int spilled = base::RemovePartials(base::U8Path(supportSpillDir()), support::kSpillPrefix);
    if (recovered.partial_uploads || recovered.unstarted || spilled) {
      log_.Info("removed what stopped uploads and campaign starts left",
                {{"uploads", recovered.partial_uploads + spilled}, {"starts", recovered.unstarted}});
    }
    if (auto e = openWhatsApp(ctx)) return e;
    buildComponents(ctx);
    if (auto e = buildServer()) return e;
    if (auto e = listen()) return e;
    log_.Info("velqor started", {{"port", port_}, {"data", o_.dataDir}, {"allowed_dirs", allowed_}});
    buildWorker();
    // The start line of the support trace log.
    drop::Config eff = drop::Load(ctx, *db_, dropDefaults_);
    trace_->Info("START", "", "Velqor {} | drop {} | check every {}", kVersion, eff.Dir,
                 base::FormatDuration(eff.Interval));
    return {};
  }

  // Runs every task and the API server, each on a thread this composition owns.
  void start(const base::Context& ctx) {
    started_ = true;
    auto [tctx, cancel] = base::WithCancel(ctx);
    tcancel_ = std::move(cancel);
    startTasks(tctx);
    serve_ = std::jthread([this] {
      if (auto e = runTask("the API server", [this] { return httpd_->Serve(); })) reports_.Put(e);
    });
    // The rows that campaign starts cut short left staged go once the API answers:
    // they are never sent, and on a long history their removal takes a while.
    tasks_.emplace_back([this, tctx] {
      int64_t removed = 0;
      base::Error e = runTask("the clean-up of campaign starts", [&]() -> base::Status {
        auto r = db_->DropAbandonedStaged(tctx);
        if (!r) return base::Fail(r.error());
        removed = *r;
        return base::Ok();
      });
      if (e) {
        log_.Warn("the rows of campaign starts cut short were not all removed; they are never sent",
                  {{"error", e.What()}});
      } else if (removed > 0) {
        log_.Info("removed the rows of campaign starts cut short", {{"rows", removed}});
      }
    });
    // The numbers connect side by side, each on its own task; messages sent meanwhile
    // wait in the queue as while a number reconnects.
    if (sessions_) sessions_->ConnectNumbers();
    if (env_.OnListening) env_.OnListening(port_);
    announce();
  }

  // The console run's way in: a one-time dashboard link, and the command that gives a
  // new one once it is used or expired.
  void announce() {
    if (!env_.Console) return;
    if (o_.fake) env_.Console("TEST MODE: the fake WhatsApp transport runs; nothing is really sent");
    env_.Console("Dashboard: " + server_->LaunchURL("127.0.0.1:" + std::to_string(port_)) +
                 " (one-time link, valid for 2 minutes)");
    auto self = platform::Executable();
    // Where the registry is a folder standing in for it, the command names that folder.
    std::string root = platform::kRegistryStandIn ? base::PathText(env_.Reg.Root()) : "";
    std::string cmd = newLinkCommand(o_, self ? *self : "velqor", root.c_str());
    env_.Console(cmd.empty() ? "For a new link, restart the service: with -registry none it publishes no port"
                             : "For a new link, run: " + cmd);
  }

  // Waits for the first report of a task or the end of ctx; the report is the result.
  base::Error wait(const base::Context& ctx) {
    base::Error result;
    // Tasks end (and report) when the stop request cancels their context; those reports
    // are the stop, not a component stopping the service.
    if (auto r = reports_.ch.Recv(ctx); r && !ctx.Done()) {
      result = *r;
      if (result) {
        log_.Error("stopping after error", {{"error", result.What()}});
      } else {
        log_.Error("stopping after error");
      }
    }
    return result;
  }

  // The HTTP server (bounded), then every task, then what they used.
  void stop() {
    tcancel_();
    httpd_->Shutdown(kHTTPShutdownLimit);
    serve_.join();
    for (auto& t : tasks_) t.join();
    log_.Info("velqor stopped");
    if (hs_.has_value()) {
      hs_->ClearPort();
      if (env_.Console) {
        (void)hs_->Reg.DeleteValue(hs_->Root, hs_->Path, kConsoleDataValue);
        (void)hs_->Reg.DeleteValue(hs_->Root, hs_->Path, kConsoleDropValue);
      }
    }
    // Every WhatsApp connection ends, with its tasks, before app.db closes under them.
    if (sessions_) sessions_->Close();
    db_->OnItemEvent(nullptr);
    (void)db_->Close();
  }

  // A start-up that fails after the log is open says why in the log: under the
  // service manager nobody sees the error the caller is given (a console run prints
  // it, so it goes to the file alone).
  base::Error startFailed(base::Error e) {
    fileLog_.Error("the service could not start", {{"error", e.What()}});
    return e;
  }

 private:
  // Support messages' attachments past the memory budget wait here while they are
  // received: in the data folder, which only this service uses, so that what a stop
  // leaves can be removed at the next start.
  std::string supportSpillDir() const { return Join(o_.dataDir, "support-uploads"); }

  // One service per data folder: a second one would log the same WhatsApp devices in
  // again, send the same queue a second time and, when it stops, take the first one's
  // Port out of the registry. Taken before anything in the folder is opened or
  // published, and held until the composition is gone, after app.db has closed.
  base::Error lockData() {
    if (auto r = MakeDir(o_.dataDir); !r) return r.error();
    auto self = platform::Executable();
    std::string holder = "process " + std::to_string(platform::CurrentProcessId()) + ", " +
                         (self ? *self : std::string("velqor")) + ", started " +
                         (env_.Console ? "in a console" : "as the installed service") + " at " +
                         base::FormatRFC3339(base::Now());
    auto lock = platform::ExclusiveLock::Acquire(base::U8Path(Join(o_.dataDir, kDataLockFile)), holder);
    if (lock) {
      dataLock_ = std::move(*lock);
      return {};
    }
    if (!lock.error().Is(platform::ErrLocked)) return lock.error();
    const auto* held = lock.error().As<platform::LockHeld>();
    std::string who = held && !held->Holder.empty() ? " (" + held->Holder + ")" : "";
    return base::Error("another Velqor service" + who + " is using the data folder " + o_.dataDir +
                           ": stop it first, or start this one with another folder (-data)",
                       lock.error());
  }

  // The rotating service log (closed last of all) and the logger: JSON lines in the
  // file, short coloured lines on standard error.
  base::Error openLog() {
    for (const auto& d : {o_.dataDir, Join(o_.dataDir, "logs"), Join(o_.dataDir, "exports")}) {
      if (auto r = MakeDir(d); !r) return r.error();
      // Customer data: the service's account alone may list and read these folders
      // (and, through the data folder, everything in it), also in an older install.
      if (auto r = platform::KeepPrivate(base::U8Path(d)); !r) return r.error();
    }
    auto writer = logrotate::Writer::Open(Join(Join(o_.dataDir, "logs"), "service.log"), kLogMaxBytes, kLogKeep);
    if (!writer) return writer.error();
    std::shared_ptr<logrotate::Writer> file = std::move(*writer);
    bool colour = platform::IsTerminal(platform::StdStream::Error);
    auto file_sink = std::make_shared<base::LineSink>(base::LineSink::Form::JSON,
                                                      [file](std::string_view line) { (void)file->Write(line); });
    auto console_sink = std::make_shared<base::LineSink>(
        colour ? base::LineSink::Form::ConsoleColour : base::LineSink::Form::Console, [](std::string_view line) {
          static base::Mutex mu;
          base::MutexLock g(mu);
          std::fwrite(line.data(), 1, line.size(), stderr);
          std::fflush(stderr);
        });
    log_ =
        base::Logger(std::make_shared<base::TeeSink>(std::vector<std::shared_ptr<base::Sink>>{file_sink, console_sink}),
                     o_.debug ? base::Level::Trace : base::Level::Info);
    fileLog_ = base::Logger(file_sink);
    return {};
  }

  // The handshake location and the API key.
  base::Error loadKey() {
    auto hs = parseRegistry(o_.registry, env_.Reg);
    if (!hs) return hs.error();
    hs_ = std::move(*hs);
    if (hs_.has_value()) {
      auto k = hs_->LoadOrCreateSecret();
      if (!k) return k.error();
      key_ = *k;
      return {};
    }
    key_ = env_.DevSecret;
    if (key_.size() != 34) {
      return base::Error(
          "the registry option \"none\" needs the development secret: give -dev-secret with 34 characters");
    }
    return {};
  }

  // The WhatsApp side: the fake transport or the session manager.
  base::Error openWhatsApp(const base::Context& ctx) {
    if (o_.fake) {
      auto fake = wa::NewFake();
      // What the fake "sent" stays visible across restarts, for checks of exactly-once.
      fake->SetRecordFile(Join(o_.dataDir, "fake-sent.jsonl"));
      provider_ = fake;
      log_.Warn("FAKE WhatsApp transport: messages are not really sent");
      return {};
    }
    auto [net_root, net_key] = networkKey(hs_);
    auto net = loadNetwork(env_.Reg, net_root, net_key);
    if (!net) return net.error();
    // Without the root key no number can connect; the rest of the service still
    // works, so the start goes on and says what is missing.
    if (!net->CertRootPublicKey) {
      log_.Error("the WhatsApp certificate root key is not configured; no number can connect until it is set",
                 {{"value", platform::KeyName(net_root, net_key) + "\\CertRootKey"}});
    }
    wa::corv::ManagerOptions mo;
    mo.Dir = Join(o_.dataDir, "wa");
    mo.Store = db_;
    mo.Log = log_;
    mo.Now = [] { return base::Now(); };
    mo.Config = clientConfig(*net);
    // Read again at each link attempt: values set after this start count from then.
    mo.LoadConfig = [reg = env_.Reg, net_root, net_key]() -> base::Result<wa::corv::ClientConfig> {
      auto n = loadForLinking(reg, net_root, net_key);
      if (!n) return base::Fail(n.error());
      return clientConfig(*n);
    };
    sessions_ = std::make_shared<wa::corv::Manager>(std::move(mo));
    // Each number's session is opened here; its connect waits for the network only
    // once the API serves (start), so a WhatsApp that does not answer never keeps
    // local clients out.
    if (auto st = sessions_->OpenNumbers(ctx); !st) return st.error();
    provider_ = sessions_;
    return {};
  }

  // The components the API server and the tasks share, none running yet.
  void buildComponents(const base::Context& ctx) {
    // Allowed attachment folders.
    allowed_ = {Join(o_.dataDir, "exports")};
    for (std::string_view part : base::Split(o_.allow, ',')) {
      part = base::TrimASCIISpace(part);
      if (!part.empty()) allowed_.emplace_back(part);
    }
    // Each folder files are sent from is pinned as it is now (one that is a link
    // stays allowed, as the folder it leads to): a folder swapped for a link
    // elsewhere later, even after a send was accepted, sends nothing from there.
    // The campaign uploads and the drop folder's copies are pinned when first used.
    pinned_ = std::make_shared<platform::PinnedFolders>();
    std::vector<fs::path> pin;
    pin.reserve(allowed_.size());
    for (const auto& d : allowed_) pin.push_back(base::U8Path(d));
    pinned_->Pin(pin);
    // The drop folder, with the service's defaults; stored settings win over them.
    dropDefaults_.Enabled = !o_.noDrop;
    dropDefaults_.Dir = o_.dropDir;
    dropDefaults_.ShareName = o_.dropShare;
    dropDefaults_.ISD = o_.isd;
    dropper_ = drop::New(db_, dropDefaults_, log_);
    // The support trace log and the queue-item hook.
    trace_ = supportlog::Open(Join(Join(o_.dataDir, "logs"), "support"));
    dropper_->Trace = trace_;
    db_->OnItemEvent(supportlog::Follow(trace_));
    safety_ = std::make_shared<safety::Service>(db_);
    reminders_ = reminders::Service::New(db_, log_);
    // The updater. The publisher's key is the build's setting unless the product's
    // registry key names another; without one this program cannot update itself.
    updater::Options uo;
    uo.Current = kVersion;
    uo.Dir = Join(o_.dataDir, "updates");
    uo.PublisherKey = publisherKey(env_.PublisherKey, env_.Reg);
    // A test update server may stand in for the maker's (-update-base). Such a
    // server, and any in the test mode, may speak plain http when it is on this
    // machine (a literal loopback address; anything else still needs https), as the
    // fakes `make run` starts do; manifests stay signed.
    uo.ManifestURL = env_.UpdateBase + "/updates/manifest.json";
    uo.AllowInsecureLoopback = o_.fake || env_.UpdateBase != kMakerUpdateBase;
    uo.Busy = [db = db_](const base::Context& c) {
      auto st = db->Stats(c);
      return !st || Count(*st, {store::StatusQueued, store::StatusScheduled, store::StatusSending}) > 0;
    };
    updates_ = updater::Service::New(db_, log_, std::move(uo));
    // The support-ticket client; the installation is known to support by an opaque
    // id kept in app.db and by the computer's name.
    // A test support server may stand in for the maker's (-support-base) and, like a
    // test update server, speak plain http on this machine.
    support::Options so;
    so.URL = env_.SupportBase;
    so.Version = kVersion;
    so.AllowInsecureLoopback = env_.SupportBase != kMakerSupportBase;
    so.InstallKey = support::StoredInstallKey(db_, log_);
    so.Device = [] { return platform::HostName(); };
    so.SpillDir = supportSpillDir();
    support_ = support::SupportClient::New(db_, log_, std::move(so));
  }

  // The API server with the components its own routes reach, each feature's routes,
  // and its router.
  base::Error buildServer() {
    api::Config cfg;
    cfg.Version = kVersion;
    cfg.DefaultISD = o_.isd;
    cfg.TestMode = o_.fake;
    api::Components parts;
    parts.Trace = std::make_shared<TraceAdapter>(trace_);
    parts.Log = log_;
    parts.Static = webui::Handler();
    auto dropFolder = [db = db_, d = dropper_](const base::Context& ctx) -> std::optional<std::string> {
      return drop::Load(ctx, *db, d->Defaults).Dir;
    };
    parts.DropFolder = dropFolder;
    parts.SupportUnread = [s = support_](const base::Context& ctx) { return s->SupportUnread(ctx); };
    auto srv = api::Server::New(db_, key_, cfg, std::move(parts));
    if (!srv) return srv.error();
    server_ = *srv;
    addRoutes(server_->Features(), dropFolder);
    handler_ = server_->Handler();
    return {};
  }

  // Every feature's routes, each over the components it works with.
  void addRoutes(api::Routes& features,
                 const std::function<std::optional<std::string>(const base::Context&)>& dropFolder) {
    send::AddRoutes(features, {db_, allowed_, pinned_});
    // Without a WhatsApp connection (the fake transport) the pairing routes say so.
    numbers::AddRoutes(features, {db_, sessions_, kVersion, o_.fake});
    wa::AddRoutes(features, {sessions_, db_});
    queue::AddRoutes(features, {db_, allowed_, o_.dataDir, pinned_, dropFolder});
    settings::AddRoutes(features, {db_, kVersion, o_.dataDir, allowed_});
    safety::AddRoutes(features, db_, safety_);
    drop::AddRoutes(features, dropper_);
    reminders::AddRoutes(features, reminders_);
    updater::AddRoutes(features, updates_);
    support::AddRoutes(features, support_);
    campaign::AddRoutes(features, db_, safety_, o_.dataDir);
    api::report::AddRoutes(features, {kVersion, db_, dropper_, safety_, trace_});
  }

  // Listens on the preferred port, or a free one when it is taken, and publishes it.
  base::Error listen() {
    api::ListenOptions lo;
    lo.read_timeout = 10s;
    lo.max_body = server_->LargestBody();
    auto http = api::HTTPServer::Listen("127.0.0.1", static_cast<int>(o_.port), handler_, lo);
    if (!http) {
      log_.Warn("preferred port is taken, using a free one", {{"port", o_.port}, {"error", http.error().What()}});
      http = api::HTTPServer::Listen("127.0.0.1", 0, handler_, lo);
      if (!http) return http.error();
    }
    httpd_ = std::move(*http);
    port_ = httpd_->Port();
    if (hs_.has_value()) {
      if (auto p = hs_->PublishPort(static_cast<uint16_t>(port_)); !p) return p.error();
      if (env_.Console) {
        std::error_code ec;
        auto data = fs::absolute(base::U8Path(o_.dataDir), ec);
        (void)hs_->Reg.SetString(hs_->Root, hs_->Path, kConsoleDataValue, ec ? o_.dataDir : base::PathText(data));
        (void)hs_->Reg.SetString(hs_->Root, hs_->Path, kConsoleDropValue, o_.noDrop ? "" : o_.dropDir);
      }
    }
    return {};
  }

  void buildWorker() {
    queue::Options o;
    o.Backoff = {30s, 2min, 10min, 1h, 6h};
    o.MaxAttempts = 5;
    o.Poll = 500ms;
    o.Safety = safety_;
    // Where queued attachments lie: the folders the API takes files from, the
    // campaign uploads and the drop folder's copies under its current setting.
    o.Folders = [this] {
      std::vector<std::string> folders = allowed_;
      folders.push_back(Join(o_.dataDir, "campaigns"));
      static const base::Context background;
      drop::Config c = drop::Load(background, *db_, dropDefaults_);
      if (!c.Dir.empty()) folders.push_back(c.folder("done"));
      return folders;
    };
    o.Pinned = pinned_;
    worker_ = queue::New(db_, provider_, log_, std::move(o));
  }

  void startTasks(const base::Context& c) {
    tasks_.emplace_back([this, c] {
      base::Error e = runTask("the support-log watcher", [&] {
        return supportlog::Watch(
            c, trace_, [db = db_](const base::Context& x) { return db->ListProfiles(x); },
            [db = db_](const base::Context& x) {
              auto st = db->Stats(x);
              return st && Count(*st, {store::StatusQueued, store::StatusScheduled, store::StatusBlocked}) > 0;
            },
            [safety = safety_](const base::Context& x, const store::Profile& p) {
              auto v = safety->ViewOf(x, p);
              return v ? v->Holding : std::string();
            });
      });
      if (e) reports_.Put(e);  // the watcher reports nothing when it ends normally
    });
    tasks_.emplace_back([this, c] {
      reports_.Put(runTask("the queue worker", [&] {
        // A number a moment away from connecting would fail each message due at the
        // start as reconnecting and put it back by the retry wait: the queue starts
        // once every number's first connect has an outcome (a network that does not
        // answer gives one within its time limit), at most half a minute later.
        if (sessions_) {
          auto [first, done] = base::WithTimeout(c, kFirstConnectsWait);
          sessions_->WaitFirstConnects(first);
          done();
        }
        return worker_->Run(c);
      }));
    });
    tasks_.emplace_back([this, c] { reports_.Put(runTask("the drop folder", [&] { return dropper_->Run(c); })); });
    tasks_.emplace_back([this, c] { reports_.Put(runTask("the safety rules", [&] { return safety_->Run(c); })); });
    tasks_.emplace_back(
        [this, c] { reports_.Put(runTask("the payment reminders", [&] { return reminders_->Run(c); })); });
    tasks_.emplace_back([this, c] { reports_.Put(runTask("the updater", [&] { return updates_->Loop(c); })); });
  }

  // What a build that went no further than here had made, closed in reverse: the
  // listener, every WhatsApp connection, then app.db.
  void release() {
    if (httpd_) httpd_->Shutdown();
    if (sessions_) sessions_->Close();
    if (db_) {
      db_->OnItemEvent(nullptr);
      (void)db_->Close();
    }
  }

  const Options& o_;
  const Environment& env_;
  // Declared first, so it is let go last, after everything that used the folder.
  std::unique_ptr<platform::ExclusiveLock> dataLock_;
  base::Logger log_;
  base::Logger fileLog_;  // the service log alone
  std::optional<winsvc::Handshake> hs_;
  std::string key_;
  std::shared_ptr<store::DB> db_;
  std::shared_ptr<wa::Provider> provider_;
  std::shared_ptr<wa::corv::Manager> sessions_;
  std::vector<std::string> allowed_;
  std::shared_ptr<platform::PinnedFolders> pinned_;
  drop::Config dropDefaults_;
  std::shared_ptr<drop::Service> dropper_;
  std::shared_ptr<supportlog::Log> trace_;
  std::shared_ptr<safety::Service> safety_;
  std::shared_ptr<reminders::Service> reminders_;
  std::shared_ptr<updater::Service> updates_;
  std::shared_ptr<support::SupportClient> support_;
  std::shared_ptr<api::Server> server_;
  api::HandlerFunc handler_;
  std::shared_ptr<api::HTTPServer> httpd_;
  int port_ = 0;
  std::unique_ptr<queue::Service> worker_;
  bool started_ = false;
  base::CancelFunc tcancel_;
  Reports reports_;
  std::vector<std::jthread> tasks_;
  std::jthread serve_;
};

}  // namespace

base::Error run(const base::Context& ctx, const Options& o, const Environment& env) {
  Composition c(o, env);
  if (auto e = c.build(ctx)) return c.startFailed(std::move(e));
  c.start(ctx);
  base::Error result = c.wait(ctx);
  c.stop();
  return result;
}

int Main(const std::vector<std::string>& args) {
  Parsed p = parseOptions(args, platform::Registry::Default());
  if (p.exit_code >= 0) {
    std::fputs(p.output.c_str(), stderr);
    return p.exit_code;
  }
  // What the command line points elsewhere for a developer's or a test's run.
  Environment env;
  env.DevSecret = p.opts.devSecret;
  env.PublisherKey = p.opts.updateKey;
  if (!p.opts.updateBase.empty()) env.UpdateBase = p.opts.updateBase;
  if (!p.opts.supportBase.empty()) env.SupportBase = p.opts.supportBase;
  base::Error err;
  if (platform::StartedByServiceManager()) {
    winsvc::Handler h{[opts = p.opts, env](const base::Context& ctx) { return run(ctx, opts, env); }};
    auto st = platform::RunServiceDispatcher(
        "VelqorConnector", [&](const std::vector<std::string>& a, base::Chan<platform::ServiceControl>& req,
                               const std::function<void(platform::ServiceState, bool)>& report) {
          return h.Execute(a, req, [&](winsvc::StatusReport r) { report(r.state, r.accepts_stop); });
        });
    if (!st) err = st.error();
  } else {
    auto [ctx, release] = platform::NotifyInterrupt(base::Context::Background());
    env.Console = [](const std::string& line) {
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
    };
    err = run(ctx, p.opts, env);
    release();
  }
  if (err) {
    std::fprintf(stderr, "velqor: %s\n", err.What().c_str());
    return 1;
  }
  return 0;
}

}  // namespace velqor::app::svc
