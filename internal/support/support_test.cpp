/*
 * Exercises the support client and the dashboard endpoints above it, from plain helper functions
 * up to whole requests answered by a local fake support server. The first tests call the checks,
 * failure mapping, decoders and download headers directly, without a server. The later ones share
 * a fixture that starts the fake server, opens a fresh app.db and builds a client with a fixed
 * identity, so the bytes sent can be compared exactly. A typical test scripts the server's answer,
 * makes a call, then looks at the result, the recorded requests and the stored unread count.
 * Scripting has to come before the call, and recorded requests add up within one test, so their
 * counts and indexes depend on the order of the calls.
 */
#include "internal/support/support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/pathtext.h"
#include "internal/store/store.h"
#include "internal/support/endpoints.h"
#include "internal/support/records.h"
#include "testing/fakesupport/fakesupport.h"
#include "testing/storetest/storetest.h"

namespace velqor::support {
namespace {

namespace fs = std::filesystem;
namespace fsup = velqor::testing::fakesupport;
using ::testing::HasSubstr;

// An upload whose bytes live in memory. The data sits behind a shared pointer because the Upload
// and its Open function are copied around, and each Open gives a new stream from the first byte. A
// declared size of 0 or more replaces the real one, so a test can claim 5 MB with one byte of
// content, or 10 bytes with far more; -1 means the true size.
Upload Mem(std::string name, std::string data, int64_t declared = -1) {
  auto shared = std::make_shared<std::string>(std::move(data));
  Upload u;
  u.Name = std::move(name);
  u.Size = declared >= 0 ? declared : static_cast<int64_t>(shared->size());
  u.Open = [shared]() -> base::Result<std::unique_ptr<std::istream>> {
    return std::unique_ptr<std::istream>(new std::istringstream(*shared));
  };
  return u;
}

std::string Msg(const base::Error& e) { return e.What(); }
template <class T>
const SupportError& SE(const base::Result<T>& r) {
  static SupportError none{"none", -1, ""};
  if (r) return none;
  const SupportError* e = AsSupportError(r.error());
  return e ? *e : none;
}

TEST(Uploads, Checks) {
  struct Case {
    std::vector<Upload> ups;
    std::string want;  // "" = accepted
  };
  // 66 letters and ".pdf" make 70 characters, past the 60 that are quoted whole. The message shows
  // the first 57 and "...", so the extension is not visible in it, although it is what lets this
  // name get as far as the empty-file check.
  std::string name70(66, 'n');
  name70 += ".pdf";
  // The order of the checks matters here. The fourth file of the first case has neither an
  // extension nor content, yet the count is what gets reported. The extension is compared without
  // regard to case and after outer blanks are dropped, and a dot in a folder name does not count
  // as one. The length 7 given for "a\0b.png" keeps the zero byte in the string, which would
  // otherwise end after "a". Exactly 5242880 declared bytes pass; one more is refused, though it
  // still prints as 5.0 MB.
  std::vector<Case> cases = {
      {{Mem("a.png", "x"), Mem("b.png", "x"), Mem("c.png", "x"), Mem("d", "")},
       "You can attach up to 3 files to one message."},
      {{Mem(" report.PDF ", "x")}, ""},
      {{Mem("photo.JPEG", "x"), Mem("x.log", "x"), Mem("y.zip", "x")}, ""},
      {{Mem("notes.docx", "x")},
       "\u201cnotes.docx\u201d cannot be attached. Allowed files: png, jpg, pdf, txt, log, zip."},
      {{Mem("dir.pdf/file", "x")},
       "\u201cdir.pdf/file\u201d cannot be attached. Allowed files: png, jpg, pdf, txt, log, zip."},
      {{Mem("dir.pdf\\file", "x")},
       "\u201cdir.pdf\\file\u201d cannot be attached. Allowed files: png, jpg, pdf, txt, log, zip."},
      {{Mem("   ", "x")}, "A file has no name."},
      {{Mem(std::string("a\0b.png", 7), "x")}, "A file has no name."},
      {{Mem("empty.txt", "")}, "\u201cempty.txt\u201d is empty."},
      {{Mem("big.pdf", "x", 5242880)}, ""},
      {{Mem("big.pdf", "x", 5242881)}, "\u201cbig.pdf\u201d is 5.0 MB. Each file can be up to 5 MB."},
      {{Mem(name70, "")}, "\u201c" + std::string(57, 'n') + "...\u201d is empty."},
  };
  for (const auto& c : cases) {
    auto r = CheckUploads(c.ups);
    EXPECT_EQ(r ? "" : Msg(r.error()), c.want);
    if (!r) {
      EXPECT_TRUE(IsKind(r.error(), kInvalid));
      // Status stays 0 because these refusals are made locally, before any server has answered.
      EXPECT_EQ(AsSupportError(r.error())->Status, 0);
    }
  }
  EXPECT_EQ(sizeText(1023), "1023 bytes");
  EXPECT_EQ(sizeText(1024), "1 KB");
  // Kilobytes are rounded up: 1025 bytes are just over 1 KB and read as 2 KB. From 1048576 bytes
  // on, the text changes to megabytes with one decimal.
  EXPECT_EQ(sizeText(1025), "2 KB");
  EXPECT_EQ(sizeText(1048576), "1.0 MB");
  EXPECT_EQ(sizeText(7 * 1048576 + 524288), "7.5 MB");
  // Quote, backslash, CR and LF each turn into one underscore, since any of them could end the
  // quoted value or the header line early.
  EXPECT_EQ(quoteHeader("a\"b\\c\r\nd"), "a_b_c__d");
}

TEST(Failures, KindsByStatusAndCode) {
  struct Case {
    int status;
    std::string body, kind, msg;
  };
  const std::string closed = "This request is closed. Send a new request if you need more help.";
  const std::string server = "The support server had a problem. Try again later.";
  // A known code in the body outranks the status: 400 with "ticket_closed" is a closed ticket, and
  // 403 with "locked_out" or "too_many_open" is a rate limit. The server's own message, trimmed,
  // is shown where there is one, with a fixed sentence for the kind otherwise. A 500 is the
  // exception: "database down" is replaced by the fixed sentence, so internal details don't reach
  // the user.
  std::vector<Case> cases = {
      {409, "", "closed", closed},
      {400, R"({"code":"ticket_closed","message":"  Ticket 7 is closed.  "})", "closed", "Ticket 7 is closed."},
      {429, "not json", "rate_limited", "Too many messages just now. Wait a few minutes and try again."},
      {403, R"({"code":"locked_out","message":"Locked for an hour."})", "rate_limited", "Locked for an hour."},
      {403, R"({"code":"too_many_open"})", "rate_limited",
       "Too many messages just now. Wait a few minutes and try again."},
      {404, "", "not_found", "No such request."},
      {400, "", "invalid", "The message was not accepted."},
      {413, R"({"message":"Too big."})", "invalid", "Too big."},
      {500, R"({"message":"database down"})", "server", server},
      {302, "", "server", server},
  };
  for (const auto& c : cases) {
    base::Error e = supportFail(c.status, c.body);
    const SupportError* se = AsSupportError(e);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->Kind, c.kind) << c.status << " " << c.body;
    EXPECT_EQ(se->Msg, c.msg) << c.status << " " << c.body;
    EXPECT_EQ(se->Status, c.status);
    EXPECT_EQ(e.What(), c.msg);
  }
  // With no message the value acts as a pattern, and only the kind is compared: it matches
  // although its status is 0 and the error's is 409.
  SupportError pattern{"closed", 0, ""};
  EXPECT_TRUE(AsSupportError(supportFail(409, ""))->Is(pattern));
  EXPECT_FALSE(AsSupportError(supportFail(404, ""))->Is(pattern));
}

// An answer of far more values than the server ever sends is not read into records
// (its tree and records would cost many times its size); one just below is.
TEST(Answers, AListOfTooManyValuesIsNotUnderstood) {
  auto list = [](int tickets) {
    std::string text = "{\"tickets\":[";
    for (int i = 0; i < tickets; ++i) text += i ? ",{}" : "{}";
    return text + "],\"unread\":2}";
  };
  // The object, "tickets", the list, the tickets, "unread" and 2.
  auto below = decodeList(list(100000 - 5));
  ASSERT_TRUE(below);
  EXPECT_EQ(below->Tickets.size(), 99995u);
  EXPECT_EQ(below->Unread, 2);
  // One ticket more makes 99,996 + 5 = 100,001 values, the first count that is refused.
  EXPECT_FALSE(decodeList(list(100000 - 4)));
  // Very deep nesting has to come back as an ordinary failure too, without using up the stack.
  EXPECT_FALSE(decodeThread("{\"messages\":[" + std::string(200000, '[') + "]}"));
}

TEST(Downloads, SafeNamesAndHeaders) {
  struct Case {
    std::string in, want;
  };
  // Both names are 120 characters and get cut to 100. A short extension survives the cut: 96
  // letters and ".pdf" remain. The ten letters after the dot in the second name are too many to be
  // kept that way, so it is simply cut after 100 characters.
  std::string long_pdf = std::string(116, 'a') + ".pdf";
  std::string long_ext = std::string(109, 'b') + ".abcdefghij";
  // Both slashes separate folders, and only the last piece is kept. Reserved characters become
  // underscores one for one, while control characters, invisible characters and bytes that are not
  // valid UTF-8 vanish. Dots and blanks are stripped from both ends, and a name with nothing left
  // becomes "attachment". Some literals are split before a "b" because C++ would otherwise read
  // that letter as another digit of the hex escape.
  std::vector<Case> cases = {
      {"C:\\temp\\report.pdf", "report.pdf"},
      {"dir/sub/x.txt", "x.txt"},
      {"a:b?.txt", "a_b_.txt"},
      {"q\"*<>|;%.log", "q_______.log"},
      {" . name.pdf . ", "name.pdf"},
      {"....", "attachment"},
      {"", "attachment"},
      {"a\x01\x7f\xc2\x85\xe2\x80\x8b\xe2\x80\xa8\xef\xbb\xbf\xc2\xad"
       "b.pdf",
       "ab.pdf"},
      {"bad\xff\xfe"
       "byte.pdf",
       "badbyte.pdf"},
      {long_pdf, std::string(96, 'a') + ".pdf"},
      {long_ext, long_ext.substr(0, 100)},
      {std::string(99, 'a') + "  tail", std::string(99, 'a')},  // the cut leaves no blank at the end
      {"\u00dcber uns.pdf", "\u00dcber uns.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(downloadName(c.in), c.want) << c.in;
  // The plain filename is an ASCII fallback with one underscore per character, not per byte: the
  // first letter is two bytes, %C3%9C, but a single "_". The filename* form carries the full name,
  // percent-encoded as UTF-8.
  EXPECT_EQ(contentDisposition("\u00dcber uns.pdf"),
            "attachment; filename=\"_ber uns.pdf\"; filename*=UTF-8''%C3%9Cber%20uns.pdf");
  EXPECT_EQ(contentDisposition("\u0430\u0431\u0432.txt"),
            "attachment; filename=\"___.txt\"; filename*=UTF-8''%D0%B0%D0%B1%D0%B2.txt");
  // Percent-encoding leaves $ & = @ ~ as they are but has to escape the plus sign and the comma;
  // the plain form keeps them all.
  EXPECT_EQ(contentDisposition("a+b$&=@~,.txt"),
            "attachment; filename=\"a+b$&=@~,.txt\"; filename*=UTF-8''a%2Bb$&=@~%2C.txt");
  Download d = sendDownload("", "bytes");
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, "bytes");
  // The comparison includes the order of the headers. The endpoint test further down relies on it
  // too when it takes Content-Disposition by its index, 1.
  std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type", "application/octet-stream"},
      {"Content-Disposition", "attachment; filename=\"attachment\"; filename*=UTF-8''attachment"},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy", "default-src 'none'; sandbox"},
      {"Cache-Control", "private, no-store"},
      {"Content-Length", "5"}};
  EXPECT_EQ(d.headers, want);
}

TEST(Endpoints, IDsAndFailureStatuses) {
  EXPECT_EQ(ticketID("7"), 7);
  EXPECT_EQ(ticketID("+7"), 7);
  // An id must be a whole number above zero that fits in 64 bits. A leading plus is accepted, but
  // a plus alone, a leading blank and a twenty-digit number are not.
  for (std::string bad : {"0", "-3", "abc", "", "+", " 7", "99999999999999999999"}) EXPECT_FALSE(ticketID(bad)) << bad;
  struct Case {
    std::string kind;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"closed", 409},
                                         {"rate_limited", 429},
                                         {"offline", 503},
                                         {"not_found", 404},
                                         {"invalid", 400},
                                         {"server", 502},
                                         {"odd_kind", 502}}) {
    // The reply's status follows from the kind alone. Each error here carries status 418, which
    // must not show up, and a kind that is not known falls back to 502.
    Reply r = supportFailure(MakeError({c.kind, 418, "words"}));
    EXPECT_EQ(r.status, c.status) << c.kind;
    EXPECT_EQ(r.body.dump(), "{\"code\":\"" + c.kind + "\",\"message\":\"words\",\"success\":false}");
  }
  // An error without a SupportError inside gets a general sentence, so the text "boom" stays out
  // of the reply.
  Reply other = supportFailure(base::Error("boom"));
  EXPECT_EQ(other.status, 502);
  EXPECT_EQ(other.body["message"], "Support could not be reached. Try again later.");
  base::Context ctx;
  // A null client stands for a build without support: the endpoints answer 501 instead of using
  // the pointer.
  EXPECT_EQ(supportList(nullptr, ctx).status, 501);
  EXPECT_EQ(supportList(nullptr, ctx).body["message"], "Support is not available in this build.");
  EXPECT_EQ(std::get<Reply>(supportFile(nullptr, ctx, "1", "2")).status, 501);
}

