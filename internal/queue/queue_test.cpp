#include "internal/queue/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/pathtext.h"
#include "internal/platform/file.h"
#include "internal/wa/fake.h"
#include "testing/testenv/testenv.h"
#include "testing/testenv/wait.h"

namespace velqor::queue {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velqor-queue-" + std::to_string(testenv::Pid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = *store::Open(ctx_, (dir_ / "app.db").string());
    fake_ = wa::NewFake();
    ASSERT_TRUE(base::ParseRFC3339("2026-12-15T06:30:00Z", now_));
    Rebuild();
    number_ = *db_->CreateProfile(ctx_, "Main", now_);
  }
  void TearDown() override {
    svc_.reset();
    db_.reset();
    fs::remove_all(dir_);
  }
  store::Item Add(const std::string& key, const std::string& caption, const std::string& file = "",
                  const std::string& profile = "") {
    store::NewItem n;
    n.ProfileID = profile.empty() ? number_.ID : profile;
    n.VoucherType = "Sales";
    n.Recipient = "919876543210";
    n.IdemKey = key;
    n.CaptionRaw = caption;
    n.FilePath = file;
    auto r = db_->Enqueue(ctx_, now_, n);
    EXPECT_TRUE(r) << r.error().What();
    return r->item;
  }
  store::Item Row(const std::string& id) { return *db_->GetItem(ctx_, id); }
  // A worker on the test clock, with the options a test changes from there.
  void Rebuild(const std::function<void(Options&)>& change = {}) {
    Options o;
    o.Now = [this] { return now_; };
    if (change) change(o);
    svc_ = New(db_, fake_, base::Logger(sink_, base::Level::Debug), std::move(o));
  }
  // Safety limits on the test clock, with no random pause, saved with s.
  std::shared_ptr<safety::Service> Safety(const safety::Settings& s) {
    auto sf = std::make_shared<safety::Service>(db_);
    sf->Now = [this] { return now_; };
    sf->Rand = [] { return 0.0; };
    EXPECT_TRUE(sf->Save(ctx_, s));
    return sf;
  }

  base::Context ctx_;
  fs::path dir_;
  std::shared_ptr<store::DB> db_;
  std::shared_ptr<wa::Fake> fake_;
  std::shared_ptr<base::CaptureSink> sink_ = std::make_shared<base::CaptureSink>();
  std::unique_ptr<Service> svc_;
  base::Time now_;
  store::Profile number_;
};

TEST_F(QueueTest, SendsTextsAndDocumentsWithRenderedCaptions) {
  auto plain = Add("k1", "Hello [Party], as is");
  auto tmpl = Add("k2", "__TEMPLATE__[VoucherNo]S-12[CustomerName]Asha");
  std::string pdf = (dir_ / "INV-1.pdf").string();
  std::ofstream(pdf) << "%PDF-1.4";
  auto doc = Add("k3", "your invoice", pdf);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
  EXPECT_FALSE(*svc_->ProcessOne(ctx_, number_.ID));
  auto sent = fake_->SentBy(number_.ID);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Text, "Hello [Party], as is");
  EXPECT_NE(sent[1].Text.find("Asha"), std::string::npos);
  EXPECT_EQ(sent[1].Text.find("__TEMPLATE__"), std::string::npos);
  EXPECT_EQ(sent[2].File, pdf);
  EXPECT_EQ(sent[2].Text, "your invoice");
  EXPECT_EQ(Row(plain.ID).Status, store::StatusSent);
  EXPECT_EQ(Row(plain.ID).WAMessageID, "FAKEB1");
  EXPECT_EQ(Row(tmpl.ID).MessageText, sent[1].Text);
  EXPECT_EQ(Row(doc.ID).Status, store::StatusSent);
}

