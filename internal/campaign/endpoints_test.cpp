/*
 * Drives the campaign endpoints as plain functions against a real database and a temporary data
 * folder, then sends the upload once more over a socket. A typical test builds a Body, passes it
 * with a fresh Env, and compares the answer, the queue rows and the contents of the campaigns
 * folder. The fixture holds the state that tests share with the endpoints: the clock, the
 * database, the safety layer and the file limit. A start with a file needs an upload first,
 * because it takes over that upload's folder. Steps that change the fixture, such as moving the
 * clock or reopening the database, must come before the Env that should see them.
 */
#include "internal/campaign/endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/pathtext.h"
#include "base/strings.h"
#include "base/ulid.h"
#include "internal/api/server.h"
#include "internal/platform/drop/drop.h"
#include "internal/platform/file.h"
#include "internal/safety/safety.h"
#include "internal/store/store.h"
#include "testing/apitest/apitest.h"
#include "testing/testenv/testenv.h"

namespace velqor::campaign {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Marks a limit failure, so that too_large can tell it from the other ways a read may fail.
const base::Error kLimitHit("test body limit");

// A body that arrives in pieces and fails past a limit, as the server's body does.
Body Streamed(std::string content_type, std::string data, int64_t limit = -1, size_t piece = 4096) {
  Body b;
  b.content_type = std::move(content_type);
  // The closure owns the bytes and counts from zero on each call, so one Body can be read again;
  // the failed-upload test does that with its first case.
  b.read = [data = std::move(data), limit, piece](const std::function<bool(std::string_view)>& sink) -> base::Status {
    int64_t total = 0;
    for (size_t i = 0; i < data.size(); i += piece) {
      std::string_view chunk = std::string_view(data).substr(i, piece);
      total += static_cast<int64_t>(chunk.size());
      // Checked before the piece is handed over, so the piece that crosses the limit never reaches
      // the sink. With limit 600 and pieces of 100, six pieces arrive and the seventh fails at
      // 700. A negative limit switches the check off.
      if (limit >= 0 && total > limit) return base::Fail(kLimitHit);
      // This error is not kLimitHit, so too_large answers false for a sink that stopped by itself.
      if (!sink(chunk)) return base::Fail("stopped");
    }
    return base::Ok();
  };
  b.too_large = [](const base::Error& e) { return e.Is(kLimitHit); };
  return b;
}

// One part of a form. An empty file_name leaves the filename parameter out, which makes the part
// an ordinary field.
struct FormPart {
  std::string name, file_name, data;
};

// Writes the parts as a multipart body by hand, so that tests can also produce broken ones: close
// = false omits the final boundary, and a caller may cut the string at a chosen byte. For a part
// named "file" with a five-character file name, the data starts at byte 117; the cut-off cases
// count from there.
std::string Form(const std::vector<FormPart>& parts, bool close = true) {
  std::string s;
  for (const auto& p : parts) {
    s += "--BOUNDARY\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.file_name.empty()) s += "; filename=\"" + p.file_name + "\"";
    s += "\r\nContent-Type: application/octet-stream\r\n\r\n" + p.data + "\r\n";
  }
  if (close) s += "--BOUNDARY--\r\n";
  return s;
}
// The boundary must be the same word that Form writes between its parts.
constexpr char kFormType[] = "multipart/form-data; boundary=BOUNDARY";

// Gives the whole reply as text, so a comparison also covers the order of the keys and catches an
// extra one.
std::string JSON(const Answer& a) { return base::MarshalJSON(a.body); }

// Gives each test its own folder, database and profile. The endpoints take their state through
// env(), so a test changes a field here and calls again.
class Endpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter separates the tests of one process and the process id separates processes
    // running side by side. A folder left by an earlier process with the same id is removed first.
    static std::atomic<int> n{0};
    dir = fs::temp_directory_path() / ("campaign-test-" + std::to_string(testenv::Pid()) + "-" + std::to_string(n++));
    fs::remove_all(dir);
    // Only the data folder is made, not "campaigns" inside it; the failed-upload test relies on
    // that folder being absent at the start.
    fs::create_directories(dir / "data");
    auto opened = store::Open(ctx, (dir / "app.db").string());
    ASSERT_TRUE(opened) << opened.error().What();
    db = *opened;
    auto p = db->CreateProfile(ctx, "Shop", now);
    ASSERT_TRUE(p);
    number = *p;
  }
  void TearDown() override {
    // db is still null when SetUp failed to open it. It is closed before the folder is removed,
    // since Windows may refuse to delete a file that is open.
    if (db) {
      EXPECT_TRUE(db->Close());
    }
    fs::remove_all(dir);
  }

  // Built anew on each call from the fixture's current fields. It holds raw pointers, so an Env
  // taken before the database is reopened must not be used afterwards.
  Env env() {
    Env e;
    e.ctx = ctx;
    e.db = db.get();
    e.safety = safety.get();
    e.data_dir = (dir / "data").string();
    e.default_isd = "91";
    e.max_file_bytes = max_bytes;
    e.now = now;
    return e;
  }
  fs::path campaigns() const { return dir / "data" / "campaigns"; }
  // Names in sorted order, because a directory is listed in no promised order. A missing folder
  // gives an empty list as an empty one does, so a test that cares about the difference asks
  // fs::exists as well.
  std::vector<std::string> entries(const fs::path& p) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(p, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Stores a file through the real endpoint and returns its upload id, which is the name of its
  // folder without "upload-".
  std::string upload(const std::string& name, const std::string& data) {
    Answer a = campaignUpload(env(), Streamed(kFormType, Form({{"file", name, data}})));
    EXPECT_EQ(a.status, 200) << JSON(a);
    return a.body["upload"]["id"].get<std::string>();
  }
  Answer start(const nlohmann::json& req) { return campaignStart(env(), Body::Text("application/json", req.dump())); }
  // A request that starts as it stands. The default list has two numbers, so a successful start
  // adds two queue rows, and the row counts in the tests are built on that.
  nlohmann::json startRequest(const std::string& text, const std::string& upload_id = "",
                              const std::string& csv = "country_code,number\n91,9876543210\n91,9825012345\n") {
    return {{"profile_id", number.ID},
            {"text", text},
            {"upload_id", upload_id},
            {"csv", csv},
            {"confirm_permission", true}};
  }
  // Rows of all campaigns together; a test that wants one campaign filters by SourceRef. A failed
  // read is reported and then gives an empty list.
  std::vector<store::Item> rows() {
    auto items = db->ListItems(ctx, "", "", "", "", 500);
    EXPECT_TRUE(items);
    return items ? *items : std::vector<store::Item>{};
  }

  base::Context ctx = base::Context::Background();
  // A fixed clock, 2025-12-15T12:00:00.123Z, that moves only when a test adds to it. That is why
  // replies can be compared with times written out in full.
  base::Time now = base::FromUnixMilli(1765800000123);
  fs::path dir;
  std::shared_ptr<store::DB> db;
  std::shared_ptr<safety::Service> safety;
  store::Profile number;
  // Small enough to be passed by a short string. Counted in whole megabytes it is 0, which is the
  // figure the refusal message shows.
  int64_t max_bytes = 1000;
  // Result of the last RecoverCampaigns run, kept here because the restart step that fills it
  // cannot return a value.
  Recovered recovered;
};

