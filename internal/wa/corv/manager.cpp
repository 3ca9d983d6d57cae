// The Manager: one session per number, opened on demand, and the numbers' states
// in app.db kept in step with what the clients report.
#include <filesystem>
#include <system_error>

#include "base/diskfull.h"
#include "base/pathtext.h"
#include "base/ulid.h"
#include "corvimbel/client/clock.h"
#include "corvimbel/client/errors.h"
#include "corvimbel/client/qrchan.h"
#include "corvimbel/events/events.h"
#include "corvimbel/log/log.h"
#include "internal/platform/file.h"
#include "internal/sqlitedsn/sqlitedsn.h"
#include "internal/store/store.h"
#include "internal/wa/corv/internal.h"

namespace velqor::wa::corv {

const base::Error ErrAlreadyLinked("this profile is already linked; log out first");
const base::Error ErrBadProfileID("profile id is not a valid id");
const base::Error ErrClosed("the WhatsApp sessions are closed");

namespace {

namespace fs = std::filesystem;
namespace events = corvimbel::events;

constexpr char StateUnlinked[] = "unlinked";
constexpr char StatePairing[] = "pairing";
constexpr char StateConnected[] = "connected";
constexpr char StateDisconnected[] = "disconnected";
constexpr char StateBanned[] = "banned_suspected";

// Only an id the store made may become a file name.
bool validID(const std::string& id) {
  base::Time t;
  return base::ULIDTime(id, t);
}

base::Status makeDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(base::U8Path(dir), ec);
  if (ec) return base::Fail("create " + dir + ": " + ec.message());
  // The session databases hold the numbers' private keys: mode 0700, or on Windows
  // a list of rights for SYSTEM, Administrators and the service's account alone.
  return platform::KeepPrivate(base::U8Path(dir));
}

}  // namespace

// Receipts kept while app.db cannot be written: a day's worth for a busy number,
// about a megabyte. Beyond, the oldest go (and the log says how many).
constexpr size_t kMaxHeldReceipts = 10000;

Manager::Manager(ManagerOptions opts) : o_(std::move(opts)), config_(o_.Config) {
  reaper_ = std::jthread([this] {
    while (true) {
      auto job = receiptsHeld() ? jobs_.RecvFor(o_.ReceiptRetry) : jobs_.Recv();
      if (job) {
        (*job)();
      } else if (jobs_.Closed()) {
        return;
      } else {
        applyReceipts({});
      }
    }
  });
}

Manager::~Manager() { Close(); }

base::Context Manager::baseCtx() const {
  base::MutexLock g(ctx_mu_);
  return ctx_ ? *ctx_ : base::Context::Background();
}

std::string Manager::dbPath(const std::string& id) const {
  return base::PathText(base::U8Path(o_.Dir) / base::U8Path(id + ".db"));
}

base::Logger Manager::profileLog(const std::string& id) const { return o_.Log.With({{"profile", id}}); }

base::Status Manager::Start(const base::Context& ctx) {
  if (auto st = OpenNumbers(ctx); !st) return st;
  ConnectNumbers();
  return base::Ok();
}

base::Status Manager::OpenNumbers(const base::Context& ctx) {
  {
    base::MutexLock g(ctx_mu_);
    ctx_ = ctx;
  }
  if (auto st = makeDir(o_.Dir); !st) return st;
  auto profiles = o_.Store->ListProfiles(baseCtx());
  if (!profiles) return base::Fail(profiles.error());
  std::vector<std::weak_ptr<NumberSession>> linked;
  for (const auto& p : *profiles) {
    if (p.WAJID.empty()) {
      if (p.State != StateUnlinked) setState(p.ID, StateUnlinked, "", "");
      continue;
    }
    auto s = open(p.ID);
    if (!s) {
      o_.Log.Error("open WhatsApp session", {{"error", s.error().What()}, {"profile", p.ID}});
      // Linked as far as app.db knows, but not connected and not connecting.
      setState(p.ID, StateDisconnected, "", "");
      continue;
    }
    base::ReadLock use((*s)->use_mu);
    if ((*s)->gone) continue;
    if (!(*s)->Linked()) {
      // The session database lost its device: the number has to be paired again.
      o_.Log.Warn("WhatsApp session has no device, the number must be linked again", {{"profile", p.ID}});
      if (auto st = o_.Store->ClearProfileLink(baseCtx(), p.ID, o_.Now()); !st) {
        o_.Log.Error("clear profile link", {{"error", st.error().What()}, {"profile", p.ID}});
      }
      continue;
    }
    setState(p.ID, StateDisconnected, "", "");
    linked.push_back(*s);
  }
  base::MutexLock g(mu_);
  toConnect_ = linked;
  firsts_ = std::move(linked);
  return base::Ok();
}

