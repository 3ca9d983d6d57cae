/*
 * Checks the gateway client at three levels: the XML reader and text steps called directly, the
 * report parser fed with literal markup, and whole exchanges over HTTP. For an exchange, a test
 * registers canned answers on a fake::Server under the id of the export, builds a client for it
 * with Against, and compares the returned structures or the user-facing sentence that MsgOf pulls
 * out of the error. Clocks are pinned, because the report's date range and the overdue days depend
 * on the current day. The process time zone is set before the tests run, so local dates come out
 * the same on every machine.
 */
#include "internal/tally/tally.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "base/charset.h"
#include "internal/tally/internal.h"
#include "testing/faketally/faketally.h"
#include "testing/testenv/testenv.h"
#include "testing/testenv/wait.h"

namespace velqor::tally {
namespace {

using namespace std::chrono_literals;
namespace fake = velqor::testing::faketally;

// Dates below are Indian local dates.
const int kZone = [] {
  // Runs while the file's statics are initialised, before main starts the tests. In the POSIX form
  // the sign counts westwards, so "IST-5:30" is five and a half hours ahead of UTC.
  testenv::SetTZ("IST-5:30");
  return 0;
}();

// Noon keeps the local and the UTC day the same: 12:00 here is 06:30 UTC. A test that passes hour
// 0 gets 18:30 UTC of the day before, which shows up code that takes the day from UTC.
base::Time Local(int y, int m, int d, int h = 12) { return base::FromLocal(y, m, d, h, 0, 0); }
// Midnight UTC, the form in which parseDate returns a calendar date, so expected and parsed dates
// compare equal.
base::Time UTCDate(int y, int m, int d) { return base::Time(std::chrono::sys_days{std::chrono::year{y} / m / d}); }

// The default clock of 15 March 2025 falls in the financial year that began on 1 April 2024. The
// client knows the server only by host and port, so the server has to stay alive for as long as
// the client is used.
Client Against(const fake::Server& s, base::Time now = Local(2025, 3, 15)) {
  Client c = New(s.Host(), s.Port());
  c.Now = [now] { return now; };
  return c;
}

// An error of another kind gives a marker text instead of a null dereference, so the failed
// comparison shows what really came back.
std::string MsgOf(const base::Error& e) {
  const Error* t = e.As<Error>();
  return t ? t->Msg : "(not a TallyPrime error: " + e.What() + ")";
}

// A handler that throws stops the parse with an error instead of unwinding
// through the XML library.
TEST(XML, AThrowingHandlerStopsTheParse) {
  // Each case sets one handler, and the document below has a start tag, a text and an end tag to
  // reach it. The last one throws an int, so catching std::exception alone would not be enough.
  struct {
    const char* where;
    XMLEvents ev;
  } cases[] = {
      {"start", {[](const std::string&, const auto&) { throw std::runtime_error("bad start"); }, {}, {}}},
      {"end", {{}, [](const std::string&) { throw std::runtime_error("bad end"); }, {}}},
      {"text", {{}, {}, [](const std::string&) { throw 7; }}},
  };
  for (const auto& c : cases) {
    auto st = readXML("<ENVELOPE><A x=\"1\">t</A><B/></ENVELOPE>", c.ev);
    ASSERT_FALSE(st.has_value()) << c.where;
    EXPECT_TRUE(st.error().What().starts_with("xml: a handler failed")) << c.where << ": " << st.error().What();
  }
}

// Answers are read only as deep and as long as a report can be, and each of their
// pieces only as large: past that they fail at once with a clear error instead of
// taking gigabytes.
TEST(XML, DepthElementAndSizeLimits) {
  // The nesting depth equals levels exactly, as no root is put around the elements.
  auto nested = [](size_t levels) {
    std::string s;
    for (size_t i = 0; i < levels; ++i) s += "<A>";
    for (size_t i = 0; i < levels; ++i) s += "</A>";
    return s;
  };
  // The root counts as an element, so the loop starts at 1: many(10) is ENVELOPE with nine
  // children.
  auto many = [](size_t n, const char* element = "<B/>") {
    std::string s = "<ENVELOPE>";
    for (size_t i = 1; i < n; ++i) s += element;
    return s + "</ENVELOPE>";
  };
  // This helper and the four like it hold the exact error texts, with the limit that was passed as
  // the number in them. A change of wording in the reader has to be made here too.
  auto deep = [](size_t n) {
    return "the answer nests elements more than " + std::to_string(n) + " levels deep, deeper than a TallyPrime report";
  };
  auto big = [](size_t n) {
    return "the answer has more than " + std::to_string(n) + " elements, more than a TallyPrime report holds";
  };
  auto attrs = [](size_t n) {
    return "the answer has an element with more than " + std::to_string(n) +
           " attributes, more than a TallyPrime report gives one";
  };
  auto value = [](size_t n) {
    return "the answer has a text or attribute value longer than " + std::to_string(n) +
           " bytes, longer than any in a TallyPrime report";
  };
  auto tag = [](size_t n) {
    return "the answer has a tag or comment longer than " + std::to_string(n) +
           " bytes, longer than any in a TallyPrime report";
  };
  // Numbering the names a0, a1 and so on keeps them distinct, since XML forbids repeating an
  // attribute name within a tag. value_size lets the same helper reach the limit on one value or
  // the limit on a whole tag.
  auto attributes = [](size_t n, size_t value_size = 1) {
    std::string s = "<ENVELOPE><A";
    s.reserve(n * (value_size + 12) + 32);
    for (size_t i = 0; i < n; ++i) {
      s += " a";
      s += std::to_string(i);
      s += "=\"";
      s.append(value_size, 'v');
      s += '"';
    }
    return s + "/></ENVELOPE>";
  };
  auto text = [](size_t n) { return "<ENVELOPE><A>" + std::string(n, 'x') + "</A></ENVELOPE>"; };
  // The cases below pin these defaults: 100 levels, 2,000,000 elements, 1000 attributes on an
  // element, 1 MiB for a text or value and 4 MiB for a tag.
  const XMLLimits report;  // what the client reads with
  // Sets only depth and element count; the other limits keep their defaults.
  const XMLLimits small{4, 10};
  // In order: levels, elements, attributes of one element, bytes of a text or value, bytes of a
  // tag or comment.
  const XMLLimits tiny{4, 10, 3, 8, 32};
  const size_t MiB = 1 << 20;
  // Most limits are tried at the last accepted size and one past it. Text is counted per element
  // across its children: 1234, 5678 and 9 around two B elements make 9 bytes and fail at 8, while
  // a child's text has its own count. Runs of only white space between children do not count. A
  // '>' inside a quoted value does not end the tag. Five values of 1 MiB each pass the value
  // limit, but together they break the one on the tag.
  struct {
    const char* name;
    std::string doc;
    XMLLimits limits;
    std::string err;  // empty: read
  } cases[] = {
      {"100 levels", nested(100), report, ""},
      {"101 levels", nested(101), report, deep(100)},
      {"a million levels", nested(1000000), report, deep(100)},
      {"4 levels of 4", nested(4), small, ""},
      {"5 levels of 4", nested(5), small, deep(4)},
      {"10 elements of 10", many(10, "<C></C>"), small, ""},
      {"11 elements of 10", many(11, "<C></C>"), small, big(10)},
      {"millions of elements", many(2000001), report, big(2000000)},
      {"3 attributes of 3", "<A a=\"1\" b='2' c=\"3\"/>", tiny, ""},
      {"4 attributes of 3", "<A a=\"1\" b='2' c=\"3\" d=\"4\"></A>", tiny, attrs(3)},
      {"1001 attributes", attributes(1001), report, attrs(1000)},
      {"1000 attributes", attributes(1000, 1000), report, ""},
      {"a value of 8 bytes of 8", "<A a='12345678'/>", tiny, ""},
      {"a value of 9 bytes of 8", "<A a=\"1\" b=\"1234>6789\"/>", tiny, value(8)},
      {"a value left open", "<A a=\"123456789", tiny, value(8)},
      {"a text of 8 bytes of 8", "<A>12345678<B>12345678</B><C><![CDATA[12345678]]></C></A>", tiny, ""},
      {"a text of 9 bytes of 8", "<A>12345678<B/>123456789</A>", tiny, value(8)},
      {"an element's text of 9 bytes", "<A>1234<B/>5678<B/>9</A>", tiny, value(8)},
      {"its text in a CDATA section", "<A>1234<![CDATA[56789]]></A>", tiny, value(8)},
      {"white space between children", "<A> \r\n\t <B/>\r\n\t <B/>\r\n\t <B/>12345678</A>", tiny, ""},
      {"a text outside elements", "<A/>123456789", tiny, value(8)},
      {"a CDATA section of 9 bytes of 8", "<A><![CDATA[123456789]]></A>", tiny, value(8)},
      {"a text of 1 MiB", text(MiB), report, ""},
      {"a text of 1 MiB and a byte", text(MiB + 1), report, value(MiB)},
      {"a value of 1 MiB and a byte", attributes(1, MiB + 1), report, value(MiB)},
      {"a long element name", "<A" + std::string(31, 'a') + "/>", tiny, tag(32)},
      {"a long attribute name", "<A " + std::string(30, 'a') + "='1'/>", tiny, tag(32)},
      {"a long end tag", "<A></A" + std::string(30, ' ') + ">", tiny, tag(32)},
      {"a long comment", "<A><!--" + std::string(30, '-') + "--></A>", tiny, tag(32)},
      {"a tag left open", "<A" + std::string(40, ' '), tiny, tag(32)},
      {"values of 1 MiB in a tag of 5 MiB", attributes(5, MiB), report, tag(4 * MiB)},
  };
  for (const auto& c : cases) {
    // Counts the start events. For a refused document it must stay 0, even where the offending
    // piece comes last, so the limits have to be checked over the whole text before any handler
    // runs.
    size_t elements = 0;
    XMLEvents ev;
    // The other handlers stay unset, so the cases that must be read also need the reader to cope
    // with missing ones.
    ev.start = [&](const std::string&, const auto&) { ++elements; };
    auto st = readXML(c.doc, ev, c.limits);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().What();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().What(), c.err) << c.name;
      EXPECT_EQ(elements, 0u) << c.name << ": nothing is handed on from an answer that is refused";
    }
  }

