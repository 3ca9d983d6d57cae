#include "internal/wa/corv/corv.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "base/encoding.h"
#include "base/pathtext.h"
#include "base/rand.h"
#include "corvimbel/client/clock.h"
#include "corvimbel/client/errors.h"
#include "corvimbel/client/qrchan.h"
#include "corvimbel/events/events.h"
#include "internal/platform/file.h"
#include "internal/platform/mime.h"
#include "internal/store/store.h"
#include "internal/wa/corv/internal.h"
#include "testing/clienttest/client_seam.h"
#include "testing/clienttest/login_testutil.h"
#include "testing/fakewa/accounts.h"
#include "testing/fakewa/mediahost.h"
#include "testing/fakewa/messages.h"
#include "testing/fakewa/phone.h"
#include "testing/fakewa/receipts.h"
#include "testing/fakewa/test_values.h"
#include "testing/fakewa/usync.h"
#include "testing/fakewa/wa.h"
#include "testing/testenv/wait.h"

namespace velqor::wa::corv {

struct ManagerTestPeer {
  static std::shared_ptr<NumberSession> Session(Manager& m, const std::string& id) { return m.lookup(id); }
  static base::Result<std::shared_ptr<NumberSession>> Open(Manager& m, const std::string& id) { return m.open(id); }
};

namespace {

namespace fs = std::filesystem;
namespace fakewa = velqor::testing::fakewa;
namespace events = corvimbel::events;
using namespace std::chrono_literals;
using corvimbel::binary::Node;

// Waits (in real time, at most limit) until pred holds.
template <class Pred>
bool Eventually(Pred pred, std::chrono::nanoseconds limit = testenv::kWait) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// The system's answer to writes into app.db (and its journal) while `full` is set is
// "disk full", as a full disk gives it: a file layer under SQLite that hands every
// other call to the system's own and leaves every other file alone.
struct FullDisk {
  static inline std::atomic<bool> full{false};
  static inline sqlite3_vfs* real = nullptr;
  static inline sqlite3_vfs vfs{};
  static inline sqlite3_io_methods methods{};

  struct File {
    sqlite3_file base;
    bool app;            // app.db or one of its journals
    sqlite3_file* real;  // the system file, in the bytes after this one
  };
  static sqlite3_file* R(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  FullDisk() {
    real = sqlite3_vfs_find(nullptr);
    vfs = *real;
    vfs.zName = "velqor-test-full-disk";
    vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
    vfs.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
      auto* file = reinterpret_cast<File*>(f);
      file->real = reinterpret_cast<sqlite3_file*>(file + 1);
      file->app = name && std::string_view(name).find("app.db") != std::string_view::npos;
      int rc = real->xOpen(real, name, file->real, flags, out);
      file->base.pMethods = rc == SQLITE_OK && file->real->pMethods ? &methods : nullptr;
      return rc;
    };
    methods.iVersion = 3;
    methods.xClose = [](sqlite3_file* f) { return R(f)->pMethods->xClose(R(f)); };
    methods.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
      return R(f)->pMethods->xRead(R(f), b, n, o);
    };
    methods.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      if (full && reinterpret_cast<File*>(f)->app) return SQLITE_FULL;
      return R(f)->pMethods->xWrite(R(f), b, n, o);
    };
    methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return R(f)->pMethods->xTruncate(R(f), n); };
    methods.xSync = [](sqlite3_file* f, int fl) { return R(f)->pMethods->xSync(R(f), fl); };
    methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return R(f)->pMethods->xFileSize(R(f), n); };
    methods.xLock = [](sqlite3_file* f, int l) { return R(f)->pMethods->xLock(R(f), l); };
    methods.xUnlock = [](sqlite3_file* f, int l) { return R(f)->pMethods->xUnlock(R(f), l); };
    methods.xCheckReservedLock = [](sqlite3_file* f, int* o) { return R(f)->pMethods->xCheckReservedLock(R(f), o); };
    methods.xFileControl = [](sqlite3_file* f, int op, void* a) { return R(f)->pMethods->xFileControl(R(f), op, a); };
    methods.xSectorSize = [](sqlite3_file* f) { return R(f)->pMethods->xSectorSize(R(f)); };
    methods.xDeviceCharacteristics = [](sqlite3_file* f) { return R(f)->pMethods->xDeviceCharacteristics(R(f)); };
    methods.xShmMap = [](sqlite3_file* f, int i, int sz, int e, void volatile** p) {
      return R(f)->pMethods->xShmMap(R(f), i, sz, e, p);
    };
    methods.xShmLock = [](sqlite3_file* f, int o, int n, int fl) { return R(f)->pMethods->xShmLock(R(f), o, n, fl); };
    methods.xShmBarrier = [](sqlite3_file* f) { R(f)->pMethods->xShmBarrier(R(f)); };
    methods.xShmUnmap = [](sqlite3_file* f, int d) { return R(f)->pMethods->xShmUnmap(R(f), d); };
    methods.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
      return R(f)->pMethods->xFetch(R(f), o, n, p);
    };
    methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return R(f)->pMethods->xUnfetch(R(f), o, p); };
    sqlite3_vfs_register(&vfs, 1);
  }
};
// Every database of this program opens through it (a pass-through until a test sets
// `full`).
const FullDisk kFullDisk;

// The login tests' fixture (fake server, account registry, manual clock, captured
// log) with app.db and a Manager over the folder "wa" beside it.
class AdapterTest : public corvimbel::logintest::LoginTest {
 protected:
  std::shared_ptr<store::DB> app;
  std::unique_ptr<fakewa::Directory> directory;
  // Whole seconds, as app.db keeps them.
  base::Time now = std::chrono::floor<std::chrono::seconds>(base::Now());
  std::unique_ptr<Manager> m;

  void SetUp() override {
    auto db = store::Open(base::Context::Background(), (dir.path / "app.db").string());
    ASSERT_TRUE(db) << db.error().What();
    app = *db;
    StartServer();
    // Enough one-time keys on the server: a login uploads none (generating hundreds
    // takes seconds under the sanitizers).
    accounts->SetReportedCount(50);
    directory = std::make_unique<fakewa::Directory>(*server);
    m = MakeManager();
  }

  void TearDown() override {
    m.reset();
    directory.reset();
    LoginTest::TearDown();
    app.reset();
  }

  void StopServer() {
    directory.reset();
    accounts.reset();
    server.reset();
  }

  // The options of a Manager over the test server (or the one at url, trusting ca).
  ManagerOptions Opts(const std::string& url = "", const std::string& ca = "") {
    ManagerOptions o;
    o.Dir = (dir.path / "wa").string();
    o.Store = app;
    o.Log = base::Logger(sink, base::Level::Info);
    o.Now = [this] { return now; };
    o.Config.WebSocketURL = url.empty() ? server->URL() : url;
    o.Config.TrustedCertificates = ca.empty() ? server->CA().CACertPEM : ca;
    o.Config.CertRootPublicKey = fakewa::TestRootPublicKey();
    o.Config.SignaturePrefixes = fakewa::kTestSignaturePrefixes;
    o.Config.MediaHostOverride = fakewa::kTestMediaHost;
    o.Config.QRLinkHost = fakewa::kTestQRLinkHost;
    o.Config.DialTimeout = testenv::kWait;
    o.Config.TLSHandshakeTimeout = testenv::kWait;
    o.TuneClient = [this](corvimbel::ClientOptions& c) {
      c.Clock = clock;
      c.KeepAlive = false;
      c.CloseTimeout = 2s;
      c.Rand = [](int64_t) { return int64_t(0); };
    };
    return o;
  }
  std::unique_ptr<Manager> MakeManager(ManagerOptions o) { return std::make_unique<Manager>(std::move(o)); }
  std::unique_ptr<Manager> MakeManager(const std::string& url = "", const std::string& ca = "") {
    return MakeManager(Opts(url, ca));
  }