TEST_F(QueueTest, OutcomesOfFailedSends) {
  auto missing = Add("k1", "x", "C:\\exports\\gone\\INV-9.pdf");
  ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
  EXPECT_EQ(Row(missing.ID).Status, store::StatusFailedFinal);
  EXPECT_EQ(Row(missing.ID).LastError, "file not found: INV-9.pdf");

  fake_->SetUnlinked(number_.ID, true);
  auto held = Add("k2", "x");
  ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
  EXPECT_EQ(Row(held.ID).Status, store::StatusBlocked);
  EXPECT_EQ(Row(held.ID).LastError, "WhatsApp is not linked for this profile");
  fake_->SetUnlinked(number_.ID, false);

  fake_->SetNotOnWA("919876543210", true);
  auto nowa = Add("k3", "x");
  ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
  EXPECT_EQ(Row(nowa.ID).LastError, "number is not on WhatsApp");
  fake_->SetNotOnWA("919876543210", false);

  fake_->SetSendHook([](const std::string&, const std::string&) { return base::Wrap("upload", wa::ErrPermanent); });
  auto perm = Add("k4", "x");
  ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
  EXPECT_EQ(Row(perm.ID).Status, store::StatusFailedFinal);
  EXPECT_EQ(Row(perm.ID).LastError, "upload: permanent send failure");
}

// An outcome that cannot be written is logged with the row and the reason.
TEST_F(QueueTest, AnOutcomeThatCannotBeRecordedIsLogged) {
  auto item = Add("k1", "x");
  fake_->SetSendHook([this](const std::string&, const std::string&) {
    (void)db_->Close();  // every write after this fails
    return base::Wrap("upload", wa::ErrPermanent);
  });
  (void)svc_->ProcessOne(ctx_, number_.ID);
  bool logged = false;
  for (const auto& r : sink_->Records()) {
    if (r.message != "cannot record the outcome of a send") continue;
    logged = true;
    ASSERT_EQ(r.fields.size(), 3u);
    EXPECT_EQ(std::get<std::string>(r.fields[1].value), item.ID);
    EXPECT_EQ(std::get<std::string>(r.fields[2].value), "failed");
  }
  EXPECT_TRUE(logged);
}

TEST_F(QueueTest, TransientFailuresBackOffThenGiveUp) {
  fake_->SetSendHook([](const std::string&, const std::string&) { return base::Error("socket closed"); });
  auto it = Add("k1", "x");
  const base::Duration waits[] = {30s, 2min, 10min, 1h};
  for (int attempt = 1; attempt <= 4; ++attempt) {
    ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
    auto r = Row(it.ID);
    EXPECT_EQ(r.Status, store::StatusScheduled);
    EXPECT_EQ(r.NextAttemptAt, now_ + waits[attempt - 1]);
    EXPECT_FALSE(*svc_->ProcessOne(ctx_, number_.ID));  // not due yet
    now_ = r.NextAttemptAt;
  }
  ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
  EXPECT_EQ(Row(it.ID).Status, store::StatusFailedFinal);
  EXPECT_EQ(Row(it.ID).LastError, "gave up after 5 attempts: socket closed");
}

// The id is on the row before the message is written: a retry after a failed send
// goes out under it, and a receipt that comes back before the send returns counts.
TEST_F(QueueTest, TheMessageIdIsStoredBeforeTheSendAndKeptByRetries) {
  auto it = Add("k1", "x");
  std::vector<std::string> seen;  // the row's id and status as each attempt starts
  bool fail = true;
  fake_->SetSendHook([&](const std::string&, const std::string&) -> base::Error {
    auto rows = *db_->ListItems(ctx_, store::StatusSending, "", "", "", 0);
    EXPECT_EQ(rows.size(), 1u);
    const store::Item& r = rows.at(0);
    seen.push_back(r.WAMessageID + " " + r.Status);
    if (fail) return base::Error("ack timed out");
    auto applied = db_->ApplyReceipt(ctx_, r.WAMessageID, "delivered", now_);
    EXPECT_TRUE(applied && *applied);
    return {};
  });
  std::vector<std::string> events;
  db_->OnItemEvent([&](const std::string& ev, const store::Item& i) { events.push_back(ev + " " + i.Status); });
  ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
  EXPECT_EQ(Row(it.ID).Status, store::StatusScheduled);
  EXPECT_EQ(Row(it.ID).WAMessageID, "FAKEB1");
  auto other = Add("k2", "y");  // a row claimed in between gets an id of its own
  now_ += 30s;
  fail = false;
  ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
  ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
  EXPECT_EQ(seen, (std::vector<std::string>{"FAKEB1 sending", "FAKEB1 sending", "FAKEC2 sending"}));
  auto sent = fake_->SentBy(number_.ID);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].ID, "FAKEB1");
  EXPECT_EQ(sent[0].Text, "x");
  EXPECT_EQ(sent[1].ID, "FAKEC2");
  EXPECT_EQ(Row(it.ID).WAMessageID, "FAKEB1");
  EXPECT_EQ(Row(it.ID).Status, store::StatusDelivered);
  EXPECT_EQ(Row(other.ID).WAMessageID, "FAKEC2");
  EXPECT_EQ(Row(other.ID).Status, store::StatusDelivered);
  EXPECT_EQ(events, (std::vector<std::string>{"retry scheduled", "sent delivered", "delivered delivered",
                                              "sent delivered", "delivered delivered"}));
}