  // Through the gateway client, as a sentence for the operator.
  fake::Server s;
  // Each export breaks a different limit, and each puts the reader's error into its own sentence:
  // "the bills", "the ledger list" or, for companies, "the answer".
  s.On("Bills Receivable", {200, "<ENVELOPE>" + nested(5000) + "</ENVELOPE>"});
  s.On("VQLedgers", {200, attributes(1001)});
  s.On("VQCompanies", {200, text(MiB + 1)});
  auto ctx = base::Context::Background();
  auto r = Against(s).Receivables(ctx, "Acme");
  ASSERT_FALSE(r);
  EXPECT_EQ(MsgOf(r.error()), "TallyPrime answered, but the bills could not be read (" + deep(100) + ").");
  auto l = Against(s).Ledgers(ctx, "Acme");
  ASSERT_FALSE(l);
  EXPECT_EQ(MsgOf(l.error()), "TallyPrime answered, but the ledger list could not be read (" + attrs(1000) + ").");
  auto c = Against(s).Companies(ctx);
  ASSERT_FALSE(c);
  EXPECT_EQ(MsgOf(c.error()), "TallyPrime answered, but the answer could not be read (" + value(MiB) + ").");
}

// Requests are compared byte for byte, so any change to the envelope, even in the order of its
// elements, has to be repeated here.
TEST(Envelope, ExactRequestsForTheThreeExports) {
  fake::Server s;
  s.On("VQCompanies", {200, fake::CompaniesXML({{"A", "g"}})});
  s.On("VQLedgers", {200, fake::LedgersXML({})});
  s.On("Bills Receivable", {200, fake::BillsXML({{"1-Apr-24", "1", "P", "-1.00", "1-May-24", "3"}})});
  auto ctx = base::Context::Background();
  Client c = Against(s);
  ASSERT_TRUE(c.Companies(ctx));
  // The name holds three characters that would break the markup if sent raw; the second request
  // below must carry them escaped.
  ASSERT_TRUE(c.Ledgers(ctx, "Tom & Jerry <Traders>"));
  ASSERT_TRUE(c.Receivables(ctx, "Acme"));
  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Path, "/");
    EXPECT_EQ(r.ContentType, "text/xml; charset=utf-8");
  }
  // Requests are listed in the order they were made. This one has no SVCURRENTCOMPANY, as listing
  // the companies names none.
  EXPECT_EQ(reqs[0].Body,
            "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE>"
            "<ID>VQCompanies</ID></HEADER><BODY><DESC><STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML"
            "</SVEXPORTFORMAT></STATICVARIABLES><TDL><TDLMESSAGE><COLLECTION NAME=\"VQCompanies\" "
            "ISMODIFY=\"No\"><TYPE>Company</TYPE><FETCH>Name, GUID</FETCH></COLLECTION></TDLMESSAGE></TDL>"
            "</DESC></BODY></ENVELOPE>");
  EXPECT_EQ(reqs[1].Body,
            "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE>"
            "<ID>VQLedgers</ID></HEADER><BODY><DESC><STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML"
            "</SVEXPORTFORMAT><SVCURRENTCOMPANY>Tom &amp; Jerry &lt;Traders&gt;</SVCURRENTCOMPANY>"
            "</STATICVARIABLES><TDL><TDLMESSAGE><COLLECTION NAME=\"VQLedgers\" ISMODIFY=\"No\"><TYPE>Ledger"
            "</TYPE><FETCH>Name, Parent, LedgerMobile, LedgerContact</FETCH></COLLECTION></TDLMESSAGE></TDL>"
            "</DESC></BODY></ENVELOPE>");
  // The dates follow from the pinned clock: 15 March 2025 lies before April, so the range starts
  // on 1 April 2024 and ends on the day itself.
  EXPECT_EQ(reqs[2].Body,
            "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Data</TYPE>"
            "<ID>Bills Receivable</ID></HEADER><BODY><DESC><STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML"
            "</SVEXPORTFORMAT><SVCURRENTCOMPANY>Acme</SVCURRENTCOMPANY><SVFROMDATE>20240401</SVFROMDATE>"
            "<SVTODATE>20250315</SVTODATE></STATICVARIABLES></DESC></BODY></ENVELOPE>");
}

