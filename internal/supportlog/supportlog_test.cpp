/*
 * Drives the log through its public methods in a folder of its own per test, and compares the
 * bytes on disk and the entries read back with expected text. The fixture fixes the time zone and
 * a clock that a test can move through now_, so expected lines and dates are exact. Opening a
 * second log on the same folder plays a restart: what was in memory is gone and only the files
 * count. Files written by hand supply torn, stray or old lines.
 */
#include "internal/supportlog/supportlog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/pathtext.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include "testing/testenv/testenv.h"

namespace fs = std::filesystem;

namespace velqor::supportlog {
namespace {

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

class SupportLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A zone ahead of UTC, so that local dates and times are really local.
    testenv::SetTZ("IST-5:30");
    // Named after the running test, so tests that run side by side do not share a folder; a folder
    // left by an aborted run is removed first.
    dir_ = fs::path(::testing::TempDir()) /
           ("supportlog-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    now_ = base::FromLocal(2025, 4, 1, 9, 30, 5);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<Log> OpenLog() {
    auto log = Open((dir_ / "support").string());
    // Reads now_ at each call, so changing now_ moves logs already open. It holds this, so a log
    // must not be used after its fixture is gone.
    log->Now = [this] { return now_; };
    return log;
  }
  fs::path Day(std::string_view day) { return dir_ / "support" / ("support-" + std::string(day) + ".log"); }

