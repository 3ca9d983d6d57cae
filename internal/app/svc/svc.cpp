#include "internal/app/svc/svc.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/log.h"
#include "base/strings.h"
#include "internal/api/listen.h"
#include "internal/api/server.h"
#include "internal/drop/drop.h"
#include "internal/logrotate/logrotate.h"
#include "internal/platform/console.h"
#include "internal/platform/memory.h"
#include "internal/platform/service.h"
#include "internal/platform/signals.h"
#include "internal/queue/queue.h"
#include "internal/reminders/reminders.h"
#include "internal/support/support.h"
#include "internal/updater/updater.h"
#include "internal/platform/folders.h"
#include "internal/safety/safety.h"
#include "internal/store/store.h"
#include "internal/supportlog/supportlog.h"
#include "internal/supportlog/watch.h"
#include "internal/app/svc/network.h"
#include "internal/wa/corv/corv.h"
#include "internal/wa/fake.h"
#include "internal/webui/webui.h"
#include "internal/winsvc/winsvc.h"

#ifndef VELQOR_VERSION
#define VELQOR_VERSION "1.4.2"
#endif

namespace velqor::app::svc {

const char* const kVersion = VELQOR_VERSION;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kLogMaxBytes = 10 * 1024 * 1024;
constexpr int kLogKeep = 10;

std::string Join(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).string(); }

base::Status MakeDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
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
wa::corv::ClientConfig clientConfig(const network& n) {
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

}  // namespace

base::Error runTask(std::string_view task, const std::function<base::Error()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return base::Error(std::string(task) + " stopped on an unexpected failure: " + e.what());
  } catch (...) {
    return base::Error(std::string(task) + " stopped on an unexpected failure");
  }
}

