// The drop service over real temporary folder trees, a real app.db, a real support
// log and a fake clock.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/atomicfile.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/pathtext.h"
#include "base/strings.h"
#include "internal/drop/drop.h"
#include "internal/drop/endpoints.h"
#include "internal/drop/internal.h"
#include "internal/platform/drop/drop.h"
#include "internal/platform/folders.h"
#include "internal/queue/queue.h"
#include "internal/store/store.h"
#include "internal/supportlog/supportlog.h"
#include "internal/wa/fake.h"
#include "testing/storetest/storetest.h"
#include "testing/testenv/fulldisk.h"
#include "testing/testenv/testenv.h"
#include "testing/testenv/wait.h"

namespace fs = std::filesystem;
using namespace velqor;
using namespace velqor::drop;
using namespace std::chrono_literals;

namespace {

const base::Context bg = base::Context::Background();

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VELQOR_TESTDATA) + "/" + name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "(missing)";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Whether this system's library makes symbolic links (MinGW's makes none: there the
// platform's own tests make Windows links and reparse points and show they are not
// followed).
bool systemMakesLinks() {
  static const bool ok = [] {
    const fs::path d = fs::temp_directory_path() / ("drop-link-probe-" + std::to_string(testenv::Pid()));
    std::error_code ec;
    fs::create_directories(d, ec);
    fs::create_symlink(d / "target", d / "link", ec);
    const bool made = !ec;
    fs::remove_all(d, ec);
    return made;
  }();
  return ok;
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& de : fs::directory_iterator(dir, ec)) out.push_back(base::PathText(de.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

// One temporary installation: app.db with one linked number, a support log and a
// drop folder, all under a fresh folder; the clock stands still unless moved.
struct Env {
  fs::path root;
  std::shared_ptr<store::DB> db;
  std::shared_ptr<supportlog::Log> trace;
  std::shared_ptr<base::CaptureSink> sink = std::make_shared<base::CaptureSink>();
  std::shared_ptr<Service> svc;
  base::Time t = base::FromUnixMilli(1772359200000);  // 2026-03-01 10:00:00 UTC
  std::function<void()> onSleep;
  store::Profile profile;
  fs::path dir;

  // The drop folder is <root>/<drop_name> (UTF-8).
  explicit Env(const std::string& drop_name = "drop") {
    static int n = 0;
    root = fs::temp_directory_path() / ("drop-test-" + std::to_string(testenv::Pid()) + "-" + std::to_string(n++));
    fs::remove_all(root);
    fs::create_directories(root);
    platform::SetMachineKeyPath((root / "machine.key").string());
    db = *store::Open(bg, (root / "app.db").string());
    profile = *db->CreateProfile(bg, "Main", t);
    EXPECT_TRUE(
        db->SetProfileState(bg, profile.ID, store::StateConnected, "919812345678@s.whatsapp.net", "919812345678", t));
    profile.WAPhone = "919812345678";
    trace = supportlog::Open((root / "support").string());
    trace->Now = [this] { return t; };
    dir = root / base::U8Path(drop_name);
    Config d;
    d.Enabled = true;
    d.Dir = base::PathText(dir);
    d.StableWait = 1ms;
    svc = New(db, d, base::Logger(sink, base::Level::Debug));
    svc->Trace = trace;
    svc->Now = [this] { return t; };
    svc->Sleep = [this](const base::Context&, base::Duration) {
      if (onSleep) onSleep();
    };
  }
  ~Env() {
    platform::SetMachineKeyPath("");
    // Closed first: an open database cannot be deleted on every system.
    svc.reset();
    trace.reset();
    db.reset();
    fs::remove_all(root);
  }
  fs::path in(const std::string& n) const { return dir / "inbox" / base::U8Path(n); }
  std::vector<supportlog::Entry> lines() {
    auto e = trace->Read("", false, "", 10000);
    std::vector<supportlog::Entry> out = e ? *e : std::vector<supportlog::Entry>{};
    std::reverse(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (auto& e : lines()) out.push_back(e.Event);
    return out;
  }
  std::vector<store::Item> items() {
    auto r = db->ListItems(bg, "", "", "", "", 500);
    std::vector<store::Item> out = r ? *r : std::vector<store::Item>{};
    std::reverse(out.begin(), out.end());
    return out;
  }
  std::string result(const std::string& n) { return slurp(dir / "results" / base::U8Path(n + ".result.json")); }
};

std::string resultJSON(const std::string& file, int items, const std::string& message, const std::string& sender,
                       const std::string& status) {
  nlohmann::ordered_json j;
  j["file"] = file;
  j["items"] = items;
  j["message"] = message;
  j["sender"] = sender;
  j["status"] = status;
  j["time"] = "2026-03-01T10:00:00Z";
  return j.dump();
}

const std::string kKey0 = "dd8fefdaeb11363ca1f783b1bdf8721ad12aaaa8c50af1905e4d1040dc7f9db6";
const std::string kKey1 = "0612ad2d74b29911765b37f58892a9e662bada6958c2805b79c991701fb48ca4";
const std::string kKeyOther0 = "eba3c4a52b1a39ad3b5624a05344b3e4fa480633e23dc435cdec56b32301b76d";

}  // namespace

// ---- the corpus: message files through the real service

namespace {

struct CorpusCase {
  std::string label;
  std::string file;  // name in inbox
  std::string bytes;
  std::vector<std::string> attach_before;           // put into inbox before the first pass
  std::function<void(Env&, int pass)> before_pass;  // optional
  std::vector<ScanCounts> passes;
  std::string folder;  // where the message file ends: done, failed or inbox
  std::string result;  // "" when none is expected
  std::vector<std::string> events;
  std::vector<std::string> keys;      // queue keys in order
  std::vector<std::string> captions;  // their captions
};

}  // namespace

TEST(Service, CorpusThroughTheRealService) {
  const std::string caption = "Invoice INV-12 from Café €\nThank you";
  const std::string queued1 = resultJSON("INV-12.json", 1, "1 message(s) queued", "919812345678", "queued");
  const std::vector<std::string> ok_events = {"FOLDER", "FOUND", "READ", "ATTACH", "QUEUED"};
  std::vector<CorpusCase> cases;
  for (const char* f : {"named_utf8.json", "named_utf8_bom.json", "named_utf16le_bom.json", "named_utf16le.json",
                        "named_utf16be_bom.json", "named_utf16be.json", "named_cp1252.json", "numbered_cp1252.json"}) {
    cases.push_back({f,
                     "INV-12.json",
                     fixture(f),
                     {"INV-12.pdf"},
                     nullptr,
                     {{1, 0, 0, 0}},
                     "done",
                     queued1,
                     ok_events,
                     {kKey0},
                     {caption}});
  }
  cases.push_back({"mixed layout",
                   "mixed.json",
                   fixture("mixed.json"),
                   {},
                   nullptr,
                   {{0, 0, 1, 0}},
                   "failed",
                   resultJSON("mixed.json", 0,
                              "The file could not be read: the file mixes Var1..Var10 fields with named fields; use "
                              "one layout",
                              "", "failed"),
                   {"FOLDER", "FOUND", "REJECTED"},
                   {},
                   {}});
  cases.push_back({"invalid JSON, rejected at the third read",
                   "bad.json",
                   fixture("invalid.json"),
                   {},
                   nullptr,
                   {{0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 1, 0}},
                   "failed",
                   resultJSON("bad.json", 0, "The file could not be read: not valid JSON: unexpected end of JSON input",
                              "", "failed"),
                   {"FOLDER", "FOUND", "REJECTED"},
                   {},
                   {}});
  cases.push_back({"attachment arrives after the message",
                   "INV-12.json",
                   fixture("named_utf8.json"),
                   {},
                   [](Env& e, int pass) {
                     if (pass == 1) put(e.in("INV-12.pdf"), "%PDF late");
                     e.t += 10s;
                   },
                   {{0, 0, 0, 1}, {1, 0, 0, 0}},
                   "done",
                   "",
                   {"FOLDER", "FOUND", "READ", "WAITING", "ATTACH", "QUEUED"},
                   {kKey0},
                   {caption}});
  cases.push_back({"file still growing during the stable wait",
                   "INV-12.json",
                   fixture("named_utf8.json"),
                   {"INV-12.pdf"},
                   [](Env& e, int pass) {
                     e.onSleep = nullptr;
                     if (pass == 0) {
                       e.onSleep = [&e] { std::ofstream(e.in("INV-12.json"), std::ios::app) << "  "; };
                     }
                   },
                   {{0, 0, 0, 0}, {1, 0, 0, 0}},
                   "done",
                   "",
                   {"FOLDER", "FOUND", "READ", "ATTACH", "QUEUED"},
                   {kKey0},
                   {caption}});
  cases.push_back({"two recipients and two attachments",
                   "INV-12.json",
                   R"({"recipients":["9876543210","9811111111"],"text":"Bill","attachments":["INV-12.pdf","b.pdf"],)"
                   R"("vouchertype":"Sales","companyguid":"guid-1","key":"k-12"})",
                   {"INV-12.pdf", "b.pdf"},
                   nullptr,
                   {{1, 0, 0, 0}},
                   "done",
                   resultJSON("INV-12.json", 4, "4 message(s) queued", "919812345678", "queued"),
                   {"FOLDER", "FOUND", "READ", "ATTACH", "ATTACH", "QUEUED"},
                   {kKey0, kKey1, kKeyOther0, ""},
                   {"Bill", "", "Bill", ""}});

  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    Env e;
    fs::create_directories(e.dir / "inbox");
    for (auto& a : c.attach_before) put(e.in(a), "%PDF " + a);
    put(e.in(c.file), c.bytes);
    for (size_t p = 0; p < c.passes.size(); p++) {
      if (c.before_pass) c.before_pass(e, static_cast<int>(p));
      EXPECT_EQ(e.svc->Scan(bg), c.passes[p]) << "pass " << p;
      if (p + 1 < c.passes.size()) {
        EXPECT_TRUE(fs::exists(e.in(c.file))) << "between passes the file waits in inbox";
        EXPECT_EQ(e.result(c.file), "(missing)");
      }
    }
    EXPECT_TRUE(fs::exists(e.dir / c.folder / c.file)) << c.folder;
    EXPECT_TRUE(names(e.dir / "processing").empty());
    if (!c.result.empty()) {
      std::string got = e.result(c.file);
      EXPECT_EQ(got, c.result);
      EXPECT_NE(got.back(), '\n');
    }
    auto dropFiles = *e.db->ListDropFiles(bg, 10);
    ASSERT_EQ(dropFiles.size(), 1u);
    EXPECT_EQ(dropFiles[0].Name, c.file);
    EXPECT_EQ(dropFiles[0].Status, c.folder == "done" ? "queued" : "failed");
    if (c.folder == "failed") {
      EXPECT_EQ(slurp(e.dir / "failed" / (c.file + ".error.txt")), dropFiles[0].Message + "\r\n");
      EXPECT_EQ(dropFiles[0].ProfileID, "");
    } else {
      EXPECT_EQ(dropFiles[0].ProfileID, e.profile.ID);
      EXPECT_EQ(dropFiles[0].Company,
                c.file == "INV-12.json" && c.label.find("two") == std::string::npos ? "Café Traders" : "guid-1");
      // The attachments went to done and left inbox.
      for (auto& a : c.attach_before) {
        EXPECT_TRUE(fs::exists(e.dir / "done" / a)) << a;
        EXPECT_FALSE(fs::exists(e.in(a))) << a;
      }
    }
    EXPECT_EQ(e.events(), c.events);
    auto items = e.items();
    ASSERT_EQ(items.size(), c.keys.size());
    for (size_t i = 0; i < items.size(); i++) {
      if (!c.keys[i].empty()) {
        EXPECT_EQ(items[i].IdemKey, c.keys[i]) << i;
      }
      EXPECT_EQ(items[i].CaptionRaw, c.captions[i]) << i;
      EXPECT_EQ(items[i].Source, "drop");
      EXPECT_EQ(items[i].SourceRef, c.file);
      EXPECT_EQ(items[i].ProfileID, e.profile.ID);
      EXPECT_TRUE(items[i].Auto);
      EXPECT_EQ(items[i].VoucherType, "sales");
      EXPECT_EQ(fs::path(items[i].FilePath).parent_path(), fs::canonical(e.dir / "done"));
      EXPECT_EQ(e.trace->RefOf(items[i].ID), "F0001");
    }
    // Status files follow every usable pass.
    EXPECT_EQ(slurp(e.dir / "status" / "senders.txt"), "919812345678|connected|Main\r\n");
    EXPECT_TRUE(fs::exists(e.dir / "status" / "919812345678.ok"));
  }
}

TEST(Service, TraceLineTexts) {
  Env e;
  put(e.in("INV-12.pdf"), std::string(1500, 'x'));
  put(e.in("INV-12.json"), fixture("named_utf8.json"));
  e.svc->Scan(bg);
  auto l = e.lines();
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0].Text, e.dir.string() + ": inbox, processing, done, failed, results, status: OK");
  EXPECT_EQ(l[1].Text, "INV-12.json (" + std::to_string(fixture("named_utf8.json").size()) + " bytes)");
  EXPECT_EQ(l[2].Text,
            "company \"Café Traders\" | from (only number) | to *****43210 | text 36 characters | attachments 1 | "
            "send again: N");
  // inbox\INV-12.pdf on Windows, inbox/INV-12.pdf here.
  EXPECT_EQ(l[3].Text, std::string("INV-12.pdf -> inbox") + static_cast<char>(fs::path::preferred_separator) +
                           "INV-12.pdf (2 KB)");
  EXPECT_EQ(l[4].Text, "INV-12.json: 1 message(s) queued | moved to done");
  EXPECT_EQ(l[4].Ref, "F0001");
  auto r = *e.db->ListDropFiles(bg, 1);
  EXPECT_EQ(r[0].Sender, "919812345678");
}