  store::Profile NewProfile(const std::string& state = "unlinked", const std::string& jid = "",
                            const std::string& phone = "") {
    auto p = app->CreateProfile(base::Context::Background(), "shop", now);
    EXPECT_TRUE(p) << p.error().What();
    if (state != "unlinked" || !jid.empty()) {
      EXPECT_TRUE(app->SetProfileState(base::Context::Background(), p->ID, state, jid, phone, now));
    }
    return *Profile(p->ID);
  }

  std::optional<store::Profile> Profile(const std::string& id) {
    auto p = app->GetProfile(base::Context::Background(), id);
    if (!p) return std::nullopt;
    return *p;
  }
  std::string State(const std::string& id) {
    auto p = Profile(id);
    return p ? p->State : "";
  }
  bool WaitState(const std::string& id, const std::string& state, std::chrono::nanoseconds limit = testenv::kWait) {
    return Eventually([&] { return State(id) == state; }, limit);
  }

  std::string DBPath(const std::string& id) const { return (dir.path / "wa" / (id + ".db")).string(); }

  // A number whose session database holds a device the fake network knows, as after
  // an earlier pairing. The user part tells numbers apart.
  store::Profile LinkedProfile(const std::string& user = "15550001234") {
    std::string jid = user + ":4@s.whatsapp.net";
    auto p = NewProfile("connected", jid, user);
    Linked(jid, "9" + user + ":4@lid", "wa/" + p.ID + ".db");
    EXPECT_TRUE(db->Close());
    device.reset();
    container.reset();
    db.reset();
    return p;
  }

  // A started manager with one linked number that has connected.
  store::Profile StartedLinked(const std::string& user = "15550001234") {
    auto p = LinkedProfile(user);
    auto st = m->Start(base::Context::Background());
    EXPECT_TRUE(st) << st.error().What();
    EXPECT_TRUE(WaitState(p.ID, "connected")) << State(p.ID);
    return p;
  }

  std::string Enqueue(const std::string& profile, const std::string& key) {
    store::NewItem it;
    it.ProfileID = profile;
    it.Recipient = "919800000001";
    it.IdemKey = key;
    it.Source = store::SourceUI;
    auto e = app->Enqueue(base::Context::Background(), now, it);
    EXPECT_TRUE(e) << e.error().What();
    return e->item.ID;
  }
};

TEST_F(AdapterTest, SessionDatabaseIsPrivateWithItsPragmasInForceAndOnlyForULIDs) {
  auto p = NewProfile();
  auto s = ManagerTestPeer::Open(*m, p.ID);
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_TRUE(fs::exists(DBPath(p.ID)));
#ifdef _WIN32
  {
    // Wine takes a folder's rights but keeps none: there only the call is made.
    const auto probe = dir.path / "probe";
    fs::create_directories(probe);
    ASSERT_TRUE(platform::KeepPrivate(probe));
    auto kept = platform::IsPrivate(probe);
    ASSERT_TRUE(kept) << kept.error().What();
    if (*kept) {
      auto r = platform::IsPrivate(dir.path / "wa");
      ASSERT_TRUE(r) << r.error().What();
      EXPECT_TRUE(*r);
    }
  }
#else
  EXPECT_EQ(fs::status(dir.path / "wa").permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  auto& db = *(*s)->sqldb;
  EXPECT_EQ((*db.QueryRow("PRAGMA busy_timeout"))->Int(0), 10000);
  EXPECT_EQ((*db.QueryRow("PRAGMA journal_mode"))->Text(0), "wal");
  EXPECT_EQ((*db.QueryRow("PRAGMA foreign_keys"))->Int(0), 1);
  // The same session on a second open.
  EXPECT_EQ(ManagerTestPeer::Open(*m, p.ID)->get(), s->get());

  for (std::string bad : {"../x", "01ARZ3NDEKTSV4RRFFQ69G5FA", "01ARZ3NDEKTSV4RRFFQ69G5FAV/", ""}) {
    auto r = ManagerTestPeer::Open(*m, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(ErrBadProfileID)) << bad;
  }
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path / "wa")) files += e.path().extension() == ".db";
  EXPECT_EQ(files, 1u);
  // An id that is well formed but not in app.db opens nothing either.
  std::string unknown = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  EXPECT_TRUE(m->StartPairing(base::Context::Background(), unknown).error().Is(store::ErrNotFound));
  EXPECT_TRUE(m->Reconnect(base::Context::Background(), unknown).error().Is(store::ErrNotFound));
  EXPECT_FALSE(fs::exists(DBPath(unknown)));
}

TEST_F(AdapterTest, StartPutsEveryNumberInATrueState) {
  auto plain = NewProfile();
  auto pairing = NewProfile("pairing");
  auto connected = NewProfile("connected");
  auto linked = LinkedProfile();
  // app.db holds an address, but the session database has no device.
  auto lost = NewProfile("connected", "15550009999:2@s.whatsapp.net", "15550009999");
  {
    auto s = ManagerTestPeer::Open(*m, lost.ID);
    ASSERT_TRUE(s);
  }
  m = MakeManager();
  // A session database that cannot be read.
  auto broken = NewProfile("connected", "15550008888:2@s.whatsapp.net", "15550008888");
  { std::ofstream(DBPath(broken.ID)) << std::string(4096, 'x'); }
  now += 1h;

  ASSERT_TRUE(m->Start(base::Context::Background()));
  struct Case {
    std::string id, state, jid;
    bool written;
  } cases[] = {
      {plain.ID, "unlinked", "", false},
      {pairing.ID, "unlinked", "", true},
      {connected.ID, "unlinked", "", true},
      {lost.ID, "unlinked", "", true},
      {broken.ID, "disconnected", "15550008888:2@s.whatsapp.net", true},
  };
  for (const auto& c : cases) {
    auto p = Profile(c.id);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->State, c.state) << c.id;
    EXPECT_EQ(p->WAJID, c.jid) << c.id;
    EXPECT_EQ(p->UpdatedAt == now, c.written) << c.id;
  }
  EXPECT_EQ(LogCount("open WhatsApp session"), 1u);
  // The linked number connects; its address stays and it gets its connection time.
  ASSERT_TRUE(WaitState(linked.ID, "connected"));
  auto l = Profile(linked.ID);
  EXPECT_EQ(l->WAJID, "15550001234:4@s.whatsapp.net");
  EXPECT_EQ(l->WAPhone, "15550001234");
  EXPECT_EQ(l->LastConnected, now);
  EXPECT_EQ(server->Sessions(), 1u);
}

TEST_F(AdapterTest, AFirstConnectThatFailsOnTheNetworkIsRetried) {
  // The edge answers 503 to every upgrade, as it does while WhatsApp is unavailable.
  auto p = LinkedProfile();
  fakewa::WAOptions opts;
  opts.Socket.SplitPattern = {};
  opts.Socket.RefuseStatus = 503;
  auto refusing = fakewa::WAServer::Start(std::move(opts));
  ASSERT_TRUE(refusing);
  m = MakeManager((*refusing)->URL(), (*refusing)->CA().CACertPEM);
  ASSERT_TRUE(m->Start(base::Context::Background()));
  EXPECT_EQ(State(p.ID), "disconnected");
  EXPECT_EQ(LogCount("connect to WhatsApp"), 0u);
  // The client keeps trying in the background, with growing pauses on its clock.
  ASSERT_TRUE(Eventually([&] { return (*refusing)->Failures().size() >= 2; }));
  ASSERT_TRUE(clock->WaitPending(1));
  EXPECT_EQ((*refusing)->Failures().size(), 2u);
  clock->Advance(2s);
  ASSERT_TRUE(Eventually([&] { return (*refusing)->Failures().size() >= 3; }));
  m.reset();
}

