// Drives the real program: `velqor service -fake` in a temporary data folder and
// registry root, talked to as the desktop tools talk to it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/sqlite.h"
#include "internal/client/client.h"
#include "internal/platform/registry.h"
#include "testing/e2e/e2e_util.h"
#include "testing/testenv/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velqor::e2e::FreePort;
using velqor::e2e::ReadFile;
using velqor::e2e::Service;
using velqor::platform::Hive;

class ServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("velqor-e2e-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    reg_ = std::make_unique<velqor::platform::Registry>(root_ / "reg");
  }
  void TearDown() override { fs::remove_all(root_); }
  std::vector<std::string> Args(int port) {
    return {"-fake",
            "-data",
            (root_ / "D").string(),
            "-registry",
            "HKCU\\Software\\VelqorTest",
            "-port",
            std::to_string(port),
            "-no-drop"};
  }
  // Waits until the service has published its port (in the given registry root).
  std::shared_ptr<velqor::client::Client> WaitReady() { return WaitReady(*reg_); }
  std::shared_ptr<velqor::client::Client> WaitReady(velqor::platform::Registry& reg) {
    for (int i = 0; i < 300; ++i) {
      auto c = velqor::client::Client::Connect("HKCU\\Software\\VelqorTest", reg);
      if (c) {
        auto r = (*c)->Do("GET", "/api/health");
        if (r && r->first == 200) return *c;
      }
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }
  fs::path root_;
  std::unique_ptr<velqor::platform::Registry> reg_;
};