void Manager::WaitFirstConnects(const base::Context& ctx) {
  std::vector<std::weak_ptr<NumberSession>> firsts;
  {
    base::MutexLock g(mu_);
    firsts = firsts_;
  }
  for (const auto& w : firsts) {
    auto s = w.lock();
    if (!s) continue;
    corvimbel::AnyOf any(ctx, {s->first_settled});
    any.ctx().WaitDone();
    if (ctx.Done()) return;
  }
}

void Manager::ConnectNumbers() {
  std::vector<SessionPtr> due;
  {
    base::MutexLock g(mu_);
    for (const auto& w : toConnect_) {
      // One forgotten or closed since it was opened stays so.
      auto s = w.lock();
      if (!s) continue;
      auto it = sessions_.find(s->id);
      if (it != sessions_.end() && it->second == s) due.push_back(std::move(s));
    }
    toConnect_.clear();
  }
  for (const auto& s : due) {
    base::MutexLock g(s->connect_mu);
    if (s->stopping) continue;
    try {
      // The session outlives the task: stopping it joins the task first.
      s->connecting = std::jthread([this, raw = s.get()] { firstConnect(*raw); });
    } catch (const std::system_error& e) {
      o_.Log.Error("connect to WhatsApp",
                   {{"error", std::string("cannot start the connect: ") + e.what()}, {"profile", s->id}});
      s->settle_first();
    }
  }
}

void Manager::firstConnect(NumberSession& s) {
  auto st = s.cli->ConnectContext(s.conn_ctx, corvimbel::FirstAttemptFailure::RetryInBackground);
  // Up to the handshake: the login's outcome comes as an event.
  if (st) return;
  s.settle_first();
  // Ended by a stop, or a reconnect asked for meanwhile got there first.
  if (s.conn_ctx.Done() || st.error().Is(corvimbel::ErrAlreadyConnected)) return;
  o_.Log.Error("connect to WhatsApp", {{"error", logText(st.error())}, {"profile", s.id}});
}

void Manager::Close() {
  std::map<std::string, SessionPtr> all;
  {
    base::MutexLock g(mu_);
    closed_ = true;
    all.swap(sessions_);
  }
  for (auto& [id, s] : all) {
    teardown(s);
    // A log-out reported while the session was being closed.
    if (s->forget_requested) forget(id, nullptr);
  }
  jobs_.Close();
  if (reaper_.joinable()) reaper_.join();
  applyReceipts({});
  base::MutexLock g(receipts_mu_);
  if (!heldReceipts_.empty()) {
    o_.Log.Error("receipts lost at the stop: app.db could not be written", {{"receipts", heldReceipts_.size()}});
    heldReceipts_.clear();
  }
}

bool Manager::receiptsHeld() {
  base::MutexLock g(receipts_mu_);
  return !heldReceipts_.empty();
}