// WhatsApp does not answer at the start: the numbers wait for it side by side, after
// Start has returned, while the queue hears at once that they are reconnecting; a stop
// ends the waits, the first connect's and the retry's alike. Once the network answers,
// the retries connect every number.
TEST_F(AdapterTest, NumbersWaitForASilentNetworkSideBySideAndAStopEndsTheWait) {
  const store::Profile numbers[] = {LinkedProfile("15550001234"), LinkedProfile("15550005678")};
  server->SetSilence(true);
  // The client's answer limit runs on the test's clock, which stands still unless
  // moved: only a stop or the test ends these waits.
  auto waiting = [&](size_t connects) {
    ASSERT_TRUE(Eventually([&] { return server->Held() == 2 && server->Accepted() == connects; }))
        << server->Held() << " held of " << server->Accepted();
    ASSERT_TRUE(clock->WaitPending(2));
    for (const auto& p : numbers) {
      EXPECT_EQ(State(p.ID), "disconnected");
      auto t = m->For(p.ID);
      ASSERT_FALSE(t);
      EXPECT_TRUE(t.error().Is(ErrReconnecting)) << t.error().What();
    }
  };
  ASSERT_TRUE(m->Start(base::Context::Background()));
  auto firsts = std::async(std::launch::async, [&] { m->WaitFirstConnects(base::Context::Background()); });
  waiting(2);
  EXPECT_EQ(firsts.wait_for(20ms), std::future_status::timeout);
  // Both attempts run out of time; the client tries again as after a dropped
  // connection, and the network is still silent.
  clock->Advance(20s);
  firsts.get();
  waiting(4);
  m->Close();
  EXPECT_TRUE(Eventually([&] { return server->Held() == 0; }));
  EXPECT_EQ(server->Accepted(), 4u);
  EXPECT_EQ(server->Sessions(), 0u);
  EXPECT_EQ(LogCount("connect to WhatsApp"), 0u);
  // Only the attempts that ran out of time were failures; those the stop ended are not.
  EXPECT_EQ(LogCount("Initial connection failed but reconnecting in background"), 2u);
  EXPECT_EQ(LogCount("Error reconnecting"), 0u);

  // The next start: silent at first, then the network answers again.
  m = MakeManager();
  ASSERT_TRUE(m->Start(base::Context::Background()));
  waiting(6);
  {
    // A stop ends the wait for the first connects at once.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto w = std::async(std::launch::async, [&, ctx = ctx] { m->WaitFirstConnects(ctx); });
    EXPECT_EQ(w.wait_for(20ms), std::future_status::timeout);
    cancel();
    w.get();
  }
  server->SetSilence(false);
  clock->Advance(20s);
  for (const auto& p : numbers) ASSERT_TRUE(WaitState(p.ID, "connected")) << State(p.ID);
  for (const auto& p : numbers) EXPECT_TRUE(m->For(p.ID));
  m->WaitFirstConnects(base::Context::Background());
  EXPECT_EQ(server->Sessions(), 2u);
  EXPECT_EQ(LogCount("connect to WhatsApp"), 0u);
  m.reset();
}

TEST_F(AdapterTest, ForGivesATransportOnlyForALinkedConnectedNumber) {
  auto never = NewProfile("connected", "15550007777:2@s.whatsapp.net", "15550007777");
  EXPECT_TRUE(m->For(never.ID).error().Is(ErrNotLinked));
  auto unlinked = NewProfile();
  ASSERT_TRUE(m->Reconnect(base::Context::Background(), unlinked.ID).error().Is(ErrNotLinked));
  EXPECT_TRUE(m->For(unlinked.ID).error().Is(ErrNotLinked));

  auto p = StartedLinked();
  auto t = m->For(p.ID);
  ASSERT_TRUE(t) << t.error().What();
  directory->Put({.Phone = "919800000001", .LID = "7001"});
  directory->Put({.Phone = "919800000002", .Registered = false});
  EXPECT_EQ((*t)->IsOnWhatsApp(base::Context::Background(), "919800000001"), true);
  EXPECT_EQ((*t)->IsOnWhatsApp(base::Context::Background(), "919800000002"), false);

  // The connection drops and the retry finds no server: the number is reconnecting.
  StopServer();
  ASSERT_TRUE(WaitState(p.ID, "disconnected"));
  auto again = m->For(p.ID);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrReconnecting));
  auto q = (*t)->IsOnWhatsApp(base::Context::Background(), "919800000001");
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().Is(ErrReconnecting)) << q.error().What();
  EXPECT_EQ(q.error().What(), "WhatsApp is reconnecting, will retry");
}

// A number found on WhatsApp is not asked about again while the client lives; one
// that is not is asked every time, so it can join later and its row fails only on a
// fresh answer.
TEST_F(AdapterTest, TheTransportRemembersNumbersOnWhatsAppButNeverOnesThatAreNot) {
  auto p = StartedLinked();
  directory->Put({.Phone = "919800000001", .LID = "7001"});
  directory->Put({.Phone = "919800000002", .Registered = false});
  struct Ask {
    std::string number;
    bool on;
    size_t queries;  // contact look-ups sent so far
  };
  const std::vector<Ask> asks = {
      {"919800000001", true, 1},  {"919800000001", true, 1}, {"919800000002", false, 2},
      {"919800000002", false, 3}, {"919800000001", true, 3},
  };
  for (const auto& a : asks) {
    SCOPED_TRACE(a.number);
    auto t = m->For(p.ID);  // each row gets a transport of its own
    ASSERT_TRUE(t) << t.error().What();
    auto on = (*t)->IsOnWhatsApp(base::Context::Background(), a.number);
    ASSERT_TRUE(on) << on.error().What();
    EXPECT_EQ(*on, a.on);
    EXPECT_EQ(directory->Queries("query/interactive"), a.queries);
  }
  // The number joins WhatsApp: the next answer finds it, and then it is remembered.
  directory->Put({.Phone = "919800000002", .LID = "7002"});
  auto t = m->For(p.ID);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->IsOnWhatsApp(base::Context::Background(), "919800000002"), true);
  EXPECT_EQ((*t)->IsOnWhatsApp(base::Context::Background(), "919800000002"), true);
  EXPECT_EQ(directory->Queries("query/interactive"), 4u);

  // A new session of the number (after a logout and a new link) starts with no memory.
  m.reset();
  m = MakeManager();
  ASSERT_TRUE(m->Start(base::Context::Background()));
  ASSERT_TRUE(WaitState(p.ID, "connected"));
  t = m->For(p.ID);
  ASSERT_TRUE(t) << t.error().What();
  EXPECT_EQ((*t)->IsOnWhatsApp(base::Context::Background(), "919800000001"), true);
  EXPECT_EQ(directory->Queries("query/interactive"), 5u);
}