// ---- rejections: every one ends in failed with its error file

TEST(Service, RejectionsEndInFailedWithTheirReason) {
  struct R {
    std::string body;
    std::string message;
    std::string sender;
    std::string code;
  };
  std::vector<R> cases = {
      {R"({"recipients":["9876543210","12"],"text":"x"})", "Invalid contact number: 12", "", "E02"},
      {R"({"recipients":[],"text":"x"})", "No contact number to send to", "", "E02"},
      {R"({"recipients":["9876543210"]})", "Nothing to send: the file has no message text and no attachment", "",
       "E05"},
      {R"({"sender":"12","recipients":["9876543210"],"text":"x"})",
       "The sender number 12 is not a valid WhatsApp number", "", "E06"},
      {R"({"sender":"9800000000","recipients":["9876543210"],"text":"x"})",
       "No WhatsApp number 919800000000 is set up in Velqor. Link it in the Velqor dashboard on the server PC "
       "first, then send again.",
       "919800000000", "E06"},
      {R"({"recipients":["9876543210"],"text":"x","attachments":["setup.exe"]})",
       "Attachment type is not allowed: setup.exe", "919812345678", "E04"},
      {R"({"recipients":["9876543210"],"text":"x","attachments":["big.pdf"]})",
       "Attachment is too large to send on WhatsApp: big.pdf", "919812345678", "E04"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    Env e;
    e.svc->Defaults.MaxFileBytes = 10;
    put(e.in("setup.exe"), "MZ");
    put(e.in("big.pdf"), std::string(11, 'x'));
    put(e.in("A.json"), c.body);
    EXPECT_EQ(e.svc->Scan(bg), (ScanCounts{0, 0, 1, 0}));
    EXPECT_EQ(e.result("A.json"), resultJSON("A.json", 0, c.message, c.sender, "failed"));
    EXPECT_EQ(slurp(e.dir / "failed" / "A.json.error.txt"), c.message + "\r\n");
    EXPECT_TRUE(e.items().empty());
    auto l = e.lines();
    EXPECT_EQ(l.back().Event, "REJECTED");
    // The support log masks long numbers itself.
    std::string shown = c.message;
    if (auto k = shown.find("919800000000"); k != std::string::npos) shown.replace(k, 12, "*******00000");
    EXPECT_EQ(l.back().Text, c.code + ": A.json: " + shown + " | moved to failed");
  }
}

// A call that would wait on a pipe for good: after a few seconds the test opens the
// other end of every pipe in the drop folder itself, so a failure shows as a
// failure, not as a hang.
bool finishesSoon(Env& e, const std::function<void()>& fn) {
  std::promise<void> done;
  auto fut = done.get_future();
  std::thread th([&] {
    fn();
    done.set_value();
  });
  const bool in_time = fut.wait_for(testenv::kWait) == std::future_status::ready;
  bool ok = in_time;
  while (!ok) {
    for (const char* f : {"inbox", "processing", "failed", "done"}) {
      std::error_code ec;
      for (auto& de : fs::directory_iterator(e.dir / f, ec)) {
#ifndef _WIN32
        if (de.is_fifo()) {
          int fd = ::open(de.path().c_str(), O_RDWR | O_NONBLOCK);
          if (fd >= 0) ::close(fd);
        }
#else
        (void)de;
#endif
      }
    }
    ok = fut.wait_for(100ms) == std::future_status::ready;
  }
  th.join();
  return in_time;
}

TEST(Service, OnlyPlainMessageFilesAreReadAndTheNextFileStillGoes) {
  const std::string not_plain = "The file could not be read: it is not a plain file (a link, pipe or device)";
  const std::string too_large = "The file could not be read: the message file is larger than 256 KB";
  const std::string good = R"({"recipients":["9876543210"],"text":"x","attachments":["next.pdf"]})";
  struct C {
    std::string label;
    std::function<void(Env&)> make;  // puts x.json where the case says
    std::string message;
  };
  std::vector<C> cases = {
      {"a sparse file of 1.5 GiB",
       [](Env& e) {
         put(e.in("x.json"), "{");
         fs::resize_file(e.in("x.json"), 1536ull << 20);
       },
       too_large},
  };
  if (systemMakesLinks()) {
    cases.push_back({"a link to a message file outside the drop folder",
                     [&](Env& e) {
                       put(e.root / "outside.json", R"({"recipients":["9811111111"],"text":"not from the add-on"})");
                       fs::create_symlink(e.root / "outside.json", e.in("x.json"));
                     },
                     not_plain});
  }
#ifndef _WIN32
  // Windows has no named pipes or devices in a folder a program can list.
  cases.push_back({"a pipe in inbox", [](Env& e) { ASSERT_EQ(::mkfifo(e.in("x.json").c_str(), 0600), 0); }, not_plain});
  cases.push_back({"a pipe left in processing by an interrupted pass",
                   [](Env& e) {
                     ASSERT_EQ(::mkfifo((e.dir / "processing" / "x.json").c_str(), 0600), 0);
                     ASSERT_TRUE(e.svc->Recover(e.svc->Defaults));
                   },
                   not_plain});
  cases.push_back(
      {"a link to an endless device", [](Env& e) { fs::create_symlink("/dev/zero", e.in("x.json")); }, not_plain});
#endif
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    Env e;
    ASSERT_FALSE(ensureDirs(e.dir.string()));
    // The good file is older, so it goes first and its release reads inbox while x.json
    // still lies there.
    put(e.in("next.pdf"), "%PDF");
    put(e.in("next.json"), good);
    fs::last_write_time(e.in("next.json"), fs::file_time_type::clock::now() - 24h * 365 * 20);
    c.make(e);
    auto outside_time =
        fs::exists(e.root / "outside.json") ? fs::last_write_time(e.root / "outside.json") : fs::file_time_type{};
    ScanCounts got;
    EXPECT_TRUE(finishesSoon(e, [&] { got = e.svc->Scan(bg); })) << "the pass hung";
    EXPECT_EQ(got, (ScanCounts{1, 0, 1, 0}));
    EXPECT_EQ(e.result("x.json"), resultJSON("x.json", 0, c.message, "", "failed"));
    EXPECT_EQ(slurp(e.dir / "failed" / "x.json.error.txt"), c.message + "\r\n");
    EXPECT_TRUE(fs::exists(fs::symlink_status(e.dir / "failed" / "x.json")));
    EXPECT_TRUE(names(e.dir / "processing").empty());
    EXPECT_EQ(e.result("next.json"), resultJSON("next.json", 1, "1 message(s) queued", "919812345678", "queued"));
    auto items = e.items();
    EXPECT_EQ(items.size(), 1u);
    for (auto& it : items) EXPECT_EQ(it.SourceRef, "next.json");
    EXPECT_EQ(e.lines().back().Text.substr(0, 4), "E01:") << e.lines().back().Text;
    if (fs::exists(e.root / "outside.json")) {
      // Never read, and its times untouched by the move into failed.
      EXPECT_EQ(fs::last_write_time(e.root / "outside.json"), outside_time);
    }
  }
}