TEST_F(Endpoints, SampleBytes) {
  Download d = campaignSample();
  EXPECT_EQ(d.content_type, "text/csv; charset=utf-8");
  EXPECT_EQ(d.content_disposition, "attachment; filename=campaign-numbers-sample.csv");
  // The three rows show three accepted spellings: plain digits, a plus sign with a space, and
  // dashes.
  EXPECT_EQ(d.body, "country_code,number\r\n91,9876543210\r\n+91,98250 12345\r\n91,98-2501-2346\r\n");
  // 21 bytes for the header, then 15, 17 and 17 for the rows, each with its CRLF.
  EXPECT_EQ(d.body.size(), 70u);
  // The sample passes its own check.
  Answer a = campaignCheck(env(), Body::Text("text/csv", d.body));
  EXPECT_EQ(a.body["list"]["valid"], 3);
}

TEST_F(Endpoints, CheckAnswers) {
  std::string many = "country_code,number\n";
  // 5001 different numbers, one more than a campaign may have. The text is 20 + 5001 * 14 = 70034
  // bytes, which also puts it past the 65536-byte limit used in the last case.
  for (int i = 0; i < 5001; ++i) many += "91," + std::to_string(9000000000LL + i) + "\n";
  struct Case {
    std::string name;
    Body body;
    int status;
    std::string json;  // the whole reply, or empty to skip
    std::string message;
  };
  // In the first case rows are counted with the header as row 1, so the slash is reported in row
  // 3. Rows 2 and 4 come down to the same number once quotes, plus sign, space and dash are gone,
  // which gives one valid number and one duplicate. The cut form ends at byte 125, eight bytes
  // into the CSV text.
  std::vector<Case> cases = {
      {"raw body with BOM, CRLF, quotes, a bad number and a duplicate",
       Body::Text("text/csv",
                  "\xEF\xBB\xBF"
                  "country_code,number\r\n\"91\",\"98765 43210\"\r\n91,98765/43210\r\n"
                  "+91,98765-43210\r\n"),
       200,
       R"({"list":{"duplicates":1,"invalid":1,"max":5000,"problems":[{"row":3,"value":"91,98765/43210",)"
       R"("reason":"the number may only have digits, spaces and dashes"}],"rows":3,"too_many":false,"valid":1},)"
       R"("success":true})",
       ""},
      {"form part named file after another field",
       Streamed(kFormType, Form({{"note", "", "x"}, {"file", "a.csv", "country_code,number\n91,9876543210\n"}})), 200,
       "", ""},
      {"empty file", Body::Text("text/csv", "  \r\n"), 400, "", "The file is empty."},
      {"not UTF-8", Body::Text("text/csv", "country_code,number\n91,98\xff\n"), 400, "",
       "The file is not plain text (UTF-8). Save it as \"CSV UTF-8\" and try again."},
      {"no header", Body::Text("text/csv", "phone,country\n1,2\n"), 400, "",
       "The first row must be the header country_code,number"},
      {"form without a file part", Streamed(kFormType, Form({{"note", "", "x"}})), 400, "", "no file was sent"},
      {"form without boundary", Body::Text("multipart/form-data", "x"), 400, "",
       "no multipart boundary param in Content-Type"},
      {"form cut inside the file",
       Streamed(kFormType, Form({{"file", "a.csv", "country_code,number\n"}}).substr(0, 125)), 400, "",
       "unexpected EOF"},
      {"past the body limit", Streamed("text/csv", many, 1 << 16), 413,
       R"({"code":"too_large","message":"The CSV file is too large (1 MB at most).","success":false})", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = campaignCheck(env(), c.body);
    EXPECT_EQ(a.status, c.status) << JSON(a);
    if (!c.json.empty()) {
      EXPECT_EQ(JSON(a), c.json);
    }
    // A case with a message expects the code invalid_csv too. The case past the body limit has
    // another code, so it leaves the message empty and compares the whole reply instead.
    if (!c.message.empty()) {
      EXPECT_EQ(a.body["code"], "invalid_csv");
      EXPECT_EQ(a.body["message"], c.message);
    }
    // Both lists that are accepted hold exactly one valid number.
    if (c.status == 200) {
      EXPECT_EQ(a.body["list"]["valid"], 1);
    }
  }
  // The same list with no body limit is read to its end. The check answers 200 and reports the
  // excess in the list, while campaignStart refuses such a list with status 400.
  Answer a = campaignCheck(env(), Body::Text("text/csv", many));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["list"]["too_many"], true);
  EXPECT_EQ(a.body["list"]["message"],
            "The file has 5001 valid numbers. A campaign can have at most 5000; split the list into smaller files.");
}