TEST_F(AdapterTest, PairingByQRLinksTheNumberAndReleasesItsHeldMessages) {
  EXPECT_EQ(m->QR("01ARZ3NDEKTSV4RRFFQ69G5FAV"), (std::pair<std::string, std::string>{"", ""}));
  auto p = NewProfile();
  std::string held = Enqueue(p.ID, "k1");
  ASSERT_TRUE(app->Block(base::Context::Background(), held, "WhatsApp is not linked for this profile", now));
  EXPECT_EQ(m->QR(p.ID), (std::pair<std::string, std::string>{"unlinked", ""}));

  ASSERT_TRUE(m->StartPairing(base::Context::Background(), p.ID));
  EXPECT_EQ(State(p.ID), "pairing");
  std::string code;
  ASSERT_TRUE(Eventually([&] { return !(code = m->QR(p.ID).second).empty(); }));
  EXPECT_EQ(m->QR(p.ID).first, "pairing");
  EXPECT_TRUE(code.starts_with("https://wa.test.invalid/")) << code;
  // A second call while the pairing runs changes nothing.
  ASSERT_TRUE(m->StartPairing(base::Context::Background(), p.ID));
  EXPECT_EQ(server->Sessions(), 1u);
  EXPECT_EQ(m->QR(p.ID).second, code);

  fakewa::Phone phone(*accounts);
  auto jid = phone.NextDeviceJID();
  auto scan = phone.Scan(*server->WaitSession(0), code);
  ASSERT_TRUE(scan) << scan.error().What();
  ASSERT_TRUE(scan->Confirmed) << scan->Problem;
  // After the pairing the client logs in again as the new device.
  ASSERT_TRUE(server->WaitSession(1));
  ASSERT_TRUE(Eventually([&] { return app->GetItem(base::Context::Background(), held)->Status == "queued"; }));
  auto linked = Profile(p.ID);
  EXPECT_EQ(linked->State, "connected");
  EXPECT_EQ(linked->WAJID, jid.String());
  EXPECT_EQ(linked->WAPhone, jid.User);
  EXPECT_EQ(m->QR(p.ID), (std::pair<std::string, std::string>{"connected", ""}));
  EXPECT_TRUE(WaitLog("WhatsApp linked"));
  EXPECT_TRUE(WaitLog("released messages held while unlinked"));
  EXPECT_TRUE(m->For(p.ID));

  auto again = m->StartPairing(base::Context::Background(), p.ID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().What(), "this profile is already linked; log out first");
}

TEST_F(AdapterTest, APairingThatTimesOutLeavesTheNumberUnlinked) {
  auto p = NewProfile();
  ASSERT_TRUE(m->StartPairing(base::Context::Background(), p.ID));
  // Six codes: the first shown for 60 s, the others for 20 s each.
  for (base::Duration shown : {60s, 20s, 20s, 20s, 20s, 20s}) {
    ASSERT_TRUE(clock->WaitPendingAt(clock->Now() + shown));
    EXPECT_EQ(m->QR(p.ID).first, "pairing");
    clock->Advance(shown);
  }
  ASSERT_TRUE(WaitLog("pairing ended without a link"));
  EXPECT_TRUE(WaitState(p.ID, "unlinked"));
  EXPECT_EQ(m->QR(p.ID), (std::pair<std::string, std::string>{"unlinked", ""}));
  EXPECT_EQ(LogCount("event=timeout"), 1u);
  auto s = ManagerTestPeer::Session(*m, p.ID);
  ASSERT_TRUE(s);
  EXPECT_TRUE(Eventually([&] { return !s->cli->IsConnected(); }));
  // A new pairing can start.
  ASSERT_TRUE(m->StartPairing(base::Context::Background(), p.ID));
  EXPECT_EQ(State(p.ID), "pairing");
  EXPECT_TRUE(server->WaitSession(1));
}

TEST_F(AdapterTest, APairingWhoseConnectFailsGoesBackToUnlinked) {
  auto dead = fakewa::WAServer::Start();
  ASSERT_TRUE(dead);
  std::string url = (*dead)->URL();
  dead->reset();
  m = MakeManager(url);
  auto p = NewProfile();
  auto st = m->StartPairing(base::Context::Background(), p.ID);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("connect to WhatsApp: ")) << st.error().What();
  EXPECT_EQ(State(p.ID), "unlinked");
}

// A service started before its network values were set links numbers once they are,
// from the next attempt on: the values are read again at each attempt, and a number
// that is not linked gets a client built with the new ones.
TEST_F(AdapterTest, NetworkValuesSetAfterTheStartCountFromTheNextLinkAttempt) {
  auto o = Opts();
  ClientConfig set = o.Config;
  ClientConfig now_set = set;
  now_set.CertRootPublicKey.reset();
  o.Config = now_set;
  base::Result<ClientConfig> current = now_set;
  int reads = 0;
  o.LoadConfig = [&] {
    ++reads;
    return current;
  };
  m = MakeManager(std::move(o));
  auto p = NewProfile();
  auto st = m->StartPairing(base::Context::Background(), p.ID);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().What().find("certificate root key"), std::string::npos) << st.error().What();
  EXPECT_EQ(State(p.ID), "unlinked");
  // A value that cannot be used answers the attempt in its own words.
  current = base::Fail(base::Error("HKLM\\SOFTWARE\\Velqor\\WhatsApp\\CertRootKey must be 32 bytes"));
  st = m->StartPairing(base::Context::Background(), p.ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "HKLM\\SOFTWARE\\Velqor\\WhatsApp\\CertRootKey must be 32 bytes");
  // Once set, the next attempt connects and shows codes.
  current = set;
  ASSERT_TRUE(m->StartPairing(base::Context::Background(), p.ID));
  EXPECT_EQ(reads, 3);
  std::string code;
  ASSERT_TRUE(Eventually([&] { return !(code = m->QR(p.ID).second).empty(); }));
  EXPECT_EQ(State(p.ID), "pairing");
  EXPECT_EQ(server->Sessions(), 1u);
  // The same values again leave the pairing under way alone.
  ASSERT_TRUE(m->StartPairing(base::Context::Background(), p.ID));
  EXPECT_EQ(m->QR(p.ID).second, code);
  EXPECT_EQ(server->Sessions(), 1u);
}

TEST_F(AdapterTest, ReconnectWritesDisconnectedAndConnectsAgain) {
  auto p = StartedLinked();
  ASSERT_TRUE(m->Reconnect(base::Context::Background(), p.ID));
  ASSERT_TRUE(server->WaitSession(1));
  EXPECT_TRUE(WaitState(p.ID, "connected"));

  // Without a server the reconnect fails, and the state says so.
  StopServer();
  auto st = m->Reconnect(base::Context::Background(), p.ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(State(p.ID), "disconnected");
  // The caller sees the error; the log keeps it once, as a warning.
  EXPECT_EQ(LogCount("warn reconnect to WhatsApp failed error=" + st.error().What() + " profile=" + p.ID), 1u);
}

TEST_F(AdapterTest, AnotherSessionTakingOverLeavesTheNumberDownUntilSomeoneReconnects) {
  auto p = StartedLinked();
  EXPECT_EQ(m->Condition(p.ID), LinkCondition{});
  std::string held = Enqueue(p.ID, "k1");
  auto first = server->WaitSession(0);
  ASSERT_TRUE(first);
  // What WhatsApp sends when the same device logs in elsewhere, and then it closes.
  ASSERT_TRUE(first->Push(Node{"stream:error", {}, std::vector<Node>{Node{"conflict", {{"type", "replaced"}}, {}}}}));
  ASSERT_TRUE(first->Close());
  ASSERT_TRUE(WaitState(p.ID, "disconnected"));
  LinkCondition replaced{"replaced", "replaced by another session of this number: close the other Velqor or re-link"};
  EXPECT_EQ(m->Condition(p.ID), replaced);
  EXPECT_TRUE(WaitLog("another session of this number took over"));
  // Nothing reconnects by itself, however long one waits.
  clock->Advance(1h);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server->Accepted(), 1u);
  EXPECT_EQ(State(p.ID), "disconnected");
  // Messages are held, not tried and failed, while the number is taken.
  auto t = m->For(p.ID);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(ErrNotLinked));
  EXPECT_EQ(t.error().What(), replaced.Note);
  ASSERT_TRUE(app->Block(base::Context::Background(), held, t.error().What(), now));

  // Asked to, it takes the number back.
  ASSERT_TRUE(m->Reconnect(base::Context::Background(), p.ID));
  ASSERT_TRUE(server->WaitSession(1));
  ASSERT_TRUE(WaitState(p.ID, "connected"));
  EXPECT_EQ(m->Condition(p.ID), LinkCondition{});
  EXPECT_TRUE(m->For(p.ID));
  EXPECT_TRUE(Eventually([&] { return app->GetItem(base::Context::Background(), held)->Status == "queued"; }));
  EXPECT_EQ(LogCount("another session of this number took over"), 1u);
}