  fs::path dir_;
  base::Time now_;
};

TEST_F(SupportLogTest, GoldenLines) {
  auto log = OpenLog();
  log->Info("FOUND", "F0012", "invoice {} for {}", base::Quote("S-12.json"), "+91 98765 43210");
  // Twelve digits: seven become stars and the last five stay.
  log->Problem(W06, "WHATSAPP", "", "{}: disconnected", Mask("919876543210"));
  // The line feed must come out as a blank, or the entry would break over two lines.
  log->Problem(E05, "REJECTED", "F0012", "no text\nand no file");
  log->Info("DELIVERED", "", "to *****43210");
  // Without further arguments the plain overload is taken, so braces are text and not
  // placeholders.
  log->Info("SETTINGS", "", "plain text with {braces}");
  // Thirteen letters overrun the nine places of the event column; one blank still parts the event
  // from the text.
  log->Info("VERYLONGEVENT", "", "pushed");
  const std::string todo = std::string(36, ' ') + "What to do: ";
  EXPECT_EQ(ReadAll(Day("2025-04-01")),
            "2025-04-01 09:30:05 INFO  FOUND     [F0012] invoice \"S-12.json\" for +91 98765 43210\n"
            "2025-04-01 09:30:05 WARN  WHATSAPP  W06: *******43210: disconnected\n" +
                todo + std::string(W06.Todo) + "\n" +
                "2025-04-01 09:30:05 ERROR REJECTED  [F0012] E05: no text and no file\n" + todo +
                std::string(E05.Todo) + "\n" +
                "2025-04-01 09:30:05 INFO  DELIVERED to *****43210\n"
                "2025-04-01 09:30:05 INFO  SETTINGS  plain text with {braces}\n"
                "2025-04-01 09:30:05 INFO  VERYLONGEVENT pushed\n");
  // The number inside the text is split by blanks, so it stays; a whole run is masked.
  log->Info("SENT", "", "to +919876543210");
  EXPECT_TRUE(ReadAll(Day("2025-04-01")).ends_with("INFO  SENT      to *******43210\n"));

  // Just after local midnight the line goes to the new local day's file.
  now_ = base::FromLocal(2025, 4, 2, 0, 0, 1);
  log->Info("START", "", "Velqor 1.4.2");
  EXPECT_EQ(ReadAll(Day("2025-04-02")), "2025-04-02 00:00:01 INFO  START     Velqor 1.4.2\n");
  EXPECT_EQ(log->Days(), (std::vector<std::string>{"2025-04-02", "2025-04-01"}));
}

// A log folder below a Hindi install folder (C:\वेल्कोर\data\logs\support): the lines and
// references go there, and nowhere else.
TEST_F(SupportLogTest, AHindiFolderKeepsItsLines) {
  const fs::path root =
      dir_ / base::U8Path("\xE0\xA4\xB5\xE0\xA5\x87\xE0\xA4\xB2\xE0\xA5\x8D\xE0\xA4\x95\xE0\xA5\x8B\xE0\xA4\xB0");
  {
    auto log = Open(base::PathText(root / "support"));
    log->Now = [this] { return now_; };
    log->Info("start", "", "velqor started");
    log->Bind("item-1", log->NewRef());
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(base::PathText(e.path().filename()));
  // A wrongly decoded path would leave a second, garbled folder beside this one.
  EXPECT_EQ(names, std::vector<std::string>{base::PathText(root.filename())});
  EXPECT_NE(ReadAll(root / "support" / "support-2025-04-01.log").find("velqor started"), std::string::npos);
  EXPECT_EQ(ReadAll(root / "support" / "refs.tsv"), "2025-04-01\t-\tF0001\n2025-04-01\titem-1\tF0001\n");
  EXPECT_EQ(Open(base::PathText(root / "support"))->RefOf("item-1"), "F0001");
}

TEST_F(SupportLogTest, DayFileSizeCap) {
  auto log = OpenLog();
  log->Info("START", "", "x");
  // 38 bytes: 37 of fixed parts and the "x". The limit becomes 118, so a line of 100 bytes would
  // reach 138 and is dropped.
  const auto first = fs::file_size(Day("2025-04-01"));
  // 80 bytes short of the limit: a 100-byte line is dropped with one notice.
  log->MaxDayBytes = static_cast<int64_t>(first) + 80;
  std::string text100(100 - 37, 'a');  // 37 bytes of time, level, event, blanks and line feed
  log->Info("START", "", text100);
  log->Info("START", "", text100);
  const std::string notice =
      "2025-04-01 09:30:05 WARN  LOG       today's log is full; later lines of today are not kept\n";
  std::string content = ReadAll(Day("2025-04-01"));
  // Two dropped lines leave one notice. It is written past the limit: 38 + 91 = 129 bytes.
  EXPECT_EQ(content.substr(first), notice);

  // A line that brings the file to exactly the limit is still written.
  log->MaxDayBytes = static_cast<int64_t>(content.size()) + 40;
  // 129 + 40 = 169, exactly the limit. The next line finds no room, and no second notice comes, as
  // this log has already written one for the day.
  log->Info("START", "", std::string(40 - 37, 'b'));
  EXPECT_EQ(fs::file_size(Day("2025-04-01")), static_cast<uintmax_t>(log->MaxDayBytes));
  log->Info("START", "", "c");
  EXPECT_EQ(fs::file_size(Day("2025-04-01")), static_cast<uintmax_t>(log->MaxDayBytes));

  // A restarted service writes the notice once more.
  auto again = OpenLog();
  again->MaxDayBytes = log->MaxDayBytes;
  again->Info("START", "", "d");
  EXPECT_TRUE(ReadAll(Day("2025-04-01")).ends_with("bbb\n" + notice));
}

TEST_F(SupportLogTest, References) {
  {
    auto log = OpenLog();
    EXPECT_EQ(log->NewRef(), "F0001");
    EXPECT_EQ(log->NewRef(), "F0002");
    log->Bind("item-1", "F0002");
    // An empty key, an empty reference and a key with a tab are refused; the file compared below
    // has no line for them.
    log->Bind("", "F0002");
    log->Bind("item-2", "");
    log->Bind("bad\tkey", "F0002");
    EXPECT_EQ(log->RefOf("item-1"), "F0002");
    log->Bind("item-1", "F0001");
    EXPECT_EQ(log->RefOf("item-1"), "F0001");
    EXPECT_EQ(log->RefOf("unknown"), "");
  }
  EXPECT_EQ(ReadAll(dir_ / "support" / "refs.tsv"),
            "2025-04-01\t-\tF0001\n2025-04-01\t-\tF0002\n2025-04-01\titem-1\tF0002\n2025-04-01\titem-1\tF0001\n");

  // A restart continues above the highest number and after a torn last line.
  WriteAll(dir_ / "support" / "refs.tsv",
           "2025-04-01\t-\tF9998\nbroken line\n2025-04-01\titem-9\tF0007\n2025-04-01\tite");
  // The highest number is 9998 although F0007 comes later; "broken line" has one field and the
  // torn end two, so both are skipped.
  auto log = OpenLog();
  EXPECT_EQ(log->RefOf("item-9"), "F0007");
  EXPECT_EQ(log->NewRef(), "F9999");
  // Four digits are the minimum width, so the number grows to five.
  EXPECT_EQ(log->NewRef(), "F10000");
  EXPECT_EQ(Open((dir_ / "support").string())->RefOf("item-9"), "F0007");
  // The torn piece is closed by one line feed, and the second append adds no further one.
  EXPECT_TRUE(ReadAll(dir_ / "support" / "refs.tsv").ends_with("\tite\n2025-04-01\t-\tF9999\n2025-04-01\t-\tF10000\n"));

  auto missing = Open((dir_ / "nowhere").string());
  EXPECT_EQ(missing->NewRef(), "F0001");
}

TEST_F(SupportLogTest, ReadFiltersAndLimits) {
  auto log = OpenLog();
  EXPECT_EQ(log->Read("", false, "", 0)->size(), 0u);  // no day file at all
  log->Info("FOUND", "F0012", "invoice.json");
  log->Problem(W09, "RETRY", "F0012", "to *****43210 | attempt 1 failed: timeout");
  log->Info("SENT", "F0013", "to *****11111 | attempt 1");
  log->Problem(E07, "FAILED", "", "to *****22222 | boom");

  // All four entries carry the same second, so newest first follows from their place in the file.
  auto all = log->Read("", false, "", 0);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0],
            (Entry{"2025-04-01 09:30:05", "ERROR", "FAILED", "", "E07: to *****22222 | boom", std::string(E07.Todo)}));
  EXPECT_EQ((*all)[3], (Entry{"2025-04-01 09:30:05", "INFO", "FOUND", "F0012", "invoice.json", ""}));