TEST_F(ServiceE2E, StartsPublishesAnswersAndStopsInOrder) {
  int port = FreePort();
  std::string secret;
  {
    Service svc(root_, Args(port));
    auto c = WaitReady();
    ASSERT_TRUE(c) << svc.Console();
    EXPECT_EQ(c->Base, "http://127.0.0.1:" + std::to_string(port));
    auto h = c->Do("GET", "/api/health");
    EXPECT_EQ(h->second["version"], "1.4.2");
    EXPECT_EQ(h->second["ok"], true);
    // Every component behind the API answers in the running service.
    for (const char* path : {"/api/drop", "/api/reminders", "/api/updates", "/api/support", "/api/supportlog",
                             "/api/safety", "/api/campaign/list", "/api/settings", "/api/diagnostics"}) {
      auto r = c->Do("GET", path);
      ASSERT_TRUE(r) << path;
      EXPECT_NE(r->first, 404) << path << " " << r->second.dump();  // the feature added its routes
      EXPECT_NE(r->first, 501) << path << " " << r->second.dump();
      EXPECT_NE(r->first, 500) << path << " " << r->second.dump();
    }
    auto bundle = c->Do("POST", "/api/supportlog/report");
    EXPECT_EQ(bundle->first, 200);
    secret = *reg_->GetString(Hive::CurrentUser, "Software\\VelqorTest", "Secret");
    EXPECT_EQ(secret.size(), 64u);
    for (const char* d : {"D", "D/logs", "D/exports", "D/logs/support"}) EXPECT_TRUE(fs::is_directory(root_ / d)) << d;
    EXPECT_FALSE(fs::exists(root_ / "D" / "wa"));  // the fake transport needs no session folder
    svc.Signal(SIGINT);
    EXPECT_EQ(svc.Wait(), 0);
    std::string console = svc.Console();
    EXPECT_NE(console.find("WRN FAKE WhatsApp transport: messages are not really sent"), std::string::npos) << console;
    EXPECT_NE(console.find("INF velqor stopped"), std::string::npos);
    EXPECT_EQ(console.find("stopping after error"), std::string::npos) << console;  // Ctrl+C is a stop, not a failure
  }
  EXPECT_FALSE(reg_->GetInteger(Hive::CurrentUser, "Software\\VelqorTest", "Port"));
  std::string log = ReadFile(root_ / "D" / "logs" / "service.log");
  EXPECT_NE(log.find("{\"level\":\"info\",\"port\":" + std::to_string(port) + ",\"data\":"), std::string::npos) << log;
  EXPECT_NE(log.find("\"message\":\"velqor started\"}"), std::string::npos);
  std::string support;
  for (const auto& e : fs::directory_iterator(root_ / "D" / "logs" / "support")) {
    if (e.path().extension() == ".log") support += ReadFile(e.path());
  }
  EXPECT_NE(support.find("START"), std::string::npos) << support;
  EXPECT_NE(support.find("Velqor 1.4.2 | drop C:\\VelqorDrop | check every 30s"), std::string::npos) << support;

  // A restart reuses the secret; a taken port falls back to a free one with a warning.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int one = 1;
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(blocker, 1);
  {
    Service svc(root_, Args(port));
    auto c = WaitReady();
    ASSERT_TRUE(c) << svc.Console();
    EXPECT_NE(c->Base, "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(*reg_->GetString(Hive::CurrentUser, "Software\\VelqorTest", "Secret"), secret);
    svc.Signal(SIGTERM);
    EXPECT_EQ(svc.Wait(), 0);
    EXPECT_NE(svc.Console().find("WRN preferred port is taken, using a free one port=" + std::to_string(port)),
              std::string::npos);
  }
  ::close(blocker);
}

// A second service asked for the port of a running one must not share it: it falls
// back to a free port, and every signed request to the first still reaches the first.
TEST_F(ServiceE2E, SecondServiceDoesNotShareARunningOnesPort) {
  int port = FreePort();
  Service first(root_, Args(port));
  auto a = WaitReady();
  ASSERT_TRUE(a) << first.Console();
  ASSERT_EQ(a->Base, "http://127.0.0.1:" + std::to_string(port));

  fs::path other = root_ / "second";
  velqor::platform::Registry other_reg(other / "reg");
  std::vector<std::string> args = {"-fake",
                                   "-data",
                                   (other / "D").string(),
                                   "-registry",
                                   "HKCU\\Software\\VelqorTest",
                                   "-port",
                                   std::to_string(port),
                                   "-no-drop"};
  Service second(other, args);
  auto b = WaitReady(other_reg);
  ASSERT_TRUE(b) << second.Console();
  EXPECT_NE(b->Base, a->Base);
  EXPECT_NE(second.Console().find("WRN preferred port is taken, using a free one port=" + std::to_string(port)),
            std::string::npos)
      << second.Console();
  // Each service checks signatures with its own secret: a request that reached the
  // other process would come back 401.
  for (int i = 0; i < 40; ++i) {
    auto r = a->Do("GET", "/api/settings");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->first, 200) << "request " << i << ": " << r->second.dump();
  }
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(), 0);
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