// An attempt that ends before anything was written leaves the row without the id its
// claim gave it; once a send was tried the id stays for every later attempt.
TEST_F(QueueTest, AnIdOnlyStaysOnARowThatWasSentUnderIt) {
  fake_->SetNotOnWA("919800000009", true);
  auto gone = Add("k-missing", "x", (dir_ / "nothing.pdf").string());
  auto unknown = Add("k-unknown", "x");
  ASSERT_TRUE(db_->SQL().Exec("UPDATE queue SET recipient = '919800000009' WHERE id = ?", {unknown.ID}));
  ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
  ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
  for (const auto& id : {gone.ID, unknown.ID}) {
    EXPECT_EQ(Row(id).Status, store::StatusFailedFinal);
    EXPECT_EQ(Row(id).WAMessageID, "");
  }
  fake_->SetUnlinked(number_.ID, true);
  auto held = Add("k-held", "x");
  ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
  EXPECT_EQ(Row(held.ID).Status, store::StatusBlocked);
  EXPECT_EQ(Row(held.ID).WAMessageID, "");
  EXPECT_TRUE(fake_->SentBy(number_.ID).empty());
}

// Workers sleep until something concerns them: a row queued, released or falling due
// is sent at once, though neither the idle wait nor the retry wait has passed.
TEST_F(QueueTest, WorkersWakeForNewReleasedAndDueRowsWithoutPolling) {
  Rebuild([](Options& o) {
    o.Poll = 1h;
    o.MaxIdle = 1h;
    o.Backoff = {300ms};
    o.Now = [] { return base::Now(); };
  });
  bool failed_once = false;
  base::Mutex mu;
  fake_->SetSendHook([&](const std::string&, const std::string& number) -> base::Error {
    base::MutexLock g(mu);
    if (number == "919800000005" && !failed_once) {
      failed_once = true;
      return base::Error("ack timed out");
    }
    return {};
  });
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread run([&, ctx = ctx] { EXPECT_TRUE(svc_->Run(ctx)); });
  auto sent = [&](size_t n) {
    (void)testenv::WaitUntil([&] { return fake_->SentBy(number_.ID).size() >= n; });
    return fake_->SentBy(number_.ID).size() >= n;
  };
  // Rows put in place as one change, so the worker sees them only as a whole.
  auto add = [&](const std::string& key, const std::string& status, const std::string& to) {
    auto hold = db_->SQL().Hold();
    auto it = Add(key, key);
    EXPECT_TRUE(db_->SQL().Exec("UPDATE queue SET status = ?, recipient = ? WHERE id = ?", {status, to, it.ID}));
    return it;
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    size_t want;  // sends so far
  };
  const Step steps[] = {
      {"queued", [&] { add("w1", "queued", "919876543210"); }, 1},
      {"released",
       [&] {
         add("w2", "blocked", "919876543210");  // held while the number was unlinked
         std::this_thread::sleep_for(50ms);
         EXPECT_EQ(fake_->SentBy(number_.ID).size(), 1u);
         ASSERT_TRUE(db_->ReleaseBlocked(ctx_, number_.ID, base::Now()));
       },
       2},
      // The first attempt fails; the retry is due 300 ms later, with nothing written.
      {"due after a retry wait", [&] { add("w3", "queued", "919800000005"); }, 3},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    st.act();
    EXPECT_TRUE(sent(st.want)) << fake_->SentBy(number_.ID).size();
  }
  cancel();
  run.join();
  EXPECT_TRUE(failed_once);
}