TEST_F(AdapterTest, ASilentServerShowsTheConnectionLostUntilItAnswersAgain) {
  auto o = Opts();
  o.TuneClient = [tune = o.TuneClient](corvimbel::ClientOptions& c) {
    tune(c);
    c.KeepAlive = true;  // a ping 20 s after the last (Rand gives 0)
  };
  m = MakeManager(std::move(o));
  auto p = StartedLinked();
  // Handlers run in order: once this one has an event, the adapter has handled it.
  ManagerTestPeer::Session(*m, p.ID)->cli->AddEventHandler([this](const corvimbel::Event& e) { rec.Add(e); });
  LinkCondition lost{"connection_lost", "connection lost, reconnecting"};
  // One ping round: 20 s asleep, then up to 10 s for the answer.
  auto ping = [&](bool answered) {
    size_t before = accounts->Pings();
    ASSERT_TRUE(clock->WaitPendingAt(clock->Now() + 20s));
    clock->Advance(20s);
    ASSERT_TRUE(Eventually([&] { return accounts->Pings() > before; }));
    if (!answered) {
      ASSERT_TRUE(clock->WaitPendingAt(clock->Now() + 10s));
      clock->Advance(10s);
    }
  };
  accounts->SetPingMode(fakewa::PingMode::Drop);
  ping(false);
  ASSERT_TRUE(rec.Wait<events::KeepAliveTimeout>(1));
  EXPECT_EQ(m->Condition(p.ID), lost);
  // Stored state and sending are untouched: the messages wait for the connection.
  EXPECT_EQ(State(p.ID), "connected");
  EXPECT_TRUE(m->For(p.ID));
  ping(false);
  ASSERT_TRUE(rec.Wait<events::KeepAliveTimeout>(2));
  EXPECT_EQ(m->Condition(p.ID), lost);
  // One warning for the whole silence, not one per ping.
  EXPECT_EQ(LogCount("warn WhatsApp stopped answering; reconnecting"), 1u);

  accounts->SetPingMode(fakewa::PingMode::Answer);
  ping(true);
  ASSERT_TRUE(rec.Wait<events::KeepAliveRestored>(1));
  EXPECT_EQ(m->Condition(p.ID), LinkCondition{});
  EXPECT_EQ(LogCount("info WhatsApp answers again"), 1u);

  // Silent again, then the connection drops: clear once it is back.
  accounts->SetPingMode(fakewa::PingMode::Drop);
  ping(false);
  ASSERT_TRUE(rec.Wait<events::KeepAliveTimeout>(3));
  EXPECT_EQ(m->Condition(p.ID), lost);
  accounts->SetPingMode(fakewa::PingMode::Answer);
  server->WaitSession(0)->Drop();
  ASSERT_TRUE(rec.Wait<events::Connected>(1));
  EXPECT_EQ(m->Condition(p.ID), LinkCondition{});
  EXPECT_EQ(State(p.ID), "connected");
  EXPECT_EQ(LogCount("warn WhatsApp stopped answering; reconnecting"), 2u);
}

// The condition ends with the first frame the server sends after its silence (here
// the late answer to the ping that timed out), not at the next ping half a minute on.
TEST_F(AdapterTest, TheConnectionLostEndsAtTheServersFirstFrame) {
  auto o = Opts();
  o.TuneClient = [tune = o.TuneClient](corvimbel::ClientOptions& c) {
    tune(c);
    c.KeepAlive = true;
  };
  m = MakeManager(std::move(o));
  auto p = StartedLinked();
  ManagerTestPeer::Session(*m, p.ID)->cli->AddEventHandler([this](const corvimbel::Event& e) { rec.Add(e); });
  accounts->SetPingMode(fakewa::PingMode::Hold);
  ASSERT_TRUE(clock->WaitPendingAt(clock->Now() + 20s));
  clock->Advance(20s);
  ASSERT_TRUE(Eventually([&] { return accounts->Pings() == 1; }));
  ASSERT_TRUE(clock->WaitPendingAt(clock->Now() + 10s));
  clock->Advance(10s);
  ASSERT_TRUE(rec.Wait<events::KeepAliveTimeout>(1));
  EXPECT_EQ(m->Condition(p.ID).Word, "connection_lost");
  // The clock stands still: no further ping goes out.
  ASSERT_EQ(accounts->ReleasePings(), 1u);
  EXPECT_TRUE(Eventually([&] { return m->Condition(p.ID).Word.empty(); }));
  EXPECT_EQ(accounts->Pings(), 1u);
  EXPECT_EQ(rec.Count(events::Kind::KeepAliveRestored), 0u);
  EXPECT_EQ(LogCount("info WhatsApp answers again"), 1u);
}

TEST_F(AdapterTest, AFailedPairingIsLoggedOnceWithItsError) {
  struct Case {
    const char* name;
    std::function<void(fakewa::WAOptions&)> fault;
    std::string proxy;
  } cases[] = {
      {"certificate chain from another root", [](fakewa::WAOptions& o) { o.Cert.WrongRoot = true; }, ""},
      {"leaf certificate badly signed", [](fakewa::WAOptions& o) { o.Cert.BadLeafSignature = true; }, ""},
      {"no chain at all", [](fakewa::WAOptions& o) { o.Cert.Garbage = true; }, ""},
      {"server hello with a short key", [](fakewa::WAOptions& o) { o.Faults.ShortEphemeral = true; }, ""},
      // A proxy setting that cannot be read is quoted in the error: its password is not logged.
      {"proxy setting without a scheme", [](fakewa::WAOptions&) {}, "agent:s3cret-pw@127.0.0.1:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->Clear();
    fakewa::WAOptions opts;
    c.fault(opts);
    auto faulty = fakewa::WAServer::Start(std::move(opts));
    ASSERT_TRUE(faulty);
    auto o = Opts((*faulty)->URL(), (*faulty)->CA().CACertPEM);
    o.Config.Proxy = c.proxy;
    m = MakeManager(std::move(o));
    auto p = NewProfile();
    auto st = m->StartPairing(base::Context::Background(), p.ID);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().What().starts_with("connect to WhatsApp: ")) << st.error().What();
    std::string logged = st.error().What();
    if (!c.proxy.empty()) {
      ASSERT_NE(logged.find("agent:s3cret-pw"), std::string::npos) << logged;
      logged.replace(logged.find("agent:s3cret-pw"), 15, "[removed]");
    }
    EXPECT_EQ(LogCount("warn WhatsApp pairing failed error=" + logged + " profile=" + p.ID), 1u);
    EXPECT_EQ(LogCount("WhatsApp pairing failed"), 1u);
    EXPECT_EQ(LogCount("s3cret"), 0u);
    EXPECT_EQ(State(p.ID), "unlinked");
    m.reset();
  }
}