// Messages sent through the signed API reach the fake transport; a crash while some
// still wait loses none of them, and the restarted service sends each row once.
TEST_F(ServiceE2E, SendsThroughTheAPIAndSurvivesAKill) {
  int port = FreePort();
  std::vector<std::string> ids;
  std::string first_message_id;
  {
    Service svc(root_, Args(port));
    auto c = WaitReady();
    ASSERT_TRUE(c) << svc.Console();
    nlohmann::json label = {{"label", "main"}};
    auto created = c->Do("POST", "/api/profiles", &label);
    ASSERT_EQ(created->first, 201) << created->second.dump();
    // Automatic messages wait a gap between each other; make it the longest there is, so
    // that two of them still wait after the kill and the restart on a loaded machine.
    nlohmann::json safety = {{"quiet_on", false}, {"delay_min_s", 3600}, {"delay_max_s", 3600}, {"per_minute", 60}};
    auto put = c->Do("PUT", "/api/safety/settings", &safety);
    ASSERT_EQ(put->first, 200) << put->second.dump();
    nlohmann::json send = {{"recipients", {"9876543210", "9876543211", "9876543212"}},
                           {"message", "Your invoice is ready"},
                           {"mode", "auto"},
                           {"company_guid", "guid-1"},
                           {"voucher_type", "sale"},
                           {"idempotency_key", "inv-1"}};
    auto sent = c->Do("POST", "/api/send-message?wait=5", &send);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(sent->second.contains("items")) << sent->first << " " << sent->second.dump();
    for (const auto& r : sent->second["items"]) ids.push_back(r["queue_id"].get<std::string>());
    ASSERT_EQ(ids.size(), 3u);
    // The first goes at once, the others wait for the gap.
    testenv::WaitUntil([&] {
      auto item = c->Do("GET", "/api/queue/item/" + ids[0]);
      if (!item || item->second.value("item", nlohmann::json::object()).value("status", "") != "sent") return false;
      first_message_id = item->second["item"].value("message_id", "");
      return true;
    });
    ASSERT_FALSE(first_message_id.empty());
    svc.Signal(SIGKILL);
    svc.Wait();
  }
  {
    Service svc(root_, Args(port));
    auto c = WaitReady();
    ASSERT_TRUE(c) << svc.Console();
    // Resending the same request finds the same rows: nothing was queued twice.
    nlohmann::json again = {{"recipients", {"9876543210", "9876543211", "9876543212"}},
                            {"message", "Your invoice is ready"},
                            {"mode", "auto"},
                            {"company_guid", "guid-1"},
                            {"voucher_type", "sale"},
                            {"idempotency_key", "inv-1"}};
    auto dup = c->Do("POST", "/api/send-message", &again);
    ASSERT_TRUE(dup);
    std::vector<std::string> again_ids;
    for (const auto& r : dup->second["items"]) again_ids.push_back(r["queue_id"].get<std::string>());
    EXPECT_EQ(again_ids, ids) << dup->second.dump();
    auto first = c->Do("GET", "/api/queue/item/" + ids[0]);
    EXPECT_EQ(first->second["item"]["status"], "sent");
    EXPECT_EQ(first->second["item"]["message_id"], first_message_id);  // not sent again
    for (size_t i = 1; i < ids.size(); ++i) {
      auto item = c->Do("GET", "/api/queue/item/" + ids[i]);
      std::string status = item->second["item"].value("status", "");
      EXPECT_TRUE(status == "queued" || status == "scheduled") << status;
    }
    svc.Signal(SIGINT);
    EXPECT_EQ(svc.Wait(), 0);
  }
}