// The range must follow the local day. Midnight on 1 April 2025 is still 18:30 UTC on 31 March;
// read as UTC it would give 20240401 to 20250331 instead of a new year that starts and ends on
// 20250401. The 1 January case at 01:00 checks the same at the turn of the calendar year.
TEST(Envelope, FinancialYearRange) {
  struct Case {
    base::Time now;
    std::string from, to;
  } cases[] = {
      {Local(2025, 3, 15), "20240401", "20250315"},   {Local(2025, 3, 31, 23), "20240401", "20250331"},
      {Local(2025, 4, 1, 0), "20250401", "20250401"}, {Local(2025, 1, 1, 1), "20240401", "20250101"},
      {Local(2025, 12, 31), "20250401", "20251231"},
  };
  for (const auto& c : cases) {
    auto [from, to] = reportRange(c.now);
    EXPECT_EQ(from, c.from);
    EXPECT_EQ(to, c.to);
  }
}

TEST(Client, EmptyHostIsLocalhostAndBlanksAreKept) {
  EXPECT_EQ(New("", 9000).Host, "localhost");
  EXPECT_EQ(New(" tally ", 9000).Host, " tally ");
  EXPECT_EQ(New("", 9000).HTTP.timeout, 60s);
}

// Names may come from the NAME attribute or from a NAME child, and element names match in either
// case. Of the four companies three remain: the one without a name is dropped, while the one
// without a GUID is kept with an empty GUID. Blanks around a value are trimmed, so " g-2 " becomes
// "g-2".
TEST(Client, CompaniesAndLedgersFromAnswers) {
  fake::Server s;
  s.On("VQCompanies", {200,
                       "<ENVELOPE><COLLECTION>"
                       "<COMPANY NAME=\"Acme &amp; Sons\"><GUID>g-1</GUID></COMPANY>"
                       "<Company><NAME>From Child</NAME><GUID> g-2 </GUID></Company>"
                       "<COMPANY><GUID>nameless</GUID></COMPANY>"
                       "<COMPANY NAME=\"No Guid\"/>"
                       "</COLLECTION></ENVELOPE>"});
  s.On("VQLedgers", {200,
                     "<ENVELOPE><LEDGER NAME=\"Ravi &nbsp; Traders\"><PARENT>Sundry Debtors</PARENT>"
                     "<LedgerMobile>98450 12345, 98450 54321</LedgerMobile><LEDGERCONTACT>Ravi</LEDGERCONTACT>"
                     "</LEDGER><LEDGER><NAME>Cash</NAME></LEDGER></ENVELOPE>"});
  auto ctx = base::Context::Background();
  Client c = Against(s);
  auto cos = c.Companies(ctx);
  ASSERT_TRUE(cos) << cos.error().What();
  ASSERT_EQ(cos->size(), 3u);
  EXPECT_EQ((*cos)[0].Name, "Acme & Sons");
  EXPECT_EQ((*cos)[0].GUID, "g-1");
  EXPECT_EQ((*cos)[1].Name, "From Child");
  EXPECT_EQ((*cos)[1].GUID, "g-2");
  EXPECT_EQ((*cos)[2].Name, "No Guid");
  EXPECT_EQ((*cos)[2].GUID, "");
  auto led = c.Ledgers(ctx, "Acme");
  ASSERT_TRUE(led) << led.error().What();
  ASSERT_EQ(led->size(), 2u);
  EXPECT_EQ((*led)[0].Name, "Ravi &nbsp; Traders");  // an undefined entity stays as written
  EXPECT_EQ((*led)[0].Mobile, "98450 12345, 98450 54321");
  EXPECT_EQ((*led)[0].Contact, "Ravi");
  EXPECT_EQ((*led)[0].Parent, "Sundry Debtors");
  EXPECT_EQ((*led)[1].Name, "Cash");
}