// Holds what the server tests share. The members are destroyed in reverse order of declaration, so
// the client goes before the database and the server it uses, and the temporary folder goes last,
// after the fixture has let go of the app.db inside it. Keep that order when adding members.
class SupportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = fsup::Server::Start(true);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use srv_ and c_
    // without checking them.
    ASSERT_TRUE(srv) << srv.error().What();
    srv_ = std::move(*srv);
    db_ = storetest::MustOpen(tmp_.File("app.db"));
    log_ = std::make_shared<base::CaptureSink>();
    // The two extra slashes are deliberate: a later check expects options().URL to equal the
    // server's plain address.
    c_ = SupportClient::New(db_, base::Logger(log_), Opts(srv_->URL() + "//"));
  }
  // A client of the test server's authority, with a fixed identity, at url.
  Options Opts(const std::string& url) {
    // Needs a running server, because the certificate authority is taken from srv_. The fixed
    // version, key, device and host name are what let the tests compare request bodies byte for
    // byte.
    Options o;
    o.URL = url;
    o.Version = "1.4.2";
    o.HTTP.ca_file = srv_->CAFile();
    o.HTTP.proxy = "none";
    o.InstallKey = [](const base::Context&) { return "KEY-1"; };
    o.Device = [] { return "dev-9"; };
    o.HostName = [] { return "SHOP-PC"; };
    return o;
  }
  // A body fed to the form reader in small chunks, as a server would stream it.
  RequestBody Body(std::string content_type, std::string data, bool too_large = false) {
    auto shared = std::make_shared<std::string>(std::move(data));
    RequestBody b;
    b.content_type = std::move(content_type);
    b.read = [shared, too_large](const std::function<bool(std::string_view)>& sink) -> base::Status {
      // A body over the limit fails before any byte is delivered. The too_large function below
      // recognises this failure by its exact text, so the two strings have to stay the same.
      if (too_large) return base::Fail("request body too large");
      // Seven bytes is less than the nine of "\r\n--BOUND", so such a delimiter always arrives in
      // pieces and the reader has to carry a partial match from one chunk to the next. A sink that
      // returns false ends the feed with an error.
      for (size_t i = 0; i < shared->size(); i += 7) {
        if (!sink(std::string_view(*shared).substr(i, 7))) return base::Fail("stopped");
      }
      return base::Ok();
    };
    b.too_large = [](const base::Error& e) { return e.What() == "request body too large"; };
    return b;
  }

  storetest::TempDir tmp_;
  std::unique_ptr<fsup::Server> srv_;
  std::shared_ptr<store::DB> db_;
  std::shared_ptr<base::CaptureSink> log_;
  std::shared_ptr<SupportClient> c_;
  base::Context ctx_;
};