TEST_F(QueueTest, OnlyConnectedNumbersFeedTheBreaker) {
  safety::Settings s = safety::Defaults();
  s.BreakerFailures = 1;
  s.QuietOn = false;
  Rebuild([&](Options& o) { o.Safety = Safety(s); });
  fake_->SetSendHook([](const std::string&, const std::string&) { return base::Error("timeout"); });
  Add("k1", "x");
  ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
  EXPECT_FALSE(store::GetSafety(*db_, ctx_, number_.ID)->Paused);  // disconnected: not counted
  ASSERT_TRUE(db_->SetProfileState(ctx_, number_.ID, store::StateConnected, "", "", now_));
  Add("k2", "x");
  ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
  EXPECT_TRUE(store::GetSafety(*db_, ctx_, number_.ID)->Paused);
  auto lines = sink_->Lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "warn number paused after repeated send failures profile=" + number_.ID),
      lines.end());
}

// With the safety rules on, a burst's next row is claimed (with its message id) in
// the commit of the last send's outcome, then sent under that id; a row the rules
// hold is not claimed; a run started after a stop puts a row claimed ahead back.
TEST_F(QueueTest, TheNextRowIsClaimedWithTheLastOutcome) {
  safety::Settings s = safety::Defaults();
  s.QuietOn = false;
  auto limits = Safety(s);
  Rebuild([&](Options& o) { o.Safety = limits; });
  auto a = Add("k1", "one"), b = Add("k2", "two");
  store::NewItem automatic;
  automatic.ProfileID = number_.ID;
  automatic.VoucherType = "Sales";
  automatic.Recipient = "919876543211";
  automatic.IdemKey = "k3";
  automatic.CaptionRaw = "three";
  automatic.Auto = true;
  auto c = db_->Enqueue(ctx_, now_, automatic)->item;

  ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
  EXPECT_EQ(Row(a.ID).Status, store::StatusSent);
  auto ahead = Row(b.ID);
  EXPECT_EQ(ahead.Status, store::StatusSending);
  EXPECT_EQ(ahead.Attempts, 1);
  EXPECT_FALSE(ahead.WAMessageID.empty());
  EXPECT_EQ(fake_->Counter(), 1);

  ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
  EXPECT_EQ(Row(b.ID).Status, store::StatusSent);
  auto sent = fake_->SentBy(number_.ID);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].ID, ahead.WAMessageID);
  // The automatic row waits for the gap after a send: it is left queued.
  EXPECT_EQ(Row(c.ID).Status, store::StatusQueued);
  EXPECT_FALSE(*svc_->ProcessOne(ctx_, number_.ID));
  now_ += std::chrono::hours(1);
  ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
  EXPECT_EQ(Row(c.ID).Status, store::StatusSent);
  EXPECT_EQ(fake_->Counter(), 3);

  // A row claimed ahead when the worker stopped goes back to the queue at the next
  // run, and is sent once, under its id.
  auto d = Add("k4", "four"), e = Add("k5", "five");
  ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
  auto held = Row(e.ID);
  ASSERT_EQ(held.Status, store::StatusSending);
  Options later;
  later.Now = [this] { return now_; };
  later.Safety = limits;
  auto again = New(db_, fake_, base::Logger(), std::move(later));
  svc_.reset();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread run([&, ctx = ctx] { EXPECT_TRUE(again->Run(ctx)); });
  (void)testenv::WaitUntil([&] { return Row(e.ID).Status == store::StatusSent; });
  cancel();
  run.join();
  EXPECT_EQ(Row(d.ID).Status, store::StatusSent);
  EXPECT_EQ(Row(e.ID).Status, store::StatusSent);
  sent = fake_->SentBy(number_.ID);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[4].ID, held.WAMessageID);
}