// The result file's name adds ".result.json" (written through ".tmp") to the
// message file's name, within the file system's 255 per name.
TEST(Service, ANameWithNoRoomForItsResultIsRefusedBeforeSending) {
  const std::string body = R"({"recipients":["9876543210"],"text":"x"})";
  const std::string refusal = "The file name is too long: at most 239 characters leave room for its result file";
  struct C {
    size_t length;  // of the whole name
    bool sent;
  } cases[] = {{239, true}, {240, false}, {245, false}, {255, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.length);
    Env e;
    const std::string name = std::string(c.length - 5, 'a') + ".json";
    // The same file twice: the second copy lands beside the first under a stamped
    // name, which must fit too.
    for (int round = 0; round < 2; round++) {
      put(e.in(name), body);
      put(e.in("next.json"), R"({"recipients":["9811111111"],"text":"y","key":"k)" + std::to_string(round) + "\"}");
      fs::last_write_time(e.in("next.json"), fs::file_time_type::clock::now() + 1h);
      ScanCounts want = c.sent ? ScanCounts{round == 0 ? 2 : 1, round, 0, 0} : ScanCounts{1, 0, 1, 0};
      EXPECT_EQ(e.svc->Scan(bg), want) << "round " << round;
      EXPECT_TRUE(names(e.dir / "processing").empty());
      EXPECT_TRUE(names(e.dir / "inbox").empty());
    }
    const fs::path folder = e.dir / (c.sent ? "done" : "failed");
    EXPECT_TRUE(fs::exists(folder / name));
    auto kept = names(folder);
    size_t copies = 0;
    for (auto& n : kept) {
      EXPECT_LE(n.size(), 255u);
      if (n.starts_with("aaa") && n.ends_with(".json")) copies++;
    }
    EXPECT_EQ(copies, 2u);
    auto items = e.items();
    EXPECT_EQ(items.size(), c.sent ? 3u : 2u);
    EXPECT_EQ(std::count_if(items.begin(), items.end(), [&](const store::Item& it) { return it.SourceRef == name; }),
              c.sent ? 1 : 0);
    if (c.sent) {
      EXPECT_EQ(e.result(name), resultJSON(name, 0, "Queued earlier, not sent yet; nothing new was queued",
                                           "919812345678", "duplicate"));
      continue;
    }
    int records = 0;
    auto records_list = *e.db->ListDropFiles(bg, 10);
    for (auto& f : records_list) {
      if (f.Name != name) continue;
      records++;
      EXPECT_EQ(f.Status, "failed");
      EXPECT_EQ(f.Message, refusal);
    }
    EXPECT_EQ(records, 2);
    bool rejected = false;
    std::string logged = "E01: ";
    logged += name;
    logged += ": ";
    logged += refusal;
    for (auto& l : e.lines()) rejected |= l.Event == "REJECTED" && l.Text.starts_with(logged);
    EXPECT_TRUE(rejected);
    // Where the error file's name fits beside the file, it is there.
    if (c.length + 14 <= 255) {
      EXPECT_EQ(slurp(folder / (name + ".error.txt")), refusal + "\r\n");
    }
  }
}

// Hindi names everywhere, as TallyPrime users have them: a drop folder, a message
// file and its attachment named by the Tally PC's path. The file is read, the
// attachment found in inbox and copied to done, the row points at the copy, and the
// result is written under the file's own name.
TEST(Service, NonASCIINamesAreReadFoundAndAnswered) {
  const std::string drop = "\xE0\xA4\xA1\xE0\xA5\x8D\xE0\xA4\xB0\xE0\xA5\x89\xE0\xA4\xAA";  // "ड्रॉप"
  const std::string bill = "\xE0\xA4\xAC\xE0\xA4\xBF\xE0\xA4\xB2";                          // "बिल"
  Env e(drop);
  put(e.in(bill + ".pdf"), "%PDF-1.4");
  put(e.in(bill + "-1.json"),
      R"({"recipients":["9876543210"],"text":"x","attachments":["C:\\TallyPrime\\Exports\\)" + bill + R"(.pdf"]})");
  EXPECT_EQ(e.svc->Scan(bg), (ScanCounts{1, 0, 0, 0})) << e.result(bill + "-1.json");
  EXPECT_EQ(e.result(bill + "-1.json"),
            resultJSON(bill + "-1.json", 1, "1 message(s) queued", "919812345678", "queued"));
  EXPECT_EQ(names(e.dir / "inbox"), std::vector<std::string>{});
  EXPECT_EQ(slurp(e.dir / "done" / base::U8Path(bill + "-1.json")).substr(0, 1), "{");
  auto items = e.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(slurp(base::U8Path(items[0].FilePath)), "%PDF-1.4");
  EXPECT_EQ(base::PathText(base::U8Path(items[0].FilePath).filename()), bill + ".pdf");
  EXPECT_NE(items[0].FilePath.find(drop), std::string::npos) << items[0].FilePath;
}

TEST(Service, MissingAttachmentIsRejectedAfterTheWaitAndCopiedAttachmentsGoToFailed) {
  Env e;
  put(e.in("a.pdf"), "A");
  put(e.in("M.json"), R"({"recipients":["9876543210"],"text":"x","attachments":["a.pdf","b.pdf"]})");
  EXPECT_EQ(e.svc->Scan(bg), (ScanCounts{0, 0, 0, 1}));
  e.t += 60s;
  EXPECT_EQ(e.svc->Scan(bg), (ScanCounts{0, 0, 0, 1}));
  EXPECT_EQ(e.svc->Status(bg).Waiting, 1);
  e.t += 61s;
  EXPECT_EQ(e.svc->Scan(bg), (ScanCounts{0, 0, 1, 0}));
  EXPECT_EQ(slurp(e.dir / "failed" / "M.json.error.txt"), "Attachment not found: b.pdf\r\n");
  EXPECT_EQ(slurp(e.dir / "failed" / "a.pdf"), "A");
  EXPECT_FALSE(fs::exists(e.in("a.pdf")));
  // READ and WAITING once; ATTACH of the first attachment at every pass.
  auto ev = e.events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "READ"), 1);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "WAITING"), 1);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "ATTACH"), 3);
  auto l = e.lines();
  auto w = std::find_if(l.begin(), l.end(), [](auto& x) { return x.Event == "WAITING"; });
  EXPECT_EQ(w->Text, "M.json: attachment b.pdf is not in inbox yet; waiting up to 2m0s");
  EXPECT_EQ(e.svc->Status(bg).Waiting, 0);
}

// ---- duplicates, forced resends and queue failures

TEST(Service, DuplicatesAndForcedResends) {
  Env e;
  const std::string body = R"({"recipients":["9876543210"],"text":"Hello","key":"k1"})";
  const std::string forced = R"({"recipients":["9876543210"],"text":"Hello","key":"k1","force":true})";
  put(e.in("A.json"), body);
  EXPECT_EQ(e.svc->Scan(bg), (ScanCounts{1, 0, 0, 0}));

  // Same file again while the first copy is still in done: a stamped name. The row
  // is still waiting, and the answer says so.
  put(e.in("A.json"), body);
  EXPECT_EQ(e.svc->Scan(bg), (ScanCounts{0, 1, 0, 0}));
  EXPECT_EQ(e.result("A.json"), resultJSON("A.json", 0, "Queued earlier, not sent yet; nothing new was queued",
                                           "919812345678", "duplicate"));
  EXPECT_EQ(names(e.dir / "done"), (std::vector<std::string>{"A.json", "A_" + stamp(e.t) + ".json"}));

  // A third time with the same stamp: a counter, never a replacement.
  put(e.in("A.json"), body);
  EXPECT_EQ(e.svc->Scan(bg), (ScanCounts{0, 1, 0, 0}));
  EXPECT_EQ(names(e.dir / "done").size(), 3u);

  // Forced while the first is still queued: a duplicate.
  put(e.in("A.json"), forced);
  EXPECT_EQ(e.svc->Scan(bg), (ScanCounts{0, 1, 0, 0}));

  // Forced after it was sent: a resend.
  auto claimed = *e.db->ClaimDue(bg, e.profile.ID, e.t);
  ASSERT_TRUE(claimed);
  ASSERT_TRUE(e.db->Complete(bg, claimed->ID, "Hello", "wamid", e.t));
  put(e.in("A.json"), forced);
  EXPECT_EQ(e.svc->Scan(bg), (ScanCounts{1, 0, 0, 0}));
  auto items = e.items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].ResendOf, items[0].ID);
  EXPECT_TRUE(items[1].IdemKey.starts_with(items[0].IdemKey + "|resend|"));
  EXPECT_FALSE(items[1].Auto);

  // A resend whose queue write fails is an E11 and the file waits in inbox; it is
  // never counted as "already sent".
  ASSERT_TRUE(
      e.db->SQL().Exec("CREATE TRIGGER no_resend BEFORE INSERT ON queue WHEN NEW.resend_of IS NOT NULL "
                       "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"));
  ASSERT_TRUE(e.db->Complete(bg, items[1].ID, "Hello", "wamid2", e.t));
  put(e.in("A.json"), forced);
  EXPECT_EQ(e.svc->Scan(bg), (ScanCounts{0, 0, 0, 0}));
  EXPECT_TRUE(fs::exists(e.in("A.json")));
  auto l = e.lines();
  EXPECT_EQ(l.back().Event, "ERROR");
  EXPECT_EQ(l.back().Text, "E11: A.json: the message cannot be queued: disk I/O error");
  ASSERT_TRUE(e.db->SQL().Exec("DROP TRIGGER no_resend"));
  EXPECT_EQ(e.svc->Scan(bg), (ScanCounts{1, 0, 0, 0}));
}

// A forced repeat of the file, whatever became of its first rows, and then the number
// linked again: every recipient gets one message, as through the API. A held row is
// replaced by its resend, never sent beside it.
TEST(Service, AForcedRepeatSendsEachRecipientOnce) {
  for (const std::string& earlier : storetest::EarlierStatuses()) {
    SCOPED_TRACE(earlier);
    Env e;
    const std::string body = R"({"recipients":["9876543210","9811111111"],"text":"Hello","key":"k1")";
    put(e.in("A.json"), body + "}");
    ASSERT_EQ(e.svc->Scan(bg), (ScanCounts{1, 0, 0, 0}));
    storetest::MoveDueRowsTo(*e.db, e.profile.ID, earlier, e.t);
    const bool waiting = earlier == store::StatusQueued || earlier == store::StatusScheduled;
    put(e.in("A.json"), body + R"(,"force":true})");
    EXPECT_EQ(e.svc->Scan(bg), waiting ? (ScanCounts{0, 1, 0, 0}) : (ScanCounts{1, 0, 0, 0}));
    EXPECT_EQ(e.result("A.json"), waiting
                                      ? resultJSON("A.json", 0, "Queued earlier, not sent yet; nothing new was queued",
                                                   "919812345678", "duplicate")
                                      : resultJSON("A.json", 2, "2 message(s) queued", "919812345678", "queued"));
    auto sent = storetest::SendAfterLink(*e.db, e.profile.ID, e.t);
    EXPECT_EQ(sent, (std::map<std::string, int>{{"919811111111", 1}, {"919876543210", 1}}));
  }
}