// Eight first uses at once agree on one key, the one stored; later uses read it.
TEST_F(SupportTest, FirstUsesAtOnceShareOneInstallKey) {
  auto key = StoredInstallKey(db_, base::Logger(log_));
  constexpr int kUsers = 8;
  std::latch go(kUsers);
  std::vector<std::string> got(kUsers);
  {
    // The inner block ends only when every jthread has been joined, so got is complete before it
    // is read. Each thread writes its own element, which needs no lock, and the latch holds them
    // all back until the last one is ready, to make the first uses collide.
    std::vector<std::jthread> users;
    users.reserve(kUsers);
    for (int i = 0; i < kUsers; ++i) {
      users.emplace_back([&, i] {
        go.arrive_and_wait();
        got[i] = key(ctx_);
      });
    }
  }
  auto stored = db_->GetSetting(ctx_, "support.install_key");
  ASSERT_TRUE(stored && stored->has_value());
  for (const auto& g : got) EXPECT_EQ(g, **stored);
  // A newly built function has no earlier call to remember, so the equal key must come from the
  // database.
  EXPECT_EQ(StoredInstallKey(db_, base::Logger(log_))(ctx_), **stored);
}

TEST_F(SupportTest, NewTicketAsJSON) {
  EXPECT_EQ(c_->options().URL, srv_->URL());
  srv_->Script("/v1/support/new", {200, "{\"id\":42}", {}});
  auto id = c_->SupportNew(ctx_, "not_working", "  It stopped <sending>.  ", {});
  ASSERT_TRUE(id) << id.error().What();
  EXPECT_EQ(*id, 42);
  auto reqs = srv_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/support/new");
  EXPECT_EQ(reqs[0].content_type, "application/json");
  EXPECT_EQ(reqs[0].user_agent, "Velqor/1.4.2");
  EXPECT_EQ(reqs[0].body,
            "{\"app_info\":\"SHOP-PC \u00b7 Velqor 1.4.2 \u00b7 windows/amd64\",\"body\":\"It stopped "
            "\\u003csending\\u003e.\","
            "\"device_id\":\"dev-9\",\"hostname\":\"SHOP-PC\",\"key\":\"KEY-1\",\"topic\":\"not_working\",\"version\":"
            "\"1.4.2\"}");
  // Refused before anything is sent.
  struct Case {
    std::string topic, body;
    std::vector<Upload> ups;
    std::string want;
  };
  // Topics are matched exactly, so "Other" is refused. A blank message is refused for a new ticket
  // even when a file comes with it, whereas a reply may be a file alone.
  std::vector<Case> cases = {
      {"Other", "hi", {}, "Choose what your message is about."},
      {"other", "   ", {Mem("a.png", "x")}, "Write what you need help with."},
      {"other", std::string(4001, 'x'), {}, "The message is too long (4000 characters at most)."},
      {"other",
       "hi",
       {Mem("a.exe", "x")},
       "\u201ca.exe\u201d cannot be attached. Allowed files: png, jpg, pdf, txt, log, zip."},
  };
  for (const auto& c : cases) {
    auto r = c_->SupportNew(ctx_, c.topic, c.body, c.ups);
    EXPECT_EQ(r ? "" : r.error().What(), c.want);
    EXPECT_EQ(SE(r).Kind, "invalid");
  }
  // Still only the first ticket's request: none of the four refused calls reached the server.
  EXPECT_EQ(srv_->Requests().size(), 1u);
  // 4,000 characters (not bytes) pass.
  std::string wide;
  // Each letter takes two bytes, so this is 8,000 bytes but exactly 4,000 characters, the longest
  // message allowed.
  for (int i = 0; i < 4000; ++i) wide += "\u00e9";
  EXPECT_TRUE(c_->SupportNew(ctx_, "other", wide, {}));
  // An id of 0 is not an answer.
  srv_->Once("/v1/support/new", {200, "{\"id\":0}", {}});
  auto zero = c_->SupportNew(ctx_, "other", "hi", {});
  EXPECT_EQ(SE(zero).Kind, "server");
  // The status is 200 and not 0, because an answer did arrive; it just held no usable id.
  EXPECT_EQ(SE(zero).Status, 200);
  srv_->Once("/v1/support/new", {429, "", {}});
  EXPECT_EQ(SE(c_->SupportNew(ctx_, "other", "hi", {})).Kind, "rate_limited");
}