TEST_F(AdapterTest, LogoutAndResetRemoveTheSessionFiles) {
  struct Case {
    const char* name;
    bool reset;
    bool remote_fails;
  } cases[] = {
      {"logout", false, false},
      {"reset", true, false},
      {"logout, phone unreachable", false, true},
      {"reset, phone unreachable", true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->Clear();
    m = MakeManager();
    if (c.remote_fails) {
      server->OnIQ("md", "set", [](fakewa::Session&, const Node& iq) -> std::optional<Node> {
        return fakewa::ErrorFor(iq, 500, "internal-server-error");
      });
    } else {
      server->OnIQ("md", "set",
                   [](fakewa::Session&, const Node& iq) -> std::optional<Node> { return fakewa::ResultFor(iq); });
    }
    auto p = StartedLinked("1555000123" + std::to_string(n++));
    std::string db = DBPath(p.ID);
    ASSERT_TRUE(fs::exists(db + "-wal"));
    ASSERT_TRUE(fs::exists(db + "-shm"));
    auto st = c.reset ? m->Reset(base::Context::Background(), p.ID) : m->Logout(base::Context::Background(), p.ID);
    ASSERT_TRUE(st) << st.error().What();
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(db + suffix)) << suffix;
    auto after = Profile(p.ID);
    EXPECT_EQ(after->State, "unlinked");
    EXPECT_EQ(after->WAJID, "");
    EXPECT_EQ(after->WAPhone, "");
    EXPECT_EQ(LogCount("remote logout failed, removing the local session anyway"), c.remote_fails ? 1u : 0u);
    EXPECT_FALSE(ManagerTestPeer::Session(*m, p.ID));
    EXPECT_TRUE(m->For(p.ID).error().Is(ErrNotLinked));
  }
  // A number never opened in this run: its link is still cleared, and the log says the
  // phone was not told.
  auto stale = NewProfile("disconnected", "15550006666:2@s.whatsapp.net", "15550006666");
  ASSERT_TRUE(m->Logout(base::Context::Background(), stale.ID));
  EXPECT_EQ(State(stale.ID), "unlinked");
  EXPECT_EQ(LogCount("WhatsApp was not told of the logout"), 1u);
  EXPECT_TRUE(m->Logout(base::Context::Background(), "01ARZ3NDEKTSV4RRFFQ69G5FAV").error().Is(store::ErrNotFound));
}