TEST(Client, AnswerShapesTallySends) {
  // These cases fix how lenient the reading is. UTF-16 is recognised with or without its mark, and
  // bytes that are not UTF-8 are read as Windows-1252. Control characters disappear, and an entity
  // declared in a DOCTYPE is not expanded. An end tag such as </COMPANY> closes a GUID left open
  // inside it. A truncated answer is still an error, so a partial list is never taken for the full
  // one.
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> want;  // company names, or one "ERR:" text
  } cases[] = {
      {"utf16 with mark", fake::UTF16LE(fake::CompaniesXML({{"Śrī Gaṇeśa", "1"}})), {"Śrī Gaṇeśa"}},
      {"utf16 without mark", fake::UTF16LE(fake::CompaniesXML({{"Acme", "1"}}), false), {"Acme"}},
      {"windows-1252", "<ENVELOPE><COMPANY NAME=\"Caf\xE9 \x80\"/></ENVELOPE>", {"Café €"}},
      {"control references and raw controls",
       "<ENVELOPE><COMPANY NAME=\"A&#4;B\x04\"/><COMPANY><NAME>T&#9;a&#10;b\tc</NAME></COMPANY></ENVELOPE>",
       {"AB", "T\ta\nb\tc"}},
      {"mismatched end tags close the open element",
       "<ENVELOPE><COLLECTION><COMPANY NAME=\"X\"><GUID>1</COMPANY></COLLECTION></ENVELOPE>",
       {"X"}},
      {"declaration in utf-8",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ENVELOPE><COMPANY NAME=\"D\"/></ENVELOPE>",
       {"D"}},
      {"declaration after blanks", "\r\n <?xml version=\"1.0\"?><ENVELOPE><COMPANY NAME=\"E\"/></ENVELOPE>", {"E"}},
      {"doctype is ignored",
       "<!DOCTYPE ENVELOPE [<!ENTITY x \"y\">]><ENVELOPE><COMPANY NAME=\"&x;\"/></ENVELOPE>",
       {"&x;"}},
      {"empty collection", "<ENVELOPE></ENVELOPE>", {}},
      {"truncated",
       "<ENVELOPE><COLLECTION><COMPANY NAME=\"X\">",
       {"ERR:TallyPrime answered, but the answer could not be read (XML syntax error on line 1: unexpected EOF)."}},
      {"stray end tag",
       "<ENVELOPE></ENVELOPE></BODY>",
       {"ERR:TallyPrime answered, but the answer could not be read (XML syntax error on line 1: unexpected end "
        "element </BODY>)."}},
      {"other encoding declared",
       "<?xml version=\"1.0\" encoding=\"UTF-16\"?><ENVELOPE/>",
       {"ERR:TallyPrime answered, but the answer could not be read (the XML declaration names the "
        "encoding \"UTF-16\", but only UTF-8 can be read)."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, so no earlier answer can be served by mistake.
    fake::Server s;
    s.On("VQCompanies", {200, c.body});
    auto got = Against(s).Companies(base::Context::Background());
    // An entry that starts with "ERR:" is the whole expected sentence after those four characters;
    // the other entries are company names in answer order.
    if (!c.want.empty() && c.want[0].starts_with("ERR:")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(MsgOf(got.error()), c.want[0].substr(4));
      continue;
    }
    ASSERT_TRUE(got) << got.error().What();
    std::vector<std::string> names;
    for (const auto& co : *got) names.push_back(co.Name);
    EXPECT_EQ(names, c.want);
  }
}

TEST(Client, ExchangeFailures) {
  auto ctx = base::Context::Background();
  {
    // Nothing listens on this port, so the connection itself fails, and the sentence must name the
    // host and port that were tried.
    Client c = New("127.0.0.1", fake::UnusedPort());
    auto r = c.Companies(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(MsgOf(r.error()), "Cannot reach TallyPrime at 127.0.0.1:" + std::to_string(c.Port) +
                                    ". Open TallyPrime, load the company and enable the gateway (F1 > Settings > "
                                    "Connectivity), then check the port.");
    // The error's general text is the sentence itself, with no prefix added on the way up.
    EXPECT_EQ(r.error().What(), MsgOf(r.error()));
  }
  fake::Server s;
  s.On("VQCompanies", {500, "oops"});
  auto r = Against(s).Companies(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(MsgOf(r.error()), "TallyPrime answered with an error (HTTP 500).");

  // The first call has to fail although a good answer is next in line: the client makes one
  // exchange per call and leaves retrying to its caller.
  s.Sequence("VQCompanies", {{502, ""}, {200, fake::CompaniesXML({{"A", "1"}})}});
  EXPECT_FALSE(Against(s).Companies(ctx));
  EXPECT_TRUE(Against(s).Companies(ctx));
  EXPECT_TRUE(Against(s).Companies(ctx)) << "the last answer repeats";

  fake::Answer cut{200, fake::CompaniesXML({{"A", "1"}, {"B", "2"}})};
  // The answer begins and then breaks off, which must read differently from a gateway that never
  // answered.
  cut.CutAfter = 40;
  s.On("VQCompanies", cut);
  r = Against(s).Companies(ctx);
  ASSERT_FALSE(r);
  EXPECT_THAT(MsgOf(r.error()), ::testing::StartsWith("TallyPrime stopped answering: "));

  fake::Answer slow{200, fake::CompaniesXML({})};
  // Answered long after the time-out, so the time taken tells the two apart.
  slow.Delay = testenv::kWait;
  s.On("VQCompanies", slow);
  Client c = Against(s);
  c.HTTP.timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  r = c.Companies(ctx);
  ASSERT_FALSE(r);
  // A time-out before any answer arrives is reported like a refused connection, not as "stopped
  // answering".
  EXPECT_THAT(MsgOf(r.error()), ::testing::StartsWith("Cannot reach TallyPrime"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, slow.Delay / 2);
}

TEST(Receivables, BillsOfTheReport) {
  fake::Server s;
  // BillsXML begins with its own "<ENVELOPE>", ten characters that substr(10) removes, so the
  // loose text and the BILLPARTY ahead of the first bill share one root with the bills. Neither
  // may leak into a bill. Four rows give three bills, because INV-2 has no party.
  s.On("Bills Receivable",
       {200, "<ENVELOPE>ignored<BILLPARTY>Before</BILLPARTY>" +
                 fake::BillsXML({{"1-Apr-24", "INV-1", "ABC Ltd", "1,23,456.00 Dr", "1-May-24", "30"},
                                 {"2-Apr-24", "INV-2", "", "-50.00", "2-May-24", "5"},
                                 {"20240403", "ADV-1", "ABC Ltd", "500.00 Cr", "", ""},
                                 {"05/04/2024", "INV-3", "Zed", "-500.00", "2025-03-05", "0"}})
                     .substr(10)});
  auto bills = Against(s, Local(2025, 3, 15, 14)).Receivables(base::Context::Background(), "Acme");
  ASSERT_TRUE(bills) << bills.error().What();
  ASSERT_EQ(bills->size(), 3u);
  const Bill& a = (*bills)[0];
  EXPECT_EQ(a.Party, "ABC Ltd");
  EXPECT_EQ(a.Ref, "INV-1");
  EXPECT_EQ(a.Date, UTCDate(2024, 4, 1));
  EXPECT_EQ(a.Due, UTCDate(2024, 5, 1));
  EXPECT_DOUBLE_EQ(a.Amount, 123456);
  // The report's own figure wins when it is not zero: counted from 1 May 2024 it would be 318
  // days, not 30.
  EXPECT_EQ(a.OverdueDay, 30);
  EXPECT_DOUBLE_EQ((*bills)[1].Amount, -500);  // a credit stays a credit
  // With no due date and no overdue figure there is nothing to count from, so it stays 0.
  EXPECT_EQ((*bills)[1].OverdueDay, 0);
  // Slashed dates are read day first: 05/04/2024 is 5 April.
  EXPECT_EQ((*bills)[2].Date, UTCDate(2024, 4, 5));
  EXPECT_DOUBLE_EQ((*bills)[2].Amount, 500);  // TallyPrime writes debits negative
  EXPECT_EQ((*bills)[2].OverdueDay, 10);      // counted from the due date
}

TEST(Receivables, EmptyReports) {
  auto ctx = base::Context::Background();
  fake::Server s;
  // A bill without a party is skipped, yet the answer is still a bills report, so the result is an
  // empty list and not a failure.
  s.On("Bills Receivable", {200, "<ENVELOPE><BILLFIXED><BILLREF>1</BILLREF></BILLFIXED></ENVELOPE>"});
  auto r = Against(s).Receivables(ctx, "Acme");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(r->empty());

  // Here the answer holds no bill at all. That is an error which quotes what was sent, since the
  // cause is often a company name that does not match.
  std::string long_answer = "  <ENVELOPE><LINEERROR>Could not set 'SVCurrentCompany' to 'Acme'" +
                            std::string(400, 'x') + "</LINEERROR></ENVELOPE>";
  s.On("Bills Receivable", {200, long_answer});
  r = Against(s).Receivables(ctx, "Ac\"me");
  ASSERT_FALSE(r);
  std::string msg = MsgOf(r.error());
  std::string head =
      "TallyPrime sent no bills for \"Ac\\\"me\". Check that the company is loaded and spelled "
      "exactly as in Tally. Tally said: ";
  ASSERT_THAT(msg, ::testing::StartsWith(head));
  // The quote stops at byte 300 of the answer and loses the two leading blanks, which leaves 298
  // bytes.
  EXPECT_EQ(msg.substr(head.size()), long_answer.substr(2, 298));

  // Cut off inside a bill: the call fails as a whole and does not return what was read so far.
  s.On("Bills Receivable", {200, "<ENVELOPE><BILLFIXED><BILLPARTY>A"});
  r = Against(s).Receivables(ctx, "Acme");
  ASSERT_FALSE(r);
  EXPECT_THAT(MsgOf(r.error()), ::testing::StartsWith("TallyPrime answered, but the bills could not be read (XML"));
}

// BILLDUE and BILLOVERDUE follow BILLFIXED as siblings, so each belongs to the bill opened last,
// in either order. A reports 0 and is counted from its due date: 5 to 15 March is 10 days. B is
// due today and C tomorrow, and both give 0, as a count from the due date does not go below zero.
// D has nothing readable. E keeps its reported -4 although its due date has passed.
TEST(ParseBills, OverdueDaysFromTheDueDate) {
  base::Time now = UTCDate(2025, 3, 15) + 5h;
  auto bills = ParseBills(
      "<BILLFIXED><BILLPARTY>A</BILLPARTY></BILLFIXED><BILLDUE>5-Mar-2025</BILLDUE><BILLOVERDUE>0</BILLOVERDUE>"
      "<BILLFIXED><BILLPARTY>B</BILLPARTY></BILLFIXED><BILLDUE>15-Mar-2025</BILLDUE>"
      "<BILLFIXED><BILLPARTY>C</BILLPARTY></BILLFIXED><BILLDUE>16-Mar-2025</BILLDUE>"
      "<BILLFIXED><BILLPARTY>D</BILLPARTY></BILLFIXED><BILLOVERDUE>x</BILLOVERDUE>"
      "<BILLFIXED><BILLPARTY>E</BILLPARTY></BILLFIXED><BILLOVERDUE>-4</BILLOVERDUE><BILLDUE>1-Mar-2025</BILLDUE>",
      now);
  ASSERT_TRUE(bills) << bills.error().What();
  std::vector<int> days;
  for (const auto& b : *bills) days.push_back(b.OverdueDay);
  EXPECT_EQ(days, (std::vector<int>{10, 0, 0, 0, -4}));
}

TEST(Text, Amounts) {
  struct Case {
    std::string in;
    // amount is the number as written, whatever its Dr or Cr mark; owed is what the party owes,
    // where a mark decides the sign and an unmarked negative counts as a debit. Unreadable,
    // infinite and out-of-range texts give 0 for both.
    double amount, owed;
  } cases[] = {
      {"1,23,456.00 Dr", 123456, 123456},
      {"-500.00", -500, 500},
      {"500.00", 500, -500},
      {"500.00 Cr", 500, -500},
      {"2,000Cr", 2000, -2000},
      {" 12.5 ", 12.5, -12.5},
      {"abc", 0, 0},
      {"", 0, 0},
      {"NaN", 0, 0},
      {"1e999", 0, 0},
      {"+7", 7, -7},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(parseAmount(c.in), c.amount) << c.in;
    EXPECT_DOUBLE_EQ(owedAmount(c.in), c.owed) << c.in;
  }
}

TEST(Text, Dates) {
  struct Case {
    std::string in;
    // A zero time, written {}, marks a text that must be refused. "1-April-24" fails as only three
    // letters of a month are taken, "2024-4-1" because this form needs two-digit months and days,
    // and "40500630" because the year 4050 does not fit a time.
    base::Time want;
  } cases[] = {
      {"1-Apr-24", UTCDate(2024, 4, 1)},
      {"15-MAR-2025", UTCDate(2025, 3, 15)},
      {"2024-04-01", UTCDate(2024, 4, 1)},
      {"20240401", UTCDate(2024, 4, 1)},
      {"05/04/2024", UTCDate(2024, 4, 5)},
      {"5/4/2024", UTCDate(2024, 4, 5)},
      {"1-jan-69", UTCDate(1969, 1, 1)},
      {"1-Jan-68", UTCDate(2068, 1, 1)},
      {" 01-Apr-2024 ", UTCDate(2024, 4, 1)},
      {"31-Feb-2024", {}},
      {"31-Apr-2024", {}},
      {"1-April-24", {}},
      {"2024-4-1", {}},
      {"", {}},
      {"40500630", {}},
      {"1-Jan-1600", {}},  // beyond what a time holds
  };
  for (const auto& c : cases) EXPECT_EQ(parseDate(c.in), c.want) << c.in;
}

TEST(Text, CleanEscapeDecode) {
  // Only plain decimal references go: &#4; and &#31; vanish, while &#04; and &#x4; stay as
  // written. Tab, line feed and carriage return survive both raw and as references.
  EXPECT_EQ(clean("a&#4;b&#04;c&#x4;d&#31;e&#32;f&#9;&#10;&#13;\x01\t\n\r"),
            "ab&#04;c&#x4;de&#32;f&#9;&#10;&#13;\t\n\r");
  EXPECT_EQ(clean("ok\xFFz"), "ok\xEF\xBF\xBDz");
  EXPECT_EQ(esc("a&<>\"'\t\n\r\x01z"), "a&amp;&lt;&gt;&#34;&#39;&#x9;&#xA;&#xD;\xEF\xBF\xBDz");
  EXPECT_EQ(base::DecodeWindowsText("\xEF\xBB\xBFok"), "ok");
  // These inputs contain zero bytes, so their length is given explicitly; a plain literal would
  // end at the first one. D83D DE00 is a surrogate pair and must become one character of four
  // UTF-8 bytes.
  EXPECT_EQ(base::DecodeWindowsText(std::string("\xFE\xFF\x00h\xD8\x3D\xDE\x00", 8)), "h\xF0\x9F\x98\x80");
  EXPECT_EQ(base::DecodeWindowsText(std::string("h\x00i\x00", 4)), "hi");
  // A high surrogate without its partner turns into U+FFFD, and the x after it is still read.
  EXPECT_EQ(base::DecodeWindowsText(std::string("\xFF\xFE\x00\xD8x\x00", 6)), "\xEF\xBF\xBDx");
  // 0x93 and 0x94 are the curly quotes of Windows-1252. 0x81 has no character there and passes
  // through as U+0081.
  EXPECT_EQ(base::DecodeWindowsText("\x93q\x94\x81"), "\xE2\x80\x9Cq\xE2\x80\x9D\xC2\x81");
}

}  // namespace
}  // namespace velqor::tally