TEST_F(QueueTest, RunResetsInterruptedRowsAndServesEveryNumber) {
  auto second = *db_->CreateProfile(ctx_, "Second", now_);
  auto a = Add("k1", "one");
  auto b = Add("k2", "two", "", second.ID);
  ASSERT_TRUE(*db_->ClaimDue(ctx_, number_.ID, now_));  // left in sending by a crash
  Rebuild([](Options& o) {
    o.Poll = 10ms;
    o.Now = [] { return base::Now(); };
  });
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread run([&, ctx = ctx] { EXPECT_TRUE(svc_->Run(ctx)); });
  (void)testenv::WaitUntil([&] { return fake_->Counter() >= 2; });
  cancel();
  run.join();
  EXPECT_EQ(Row(a.ID).Status, store::StatusSent);
  EXPECT_EQ(Row(b.ID).Status, store::StatusSent);
  EXPECT_EQ(fake_->SentBy(number_.ID).size(), 1u);
  auto lines = sink_->Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "warn returned interrupted items to the queue items=1"), lines.end());
}

// A file replaced by a larger one after it was queued is checked again before the
// send: past the limit it fails for good and is never handed to the transport; a
// file of exactly the limit goes.
TEST_F(QueueTest, AnAttachmentThatGrewPastTheLimitFailsForGood) {
  std::string big = (dir_ / "INV-2.pdf").string();
  std::ofstream(big) << "%PDF-1.4";
  auto item = Add("k1", "x", big);
  fs::resize_file(big, uintmax_t(300) * 1024 * 1024);  // sparse: no disk used
  ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
  EXPECT_EQ(Row(item.ID).Status, store::StatusFailedFinal);
  EXPECT_EQ(Row(item.ID).LastError, "file too large: INV-2.pdf has 300.0 MiB, at most 100.0 MiB can be sent");
  EXPECT_TRUE(fake_->SentBy(number_.ID).empty());

  fs::resize_file(big, static_cast<uintmax_t>(wa::MaxDocumentBytes));
  auto exact = Add("k2", "x", big);
  ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
  EXPECT_EQ(Row(exact.ID).Status, store::StatusSent);
}

// At send time the attachment is opened below the allowed folders: a file outside
// them, or one whose folder was swapped for a link to another folder after the row
// was accepted, fails as not found and nothing is sent; a file inside goes, by a
// Hindi name too.
TEST_F(QueueTest, AnAttachmentIsSentOnlyFromBelowTheAllowedFolders) {
  const fs::path exports = dir_ / "exports";
  fs::create_directories(exports / "sub");
  fs::create_directories(dir_ / "other");
  std::ofstream(exports / "sub" / "INV.pdf") << "%PDF-1.4 accepted";
  std::ofstream(dir_ / "other" / "INV.pdf") << "%PDF-1.4 other";
  const fs::path hindi = exports / base::U8Path("\xE0\xA4\xAC\xE0\xA4\xBF\xE0\xA4\xB2.pdf");  // "बिल.pdf"
  std::ofstream(hindi) << "%PDF-1.4";
  Rebuild([&](Options& o) { o.Folders = [&] { return std::vector<std::string>{"", base::PathText(exports)}; }; });
  auto inside = Add("k1", "x", base::PathText(hindi));
  auto outside = Add("k2", "x", base::PathText(dir_ / "other" / "INV.pdf"));
  ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
  ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
  EXPECT_EQ(Row(inside.ID).Status, store::StatusSent) << Row(inside.ID).LastError;
  EXPECT_EQ(Row(outside.ID).Status, store::StatusFailedFinal);
  EXPECT_EQ(Row(outside.ID).LastError, "file not found: INV.pdf");
  ASSERT_EQ(fake_->SentBy(number_.ID).size(), 1u);
  EXPECT_EQ(fake_->SentBy(number_.ID)[0].File, base::PathText(hindi));

  auto swapped = Add("k3", "x", base::PathText(exports / "sub" / "INV.pdf"));
  fs::rename(exports / "sub", dir_ / "moved");
  std::error_code ec;
  fs::create_directory_symlink(dir_ / "other", exports / "sub", ec);
  if (ec) GTEST_SKIP() << "this system's library makes no links (the platform's own tests make Windows links)";
  ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
  EXPECT_EQ(Row(swapped.ID).Status, store::StatusFailedFinal);
  EXPECT_EQ(Row(swapped.ID).LastError, "file not found: INV.pdf");
  EXPECT_EQ(fake_->SentBy(number_.ID).size(), 1u);
}