// A console run shows a one-time dashboard link and the command for a new one; the
// link opens a session, and in test mode the session answer and `velqor status` say
// that nothing is really sent.
TEST_F(ServiceE2E, ConsoleShowsALinkThatOpensTheDashboardAndTheTestMode) {
  Service svc(root_, Args(FreePort()));
  auto c = WaitReady();
  ASSERT_TRUE(c) << svc.Console();
  std::string console;
  for (int i = 0; i < 100 && console.find("For a new link") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    console = svc.Console();
  }
  EXPECT_NE(console.find("TEST MODE: the fake WhatsApp transport runs; nothing is really sent\n"), std::string::npos)
      << console;
  std::string prefix = "Dashboard: " + c->Base + "/ui/launch?token=";
  size_t at = console.find(prefix);
  ASSERT_NE(at, std::string::npos) << console;
  std::string url = console.substr(at + 11, console.find(' ', at + 11) - at - 11);
  EXPECT_NE(console.find(" (one-time link, valid for 2 minutes)\n", at), std::string::npos);
  std::string again = "For a new link, run: VELQOR_REGISTRY_ROOT=" + (root_ / "reg").string() + " " + VELQOR_PROGRAM +
                      " -registry \"HKCU\\Software\\VelqorTest\" ui\n";
  EXPECT_NE(console.find(again), std::string::npos) << console;
  // The link is written to the console only: the service log never holds a credential.
  EXPECT_EQ(ReadFile(root_ / "D" / "logs" / "service.log").find("token="), std::string::npos);

  base::HTTPOptions o;
  o.proxy = "none";
  auto opened = base::DoHTTP(base::Context::Background(), {"GET", url, {}, ""}, o);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 302);
  std::string cookie = opened->Header("Set-Cookie");
  ASSERT_EQ(cookie.rfind("vq_session=", 0), 0u) << cookie;
  cookie = cookie.substr(0, cookie.find(';'));
  auto session =
      base::DoHTTP(base::Context::Background(), {"GET", c->Base + "/api/ui/session", {{"Cookie", cookie}}, ""}, o);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->status, 200) << session->body;
  EXPECT_NE(session->body.find("\"test_mode\":true"), std::string::npos) << session->body;
  auto reused = base::DoHTTP(base::Context::Background(), {"GET", url, {}, ""}, o);
  EXPECT_EQ(reused->status, 401);  // one use

  velqor::e2e::Process status(root_, {VELQOR_PROGRAM, "-registry", "HKCU\\Software\\VelqorTest", "status"},
                              "status.txt");
  EXPECT_EQ(status.Wait(), 0) << status.Console();
  EXPECT_EQ(status.Console().rfind(
                "TEST MODE: the service runs the fake WhatsApp transport; nothing is really sent\nHTTP 200\n", 0),
            0u)
      << status.Console();
  velqor::e2e::Process doctor(root_, {VELQOR_PROGRAM, "-registry", "HKCU\\Software\\VelqorTest", "doctor"},
                              "doctor.txt");
  EXPECT_EQ(doctor.Wait(), 0) << doctor.Console();
  EXPECT_NE(doctor.Console().find("OK    Service            runs in a console"), std::string::npos) << doctor.Console();
  EXPECT_NE(doctor.Console().find("OK    Data folder        " + (root_ / "D").string() + "\n"), std::string::npos);
  svc.Signal(SIGINT);
  EXPECT_EQ(svc.Wait(), 0);
  EXPECT_FALSE(reg_->GetString(Hive::CurrentUser, "Software\\VelqorTest", "ConsoleDataDir"));
}

TEST_F(ServiceE2E, BadRegistryOptionEndsTheStart) {
  Service svc(root_, {"-fake", "-data", (root_ / "D").string(), "-registry", "HKCR\\Software\\X"});
  EXPECT_EQ(svc.Wait(), 1);
  EXPECT_NE(svc.Console().find("velqor: bad registry root \"HKCR\"\n"), std::string::npos) << svc.Console();
  Service opt(root_, {"-nonsense"});
  EXPECT_EQ(opt.Wait(), 2);
}

nlohmann::json CrashLoopMessage(const std::string& key, const std::string& text) {
  return nlohmann::json{{"recipients", {"9876543210"}},
                        {"message", text},
                        {"idempotency_key", key},
                        {"company_guid", "guid-1"},
                        {"voucher_type", "sale"}};
}

// One round of the crash loop, while the service may be killed under it: three signed
// sends (the second under the key repeated every round) a pause apart and, in the even
// rounds, a drop file after the first. got receives the texts accepted with their row.
void SendCrashLoopRound(velqor::client::Client& c, const fs::path& drop, int round, int pause_ms,
                        const std::atomic<bool>& stop, std::string& repeated_id, std::vector<std::string>& got,
                        std::vector<std::string>& dropped) {
  for (int i = 0; i < 3 && !stop; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    bool repeat = i == 1;
    std::string key = repeat ? "repeated" : "k-" + std::to_string(round) + "-" + std::to_string(i);
    std::string text = repeat ? "the repeated message" : "message " + key;
    auto body = CrashLoopMessage(key, text);
    auto r = c.Do("POST", "/api/send-message", &body);
    if (!r) return;  // the service is gone
    if (r->first / 100 == 2 && r->second.contains("items") && r->second["items"].size() == 1) {
      std::string id = r->second["items"][0].value("queue_id", "");
      if (repeat && !repeated_id.empty() && id != repeated_id) {
        ADD_FAILURE() << "the repeated key got a second row: " << id << " and " << repeated_id;
      }
      if (repeat) repeated_id = id;
      got.push_back(text);
    } else if (r->first != 0 && std::getenv("VELQOR_CRASH_DEBUG")) {
      std::printf("refused: %d %s\n", r->first, r->second.dump().c_str());
    }
    if (i == 0 && round % 2 == 0) {
      std::string name = "d-" + std::to_string(round) + "-" + std::to_string(i) + ".json";
      nlohmann::json file = {{"Recipients", {"9876543211"}}, {"Text", "drop " + name}, {"Key", "dk-" + name}};
      std::ofstream(drop / (name + ".part")) << file.dump();
      fs::rename(drop / (name + ".part"), drop / "inbox" / name);
      dropped.push_back(name);
    }
  }
}

