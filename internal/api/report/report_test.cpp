/*
 * Checks the exact text of the support reports and the layout of the support bundle. The scrubbing
 * tests pass short strings to plain functions. The others share a fixture with its own temporary
 * folder, a database and a fixed time and zone, so whole lines can be compared. Two of them write
 * day files into the folder of an open support log, build the ZIP in memory and read it back, once
 * byte by byte and once through libzip.
 */
#include "internal/api/report/report.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/rand.h"
#include "internal/store/store.h"
#include "internal/supportlog/supportlog.h"
#include "testing/testenv/testenv.h"

namespace velqor::api::report {
namespace {

namespace fs = std::filesystem;

TEST(Scrub, RemovesSecretsAndMasksNumbers) {
  // Digits are counted across the plus sign and spaces: +91 98765 43210 has twelve, so seven stars
  // and the last five remain. Six digits stay, seven become two stars and five digits. The date
  // and time also hold twelve digits, yet must come through untouched.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"shop password: hunter2 counter", "shop [removed] counter"},
      {"Authorization: Bearer abc.def", "[removed]"},  // scheme word and value go with the name
      {"mail asha@example.co.in now", "mail [e-mail removed] now"},
      {"C:\\Users\\ravi\\AppData\\x failed", "C:\\Users\\<user>\\AppData\\x failed"},
      {"call +91 98765 43210", "call *******43210"},
      {"at 2026-03-05 14:07", "at 2026-03-05 14:07"},
      {"code 123456", "code 123456"},
      {"code 1234567", "code **34567"},
      {"id " + std::string(32, '7'), "id [removed]"},
      {"/var/lib/velqor/data/exports/invoices/x", "[removed]"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrubDiag(c.in), c.want) << c.in;
  EXPECT_EQ(maskPhone("919876543210"), "*******43210");
  // A stored number is starred even at a length that free text leaves alone. Blank gives "(none)",
  // but text without any digit gives an empty string.
  EXPECT_EQ(maskPhone("123"), "***");
  EXPECT_EQ(maskPhone("  "), "(none)");
  EXPECT_EQ(maskPhone("abc"), "");
}

// The diagnostics report and the support log's texts share one credential
// step: neither may keep the value behind a scheme word.
TEST(Scrub, CredentialsGoTheSameWayInBothTexts) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Authorization: Basic dXNlcjpwYXNz end", "[removed] end"},
      {"authorization=basic dXNlcjpwYXNz", "[removed]"},
      {"Authorization: Bearer eyJhbGciOi.x.y end", "[removed] end"},
      {"sent Bearer eyJhbGciOi.x.y end", "sent [removed] end"},
      {"header AUTHORIZATION : Digest abc123 end", "header [removed] end"},
      {"basic plan ok", "basic plan ok"},
  };
  // The same input must give the same string from both scrubbers, so changing one alone fails
  // here. The last row guards against removing too much: "basic" with no header name before it is
  // an ordinary word.
  for (const auto& c : cases) {
    EXPECT_EQ(scrubDiag(c.in), c.want) << "report: " << c.in;
    EXPECT_EQ(supportlog::Scrub(c.in), c.want) << "support log: " << c.in;
  }
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // POSIX zone strings count west of Greenwich as positive, so -5:30 is ahead of UTC: 08:37:09Z
    // in now_ prints as 14:07:09 +05:30.
    testenv::SetTZ("IST-5:30");
    // The process id and test name keep test programs running side by side out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("velqor-report-" + std::to_string(testenv::Pid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = *store::Open(ctx_, (dir_ / "app.db").string());
    ASSERT_TRUE(base::ParseRFC3339("2026-03-05T08:37:09Z", now_));
  }
  void TearDown() override {
    // The database is let go before its folder is deleted, since Windows normally refuses to
    // delete an open file.
    db_.reset();
    fs::remove_all(dir_);
  }
  base::Context ctx_;
  fs::path dir_;
  std::shared_ptr<store::DB> db_;
  base::Time now_;
};