// The drop files of one invoice to two customers, as the add-on writes them again
// (plain or forced), with the dashboard's "send again" on the first rows, the
// number's worker over a fake WhatsApp holding, failing or sending in between, and the
// number linked at the end: each customer gets one message per send meant.
TEST(Service, ForcedRepeatsOfAFileSendOncePerSendMeant) {
  enum class Step { Drop, Force, Dashboard, Work, Fail, Link, Unlink };
  using S = Step;
  struct Case {
    std::string name;
    std::vector<Step> steps;
    int each;
  };
  const std::vector<Case> cases = {
      {"held, forced once", {S::Drop, S::Work, S::Force, S::Work}, 1},
      {"held, forced twice", {S::Drop, S::Work, S::Force, S::Work, S::Force, S::Work}, 1},
      {"held, forced three times", {S::Drop, S::Work, S::Force, S::Work, S::Force, S::Work, S::Force, S::Work}, 1},
      {"held, forced three times at once", {S::Drop, S::Work, S::Force, S::Force, S::Force}, 1},
      {"waiting, forced three times", {S::Drop, S::Force, S::Force, S::Force}, 1},
      {"held, forced, sent again from the dashboard, forced",
       {S::Drop, S::Work, S::Force, S::Work, S::Dashboard, S::Work, S::Force, S::Dashboard},
       1},
      {"failed, forced three times", {S::Drop, S::Fail, S::Force, S::Work, S::Force, S::Work, S::Force}, 1},
      {"failed, forced, sent again from the dashboard",
       {S::Drop, S::Fail, S::Force, S::Dashboard, S::Work, S::Force},
       1},
      {"held, forced, linked, forced twice", {S::Drop, S::Work, S::Force, S::Link, S::Force, S::Force, S::Work}, 2},
      {"sent, forced while the copy waits", {S::Link, S::Drop, S::Work, S::Force, S::Force, S::Dashboard, S::Work}, 2},
      {"sent, logged out, forced three times",
       {S::Link, S::Drop, S::Work, S::Unlink, S::Force, S::Work, S::Force, S::Work, S::Force, S::Work},
       2},
      {"sent, each copy sent before the next force",
       {S::Link, S::Drop, S::Work, S::Force, S::Work, S::Dashboard, S::Work, S::Force, S::Work},
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    auto fake = wa::NewFake();
    fake->SetUnlinked(e.profile.ID, true);
    queue::Options qo;
    qo.Now = [&e] { return e.t; };
    auto worker = queue::New(e.db, fake, base::Logger(std::make_shared<base::CaptureSink>(), base::Level::Debug), qo);
    auto work = [&] {
      for (int i = 0; i < 100; ++i) {
        auto more = worker->ProcessOne(bg, e.profile.ID);
        ASSERT_TRUE(more) << more.error().What();
        if (!*more) return;
      }
      FAIL() << "the worker never ran out of rows";
    };
    const std::string body = R"({"recipients":["9876543210","9811111111"],"text":"Invoice 7","key":"inv-7")";
    std::vector<std::string> first_rows;
    for (Step step : c.steps) {
      e.t += 1s;
      switch (step) {
        case S::Drop:
        case S::Force: {
          put(e.in("INV-7.json"), body + (step == S::Force ? R"(,"force":true})" : "}"));
          ScanCounts got = e.svc->Scan(bg);
          EXPECT_EQ(got.Queued + got.Duplicate, 1);
          if (first_rows.empty()) {
            for (const auto& it : e.items()) first_rows.push_back(it.ID);
          }
          break;
        }
        case S::Dashboard:
          for (const auto& id : first_rows) {
            auto r = e.db->Resend(bg, id, e.t);
            EXPECT_TRUE(r || r.error().Is(store::ErrInProgress)) << r.error().What();
          }
          break;
        case S::Work:
          work();
          break;
        case S::Fail:
          for (;;) {
            auto claimed = e.db->ClaimDue(bg, e.profile.ID, e.t);
            ASSERT_TRUE(claimed);
            if (!*claimed) break;
            ASSERT_TRUE(e.db->Fail(bg, (*claimed)->ID, "the message was refused", true, e.t, e.t));
          }
          break;
        case S::Link:
          fake->SetUnlinked(e.profile.ID, false);
          ASSERT_TRUE(e.db->ReleaseBlocked(bg, e.profile.ID, e.t));
          work();
          break;
        case S::Unlink:
          fake->SetUnlinked(e.profile.ID, true);
          break;
      }
      // Per customer, only the newest row may still go out.
      auto stats = *e.db->Stats(bg);
      EXPECT_LE(stats["queued"] + stats["scheduled"] + stats["sending"] + stats["blocked"], 2);
    }
    fake->SetUnlinked(e.profile.ID, false);
    ASSERT_TRUE(e.db->ReleaseBlocked(bg, e.profile.ID, e.t));
    work();
    std::map<std::string, int> got;
    for (const auto& m : fake->SentBy(e.profile.ID)) got[m.Number]++;
    EXPECT_EQ(got, (std::map<std::string, int>{{"919811111111", c.each}, {"919876543210", c.each}}));
  }
}

// A forced file over held rows whose first force is held too: the copy is replaced,
// and the result and the trace say so; a plain repeat then tells the copy's state.
TEST(Service, ASecondForcedFileReplacesTheHeldCopy) {
  Env e;
  const std::string body = R"({"recipients":["9876543210"],"text":"Hello","key":"k1")";
  put(e.in("A.json"), body + "}");
  ASSERT_EQ(e.svc->Scan(bg), (ScanCounts{1, 0, 0, 0}));
  storetest::MoveDueRowsTo(*e.db, e.profile.ID, store::StatusBlocked, e.t);
  for (int force = 0; force < 2; ++force) {
    e.t += 1s;
    put(e.in("A.json"), body + R"(,"force":true})");
    EXPECT_EQ(e.svc->Scan(bg), (ScanCounts{1, 0, 0, 0}));
    auto res = nlohmann::json::parse(e.result("A.json"));
    EXPECT_EQ(res["message"], "1 message(s) queued");
    EXPECT_EQ(res["items"], 1);
    storetest::MoveDueRowsTo(*e.db, e.profile.ID, store::StatusBlocked, e.t);
  }
  auto items = e.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Status, "cancelled");
  EXPECT_EQ(items[0].LastError, "replaced by resend " + items[1].ID);
  EXPECT_EQ(items[1].Status, "cancelled");
  EXPECT_EQ(items[1].LastError, "replaced by resend " + items[2].ID);
  EXPECT_EQ(items[2].ResendOf, items[1].ID);
  EXPECT_EQ(items[2].Status, "blocked");
  EXPECT_TRUE(items[2].IdemKey.starts_with(items[0].IdemKey + "|resend|"));
  e.t += 1s;
  put(e.in("A.json"), body + "}");
  EXPECT_EQ(e.svc->Scan(bg), (ScanCounts{0, 1, 0, 0}));
  auto res = nlohmann::json::parse(e.result("A.json"));
  EXPECT_EQ(res["message"],
            "Held earlier (WhatsApp is not linked for this profile): it will be sent when the number is linked "
            "again; nothing new was queued");
  EXPECT_EQ(res["status"], "duplicate");
  EXPECT_EQ(storetest::SendAfterLink(*e.db, e.profile.ID, e.t), (std::map<std::string, int>{{"919876543210", 1}}));
}