void Manager::applyReceipts(std::vector<HeldReceipt> fresh) {
  // Under the lock for the whole pass, so receipts of one message (delivered, then
  // read) reach app.db in the order they came.
  base::MutexLock g(receipts_mu_);
  for (auto& r : fresh) heldReceipts_.push_back(std::move(r));
  size_t dropped = 0;
  for (; heldReceipts_.size() > kMaxHeldReceipts; ++dropped) heldReceipts_.pop_front();
  if (dropped > 0) o_.Log.Error("receipts lost: too many waiting for a full disk", {{"receipts", dropped}});
  while (!heldReceipts_.empty()) {
    const auto& r = heldReceipts_.front();
    auto st = o_.Store->ApplyReceipt(baseCtx(), r.mid, r.status, r.at);
    if (!st && st.error().Is(base::ErrDiskFull)) {
      // The same write would fail for the rest too: they wait for the next receipt or
      // the reaper's next try.
      if (!receiptsWaiting_) {
        receiptsWaiting_ = true;
        o_.Log.Warn("app.db cannot be written: receipts are kept until it can",
                    {{"error", st.error().What()}, {"receipts", heldReceipts_.size()}});
        (void)jobs_.TrySend([] {});  // the reaper starts trying again
      }
      return;
    }
    if (!st) o_.Log.Error("apply receipt", {{"error", st.error().What()}});
    heldReceipts_.pop_front();
  }
  if (std::exchange(receiptsWaiting_, false)) o_.Log.Info("receipts kept while the disk was full are applied");
}

base::Result<Manager::SessionPtr> Manager::open(const std::string& id) {
  if (!validID(id)) return base::Fail(ErrBadProfileID);
  base::MutexLock g(mu_);
  if (closed_) return base::Fail(ErrClosed);
  if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
  if (auto st = makeDir(o_.Dir); !st) return base::Fail(st.error());

  base::sqlite::Options pragmas;
  pragmas.busy_timeout_ms = 10000;
  pragmas.wal = true;
  pragmas.foreign_keys = true;
  auto db = base::sqlite::DB::Open(sqlitedsn::File(dbPath(id)), pragmas);
  if (!db) return base::Fail(db.error());
  base::Logger log = profileLog(id);
  auto closeDB = [&] {
    if (auto st = (*db)->Close(); !st) {
      log.Error("close WhatsApp session database", {{"error", st.error().What()}});
    }
  };
  auto container = corvimbel::sqlstore::Container::NewWithDB(*db, "sqlite3", corvimbel::log::FromBase(log));
  if (auto st = container->Upgrade(baseCtx()); !st) {
    closeDB();
    return base::Fail(st.error());
  }
  auto device = container->GetFirstDevice(baseCtx());
  if (!device) {
    closeDB();
    return base::Fail(device.error());
  }

  const ClientConfig cfg = config();
  corvimbel::ClientOptions opts;
  if (!cfg.WebSocketURL.empty()) opts.WebSocketURL = cfg.WebSocketURL;
  if (!cfg.Origin.empty()) opts.Origin = cfg.Origin;
  if (!cfg.TrustedCertificates.empty()) opts.TrustedCertificates = cfg.TrustedCertificates;
  if (!cfg.Proxy.empty()) opts.Proxy = cfg.Proxy;
  if (cfg.CertRootPublicKey) opts.CertRootPublicKey = *cfg.CertRootPublicKey;
  for (size_t i = 0; i < opts.SignaturePrefixes.size(); i++) {
    if (!cfg.SignaturePrefixes[i].empty()) opts.SignaturePrefixes[i] = cfg.SignaturePrefixes[i];
  }
  if (!cfg.MediaHostOverride.empty()) opts.MediaHostOverride = cfg.MediaHostOverride;
  if (!cfg.QRLinkHost.empty()) opts.QRLinkHost = cfg.QRLinkHost;
  if (cfg.DialTimeout.count() > 0) opts.DialTimeout = cfg.DialTimeout;
  if (cfg.TLSHandshakeTimeout.count() > 0) opts.TLSHandshakeTimeout = cfg.TLSHandshakeTimeout;
  opts.Log = corvimbel::log::FromBase(log);
  if (o_.TuneClient) o_.TuneClient(opts);

  auto s = std::make_shared<NumberSession>();
  s->id = id;
  s->sqldb = *db;
  s->container = container;
  s->device = *device;
  s->config = cfg;
  std::tie(s->ctx, s->cancel) = base::WithCancel(base::Context::Background());
  std::tie(s->conn_ctx, s->conn_cancel) = base::WithCancel(base::Context::Background());
  std::tie(s->first_settled, s->settle_first) = base::WithCancel(base::Context::Background());
  s->cli = corvimbel::Client::NewClient(*device, std::move(opts));
  // The client is stopped and joined before the session goes, so its handler never
  // sees a session that is gone.
  NumberSession* raw = s.get();
  s->cli->AddEventHandlerWithSuccessStatus([this, raw](const corvimbel::Event& evt) {
    handle(raw, evt);
    return true;
  });
  sessions_.emplace(id, s);
  return s;
}