// Waits until no queue row is waiting and the drop folder's inbox and processing are
// empty; true when they are. It gives up only when nothing has moved for a minute (no
// row left the waiting states, no file left the inbox or processing). waited is how
// long it waited.
bool WaitCrashLoopSettled(base::sqlite::DB& db, const fs::path& drop, std::chrono::milliseconds& waited) {
  bool settled = false;
  auto start_wait = std::chrono::steady_clock::now();
  auto last_move = start_wait;
  int64_t last_left = -1;
  while (!settled) {
    auto waiting =
        db.QueryRow("SELECT COUNT(*) FROM queue WHERE status IN ('queued', 'scheduled', 'sending', 'blocked')");
    int64_t left = waiting && *waiting ? (*waiting)->Int(0) : -1;
    auto files = [&](const char* f) -> int64_t {
      std::error_code ec;
      if (!fs::exists(drop / f)) return 0;
      return std::distance(fs::directory_iterator(drop / f, ec), fs::directory_iterator());
    };
    left = left < 0 ? -1 : left + files("inbox") + files("processing");
    settled = left == 0;
    if (settled) break;
    auto now = std::chrono::steady_clock::now();
    if (left >= 0 && (last_left < 0 || left < last_left)) {
      last_left = left;
      last_move = now;
    }
    if (now - last_move > std::chrono::seconds(60)) break;
    std::this_thread::sleep_for(100ms);
  }
  waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_wait);
  return settled;
}

// The queue's rows by state and the files left in the inbox and processing, for the
// failure message of a crash loop that did not settle.
std::string CrashLoopState(base::sqlite::DB& db, const fs::path& drop) {
  std::string state;
  if (auto st = db.Query("SELECT status, last_error, next_attempt_at, COUNT(*) FROM queue "
                         "GROUP BY status, last_error, next_attempt_at")) {
    for (const auto& r : *st) {
      state += r.Text(0) + " (" + r.Text(1) + ") next " + r.Text(2) + ": " + std::to_string(r.Int(3)) + "\n";
    }
  }
  for (const char* f : {"inbox", "processing"}) {
    if (!fs::exists(drop / f)) continue;
    for (const auto& e : fs::directory_iterator(drop / f)) {
      state += std::string(f) + "/" + e.path().filename().string() + "\n";
    }
  }
  return state;
}

// What the crash loop's rows (counted by text) and sends (the message ids by text)
// show against the texts whose request was accepted.
struct CrashLoopFaults {
  int lost = 0, doubled = 0, extra_rows = 0;
  std::string faults;  // which texts, for the failure message
};