TEST_F(SupportTest, ReplyAsFormOrJSON) {
  // The first name tests two things at once: the folders are dropped, and the quote inside the
  // name becomes an underscore, which gives "a_b.log".
  ASSERT_TRUE(c_->SupportReply(ctx_, 7, "see attached", {Mem("C:\\logs\\a\"b.log", "LOG"), Mem("shot.png", "PNG")}));
  auto reqs = srv_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0].content_type, ::testing::StartsWith("multipart/form-data; boundary="));
  std::vector<std::string> names;
  for (const auto& p : reqs[0].parts) names.push_back(p.name);
  // The form starts with the four identity fields, then come the call's own fields, then the
  // files, each under the name "file". The indexes below depend on this: 4 is the ticket id, 6 and
  // 7 are the files.
  EXPECT_EQ(names,
            (std::vector<std::string>{"key", "device_id", "version", "hostname", "ticket_id", "body", "file", "file"}));
  EXPECT_EQ(reqs[0].parts[0].data, "KEY-1");
  EXPECT_EQ(reqs[0].parts[4].data, "7");
  EXPECT_EQ(reqs[0].parts[6].filename, "a_b.log");
  EXPECT_EQ(reqs[0].parts[6].content_type, "application/octet-stream");
  EXPECT_EQ(reqs[0].parts[6].data, "LOG");
  EXPECT_EQ(reqs[0].parts[7].data, "PNG");
  // Without files the id goes as a number; a file alone is a reply too.
  ASSERT_TRUE(c_->SupportReply(ctx_, 7, "thanks", {}));
  EXPECT_EQ(srv_->Requests()[1].body,
            "{\"body\":\"thanks\",\"device_id\":\"dev-9\",\"hostname\":\"SHOP-PC\",\"key\":\"KEY-1\",\"ticket_id\":7,"
            "\"version\":\"1.4.2\"}");
  EXPECT_TRUE(c_->SupportReply(ctx_, 7, "", {Mem("a.txt", "x")}));
  EXPECT_EQ(c_->SupportReply(ctx_, 7, " ", {}).error().What(), "Write a message or attach a file.");
  // Content larger than declared fails while the body is built; nothing is sent.
  size_t before = srv_->Requests().size();
  // The declared 10 bytes get past the first check, so the limit has to be applied again to the
  // bytes really read: 5242881 is one too many.
  auto big = c_->SupportReply(ctx_, 7, "x", {Mem("big.pdf", std::string(5242881, 'x'), 10)});
  EXPECT_EQ(big.error().What(), "\u201cbig.pdf\u201d is over 5 MB. Each file can be up to 5 MB.");
  // When Open fails, the user is told which file it was but not the inner reason.
  Upload broken{"gone.pdf", 10, [] { return base::Result<std::unique_ptr<std::istream>>(base::Fail("no file")); }};
  EXPECT_EQ(c_->SupportReply(ctx_, 7, "x", {broken}).error().What(),
            "The file \u201cgone.pdf\u201d could not be read.");
  EXPECT_EQ(srv_->Requests().size(), before);
  srv_->Once("/v1/support/reply", {409, "", {}});
  auto closed = c_->SupportReply(ctx_, 7, "x", {});
  EXPECT_EQ(SE(closed).Kind, "closed");
  EXPECT_EQ(SE(closed).Status, 409);
}