TEST_F(ReportTest, DiagnosticsOfAnEmptyAndAFilledService) {
  DiagnosticsInput in{"1.4.2", now_ - std::chrono::hours(26) - std::chrono::minutes(3), now_, "SHOP-PC"};
  std::string empty = diagnosticsText(ctx_, db_.get(), in);
  EXPECT_EQ(empty,
            "Velqor diagnostics report\n"
            "Made at: 2026-03-05 14:07:09 +05:30\n"
            "This report holds no passwords, tokens or full phone numbers.\n"
            "\n"
            "Program: Velqor 1.4.2\n"
            "System: windows/amd64\n"
            "PC name: SHOP-PC\n"
            "Running for: 26h3m0s\n"
            "\nWhatsApp numbers\n  none\n"
            "\nMessages by state\n  none\n");
  auto p = db_->CreateProfile(ctx_, "Counter password: x1", now_);
  ASSERT_TRUE(
      db_->SetProfileState(ctx_, p->ID, store::StateConnected, "919876543210@s.whatsapp.net", "919876543210", now_));
  // Twelve failures are two more than the report lists. Each item has its own IdemKey, k0 to k11,
  // to stay a separate message, and the error text plants an e-mail address and a phone number.
  for (int i = 0; i < 12; ++i) {
    store::NewItem n;
    n.ProfileID = p->ID;
    n.VoucherType = "Sales";
    n.Recipient = "919876543210";
    n.IdemKey = "k" + std::to_string(i);
    auto it = db_->Enqueue(ctx_, now_, n);
    ASSERT_TRUE(db_->Fail(ctx_, it->item.ID, "mailed ops@example.com at +91 98765 43210", true, {}, now_));
  }
  std::string full = diagnosticsText(ctx_, db_.get(), in);
  EXPECT_NE(full.find("  Counter [removed]: connected, number *******43210\n"), std::string::npos) << full;
  EXPECT_NE(full.find("\nMessages by state\n  failed_final: 12\n"), std::string::npos);
  EXPECT_NE(full.find("Latest failed messages\n  2026-03-05 08:37  Sales  mailed [e-mail removed] at *******43210\n"),
            std::string::npos);
  // Counts the listed failures from the heading on; pos + 1 steps past the last hit, without which
  // the loop would never end. The state count says 12, but the list stops at 10.
  size_t lines = 0;
  for (size_t pos = full.find("Latest failed messages");
       (pos = full.find("  2026-03-05", pos + 1)) != std::string::npos;)
    ++lines;
  EXPECT_EQ(lines, 10u);
  EXPECT_EQ(CRLF("a\nb\n"), "a\r\nb\r\n");
}

