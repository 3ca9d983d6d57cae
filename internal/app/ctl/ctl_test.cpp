/*
 * Drives the whole client through Main against an HTTP server on a loopback port, a registry in a
 * temporary folder and string streams for the output. The fixture plays the service: a test can
 * change several of its canned answers, requests are recorded, and a wrong signature turns the
 * answer into 401, so a passing command also shows that signing works. Time is simulated, as a
 * sleep only moves the clock, so the timeout test does not wait. The helpers that need no service
 * are checked directly at the end.
 */
#include "internal/app/ctl/ctl.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "internal/api/sign.h"

namespace velqor::app::ctl {
namespace {

namespace fs = std::filesystem;
using platform::Hive;

class CtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's registry;
    // remove_all clears what an earlier run with the same name may have left.
    root_ = fs::temp_directory_path() / ("velqor-ctl-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    io_.reg = platform::Registry(root_);
    io_.out = &out_;
    io_.err = &err_;
    base::Time t0 = base::Now();
    // A clock that stands still but for sleep, which adds one second whatever the time asked for.
    // pair sleeps once a poll, so its 180 seconds pass in 180 polls with no real wait.
    io_.now = [this, t0] { return t0 + std::chrono::seconds(ticks_); };
    io_.sleep = [this](std::chrono::milliseconds) { ++ticks_; };
    // Every answer is replaced by 401 when the request's signature does not hold.
    srv_.set_post_routing_handler([this](const httplib::Request& r, httplib::Response& res) {
      base::MutexLock g(mu_);
      // The target keeps its query, so a test can check "?wait=30" as well. Requests with a wrong
      // signature are recorded too.
      bodies_.push_back(r.method + " " + r.target + " " + r.body);
      // The key is the two bytes that the hex text "1234", stored as Secret below, decodes to.
      // Method, target, time, nonce and body are all signed, so a change in one of them gives 401.
      if (api::Sign("\x12\x34", r.method, r.target, r.get_header_value("X-VQ-Timestamp"),
                    r.get_header_value("X-VQ-Nonce"), r.body) != r.get_header_value("X-VQ-Signature")) {
        res.status = 401;
        res.set_content("{}", "application/json");
      }
    });
    srv_.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
      base::MutexLock g(mu_);
      res.status = status_code_;
      res.set_content(status_, "application/json");
    });
    srv_.Get("/api/queue/list", [](const httplib::Request&, httplib::Response& res) {
      res.status = 202;
      res.set_content(R"({"items":[]})", "application/json");
    });
    srv_.Get("/api/profiles", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(profiles_, "application/json");
    });
    srv_.Post("/api/profiles", [](const httplib::Request&, httplib::Response& res) {
      res.status = 201;
      res.set_content(R"({"success":true,"profile":{"id":"P1","label":"main"}})", "application/json");
    });
    srv_.Post("/api/send-file-with-message", [this](const httplib::Request&, httplib::Response& res) {
      base::MutexLock g(mu_);
      res.status = send_status_;
      res.set_content(send_reply_, "application/json");
    });
    srv_.Get("/api/settings", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"success":true,"export_dirs":["/srv/velqor/exports","/home/shop/invoices"]})",
                      "application/json");
    });
    srv_.Post(R"(/api/profiles/(\w+)/whatsapp/pair)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"success":true})", "application/json");
    });
    srv_.Get(R"(/api/profiles/(\w+)/whatsapp/qr)", [this](const httplib::Request&, httplib::Response& res) {
      base::MutexLock g(mu_);
      // One step per poll; the last stays and is repeated, so a single step stands for a state
      // that does not change. With no steps the service seems to be pairing without a code.
      std::string step = qr_steps_.empty() ? R"({"state":"pairing","qr":""})" : qr_steps_.front();
      if (qr_steps_.size() > 1) qr_steps_.erase(qr_steps_.begin());
      res.set_content(step, "application/json");
    });
    srv_.Post("/api/ui/launch", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"success":true,"url":"http://127.0.0.1:1/ui/launch?t=x"})", "application/json");
    });
    // The system picks a free port, so parallel runs do not collide; the number is known only
    // after this call, and so the registry is written after it.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(io_.reg.CreateKey(Hive::CurrentUser, "Software\\Velqor"));
    ASSERT_TRUE(io_.reg.SetDWord(Hive::CurrentUser, "Software\\Velqor", "Port", static_cast<uint32_t>(port_)));
    ASSERT_TRUE(io_.reg.SetString(Hive::CurrentUser, "Software\\Velqor", "Secret", "1234"));
  }
  void TearDown() override {
    // stop must come first: it makes listen_after_bind return, and join waits for that.
    srv_.stop();
    th_.join();
    fs::remove_all(root_);
  }
  // Clears both streams so that a test sees this run's output alone, and puts the fixture's key in
  // front, as options must precede the command. Direct calls of Main use the default key or give
  // one of their own.
  int Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    args.insert(args.begin(), {"-registry", "HKCU\\Software\\Velqor"});
    return Main(args, io_);
  }
  fs::path root_;
  IO io_;
  std::ostringstream out_, err_;
  int ticks_ = 0;
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
  base::Mutex mu_;
  std::vector<std::string> bodies_;
  std::vector<std::string> qr_steps_;
  std::string profiles_ = R"({"profiles":[]})";
  int status_code_ = 409;
  int send_status_ = 200;
  std::string send_reply_ = R"({"success":true,"results":[]})";
  std::string status_ = R"({"success":false,"message":"<busy>","code":"x"})";
};