TEST_F(SupportTest, MultipartLayout) {
  auto b = c_->buildBody(ctx_, {{"topic", "other"}}, {}, {Mem("x.txt", "hello")});
  ASSERT_TRUE(b);
  // The boundary is taken from the Content-Type, and the expected body is rebuilt around it.
  std::string boundary = b->second.substr(std::string("multipart/form-data; boundary=").size());
  EXPECT_EQ(boundary.size(), 60u);
  std::string d = "--" + boundary;
  // Every field ends with the delimiter that opens the next part. That is why the opening
  // delimiter is written once in front, and the file, being last, is followed by the closing one
  // with "--".
  auto field = [&](const std::string& n, const std::string& v) {
    return "Content-Disposition: form-data; name=\"" + n + "\"\r\n\r\n" + v + "\r\n" + d + "\r\n";
  };
  EXPECT_EQ(b->first, d + "\r\n" + field("key", "KEY-1") + field("device_id", "dev-9") + field("version", "1.4.2") +
                          field("hostname", "SHOP-PC") + field("topic", "other") +
                          "Content-Disposition: form-data; name=\"file\"; filename=\"x.txt\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\nhello\r\n" +
                          d + "--\r\n");
}

TEST_F(SupportTest, ListGetFileAndUnread) {
  srv_->Script("/v1/support/list",
               {200, R"({"tickets":[{"id":3,"what":"Printer","can_reply":true,"unread":2}],"unread":-3})", {}});
  // The 5 stored beforehand shows that the 0 read below was really written by the call. The
  // server's -3 is returned to the caller unchanged but is stored as 0.
  ASSERT_TRUE(db_->SetSetting(ctx_, "support_unread", "5"));
  auto l = c_->SupportList(ctx_);
  ASSERT_TRUE(l) << l.error().What();
  ASSERT_EQ(l->first.size(), 1u);
  EXPECT_EQ(l->first[0].What, "Printer");
  EXPECT_EQ(l->second, -3);
  EXPECT_EQ(**db_->GetSetting(ctx_, "support_unread"), "0");
  EXPECT_EQ(c_->SupportUnread(ctx_), 0);
  EXPECT_EQ(srv_->Requests()[0].body,
            "{\"device_id\":\"dev-9\",\"hostname\":\"SHOP-PC\",\"key\":\"KEY-1\",\"version\":\"1.4.2\"}");
  srv_->Script("/v1/support/list", {200, R"({"unread":4})", {}});
  auto empty = c_->SupportList(ctx_);
  EXPECT_TRUE(empty->first.empty());
  EXPECT_EQ(c_->SupportUnread(ctx_), 4);
  for (std::string stored : {"abc", "-2", ""}) {
    ASSERT_TRUE(db_->SetSetting(ctx_, "support_unread", stored));
    EXPECT_EQ(c_->SupportUnread(ctx_), 0) << stored;
  }
  // A missing ticket list counts as empty, but one of the wrong type makes the whole answer a
  // failure.
  srv_->Script("/v1/support/list", {200, R"({"tickets":"nope"})", {}});
  EXPECT_EQ(SE(c_->SupportList(ctx_)).Kind, "server");

  srv_->Script("/v1/support/get", {200, R"({"ticket":{"id":3},"messages":[{"id":1,"body":"hi"}],"unread":1})", {}});
  auto t = c_->SupportGet(ctx_, 3);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Messages.size(), 1u);
  EXPECT_TRUE(t->Messages[0].Files.empty());
  EXPECT_THAT(srv_->Requests().back().body, HasSubstr("\"ticket_id\":3"));
  EXPECT_EQ(c_->SupportUnread(ctx_), 1);
  srv_->Once("/v1/support/get", {404, "", {}});
  EXPECT_EQ(SE(c_->SupportGet(ctx_, 99)).Kind, "not_found");

  srv_->Script(
      "/v1/support/file",
      {200, "PDFDATA", {{"Content-Disposition", "attachment; filename=\"a.pdf\"; filename*=UTF-8''%C3%9Cber.pdf"}}});
  auto f = c_->SupportFile(ctx_, 3, 8);
  ASSERT_TRUE(f);
  // With both forms in the header, the name in filename* wins over the plain "a.pdf".
  EXPECT_EQ(f->first, "\u00dcber.pdf");
  EXPECT_EQ(f->second, "PDFDATA");
  // The comma is part of the check: it shows the id is sent as a bare number and ends after the 8.
  EXPECT_THAT(srv_->Requests().back().body, HasSubstr("\"file_id\":8,"));
  srv_->Script("/v1/support/file", {200, "x", {}});
  EXPECT_EQ(c_->SupportFile(ctx_, 3, 8)->first, "");
  // One byte over 5 MB is still under kMaxAnswerBytes, which allows 64 KB more. The answer is
  // therefore not cut, and the refusal comes from a size check on the file itself.
  srv_->Script("/v1/support/file", {200, std::string(kMaxFileBytes + 1, 'x'), {}});
  auto big = c_->SupportFile(ctx_, 3, 8);
  EXPECT_EQ(SE(big).Kind, "server");
  EXPECT_EQ(big.error().What(), "The file is larger than expected and was not used.");

  // An answer far past the cap is read no further than it; a list or a failure cut
  // there is not understood, without being read into a tree first.
  std::string flood = "{\"tickets\":[";
  while (flood.size() < 3 * static_cast<size_t>(kMaxAnswerBytes)) flood += "{},";
  srv_->Script("/v1/support/list", {200, flood + "{}],\"unread\":1}", {}});
  auto list = c_->SupportList(ctx_);
  EXPECT_EQ(SE(list).Kind, "server");
  EXPECT_EQ(SE(list).Status, 200);
  // The JSON at the front is complete, but the blanks push the answer over the cap. A cut body is
  // not decoded, so the fixed sentence for 409 appears instead of "Closed by us."
  srv_->Script("/v1/support/list", {409, "{\"message\":\"Closed by us.\"}" + std::string(kMaxAnswerBytes, ' '), {}});
  EXPECT_EQ(c_->SupportList(ctx_).error().What(), "This request is closed. Send a new request if you need more help.");
}