ClientConfig Manager::config() const {
  base::MutexLock g(config_mu_);
  return config_;
}

base::Status Manager::refreshConfig(const std::string& id) {
  if (!o_.LoadConfig) return base::Ok();
  auto cfg = o_.LoadConfig();
  if (!cfg) return base::Fail(cfg.error());
  {
    base::MutexLock g(config_mu_);
    config_ = *cfg;
  }
  SessionPtr s = lookup(id);
  if (!s || s->config == *cfg) return base::Ok();
  {
    // Against a StartPairing of the same number between the look and the removal.
    base::MutexLock pl(s->pair_mu);
    {
      base::ReadLock use(s->use_mu);
      // A linked number keeps its connection; a pairing under way keeps its codes.
      if (s->gone || s->Linked() || s->cli->IsConnected()) return base::Ok();
    }
    base::MutexLock g(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second != s) return base::Ok();
    sessions_.erase(it);
  }
  teardown(s);
  return base::Ok();
}

Manager::SessionPtr Manager::lookup(const std::string& id) {
  base::MutexLock g(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void Manager::setState(const std::string& id, const std::string& state, const std::string& address,
                       const std::string& phone) {
  if (auto st = o_.Store->SetProfileState(baseCtx(), id, state, address, phone, o_.Now()); !st) {
    // The service's context ends at an orderly stop; the state it would have written
    // is the one the next start works out again, so this is no fault.
    if (st.error().Is(base::ErrCanceled)) {
      o_.Log.Info("profile state not saved: the service is stopping", {{"profile", id}, {"state", state}});
      return;
    }
    o_.Log.Error("save profile state", {{"error", st.error().What()}, {"profile", id}, {"state", state}});
  }
}

void Manager::clearQR(NumberSession& s) {
  base::MutexLock g(s.mu);
  s.qrCode.clear();
}

bool Manager::setCondition(NumberSession& s, const LinkCondition& to, const char* from) {
  base::MutexLock g(s.mu);
  if (from && s.condition.Word != from) return false;
  if (s.condition == to) return false;
  s.condition = to;
  return true;
}

LinkCondition Manager::Condition(const std::string& id) {
  auto s = lookup(id);
  if (!s) return {};
  auto frames = framesReceived(*s);
  base::MutexLock g(s->mu);
  // The keep-alive says the server answers again only at its next ping, up to half a
  // minute later; the first frame the server sends already shows it.
  if (frames && s->condition.Word == kConditionLost && *frames > s->frames_when_lost) {
    s->condition = {};
    o_.Log.Info("WhatsApp answers again", {{"profile", id}});
  }
  return s->condition;
}

std::optional<uint64_t> Manager::framesReceived(NumberSession& s) {
  // The client goes once its session is stopped; until then it can be asked.
  base::ReadLock g(s.use_mu);
  if (s.gone || !s.cli) return std::nullopt;
  return s.cli->FramesReceived();
}

std::string Manager::logText(const base::Error& err) const {
  std::string text = err.What();
  // "http://user:password@host:port": a connect error may quote the proxy setting.
  const std::string proxy_setting = config().Proxy;
  std::string_view proxy = proxy_setting;
  if (auto scheme = proxy.find("://"); scheme != std::string_view::npos) proxy.remove_prefix(scheme + 3);
  proxy = proxy.substr(0, proxy.find('/'));
  auto at = proxy.rfind('@');
  if (at == std::string_view::npos || at == 0) return text;
  std::string secret(proxy.substr(0, at));
  for (size_t pos; (pos = text.find(secret)) != std::string::npos;) text.replace(pos, secret.size(), "[removed]");
  return text;
}

void Manager::handle(NumberSession* s, const corvimbel::Event& evt) {
  const std::string& id = s->id;
  // Any outcome of a connect: logged in, refused, taken over, dropped (a first
  // attempt that failed on the network is reported so too).
  if (evt.Is<events::Connected>() || evt.Is<events::Disconnected>() || evt.Is<events::LoggedOut>() ||
      evt.Is<events::ConnectFailure>() || evt.Is<events::TemporaryBan>() || evt.Is<events::StreamReplaced>() ||
      evt.Is<events::ClientOutdated>()) {
    s->settle_first();
  }
  if (evt.Is<events::Connected>()) {
    std::string address, phone;
    if (auto jid = s->device->ID()) {
      address = jid->String();
      phone = jid->User;
    }
    clearQR(*s);
    setState(id, StateConnected, address, phone);
    setCondition(*s, {});
    auto released = o_.Store->ReleaseBlocked(baseCtx(), id, o_.Now());
    if (!released) {
      o_.Log.Error("release held messages", {{"error", released.error().What()}, {"profile", id}});
    } else if (*released > 0) {
      o_.Log.Info("released messages held while unlinked", {{"profile", id}, {"items", *released}});
    }
  } else if (const auto* cf = evt.As<events::ConnectFailure>()) {
    o_.Log.Warn("WhatsApp connection failed", {{"profile", id}, {"reason", cf->Reason.String()}});
    // No reconnect follows a refused login.
    setCondition(*s, {}, kConditionLost);
  } else if (const auto* ban = evt.As<events::TemporaryBan>()) {
    o_.Log.Warn("WhatsApp refused the connection", {{"profile", id}, {"reason", ban->String()}});
    setCondition(*s, {}, kConditionLost);
    setState(id, StateBanned, "", "");
  } else if (evt.Is<events::StreamReplaced>()) {
    // The same device connected elsewhere (a second Velqor on another PC, or a copy
    // of this data folder). Taking the number back would only throw the other one
    // out in turn, so the client stays down until someone reconnects or re-links.
    o_.Log.Warn("another session of this number took over; not reconnecting until asked", {{"profile", id}});
    setCondition(*s, {kConditionReplaced, kNoteReplaced});
    setState(id, StateDisconnected, "", "");
  } else if (const auto* ka = evt.As<events::KeepAliveTimeout>()) {
    // The socket may still look open while nothing gets through; the client forces a
    // reconnect after three minutes without an answer. Messages simply wait.
    auto frames = framesReceived(*s);
    if (setCondition(*s, {kConditionLost, kNoteLost}, "")) {
      {
        base::MutexLock g(s->mu);
        s->frames_when_lost = frames.value_or(0);
      }
      o_.Log.Warn(
          "WhatsApp stopped answering; reconnecting",
          {{"profile", id}, {"failures", ka->ErrorCount}, {"last_success", base::FormatRFC3339(ka->LastSuccess)}});
    }
  } else if (evt.Is<events::KeepAliveRestored>()) {
    if (setCondition(*s, {}, kConditionLost)) o_.Log.Info("WhatsApp answers again", {{"profile", id}});
  } else if (const auto* lo = evt.As<events::LoggedOut>()) {
    o_.Log.Warn("WhatsApp logged this device out",
                {{"profile", id}, {"on_connect", lo->OnConnect}, {"reason", lo->Reason.String()}});
    // This runs on one of the client's own tasks, which cannot stop and join the
    // client it belongs to.
    s->forget_requested = true;
    if (!jobs_.Send([this, id, s] { forget(id, s); })) forget(id, s);
  } else if (evt.Is<events::Disconnected>()) {
    setState(id, StateDisconnected, "", "");
  } else if (const auto* ps = evt.As<events::PairSuccess>()) {
    clearQR(*s);
    setState(id, StateConnected, ps->ID.String(), ps->ID.User);
    o_.Log.Info("WhatsApp linked", {{"profile", id}, {"phone", ps->ID.User}});
  } else if (const auto* r = evt.As<events::Receipt>()) {
    std::string status;
    if (r->Type == corvimbel::types::ReceiptTypeDelivered) {
      status = store::StatusDelivered;
    } else if (r->Type == corvimbel::types::ReceiptTypeRead) {
      status = store::StatusRead;
    } else {
      return;
    }
    std::vector<HeldReceipt> fresh;
    fresh.reserve(r->MessageIDs.size());
    for (const auto& mid : r->MessageIDs) fresh.push_back({mid, status, o_.Now()});
    applyReceipts(std::move(fresh));
  }
}

void Manager::teardown(const SessionPtr& s) {
  // A connect under way (the first one, a reconnect, a pairing's) may wait on a
  // network that does not answer while it holds what Disconnect takes: it is ended
  // first. A logged-in connection has none under way and is closed the usual way,
  // with its close handshake.
  if (!s->cli->IsLoggedIn()) s->conn_cancel();
  std::jthread first;
  {
    base::MutexLock g(s->connect_mu);
    s->stopping = true;
    first = std::move(s->connecting);
  }
  if (first.joinable()) first.join();
  s->settle_first();
  // The connection first, so that waits for the server end at once.
  s->cli->Disconnect();
  s->conn_cancel();
  s->cancel();
  {
    base::MutexLock g(s->pair_mu);
    if (s->pairing.joinable()) s->pairing.join();
  }
  {
    base::WriteLock g(s->use_mu);
    s->gone = true;
  }
  // Destroying the client joins every task it started; only then is its database closed.
  s->cli.reset();
  if (auto st = s->sqldb->Close(); !st) {
    profileLog(s->id).Error("close WhatsApp session database", {{"error", st.error().What()}});
  }
}

void Manager::forget(const std::string& id, const NumberSession* only) {
  SessionPtr s;
  {
    base::MutexLock g(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end() && (!only || it->second.get() == only)) {
      s = it->second;
      sessions_.erase(it);
    } else if (only) {
      // Closed or forgotten already by whoever took it out.
      return;
    }
  }
  if (s) teardown(s);
  if (validID(id)) {
    std::string path = dbPath(id);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ec;
      fs::remove(base::U8Path(path + suffix), ec);
    }
  }
  if (auto st = o_.Store->ClearProfileLink(baseCtx(), id, o_.Now()); !st) {
    o_.Log.Error("clear profile link", {{"error", st.error().What()}, {"profile", id}});
  }
}

base::Result<std::shared_ptr<Transport>> Manager::For(const std::string& profile_id) {
  auto s = lookup(profile_id);
  if (!s) return base::Fail(ErrNotLinked);
  base::ReadLock use(s->use_mu);
  if (s->gone || !s->Linked()) return base::Fail(ErrNotLinked);
  {
    // No reconnect comes by itself: the messages are held, as for a number that is not
    // linked, and go out once someone reconnects it.
    base::MutexLock g(s->mu);
    if (s->condition.Word == kConditionReplaced) return base::Fail(base::Error(kNoteReplaced, ErrNotLinked));
  }
  // Not logged in while any connect is under way: asking whether the connection is up
  // would wait for that connect, which on a silent network takes its full time limit.
  if (!s->cli->IsLoggedIn() || !s->cli->IsConnected()) return base::Fail(ErrReconnecting);
  return std::shared_ptr<Transport>(std::make_shared<SessionTransport>(s));
}

std::pair<std::string, std::string> Manager::QR(const std::string& id) {
  auto p = o_.Store->GetProfile(baseCtx(), id);
  if (!p) return {"", ""};
  if (auto s = lookup(id)) {
    base::MutexLock g(s->mu);
    if (!s->qrCode.empty()) return {StatePairing, s->qrCode};
  }
  return {p->State, ""};
}

base::Status Manager::StartPairing(const base::Context&, const std::string& id) {
  auto p = o_.Store->GetProfile(baseCtx(), id);
  if (!p) return base::Fail(p.error());
  if (auto st = refreshConfig(id); !st) {
    o_.Log.Warn("WhatsApp pairing failed", {{"error", logText(st.error())}, {"profile", id}});
    return st;
  }
  auto opened = open(id);
  if (!opened) return base::Fail(opened.error());
  NumberSession& s = **opened;
  base::MutexLock pl(s.pair_mu);
  base::ReadLock use(s.use_mu);
  if (s.gone) return base::Fail(ErrClosed);
  if (s.Linked()) return base::Fail(ErrAlreadyLinked);
  // A pairing under way shows its codes already.
  if (s.cli->IsConnected()) return base::Ok();
  // The last pairing's task, ended or ending now that its connection is gone.
  if (s.pairing.joinable()) {
    s.pair_cancel();
    s.pairing.join();
  }
  auto [pctx, pcancel] = base::WithCancel(s.ctx);
  s.pair_cancel = pcancel;
  // The caller shows the error; the log keeps it for whoever looks later.
  auto failed = [&](base::Error err) {
    o_.Log.Warn("WhatsApp pairing failed", {{"error", logText(err)}, {"profile", id}});
    return base::Fail(std::move(err));
  };
  auto ch = s.cli->GetQRChannel(pctx);
  if (!ch) return failed(base::Error("start pairing: " + ch.error().What(), ch.error()));
  setState(id, StatePairing, "", "");
  if (auto st = s.cli->ConnectContext(s.conn_ctx); !st) {
    // No codes will come: the number is not being paired.
    setState(id, StateUnlinked, "", "");
    return failed(base::Error("connect to WhatsApp: " + st.error().What(), st.error()));
  }
  s.pairing = std::jthread([this, sp = &s, ch = *ch, pctx = pctx] { pairingTask(sp, ch, pctx); });
  return base::Ok();
}

void Manager::pairingTask(NumberSession* s, const std::shared_ptr<base::Chan<corvimbel::QRChannelItem>>& ch,
                          const base::Context& ctx) {
  while (auto item = ch->Recv(ctx)) {
    if (item->Event == corvimbel::QRChannelEventCode) {
      base::MutexLock g(s->mu);
      s->qrCode = item->Code;
      continue;
    }
    if (item->Event == corvimbel::QRChannelSuccess) break;
    o_.Log.Warn("pairing ended without a link", {{"profile", s->id}, {"event", item->Event}});
    clearQR(*s);
    s->cli->Disconnect();
    setState(s->id, StateUnlinked, "", "");
    break;
  }
}

base::Status Manager::Reconnect(const base::Context&, const std::string& id) {
  auto p = o_.Store->GetProfile(baseCtx(), id);
  if (!p) return base::Fail(p.error());
  auto s = open(id);
  if (!s) return base::Fail(s.error());
  base::ReadLock use((*s)->use_mu);
  if ((*s)->gone) return base::Fail(ErrClosed);
  if (!(*s)->Linked()) return base::Fail(ErrNotLinked);
  // A manual disconnect reports no event, so the state is written here. Whatever kept
  // the number down is for this connection to find out anew.
  setState(id, StateDisconnected, "", "");
  setCondition(**s, {});
  (*s)->cli->Disconnect();
  auto st = (*s)->cli->ConnectContext((*s)->conn_ctx);
  if (!st) o_.Log.Warn("reconnect to WhatsApp failed", {{"error", logText(st.error())}, {"profile", id}});
  return st;
}

base::Status Manager::logout(const base::Context& ctx, const std::string& id) {
  auto p = o_.Store->GetProfile(ctx, id);
  if (!p) return base::Fail(p.error());
  bool tried = false;
  if (auto s = lookup(id)) {
    base::ReadLock use(s->use_mu);
    if (!s->gone && s->Linked()) {
      tried = true;
      if (auto st = s->cli->Logout(ctx); !st) {
        o_.Log.Warn("remote logout failed, removing the local session anyway",
                    {{"error", st.error().What()}, {"profile", id}});
      }
    }
  }
  if (!tried && !p->WAJID.empty()) {
    // The phone still lists this device until its owner removes it there.
    o_.Log.Warn("WhatsApp was not told of the logout; remove the linked device on the phone", {{"profile", id}});
  }
  forget(id);
  return base::Ok();
}

base::Status Manager::Logout(const base::Context& ctx, const std::string& id) { return logout(ctx, id); }

base::Status Manager::Reset(const base::Context& ctx, const std::string& id) { return logout(ctx, id); }

}  // namespace velqor::wa::corv