// A word that is no command is named as such before the registry is read: with no
// service installed (the default key), with a key that cannot be read, and with the
// fixture's running service, the same answer (the word quoted with escapes), each
// twice, and nothing is asked of the service.
TEST_F(CtlTest, AnUnknownCommandIsNamedBeforeTheRegistryIsRead) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"frobnicate"}, "velqor: unknown command \"frobnicate\"\n"},
      {{"-registry", "HKCR\\x", "frobnicate"}, "velqor: unknown command \"frobnicate\"\n"},
      {{"Service"}, "velqor: unknown command \"Service\"\n"},
      {{"say\"hi\\", "status"}, "velqor: unknown command \"say\\\"hi\\\\\"\n"},
      {{"-registry", "HKCU\\Software\\Velqor", "statuss"}, "velqor: unknown command \"statuss\"\n"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      err_.str("");
      EXPECT_EQ(Main(c.args, io_), 1) << c.args.back();
      EXPECT_EQ(err_.str(), c.want);
    }
  }
  // Not one request came in, although the fixture's server is running and the last case names its
  // key.
  base::MutexLock g(mu_);
  EXPECT_TRUE(bodies_.empty());
}

TEST_F(CtlTest, ConnectionErrorsAndUsage) {
  // A hive name that the client does not take. The backslash is doubled in the message because the
  // value is quoted.
  EXPECT_EQ(Main({"-registry", "HKCR\\x", "status"}, io_), 1);
  EXPECT_EQ(err_.str(), "velqor: bad -registry value \"HKCR\\\\x\"\n");
  err_.str("");
  EXPECT_EQ(Main({"status"}, io_), 1);
  if (platform::kRegistryStandIn) {
    // The stand-in says where it looked and how to point at another run's registry.
    EXPECT_EQ(err_.str(), "velqor: service not installed or never started (HKLM\\SOFTWARE\\Velqor): " +
                              (root_ / "HKEY_LOCAL_MACHINE.json").string() +
                              " does not exist; name the service's key with -registry and the registry's folder with "
                              "VELQOR_REGISTRY_ROOT (make run's service: VELQOR_REGISTRY_ROOT=var/fakewa/registry and "
                              "-registry 'HKCU\\Software\\Velqor')\n");
    // Writing a different key creates the hive's file, so the answer changes from a missing file
    // to a missing key.
    ASSERT_TRUE(io_.reg.CreateKey(Hive::LocalMachine, "SOFTWARE\\Other"));
    err_.str("");
    EXPECT_EQ(Main({"status"}, io_), 1);
    // rfind(text, 0) can match at the start alone, so the result 0 means that the output begins
    // with this text.
    EXPECT_EQ(
        err_.str().rfind("velqor: service not installed or never started (HKLM\\SOFTWARE\\Velqor): no such key in " +
                             (root_ / "HKEY_LOCAL_MACHINE.json").string() + "; name the service's key with -registry",
                         0),
        0u)
        << err_.str();
  } else {
    EXPECT_EQ(err_.str(),
              "velqor: service not installed or never started (HKLM\\SOFTWARE\\Velqor): The system cannot find the "
              "file specified.\n");
  }
  ASSERT_TRUE(io_.reg.CreateKey(Hive::LocalMachine, "SOFTWARE\\Velqor"));
  err_.str("");
  EXPECT_EQ(Main({"status"}, io_), 1);
  EXPECT_EQ(err_.str(), "velqor: service has not started yet (no Port in HKLM\\SOFTWARE\\Velqor)\n");
  // A valid option without a command prints the usage and exits with 1; an option that does not
  // exist, below, exits with 2.
  EXPECT_EQ(Run({}), 1);
  EXPECT_EQ(err_.str().rfind("velqor: usage: velqor [-registry key] status | ui", 0), 0u);
  EXPECT_EQ(Run({"bogus"}), 1);
  EXPECT_EQ(err_.str(), "velqor: unknown command \"bogus\"\n");
  err_.str("");
  EXPECT_EQ(Main({"-nope"}, io_), 2);
  // The complaint, then the commands with the options.
  EXPECT_EQ(err_.str().rfind("flag provided but not defined: -nope\nusage: velqor [-registry key] status | ui", 0), 0u)
      << err_.str();
  EXPECT_NE(err_.str().find("\noptions, written before the command:\n  -no-browser\n"), std::string::npos)
      << err_.str();
  EXPECT_NE(err_.str().find("\n  -registry string\n"), std::string::npos) << err_.str();
  EXPECT_EQ(Run({"logout"}), 1);
  EXPECT_EQ(err_.str(), "velqor: logout needs a profile id\n");
}