// The test help desk of `make run` answers as the server's staff do, so the dashboard
// shows its answers as the desk's and the operator's own messages as theirs.
TEST_F(SupportTest, TheTestHelpDeskAnswersAsStaff) {
  srv_->KeepTickets("We are looking into it.");
  // The second round shows that a newer ticket is listed first and that each thread keeps only its
  // own four messages.
  for (int round = 0; round < 2; ++round) {
    Reply made =
        supportNew(c_.get(), ctx_, Body("application/json", R"({"topic":"not_working","body":"Nothing goes out."})"));
    ASSERT_EQ(made.status, 200) << made.body.dump();
    std::string id = std::to_string(made.body["id"].get<int64_t>());
    Reply rep = supportReply(c_.get(), ctx_, id, Body("application/json", R"({"body":"Still nothing."})"));
    ASSERT_EQ(rep.status, 200) << rep.body.dump();
    Reply list = supportList(c_.get(), ctx_);
    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(list.body["tickets"].size(), static_cast<size_t>(round + 1));
    EXPECT_EQ(list.body["tickets"][0]["id"], made.body["id"]);
    EXPECT_EQ(list.body["tickets"][0]["last_from"], "staff");
    EXPECT_EQ(list.body["tickets"][0]["preview"], "We are looking into it.");
    Reply get = supportGet(c_.get(), ctx_, id);
    ASSERT_EQ(get.status, 200);
    std::vector<std::string> kinds;
    for (const auto& m : get.body["messages"]) kinds.push_back(m["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"customer", "staff", "customer", "staff"}));
    EXPECT_EQ(get.body["messages"][2]["body"], "Still nothing.");
  }
}

TEST_F(SupportTest, Offline) {
  Options offline;
  offline.Version = "1.4.2";
  // Without an address the call fails as offline. InstallKey and Device are unset in these
  // options, and the last client built from them still lists tickets, so neither is required.
  auto none = SupportClient::New(db_, {}, offline);
  EXPECT_EQ(SE(none->SupportList(ctx_)).Kind, "offline");
  auto plain = fsup::Server::Start(false);
  ASSERT_TRUE(plain);
  offline.URL = (*plain)->URL();
  auto insecure = SupportClient::New(db_, {}, offline);
  EXPECT_EQ(SE(insecure->SupportList(ctx_)).Kind, "offline");
  // The plain HTTP address was refused before anything was sent, so the installation key never
  // left unencrypted. Only AllowInsecureLoopback permits it for this local server.
  EXPECT_TRUE((*plain)->Requests().empty());
  offline.AllowInsecureLoopback = true;
  insecure = SupportClient::New(db_, {}, offline);
  EXPECT_TRUE(insecure->SupportList(ctx_));
  c_ = SupportClient::New(db_, base::Logger(log_), Opts("https://127.0.0.1:1"));
  auto down = c_->SupportList(ctx_);
  EXPECT_EQ(down.error().What(), "This page needs internet; nothing was lost.");
  EXPECT_EQ(SE(down).Kind, "offline");
  // The user sees only the general sentence; the log is where the failed connection is recorded.
  EXPECT_THAT(log_->Lines(), ::testing::Contains(HasSubstr("support server could not be reached")));
}

TEST_F(SupportTest, EndpointsReadFormsAndJSON) {
  srv_->Script("/v1/support/new", {200, "{\"id\":77}", {}});
  std::string big(1500000, 'z');  // over the in-memory budget: kept in a temporary file
  std::string b = "BOUND";
  const std::string hindi = "\xE0\xA4\xB8\xE0\xA5\x82\xE0\xA4\x9A\xE0\xA4\xA8\xE0\xA4\xBE.png";  // "सूचना.png"
  std::string form = "--" + b + "\r\nContent-Disposition: form-data; name=\"topic\"\r\n\r\nother\r\n--" + b +
                     "\r\nContent-Disposition: form-data; name=\"body\"\r\n\r\nhelp\r\n--" + b +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"C:\\x\\one.txt\"\r\n"
                     "Content-Type: text/plain\r\n\r\n" +
                     big + "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + hindi +
                     "\"\r\n\r\nPNG\r\n--" + b + "--\r\n";
  Reply r = supportNew(c_.get(), ctx_, Body("Multipart/Form-Data; boundary=" + b, form));
  EXPECT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body.dump(), "{\"id\":77,\"success\":true}");
  auto reqs = srv_->Requests();
  ASSERT_FALSE(reqs.empty());
  const auto& parts = reqs.back().parts;
  // Seven text parts (four for identity, then topic, body and app_info) come before the two files,
  // which puts the files at indexes 7 and 8. The second name is long enough in UTF-8 that the
  // seven-byte chunks split it, and it must still arrive whole.
  ASSERT_EQ(parts.size(), 9u);
  EXPECT_EQ(parts[7].filename, "one.txt");
  EXPECT_EQ(parts[7].data, big);
  EXPECT_EQ(parts[8].filename, hindi);
  EXPECT_EQ(parts[8].data, "PNG");

  // The JSON reader is lenient: field names match in any case, unknown fields are ignored, and so
  // is text after the first object.
  Reply j = supportNew(c_.get(), ctx_, Body("application/json", R"({"Topic":"other","body":"short","x":1} trailing)"));
  EXPECT_EQ(j.status, 200);
  EXPECT_THAT(srv_->Requests().back().body, HasSubstr("\"body\":\"short\""));
  // A body without a Content-Type is read as JSON. The refusal is the client's own check of an
  // empty message, passed on as 400.
  Reply empty = supportNew(c_.get(), ctx_, Body("", R"({"topic":"other","body":""})"));
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body["message"], "Write what you need help with.");
  for (std::string bad : {"[1]", "{nope", "{\"body\":5}"}) {
    Reply x = supportNew(c_.get(), ctx_, Body("application/json", bad));
    EXPECT_EQ(x.status, 400) << bad;
    EXPECT_EQ(x.body.dump(),
              "{\"code\":\"invalid\",\"message\":\"The message was not understood.\",\"success\":false}");
  }
  Reply tooBig = supportNew(c_.get(), ctx_, Body("multipart/form-data; boundary=x", "", true));
  EXPECT_EQ(tooBig.status, 413);
  EXPECT_EQ(tooBig.body["message"], "The files are too big. Attach up to 3 files of 5 MB each.");
  // A form that breaks off inside a part's headers and a form type without a boundary are both the
  // sender's mistake, hence 400 and not 502.
  EXPECT_EQ(supportNew(c_.get(), ctx_, Body("multipart/form-data; boundary=x", "--x\r\nbroken")).status, 400);
  EXPECT_EQ(supportNew(c_.get(), ctx_, Body("multipart/form-data", "")).status, 400);

  // A reply of a file alone is passed on; the ticket id comes from the path.
  std::string fileOnly =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.log\"\r\n\r\nL\r\n--" + b + "--";
  Reply rep = supportReply(c_.get(), ctx_, "+7", Body("multipart/form-data; boundary=" + b, fileOnly));
  EXPECT_EQ(rep.body.dump(), "{\"success\":true}");
  EXPECT_EQ(supportReply(c_.get(), ctx_, "abc", Body("", "{}")).status, 404);

  Reply list = supportList(c_.get(), ctx_);
  EXPECT_EQ(list.body.dump(), "{\"success\":true,\"tickets\":[],\"unread\":0}");
  srv_->Script("/v1/support/get", {200, R"({"ticket":{"id":3},"messages":[{"id":1}],"unread":2})", {}});
  Reply get = supportGet(c_.get(), ctx_, "3");
  // Fields the server left out are filled with empty text, 0, false or an empty list, so the
  // dashboard finds every key present.
  EXPECT_EQ(
      get.body.dump(),
      "{\"messages\":[{\"id\":1,\"kind\":\"\",\"author\":\"\",\"at\":\"\",\"body\":\"\",\"via\":\"\",\"files\":[]}],"
      "\"success\":true,\"ticket\":{\"id\":3,\"kind\":\"\",\"what\":\"\",\"status\":\"\",\"can_reply\":false,"
      "\"created_at\":\"\",\"updated_at\":\"\",\"source\":\"\",\"last_from\":\"\",\"unread\":0,\"preview\":\"\"},"
      "\"unread\":2}");
  // Once the C++ and header escapes are undone, the name is ..\evil".pdf. Dropping the folder
  // leaves evil".pdf, and the quote becomes an underscore, which gives the evil_.pdf expected
  // below.
  srv_->Script("/v1/support/file",
               {200, "DATA", {{"Content-Disposition", "attachment; filename=\"..\\\\evil\\\".pdf\""}}});
  auto dl = supportFile(c_.get(), ctx_, "3", "0");
  // The scripted server would answer 200, so this 404 comes from the endpoint refusing file id 0.
  EXPECT_EQ(std::get<Reply>(dl).status, 404);
  auto ok = supportFile(c_.get(), ctx_, "3", "4");
  ASSERT_TRUE(std::holds_alternative<Download>(ok));
  EXPECT_EQ(std::get<Download>(ok).body, "DATA");
  EXPECT_EQ(std::get<Download>(ok).headers[1].second, "attachment; filename=\"evil_.pdf\"; filename*=UTF-8''evil_.pdf");
}