CrashLoopFaults CountCrashLoopFaults(const std::set<std::string>& accepted, std::map<std::string, int>& rows,
                                     std::map<std::string, std::set<std::string>>& sends) {
  CrashLoopFaults out;
  for (const auto& t : accepted) {
    if (rows[t] != 1) out.extra_rows++;
  }
  for (const auto& [text, n] : rows) {
    if (sends[text].empty()) {
      out.lost++;
      out.faults += "lost: " + text + "\n";
    }
    if (sends[text].size() > 1 || n > 1) {
      out.doubled++;
      out.faults += "doubled: " + text + " (" + std::to_string(n) + " rows, ids";
      for (const auto& id : sends[text]) out.faults += " " + id;
      out.faults += ")\n";
    }
  }
  for (const auto& [text, n] : sends) {
    if (!rows.count(text)) ADD_FAILURE() << "sent without a row: " << text;
  }
  return out;
}

// The service killed at random moments while signed sends (new keys and one key sent
// again every round) and drop files arrive. After the last restart every accepted
// key has exactly one queue row, every row went out under exactly one message id (the
// fake transport appends each send to fake-sent.jsonl in the data folder; a send
// repeated after a kill carries the id of the first and is the same message), and
// every drop file ended in done or failed with its result file. VELQOR_CRASH_ROUNDS
// sets the round count (5 here to keep the suite fast; make fuzz runs 100).
TEST_F(ServiceE2E, CrashLoopLosesAndDoublesNothing) {
  int rounds = 5;
  if (const char* env = std::getenv("VELQOR_CRASH_ROUNDS")) rounds = std::max(1, std::atoi(env));
  unsigned seed = static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(time(nullptr));
  std::mt19937 rng(seed);
  int port = FreePort();
  fs::path drop = root_ / "drop";
  fs::create_directories(drop / "inbox");
  auto args = [&] {
    return std::vector<std::string>{"-fake",
                                    "-data",
                                    (root_ / "D").string(),
                                    "-registry",
                                    "HKCU\\Software\\VelqorTest",
                                    "-port",
                                    std::to_string(port),
                                    "-drop",
                                    drop.string()};
  };
  {
    Service svc(root_, args());
    auto c = WaitReady();
    ASSERT_TRUE(c) << svc.Console();
    nlohmann::json label = {{"label", "main"}};
    auto created = c->Do("POST", "/api/profiles", &label);
    ASSERT_EQ(created->first, 201) << created->second.dump();
    // As fast as the pacing allows, so the last restart drains the queue quickly. A
    // zero would stand for the default (a 20 s gap between two messages to the same
    // person, which every drop file here is), so each gap is set to its least.
    nlohmann::json safety = {{"quiet_on", false},       {"delay_min_s", 1},      {"delay_max_s", 1},
                             {"per_minute", 60},        {"long_pause_min_s", 1}, {"long_pause_max_s", 1},
                             {"same_recipient_s", 1},   {"daily_cap", 100000},   {"warmup_days", 0},
                             {"breaker_failures", 1000}};
    auto put = c->Do("PUT", "/api/safety/settings", &safety);
    ASSERT_EQ(put->first, 200) << put->second.dump();
    svc.Signal(SIGINT);
    ASSERT_EQ(svc.Wait(), 0) << svc.Console();
  }

  std::set<std::string> accepted;  // texts whose request was answered with its rows
  std::vector<std::string> dropped;
  std::string repeated_id;
  for (int round = 0; round < rounds; ++round) {
    Service svc(root_, args());
    auto c = WaitReady();
    ASSERT_TRUE(c) << "round " << round << "\n" << svc.Console();
    std::atomic<bool> stop = false;
    std::vector<std::string> got;  // texts accepted in this round
    int pause_ms = std::uniform_int_distribution<int>(0, 150)(rng);
    std::jthread sender(
        [&, pause_ms] { SendCrashLoopRound(*c, drop, round, pause_ms, stop, repeated_id, got, dropped); });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
    svc.Signal(SIGKILL);
    svc.Wait();
    stop = true;
    sender.join();
    accepted.insert(got.begin(), got.end());
  }

  // The last restart settles everything: the queue drains and the inbox empties.
  Service svc(root_, args());
  auto c = WaitReady();
  ASSERT_TRUE(c) << svc.Console();
  auto db = base::sqlite::DB::Open((root_ / "D" / "app.db").string());
  ASSERT_TRUE(db);
  // Pacing sends about one a second, so the drain may take minutes after many
  // rounds. The wait gives up only when nothing has moved for a minute (no row left
  // the waiting states, no file left the inbox or processing): a row that can never go
  // out still ends the wait and is reported below.
  std::chrono::milliseconds waited{};
  bool settled = WaitCrashLoopSettled(**db, drop, waited);
  svc.Signal(SIGINT);
  EXPECT_EQ(svc.Wait(), 0);
  if (!settled) ADD_FAILURE() << "not settled:\n" << CrashLoopState(**db, drop);

  std::map<std::string, int> rows;
  // The message ids each text went out under: a second send under the same id is the
  // one message again, which the recipient's phone drops as a duplicate.
  std::map<std::string, std::set<std::string>> sends;
  auto all = (*db)->Query("SELECT message_text FROM queue");
  ASSERT_TRUE(all);
  for (const auto& r : *all) rows[r.Text(0)]++;
  std::ifstream in(root_ / "D" / "fake-sent.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line);
    sends[j.value("text", "")].insert(j.value("id", ""));
  }
  auto [lost, doubled, extra_rows, faults] = CountCrashLoopFaults(accepted, rows, sends);
  int unsettled = 0;
  for (const auto& name : dropped) {
    bool ended = fs::exists(drop / "done" / name) || fs::exists(drop / "failed" / name);
    if (!ended || !fs::exists(drop / "results" / (name + ".result.json"))) unsettled++;
  }
  std::printf(
      "crash loop: %d rounds (seed %u), %zu accepted sends, %zu drop files: %d lost, %d doubled, "
      "%d keys without exactly one row, %d drop files not settled; settled in %.1f s\n",
      rounds, seed, accepted.size(), dropped.size(), lost, doubled, extra_rows, unsettled,
      static_cast<double>(waited.count()) / 1000);
  EXPECT_EQ(lost, 0) << faults;
  // A kill between the transport's send and the row's update sends that row again
  // after the restart, but under the id stored before the first send: one message.
  EXPECT_EQ(doubled, 0) << faults;
  EXPECT_EQ(extra_rows, 0);
  EXPECT_EQ(unsettled, 0);
}