TEST_F(CtlTest, ShowPrintsIndentedRepliesAndExitCodes) {
  EXPECT_EQ(Run({"status"}), 1);
  EXPECT_EQ(out_.str(),
            "HTTP 409\n{\n  \"code\": \"x\",\n  \"message\": \"\\u003cbusy\\u003e\",\n  \"success\": false\n}\n");
  EXPECT_EQ(Run({"queue"}), 0);
  EXPECT_EQ(out_.str(), "HTTP 202\n{\n  \"items\": []\n}\n");
}

TEST_F(CtlTest, StatusPrintsTheServicesNoteOnANumberBeneathTheReply) {
  {
    // The lock is held in a block of its own: the status handler takes mu_ too, so Run would get
    // no answer if it were still held.
    base::MutexLock g(mu_);
    status_code_ = 200;
    status_ =
        R"({"profiles":[{"id":"P1","label":"Shop","phone":"919800000001","state":"connected"},)"
        R"({"condition":"replaced","id":"P2","label":"Back office","phone":"919800000002","state":"disconnected",)"
        R"("note":"replaced by another session of this number: close the other Velqor or re-link"}],)"
        R"("queue":{},"version":"1.4.2"})";
  }
  EXPECT_EQ(Run({"status"}), 0) << err_.str();
  std::string o = out_.str();
  EXPECT_EQ(o.rfind("HTTP 200\n{\n  \"profiles\": [\n", 0), 0u) << o;
  EXPECT_NE(
      o.find("      \"note\": \"replaced by another session of this number: close the other Velqor or re-link\",\n"),
      std::string::npos)
      << o;
  // The tail begins with the reply's closing brace, so it also shows that the note comes last and
  // that "Shop", which has none, gets no line.
  std::string tail =
      "\n}\nBack office: replaced by another session of this number: close the other Velqor or re-link\n";
  ASSERT_GE(o.size(), tail.size());
  EXPECT_EQ(o.substr(o.size() - tail.size()), tail) << o;
}

TEST_F(CtlTest, SendCreatesTheFirstNumberAndSendsAnAbsolutePath) {
  // Too few arguments stop the command before any request, so no profile is created yet.
  EXPECT_EQ(Run({"send", "9876543210"}), 1);
  EXPECT_EQ(err_.str(), "velqor: send needs <phone> <file> [caption]\n");
  EXPECT_EQ(Run({"send", "9876543210", "inv.pdf", "hello"}), 0) << err_.str() << out_.str();
  EXPECT_NE(out_.str().find("created profile P1\n"), std::string::npos);
  // The last request recorded is the send itself, as a successful send asks nothing afterwards.
  std::string sent = bodies_.back();
  EXPECT_EQ(sent.rfind("POST /api/send-file-with-message?wait=30 ", 0), 0u);
  // The full path as a JSON text (a Windows path's backslashes escaped).
  EXPECT_NE(sent.find("\"file_path\":" + nlohmann::json((fs::current_path() / "inv.pdf").string()).dump()),
            std::string::npos)
      << sent;
  EXPECT_NE(sent.find("\"idempotency_key\":\"ctl-"), std::string::npos);
  EXPECT_NE(sent.find("\"voucher_type\":\"sale\""), std::string::npos);
  profiles_ = R"({"profiles":[{"id":"A"},{"id":"B"}]})";
  EXPECT_EQ(Run({"send", "9876543210", "inv.pdf"}), 1);
  EXPECT_EQ(err_.str(), "velqor: several profiles exist; pass the profile id\n");
}