// An attachment that cannot be opened because the service has no descriptor left is
// not missing: the row waits and tries again (twice here, while the shortage lasts),
// then goes once descriptors are free; a file really missing still fails for good.
TEST_F(QueueTest, ADescriptorShortageAtSendTimeIsARetryNotAMissingFile) {
  const fs::path exports = dir_ / "exports";
  fs::create_directories(exports);
  std::ofstream(exports / "INV.pdf") << "%PDF-1.4 accepted";
  std::atomic<bool> short_of_files{true};
  std::atomic<int> opens{0};
  Rebuild([&](Options& o) {
    o.Folders = [&] { return std::vector<std::string>{base::PathText(exports)}; };
    o.OpenBeneath = [&](const fs::path& folder, const fs::path& path,
                        std::optional<platform::FolderID> pin) -> base::Result<platform::File> {
      ++opens;
      if (short_of_files) {
        return base::Fail(base::Error("open " + path.string() + ": Too many open files", platform::ErrTooManyFiles));
      }
      return platform::File::OpenBeneath(folder, path, pin);
    };
  });
  auto row = Add("k1", "x", base::PathText(exports / "INV.pdf"));
  auto gone = Add("k2", "x", base::PathText(exports / "GONE.pdf"));
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
    ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
    for (const auto& id : {row.ID, gone.ID}) {
      EXPECT_EQ(Row(id).Status, store::StatusScheduled) << Row(id).LastError;
      EXPECT_NE(Row(id).LastError.find("too many files are open"), std::string::npos) << Row(id).LastError;
      EXPECT_EQ(Row(id).LastError.find("file not found"), std::string::npos) << Row(id).LastError;
    }
    EXPECT_FALSE(*svc_->ProcessOne(ctx_, number_.ID)) << "a row waiting for its retry was taken again at once";
    now_ += std::chrono::minutes(round == 0 ? 1 : 3);
  }
  EXPECT_TRUE(fake_->SentBy(number_.ID).empty());
  short_of_files = false;
  ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
  ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
  EXPECT_EQ(Row(row.ID).Status, store::StatusSent) << Row(row.ID).LastError;
  EXPECT_EQ(Row(gone.ID).Status, store::StatusFailedFinal);
  EXPECT_EQ(Row(gone.ID).LastError, "file not found: GONE.pdf");
  ASSERT_EQ(fake_->SentBy(number_.ID).size(), 1u);
  EXPECT_GE(opens.load(), 6);
}