TEST_F(AdapterTest, RefusalsOfTheLoginSetTheNumbersState) {
  auto failure = [](int reason, corvimbel::binary::Attrs extra = {}) {
    Node n{"failure", std::move(extra), {}};
    n.Attrs["reason"] = std::to_string(reason);
    return n;
  };
  struct Case {
    const char* name;
    Node verdict;
    std::string state;
    bool files_kept;
    const char* log;
  } cases[] = {
      {"temporary ban", failure(402, {{"code", "101"}, {"expire", "3600"}}), "banned_suspected", true,
       "WhatsApp refused the connection"},
      {"bad user agent", failure(409), "disconnected", true, "WhatsApp connection failed"},
      {"logged out", failure(401), "unlinked", false, "WhatsApp logged this device out"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->Clear();
    m = MakeManager();
    std::string user = "1555000124" + std::to_string(n++);
    // Only this row's device is refused; the numbers of earlier rows log in.
    accounts->SetVerdict(
        [v = c.verdict, user](fakewa::Session&, const fakewa::RegisteredDevice* d) -> std::optional<Node> {
          if (d && d->ID.User == user) return v;
          return std::nullopt;
        });
    auto p = LinkedProfile(user);
    ASSERT_TRUE(m->Start(base::Context::Background()));
    ASSERT_TRUE(WaitLog(c.log));
    EXPECT_EQ(LogCount(c.log), 1u);
    EXPECT_TRUE(WaitState(p.ID, c.state)) << State(p.ID);
    EXPECT_TRUE(Eventually([&] { return fs::exists(DBPath(p.ID)) == c.files_kept; }));
    EXPECT_EQ(Profile(p.ID)->WAJID.empty(), !c.files_kept);
    // The server closes the refused connection.
    EXPECT_TRUE(Eventually([&] {
      auto t = m->For(p.ID);
      return !t && t.error().Is(c.files_kept ? ErrReconnecting : ErrNotLinked);
    }));
  }
}

TEST_F(AdapterTest, ReceiptsMoveTheRowsTheyName) {
  auto p = StartedLinked();
  auto s = ManagerTestPeer::Session(*m, p.ID);
  ASSERT_TRUE(s);
  struct Case {
    const char* name;
    corvimbel::types::ReceiptType type;
    std::string want;
  } cases[] = {
      {"delivery", corvimbel::types::ReceiptTypeDelivered, "delivered"},
      {"read", corvimbel::types::ReceiptTypeRead, "read"},
      {"played", corvimbel::types::ReceiptTypePlayed, "sent"},
      {"read by the own account", corvimbel::types::ReceiptTypeReadSelf, "sent"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events::Receipt r;
    r.Type = c.type;
    std::vector<std::string> rows;
    for (int i = 0; i < 3; i++) {
      std::string id = Enqueue(p.ID, "r" + std::to_string(n));
      std::string mid = "3EB0" + std::to_string(1000 + n++);
      ASSERT_TRUE(app->Complete(base::Context::Background(), id, "", mid, now));
      rows.push_back(id);
      r.MessageIDs.push_back(mid);
    }
    r.MessageIDs.insert(r.MessageIDs.begin() + 1, "3EB0UNKNOWN");
    EXPECT_FALSE(corvimbel::ClientSeam::Dispatch(*s->cli, r));
    for (const auto& id : rows) EXPECT_EQ(app->GetItem(base::Context::Background(), id)->Status, c.want);
  }
  EXPECT_EQ(LogCount("apply receipt"), 0u);
}

// A receipt that finds the disk full waits in memory and reaches its row, in order,
// once app.db can be written again: on the next receipt, or on the retry when no
// receipt follows.
TEST_F(AdapterTest, ReceiptsThatFindTheDiskFullAreAppliedWhenItIsWritableAgain) {
  auto o = Opts();
  o.ReceiptRetry = 20ms;
  m = MakeManager(std::move(o));
  auto p = StartedLinked();
  auto s = ManagerTestPeer::Session(*m, p.ID);
  ASSERT_TRUE(s);
  base::Context ctx = base::Context::Background();
  auto status = [&](const std::string& id) { return app->GetItem(ctx, id)->Status; };
  auto receipt = [](const corvimbel::types::ReceiptType& type, std::vector<std::string> ids) {
    events::Receipt r;
    r.Type = type;
    r.MessageIDs = std::move(ids);
    return r;
  };
  struct Case {
    const char* name;
    bool another_receipt;  // a receipt arrives after the disk has room again
  } cases[] = {{"next receipt", true}, {"retry", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->Clear();
    std::string a = Enqueue(p.ID, "a" + std::to_string(n)), b = Enqueue(p.ID, "b" + std::to_string(n));
    std::string ma = "3EB0A" + std::to_string(n), mb = "3EB0B" + std::to_string(n++);
    ASSERT_TRUE(app->Complete(ctx, a, "", ma, now));
    ASSERT_TRUE(app->Complete(ctx, b, "", mb, now));
    FullDisk::full = true;
    EXPECT_FALSE(corvimbel::ClientSeam::Dispatch(*s->cli, receipt(corvimbel::types::ReceiptTypeDelivered, {ma, mb})));
    EXPECT_FALSE(corvimbel::ClientSeam::Dispatch(*s->cli, receipt(corvimbel::types::ReceiptTypeRead, {ma})));
    EXPECT_EQ(LogCount("app.db cannot be written: receipts are kept until it can"), 1u);
    EXPECT_EQ(LogCount("apply receipt"), 0u);
    // Read while the disk is still full: once it has room, the retry may apply the
    // kept receipts at any moment.
    EXPECT_EQ(status(a), "sent");
    FullDisk::full = false;
    if (c.another_receipt) {
      EXPECT_FALSE(corvimbel::ClientSeam::Dispatch(*s->cli, receipt(corvimbel::types::ReceiptTypeRead, {mb})));
      EXPECT_EQ(status(a), "read");
      EXPECT_EQ(status(b), "read");
    } else {
      EXPECT_TRUE(Eventually([&] { return status(a) == "read" && status(b) == "delivered"; }))
          << status(a) << " " << status(b);
    }
    EXPECT_TRUE(WaitLog("receipts kept while the disk was full are applied"));
  }
}

TEST_F(AdapterTest, ReceiptsFromTheNetworkMoveTheRows) {
  auto p = StartedLinked();
  auto session = server->WaitSession(0);
  ASSERT_TRUE(session);
  fakewa::ReceiptPusher pusher(session);
  base::Context ctx = base::Context::Background();
  std::string first = Enqueue(p.ID, "d"), second = Enqueue(p.ID, "r");
  ASSERT_TRUE(app->Complete(ctx, first, "", "3EB0D1", now));
  ASSERT_TRUE(app->Complete(ctx, second, "", "3EB0R1", now));
  auto status = [&](const std::string& id) { return app->GetItem(ctx, id)->Status; };
  auto peer = *corvimbel::types::ParseJID("919800000001:2@s.whatsapp.net");
  // Delivered for both, named once in "id" and once in the list.
  Node delivery = fakewa::ReceiptStanza{.From = peer, .ID = "3EB0D1", .T = 100, .MoreIDs = {"3EB0R1"}}.Build();
  ASSERT_TRUE(pusher.Push(delivery));
  ASSERT_TRUE(pusher.WaitAck(delivery));
  EXPECT_TRUE(Eventually([&] { return status(first) == "delivered" && status(second) == "delivered"; }));
  Node read = fakewa::ReceiptStanza{.From = peer, .ID = "3EB0R1", .Type = "read", .T = 101}.Build();
  ASSERT_TRUE(pusher.Push(read));
  ASSERT_TRUE(pusher.WaitAck(read));
  EXPECT_TRUE(Eventually([&] { return status(second) == "read"; }));
  EXPECT_EQ(status(first), "delivered");
}

TEST_F(AdapterTest, TheTransportSendsTextsAndDocumentsUnderTheIDsItHandsOut) {
  fakewa::MediaHostOptions mo;
  mo.CA = server->CA();
  auto host = fakewa::MediaHost::Start(mo);
  ASSERT_TRUE(host) << host.error().What();
  (*host)->ServeMediaConn(*server);
  auto J = [](std::string_view s) { return *corvimbel::types::ParseJID(s); };
  directory->Put({.Phone = "916001", .LID = "7601", .Devices = {0, 3}});
  directory->Put({.Phone = "916002", .Registered = false});
  directory->Put({.Phone = "1234567", .LID = "91234567", .Devices = {0, 4}});
  fakewa::Messages messages(*server, J("1234567:4@s.whatsapp.net"), J("91234567:4@lid"));
  messages.AddDevice(J("7601@lid"));
  messages.AddDevice(J("7601:3@lid"));
  messages.AddDevice(J("91234567@lid"));
  messages.ExpectRecipient(J("7601@lid"), J("916001@s.whatsapp.net"));
  auto p = StartedLinked("1234567");
  auto t = m->For(p.ID);
  ASSERT_TRUE(t) << t.error().What();
  base::Context ctx;

  std::string id = (*t)->NewMessageID();
  EXPECT_TRUE(std::regex_match(id, std::regex("3EB0[0-9A-F]{18}"))) << id;
  EXPECT_NE((*t)->NewMessageID(), id);
  auto text = (*t)->SendText(ctx, "916001", "Hello", id);
  ASSERT_TRUE(text) << text.error().What();
  EXPECT_EQ(*text, id);

  std::string file = (dir.path / "INV-7.pdf").string();
  std::string pdf = "%PDF-1.4 invoice INV-7\n" + std::string(5000, 'x');
  std::ofstream(file, std::ios::binary) << pdf;
  std::string doc_id = (*t)->NewMessageID();
  auto doc = (*t)->SendDocument(ctx, "916001", file, "Invoice INV-7", doc_id);
  ASSERT_TRUE(doc) << doc.error().What();
  EXPECT_EQ(*doc, doc_id);

  size_t texts = 0, docs = 0;
  for (const auto& d : messages.Deliveries()) {
    if (d.Device.User != "7601") continue;
    if (d.StanzaID == id) {
      texts++;
      EXPECT_EQ(d.Message.conversation(), "Hello");
    } else if (d.StanzaID == doc_id) {
      docs++;
      ASSERT_TRUE(d.Message.has_documentmessage());
      const auto& dm = d.Message.documentmessage();
      EXPECT_EQ(dm.mimetype(), "application/pdf");
      EXPECT_EQ(dm.title(), "INV-7.pdf");
      EXPECT_EQ(dm.filename(), "INV-7.pdf");
      EXPECT_EQ(dm.caption(), "Invoice INV-7");
      EXPECT_EQ(dm.filelength(), pdf.size());
      EXPECT_TRUE((*host)->Verify(dm.directpath(), corvimbel::MediaDocument,
                                  {dm.mediakey(), dm.fileencsha256(), dm.filesha256(), dm.filelength()}, pdf));
    }
  }
  EXPECT_EQ(texts, 2u);
  EXPECT_EQ(docs, 2u);
  EXPECT_TRUE(messages.Problems().empty()) << ::testing::PrintToString(messages.Problems());

  // A number WhatsApp does not know fails for good, without a retry.
  auto unknown = (*t)->SendText(ctx, "916002", "Hello", (*t)->NewMessageID());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrNotOnWhatsApp)) << unknown.error().What();
  m.reset();
}

TEST_F(AdapterTest, StoreFailuresAreLoggedAndEventHandlingGoesOn) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto p = LinkedProfile();
  // The connect handler saves the state before it releases held rows; a held row
  // makes it log the release, which tells when it is done with the store, so the
  // context ends only after that and the failures counted below are ours alone.
  std::string held = Enqueue(p.ID, "k1");
  ASSERT_TRUE(app->Block(base::Context::Background(), held, "WhatsApp is not linked for this profile", now));
  ASSERT_TRUE(m->Start(ctx));
  ASSERT_TRUE(WaitState(p.ID, "connected"));
  ASSERT_TRUE(WaitLog("released messages held while unlinked"));
  auto s = ManagerTestPeer::Session(*m, p.ID);
  ASSERT_TRUE(s);
  // Every store call of the adapter runs under the service's context, which ends.
  cancel();
  events::Receipt r;
  r.MessageIDs = {"3EB0AAAA", "3EB0BBBB"};
  EXPECT_FALSE(corvimbel::ClientSeam::Dispatch(*s->cli, events::Connected{}));
  EXPECT_FALSE(corvimbel::ClientSeam::Dispatch(*s->cli, r));
  // The state not saved because the service is stopping is no fault: said at info level.
  EXPECT_EQ(LogCount("save profile state"), 0u);
  EXPECT_EQ(LogCount("profile state not saved: the service is stopping"), 1u);
  EXPECT_EQ(LogCount("release held messages"), 1u);
  size_t receipts = 0;
  for (const auto& rec : sink->Records()) {
    if (rec.message != "apply receipt") continue;
    receipts++;
    ASSERT_EQ(rec.fields.size(), 1u);
    EXPECT_EQ(rec.fields[0].key, "error");
  }
  EXPECT_EQ(receipts, 2u);
}