  EXPECT_EQ(base::MarshalJSON(ToJSON((*all)[3])),
            R"({"time":"2025-04-01 09:30:05","level":"INFO","event":"FOUND","ref":"F0012","text":"invoice.json"})");
  EXPECT_TRUE(base::MarshalJSON(ToJSON((*all)[0])).ends_with(R"(,"todo":")" + std::string(E07.Todo) + "\"}"));

  auto problems = log->Read("2025-04-01", true, "", 0);
  ASSERT_EQ(problems->size(), 2u);
  EXPECT_EQ((*problems)[1].Level, "WARN");
  EXPECT_EQ((*problems)[1].Todo, W09.Todo);

  // Blanks around the query are trimmed and case is ignored; FOUND and RETRY carry the reference.
  auto by_ref = log->Read("", false, "  f0012 ", 0);
  ASSERT_EQ(by_ref->size(), 2u);
  EXPECT_EQ((*by_ref)[0].Event, "RETRY");
  EXPECT_EQ(log->Read("", false, "no such thing", 0)->size(), 0u);
  EXPECT_EQ(log->Read("", false, "sent", 0)->size(), 1u);
  EXPECT_EQ(log->Read("", false, "", 3)->size(), 3u);

  // A second advice line replaces the first; strays and advice before any entry are skipped.
  const std::string todo = std::string(36, ' ') + "What to do: ";
  WriteAll(Day("2025-03-31"), todo + "orphan\nnot a line\n2025-03-31 10:00:00 WARN  X  W09: a\n" + todo + "one\n" +
                                  todo + "two\n2025-03-31 10:00:01 INFO  SENT      bad \xff byte\n");
  auto other = log->Read("2025-03-31", false, "", 0);
  ASSERT_EQ(other->size(), 2u);
  EXPECT_EQ((*other)[1].Todo, "two");
  // Latin-1 matching takes 0xFF as a character, and the byte comes back unchanged.
  EXPECT_EQ((*other)[0].Text, "bad \xff byte");

  std::string many;
  for (int i = 0; i < 600; ++i) many += "2025-03-30 10:00:00 INFO  SENT      line " + std::to_string(i) + "\n";
  WriteAll(Day("2025-03-30"), many);
  auto limited = log->Read("2025-03-30", false, "", 0);
  ASSERT_EQ(limited->size(), 500u);
  EXPECT_EQ((*limited)[0].Text, "line 599");

  // The right form but not a calendar date; the path below already fails on its form, before a
  // file is opened.
  auto bad = log->Read("2025-02-30", false, "", 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(), "that is not a day");
  EXPECT_FALSE(log->Read("../../etc/passwd", false, "", 0).has_value());
  EXPECT_EQ(log->Read("2024-02-29", false, "", 0)->size(), 0u);  // valid, no file
}