// The allowed folder itself swapped after the row was accepted, for another folder or
// for a link to one elsewhere: nothing is sent from there, and the row says why; a
// folder that was a link when it was pinned stays allowed.
TEST_F(QueueTest, AnAllowedFolderReplacedAfterItWasPinnedSendsNothing) {
  const fs::path allowed = dir_ / "A";
  const fs::path linked = dir_ / "L";
  fs::create_directories(allowed);
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directories(dir_ / "real");
  std::ofstream(allowed / "inv.pdf") << "%PDF-1.4 accepted";
  std::ofstream(dir_ / "elsewhere" / "inv.pdf") << "%PDF-1.4 outside";
  std::ofstream(dir_ / "real" / "l.pdf") << "%PDF-1.4 through the link";
  std::error_code ec;
  fs::create_directory_symlink(dir_ / "real", linked, ec);
  const bool links = !ec;
  auto pinned = std::make_shared<platform::PinnedFolders>();
  pinned->Pin({allowed, linked});
  Rebuild([&](Options& o) {
    o.Folders = [&] { return std::vector<std::string>{base::PathText(allowed), base::PathText(linked)}; };
    o.Pinned = pinned;
  });
  auto first = Add("k1", "x", base::PathText(allowed / "inv.pdf"));
  ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
  EXPECT_EQ(Row(first.ID).Status, store::StatusSent) << Row(first.ID).LastError;
  if (links) {
    auto through = Add("k2", "x", base::PathText(linked / "l.pdf"));
    ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
    EXPECT_EQ(Row(through.ID).Status, store::StatusSent) << Row(through.ID).LastError;
  }
  const size_t sent = fake_->SentBy(number_.ID).size();

  const std::string why = "file not found: inv.pdf (its folder " + base::PathText(allowed) +
                          " was replaced since the service started; restart the service to send from the new one)";
  auto again = [&](const std::string& key) {
    auto row = Add(key, "x", base::PathText(allowed / "inv.pdf"));
    ASSERT_TRUE(*svc_->ProcessOne(ctx_, number_.ID));
    EXPECT_EQ(Row(row.ID).Status, store::StatusFailedFinal);
    EXPECT_EQ(Row(row.ID).LastError, why);
    EXPECT_EQ(fake_->SentBy(number_.ID).size(), sent);
  };
  // Another folder of the same name, holding a file of the same name.
  fs::rename(allowed, dir_ / "A-moved");
  fs::create_directories(allowed);
  fs::copy_file(dir_ / "elsewhere" / "inv.pdf", allowed / "inv.pdf");
  again("k3");
  if (!links) GTEST_SKIP() << "this system's library makes no links (the platform's own tests make Windows links)";
  fs::remove_all(allowed);
  fs::create_directory_symlink(dir_ / "elsewhere", allowed);
  again("k4");
}

// A failure that repeats at every poll (a full disk refusing every claim) is logged
// once, again after the interval with the count of repeats, and its end is told.
TEST_F(QueueTest, ARepeatingFailureIsLoggedOncePerInterval) {
  Add("k1", "x");
  ASSERT_TRUE(db_->SQL().ExecScript(
      "CREATE TRIGGER full BEFORE UPDATE ON queue BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"));
  std::atomic<int64_t> clock_s{1765800000};
  std::atomic<int> readings{0};
  Rebuild([&](Options& o) {
    o.Now = [&] {
      readings++;
      return base::Time(std::chrono::seconds(clock_s.load()));
    };
    o.Poll = 1ms;
  });
  auto count = [&](const std::string& message, bool repeated) {
    int n = 0;
    for (const auto& r : sink_->Records()) {
      if (r.message != message) continue;
      bool has =
          std::any_of(r.fields.begin(), r.fields.end(), [](const base::Field& f) { return f.key == "repeated"; });
      if (has == repeated) n++;
    }
    return n;
  };
  auto waitFor = [&](const std::function<bool()>& cond) {
    (void)testenv::WaitUntil(cond);
    return cond();
  };
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread run([&, ctx = ctx] { EXPECT_TRUE(svc_->Run(ctx)); });
  ASSERT_TRUE(waitFor([&] { return count("process queue item", false) == 1; }));
  const int at_first_line = readings.load();
  std::this_thread::sleep_for(100ms);  // about twenty more polls, on an idle machine
  // Every attempt reads the clock a few times: fifty more readings mean the worker has
  // failed again since the first line, so the next line has repeats to count however
  // late a busy machine runs it.
  EXPECT_TRUE(waitFor([&] { return readings.load() >= at_first_line + 50; }));
  EXPECT_EQ(count("process queue item", false), 1);
  EXPECT_EQ(count("process queue item", true), 0);
  clock_s += 60;
  EXPECT_TRUE(waitFor([&] { return count("process queue item", true) == 1; }));
  ASSERT_TRUE(db_->SQL().ExecScript("DROP TRIGGER full;"));
  EXPECT_TRUE(waitFor([&] { return count("processing queue items works again", false) == 1; }));
  cancel();
  run.join();
  EXPECT_EQ(count("process queue item", false), 1);
  EXPECT_EQ(fake_->SentBy(number_.ID).size(), 1u);
}

}  // namespace
}  // namespace velqor::queue