// Every member carries the zero DOS date and time: read from the archive's own
// directory on every system, and by zipinfo where it is installed (Linux).
TEST_F(ReportTest, BundleMembersCarryNoTime) {
  auto log = supportlog::Open((dir_ / "support").string());
  fs::create_directories(dir_ / "support");
  std::ofstream(dir_ / "support" / "support-2026-03-05.log", std::ios::binary) << "2026-03-05 14:07:09 INFO START\n";
  auto z = Bundle("diag\n", "drop\n", "settings\n", *log);
  ASSERT_TRUE(z) << z.error().What();
  const std::vector<std::string> want = {"diagnostics.txt", "drop-folder.txt", "settings.txt",
                                         "log/support-2026-03-05.log"};
  // The central directory (where the end record, "PK\5\6", says it starts, with
  // the count of members): per member "PK\1\2", the time and date at offsets 12 and
  // 14, the lengths of name, extra field and comment at 28, 30, 32, the name at 46.
  const std::string& b = *z;
  // ZIP numbers are little-endian. The step through unsigned char keeps bytes from 0x80 up from
  // being sign-extended and spoiling the value.
  auto u16 = [&](size_t at) {
    return static_cast<size_t>(static_cast<unsigned char>(b[at])) |
           static_cast<size_t>(static_cast<unsigned char>(b[at + 1])) << 8;
  };
  // Searched from the back, because the end record comes last and packed data may hold the same
  // four bytes by chance.
  const size_t end = b.rfind(std::string("PK\5\6", 4));
  ASSERT_NE(end, std::string::npos);
  ASSERT_LE(end + 22, b.size());
  std::vector<std::string> seen;
  size_t at = u16(end + 16) | u16(end + 18) << 16;
  for (size_t i = 0; i < u16(end + 10); ++i) {
    ASSERT_LE(at + 46, b.size());
    ASSERT_EQ(b.compare(at, 4, std::string("PK\1\2", 4)), 0);
    const std::string name = b.substr(at + 46, u16(at + 28));
    EXPECT_EQ(u16(at + 12), 0u) << name;
    EXPECT_EQ(u16(at + 14), 0u) << name;
    seen.push_back(name);
    // Entries vary in size: "settings.txt" with no extra field or comment takes 46 + 12 = 58
    // bytes.
    at += 46 + u16(at + 28) + u16(at + 30) + u16(at + 32);
  }
  std::vector<std::string> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> want_sorted = want;
  std::sort(want_sorted.begin(), want_sorted.end());
  EXPECT_EQ(sorted, want_sorted);
#ifndef _WIN32
  const fs::path file = dir_ / "bundle.zip";
  std::ofstream(file, std::ios::binary) << *z;
  FILE* p = popen(("zipinfo -T " + file.string() + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string listing;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) listing += buf;
  ASSERT_EQ(pclose(p), 0) << listing;
  int members = 0;
  for (const std::string& name : want) {
    size_t at = listing.find(" " + name + "\n");
    ASSERT_NE(at, std::string::npos) << listing;
    size_t line = listing.rfind('\n', at) + 1;
    // DOS years count from 1980, so a zero date reads as year 1980, month 0, day 0, and the zero
    // time follows the dot.
    EXPECT_NE(listing.substr(line, at - line).find(" 19800000.000000"), std::string::npos) << listing;
    ++members;
  }
  EXPECT_EQ(members, 4);
#endif
}

TEST_F(ReportTest, SettingsReportWithoutDropFolder) {
  EXPECT_EQ(settingsReport(ctx_, db_.get(), nullptr, nullptr, "91"), "Default country code: 91\n");
  EXPECT_EQ(dropReport(ctx_, nullptr), "The drop folder is not available.\n");
}

TEST_F(ReportTest, BundleKeepsTheNewestDaysUnderTheLimit) {
  auto log = supportlog::Open((dir_ / "support").string());
  fs::create_directories(dir_ / "support");
  // Ten days of 900 KiB that do not compress: the newest five fit under 5 MiB.
  for (int d = 1; d <= 10; ++d) {
    std::ofstream out(dir_ / "support" / fmt::format("support-2026-03-{:02}.log", d), std::ios::binary);
    // Random bytes keep their size in a ZIP: five days take 4,500 KiB of the 5,120 allowed, and a
    // sixth would make 5,400.
    out << base::SecureRandomBytes(size_t{900} * 1024);
  }
  auto z = Bundle("diag\n", "drop\n", "settings\n", *log);
  ASSERT_TRUE(z) << z.error().What();
  EXPECT_LE(z->size(), 5u * 1024 * 1024);
  zip_error_t err;
  // The 0 leaves the buffer owned by z, which must outlive the archive.
  zip_source_t* src = zip_source_buffer_create(z->data(), z->size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i)
    names.push_back(zip_get_name(za, static_cast<zip_uint64_t>(i), 0));
  zip_close(za);
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[0], "diagnostics.txt");
  EXPECT_EQ(names[1], "drop-folder.txt");
  EXPECT_EQ(names[2], "settings.txt");
  EXPECT_EQ(names[3], "log/support-2026-03-10.log");
  EXPECT_EQ(names.size(), 3u + 5u);
  EXPECT_EQ(names.back(), "log/support-2026-03-06.log");
  EXPECT_EQ(BundleName(now_), "velqor-support-20260305-1407.zip");

  // 30 February has the right form but is no calendar day, so checking the form is not enough.
  auto [st, view] = SupportLogView(*log, "2026-02-30", "", "");
  EXPECT_EQ(st, 400);
  EXPECT_EQ(view["message"], "that is not a day");
  // An empty day picks the newest one, and the list of days holds all ten, not just the five that
  // fit the bundle.
  auto [st2, view2] = SupportLogView(*log, "", "1", "");
  EXPECT_EQ(st2, 200);
  EXPECT_EQ(view2["day"], "2026-03-10");
  EXPECT_EQ(view2["days"].size(), 10u);
}

}  // namespace
}  // namespace velqor::api::report
