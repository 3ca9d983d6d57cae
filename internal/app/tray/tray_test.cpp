/*
 * Tests the status wording, the icon bytes and the running tray. The first tests call summary and
 * the icon functions directly and check exact lines, pixels and offsets. The TrayTest fixture runs
 * the real tray on a thread with a file-based host: tests write commands to a control file and
 * poll the state and icon files for the result. FakeService supplies the replies and records the
 * requests, while the callbacks in TestEnv record opened pages and started programs. The last test
 * uses the built service program instead and is skipped when there is none.
 */
#include "internal/app/tray/tray.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "internal/app/tray/tray_test_service.h"
#include "testing/testenv/testenv.h"
#include "testing/velqor_program.h"

#include "internal/api/sign.h"
#include "internal/client/client.h"
#include "internal/platform/process.h"
#include "testing/testenv/wait.h"

namespace velqor::app::tray {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::Hive;

// Runs a table of cases through summary. The "no numbers" row passes 4 waiting messages and
// expects no line for them, because that answer returns before the waiting count is looked at.
TEST(Summary, LinesAndStates) {
  // The short ProfileInfo lists in the rows fill its fields in order: label, state, paused,
  // restricted, holding, note. Inserting a field there would shift the meaning of the rows.
  struct Case {
    std::string name;
    bool reachable;
    std::vector<ProfileInfo> numbers;
    int64_t waiting;
    int state;
    std::vector<std::string> lines;
  } cases[] = {
      {"unreachable", false, {}, 0, 3, {"The Velqor service is not running"}},
      {"no numbers", true, {}, 4, 2, {"No WhatsApp number is set up yet"}},
      {"one connected", true, {{"Shop", "connected"}}, 0, 0, {"Shop: connected"}},
      {"connected and unlinked",
       true,
       {{"Shop", "connected"}, {"Office", "unlinked"}},
       0,
       1,
       {"Shop: connected", "Office: not linked"}},
      {"holding with full stop",
       true,
       {{"Shop", "connected", false, false, "Sending is held for the night."}},
       0,
       1,
       {"Shop: Sending is held for the night"}},
      {"banned suspected alone", true, {{"Shop", "banned_suspected"}}, 0, 2, {"Shop: banned suspected"}},
      // A note wins over the stored state and counts as not connected.
      {"connection lost beside a connected number",
       true,
       {{"Shop", "connected", false, false, "", "connection lost, reconnecting"}, {"Office", "connected"}},
       3,
       1,
       {"Shop: connection lost, reconnecting", "Office: connected", "3 message(s) waiting"}},
      {"replaced alone",
       true,
       {{"Shop", "disconnected", false, false, "",
         "replaced by another session of this number: close the other Velqor or re-link"}},
       0,
       2,
       {"Shop: replaced by another session of this number: close the other Velqor or re-link"}},
      {"paused wins over a note",
       true,
       {{"Shop", "connected", true, false, "", "connection lost, reconnecting"}},
       0,
       2,
       {"Shop: paused"}},
      {"restricted wins over paused",
       true,
       {{"A", "connected", true, true}, {"B", "connected", true}},
       2,
       2,
       {"A: WhatsApp may have restricted this number", "B: paused", "2 message(s) waiting"}},
  };
  for (const auto& c : cases) {
    auto [state, lines] = summary(c.reachable, c.numbers, c.waiting);
    // The row's name is printed on failure, since the line number is the same for each case.
    EXPECT_EQ(state, c.state) << c.name;
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

// One directory entry of an ICO file, without its colour count and reserved bytes.
struct IconEntry {
  int w, h, planes, bits;
  uint32_t size, offset;
};

// Reads n bytes, lowest first, by starting from the highest: 36 00 in hex gives 54. The cast to
// uint8_t matters where char is signed, as a byte of 0x80 or more would otherwise fill the upper
// bits.
uint32_t Le(const std::string& s, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

std::vector<IconEntry> Entries(const std::string& ico) {
  std::vector<IconEntry> out;
  uint32_t count = Le(ico, 4, 2);
  for (uint32_t i = 0; i < count; ++i) {
    // Entries follow the 6-byte header at 16 bytes each, so the second one starts at 22.
    size_t at = 6 + 16 * i;
    out.push_back({static_cast<uint8_t>(ico[at]), static_cast<uint8_t>(ico[at + 1]),
                   static_cast<int>(Le(ico, at + 4, 2)), static_cast<int>(Le(ico, at + 6, 2)), Le(ico, at + 8, 4),
                   Le(ico, at + 12, 4)});
  }
  return out;
}

// The colour of the dot's middle pixel in the 32-pixel image of an icon.
Colour DotColour(const std::string& ico) {
  auto e = Entries(ico);
  // Entry 1 is the 32-pixel image, following the order 16, 32, 48.
  auto img = decodePNG(ico.substr(e[1].offset, e[1].size));
  // An image that cannot be decoded gives a colour of all zeros.
  if (!img) return {};
  // The dot's centre is at 23.36 and this pixel's centre at 23.5, so the sample lies well inside
  // the fill.
  return img->At(23, 23);
}

// Checks one pixel in each zone of the 32-pixel image (fill, ring and untouched logo), then walks
// the directory of a whole icon.
TEST(Icon, DotGeometryAndIcoLayout) {
  auto img = decodePNG(withDot(logo()[1], colourFor(0)));
  ASSERT_TRUE(img);
  ASSERT_EQ(img->width, 32);
  // Centre (23.36, 23.36), outer radius 8.64, inner 6.08.
  auto c = img->At(23, 23);
  EXPECT_EQ((std::array<int, 4>{c.r, c.g, c.b, c.a}), (std::array<int, 4>{11, 154, 98, 255}));
  auto ring = img->At(31, 23);  // distance 8.14: inside the ring
  EXPECT_EQ((std::array<int, 4>{ring.r, ring.g, ring.b, ring.a}), (std::array<int, 4>{255, 255, 255, 255}));
  // The plain logo serves as the reference for a pixel that the dot must leave alone.
  auto orig = decodePNG(logo()[1]);
  auto corner = img->At(31, 31), was = orig->At(31, 31);  // distance 11.5: untouched
  EXPECT_EQ((std::array<int, 4>{corner.r, corner.g, corner.b, corner.a}),
            (std::array<int, 4>{was.r, was.g, was.b, was.a}));
  EXPECT_EQ(withDot("not a png", colourFor(1)), "not a png");

  std::string ico = iconFor(2);
  ASSERT_EQ(Le(ico, 0, 2), 0u);
  ASSERT_EQ(Le(ico, 2, 2), 1u);
  auto e = Entries(ico);
  ASSERT_EQ(e.size(), 3u);
  // Where the first image must start: 6 header bytes and three entries of 16.
  uint32_t offset = 54;
  int sizes[] = {16, 32, 48};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(e[i].w, sizes[i]);
    EXPECT_EQ(e[i].h, sizes[i]);
    EXPECT_EQ(e[i].planes, 1);
    EXPECT_EQ(e[i].bits, 32);
    EXPECT_EQ(e[i].offset, offset);
    // Cutting out exactly the stated range and decoding it proves that offset and size belong to
    // the same image.
    auto part = decodePNG(ico.substr(e[i].offset, e[i].size));
    ASSERT_TRUE(part);
    EXPECT_EQ(part->width, sizes[i]);
    offset += e[i].size;
  }
  // The sizes add up to the end of the file, so there are no gaps between images and nothing after
  // the last.
  EXPECT_EQ(offset, ico.size());
  auto red = DotColour(ico);
  EXPECT_EQ((std::array<int, 3>{red.r, red.g, red.b}), (std::array<int, 3>{200, 50, 42}));
  EXPECT_EQ(DotColour(iconFor(7)).a, 0);  // no colour: a transparent dot
}

// Gives each test its own folder, registry and fake service, and runs the tray on loop_. The
// tray's callbacks use members of this class, so the thread has to be joined before the fixture
// goes away.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart.
    dir_ = fs::temp_directory_path() / ("velqor-tray-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "runtime");
    testenv::SetEnv("VELQOR_RUNTIME_DIR", (dir_ / "runtime").c_str());
    reg_ = std::make_unique<platform::Registry>(dir_ / "registry");
  }
  void TearDown() override {
    // A test that has already joined the thread skips this. Otherwise the tray is told to quit
    // first, or the join would wait forever.
    if (loop_.joinable()) {
      Control("quit");
      loop_.join();
    }
    testenv::UnsetEnv("VELQOR_RUNTIME_DIR");
    fs::remove_all(dir_);
  }
  // Writes the fake service's port and secret where the tray looks for them. A test that leaves
  // this out has no service to find.
  void Publish() {
    ASSERT_TRUE(reg_->CreateKey(Hive::LocalMachine, "SOFTWARE\\Velqor"));
    ASSERT_TRUE(reg_->SetDWord(Hive::LocalMachine, "SOFTWARE\\Velqor", "Port", static_cast<uint32_t>(svc_.port_)));
    ASSERT_TRUE(reg_->SetString(Hive::LocalMachine, "SOFTWARE\\Velqor", "Secret", svc_.secret_hex_));
  }
  // Builds surroundings in which no browser opens and no process starts; both callbacks only note
  // what they were asked. They run on the tray's threads, hence the lock.
  Env TestEnv(const fs::path& hostdir) {
    Env env;
    env.host = [hostdir] { return platform::NewFileTrayHost(hostdir); };
    env.reg = *reg_;
    env.openBrowser = [this](const std::string& url) {
      base::MutexLock g(mu_);
      opened_.push_back(url);
      return base::Ok();
    };
    env.start = [this](const std::string& program, const std::vector<std::string>& args) -> base::Result<int> {
      base::MutexLock g(mu_);
      started_.push_back(program);
      started_.insert(started_.end(), args.begin(), args.end());
      // A made-up process id; the tray checks only that the start succeeded.
      return 4242;
    };
    env.executable = [] { return base::Result<std::string>(std::string("/opt/Velqor/app/velqor.exe")); };
    // The same version that most tests let the fake service report, so the tray does not restart
    // itself.
    env.version = "1.4.2";
    env.pid = 777;
    // Short, so that a changed reply shows up quickly; the default is five seconds.
    env.interval = std::chrono::milliseconds(40);
    return env;
  }
  void Start(std::vector<std::string> args = {}) {
    // exit_ changes from -1 only when Run returns, so it is read after joining the thread.
    loop_ = std::thread([this, args = std::move(args)] { exit_ = tray::Run(args, TestEnv(dir_ / "host")); });
  }
  void Control(const std::string& line) {
    // Opened for appending, so commands sent shortly after one another are all kept.
    std::ofstream out(dir_ / "host" / "tray-control", std::ios::app);
    out << line << "\n";
  }
  json State() {
    std::ifstream in(dir_ / "host" / "tray-state.json");
    std::stringstream ss;
    ss << in.rdbuf();
    // The file may be missing or half written at the moment it is read. Parsing without exceptions
    // turns both into an empty object, and polling callers simply look again.
    auto j = json::parse(ss.str(), nullptr, false);
    return j.is_discarded() ? json::object() : j;
  }
  // The titles of the visible status lines.
  static std::vector<std::string> Lines(const json& st) {
    std::vector<std::string> out;
    // The full menu has 12 entries: open, separator, six status lines, separator, pause,
    // separator, exit. Until it is complete there are no lines to report. The status lines are
    // therefore entries 2 to 7, and pause is entry 9 throughout these tests.
    if (st.value("menu", json::array()).size() != 12) return out;
    for (int i = 2; i < 8; ++i) {
      const auto& it = st["menu"][i];
      // Checked on each read, so a status line that could be clicked fails whichever test sees it.
      if (it["enabled"].get<bool>()) ADD_FAILURE() << "status line " << i << " is enabled";
      if (it["visible"].get<bool>()) out.push_back(it["title"]);
    }
    return out;
  }
  // Waits until the tray shows these status lines with the first in the tooltip;
  // returns the state seen last.
  json WaitShown(const std::vector<std::string>& lines) {
    // Keeps the last state read, both for the caller and for the failure message. The expected
    // list must not be empty, as its first line is compared with the tooltip.
    json st;
    if (testenv::WaitUntil([&] {
          st = State();
          return st.value("tooltip", "") == "Velqor: " + lines.front() && Lines(st) == lines;
        }))
      return st;
    ADD_FAILURE() << "the tray never showed " << lines.front() << ": " << st.dump();
    return st;
  }
  Colour IconColour() {
    std::ifstream in(dir_ / "host" / "tray-icon.ico", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return DotColour(ss.str());
  }
  template <class P>
  bool Eventually(P pred) {
    (void)testenv::WaitUntil(pred);
    return pred();
  }
  // Counts exact matches of method and path, such as "POST /api/safety/profiles/a/pause".
  size_t Count(const std::string& request) {
    size_t n = 0;
    for (const auto& r : svc_.Requests()) n += r == request;
    return n;
  }

  fs::path dir_;
  std::unique_ptr<platform::Registry> reg_;
  FakeService svc_;
  std::thread loop_;
  std::atomic<int> exit_{-1};
  // Guards opened_ and started_ while the tray's threads are running.
  base::Mutex mu_;
  // started_ holds the program followed by its arguments in one flat list.
  std::vector<std::string> opened_, started_;
};

// One entry of the "profiles" list in a status reply.
json Profile(const std::string& id, const std::string& label, const std::string& state) {
  return {{"id", id}, {"label", label}, {"state", state}};
}

// The matching entry of the safety reply; the tray joins the two by id.
json Safety(const std::string& id, bool paused, bool restricted = false, const std::string& holding = "") {
  return {{"id", id}, {"safety", {{"paused", paused}, {"restricted", restricted}, {"holding", holding}}}};
}

// Without a published registry key no client can be made, so the tray shows grey and the clicks
// that need the service end early.
TEST_F(TrayTest, NoServiceGreyAndMenuDoesNothing) {
  Start();
  auto st = WaitShown({"The Velqor service is not running"});
  auto grey = IconColour();
  EXPECT_EQ((std::array<int, 3>{grey.r, grey.g, grey.b}), (std::array<int, 3>{128, 136, 144}));
  EXPECT_EQ(st["icon_changes"], 1);  // "Starting…" was already grey
  std::vector<std::string> titles;
  // The whole menu is compared, including the empty titles of the hidden lines, which fixes the
  // positions that the other tests rely on.
  for (const auto& it : st["menu"]) titles.push_back(it.contains("separator") ? "-" : it.value("title", ""));
  EXPECT_EQ(titles, (std::vector<std::string>{"Open dashboard", "-", "The Velqor service is not running", "", "", "",
                                              "", "", "-", "Pause sending", "-", "Exit tray"}));
  EXPECT_EQ(st["menu"][9]["title"], "Pause sending");
  EXPECT_EQ(st["menu"][9]["tooltip"], "Stop sending from every number until resumed");
  EXPECT_EQ(st["menu"][11]["tooltip"], "Close this icon (the service keeps running)");
  EXPECT_EQ(st["menu"][0]["tooltip"], "Open the Velqor dashboard in your browser");
  // Both ways to open the dashboard and the pause click are queued before the exit click, and the
  // menu task handles them in that order.
  Control("click Open dashboard");
  Control("left");
  Control("click Pause sending");
  Control("click Exit tray");
  loop_.join();
  EXPECT_EQ(exit_, 0);
  // Read without the lock, because the tray's threads have ended by now.
  EXPECT_TRUE(opened_.empty());
  EXPECT_FALSE(State()["running"].get<bool>());
}

// Changes the fake service's replies step by step and waits for the lines and the icon colour to
// follow.
TEST_F(TrayTest, StatesFollowTheService) {
  Publish();
  // The service answers but has no numbers, which is red and not grey.
  svc_.Set({{"version", "1.4.2"}, {"profiles", json::array()}});
  Start({"-registry", "HKLM\\SOFTWARE\\Velqor"});
  auto st = WaitShown({"No WhatsApp number is set up yet"});
  auto red = IconColour();
  EXPECT_EQ((std::array<int, 3>{red.r, red.g, red.b}), (std::array<int, 3>{200, 50, 42}));

  svc_.Set({{"version", "1.4.2"}, {"profiles", {Profile("p1", "Shop", "connected")}}},
           {{"profiles", {Safety("p1", false)}}});
  st = WaitShown({"Shop: connected"});
  ASSERT_TRUE(Eventually([&] { return IconColour().g == 154; }));

  // A held number still counts as connected, so with the unlinked one beside it the icon is amber.
  // Waiting is 2 + 1 + 1 = 4: 1.7 is cut to 1 and "sent" is not part of the sum.
  svc_.Set({{"version", "1.4.2"},
            {"profiles", {Profile("p1", "Shop", "connected"), Profile("p2", "Office", "unlinked")}},
            {"queue", {{"queued", 2}, {"scheduled", 1.7}, {"sending", 1}, {"sent", 50}}}},
           {{"profiles", {Safety("p1", false, false, "Waiting for the quiet hours to end."), Safety("p2", false)}}});
  st = WaitShown({"Shop: Waiting for the quiet hours to end", "Office: not linked", "4 message(s) waiting"});
  ASSERT_TRUE(Eventually([&] { return IconColour().r == 224; }));

  // The service's note on a number: its line, and red with no other number connected.
  json lost = Profile("p1", "Shop", "connected");
  lost["condition"] = "connection_lost";
  lost["note"] = "connection lost, reconnecting";
  svc_.Set({{"version", "1.4.2"}, {"profiles", {lost}}}, {{"profiles", {Safety("p1", false)}}});
  st = WaitShown({"Shop: connection lost, reconnecting"});
  ASSERT_TRUE(Eventually([&] { return IconColour().r == 200; }));

  // Seven numbers and a waiting count make eight lines, but only six fit, so the seventh number
  // and the count are not shown.
  json seven = json::array();
  for (int i = 1; i <= 7; ++i) seven.push_back(Profile("p" + std::to_string(i), "N" + std::to_string(i), "connected"));
  svc_.Set({{"version", "1.4.2"}, {"profiles", seven}, {"queue", {{"queued", 3}}}});
  st =
      WaitShown({"N1: connected", "N2: connected", "N3: connected", "N4: connected", "N5: connected", "N6: connected"});

  // A refused status request drops the client: the registry is read again.
  svc_.Set({{"success", false}}, json::object(), 500);
  WaitShown({"The Velqor service is not running"});
  svc_.Set({{"version", "1.4.2"}, {"profiles", json::array()}});
  WaitShown({"No WhatsApp number is set up yet"});

  Control("click Open dashboard");
  ASSERT_TRUE(Eventually([&] {
    // The browser callback runs on the tray's menu thread, so each look at opened_ takes the lock.
    base::MutexLock g(mu_);
    return opened_.size() == 1;
  }));
  EXPECT_EQ(opened_[0], "http://127.0.0.1/ui/launch?t=abc");
  // A left click on the icon does the same as the first menu item.
  Control("left");
  ASSERT_TRUE(Eventually([&] {
    base::MutexLock g(mu_);
    return opened_.size() == 2;
  }));
}

// The pause item acts on all numbers at once, and its title turns to "Resume sending" only when
// every number is paused.
TEST_F(TrayTest, PauseAndResumeEveryNumber) {
  Publish();
  svc_.Set({{"version", "1.4.2"}, {"profiles", {Profile("a", "A", "connected"), Profile("b", "B", "connected")}}},
           {{"profiles", {Safety("a", true), Safety("b", false)}}});
  Start();
  auto st = WaitShown({"A: paused", "B: connected"});
  EXPECT_EQ(st["menu"][9]["title"], "Pause sending");  // only one of two is paused
  // The control command names the item by its current title, so the later click has to say "Resume
  // sending".
  Control("click Pause sending");
  st = WaitShown({"A: paused", "B: paused"});
  // setState changes the title after the status lines, so the lines can be seen before the new
  // title is.
  ASSERT_TRUE(Eventually([&] { return State()["menu"][9]["title"] == "Resume sending"; }));
  EXPECT_EQ(Count("POST /api/safety/profiles/a/pause"), 1u);  // paused or not, both are paused
  EXPECT_EQ(Count("POST /api/safety/profiles/b/pause"), 1u);
  auto amber = IconColour();
  EXPECT_EQ(amber.r, 200);  // nothing counts as connected while paused: red

  // Sending resume to both also releases number A, which was paused before the test's first click.
  Control("click Resume sending");
  WaitShown({"A: connected", "B: connected"});
  EXPECT_EQ(Count("POST /api/safety/profiles/a/resume"), 1u);
  EXPECT_EQ(Count("POST /api/safety/profiles/b/resume"), 1u);
  ASSERT_TRUE(Eventually([&] { return State()["menu"][9]["title"] == "Pause sending"; }));
}

// Covers the single-instance rule: a second Run leaves quietly, while OpenOrStart uses the running
// tray as a sign to open only the dashboard.
TEST_F(TrayTest, SecondTrayExitsAndOpenOrStartOpensTheDashboard) {
  Publish();
  svc_.Set({{"version", "1.4.2"}, {"profiles", json::array()}});
  Start();
  WaitShown({"No WhatsApp number is set up yet"});
  EXPECT_TRUE(running());
  auto t0 = std::chrono::steady_clock::now();
  // Returns 0 on the calling thread because the mutex is taken; the host for its folder is never
  // created.
  EXPECT_EQ(tray::Run({}, TestEnv(dir_ / "second")), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testenv::kWait / 2);  // it does not stay
  EXPECT_FALSE(fs::exists(dir_ / "second" / "tray-state.json"));         // it never showed an icon

  // Uses its own client and browser callback, so the page is opened by this call and not by the
  // first tray.
  EXPECT_EQ(OpenOrStart(TestEnv(dir_ / "third")), 0);
  {
    base::MutexLock g(mu_);
    ASSERT_EQ(opened_.size(), 1u);
  }
  Control("click Exit tray");
  loop_.join();
  // Run gives up the mutex when it returns, so no tray counts as running after the join.
  EXPECT_FALSE(running());
  // A bad option is refused before the mutex and the host are reached.
  EXPECT_EQ(tray::Run({"-nope"}, TestEnv(dir_ / "bad")), 2);
}

// The service reports 1.5.0 while the tray is 1.4.2, so the tray starts its replacement and quits.
TEST_F(TrayTest, RestartsWhenTheServiceReportsAnotherVersion) {
  Publish();
  svc_.Set({{"version", "1.5.0"}, {"profiles", json::array()}});
  Start();
  loop_.join();  // it quits by itself
  EXPECT_EQ(exit_, 0);
  // 777 is the id that TestEnv gives the tray, passed on so that the new process can wait for it.
  EXPECT_EQ(started_, (std::vector<std::string>{"/opt/Velqor/app/velqor.exe", "tray", "-after", "777"}));

  // A tray that was itself started by a restart keeps running; a missing -after
  // process does not hold it up.
  started_.clear();
  auto t0 = std::chrono::steady_clock::now();
  // The id is just below the largest int, 2147483647, so waitFor does not reject it and really
  // asks the platform about a process that is not there.
  Start({"-after", "2147483000"});
  WaitShown({"No WhatsApp number is set up yet"});
  // Waiting for the process would take the whole limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, tray::Env{}.waitLimit / 2);
  // Leaves room for about three more refreshes at 40 ms each, any of which would try a restart if
  // -after did not prevent it.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(State()["running"].get<bool>());
}

// The tray against the real service with the fake WhatsApp transport.
TEST_F(TrayTest, RealService) {
  std::string velqor = velqor::testing::VelqorProgram();
  if (velqor.empty()) GTEST_SKIP() << "the velqor program is not built";
  // Set only around the start, so the child process inherits this test's registry folder and later
  // code is not affected.
  testenv::SetEnv("VELQOR_REGISTRY_ROOT", (dir_ / "registry").c_str());
  // Port 0: a port of its own, published in this test's registry; the default port
  // may belong to another test's or a developer's service.
  auto pid = platform::StartDetached(velqor,
                                     {"service", "-fake", "-no-drop", "-port", "0", "-data", (dir_ / "data").string()});
  testenv::UnsetEnv("VELQOR_REGISTRY_ROOT");
  ASSERT_TRUE(pid) << pid.error().What();
  // Ends the service on every way out of the test, including a failed ASSERT. It also waits for
  // the process, so that TearDown does not delete the data folder while the service is still using
  // it.
  struct Stop {
    int pid;
    ~Stop() {
      platform::Terminate(pid);
      platform::WaitForProcess(pid, testenv::kWait);
    }
  } stop{*pid};
  // The service starts in its own time, so keep trying until its registry values are there and a
  // client can be made.
  ASSERT_TRUE(Eventually([&] { return static_cast<bool>(client::Client::Connect(kDefaultRegistry, *reg_)); }))
      << "the service never published its port";
  Start();
  WaitShown({"No WhatsApp number is set up yet"});
  // A client separate from the tray's, used to add a number while the tray is watching.
  auto c = client::Client::Connect(kDefaultRegistry, *reg_);
  ASSERT_TRUE(c);
  nlohmann::json body = {{"label", "Shop"}};
  auto made = (*c)->Do("POST", "/api/profiles", &body);
  ASSERT_TRUE(made);
  ASSERT_EQ(made->first, 201) << made->second.dump();
  // Only the label is fixed, since the exact state of a new number is up to the service. Not being
  // paused is what matters, because the next step pauses it.
  ASSERT_TRUE(Eventually([&] {
    auto lines = Lines(State());
    return lines.size() == 1 && lines[0].rfind("Shop: ", 0) == 0 && lines[0] != "Shop: paused";
  })) << State().dump();
  Control("click Pause sending");
  WaitShown({"Shop: paused"});
  // Wait for the title before clicking, as the next command looks for the item under that name.
  ASSERT_TRUE(Eventually([&] { return State()["menu"][9]["title"] == "Resume sending"; }));
  Control("click Resume sending");
  ASSERT_TRUE(Eventually([&] { return State()["menu"][9]["title"] == "Pause sending"; }));
  // The menu and the status line are refreshed separately.
  EXPECT_TRUE(Eventually([&] { return Lines(State()) != std::vector<std::string>{"Shop: paused"}; })) << State().dump();
}

}  // namespace
}  // namespace velqor::app::tray