// A file past the memory budget waits in the spill folder under a name that marks it
// unfinished (what a stop leaves there is removed at the next start), and goes with
// the form.
TEST_F(SupportTest, SpilledFilesWaitInTheirFolderUntilTheFormGoes) {
  const fs::path spill = tmp_.path() / "spill";
  std::string b = "BOUND";
  std::string form = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.txt\"\r\n\r\n" +
                     std::string(1500000, 'z') + "\r\n--" + b + "--\r\n";
  RequestBody body = Body("multipart/form-data; boundary=" + b, form);
  body.spill_dir = spill.string();
  // The test never creates the spill folder, so reading the form has to do it.
  auto read = supportForm(body);
  ASSERT_TRUE(std::holds_alternative<Form>(read));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(spill)) names.push_back(base::PathText(e.path().filename()));
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with(kSpillPrefix) && names[0].ends_with(".part")) << names[0];
  ASSERT_EQ(std::get<Form>(read).Uploads.size(), 1u);
  EXPECT_EQ(std::get<Form>(read).Uploads[0].Size, 1500000);
  // Assigning another alternative destroys the Form held in the variant, and with it the upload
  // that owns the temporary file. The folder itself stays.
  read = FormFailure{};
  EXPECT_TRUE(fs::is_empty(spill));
}