// A large campaign start stopped (SIGINT) or killed (SIGKILL) at several moments, the
// service started again each time: the stop ends well within its bound, the API
// answers soon after each start (no clean-up runs before it listens), and once the
// last start has cleaned up, every campaign has all its rows and no row is left of a
// start that did not finish; nothing is sent for such a start.
TEST_F(ServiceE2E, CampaignStartStoppedOrKilledMidwayLeavesAllOrNothing) {
  int port = FreePort();
  std::string profile;
  std::string csv = "country_code,number\n";
  for (int i = 0; i < 5000; ++i) csv += "91,98" + std::to_string(10000000 + i) + "\n";
  // The pauses before the stop or kill, as parts of the time one whole start takes.
  const std::vector<double> parts = {0, 0.25, 0.5, 0.75, 0.95, 2};
  std::chrono::milliseconds whole{0};
  auto ready = [&](Service& svc, const std::string& when) {
    auto t0 = std::chrono::steady_clock::now();
    auto c = WaitReady();
    EXPECT_TRUE(c) << when << "\n" << svc.Console();
    // A generous bound, not a speed test: what was slow took minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60)) << when;
    return c;
  };
  for (size_t round = 0; round <= parts.size() * 2; ++round) {
    // Round 0 starts a campaign to its end and times it.
    const bool kill = round % 2 == 0;
    Service svc(root_, Args(port));
    auto c = ready(svc, "round " + std::to_string(round));
    ASSERT_TRUE(c);
    if (profile.empty()) {
      nlohmann::json label = {{"label", "main"}};
      auto created = c->Do("POST", "/api/profiles", &label);
      ASSERT_EQ(created->first, 201) << created->second.dump();
      profile = created->second["profile"]["id"].get<std::string>();
      nlohmann::json safety = {{"quiet_on", false}, {"delay_min_s", 1}, {"delay_max_s", 1}, {"per_minute", 60}};
      auto put = c->Do("PUT", "/api/safety/settings", &safety);
      ASSERT_EQ(put->first, 200) << put->second.dump();
    }
    nlohmann::json start = {{"profile_id", profile},
                            {"text", "Round " + std::to_string(round)},
                            {"csv", csv},
                            {"confirm_permission", true}};
    if (round == 0) {
      auto t0 = std::chrono::steady_clock::now();
      auto done = c->Do("POST", "/api/campaign/start", &start);
      ASSERT_TRUE(done);
      ASSERT_EQ(done->first, 201) << done->second.dump();
      whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      svc.Signal(SIGINT);
      EXPECT_EQ(svc.Wait(), 0) << svc.Console();
      continue;
    }
    std::jthread starter([c, start] { (void)c->Do("POST", "/api/campaign/start", &start); });
    std::this_thread::sleep_for(
        std::chrono::milliseconds(static_cast<int64_t>(parts[(round - 1) / 2] * static_cast<double>(whole.count()))));
    auto t0 = std::chrono::steady_clock::now();
    svc.Signal(kill ? SIGKILL : SIGINT);
    int code = svc.Wait();
    if (!kill) {
      EXPECT_EQ(code, 0) << "round " << round << "\n" << svc.Console();
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60)) << "round " << round;
    }
  }

  Service svc(root_, Args(port));
  auto c = ready(svc, "after the last round");
  ASSERT_TRUE(c);
  auto db = base::sqlite::DB::Open((root_ / "D" / "app.db").string());
  ASSERT_TRUE(db);
  auto count = [&](const std::string& sql) {
    auto r = (*db)->QueryRow(sql);
    EXPECT_TRUE(r) << sql;
    return r && *r ? (*r)->Int(0) : -1;
  };
  EXPECT_TRUE(velqor::e2e::Eventually([&] {
    return count("SELECT COUNT(*) FROM queue WHERE next_attempt_at = 'staged'") == 0;
  })) << svc.Console();
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM queue WHERE source = 'campaign' AND source_ref NOT IN (SELECT id FROM campaigns)"),
      0);
  auto campaigns = (*db)->Query(
      "SELECT c.id, c.text, c.total, (SELECT COUNT(*) FROM queue q WHERE q.source = 'campaign' AND q.source_ref = "
      "c.id) "
      "FROM campaigns c");
  ASSERT_TRUE(campaigns);
  std::set<std::string> started;
  for (const auto& row : *campaigns) {
    EXPECT_EQ(row.Int(2), 5000) << row.Text(1);
    EXPECT_EQ(row.Int(3), row.Int(2)) << row.Text(1);
    started.insert(row.Text(1));
  }
  svc.Signal(SIGINT);
  EXPECT_EQ(svc.Wait(), 0);
  // Some starts were cut short with rows staged, and their rows went after the next start.
  std::string console = svc.Console();
  int cleaned = 0;
  for (size_t at = 0; (at = console.find("removed the rows of campaign starts cut short", at)) != std::string::npos;
       ++at) {
    ++cleaned;
  }
  EXPECT_GT(cleaned, 0) << console;
  // What the fake network was given: only texts of campaigns that exist.
  std::ifstream in(root_ / "D" / "fake-sent.jsonl");
  int sends = 0;
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line);
    EXPECT_TRUE(started.count(j.value("text", ""))) << line;
    ++sends;
  }
  std::printf("a whole start took %lld ms; campaigns started: %zu of %zu starts; clean-ups: %d; messages sent: %d\n",
              static_cast<long long>(whole.count()), started.size(), parts.size() * 2 + 1, cleaned, sends);
}

}  // namespace