TEST(MimeFor, TableThenSystemThenOctetStream) {
  std::string tar = platform::MimeTypeByExtension(".tar");
  struct Case {
    std::string name, want;
  } cases[] = {
      {"Invoice.PDF", "application/pdf"},
      {"data.JPEG", "image/jpeg"},
      {"photo.png", "image/png"},
      {"sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"old.xls", "application/vnd.ms-excel"},
      {"letter.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"letter.doc", "application/msword"},
      {"list.csv", "text/csv"},
      {"tally.xml", "text/xml"},
      {"notes.txt", "text/plain"},
      {"scan.jpg", "image/jpeg"},
      {"bundle.zip", "application/zip"},
      {"archive.tar", tar.empty() ? "application/octet-stream" : tar},
      {"README", "application/octet-stream"},
      {"C:\\a.b\\file", "application/octet-stream"},
      {"/srv/a.pdf/file", "application/octet-stream"},
      {"odd.", "application/octet-stream"},
      {"x.unknownext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mimeFor(c.name), c.want) << c.name;
}

TEST(MapError, ClientErrorsBecomeTheQueuesOutcomes) {
  base::Error other("server said no");
  struct Case {
    const char* name;
    base::Error in;
    base::Error want;  // empty: the input unchanged
  } cases[] = {
      {"not logged in", corvimbel::ErrNotLoggedIn, ErrNotLinked},
      {"not logged in, wrapped", base::Wrap("failed to upload", corvimbel::ErrNotLoggedIn), ErrNotLinked},
      {"not connected", corvimbel::ErrNotConnected, ErrReconnecting},
      {"not connected, wrapped", base::Wrap("failed to get media connection", corvimbel::ErrNotConnected),
       ErrReconnecting},
      // Not linked is checked first.
      {"both", base::Error("x", base::Wrap("y", corvimbel::ErrNotLoggedIn)), ErrNotLinked},
      {"recipient unknown",
       base::Error("recipient is not on WhatsApp: no LID found for 919800000003@s.whatsapp.net from server",
                   corvimbel::ErrRecipientNotOnWhatsApp),
       ErrNotOnWhatsApp},
      {"anything else", other, {}},
  };
  for (const auto& c : cases) {
    base::Error got = mapError(c.in);
    if (c.want) {
      EXPECT_TRUE(got.Is(c.want)) << c.name << ": " << got.What();
      EXPECT_EQ(got.What(), c.want.What()) << c.name;
    } else {
      EXPECT_TRUE(got.Is(c.in)) << c.name;
      EXPECT_EQ(got.What(), c.in.What()) << c.name;
    }
  }
}

TEST(Transport, DocumentMessageCarriesTheUploadAndTheFileName) {
  corvimbel::UploadResponse up;
  up.URL = "https://mmg.example/d/f/abc.enc";
  up.DirectPath = "/v/t62/abc.enc";
  up.MediaKey = std::string(32, 'k');
  up.FileSHA256 = std::string(32, 'p');
  up.FileEncSHA256 = std::string(32, 'e');
  up.FileLength = 1234;
  EXPECT_EQ(base::BaseName("C:\\exports\\Tally\\photo.png"), "photo.png");
  EXPECT_EQ(base::BaseName("/srv/exports/INV-7.pdf"), "INV-7.pdf");
  EXPECT_EQ(base::BaseName("plain"), "plain");

  auto msg = documentMessage(up, base::BaseName("C:\\exports\\Tally\\photo.png"), "");
  ASSERT_TRUE(msg.has_documentmessage());
  const auto& d = msg.documentmessage();
  EXPECT_EQ(d.url(), up.URL);
  EXPECT_EQ(d.mimetype(), "image/png");
  EXPECT_EQ(d.title(), "photo.png");
  EXPECT_EQ(d.filename(), "photo.png");
  EXPECT_EQ(d.filesha256(), up.FileSHA256);
  EXPECT_EQ(d.filelength(), 1234u);
  EXPECT_EQ(d.mediakey(), up.MediaKey);
  EXPECT_EQ(d.fileencsha256(), up.FileEncSHA256);
  EXPECT_EQ(d.directpath(), up.DirectPath);
  EXPECT_FALSE(d.has_caption());
  EXPECT_FALSE(msg.has_conversation());
  // Exactly the fields above, and nothing else anywhere in the message.
  WAWebProtobufsE2E::Message only;
  *only.mutable_documentmessage() = d;
  EXPECT_EQ(only.SerializeAsString(), msg.SerializeAsString());
  EXPECT_EQ(d.ByteSizeLong(), documentMessage(up, "photo.png", "").documentmessage().ByteSizeLong());

  auto captioned = documentMessage(up, "INV-7.pdf", "Invoice INV-7");
  EXPECT_EQ(captioned.documentmessage().caption(), "Invoice INV-7");
  EXPECT_EQ(captioned.documentmessage().mimetype(), "application/pdf");
}

TEST(Transport, AnUnreadableAttachmentFailsForGood) {
  SessionTransport t(std::make_shared<NumberSession>());
  auto r = t.SendDocument(base::Context::Background(), "919800000001", "/no/such/dir/INV-7.pdf", "x", "3EB0AA");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrPermanent));
  EXPECT_EQ(r.error().What(),
            "permanent send failure: cannot read attachment: open /no/such/dir/INV-7.pdf: No such file or directory");
}

// A file that has grown past the limit since it was queued is not read, let alone
// sent, and fails for good; one of exactly the limit is read, and then meets the
// stopped session.
TEST(Transport, AnAttachmentOverTheLimitFailsForGood) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("velqor-corv-big-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = (dir / "INV-7.pdf").string();
  { std::ofstream(file, std::ios::binary) << "%PDF"; }
  std::filesystem::resize_file(file, static_cast<uintmax_t>(MaxDocumentBytes) + 1);  // sparse: no disk used
  auto stopped = std::make_shared<NumberSession>();
  {
    base::WriteLock g(stopped->use_mu);
    stopped->gone = true;
  }
  SessionTransport t(stopped);
  auto r = t.SendDocument(base::Context::Background(), "919800000001", file, "x", "3EB0AA");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrPermanent));
  EXPECT_EQ(r.error().What(),
            "permanent send failure: cannot read attachment: INV-7.pdf is larger than 100 MiB, the most that is sent");
  std::filesystem::resize_file(file, static_cast<uintmax_t>(MaxDocumentBytes));
  auto at = t.SendDocument(base::Context::Background(), "919800000001", file, "x", "3EB0AA");
  ASSERT_FALSE(at);
  EXPECT_TRUE(at.error().Is(ErrNotLinked)) << at.error().What();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velqor::wa::corv