// A duplicate says what became of the row it repeats; only a sent row is "sent".
TEST(Service, ADuplicateTellsTheEarlierRowsRealState) {
  struct Case {
    std::function<void(store::DB&, const store::Item&, base::Time)> change;
    std::string text;
  };
  std::vector<Case> cases = {
      {[](store::DB&, const store::Item&, base::Time) {}, "Queued earlier, not sent yet"},
      {[](store::DB& db, const store::Item& it, base::Time t) { ASSERT_TRUE(db.Cancel(bg, it.ID, t)); },
       "Cancelled earlier"},
      {[](store::DB& db, const store::Item& it, base::Time t) {
         ASSERT_TRUE(
             db.SQL().Exec("UPDATE queue SET status = 'failed_final', last_error = 'number is not on WhatsApp'"));
       },
       "Failed earlier: number is not on WhatsApp"},
      // Held, the number not linked: on its way once it is, so no force is needed.
      {[](store::DB& db, const store::Item& it, base::Time t) {
         auto c = *db.ClaimDue(bg, it.ProfileID, t);
         ASSERT_TRUE(c);
         ASSERT_TRUE(db.Block(bg, c->ID, "WhatsApp is not linked for this profile", t));
       },
       "Held earlier (WhatsApp is not linked for this profile): it will be sent when the number is linked again"},
      {[](store::DB& db, const store::Item& it, base::Time t) {
         auto c = *db.ClaimDue(bg, it.ProfileID, t);
         ASSERT_TRUE(c);
         ASSERT_TRUE(db.Complete(bg, c->ID, "Hello", "wamid", t));
       },
       "Already sent earlier"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    Env e;
    const std::string body = R"({"recipients":["9876543210"],"text":"Hello","key":"k1"})";
    put(e.in("A.json"), body);
    ASSERT_EQ(e.svc->Scan(bg), (ScanCounts{1, 0, 0, 0}));
    tc.change(*e.db, e.items().at(0), e.t);
    put(e.in("A.json"), body);
    EXPECT_EQ(e.svc->Scan(bg), (ScanCounts{0, 1, 0, 0}));
    EXPECT_EQ(e.result("A.json"),
              resultJSON("A.json", 0, tc.text + "; nothing new was queued", "919812345678", "duplicate"));
  }
}

TEST(Service, ARejectedNameStartsAfresh) {
  Env e;
  for (int i = 0; i < 3; i++) {
    put(e.in("bad.json"), "{");
    e.svc->Scan(bg);
  }
  ASSERT_TRUE(fs::exists(e.dir / "failed" / "bad.json"));
  put(e.in("bad.json"), "{");
  EXPECT_EQ(e.svc->Scan(bg), (ScanCounts{0, 0, 0, 1}));
}

TEST(Service, AFolderThatIsNotAFullPathIsNeverCreated) {
  Env e;
  std::vector<std::string> dirs = {"", "relative", "C:VelqorDrop", "\\VelqorDrop"};
  // A drive letter names a full path only where the system has drives.
  if (!fs::path("C:\\VelqorDrop").has_root_name()) dirs.push_back("C:\\VelqorDrop");
  for (const std::string& d : dirs) {
    e.svc->Defaults.Dir = d;
    EXPECT_EQ(e.svc->Scan(bg), ScanCounts{});
    EXPECT_TRUE(e.svc->last().Err.starts_with("cannot use the drop folder: ")) << d;
  }
  EXPECT_FALSE(fs::exists("inbox"));
  EXPECT_FALSE(fs::exists("relative"));
  EXPECT_FALSE(fs::exists("C:VelqorDrop"));
}

TEST(Service, TwoRecipientsOneAlreadySent) {
  Env e;
  put(e.in("A.json"), R"({"recipients":["9876543210"],"text":"Hello","key":"k1"})");
  e.svc->Scan(bg);
  put(e.in("A.json"), R"({"recipients":"9876543210,9811111111","text":"Hello","key":"k1"})");
  EXPECT_EQ(e.svc->Scan(bg), (ScanCounts{1, 0, 0, 0}));
  EXPECT_EQ(e.result("A.json"),
            resultJSON("A.json", 1, "1 message(s) queued, 1 already sent earlier", "919812345678", "queued"));
}

// A full disk (app.db at its page limit here) keeps the file in inbox, and the
// scan's answer for the dashboard says what is wrong; with room again it is queued.
TEST(Service, AFullDiskKeepsTheFileAndSaysSo) {
  Env e;
  auto pages = e.db->SQL().QueryRow("PRAGMA page_count");
  ASSERT_TRUE(pages && *pages);
  ASSERT_TRUE(e.db->SQL().ExecScript("PRAGMA max_page_count = " + std::to_string((*pages)->Int(0)) + ";"));
  put(e.in("A.json"), R"({"recipients":["9876543210"],"text":")" + std::string(200000, 'x') + R"(","key":"k1"})");
  EXPECT_EQ(e.svc->Scan(bg), (ScanCounts{0, 0, 0, 0}));
  EXPECT_TRUE(fs::exists(e.in("A.json")));
  EXPECT_EQ(e.svc->Status(bg).LastError, "the disk holding the data folder is full: free space on it");
  EXPECT_TRUE(e.items().empty());

  ASSERT_TRUE(e.db->SQL().ExecScript("PRAGMA max_page_count = 1073741823;"));
  EXPECT_EQ(e.svc->Scan(bg), (ScanCounts{1, 0, 0, 0}));
  EXPECT_EQ(e.svc->Status(bg).LastError, "");
  EXPECT_EQ(e.items().size(), 1u);
}

// The same for the attachment's copy into done on a full disk: the file waits in
// inbox, and the answer is the full disk with what to do, not a failed copy. The disk
// named is the drop folder's, the one that is full (app.db's has room), at each scan
// while it stays full; with room again the file is queued and the answer clears.
TEST(Service, AnAttachmentCopyOntoAFullDiskSaysSo) {
  const fs::path full = fs::temp_directory_path() / ("drop-fulldisk-" + std::to_string(testenv::Pid()));
  fs::create_directories(full);
  auto code = testenv::OnFullDisk(base::PathText(full), [&] {
    int failed = 0;
    {
      Env e;
      fs::create_directories(e.dir);
      fs::create_directory_symlink(full, e.dir / "done");  // done is on the full disk
      put(e.in("INV-1.pdf"), std::string(64 << 10, 'x'));
      put(e.in("A.json"), R"({"recipients":["9876543210"],"text":"Invoice","attachments":["INV-1.pdf"],"key":"k1"})");
      for (int scan = 0; scan < 2 && !failed; ++scan) {
        const ScanCounts counts = e.svc->Scan(bg);
        const std::string said = e.svc->Status(bg).LastError;
        if (counts != ScanCounts{} || !fs::exists(e.in("A.json")) || !e.items().empty()) failed = 1;
        if (said != "the disk holding the drop folder is full: free space on it") {
          std::fprintf(stderr, "the scan said: %s\n", said.c_str());
          failed = 2;
        }
      }
      fs::remove(e.dir / "done");
      if (!failed) {
        const ScanCounts counts = e.svc->Scan(bg);
        if (counts != (ScanCounts{1, 0, 0, 0}) || e.items().size() != 1u) failed = 3;
        if (!e.svc->Status(bg).LastError.empty()) failed = 4;
      }
    }
    return failed;
  });
  std::error_code ec;
  fs::remove_all(full, ec);
  if (!code) GTEST_SKIP() << "this system makes no file system for a test (mount namespaces refused)";
  EXPECT_EQ(*code, 0);
}

TEST(Service, SenderChoice) {
  Env e;
  // A second number, never linked: a file without a sender cannot choose.
  ASSERT_TRUE(e.db->CreateProfile(bg, "Spare", e.t));
  put(e.in("A.json"), R"({"recipients":["9876543210"],"text":"x"})");
  put(e.in("B.json"), R"({"sender":"+91 98123 45678","recipients":["9876543210"],"text":"x"})");
  EXPECT_EQ(e.svc->Scan(bg), (ScanCounts{1, 0, 1, 0}));
  EXPECT_EQ(slurp(e.dir / "failed" / "A.json.error.txt"),
            "The file names no sender number and more than one WhatsApp number is set up. Put the sending number "
            "in the file (Tally add-on: Configure Velqor).\r\n");
  EXPECT_TRUE(fs::exists(e.dir / "done" / "B.json"));
  // The status files name only the linked number.
  EXPECT_EQ(slurp(e.dir / "status" / "senders.json").substr(0, 77),
            R"({"senders":[{"number":"919812345678","label":"Main","state":"connected"}],"up)");
}

// A stop at any step of a file leaves it in processing (or inbox), never rejected;
// the next start returns it and finishes it once. Step 0 stops in the stable wait,
// step k at the k-th reading of a clock (the service's or the trace's: sender
// choice, each queued row, finishing).
TEST(Service, AStopInTheMiddleOfAFileNeverRejectsIt) {
  for (int step = 0; step <= 10; step++) {
    SCOPED_TRACE("stop at step " + std::to_string(step));
    Env e;
    const std::string body = R"({"recipients":["9876543210","9811111111"],"text":"Hello","key":"k1"})";
    ASSERT_FALSE(ensureDirs(e.dir.string()));
    put(e.in("A.json"), body);
    auto [ctx, cancel] = base::WithCancel(bg);
    int clock_reads = 0;
    auto clock = [&] {
      if (++clock_reads == step) cancel();
      return e.t;
    };
    e.svc->Now = clock;
    e.trace->Now = clock;
    e.onSleep = [&] {
      if (step == 0) cancel();
    };
    e.svc->processFile(ctx, "A.json", Load(bg, *e.db, e.svc->Defaults));
    EXPECT_TRUE(names(e.dir / "failed").empty());
    for (auto& l : e.lines()) EXPECT_NE(l.Event, "REJECTED") << l.Text;
    auto rows = *e.db->ListDropFiles(bg, 10);
    bool finished = fs::exists(e.dir / "done" / "A.json");
    EXPECT_EQ(rows.size(), finished ? 1u : 0u);
    if (!finished) {
      EXPECT_TRUE(fs::exists(e.dir / "processing" / "A.json") || fs::exists(e.in("A.json")));
    }

    // The next start.
    e.svc->Now = [&] { return e.t; };
    e.trace->Now = [&] { return e.t; };
    ASSERT_TRUE(e.svc->Recover(e.svc->Defaults));
    e.svc->Scan(bg);
    EXPECT_TRUE(fs::exists(e.dir / "done" / "A.json"));
    EXPECT_TRUE(names(e.dir / "processing").empty());
    EXPECT_TRUE(names(e.dir / "failed").empty());
    EXPECT_EQ(e.items().size(), 2u);
    rows = *e.db->ListDropFiles(bg, 10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].Status == "queued" || rows[0].Status == "duplicate") << rows[0].Status;
  }
}

// ---- files are never lost or overwritten

TEST(Service, RecoverNeverOverwritesANewerInboxFile) {
  Env e;
  ASSERT_FALSE(ensureDirs(e.dir.string()));
  put(e.dir / "processing" / "A.json", "older");
  put(e.dir / "processing" / "B.json", "lone");
  put(e.in("A.json"), "newer");
  ASSERT_TRUE(e.svc->Recover(e.svc->Defaults));
  EXPECT_EQ(slurp(e.in("A.json")), "newer");
  EXPECT_EQ(slurp(e.in("B.json")), "lone");
  std::string aside = "A_" + stamp(e.t) + ".json";
  EXPECT_EQ(slurp(e.dir / "failed" / aside), "older");
  EXPECT_TRUE(slurp(e.dir / "failed" / (aside + ".error.txt")).starts_with("A newer file of the same name"));
  EXPECT_TRUE(names(e.dir / "processing").empty());
}