// Forms written with bare line feeds (as some scripts and older clients write them)
// are read like CRLF forms: the one multipart reader of the API accepts both.
TEST_F(SupportTest, FormsWithBareLineFeeds) {
  srv_->Script("/v1/support/new", {200, "{\"id\":78}", {}});
  // Text before the first delimiter and after the last is ignored. The line feed just before a
  // delimiter belongs to the delimiter, while the CRLF inside the file is content and must come
  // through unchanged.
  std::string form =
      "preamble\n--B\nContent-Disposition: form-data; name=\"topic\"\n\nother\n--B\n"
      "Content-Disposition: form-data; name=\"body\"\n\nhelp me\n--B\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\n\nline 1\r\nline 2\n--B--\nepilogue";
  Reply r = supportNew(c_.get(), ctx_, Body("multipart/form-data; boundary=B", form));
  EXPECT_EQ(r.status, 200) << r.body.dump();
  auto reqs = srv_->Requests();
  ASSERT_FALSE(reqs.empty());
  const auto& parts = reqs.back().parts;
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(parts.back().filename, "a.txt");
  EXPECT_EQ(parts.back().data, "line 1\r\nline 2");
  EXPECT_TRUE(std::any_of(parts.begin(), parts.end(), [](const auto& p) { return p.data == "help me"; }));
}

}  // namespace
}  // namespace velqor::support