TEST(FileNames, SafeStoredNames) {
  // 150 characters. The cut to 120 is taken from the stem and keeps the extension: 116 letters and
  // ".pdf".
  const std::string long_name = std::string(146, 'a') + ".pdf";
  // allowed is the verdict on the stored name, not on the name sent: ".pdf" loses its leading dot,
  // becomes "pdf" and so has no extension left. COM0 is not a reserved device name and stays as it
  // is, while con and LPT1 get an underscore. In the last case the extension with its dot has 122
  // characters, more than a stored name may have, so nothing is kept.
  struct Case {
    std::string in, out;
    bool allowed;
  } cases[] = {
      {"C:\\Users\\me\\Desktop\\list.csv", "list.csv", true},
      {"/tmp/dir/", "dir", false},
      {"C:list.pdf", "list.pdf", true},
      {"con.pdf", "_con.pdf", true},
      {"LPT1.txt", "_LPT1.txt", true},
      {"COM0.pdf", "COM0.pdf", true},
      {"a<b>.pdf", "a_b_.pdf", true},
      {"a\"b|c?d*e\x01.pdf", "a_b_c_d_e_.pdf", true},
      {" .hidden.pdf.", "hidden.pdf", true},
      {".pdf", "pdf", false},
      {"report.PDF", "report.PDF", true},
      {"report.exe", "report.exe", false},
      {"...", "", false},
      {long_name, std::string(116, 'a') + ".pdf", true},
      {std::string(130, '\xC3'), "", false},  // not UTF-8: each byte is one replacement character
      {"x." + std::string(121, 'p'), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string got = campaignFileName(c.in);
    if (c.in.find('\xC3') != std::string::npos) {
      // 120 replacement characters are kept, none of them a dot: no extension.
      EXPECT_EQ(got.size(), 120u * 3);
      // A name can be non-empty and still be refused, so a caller has to check both the name and
      // its type.
      EXPECT_FALSE(allowedType(got));
      continue;
    }
    EXPECT_EQ(got, c.out);
    EXPECT_EQ(!got.empty() && allowedType(got), c.allowed);
  }
  EXPECT_EQ(campaignFileName(long_name).size(), 120u);
  // The extension is what follows the last dot of the last path component. A bare "pdf" has none,
  // and a dot in a folder's name does not count.
  EXPECT_FALSE(allowedType("pdf"));
  EXPECT_TRUE(allowedType("/data/x.dir/file.JPeG"));
  EXPECT_FALSE(allowedType("/data/x.pdf/file"));
}

TEST_F(Endpoints, UploadStoresTheFileOwnerOnly) {
  // Pieces of five bytes split the boundary and the part headers across calls, so the form reader
  // must carry text over from one piece to the next. The field before the file has to be skipped.
  Answer a =
      campaignUpload(env(), Streamed(kFormType, Form({{"note", "", "x"}, {"file", "C:\\me\\con.pdf", "%PDF"}}), -1, 5));
  ASSERT_EQ(a.status, 200) << JSON(a);
  std::string id = a.body["upload"]["id"];
  // The reply gives the stored name, without the client's folders and with the reserved name
  // changed, and the size of the contents, four bytes for "%PDF".
  EXPECT_EQ(JSON(a), R"({"success":true,"upload":{"file_name":"_con.pdf","id":")" + id + R"(","size":4}})");
  fs::path file = campaigns() / ("upload-" + id) / "_con.pdf";
  std::ifstream in(file, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "%PDF");
#ifndef _WIN32  // Windows keeps them private by their access lists, not by mode bits
  // Mode 0600 for the file and 0700 for its folder.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(campaigns() / ("upload-" + id)).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  // Private as the platform keeps files private: on Windows, a list of rights of its
  // own for the folder and the file. Wine keeps no such list (the platform's tests
  // say so), so there only the attempt is made.
  const fs::path probe = campaigns() / "probe.txt";
  std::ofstream(probe) << "x";
  // The probe tells whether this system can keep a file private and report it. The stricter checks
  // below run only if it can.
  const bool kept = platform::KeepPrivate(probe) && platform::IsPrivate(probe).value_or(false);
  fs::remove(probe);
  if (kept) {
    EXPECT_TRUE(platform::IsPrivate(file).value_or(false));
    EXPECT_TRUE(platform::IsPrivate(campaigns() / ("upload-" + id)).value_or(false));
  }

  // Exactly the limit is accepted.
  Answer full = campaignUpload(env(), Streamed(kFormType, Form({{"file", "big.txt", std::string(1000, 'x')}})));
  EXPECT_EQ(full.status, 200) << JSON(full);
  EXPECT_EQ(full.body["upload"]["size"], 1000);
}

// A refused upload must leave the disk as it found it, whatever the stage at which it fails.
TEST_F(Endpoints, FailedUploadsLeaveNothingBehind) {
  std::string limit_msg = "The file is too large. The most is 0 MB.";  // 1000 bytes, rounded down
  struct Case {
    std::string name;
    Body body;
    int status;
    std::string code, message;
  };
  // The body-limit case sends 900 bytes, fewer than the file limit, and fails at the seventh piece
  // of 100, when part of the file has already arrived. The cut-off case ends at byte 120, three
  // bytes into the contents. Both have received some of the file when they fail.
  std::vector<Case> cases = {
      {"one byte over the limit", Streamed(kFormType, Form({{"file", "a.pdf", std::string(1001, 'x')}})), 413,
       "file_too_large", limit_msg},
      {"body limit", Streamed(kFormType, Form({{"file", "a.pdf", std::string(900, 'x')}}), 600, 100), 413,
       "file_too_large", limit_msg},
      {"empty file", Streamed(kFormType, Form({{"file", "a.pdf", ""}})), 400, "file_empty", "The file is empty."},
      {"cut off", Streamed(kFormType, Form({{"file", "a.pdf", "abcdef"}}, false).substr(0, 120)), 400,
       "invalid_request", "The file could not be received. Try again."},
      {"wrong type", Streamed(kFormType, Form({{"file", "a.exe", "MZ"}})), 400, "file_type",
       "This type of file cannot be sent. Allowed: pdf, jpg, jpeg, png, xlsx, xls, docx, csv, txt."},
      {"no file name", Streamed(kFormType, Form({{"file", "", "abc"}})), 400, "invalid_request", "No file was sent"},
      {"not a form", Body::Text("application/octet-stream", "abc"), 400, "invalid_request",
       "Send the file as a form upload"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = campaignUpload(env(), c.body);
    EXPECT_EQ(a.status, c.status) << JSON(a);
    EXPECT_EQ(a.body["code"], c.code);
    EXPECT_EQ(a.body["message"], c.message);
    // The campaigns folder did not exist before the upload, so it must not exist afterwards
    // either.
    EXPECT_FALSE(fs::exists(campaigns())) << "left behind: " << ::testing::PrintToString(entries(campaigns()));
  }
  // With the campaigns folder already there, only it remains, empty.
  fs::create_directories(campaigns());
  // Here the folder was there beforehand, so the upload may remove only what it added.
  Answer a = campaignUpload(env(), cases[0].body);
  EXPECT_EQ(a.status, 413);
  EXPECT_TRUE(entries(campaigns()).empty());

  Env no_dir = env();
  no_dir.data_dir.clear();
  // The body is also past the file limit, yet the answer is about the missing data folder: that
  // refusal comes first.
  Answer na = campaignUpload(no_dir, cases[0].body);
  EXPECT_EQ(JSON(na), R"({"code":"not_available","message":"Files cannot be stored in this build","success":false})");
}

// Age alone is not enough: the campaign folder is as old as the removed upload but lacks the
// "upload-" prefix, and it must stay because stored rows may name a file in it.
TEST_F(Endpoints, PruneRemovesOnlyOldUploads) {
  fs::create_directories(campaigns() / "upload-OLD");
  fs::create_directories(campaigns() / "upload-NEW");
  fs::create_directories(campaigns() / "01KOLDCAMPAIGN0000000000000");
  // Written before the folder's time is set, since adding a file to a folder renews the folder's
  // own time.
  std::ofstream(campaigns() / "upload-OLD" / "a.pdf") << "x";
  // Folder times through the platform: the standard library's own setter opens no
  // folder on Windows.
  const base::Time day_ago = now - std::chrono::hours(24) - std::chrono::seconds(1);
  // One second past the 24-hour lifetime; the upload that stays is 23 hours old.
  ASSERT_TRUE(platform::SetFileTimes((campaigns() / "upload-OLD").string(), day_ago));
  ASSERT_TRUE(platform::SetFileTimes((campaigns() / "01KOLDCAMPAIGN0000000000000").string(), day_ago));
  ASSERT_TRUE(platform::SetFileTimes((campaigns() / "upload-NEW").string(), now - std::chrono::hours(23)));
  pruneUploads(campaigns(), now);
  EXPECT_EQ(entries(campaigns()), (std::vector<std::string>{"01KOLDCAMPAIGN0000000000000", "upload-NEW"}));
  pruneUploads(dir / "absent", now);  // nothing to list: nothing happens
}

TEST_F(Endpoints, StartRefusalsInOrder) {
  std::string upload_id = upload("a.pdf", "%PDF");
  std::string many = "country_code,number\n";
  for (int i = 0; i < 5001; ++i) many += "91," + std::to_string(9000000000LL + i) + "\n";
  // Starts from a valid request and applies a single change, so the refusal can be traced to that
  // change.
  auto req = [&](auto change) {
    nlohmann::json r = startRequest("Hello");
    change(r);
    return r.dump();
  };
  struct Case {
    std::string name, body;
    int status;
    std::string code, message;
  };
  // The cases follow the order of the checks, and the permission case is wrong in two ways to show
  // which one wins. White space in front does not hide the template mark. The lower-case upload id
  // is refused even where the file system ignores case and would find the folder.
  std::vector<Case> cases = {
      {"empty body", "", 400, "invalid_request", "The request is not valid JSON"},
      {"wrong type", req([](auto& r) { r["confirm_permission"] = "yes"; }), 400, "invalid_request",
       "The request is not valid JSON"},
      {"no permission (checked before the text)", req([](auto& r) {
         r.erase("confirm_permission");
         r["text"] = "";
       }),
       400, "permission_required", "Tick \"I have permission to message these numbers.\" to start."},
      {"too long", req([](auto& r) { r["text"] = std::string(4001, 'x'); }), 400, "invalid_text",
       "The message text is too long (4000 characters at most)."},
      {"template", req([](auto& r) { r["text"] = " \n__TEMPLATE__x"; }), 400, "invalid_text",
       "The message text cannot start with __TEMPLATE__."},
      {"blank without file", req([](auto& r) { r["text"] = " \r\n\t"; }), 400, "invalid_text",
       "Type the message text or choose a file."},
      {"no number", req([](auto& r) { r["profile_id"] = ""; }), 400, "invalid_profile",
       "Choose the WhatsApp number to send from."},
      {"bad csv", req([](auto& r) { r["csv"] = ""; }), 400, "invalid_csv", "The file is empty."},
      {"too many", req([&](auto& r) { r["csv"] = many; }), 400, "too_many",
       "The file has 5001 valid numbers. A campaign can have at most 5000; split the list into smaller files."},
      {"no valid number", req([](auto& r) { r["csv"] = "country_code,number\n91,12\n"; }), 400, "no_numbers",
       "The file has no valid numbers."},
      {"upload id in lower case", req([&](auto& r) { r["upload_id"] = base::ToLowerASCII(upload_id); }), 400,
       "file_missing", "The chosen file is no longer there. Choose it again."},
      {"unknown upload", req([&](auto& r) { r["upload_id"] = base::NewULID(); }), 400, "file_missing",
       "The chosen file is no longer there. Choose it again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = campaignStart(env(), Body::Text("application/json", c.body));
    EXPECT_EQ(a.status, c.status) << JSON(a);
    EXPECT_EQ(a.body["code"], c.code);
    EXPECT_EQ(a.body["message"], c.message);
  }
  // The first piece has 4096 bytes and the limit is 1000, so the reading fails before the endpoint
  // receives anything.
  Answer big = campaignStart(env(), Streamed("application/json", req([&](auto& r) { r["csv"] = many; }), 1000));
  EXPECT_EQ(JSON(big),
            R"({"code":"too_large","message":"The list of numbers is too large (1 MB at most).","success":false})");
  // None of the refusals may queue a row or use up the upload: its folder still has its upload
  // name, so the user can correct the request and start again.
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(entries(campaigns()), std::vector<std::string>{"upload-" + upload_id});
}

TEST_F(Endpoints, StartWithFileMovesTheUploadAndQueuesEveryNumber) {
  std::string upload_id = upload("list.pdf", "%PDF");
  // 4000 characters, the most allowed. The replacement puts in as many characters as it takes out,
  // so the length sent stays at the limit.
  std::string text(4000, 'x');
  text.replace(0, 3, "a\r\n");
  Answer a = start(startRequest(text, upload_id));
  ASSERT_EQ(a.status, 201) << JSON(a);
  std::string id = a.body["campaign"]["id"];
  ojson view = a.body["campaign"];
  EXPECT_EQ(view["text"], "a\n" + std::string(3997, 'x'));  // CRLF became LF, 3999 characters
  // The preview keeps 60 characters, here "a", the line feed and 58 letters, and adds an ellipsis
  // because the text goes on.
  EXPECT_EQ(view["text_start"], "a\n" + std::string(58, 'x') + "\u2026");
  EXPECT_EQ(view["file_name"], "list.pdf");
  EXPECT_EQ(view["total"], 2);
  EXPECT_EQ(view["waiting"], 2);
  EXPECT_EQ(view["status"], "running");
  EXPECT_EQ(view["label"], "Shop");
  EXPECT_EQ(view["created_at"], "2025-12-15T12:00:00.123Z");
  // These keys are left out of the reply, not sent empty, while the campaign runs and its number
  // exists.
  EXPECT_FALSE(view.contains("removed"));
  EXPECT_FALSE(view.contains("stopped_at"));
  EXPECT_EQ(base::MarshalJSON(a.body["list"]),
            R"({"duplicates":0,"invalid":0,"max":5000,"problems":[],"rows":2,"too_many":false,"valid":2})");

  // The upload folder became the campaign's folder.
  EXPECT_EQ(entries(campaigns()), std::vector<std::string>{id});
  // The rows hold the resolved path, and the system's temporary folder may itself be reached
  // through a link, so the expected path is resolved before the texts are compared.
  fs::path file = fs::canonical(campaigns()) / id / "list.pdf";
  EXPECT_TRUE(fs::is_regular_file(file));
  auto items = rows();
  ASSERT_EQ(items.size(), 2u);
  std::set<std::string> keys;
  for (const auto& it : items) {
    keys.insert(it.IdemKey);
    // The key joins the campaign's id and the recipient, which is the country code followed by the
    // number. A number is therefore queued once per campaign but can be in several campaigns.
    EXPECT_EQ(it.IdemKey, "campaign|" + id + "|" + it.Recipient);
    EXPECT_EQ(it.VoucherType, "campaign");
    EXPECT_EQ(it.VoucherGUID, id);
    EXPECT_EQ(it.Source, "campaign");
    EXPECT_EQ(it.SourceRef, id);
    EXPECT_TRUE(it.Auto);
    EXPECT_EQ(it.FilePath, file.string());
    EXPECT_EQ(it.CaptionRaw, "a\n" + std::string(3997, 'x'));
    EXPECT_EQ(it.ProfileID, number.ID);
  }
  EXPECT_EQ(keys, (std::set<std::string>{"campaign|" + id + "|919876543210", "campaign|" + id + "|919825012345"}));

  // An upload starts one campaign only.
  Answer again = start(startRequest("Hello", upload_id));
  // The first start renamed the upload's folder, so its id no longer leads to a file.
  EXPECT_EQ(again.body["code"], "file_missing");

  // A blank text with a file sends the file without a caption.
  std::string second = upload("b.jpg", "JPEG");
  Answer blank = start(startRequest("  ", second));
  ASSERT_EQ(blank.status, 201) << JSON(blank);
  EXPECT_EQ(blank.body["campaign"]["text"], "");
  // The rows of the first campaign are in the list too and have a caption, so they are passed
  // over.
  for (const auto& it : rows()) {
    if (it.SourceRef == blank.body["campaign"]["id"].get<std::string>()) {
      EXPECT_EQ(it.CaptionRaw, "");
    }
  }
  // Text only, 4000 characters of two bytes each; member names in any case, and
  // whatever follows the JSON value is not read.
  std::string accents;
  // 8000 bytes of UTF-8. The limit of 4000 counts characters, so this text just fits.
  for (int i = 0; i < 4000; ++i) accents += "\u00e9";
  nlohmann::json req = startRequest(accents);
  req.erase("confirm_permission");
  req["Confirm_Permission"] = true;
  Answer plain = campaignStart(env(), Body::Text("application/json", req.dump() + " trailing {"));
  ASSERT_EQ(plain.status, 201) << JSON(plain);
  EXPECT_EQ(plain.body["campaign"]["file_name"], "");
  EXPECT_EQ(plain.body["campaign"]["text"], accents);
  // Two rows from each of the three campaigns; the refused second use of the upload added none.
  EXPECT_EQ(rows().size(), 6u);
}

// A data folder and a file named in Hindi (an install folder such as C:\वेल्कोर on
// Windows): the campaign starts, keeps the file's name, and its rows name the file
// where it is, as UTF-8.
TEST_F(Endpoints, AHindiFileInAHindiDataFolderIsQueuedWhereItLies) {
  // The path is made from UTF-8 bytes, because on Windows a path built from a plain narrow string
  // is read in the system's code page.
  const fs::path data = dir /
                        base::U8Path(
                            "\xE0\xA4\xB5\xE0\xA5\x87\xE0\xA4\xB2\xE0\xA5\x8D\xE0\xA4\x95\xE0\xA5\x8B"
                            "\xE0\xA4\xB0") /
                        "data";
  fs::create_directories(data);
  const std::string name = "\xE0\xA4\xB8\xE0\xA5\x82\xE0\xA4\x9A\xE0\xA4\xA8\xE0\xA4\xBE.pdf";  // सूचना.pdf
  // This test has a data folder of its own, so it calls the endpoints directly; the upload and
  // start helpers would use the fixture's folder.
  Env e = env();
  e.data_dir = base::PathText(data);
  Answer up = campaignUpload(e, Streamed(kFormType, Form({{"file", name, "%PDF"}})));
  ASSERT_EQ(up.status, 200) << JSON(up);
  nlohmann::json req = startRequest("Hello", up.body["upload"]["id"].get<std::string>());
  Answer a = campaignStart(e, Body::Text("application/json", req.dump()));
  ASSERT_EQ(a.status, 201) << JSON(a);
  EXPECT_EQ(a.body["campaign"]["file_name"], name);
  const std::string id = a.body["campaign"]["id"];
  const fs::path file = fs::canonical(data / "campaigns") / base::U8Path(id) / base::U8Path(name);
  auto items = rows();
  ASSERT_EQ(items.size(), 2u);
  for (const auto& it : items) {
    EXPECT_EQ(it.FilePath, base::PathText(file));
    // Turning the stored text back into a path must lead to the file, which shows that no
    // character was lost on the way into the database.
    EXPECT_TRUE(fs::is_regular_file(base::U8Path(it.FilePath))) << it.FilePath;
  }
}

TEST_F(Endpoints, FailedStartPutsTheUploadBackAndQueuesNothing) {
  std::string upload_id = upload("list.pdf", "%PDF");
  // The second queue row of a campaign cannot be stored.
  ASSERT_TRUE(db->SQL().Exec(
      "CREATE TRIGGER fail_second BEFORE INSERT ON queue "
      "WHEN (SELECT COUNT(*) FROM queue WHERE source = 'campaign') >= 1 BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  // The trigger lets the first of the two rows in and aborts on the second. The failure therefore
  // comes after the folder has moved and one row has been written, and both have to be undone.
  Answer a = start(startRequest("Hello", upload_id));
  EXPECT_EQ(JSON(a), R"({"code":"not_started","message":"The campaign could not be started and nothing was )"
                     R"(queued. Try again.","success":false})");
  EXPECT_TRUE(rows().empty());
  auto listed = db->ListCampaigns(ctx, 100);
  ASSERT_TRUE(listed);
  // The campaign's own record has to go together with its rows.
  EXPECT_TRUE(listed->empty());
  // The folder has its upload name again and still holds the file, which is what makes another
  // start with the same upload id possible.
  EXPECT_EQ(entries(campaigns()), std::vector<std::string>{"upload-" + upload_id});
  EXPECT_EQ(entries(campaigns() / ("upload-" + upload_id)), std::vector<std::string>{"list.pdf"});

  // Once the fault is gone the same upload starts.
  ASSERT_TRUE(db->SQL().Exec("DROP TRIGGER fail_second"));
  Answer ok = start(startRequest("Hello", upload_id));
  EXPECT_EQ(ok.status, 201) << JSON(ok);
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(Endpoints, StartKeyAnswersTheCampaignItStarted) {
  std::string upload_id = upload("list.pdf", "%PDF");
  nlohmann::json req = startRequest("Hello", upload_id);
  req["start_key"] = "k-7f3a_01";
  Answer first = start(req);
  ASSERT_EQ(first.status, 201) << JSON(first);
  std::string id = first.body["campaign"]["id"];

  // The answer was lost and the same start comes again: no second campaign, and the
  // upload it took is not asked for again.
  Answer again = start(req);
  // 200 tells a repeated start from the 201 of a new one. The key has to be looked up before the
  // file, because the upload named in the request has already been moved.
  ASSERT_EQ(again.status, 200) << JSON(again);
  EXPECT_EQ(again.body["campaign"]["id"], id);
  EXPECT_EQ(again.body["campaign"]["file_name"], "list.pdf");
  // The repeated start answers the same list summary as the first.
  EXPECT_EQ(again.body["list"], first.body["list"]);
  EXPECT_EQ(rows().size(), 2u);

  // The key outlives the service.
  ASSERT_TRUE(db->Close());
  auto reopened = store::Open(ctx, (dir / "app.db").string());
  ASSERT_TRUE(reopened);
  // Later calls of env() take their pointer from here, so the reopened database must replace the
  // closed one.
  db = *reopened;
  Answer later = start(req);
  EXPECT_EQ(later.status, 200) << JSON(later);
  EXPECT_EQ(later.body["campaign"]["id"], id);

  // The same key with other settings is not taken for the same start.
  nlohmann::json other = req;
  // A key stands for one set of settings. If only the key were compared, the user would be told
  // that a text was sent which never was.
  other["text"] = "Hello again";
  Answer changed = start(other);
  EXPECT_EQ(JSON(changed), R"({"code":"conflict","message":"This campaign was started already with other settings. )"
                           R"(Check the CSV file again to start a new campaign.","success":false})");
  // Back to the original request, so that the shorter list is the only difference.
  other = req;
  other["csv"] = "country_code,number\n91,9876543210\n";
  EXPECT_EQ(start(other).status, 409) << "another list";
  nlohmann::json bad = startRequest("Hi");
  // A space is not accepted in a key, and the request is refused instead of being started without
  // one.
  bad["start_key"] = "no spaces";
  Answer refused = start(bad);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["code"], "invalid_request");
  auto listed = db->ListCampaigns(ctx, 100);
  ASSERT_TRUE(listed);
  // The repeated, changed and refused starts above have added no campaign.
  EXPECT_EQ(listed->size(), 1u);

  // Two starts with one new key at once (a double click) make one campaign.
  nlohmann::json twice = startRequest("Twice");
  twice["start_key"] = "double";
  // Declared outside the block, because the threads are joined where the block ends and the
  // answers are read after that.
  Answer a1, a2;
  {
    std::jthread t1([&] { a1 = start(twice); });
    std::jthread t2([&] { a2 = start(twice); });
  }
  // Either thread may win, so the sum is compared: one start answers 201 and the other 200.
  EXPECT_EQ(a1.status + a2.status, 201 + 200) << JSON(a1) << JSON(a2);
  EXPECT_EQ(a1.body["campaign"]["id"], a2.body["campaign"]["id"]);
  // Two rows from the first campaign and two from the one that both threads asked for.
  EXPECT_EQ(rows().size(), 4u);
}

// A stop of the service at any step of an upload or a start, then the service
// started again on the same folder: either the campaign exists with its file, or
// neither does, and no partial upload is left.
TEST_F(Endpoints, StopAtAnyStepLeavesTheCampaignWithItsFileOrNothing) {
  // Stands in for a new process: the database is opened again from its file, and recovery runs
  // before any further request. ASSERT macros work only in a function that returns void, so the
  // result goes into the fixture's recovered field.
  auto restart = [&] {
    ASSERT_TRUE(db->Close());
    auto reopened = store::Open(ctx, (dir / "app.db").string());
    ASSERT_TRUE(reopened);
    db = *reopened;
    recovered = RecoverCampaigns(ctx, *db, (dir / "data").string());
  };
  // Checks the link in both directions: a campaign with a file must find it on disk, and a folder
  // or queue row must belong to a stored campaign. Returns the number of campaigns, so that the
  // caller can tell "all there" from "nothing there".
  auto consistent = [&] {
    auto listed = db->ListCampaigns(ctx, 100);
    EXPECT_TRUE(listed);
    std::set<std::string> ids;
    for (const auto& c : *listed) {
      ids.insert(c.ID);
      if (!c.FilePath.empty()) {
        EXPECT_TRUE(fs::is_regular_file(c.FilePath)) << c.ID << " lost its file";
      }
    }
    for (const auto& name : entries(campaigns())) {
      EXPECT_FALSE(name.ends_with(".part")) << name;
      if (!name.starts_with("upload-")) {
        EXPECT_TRUE(ids.count(name)) << name << " has no campaign";
      }
    }
    for (const auto& it : rows()) EXPECT_TRUE(ids.count(it.SourceRef)) << it.ID;
    return ids.size();
  };
  // Answers true at the one step named and false at the others, so the endpoint runs normally up
  // to that point.
  auto stop_at = [](std::string want) {
    return [want = std::move(want)](std::string_view step) { return step == want; };
  };

  // During an upload: what was received never becomes an upload.
  Env e = env();
  e.interrupt = stop_at("upload-received");
  Answer cut = campaignUpload(e, Streamed(kFormType, Form({{"file", "big.pdf", std::string(900, 'x')}})));
  // 900 bytes are within the limit and the whole form arrived; the upload stops only before its
  // folder gets its final name.
  EXPECT_EQ(cut.status, 500);
  auto left = entries(campaigns());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("upload-") && left[0].ends_with(".part")) << left[0];
  // Skips the seven characters of "upload-" and takes the 26 of the id, without ".part". Knowing
  // the id is not enough while the folder still has the partial name.
  Answer from_partial = start(startRequest("Hi", left[0].substr(7, 26)));
  EXPECT_EQ(from_partial.body["code"], "file_missing");
  std::string kept = upload("kept.pdf", "%PDF");  // a whole upload stays
  restart();
  EXPECT_EQ(recovered.partial_uploads, 1);
  // Recovery removes the partial folder and leaves the whole upload, which a user may still start.
  EXPECT_EQ(entries(campaigns()), std::vector<std::string>{"upload-" + kept});
  EXPECT_EQ(consistent(), 0u);

  // After the file moved, before the rows were stored: neither is left, and the
  // same start again says the file is gone.
  nlohmann::json req = startRequest("Hello", kept);
  req["start_key"] = "moved";
  e = env();
  // At this step the folder already has the campaign's name but no row refers to it, so recovery
  // takes it for a start that never finished.
  e.interrupt = stop_at("start-moved");
  EXPECT_EQ(campaignStart(e, Body::Text("application/json", req.dump())).status, 500);
  restart();
  EXPECT_EQ(recovered.unstarted, 1);
  EXPECT_EQ(consistent(), 0u);
  EXPECT_TRUE(entries(campaigns()).empty());
  // The key was never stored, so this counts as a new start and fails on the file that recovery
  // removed.
  EXPECT_EQ(start(req).body["code"], "file_missing");

  // After the rows were stored, before the answer: the campaign stays with its file,
  // and the same start again answers it.
  std::string second = upload("offer.pdf", "%PDF");
  req = startRequest("Offer", second);
  req["start_key"] = "stored";
  e = env();
  e.interrupt = stop_at("start-stored");
  EXPECT_EQ(campaignStart(e, Body::Text("application/json", req.dump())).status, 500);
  restart();
  // Both the campaign and its folder were complete, so recovery finds nothing to remove.
  EXPECT_EQ(recovered.partial_uploads + recovered.unstarted, 0);
  EXPECT_EQ(consistent(), 1u);
  EXPECT_EQ(rows().size(), 2u);
  Answer retry = start(req);
  // The stored key leads to the campaign although the upload is gone, and no rows are added.
  EXPECT_EQ(retry.status, 200) << JSON(retry);
  EXPECT_EQ(retry.body["campaign"]["file_name"], "offer.pdf");
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(Endpoints, ListShowsCampaignsAndNumbers) {
  // Set in the fixture so that the following Env objects carry it; the other tests run without a
  // safety layer.
  safety = std::make_shared<safety::Service>(db);
  safety::Settings own = safety->GlobalSettings(ctx);
  own.WarmupDays = 3;
  ASSERT_TRUE(safety->SaveFor(ctx, number.ID, own));
  auto other = db->CreateProfile(ctx, "Gone", now);
  ASSERT_TRUE(other);
  // 30 hours after the number was created at noon is 18:00 on the next day. The daily limit of 60
  // expected below belongs to that day.
  now += std::chrono::hours(30);  // the second day of the warm-up
  ASSERT_EQ(start(startRequest("Hello")).status, 201);
  nlohmann::json from_other = startRequest("Bye");
  from_other["profile_id"] = other->ID;
  Answer gone = start(from_other);
  ASSERT_EQ(gone.status, 201);
  ASSERT_EQ(campaignStop(env(), gone.body["campaign"]["id"]).status, 200);  // a number with waiting rows stays
  ASSERT_TRUE(db->ArchiveProfile(ctx, other->ID, now));

  Answer a = campaignList(env());
  ASSERT_EQ(a.status, 200) << JSON(a);
  ASSERT_EQ(a.body["campaigns"].size(), 2u);
  // Both campaigns were started at the same clock time, so the order cannot come from that time
  // alone.
  EXPECT_EQ(a.body["campaigns"][0]["text"], "Bye");  // newest first
  // The campaign of an archived number stays in the list, marked as removed and without a label,
  // while the number itself is missing from "numbers".
  EXPECT_EQ(a.body["campaigns"][0]["removed"], true);
  EXPECT_EQ(a.body["campaigns"][0]["label"], "");
  EXPECT_FALSE(a.body["campaigns"][1].contains("removed"));
  EXPECT_EQ(base::MarshalJSON(a.body["numbers"]),
            R"([{"daily_limit":60,"id":")" + number.ID + R"(","label":"Shop","phone":"","state":"unlinked"}])");
  EXPECT_EQ(base::MarshalJSON(a.body["file_types"]), R"(["pdf","jpg","jpeg","png","xlsx","xls","docx","csv","txt"])");
  EXPECT_EQ(a.body["max_file_bytes"], 1000);
  EXPECT_EQ(a.body["max_numbers"], 5000);
  EXPECT_EQ(a.body["max_text"], 4000);
  std::string keys;
  for (auto it = a.body.begin(); it != a.body.end(); ++it) keys += it.key() + " ";
  // Joining the keys checks their alphabetical order and also that there are no others.
  EXPECT_EQ(keys, "campaigns file_types max_file_bytes max_numbers max_text numbers success ");

  // Without the safety layer every number shows the default cap.
  safety.reset();
  // The same number showed 60 while the safety layer was there; without it kDefaultDailyCap is
  // shown.
  EXPECT_EQ(campaignList(env()).body["numbers"][0]["daily_limit"], 200);
  Env none = env();
  // A missing database must give an error answer, not a crash.
  none.db = nullptr;
  EXPECT_EQ(campaignList(none).status, 500);
}

TEST_F(Endpoints, StopAnswers) {
  Answer s = start(startRequest("Hello"));
  ASSERT_EQ(s.status, 201);
  std::string id = s.body["campaign"]["id"];
  // Moves the clock so that stopped_at differs from created_at by exactly these five seconds.
  now += std::chrono::seconds(5);
  Answer a = campaignStop(env(), id);
  ASSERT_EQ(a.status, 200) << JSON(a);
  EXPECT_EQ(a.body["campaign"]["status"], "stopped");
  EXPECT_EQ(a.body["campaign"]["cancelled"], 2);
  EXPECT_EQ(a.body["campaign"]["stopped_at"], "2025-12-15T12:00:05.123Z");
  Answer twice = campaignStop(env(), id);
  // Stopping a stopped campaign is no error: it gives the same reply again, so a repeated click
  // does no harm.
  EXPECT_EQ(twice.status, 200);
  EXPECT_EQ(JSON(twice), JSON(a));

  Answer done = start(startRequest("Again"));
  std::string done_id = done.body["campaign"]["id"];
  // Cancels the rows one by one, so the campaign ends without having been stopped. Stopping it
  // then is a conflict, unlike the repeated stop above.
  for (const auto& it : rows()) {
    if (it.SourceRef == done_id) {
      ASSERT_TRUE(db->Cancel(ctx, it.ID, now));
    }
  }
  EXPECT_EQ(JSON(campaignStop(env(), done_id)),
            R"({"code":"conflict","message":"This campaign has finished; there is nothing left to stop.",)"
            R"("success":false})");
  EXPECT_EQ(JSON(campaignStop(env(), "nope")),
            R"({"code":"not_found","message":"campaign not found","success":false})");
}

// The upload route over real HTTP, as the dashboard sends it to the server.
class UploadOverHTTP : public apitest::RouteTest {
 protected:
  // The namespace is written out because this method has the same name and would hide the free
  // function. No safety layer is passed, which AddRoutes allows.
  void AddRoutes(api::Server& s) override { campaign::AddRoutes(s.Features(), fx->db, nullptr, fx->dir.string()); }
};

// A dashboard upload past the file limit gets the limit's sentence, not a reset: the
// answer goes out first and what the browser still sends is read and dropped, whether
// the file turns out too large as it streams or the body is announced past the limit.
TEST_F(UploadOverHTTP, DashboardUploadPastTheLimitIsAnsweredBeforeTheClose) {
  // 2 << 20 bytes is 2 MB, the figure in the sentence expected below.
  Restart([this] { fx->cfg.MaxFileBytes = 2 << 20; });
  const std::string token = Login();
  // 2.5 MB and 8 MB, one a little past the limit and the other far past it.
  for (size_t file : {size_t(5) << 19, size_t(8) << 20}) {
    std::string form =
        "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"list.pdf\"\r\n"
        "Content-Type: application/pdf\r\n\r\n" +
        std::string(file, 'p') + "\r\n--B--\r\n";
    // Written by hand so that the test controls the connection itself. Content-Length counts the
    // form alone, and the session cookie and the X-VQ-UI header make it a dashboard request.
    std::string req = "POST /api/campaign/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: vq_session=" + token +
                      "\r\nX-VQ-UI: 1\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
                      std::to_string(form.size()) + "\r\n\r\n";
    apitest::RawConn conn(fx->Port());
    // The whole form is sent before anything is read, as a client may do that looks for the answer
    // only at the end. If the server closed with data still unread, the connection could be reset
    // and the answer lost.
    EXPECT_TRUE(conn.Send(req + form)) << file;
    bool closed = false;
    std::string got = conn.ReadToClose(closed);
    EXPECT_TRUE(closed) << file;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << file << ": " << got;
    EXPECT_THAT(got, ::testing::HasSubstr("The file is too large. The most is 2 MB.")) << file;
  }
}

}  // namespace
}  // namespace velqor::campaign