// The crash is made with fork and SIGKILL, which Windows lacks; recovery itself is
// the same code on both systems.
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velqor::queue {
namespace {

// The process dies while a row is being sent: the next start returns it to the queue
// and it goes out once, and nothing else is lost or doubled.
TEST(QueueCrash, AKilledWorkerLeavesItsRowToBeSentAgainOnce) {
  auto dir = fs::temp_directory_path() / ("velqor-queue-crash-" + std::to_string(testenv::Pid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string path = (dir / "app.db").string();
  base::Context ctx;
  std::string profile, first, second;
  {
    auto db = *store::Open(ctx, path);
    profile = db->CreateProfile(ctx, "Main", base::Now())->ID;
    for (auto* key : {"k1", "k2"}) {
      store::NewItem n;
      n.ProfileID = profile;
      n.VoucherType = "Sales";
      n.Recipient = "919876543210";
      n.IdemKey = key;
      n.CaptionRaw = key;
      auto r = db->Enqueue(ctx, base::Now(), n);
      (first.empty() ? first : second) = r->item.ID;
    }
    ASSERT_TRUE(db->Close());
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto db = *store::Open(base::Context(), path);
    auto fake = wa::NewFake();
    fake->SetSendHook([&](const std::string&, const std::string&) {
      char c = 1;
      (void)!::write(ready[1], &c, 1);
      ::pause();  // killed here, in the middle of the first send
      return base::Error();
    });
    // Ids handed out before this one, so its id differs from what a new process
    // would hand out first.
    for (int i = 0; i < 5; ++i) (void)(*fake->For(profile))->NewMessageID();
    auto svc = New(db, fake, base::Logger());
    (void)svc->ProcessOne(base::Context(), profile);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  auto db = *store::Open(ctx, path);
  EXPECT_EQ(db->GetItem(ctx, first)->Status, store::StatusSending);
  EXPECT_EQ(db->GetItem(ctx, first)->WAMessageID, "FAKEG6");
  EXPECT_EQ(db->GetItem(ctx, second)->Status, store::StatusQueued);
  auto fake = wa::NewFake();
  Options o;
  o.Poll = std::chrono::milliseconds(10);
  auto svc = New(db, fake, base::Logger(), std::move(o));
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  std::thread run([&, c2 = run_ctx] { (void)svc->Run(c2); });
  (void)testenv::WaitUntil([&] { return fake->Counter() >= 2; });
  cancel();
  run.join();
  auto sent = fake->SentBy(profile);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Text, "k1");
  EXPECT_EQ(sent[0].ID, "FAKEG6");  // the id stored before the crash
  EXPECT_EQ(sent[1].Text, "k2");
  EXPECT_EQ(db->GetItem(ctx, first)->Status, store::StatusSent);
  EXPECT_EQ(db->GetItem(ctx, first)->Attempts, 2);
  EXPECT_EQ(db->GetItem(ctx, second)->Status, store::StatusSent);
  db.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velqor::queue
#endif

namespace velqor::queue {
namespace {

// Stopping records the outcome of the send in progress instead of leaving it half-done.
TEST_F(QueueTest, StoppingRecordsTheSendInProgress) {
  auto it = Add("k1", "x");
  auto [ctx, cancel] = base::WithCancel(ctx_);
  fake_->SetSendHook([&, cancel = cancel](const std::string&, const std::string&) {
    cancel();  // the service stops while WhatsApp takes the message
    return base::Error();
  });
  ASSERT_TRUE(*svc_->ProcessOne(ctx, number_.ID));
  EXPECT_EQ(Row(it.ID).Status, store::StatusSent);
}

}  // namespace
}  // namespace velqor::queue