// The service's answer to a file it cannot send names no path: the client adds the
// one it tried and the folders a file may come from, after the answer.
TEST_F(CtlTest, SendOfAWrongFileNamesThePathAndTheAllowedFolders) {
  const std::string tried = (fs::current_path() / "missing.pdf").lexically_normal().string();
  struct Case {
    int status;
    std::string code, message, first;
  };
  for (const Case& c :
       {Case{404, "file_not_found", "Attachment not found!", "no file at "},
        Case{403, "file_denied", "Attachment is not in an allowed folder", "not in an allowed folder: "}}) {
    {
      base::MutexLock g(mu_);
      send_status_ = c.status;
      send_reply_ = R"({"success":false,"code":")" + c.code + R"(","message":")" + c.message + R"("})";
    }
    EXPECT_EQ(Run({"send", "9876543210", "missing.pdf"}), 1);
    EXPECT_EQ(out_.str().rfind("created profile P1\nHTTP " + std::to_string(c.status) + "\n", 0), 0u) << out_.str();
    EXPECT_NE(out_.str().find("\"message\": \"" + c.message + "\""), std::string::npos) << out_.str();
    // The two folders are those that /api/settings answers with, joined by a comma. The path tried
    // is absolute although the argument was relative.
    EXPECT_EQ(err_.str(), "velqor: " + c.first + tried +
                              "\nvelqor: a file to send must lie under /srv/velqor/exports, /home/shop/invoices or a "
                              "folder named by the service's -allow option\n");
  }
  // Other refusals are the service's answer alone.
  {
    base::MutexLock g(mu_);
    send_status_ = 413;
    send_reply_ =
        R"({"success":false,"code":"file_too_large","message":"Attachment is too large to send on WhatsApp"})";
  }
  // file_too_large is not a matter of path or folder, so fileHelp adds nothing to the error
  // stream.
  EXPECT_EQ(Run({"send", "9876543210", "big.pdf"}), 1);
  EXPECT_EQ(err_.str(), "");
}

TEST_F(CtlTest, PairDrawsEachNewCodeAndEndsOnLinkExpiryOrTimeout) {
  profiles_ = R"({"profiles":[{"id":"P1","label":"main","n":1000000}]})";
  // The first answer is "unlinked" without a code and must not end the wait. code-1 comes twice
  // and is drawn once, code-2 replaces it, and "connected" ends the loop at the fifth poll.
  qr_steps_ = {R"({"state":"unlinked","qr":""})", R"({"state":"pairing","qr":"code-1"})",
               R"({"state":"pairing","qr":"code-1"})", R"({"state":"pairing","qr":"code-2"})",
               R"({"state":"connected","qr":""})"};
  EXPECT_EQ(Run({"pair"}), 0);
  std::string o = out_.str();
  EXPECT_NE(o.find("Open WhatsApp > Linked devices > Link a device, then scan the code below.\n"), std::string::npos);
  EXPECT_EQ(o.find(DrawQR("code-1")), o.rfind(DrawQR("code-1")));  // drawn once
  EXPECT_NE(o.find(DrawQR("code-2")), std::string::npos);
  EXPECT_NE(o.find("Linked. [map[id:P1 label:main n:1e+06]]\n"), std::string::npos);

  // The same state after a drawn code means that pairing is over: exit 1 at the second poll.
  qr_steps_ = {R"({"state":"pairing","qr":"code-3"})", R"({"state":"unlinked","qr":""})"};
  EXPECT_EQ(Run({"pair", "P1"}), 1);
  EXPECT_EQ(err_.str(), "velqor: pairing ended without a link (code expired or was rejected); run pair again\n");

  // This one step repeats, so the loop runs until sleep has moved the clock by 180 seconds.
  qr_steps_ = {R"({"state":"pairing","qr":"code-4"})"};
  EXPECT_EQ(Run({"pair", "P1"}), 1);
  EXPECT_EQ(err_.str(), "velqor: timed out waiting for the scan\n");
}