TEST(Service, BackToInboxKeepsAFileThatArrivedMeanwhile) {
  Env e;
  put(e.in("A.json"), R"({"recipients":["9876543210"],"text":"x","attachments":["late.pdf"]})");
  // While the first copy is in processing, the add-on writes a new one.
  bool once = true;
  e.svc->Sleep = [&](const base::Context&, base::Duration) {};
  auto trace = e.trace;
  e.svc->Trace = trace;
  // The file is taken; its attachment is missing, so it goes back. Before it does,
  // a new A.json arrives: simulated from the support log's clock hook, which runs
  // when the WAITING line is written.
  trace->Now = [&] {
    if (once && fs::exists(e.dir / "processing" / "A.json")) {
      once = false;
      put(e.in("A.json"), R"({"recipients":["9876543210"],"text":"new"})");
    }
    return e.t;
  };
  EXPECT_EQ(e.svc->Scan(bg).Waiting, 1);
  EXPECT_EQ(slurp(e.in("A.json")), R"({"recipients":["9876543210"],"text":"new"})");
  auto failed = names(e.dir / "failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_TRUE(failed[0].starts_with("A_"));
}

// ---- attachments

// The atomic write reports what went wrong and leaves no temporary file.
TEST(Files, WriteAtomicReportsFailures) {
  const fs::path dir = fs::temp_directory_path() / ("velqor-drop-atomic-" + std::to_string(testenv::Pid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "taken");
  struct {
    fs::path path;
    bool ok;
  } cases[] = {{dir / "a.txt", true}, {dir / "missing" / "a.txt", false}, {dir / "taken", false}};
  for (const auto& c : cases) {
    auto st = base::WriteFileAtomic(c.path.string(), "hello");
    EXPECT_EQ(st.has_value(), c.ok) << c.path;
    EXPECT_FALSE(fs::exists(c.path.string() + ".tmp")) << c.path;
    if (!c.ok) {
      EXPECT_NE(st.error().What().find(c.path.filename().string()), std::string::npos) << st.error().What();
    }
  }
  EXPECT_EQ(slurp(dir / "a.txt"), "hello");
  fs::remove_all(dir);
}

// A share that hangs holds one check at most: asking again while it hangs starts
// no other thread and counts the folder unreachable; once it returns, the next
// question is checked afresh.
TEST(FolderProbe, AHangingCheckIsNeverStartedTwice) {
  base::Mutex mu;
  std::condition_variable cv;
  bool hang = true;
  int started = 0;
  FolderProbe probe([&](const std::string& path) {
    base::MutexLock lk(mu);
    ++started;
    cv.notify_all();
    cv.wait(lk.Native(), [&] { return !hang; });
    return path == "/share";
  });
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(probe.Reachable("/share", std::chrono::milliseconds(5)));
  {
    // On a loaded machine the one check may not have begun within the 5 ms.
    base::MutexLock lk(mu);
    cv.wait_for(lk.Native(), testenv::kWait, [&] { return started > 0; });
    EXPECT_EQ(started, 1);
    hang = false;
  }
  cv.notify_all();
  EXPECT_TRUE(probe.Reachable("/share", std::chrono::seconds(30)));
  EXPECT_FALSE(probe.Reachable("/gone", std::chrono::seconds(30)));
  base::MutexLock g(mu);
  EXPECT_EQ(started, 3);
}

// The drop folder's setting is cleaned to one spelling: a drive alone stays as it is,
// a share loses its trailing separator, and ".." never climbs out of the volume.
TEST(Config, CleanPathKeepsTheVolume) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:", "C:"},
      {"C:a\\..", "C:"},
      {"c:/", "c:\\"},
      {"C:\\..\\..\\Tally\\", "C:\\Tally"},
      {"\\\\server\\share\\", "\\\\server\\share"},
      {"\\\\server\\share\\..\\x", "\\\\server\\share\\x"},
      {"//server/share/x/../y", "/server/share/y"},  // slashes alone: a POSIX path
      {"a/../..", ".."},
      {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(Attach, CandidatesAndLocate) {
  Env e;
  Config c = Load(bg, *e.db, e.svc->Defaults);
  put(e.in("a.pdf"), "a");
  put(e.in("sub/b.pdf"), "b");
  fs::create_directories(e.in("folder.pdf"));
  put(e.root / "outside.pdf", "o");
  const bool links = systemMakesLinks();
  if (links) fs::create_symlink(e.root / "outside.pdf", e.in("link.pdf"));
  const fs::path inbox = fs::canonical(e.dir / "inbox");
  std::string share = "\\\\SERVER\\" + fs::path(c.Dir).filename().string();
  const std::string a = (inbox / "a.pdf").string(), b = (inbox / "sub" / "b.pdf").string();
  struct L {
    std::string name, want;
  };
  std::vector<L> cases = {
      {"a.pdf", a},
      {" \"a.pdf\" ", a},
      {"inbox\\sub\\b.pdf", b},
      {"sub/b.pdf", b},
      {"C:\\Tally\\PDF\\a.pdf", a},
      {share + "\\inbox\\sub\\b.pdf", b},
      {"\\\\server\\" + base::ToLowerASCII(fs::path(c.Dir).filename().string()) + "\\inbox\\a.pdf", a},
      {"..\\..\\outside.pdf", ""},
      {"folder.pdf", ""},
      {"missing.pdf", ""},
      {"", ""},
  };
  if (links) cases.push_back({"link.pdf", ""});
  for (auto& l : cases) {
    EXPECT_EQ(c.locate(l.name).value_or(""), l.want) << l.name;
  }
  EXPECT_TRUE(c.typeAllowed("X.PDF"));
  EXPECT_FALSE(c.typeAllowed("README"));
  c.MaxFileBytes = 1;
  EXPECT_TRUE(c.Resolve("a.pdf"));
  put(e.in("two.pdf"), "ab");
  EXPECT_TRUE(c.Resolve("two.pdf").error().Is(ErrAttachmentTooLarge));
  c.MaxFileBytes = 0;
  EXPECT_TRUE(c.Resolve("two.pdf"));
}

TEST(Attach, CopyIntoNeverOverwritesAndReleaseKeepsNamedFiles) {
  Env e;
  fs::create_directories(e.dir / "done");
  put(e.in("a.pdf"), "new");
  put(e.dir / "done" / "a.pdf", "old");
  put(e.dir / "done" / stamp(e.t) / "a.pdf", "older");
  auto tk = copyInto(e.in("a.pdf").string(), (e.dir / "done").string(), e.t);
  ASSERT_TRUE(tk) << tk.error().What();
  EXPECT_EQ(tk->dst, fs::canonical(e.dir / "done" / stamp(e.t + 1ms) / "a.pdf").string());
  EXPECT_EQ(slurp(e.dir / "done" / "a.pdf"), "old");
  EXPECT_EQ(slurp(tk->dst), "new");

  Config c = Load(bg, *e.db, e.svc->Defaults);
  // A message still in inbox names a.pdf: it stays. A broken message protects
  // every name in its text.
  put(e.in("waiting.json"), R"({"attachments":"A.PDF"})");
  put(e.in("x.pdf"), "x");
  put(e.in("broken.json"), R"({"attachments":"x.pdf")");
  EXPECT_EQ(c.namedByWaiting(), (std::set<std::string>{"a.pdf", "x.pdf"}));
}

TEST(Attach, CopyIntoTakesOnlyPlainFilesWithinTheLimit) {
  Env e;
  ASSERT_FALSE(ensureDirs(e.dir.string()));
  put(e.in("a.pdf"), "12345");
  struct C {
    std::string source;
    int64_t limit;
    bool ok;
  };
  std::vector<C> cases = {{"a.pdf", 5, true}, {"a.pdf", 4, false}};
  if (systemMakesLinks()) {
    fs::create_symlink(e.in("a.pdf"), e.in("link.pdf"));
    cases.push_back({"link.pdf", 0, false});
  }
#ifndef _WIN32
  // Windows has no named pipes in a folder.
  ASSERT_EQ(::mkfifo(e.in("pipe.pdf").c_str(), 0600), 0);
  cases.push_back({"pipe.pdf", 0, false});
#endif
  for (size_t i = 0; i < cases.size(); ++i) {
    const C& c = cases[i];
    SCOPED_TRACE(c.source + " " + std::to_string(c.limit));
    const fs::path folder = e.root / ("copy-" + std::to_string(i));
    base::Result<Taken> tk;
    EXPECT_TRUE(finishesSoon(e, [&] { tk = copyInto(e.in(c.source).string(), folder.string(), e.t, c.limit); }));
    EXPECT_EQ(bool(tk), c.ok);
    EXPECT_EQ(names(folder), c.ok ? std::vector<std::string>{c.source} : std::vector<std::string>{});
  }
}

// ---- settings

// The path the Tally PCs type exists only where the system shares folders.
TEST(Config, NetworkPathOnlyWhereTheSystemHasNetworkFolders) {
  if (platform::NetworkFolders()) {
    EXPECT_EQ(uncPath("VelqorDrop"), "\\\\" + base::ToUpperASCII(platform::HostName()) + "\\VelqorDrop");
  } else {
    EXPECT_EQ(uncPath("VelqorDrop"), "");
  }
  EXPECT_EQ(uncPath(""), "");
}

// The folders are made only under a full path of this system: a drive-letter path on
// Windows, a /... path elsewhere (where a drive letter names nothing).
TEST(Config, FoldersOnlyUnderAFullPathOfThisSystem) {
  const fs::path full = fs::temp_directory_path() / ("drop-full-" + std::to_string(testenv::Pid()));
  fs::remove_all(full);
  ASSERT_FALSE(ensureDirs(full.string()));
  for (const char* f : {"inbox", "processing", "done", "failed", "results", "status"}) {
    EXPECT_TRUE(fs::is_directory(full / f)) << f;
  }
  EXPECT_EQ(ensureDirs("relative\\x").What(),
            "the drop folder must be a full path such as C:\\VelqorDrop or \\\\SERVER\\VelqorDrop");
  if (!fs::path("C:\\VelqorDrop").is_absolute()) {
    EXPECT_EQ(ensureDirs("C:\\VelqorDrop").What(),
              "drive-letter folders (C:\\VelqorDrop) are not supported on this system");
  }
  fs::remove_all(full);
}

TEST(Config, ValidateLoadAndSave) {
  Env e;
  auto saved = driveType;
  driveType = [](const std::string& root) -> uint32_t {
    if (root == "Z:\\") return platform::kDriveRemote;
    if (root == "Q:\\") return platform::kDriveNoRootDir;
    return platform::kDriveFixed;
  };
  Config base = Load(bg, *e.db, e.svc->Defaults);
  // A system without network folders has no drive letters either: it refuses both forms.
  const bool windows = platform::NetworkFolders();
  struct V {
    std::function<void(Config&)> change;
    std::string want;
  } cases[] = {
      {[](Config& c) { c.Dir = " "; },
       "the drop folder must be a full path such as C:\\VelqorDrop or \\\\SERVER\\VelqorDrop"},
      {[](Config& c) { c.Dir = "relative\\x"; },
       "the drop folder must be a full path such as C:\\VelqorDrop or \\\\SERVER\\VelqorDrop"},
      {[](Config& c) { c.Dir = "\\\\SERVER"; },
       "a network drop folder must look like \\\\SERVER\\Share or \\\\SERVER\\Share\\Folder"},
      {[](Config& c) { c.Dir = "\\\\SERVER\\"; },
       "a network drop folder must look like \\\\SERVER\\Share or \\\\SERVER\\Share\\Folder"},
      {[](Config& c) { c.Dir = "\\\\SERVER\\Share\\a\\b"; }, windows ? "" : platform::ErrNetNotSupported.What()},
      {[](Config& c) { c.Dir = "Z:\\Drop"; },
       windows ? "the Velqor service cannot see drive Z:. For a network folder or NAS type its network path, such as "
                 "\\\\NAS\\Share\\Folder"
               : "drive-letter folders (Z:\\Drop) are not supported on this system"},
      {[](Config& c) { c.Dir = "Q:\\Drop"; },
       windows ? "the Velqor service cannot see drive Q:. For a network folder or NAS type its network path, such as "
                 "\\\\NAS\\Share\\Folder"
               : "drive-letter folders (Q:\\Drop) are not supported on this system"},
      {[](Config& c) { c.Dir = "C:\\VelqorDrop"; },
       windows ? "" : "drive-letter folders (C:\\VelqorDrop) are not supported on this system"},
      {[](Config& c) { c.Interval = 4s; }, "the scan interval must be between 5 and 600 seconds"},
      {[](Config& c) { c.Interval = 601s; }, "the scan interval must be between 5 and 600 seconds"},
      {[](Config& c) { c.FailedDays = 3651; }, "keep days must be between 1 and 3650"},
      {[](Config& c) { c.Types.clear(); }, "at least one attachment type must be allowed"},
      {[](Config& c) {
         c.Types = {"pdf", "PDF", ".zip"};
       },
       "\".zip\" is not a file type; write it like pdf"},
      {[](Config& c) { c.Types = {"a b"}; }, "\"a b\" is not a file type; write it like pdf"},
  };
  for (auto& v : cases) {
    Config c = base;
    v.change(c);
    EXPECT_EQ(c.Validate().ok() ? "" : c.Validate().What(), v.want) << c.Dir;
  }
  driveType = saved;

  // Save and Load.
  Config c = base;
  c.Dir = e.dir.string() + "//x/../";
  c.Interval = 45500ms;
  c.Types = {"pdf", "zip"};
  ASSERT_TRUE(Save(bg, *e.db, c));
  EXPECT_EQ(**e.db->GetSetting(bg, "drop_dir"), e.dir.string());
  EXPECT_EQ(**e.db->GetSetting(bg, "drop_interval_s"), "45");
  EXPECT_EQ(**e.db->GetSetting(bg, "drop_types"), "pdf,zip");
  Config l = Load(bg, *e.db, e.svc->Defaults);
  EXPECT_EQ(l.Interval, 45s);
  EXPECT_EQ(l.Types, (std::vector<std::string>{"pdf", "zip"}));
  EXPECT_EQ(l.StableWait, 1ms);
  EXPECT_EQ(l.AttachWait, 120s);
  ASSERT_TRUE(e.db->SetSetting(bg, "drop_interval_s", "2"));
  EXPECT_EQ(Load(bg, *e.db, {}).Interval, 5s);
  ASSERT_TRUE(e.db->SetSetting(bg, "drop_interval_s", "900"));
  EXPECT_EQ(Load(bg, *e.db, {}).Interval, 600s);
  ASSERT_TRUE(e.db->SetSetting(bg, "drop_interval_s", "x"));
  EXPECT_EQ(Load(bg, *e.db, {}).Interval, 30s);
}

TEST(Config, ShareLogin) {
  Env e;
  ASSERT_TRUE(SaveShareLogin(bg, *e.db, " OFFICE\\tally ", "pa ss", false));
  auto l = LoadShareLogin(bg, *e.db);
  EXPECT_EQ(l.User, "OFFICE\\tally");
  EXPECT_EQ(l.Password, "pa ss");
  EXPECT_TRUE(l.Found);
  std::string stored = **e.db->GetSetting(bg, "drop_share_pass");
  EXPECT_EQ(stored.find("pa ss"), std::string::npos);
  EXPECT_EQ(stored.size() % 4, 0u);
  // An empty password keeps the stored one; clear or an empty user forget it.
  ASSERT_TRUE(SaveShareLogin(bg, *e.db, "OFFICE\\tally", "", false));
  EXPECT_TRUE(LoadShareLogin(bg, *e.db).Found);
  ASSERT_TRUE(SaveShareLogin(bg, *e.db, "OFFICE\\tally", "", true));
  EXPECT_FALSE(LoadShareLogin(bg, *e.db).Found);
  ASSERT_TRUE(SaveShareLogin(bg, *e.db, "u", "p", false));
  ASSERT_TRUE(SaveShareLogin(bg, *e.db, "", "p", false));
  EXPECT_FALSE(LoadShareLogin(bg, *e.db).Found);
  // Refusals store nothing.
  EXPECT_EQ(SaveShareLogin(bg, *e.db, std::string(257, 'u'), "", false).error().What(),
            "the network user name or password is not valid");
  EXPECT_FALSE(SaveShareLogin(bg, *e.db, "u", "a\nb", false));
  EXPECT_EQ(**e.db->GetSetting(bg, "drop_share_user"), "");
  // A stored value that does not unprotect counts as absent.
  ASSERT_TRUE(e.db->SetSetting(bg, "drop_share_user", "u"));
  ASSERT_TRUE(e.db->SetSetting(bg, "drop_share_pass", "bm90IHNlYWxlZA=="));
  EXPECT_FALSE(LoadShareLogin(bg, *e.db).Found);
}

TEST(Config, EnsureShareSignsInOnlyWithAStoredAccount) {
  Env e;
  ASSERT_TRUE(e.db->SetSetting(bg, "drop_dir", "\\\\NAS\\Tally\\Drop"));
  std::vector<std::string> calls;
  bool up = false;
  e.svc->Probe = [&](const std::string& path, base::Duration) {
    calls.push_back("probe " + path);
    return up;
  };
  e.svc->Connect = [&](const std::string& root, const std::string& user, const std::string& pass) {
    calls.push_back("connect " + root + " " + user + " " + pass);
    return up ? base::Error() : explainConnect(1326, root);
  };
  EXPECT_EQ(e.svc->EnsureShare(bg, false).What(),
            "The network folder \\\\NAS\\Tally cannot be reached. Check the name, or enter the account that may use "
            "it.");
  EXPECT_EQ(calls, (std::vector<std::string>{"probe \\\\NAS\\Tally", "probe \\\\NAS\\Tally"}));
  // A user name without a usable password: no sign-in either.
  ASSERT_TRUE(e.db->SetSetting(bg, "drop_share_user", "tally"));
  EXPECT_TRUE(e.svc->EnsureShare(bg, false).What().starts_with("Signed in, but the network folder \\\\NAS\\Tally"));
  ASSERT_TRUE(SaveShareLogin(bg, *e.db, "tally", "pw", false));
  calls.clear();
  EXPECT_EQ(e.svc->EnsureShare(bg, false).What(), "Windows refused the user name or password for \\\\NAS\\Tally.");
  EXPECT_EQ(calls.back(), "connect \\\\NAS\\Tally tally pw");
  up = true;
  calls.clear();
  EXPECT_FALSE(e.svc->EnsureShare(bg, true));
  EXPECT_EQ(calls.front(), "connect \\\\NAS\\Tally tally pw");  // forced: signs in first
  EXPECT_EQ(explainConnect(9999, "\\\\A\\B").What(), "Could not connect to \\\\A\\B (Windows error 9999).");
  EXPECT_EQ(explainConnect(1222, "\\\\A\\B").What(),
            "This PC has no network connection, so \\\\A\\B cannot be reached. Check the network cable or Wi-Fi and "
            "try again.");
}

// Without hooks the system itself is asked. Where it has no network folders the
// scan says so; elsewhere the sign-in's answer reaches the operator explained
// (with no network at all, as under Wine, that is the no-network sentence).
TEST(Config, ShareSignInAsksTheSystem) {
  Env e;
  const std::string root = "\\\\VELQOR-NO-SUCH-HOST\\Share";
  ASSERT_TRUE(e.db->SetSetting(bg, "drop_dir", root + "\\Drop"));
  ASSERT_TRUE(SaveShareLogin(bg, *e.db, "tally", "pw", false));
  e.svc->Probe = [](const std::string&, base::Duration) { return false; };
  std::string want;
  if (platform::NetworkFolders()) {
    auto code = platform::AddConnection(root, "tally", "pw");
    ASSERT_TRUE(code);
    ASSERT_NE(*code, 0u);
    want = explainConnect(*code, root).What();
    // A network folder is a full path of this system: only its server's absence
    // stops the folders being made.
    auto made = ensureDirs(root + "\\Drop");
    EXPECT_TRUE(made.What().starts_with("mkdir " + root + "\\Drop: ")) << made.What();
  } else {
    want = platform::ErrNetNotSupported.What();
    EXPECT_TRUE(ensureDirs(root + "\\Drop").Is(platform::ErrNetNotSupported));
  }
  EXPECT_EQ(connectShare(root, "tally", "pw").What(), want);
  EXPECT_EQ(e.svc->Scan(bg), ScanCounts{});
  EXPECT_EQ(e.svc->last().Err, want);
  EXPECT_EQ(ensureDirs("drop").What(),
            "the drop folder must be a full path such as C:\\VelqorDrop or \\\\SERVER\\VelqorDrop");
}

// ---- status folder, sweep, trace lines

TEST(Status, SenderFilesFollowTheProfiles) {
  Env e;
  auto p2 = *e.db->CreateProfile(bg, "Shop | 2\nback", e.t);
  ASSERT_TRUE(
      e.db->SetProfileState(bg, p2.ID, store::StateDisconnected, "919800000001@s.whatsapp.net", "919800000001", e.t));
  ASSERT_TRUE(e.db->CreateProfile(bg, "Never linked", e.t));
  ASSERT_FALSE(ensureDirs(e.dir.string()));
  put(e.dir / "status" / "911111111111.ok", "");
  put(e.dir / "status" / "KEEP.OK", "");
  e.svc->Scan(bg);
  EXPECT_EQ(slurp(e.dir / "status" / "senders.txt"),
            "919812345678|connected|Main\r\n919800000001|disconnected|Shop   2 back\r\n");
  auto j = nlohmann::json::parse(slurp(e.dir / "status" / "senders.json"));
  EXPECT_EQ(j["senders"][1]["label"], "Shop | 2\nback");
  EXPECT_EQ(j["updated"], base::FormatRFC3339Local(e.t));
  EXPECT_EQ(names(e.dir / "status"),
            (std::vector<std::string>{"919800000001.ok", "919812345678.ok", "KEEP.OK", "senders.json", "senders.txt"}));
  ASSERT_TRUE(e.db->ArchiveProfile(bg, p2.ID, e.t));
  e.svc->Scan(bg);
  EXPECT_FALSE(fs::exists(e.dir / "status" / "919800000001.ok"));
}

// A pass with the same senders leaves both files alone: each write is a flush to disk
// and a rename that wakes whatever watches the folder. A change of a sender, or a
// file gone, writes them again.
TEST(Status, SenderFilesAreWrittenOnlyOnChange) {
  Env e;
  ASSERT_FALSE(ensureDirs(e.dir.string()));
  e.svc->Scan(bg);
  const fs::path json = e.dir / "status" / "senders.json", txt = e.dir / "status" / "senders.txt";
  ASSERT_EQ(slurp(txt), "919812345678|connected|Main\r\n");
  // Marks on both files: a rewrite would replace them.
  put(json, "mark");
  put(txt, "mark");
  e.t += std::chrono::minutes(1);
  e.svc->Scan(bg);
  EXPECT_EQ(slurp(json), "mark");
  EXPECT_EQ(slurp(txt), "mark");

  ASSERT_TRUE(e.db->UpdateProfile(bg, e.profile.ID, "Counter", e.t));
  e.svc->Scan(bg);
  EXPECT_EQ(slurp(txt), "919812345678|connected|Counter\r\n");
  auto j = nlohmann::json::parse(slurp(json));
  EXPECT_EQ(j["senders"][0]["label"], "Counter");
  EXPECT_EQ(j["updated"], base::FormatRFC3339Local(e.t));

  put(json, "mark");
  fs::remove(txt);
  e.svc->Scan(bg);
  EXPECT_EQ(slurp(txt), "919812345678|connected|Counter\r\n");
  EXPECT_NE(slurp(json), "mark");
}

TEST(Status, DailySweep) {
  Env e;
  ASSERT_FALSE(ensureDirs(e.dir.string()));
  base::Time old = e.t - 24h * 11, recent = e.t - 24h * 9;
  auto aged = [&](const fs::path& p, base::Time t) {
    put(p, "x");
    ASSERT_TRUE(platform::SetFileTimes(p.string(), t));
  };
  aged(e.dir / "results" / "a.json.result.json", old);
  aged(e.dir / "results" / "b.json.result.json", recent);
  aged(e.dir / "done" / "a.json", old);
  aged(e.dir / "done" / "20260101-000000.000" / "a.pdf", old);
  aged(e.dir / "done" / "kept.pdf", old);
  aged(e.dir / "failed" / "f.json", old);  // failed files stay 30 days
  aged(e.in("orphan.pdf"), old);
  aged(e.in("named.pdf"), old);
  aged(e.in("waiting.json"), e.t);
  put(e.in("waiting.json"), R"({"recipients":["9876543210"],"text":"x","attachments":["named.pdf","gone.pdf"]})");
  ASSERT_TRUE(platform::SetFileTimes(e.in("waiting.json").string(), e.t));
  // A queued item still needs done/kept.pdf.
  store::NewItem it;
  it.ProfileID = e.profile.ID;
  it.Recipient = "919876543210";
  it.IdemKey = "k";
  it.FilePath = fs::canonical(e.dir / "done" / "kept.pdf").string();
  ASSERT_TRUE(e.db->Enqueue(bg, e.t, it));
  e.svc->Scan(bg);
  EXPECT_EQ(names(e.dir / "results"), std::vector<std::string>{"b.json.result.json"});
  EXPECT_EQ(names(e.dir / "done"), std::vector<std::string>{"kept.pdf"});
  EXPECT_EQ(names(e.dir / "failed"), std::vector<std::string>{"f.json"});
  EXPECT_EQ(names(e.dir / "inbox"), (std::vector<std::string>{"named.pdf", "waiting.json"}));
}

TEST(Status, IgnoredAndFolderLines) {
  Env e;
  ASSERT_FALSE(ensureDirs(e.dir.string()));
  put(e.dir / "INV.pdf", "x");
  put(e.dir / "notes.doc", "x");
  put(e.in("a.zip"), "x");
  put(e.in("part.TMP"), "x");
  e.svc->Scan(bg);
  e.svc->Scan(bg);
  auto l = e.lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[1].Text, "W01: INV.pdf: file is in the drop folder itself, not in inbox");
  EXPECT_EQ(l[2].Text, "W02: a.zip: this type of file is not sent");
  // Removed and put back: reported again.
  fs::remove(e.in("a.zip"));
  e.svc->Scan(bg);
  put(e.in("a.zip"), "x");
  e.svc->Scan(bg);
  EXPECT_EQ(e.lines().size(), 4u);

  // The folder breaks (a file where inbox should be), then recovers.
  fs::remove_all(e.dir / "processing");
  put(e.dir / "processing", "not a folder");
  EXPECT_EQ(e.svc->Scan(bg), ScanCounts{});
  EXPECT_TRUE(e.svc->last().Err.starts_with("cannot use the drop folder: "));
  e.svc->Scan(bg);
  fs::remove(e.dir / "processing");
  e.svc->Scan(bg);
  e.svc->Scan(bg);
  std::vector<std::string> folder;
  for (auto& x : e.lines()) {
    if (x.Event == "FOLDER") folder.push_back(x.Level);
  }
  EXPECT_EQ(folder, (std::vector<std::string>{"INFO", "ERROR", "INFO"}));
}

// ---- the loop, the status record and the endpoints

TEST(Service, RunScansAtOnceAndStopsWithTheContext) {
  Env e;
  put(e.dir / "processing" / "left.json", R"({"recipients":["9876543210"],"text":"x"})");
  auto [ctx, cancel] = base::WithCancel(bg);
  std::thread th([&, c = ctx] { EXPECT_TRUE(e.svc->Run(c)); });
  (void)testenv::WaitUntil([&] { return !base::IsZero(e.svc->last().At); });
  cancel();
  th.join();
  // Recovered from processing and processed in the first pass.
  EXPECT_TRUE(fs::exists(e.dir / "done" / "left.json"));
  EXPECT_EQ(e.svc->last().Files, 1);
}

// A file left in inbox says what it waits for and until when: its attachment (for the
// attachment wait), or complete JSON (until its last read).
TEST(Endpoints, StatusNamesWhatWaitingFilesWaitFor) {
  Env e;
  put(e.in("A.json"), R"({"recipients":["9876543210"],"text":"x","attachments":["bill.pdf"]})");
  put(e.in("B.json"), R"({"recipients":["98765)");
  ASSERT_EQ(DropScan(bg, e.svc.get()).body["waiting"], 2);
  auto d = DropStatus(bg, e.svc.get()).body["drop"];
  EXPECT_EQ(d["waiting_for_attachment"], 1);
  EXPECT_EQ(d["waiting_files"].dump(),
            "[{\"name\":\"A.json\",\"reason\":\"attachment bill.pdf is not in inbox yet\",\"until\":\"" +
                base::FormatRFC3339Local(e.t + 120s) +
                "\"},{\"name\":\"B.json\",\"reason\":\"not complete JSON yet (read 1 of 3)\",\"until\":\"" +
                base::FormatRFC3339Local(e.t + 60s) + "\"}]");
  // Once the attachment is there and the JSON complete, nothing waits.
  put(e.in("bill.pdf"), "%PDF-1.4");
  put(e.in("B.json"), R"({"recipients":["9876543210"],"text":"y"})");
  e.t += 30s;
  DropScan(bg, e.svc.get());
  EXPECT_EQ(DropStatus(bg, e.svc.get()).body["drop"]["waiting_files"].dump(), "[]");
}

TEST(Endpoints, StatusSettingsAndScan) {
  Env e;
  EXPECT_EQ(DropStatus(bg, nullptr).status, 501);
  EXPECT_EQ(DropScan(bg, nullptr).body.dump(),
            R"({"code":"not_available","message":"The drop folder is not available in this build","success":false})");

  put(e.in("A.json"), R"({"recipients":["9876543210"],"text":"x"})");
  auto scan = DropScan(bg, e.svc.get());
  EXPECT_EQ(scan.body.dump(), R"({"duplicate":0,"failed":0,"queued":1,"success":true,"waiting":0})");

  auto st = DropStatus(bg, e.svc.get());
  EXPECT_EQ(st.status, 200);
  auto& d = st.body["drop"];
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "dir", "share_name", "unc", "remote", "share_user",
                                            "share_password_set", "interval_s", "done_days", "failed_days", "types",
                                            "dir_ok", "folders", "last_scan", "last_error", "waiting_for_attachment",
                                            "waiting_files", "recent"}));
  EXPECT_EQ(d["waiting_files"].dump(), "[]");
  EXPECT_EQ(d["folders"].dump(), R"({"done":1,"failed":0,"inbox":0,"processing":0})");
  EXPECT_EQ(d["last_scan"], base::FormatRFC3339Local(e.t));
  EXPECT_EQ(d["interval_s"], 30);
  EXPECT_EQ(d["recent"][0]["name"], "A.json");
  EXPECT_EQ(d["recent"][0]["live"].dump(), R"({"queued":1})");
  EXPECT_EQ(d["recent"][0].begin().key(), "at");

  // Settings.
  auto bad = PutDropSettings(bg, e.svc.get(), "{nope");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["message"], "The request is not valid JSON");
  EXPECT_EQ(PutDropSettings(bg, e.svc.get(), R"({"interval_s":"30"})").body["message"],
            "The request is not valid JSON");
  nlohmann::json req = {{"enabled", true},   {"dir", " " + e.dir.string() + " "}, {"done_days", 10},
                        {"failed_days", 30}, {"types", {" PDF ", "pdf", ""}},     {"share_user", ""}};
  auto missing = PutDropSettings(bg, e.svc.get(), req.dump());
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body["message"], "the scan interval must be between 5 and 600 seconds");
  req["interval_s"] = 20;
  auto ok = PutDropSettings(bg, e.svc.get(), req.dump() + " trailing");
  EXPECT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.body["success"], true);
  EXPECT_FALSE(ok.body.contains("connect_error"));
  EXPECT_EQ(ok.body["drop"]["types"].dump(), R"(["pdf","pdf"])");
  EXPECT_EQ(ok.body["drop"]["interval_s"], 20);
  EXPECT_EQ(**e.db->GetSetting(bg, "drop_dir"), e.dir.string());

  // A network folder whose server is down: saved, with the reason beside it.
  e.svc->Probe = [](const std::string&, base::Duration) { return false; };
  req["dir"] = "\\\\NAS\\Share";
  req["share_user"] = "tally";
  req["share_password"] = "pw";
  auto net = PutDropSettings(bg, e.svc.get(), req.dump());
  if (!platform::NetworkFolders()) {
    // Where the system has no network folders or drive letters, such a folder is
    // refused as it is set, and the folder in use stays.
    EXPECT_EQ(net.status, 400);
    EXPECT_EQ(net.body["message"], platform::ErrNetNotSupported.What());
    req["dir"] = "Z:\\Drop";
    auto drive = PutDropSettings(bg, e.svc.get(), req.dump());
    EXPECT_EQ(drive.status, 400);
    EXPECT_EQ(drive.body["message"], "drive-letter folders (Z:\\Drop) are not supported on this system");
    EXPECT_EQ(**e.db->GetSetting(bg, "drop_dir"), e.dir.string());
    EXPECT_FALSE(LoadShareLogin(bg, *e.db).Found);
  } else {
    EXPECT_EQ(net.status, 200);
    // The system's own answer, explained (there is no such server).
    EXPECT_EQ(net.body["connect_error"], connectShare("\\\\NAS\\Share", "tally", "pw").What());
    EXPECT_EQ(net.body["drop"]["dir_ok"], false);
    EXPECT_EQ(net.body["drop"]["remote"], true);
    EXPECT_EQ(net.body["drop"]["share_password_set"], true);
    EXPECT_EQ(net.body["drop"]["folders"].dump(), "{}");
    // An empty password keeps the stored one.
    req["share_password"] = "";
    EXPECT_EQ(PutDropSettings(bg, e.svc.get(), req.dump()).body["drop"]["share_password_set"], true);
  }

  // Disabled: a scan gives four zeros and the status shows no last scan.
  req["enabled"] = false;
  req["dir"] = e.dir.string();
  ASSERT_EQ(PutDropSettings(bg, e.svc.get(), req.dump()).status, 200);
  EXPECT_EQ(DropScan(bg, e.svc.get()).body.dump(),
            R"({"duplicate":0,"failed":0,"queued":0,"success":true,"waiting":0})");
  EXPECT_TRUE(e.svc->last().Disabled);
  EXPECT_TRUE(DropStatus(bg, e.svc.get()).body["drop"]["last_scan"].is_null());
}