base::Error run(const base::Context& ctx, const options& o, const Environment& env) {
  // Before any thread starts: bursts of API requests must not leave a heap per thread.
  platform::TuneAllocator();
  // 1. Folders.
  for (const auto& d : {o.dataDir, Join(o.dataDir, "logs"), Join(o.dataDir, "exports")}) {
    if (auto r = MakeDir(d); !r) return r.error();
  }
  // 2. The rotating service log, closed last of all.
  auto writer = logrotate::Writer::Open(Join(Join(o.dataDir, "logs"), "service.log"), kLogMaxBytes, kLogKeep);
  if (!writer) return writer.error();
  std::shared_ptr<logrotate::Writer> file = std::move(*writer);
  // 3. The logger: JSON lines in the file, short coloured lines on standard error.
  bool colour = platform::IsTerminal(platform::StdStream::Error);
  auto file_sink = std::make_shared<base::LineSink>(base::LineSink::Form::JSON,
                                                    [file](std::string_view line) { (void)file->Write(line); });
  auto console_sink = std::make_shared<base::LineSink>(
      colour ? base::LineSink::Form::ConsoleColour : base::LineSink::Form::Console, [](std::string_view line) {
        static std::mutex mu;
        std::lock_guard<std::mutex> g(mu);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
      });
  base::Logger log(std::make_shared<base::TeeSink>(std::vector<std::shared_ptr<base::Sink>>{file_sink, console_sink}),
                   o.debug ? base::Level::Trace : base::Level::Info);

  // 4. Handshake location and API key.
  auto hs = parseRegistry(o.registry, env.Reg);
  if (!hs) return hs.error();
  std::string key;
  if (hs->has_value()) {
    auto k = (*hs)->LoadOrCreateSecret();
    if (!k) return k.error();
    key = *k;
  } else {
    key = env.DevSecret;
    if (key.empty()) {
      if (const char* v = std::getenv("VELQOR_DEV_SECRET")) key = v;
    }
    if (key.size() != 34) {
      return base::Error(
          "the registry option \"none\" needs the development secret: set VELQOR_DEV_SECRET to 34 characters");
    }
  }

  // 5. app.db.
  auto opened = store::Open(ctx, Join(o.dataDir, "app.db"));
  if (!opened) return opened.error();
  std::shared_ptr<store::DB> db = *opened;

  // 6. The WhatsApp side.
  std::shared_ptr<wa::Provider> provider;
  std::shared_ptr<wa::corv::Manager> sessions;
  if (o.fake) {
    auto fake = wa::NewFake();
    // What the fake "sent" stays visible across restarts, for checks of exactly-once.
    fake->SetRecordFile(Join(o.dataDir, "fake-sent.jsonl"));
    provider = fake;
    log.Warn("FAKE WhatsApp transport: messages are not really sent");
  } else {
    auto [net_root, net_key] = networkKey(*hs);
    auto net = loadNetwork(env.Reg, net_root, net_key);
    if (!net) {
      (void)db->Close();
      return net.error();
    }
    // Without the root key no number can connect; the rest of the service still
    // works, so the start goes on and says what is missing.
    if (!net->CertRootPublicKey) {
      log.Error("the WhatsApp certificate root key is not configured; no number can connect until it is set",
                {{"value", keyName(net_root, net_key) + "\\CertRootKey"}});
    }
    sessions = std::make_shared<wa::corv::Manager>();
    sessions->Dir = Join(o.dataDir, "wa");
    sessions->Store = db;
    sessions->Log = log;
    sessions->Now = [] { return base::Now(); };
    sessions->Config = clientConfig(*net);
    if (auto st = sessions->Start(ctx); !st) {
      sessions->Close();
      (void)db->Close();
      return st.error();
    }
    provider = sessions;
  }
  // Every later start-up failure closes the sessions before app.db.
  auto close_sessions = [&] {
    if (sessions) sessions->Close();
  };

  // 7. Allowed attachment folders.
  std::vector<std::string> allowed = {Join(o.dataDir, "exports")};
  {
    std::string rest = o.allow;
    size_t start = 0;
    while (start <= rest.size()) {
      size_t comma = rest.find(',', start);
      std::string part(base::TrimASCIISpace(std::string_view(rest).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
      if (!part.empty()) allowed.push_back(part);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }

  // 9. The API server (the listener of step 8 is bound below, once the handler exists).
  api::Config cfg;
  cfg.Version = kVersion;
  cfg.DataDir = o.dataDir;
  cfg.DefaultISD = o.isd;
  cfg.AllowedDirs = allowed;
  auto srv = api::Server::New(db, key, cfg);
  if (!srv) {
    close_sessions();
    (void)db->Close();
    return srv.error();
  }
  std::shared_ptr<api::Server> server = *srv;
  server->WA = sessions;  // none with the fake transport: the pairing routes say so

  // 10. The drop folder, with the service's defaults; stored settings win over them.
  drop::Config drop_defaults;
  drop_defaults.Enabled = !o.noDrop;
  drop_defaults.Dir = o.dropDir;
  drop_defaults.ISD = o.isd;
  auto dropper = drop::New(db, drop_defaults, log);

  // 11. The support trace log and the queue-item hook.
  std::shared_ptr<supportlog::Log> trace = supportlog::Open(Join(Join(o.dataDir, "logs"), "support"));
  server->Trace = std::make_shared<TraceAdapter>(trace);
  server->SupportLog = trace;
  dropper->Trace = trace;
  db->OnItemEvent(supportlog::Follow(trace));
  server->Drop = dropper;

  // 12. The dashboard and the router.
  server->Static = webui::Handler();
  api::HandlerFunc handler = server->Handler();

  // 8 and 13. Listen on the preferred port, or a free one when it is taken; publish it.
  api::ListenOptions lo;
  lo.read_timeout = 10s;
  auto http = api::HTTPServer::Listen("127.0.0.1", static_cast<int>(o.port), handler, lo);
  if (!http) {
    log.Warn("preferred port is taken, using a free one", {{"port", o.port}, {"error", http.error().What()}});
    http = api::HTTPServer::Listen("127.0.0.1", 0, handler, lo);
    if (!http) {
      close_sessions();
      (void)db->Close();
      return http.error();
    }
  }
  std::shared_ptr<api::HTTPServer> httpd = std::move(*http);
  int port = httpd->Port();
  if (hs->has_value()) {
    if (auto p = (*hs)->PublishPort(static_cast<uint16_t>(port)); !p) {
      httpd->Shutdown();
      close_sessions();
      (void)db->Close();
      return p.error();
    }
  }
  // 14.
  log.Info("velqor started", {{"port", port}, {"data", o.dataDir}, {"allowed_dirs", allowed}});

  // 15. Safety.
  auto safety = std::make_shared<safety::Service>(db);
  server->Safety = safety;

  // 16. Payment reminders.
  auto reminders = reminders::Service::New(db, log);
  server->Reminders = reminders;

  // 17. The updater. The publisher's key comes from the build's configuration, not
  // from the program text; without one this build cannot update itself.
  std::string publisher_key = env.PublisherKey;
  if (publisher_key.empty()) {
    if (const char* k = std::getenv("VELQOR_UPDATE_KEY")) publisher_key = k;
  }
  auto updates = updater::Service::New(db, kVersion, Join(o.dataDir, "updates"), log, publisher_key);
  updates->ManifestURL = env.UpdateBase + "/updates/manifest.json";
  updates->Busy = [db](const base::Context& c) {
    auto st = db->Stats(c);
    return !st || Count(*st, {store::StatusQueued, store::StatusScheduled, store::StatusSending}) > 0;
  };
  server->Updates = updates;

  // 18. The support-ticket client; the installation is known to support by an opaque
  // id kept in app.db and by the computer's name.
  auto support = support::SupportClient::New(db, log, env.SupportBase, kVersion);
  support->InstallKey = support::StoredInstallKey(db, log);
  support->Device = [] { return platform::HostName(); };
  server->Support = support;

  // 19. The queue worker.
  auto worker = queue::New(db, provider, log);
  worker->Backoff = {30s, 2min, 10min, 1h, 6h};
  worker->MaxAttempts = 5;
  worker->Poll = 500ms;
  worker->Safety = safety;

  // 20. The start line of the support trace log.
  {
    drop::Config eff = drop::Load(ctx, *db, drop_defaults);
    trace->Info("START", "", "Velqor {} | drop {} | check every {}", kVersion, eff.Dir,
                base::FormatDuration(eff.Interval));
  }

  // 21. Tasks. run owns every task and joins each before closing what it uses.
  auto [tctx, tcancel] = base::WithCancel(ctx);
  Reports reports;
  std::vector<std::jthread> tasks;
  tasks.emplace_back([&, c = tctx] {
    base::Error e = runTask("the support-log watcher", [&] {
      supportlog::Watch(
          c, trace, [db](const base::Context& x) { return db->ListProfiles(x); },
          [db](const base::Context& x) {
            auto st = db->Stats(x);
            return st && Count(*st, {store::StatusQueued, store::StatusScheduled, store::StatusBlocked}) > 0;
          },
          [safety](const base::Context& x, const store::Profile& p) {
            auto v = safety->ViewOf(x, p);
            return v ? v->Holding : std::string();
          });
      return base::Error();
    });
    if (e) reports.Put(e);  // the watcher reports nothing when it ends normally
  });
  tasks.emplace_back([&, c = tctx] { reports.Put(runTask("the queue worker", [&] { return worker->Run(c); })); });
  tasks.emplace_back([&, c = tctx] {
    reports.Put(runTask("the drop folder", [&] {
      auto r = dropper->Run(c);
      return r ? base::Error() : r.error();
    }));
  });
  tasks.emplace_back([&, c = tctx] { reports.Put(runTask("the safety rules", [&] { return safety->Run(c); })); });
  tasks.emplace_back([&, c = tctx] {
    reports.Put(runTask("the payment reminders", [&] {
      auto r = reminders->Run(c);
      return r ? base::Error() : r.error();
    }));
  });
  tasks.emplace_back([&, c = tctx] {
    reports.Put(runTask("the updater", [&] {
      auto r = updates->Loop(c);
      return r ? base::Error() : r.error();
    }));
  });
  std::jthread serve([&] {
    if (auto e = runTask("the API server", [&] {
          auto r = httpd->Serve();
          return r ? base::Error() : r.error();
        })) {
      reports.Put(e);
    }
  });
  if (env.OnListening) env.OnListening(port);

  // 22. Wait for the first report or the end of the context.
  base::Error result;
  // Tasks end (and report) when the stop request cancels their context; those reports
  // are the stop, not a component stopping the service.
  if (auto r = reports.ch.Recv(ctx); r && !ctx.Done()) {
    result = *r;
    if (result) {
      log.Error("stopping after error", {{"error", result.What()}});
    } else {
      log.Error("stopping after error");
    }
  }

  // 23. Stop: the HTTP server (bounded), then every task, then what they used.
  tcancel();
  httpd->Shutdown();
  serve.join();
  for (auto& t : tasks) t.join();
  log.Info("velqor stopped");
  if (hs->has_value()) (*hs)->ClearPort();
  // Every WhatsApp connection ends, with its tasks, before app.db closes under them.
  close_sessions();
  db->OnItemEvent(nullptr);
  (void)db->Close();
  return result;
}

int Main(const std::vector<std::string>& args) {
  Parsed p = parseOptions(args, platform::Registry::Default());
  if (p.exit_code >= 0) {
    std::fputs(p.output.c_str(), stderr);
    return p.exit_code;
  }
  base::Error err;
  if (platform::StartedByServiceManager()) {
    winsvc::handler h{[opts = p.opts](const base::Context& ctx) { return run(ctx, opts); }};
    auto st = platform::RunServiceDispatcher("VelqorConnector", [&](const std::vector<std::string>& a,
                                                                    base::Chan<platform::ServiceControl>& req,
                                                                    const std::function<void(platform::ServiceState, bool)>& report) {
      return h.Execute(a, req, [&](winsvc::StatusReport r) { report(r.state, r.accepts_stop); });
    });
    if (!st) err = st.error();
  } else {
    auto [ctx, release] = platform::NotifyInterrupt(base::Context::Background());
    err = run(ctx, p.opts);
    release();
  }
  if (err) {
    std::fprintf(stderr, "velqor: %s\n", err.What().c_str());
    return 1;
  }
  return 0;
}

}  // namespace velqor::app::svc