// The half blocks are UTF-8: the console is switched to UTF-8 before the first line and
// given its own code page back after the last, also when the command fails.
TEST_F(CtlTest, TheQRCodeIsDrawnOnAUTF8ConsoleThatIsGivenBackAfterwards) {
  std::vector<std::pair<unsigned, size_t>> pages;  // code page set, output written by then
  unsigned current = 850;
  platform::ConsoleCalls console{[] { return false; }, [](platform::StdStream) { return true; },
                                 [](platform::StdStream, const std::string&, const std::string&) { return false; },
                                 [&](unsigned cp) {
                                   pages.emplace_back(cp, out_.str().size() + err_.str().size());
                                   // Returns the page that was set before, 850 at first, which
                                   // UTF8Output keeps and sets again at the end.
                                   return std::exchange(current, cp);
                                 }};
  io_.console = &console;
  profiles_ = R"({"profiles":[{"id":"P1","label":"main"}]})";
  qr_steps_ = {R"({"state":"pairing","qr":"code-1"})", R"({"state":"unlinked","qr":""})"};
  EXPECT_EQ(Run({"pair"}), 1);
  ASSERT_EQ(pages.size(), 2u);
  // Run has emptied the streams, so 0 means that the switch came before the first character.
  EXPECT_EQ(pages[0], std::make_pair(65001u, size_t{0}));
  // The count equals that of the finished output: nothing was written after the page was given
  // back.
  EXPECT_EQ(pages[1], std::make_pair(850u, out_.str().size() + err_.str().size()));
  EXPECT_NE(out_.str().find(DrawQR("code-1")), std::string::npos);
  EXPECT_EQ(current, 850u);
}

TEST_F(CtlTest, UiPrintsTheLinkAndOpensABrowserUnlessAsked) {
  std::string opened;
  io_.openBrowser = [&](const std::string& url) {
    opened = url;
    // The opener fails on purpose: the link is still printed, with a hint to paste it, and the
    // exit code is 0.
    return base::Status(base::Fail("no browser"));
  };
  EXPECT_EQ(Run({"ui"}), 0);
  EXPECT_EQ(out_.str(),
            "http://127.0.0.1:1/ui/launch?t=x\n(one-time link, valid for 2 minutes)\ncould not open a browser; paste "
            "the link above into one\n");
  EXPECT_EQ(opened, "http://127.0.0.1:1/ui/launch?t=x");
  opened.clear();
  out_.str("");
  EXPECT_EQ(Main({"-registry", "HKCU\\Software\\Velqor", "-no-browser", "ui"}, io_), 0);
  EXPECT_TRUE(opened.empty());
  // Parsing stops at the command word, so here -no-browser is an argument that ui does not look
  // at, and the opener is called.
  EXPECT_EQ(Main({"-registry", "HKCU\\Software\\Velqor", "ui", "-no-browser"}, io_), 0);
  EXPECT_FALSE(opened.empty());
}

// A key after the command word would be ignored and another service reached; the
// client refuses it and says where the option goes, before any connection.
TEST_F(CtlTest, RegistryAfterTheCommandIsRefusedWithWhereItGoes) {
  for (std::vector<std::string> args : {std::vector<std::string>{"status", "-registry", "HKCU\\Software\\Velqor"},
                                        {"ui", "--registry=HKCU\\Software\\Velqor"}}) {
    out_.str("");
    err_.str("");
    EXPECT_EQ(Main(args, io_), 2);
    EXPECT_EQ(
        err_.str().rfind("velqor: the option -registry goes before the command: velqor -registry <key> " + args[0], 0),
        0u)
        << err_.str();
    EXPECT_EQ(out_.str(), "");
  }
  size_t requests = bodies_.size();
  EXPECT_EQ(Run({"status"}), 1);  // the stub answers 409
  EXPECT_EQ(bodies_.size(), requests + 1);
}

TEST(Helpers, Base36AndPlainValues) {
  // Zero needs its own case, as the loop would give an empty text; 35 is the last single digit,
  // and 36 * 36 = 1296 the first number with three.
  EXPECT_EQ(Base36(0), "0");
  EXPECT_EQ(Base36(35), "z");
  EXPECT_EQ(Base36(uint64_t{36} * 36), "100");
  EXPECT_EQ(PlainValue(nlohmann::json::parse(R"([{"b":true,"a":"x","c":123456,"d":0.5}])")),
            "[map[a:x b:true c:123456 d:0.5]]");
  EXPECT_EQ(PlainValue(nullptr), "<nil>");
}

}  // namespace
}  // namespace velqor::app::ctl