TEST_F(SupportLogTest, PruneBoundary) {
  auto log = OpenLog();
  // With the clock at 2025-04-01 the cutoff is 2025-01-01: that day stays and 2024-12-31 goes.
  for (const char* day : {"2024-12-31", "2025-01-01", "2025-03-31"}) WriteAll(Day(day), "x\n");
  WriteAll(dir_ / "support" / "other.log", "x\n");
  WriteAll(dir_ / "support" / "refs.tsv",
           "2024-12-31\told-item\tF0001\n2024-12-31\t-\tF0002\n2025-01-01\tkept-item\tF0003\nshort\n");
  // Opened again because the first log loaded its references before this table was written.
  log = OpenLog();
  EXPECT_EQ(log->RefOf("old-item"), "F0001");
  log->Prune();
  EXPECT_EQ(log->Days(), (std::vector<std::string>{"2025-03-31", "2025-01-01"}));
  EXPECT_TRUE(fs::exists(dir_ / "support" / "other.log"));
  EXPECT_EQ(log->RefOf("old-item"), "");
  EXPECT_EQ(log->RefOf("kept-item"), "F0003");
  // F0003 is both the highest number issued and the highest kept, so no "-" line is added; "short"
  // goes for its field count.
  EXPECT_EQ(ReadAll(dir_ / "support" / "refs.tsv"), "2025-01-01\tkept-item\tF0003\n");
  EXPECT_FALSE(fs::exists(dir_ / "support" / "refs.tsv.tmp"));
  EXPECT_EQ(log->NewRef(), "F0004");

  // Once every line is old, one line keeps the highest number, so a restart
  // never hands out a reference again.
  now_ = base::FromLocal(2025, 8, 1, 9, 0, 0);
  // The cutoff is now 2025-05-03, so the lines of F0003 and F0004 are both dropped and the highest
  // kept number is 0.
  log->Prune();
  EXPECT_EQ(ReadAll(dir_ / "support" / "refs.tsv"), "2025-08-01\t-\tF0004\n");
  EXPECT_EQ(log->Days(), std::vector<std::string>{});
  EXPECT_EQ(OpenLog()->NewRef(), "F0005");

  // A missing folder stays missing.
  auto absent = Open((dir_ / "nowhere").string());
  absent->Prune();
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(SupportLogTest, ConcurrentWritersNeitherInterleaveNorRepeatReferences) {
  auto log = OpenLog();
  // One list per thread, so the test itself needs no lock.
  std::vector<std::string> refs[4];
  {
    // The jthreads join when this block ends, so the checks below see finished writers.
    std::vector<std::jthread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) {
          refs[t].push_back(log->NewRef());
          log->Problem(W09, "RETRY", refs[t].back(), "thread {} line {}", t, i);
        }
      });
    }
  }
  std::set<std::string> unique;
  for (auto& r : refs) unique.insert(r.begin(), r.end());
  EXPECT_EQ(unique.size(), 400u);
  auto entries = log->Read("", false, "", 1000);
  ASSERT_EQ(entries->size(), 400u);
  // Had another writer come between an entry and its advice, the advice would sit under the wrong
  // entry and leave one without.
  for (const auto& e : *entries) EXPECT_EQ(e.Todo, W09.Todo);
}

}  // namespace
}  // namespace velqor::supportlog
