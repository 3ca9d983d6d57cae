/*
 * Exercises payment reminders from bill data to queued messages, with a fake TallyPrime gateway, a
 * temporary database and a clock that the tests move by hand. The plain tests pin down settings,
 * money text, JSON forms, bill lists and duplicate keys. The fixture tests then follow the main
 * path: settings are saved, a plan is built from companies, ledgers and bills, and a send turns
 * the plan into queue rows and history that later plans read back. Scheduled runs, time-outs,
 * cancellation and database failures follow, and the last tests drive the same service through its
 * endpoint functions. Most expected numbers come from one shared set of bills, so changing a bill
 * there shifts counts in many tests.
 */
#include "internal/reminders/reminders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <latch>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "internal/reminders/endpoints.h"
#include "internal/templates/templates.h"
#include "testing/faketally/faketally.h"
#include "testing/storetest/storetest.h"
#include "testing/testenv/testenv.h"
#include "testing/testenv/wait.h"

namespace velqor::reminders {
namespace {

using namespace std::chrono_literals;
namespace fake = velqor::testing::faketally;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// POSIX zone strings count westward, so IST-5:30 means five and a half hours ahead of UTC. Setting
// it in a namespace-scope initialiser puts it in place before main runs a test, and the expected
// "+05:30" texts depend on it.
const int kZone = [] {
  testenv::SetTZ("IST-5:30");
  return 0;
}();

base::Time Local(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) {
  return base::FromLocal(y, mo, d, h, mi, s);
}
// Bill dates are compared as midnight UTC, unlike the local clock times above, so a due date must
// be built with this helper to match.
base::Time UTCDate(int y, int m, int d) { return base::Time(std::chrono::sys_days{std::chrono::year{y} / m / d}); }

const char kGUID[] = "guid-acme";

// The due dates and day counts fit 15 March 2025, the fixture's starting date: 1 March is 14 days
// back and 20 February is 23. Each party stands for one case: mixed spelling with a minus sign for
// money owed (ABC), below the minimum (Zed), overdue by one day (Grace), due today (Fresh), credit
// above debt (Credit), part credit (Part) and no number (NoLedger).
std::string StandardBills() {
  return fake::BillsXML({
      {"1-Feb-25", "INV-1", "ABC Ltd", "-1,000.00", "1-Mar-25", "14"},
      {"5-Feb-25", "INV-2", "abc ltd", "500.00 Dr", "20-Feb-25", "23"},
      {"1-Mar-25", "Z-1", "Zed Corp", "99.99 Dr", "10-Mar-25", "5"},
      {"1-Mar-25", "G-1", "Grace Co", "1000.00 Dr", "14-Mar-25", "1"},
      {"1-Mar-25", "F-1", "Fresh Co", "1000.00 Dr", "15-Mar-25", "0"},
      {"1-Mar-25", "C-1", "Credit Co", "800.00 Dr", "5-Mar-25", "10"},
      {"2-Mar-25", "C-ADV", "Credit Co", "1,000.00 Cr", "", ""},
      {"1-Mar-25", "P-1", "Part Co", "800.00 Dr", "5-Mar-25", "10"},
      {"3-Mar-25", "P-ADV", "Part Co", "300.00 Cr", "3-Mar-25", "12"},
      {"1-Mar-25", "N-1", "NoLedger Co", "500.00 Dr", "12-Mar-25", "3"},
  });
}

// The ledger spells ABC LTD differently from both of its bills, so finding its numbers needs a
// match that ignores case. Grace Co's contact is a single space, and Fresh Co has no ledger here
// at all.
std::string StandardLedgers() {
  return fake::LedgersXML({
      {"ABC LTD", "Sundry Debtors", "98450 12345, 98450 54321", "Mr. Rao"},
      {"Zed Corp", "Sundry Debtors", "9845011111", ""},
      {"Grace Co", "Sundry Debtors", "9845022222", " "},
      {"Credit Co", "Sundry Debtors", "9845033333", ""},
      {"Part Co", "Sundry Debtors", "9845044444", ""},
      {"NoLedger Co", "Sundry Debtors", "", ""},
  });
}

// Gives each test its own database, gateway and service. Tests steer the service by changing the
// now and timeout members, which its callbacks read through this at the moment they are called.
class Reminders : public ::testing::Test {
 protected:
  void SetUp() override {
    db = storetest::MustOpen(dir.File("app.db"));
    ASSERT_TRUE(db);
    logs = std::make_shared<base::CaptureSink>();
    svc = Service::New(db, base::Logger(logs, base::Level::Debug));
    svc->Now = [this] { return now; };
    // Message tests compare whole texts, so the choice among wordings has to be the same on each
    // run.
    svc->Pick = templates::FirstPick;
    // The client gets the same clock as the service; with two different clocks the overdue days
    // and the reminder intervals would disagree. The time-out is read at each dial, so a change to
    // the member takes effect from the next connection.
    svc->Dial = [this](const std::string& host, int port) -> std::shared_ptr<tally::Source> {
      auto c = std::make_shared<tally::Client>(tally::New(host, port));
      c->Now = [this] { return now; };
      c->HTTP.timeout = timeout;
      return c;
    };
    // The wanted company is listed second, so taking the first one offered would give the wrong
    // GUID and name.
    gw.On("VQCompanies", {200, fake::CompaniesXML({{"Other Co", "guid-other"}, {"Acme Traders", kGUID}})});
    gw.On("VQLedgers", {200, StandardLedgers()});
    gw.On("Bills Receivable", {200, StandardBills()});
    // With a single number in the store no sender has to be chosen, which is why Settings leaves
    // ProfileID empty.
    auto p = db->CreateProfile(ctx, "Shop phone", now);
    ASSERT_TRUE(p);
    profile = p->ID;
  }

  // The company is written in lower case on purpose: plans must still find "Acme Traders" and
  // report the gateway's spelling. The grace period of 1 day and the minimum of 100 come from
  // Defaults.
  Config Settings() {
    Config c = Defaults();
    c.Host = gw.Host();
    c.Port = gw.Port();
    c.Company = "acme traders";
    c.Enabled = true;
    return c;
  }
  void Save(const Config& c) {
    auto st = svc->Save(ctx, c);
    ASSERT_TRUE(st) << st.error().What();
  }
  // The pointer leads into the given plan and is good only while that plan lives unchanged. Null
  // means the party is not a candidate at all, which differs from a candidate carrying a Skip
  // reason.
  const Candidate* Find(const Plan& p, const std::string& party) {
    for (const auto& c : p.Candidates) {
      if (c.Party == party) return &c;
    }
    return nullptr;
  }
  std::vector<store::Item> Rows() {
    auto items = db->ListItems(ctx, "", "", "", "", 500);
    EXPECT_TRUE(items);
    return items ? *items : std::vector<store::Item>{};
  }
  size_t Exchanges(const std::string& id) {
    size_t n = 0;
    for (const auto& r : gw.Requests()) n += r.ID == id;
    return n;
  }

  base::Context ctx = base::Context::Background();
  // Members are destroyed in reverse order, so the directory declared here outlives the service
  // and the database handle that use files in it.
  storetest::TempDir dir;
  std::shared_ptr<store::DB> db;
  std::shared_ptr<base::CaptureSink> logs;
  std::shared_ptr<Service> svc;
  fake::Server gw;
  base::Time now = Local(2025, 3, 15, 11, 0, 0);
  std::chrono::milliseconds timeout = testenv::kWait;
  std::string profile;
};

// Two sets of defaults are told apart here. withDefaults fills a zero port, interval or send time
// but leaves a zero grace period and minimum, because zero is a real choice for those; Defaults
// starts a fresh setup with 1 day and 100.
TEST(Config, DefaultsChecksAndClock) {
  Config z;
  Config d = withDefaults(z);
  EXPECT_EQ(d.Host, "localhost");
  EXPECT_EQ(d.Port, 9000);
  EXPECT_EQ(d.EveryDays, 3);
  EXPECT_EQ(d.GraceDays, 0);
  EXPECT_EQ(d.MinAmount, 0);
  EXPECT_EQ(d.SendTime, "11:00");
  EXPECT_EQ(withDefaults(Config{.Host = " h "}).Host, " h ");
  EXPECT_EQ(base::MarshalJSON(ToJSON(Defaults())),
            R"({"enabled":false,"host":"localhost","port":9000,"company":"","every_days":3,"grace_days":1,)"
            R"("min_amount":100,"send_time":"11:00","excluded":[],"profile_id":""})");

  struct Case {
    Config c;
    std::string err;
  } cases[] = {
      {Config{.Port = 70000}, "the TallyPrime port must be between 1 and 65535"},
      {Config{.Port = -1}, "the TallyPrime port must be between 1 and 65535"},
      {Config{.EveryDays = 366}, "remind each party every 1 to 365 days"},
      {Config{.GraceDays = -1}, "the grace period must be 0 to 365 days"},
      {Config{.MinAmount = -0.01}, "the minimum amount cannot be negative"},
      {Config{.SendTime = "24:00"}, "the send time must look like 11:00"},
      {Config{.SendTime = " 9:05 "}, ""},
  };
  // The last case leaves port and interval at zero and still passes, so Validate must accept zero
  // as "use the default" instead of applying the 1 to 65535 range to it.
  for (const auto& c : cases) {
    auto st = Validate(c.c);
    EXPECT_EQ(st ? "" : st.error().What(), c.err);
  }
  // Results are minutes since midnight: 9:05 is 9 * 60 + 5 = 545, and 23:59 is 1439, the largest.
  // Spaces around the whole text are accepted, a space inside it is not.
  struct Clock {
    std::string in;
    int want;  // -1: unreadable
  } clocks[] = {{"9:05", 545}, {"09:5", 545}, {" 11:00 ", 660}, {"0:00", 0},    {"23:59", 1439},
                {"24:00", -1}, {"11", -1},    {"11:60", -1},    {"11 :00", -1}, {"a:b", -1}};
  for (const auto& c : clocks) {
    int m = -1;
    bool ok = parseClock(c.in, m);
    EXPECT_EQ(ok ? m : -1, c.want) << c.in;
  }
}

TEST(Config, JSONOverDefaults) {
  Config c = Defaults();
  auto j = base::ParseOrderedJSON(R"({"Port":"9001","every_days":7,"min_amount":0,"excluded":["A"],"host":null})");
  ASSERT_TRUE(j);
  // The last argument selects strict reading. Without it a field of the wrong type is passed over
  // and the call succeeds, null leaves the host as it was, and an explicit 0 for min_amount
  // replaces the default 100.
  EXPECT_TRUE(FromJSON(*j, c, false));
  EXPECT_EQ(c.Port, 9000);  // wrong type keeps the default
  EXPECT_EQ(c.EveryDays, 7);
  EXPECT_EQ(c.MinAmount, 0);
  EXPECT_EQ(c.Host, "localhost");
  EXPECT_EQ(c.Excluded, std::vector<std::string>{"A"});
  Config strict;
  // The same document is refused as a whole in strict mode, the behaviour the settings endpoint
  // shows for a port given as text.
  EXPECT_FALSE(FromJSON(*j, strict, true));
}

TEST(Texts, Money) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {{0, "0.00"},
               {999, "999.00"},
               {1234.5, "1,234.50"},
               {100000, "1,00,000.00"},
               {12345678.9, "1,23,45,678.90"},
               {0.999, "1.00"},
               {-1500, "-1,500.00"},
               {99.995, "100.00"},
               {123456, "1,23,456.00"}};
  for (const auto& c : cases) EXPECT_EQ(Money(c.in), c.want) << c.in;
}

// These texts fix field order and which fields may be missing. An empty skip reason is left out of
// a candidate, an unset time is written as year 1, and a half second is written ".5" without
// trailing zeros.
TEST(Texts, RecordJSON) {
  Plan p{.Company = "A & B", .GUID = "g", .ProfileErr = "none"};
  EXPECT_EQ(base::MarshalJSON(ToJSON(p)),
            R"({"company":"A \u0026 B","company_guid":"g","profile":"","profile_err":"none","candidates":[]})");
  Candidate c{.Party = "P"};
  EXPECT_EQ(base::MarshalJSON(ToJSON(c)),
            R"({"party":"P","mobile":"","amount":0,"amount_text":"","bills":0,"oldest_due":"0001-01-01T00:00:00Z",)"
            R"("overdue_days":0,"message":"","send":false})");
  Result r{.At = base::FromLocal(2025, 3, 15, 11, 0, 0) + 500ms, .Queued = 1, .Error = "boom"};
  EXPECT_EQ(base::MarshalJSON(ToJSON(r)),
            R"({"at":"2025-03-15T11:00:00.5+05:30","queued":1,"skipped":0,"duplicate":0,"error":"boom"})");
}

TEST(Texts, BillListAndKeys) {
  std::vector<tally::Bill> bills;
  bills.reserve(11);
  for (int i = 0; i < 11; ++i) {
    // Due dates run backwards while the day counts rise: B0 is due on 20 February and B10 on 10
    // February. The input is therefore newest first, and the list has to reorder it to start with
    // B10.
    bills.push_back({"P", "B" + std::to_string(i), UTCDate(2025, 1, 5), UTCDate(2025, 2, 20 - i), 100.0 + i, i});
  }
  std::string list = billList(bills);
  auto lines = std::count(list.begin(), list.end(), '\n') + 1;
  // Ten bills and one closing line make 11. B0, due last, is the bill that falls under "...and 1
  // more".
  EXPECT_EQ(lines, 11);
  EXPECT_THAT(list, StartsWith("B10 dated 5-Jan-2025: Rs. 110.00 (10 days overdue)\nB9 dated"));
  EXPECT_THAT(list, HasSubstr("\nB1 dated 5-Jan-2025: Rs. 101.00 (1 days overdue)\n...and 1 more"));
  // Exactly ten bills remain, the largest number that is listed in full without a closing line.
  bills.pop_back();
  list = billList(bills);
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n') + 1, 10);
  // A missing bill date drops the "dated" part and zero days drops the overdue part. X has no due
  // date and still comes before Y.
  EXPECT_EQ(billList({{"P", "X", {}, {}, 5, 0}, {"P", "Y", {}, UTCDate(2025, 1, 1), -2, 0}}),
            "X: Rs. 5.00\nY: Rs. -2.00");
  EXPECT_EQ(billList({}), "");

  base::Time t1 = Local(2025, 3, 15, 11, 0, 1), t2 = Local(2025, 3, 15, 18, 30, 0) + 5us;
  // The final argument tells a scheduled key (false) from one for parties chosen by hand (true).
  // Scheduled keys ignore the time of day, the case of the party and anything below a hundredth,
  // so 11:00:01 with 1500 and 18:30 with 1500.004 give one key. Changing this would let the same
  // reminder be queued twice in a day.
  std::string a = idemKey("g", "ABC Ltd", "919845012345", t1, 1500, false);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a, idemKey("g", "abc ltd", "919845012345", t2, 1500.004, false));
  EXPECT_NE(a, idemKey("g", "abc ltd", "919845012345", t2 + 24h, 1500, false));
  EXPECT_NE(a, idemKey("g", "abc ltd", "919845012345", t1, 1500.01, false));
  // With true the time counts down to the microsecond, so a repeated send by hand is not taken for
  // a duplicate.
  EXPECT_NE(idemKey("g", "abc ltd", "919845012345", t1, 1500, true),
            idemKey("g", "abc ltd", "919845012345", t1 + 1us, 1500, true));
  // The key is SHA-256 of the documented text.
  EXPECT_EQ(idemKey("g", "P", "91", Local(2025, 3, 15, 9, 8, 7) + 123456us, 1, true),
            "ed6e6d220e375c4d28a0bf33fbd0fd61446d7d44429403a0765b7a223069e8b5");
}

// Follows the shared bills through grouping, credits, the checks and the wording. Candidates come
// sorted by party, and skipped ones stay in the plan with their reason; Fresh Co is absent because
// its 0 days overdue do not reach the grace period of 1.
TEST_F(Reminders, PlanGroupsChecksAndWords) {
  Save(Settings());
  auto p = svc->Plan(ctx);
  ASSERT_TRUE(p) << p.error().What();
  EXPECT_EQ(p->Company, "Acme Traders");
  EXPECT_EQ(p->GUID, kGUID);
  EXPECT_EQ(p->Profile, "Shop phone");
  EXPECT_EQ(p->ProfileErr, "");
  std::vector<std::string> parties;
  for (const auto& c : p->Candidates) parties.push_back(c.Party + "|" + c.Skip);
  EXPECT_EQ(parties, (std::vector<std::string>{"ABC Ltd|", "Credit Co|Nothing is owed once credits are counted",
                                               "Grace Co|", "NoLedger Co|No valid mobile number in Tally", "Part Co|",
                                               "Zed Corp|Owes less than the minimum of 100.00"}));
  const Candidate* abc = Find(*p, "ABC Ltd");
  ASSERT_TRUE(abc);
  EXPECT_TRUE(abc->Send);
  // 1,000 from INV-1 plus 500 from INV-2, merged although the two bills spell the party
  // differently. The days and the oldest due date both come from INV-2, due on 20 February.
  EXPECT_EQ(abc->Amount, 1500);
  EXPECT_EQ(abc->Bills, 2);
  EXPECT_EQ(abc->OverdueDays, 23);
  EXPECT_EQ(abc->OldestDue, UTCDate(2025, 2, 20));
  // One ledger field yields both numbers, with spaces removed and 91 put in front. Mobile is the
  // first of them, while sending uses the whole list.
  EXPECT_EQ(abc->numbers, (std::vector<std::string>{"919845012345", "919845054321"}));
  EXPECT_EQ(abc->Mobile, "919845012345");
  EXPECT_EQ(abc->Message,
            "Dear Mr. Rao,\n\nThis is a reminder that Rs. 1,500.00 is overdue to Acme Traders.\n\n"
            "INV-2 dated 5-Feb-2025: Rs. 500.00 (23 days overdue)\nINV-1 dated 1-Feb-2025: Rs. 1,000.00 (14 days "
            "overdue)\n\nKindly arrange the payment at your earliest convenience. If you have already paid, please "
            "ignore this message.\n\nRegards,\nAcme Traders");
  const Candidate* part = Find(*p, "Part Co");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->Amount, 500);  // 800 owed less the 300 advance
  // The advance lowers the amount but is not counted as a bill; it still appears in the message
  // with a minus sign, so the listed lines add up to the total.
  EXPECT_EQ(part->Bills, 1);
  // Without a contact name in the ledger the greeting falls back to the party's own name.
  EXPECT_THAT(part->Message, HasSubstr("Dear Part Co,"));
  EXPECT_THAT(part->Message, HasSubstr("P-ADV dated 3-Mar-2025: Rs. -300.00\n"));
  EXPECT_EQ(base::MarshalJSON(ToJSON(*Find(*p, "Zed Corp"))),
            R"({"party":"Zed Corp","mobile":"919845011111","amount":99.99,"amount_text":"99.99","bills":1,)"
            R"("oldest_due":"2025-03-10T00:00:00Z","overdue_days":5,"message":)" +
                base::QuoteJSON(Find(*p, "Zed Corp")->Message) +
                R"(,"send":false,"skip":"Owes less than the minimum of 100.00"})");

  // Grace 2 drops the bill overdue by one day; exclusions beat every other reason.
  Config c = Settings();
  c.GraceDays = 2;
  c.Excluded = {"  zed corp "};
  // Lowered to exactly what Zed Corp owes, so the minimum no longer holds it back and the
  // exclusion is what shows.
  c.MinAmount = 99.99;
  Save(c);
  p = svc->Plan(ctx);
  ASSERT_TRUE(p);
  EXPECT_FALSE(Find(*p, "Grace Co"));
  EXPECT_EQ(Find(*p, "Zed Corp")->Skip, "Left out on purpose");
}

TEST_F(Reminders, PlanFailures) {
  Config c = Settings();
  c.Company = "";
  Save(c);
  auto p = svc->Plan(ctx);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().What(), "Choose the Tally company first.");
  // The empty company name is caught before any connection, so this failure costs no exchange.
  EXPECT_TRUE(gw.Requests().empty());

  c.Company = "Nope";
  Save(c);
  p = svc->Plan(ctx);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().What(), "TallyPrime has no loaded company named \"Nope\". Loaded: Other Co, Acme Traders.");
  // The error type matters to the schedule: a tally::Error keeps the day open for another try,
  // while a wrong company name is final for that day.
  EXPECT_FALSE(p.error().As<tally::Error>());
  gw.On("VQCompanies", {200, fake::CompaniesXML({})});
  p = svc->Plan(ctx);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().What(), "TallyPrime has no loaded company named \"Nope\". Loaded: .");

  Save(Settings());
  gw.On("VQCompanies", {200, fake::CompaniesXML({{"Acme Traders", kGUID}})});
  gw.On("VQLedgers", {503, ""});
  p = svc->Plan(ctx);
  ASSERT_FALSE(p);
  ASSERT_TRUE(p.error().As<tally::Error>());
  EXPECT_EQ(p.error().What(), "TallyPrime answered with an error (HTTP 503).");
}

// One number is used without asking; a second one makes the choice the user's, since guessing
// could send from the wrong phone.
TEST_F(Reminders, SenderChoice) {
  EXPECT_EQ(svc->SenderProblem(ctx), "");
  ASSERT_TRUE(db->CreateProfile(ctx, "Second", now));
  EXPECT_EQ(svc->SenderProblem(ctx), "Choose the number to send reminders from on the Reminders page.");
  Config c = Settings();
  c.ProfileID = profile;
  Save(c);
  EXPECT_EQ(svc->SenderProblem(ctx), "");
  c.ProfileID = "no-such-number";
  // The stored number is checked at save time, so an unknown ID is refused here and not first
  // found out by a run.
  auto st = svc->Save(ctx, c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "the chosen WhatsApp number does not exist any more; choose another");
  EXPECT_EQ(profileProblem(store::ErrNoProfile), "No WhatsApp number is set up yet. Link one on the WhatsApp page.");
  // An unexpected failure gets a general sentence, and its own text ("disk") is kept out of what
  // the user reads.
  EXPECT_EQ(profileProblem(base::Error("disk")), "A WhatsApp number could not be chosen.");
}

TEST_F(Reminders, SendQueuesRowsAndHistory) {
  Save(Settings());
  auto [r, err] = svc->Send(ctx, {});
  ASSERT_FALSE(err) << err.What();
  EXPECT_EQ(r.At, now);
  // Queued counts parties, not messages: three parties make four rows because ABC Ltd has two
  // numbers.
  EXPECT_EQ(r.Queued, 3);  // ABC Ltd, Grace Co, Part Co
  EXPECT_EQ(r.Skipped, 3);
  EXPECT_EQ(r.Duplicate, 0);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 4u);
  std::map<std::string, store::Item> by_number;
  for (const auto& it : rows) by_number[it.Recipient] = it;
  const store::Item& first = by_number.at("919845012345");
  EXPECT_EQ(first.ProfileID, profile);
  EXPECT_EQ(first.CompanyGUID, kGUID);
  EXPECT_EQ(first.VoucherType, "reminder");
  EXPECT_EQ(first.VoucherGUID, "ABC Ltd");
  EXPECT_EQ(first.Source, "reminder");
  EXPECT_EQ(first.SourceRef, "ABC Ltd");
  EXPECT_EQ(first.FilePath, "");
  EXPECT_TRUE(first.Auto);
  EXPECT_EQ(first.Status, "queued");
  // The stored key must match the scheduled form of idemKey, as it is what stops a second row for
  // the same day, number and amount.
  EXPECT_EQ(first.IdemKey, idemKey(kGUID, "ABC Ltd", "919845012345", now, 1500, false));
  EXPECT_THAT(first.CaptionRaw, StartsWith("Dear Mr. Rao,"));
  EXPECT_TRUE(by_number.count("919845054321"));

  auto hist = db->ListReminders(ctx, 10);
  ASSERT_TRUE(hist);
  ASSERT_EQ(hist->size(), 3u);
  const store::Reminder* abc = nullptr;
  for (const auto& h : *hist) {
    if (h.Party == "ABC Ltd") abc = &h;
  }
  ASSERT_TRUE(abc);
  EXPECT_EQ(abc->Company, "Acme Traders");
  EXPECT_EQ(abc->Mobile, "919845012345");
  EXPECT_EQ(abc->Amount, "1,500.00");
  EXPECT_EQ(abc->Bills, 2);
  // History holds one entry per party and points at the row of the first number, not at each row.
  EXPECT_EQ(abc->QueueID, first.ID);

  // Later the same day: everyone reminded is skipped as reminded recently.
  now += 2h;
  auto p = svc->Plan(ctx);
  ASSERT_TRUE(p);
  EXPECT_EQ(Find(*p, "ABC Ltd")->Skip, "Reminded less than a day ago");
  std::tie(r, err) = svc->Send(ctx, {});
  ASSERT_FALSE(err);
  EXPECT_EQ(r.Queued, 0);
  // The three parties just reminded join the three that were skipped before.
  EXPECT_EQ(r.Skipped, 6);

  // Two days and five hours on, with every 3 days.
  now += 2 * 24h + 3h;
  p = svc->Plan(ctx);
  ASSERT_TRUE(p);
  EXPECT_EQ(Find(*p, "ABC Ltd")->Skip, "Reminded 2 days ago");
  // Chosen by hand, a party reminded recently is sent to, and an excluded one is not.
  Config c = Settings();
  c.Excluded = {"Part Co"};
  Save(c);
  // Names are matched without regard to case or outer spaces, and a name that is not in the plan
  // is passed over without an error.
  std::tie(r, err) = svc->Send(ctx, {" abc LTD ", "part co", "Not In Plan"});
  ASSERT_FALSE(err);
  EXPECT_EQ(r.Queued, 1);
  // The gateway still reports 0 days for Fresh Co, so its new place in the plan shows that overdue
  // days are worked out from the due date and the clock. Seven candidates less the one sent leave
  // 6.
  EXPECT_EQ(r.Skipped, 6);  // Fresh Co is overdue by now
  EXPECT_EQ(Rows().size(), 6u);
  now += 1s;
  std::tie(r, err) = svc->Send(ctx, {"abc ltd"});
  EXPECT_EQ(r.Queued, 1) << "a second run for chosen parties makes fresh keys";

  now += 24h;  // three whole days since the first run
  p = svc->Plan(ctx);
  ASSERT_TRUE(p);
  EXPECT_TRUE(Find(*p, "Grace Co")->Send);
}

TEST_F(Reminders, DuplicateKeysCountPerNumber) {
  Save(Settings());
  ASSERT_FALSE(svc->Send(ctx, {}).second);
  // The history is gone but the rows of today's keys remain.
  ASSERT_TRUE(db->PruneReminders(ctx, now + 1h));
  auto [r, err] = svc->Send(ctx, {});
  ASSERT_FALSE(err);
  EXPECT_EQ(r.Queued, 0);
  // Duplicates are counted per number, unlike Queued: ABC Ltd gives two, Grace Co and Part Co one
  // each.
  EXPECT_EQ(r.Duplicate, 4);
  EXPECT_EQ(r.Skipped, 3);
  EXPECT_EQ(Rows().size(), 4u);
}

TEST_F(Reminders, SendWithoutNumber) {
  ASSERT_TRUE(db->ArchiveProfile(ctx, profile, now));
  Save(Settings());
  auto [r, err] = svc->Send(ctx, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.What(), "No WhatsApp number is set up yet. Link one on the WhatsApp page.");
  // The failure is returned both as an error and inside the result, because the result is what
  // gets stored and shown.
  EXPECT_EQ(r.Error, err.What());
  EXPECT_TRUE(Rows().empty());
}

// Walks one schedule through a closed gateway, the retry, a finished day and a final failure. tick
// is called directly with the clock set by hand, so no real waiting is involved.
TEST_F(Reminders, ScheduleWithRetryAfterTallyFailure) {
  Config c = Settings();
  c.SendTime = "11:00";
  Save(c);
  // A failed read and a missing setting both come back as empty text.
  auto get = [&](const std::string& k) {
    auto v = db->GetSetting(ctx, k);
    return v && *v ? **v : std::string();
  };
  now = Local(2025, 3, 15, 10, 59, 59);
  svc->tick(ctx);
  EXPECT_TRUE(gw.Requests().empty());
  EXPECT_EQ(base::MarshalJSON(ToJSON(svc->Status(ctx))),
            R"({"last_run":"","last_result":null,"next_run":"2025-03-15T11:00:00+05:30"})");

  gw.Stop();  // TallyPrime closed at the send time
  now = Local(2025, 3, 15, 11, 0, 10);
  svc->tick(ctx);
  // An empty last run is what keeps the day open after a gateway failure; the result is stored all
  // the same, so the user can see what happened.
  EXPECT_EQ(get("reminders_last_run"), "");
  auto last = base::ParseJSON(get("reminders_last_result"));
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["at"], "2025-03-15T11:00:10+05:30");
  EXPECT_THAT((*last)["error"].get<std::string>(), StartsWith("Cannot reach TallyPrime at 127.0.0.1:"));
  EXPECT_EQ(svc->nextTry(), now + 10min);
  auto lines = logs->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("scheduled payment reminders could not run"));
  EXPECT_EQ(svc->Status(ctx).NextRun, "2025-03-15T11:00:00+05:30");  // the day is still open

  fake::Server up;
  up.On("VQCompanies", {200, fake::CompaniesXML({{"Acme Traders", kGUID}})});
  up.On("VQLedgers", {200, StandardLedgers()});
  up.On("Bills Receivable", {200, StandardBills()});
  c.Port = up.Port();
  Save(c);
  // The failure was at 11:00:10, so 11:09:10 is still inside the ten-minute wait. Saving settings
  // in between did not shorten it.
  now += 9min;
  svc->tick(ctx);
  EXPECT_TRUE(up.Requests().empty());
  // Now 11:10:10, exactly the retry time, which already counts as due.
  now += 1min;
  svc->tick(ctx);
  EXPECT_EQ(get("reminders_last_run"), "2025-03-15");
  last = base::ParseJSON(get("reminders_last_result"));
  ASSERT_TRUE(last);
  // A good run replaces the stored failure completely: no error field is left behind.
  EXPECT_EQ(base::MarshalJSON(*last), R"({"at":"2025-03-15T11:10:10+05:30","duplicate":0,"queued":3,"skipped":3})");
  EXPECT_THAT(logs->Lines().back(), HasSubstr("scheduled payment reminders queued"));
  EXPECT_EQ(svc->Status(ctx).NextRun, "2025-03-16T11:00:00+05:30");
  size_t asked = up.Requests().size();
  now += 3h;
  svc->tick(ctx);
  EXPECT_EQ(up.Requests().size(), asked) << "a finished day does not run again";

  // A failure that is not TallyPrime's closes the day.
  now = Local(2025, 3, 16, 11, 0, 0);
  up.On("VQCompanies", {200, fake::CompaniesXML({{"Someone Else", "x"}})});
  svc->tick(ctx);
  // The day is marked as run although nothing was sent, so the wrong company name is not tried
  // again every ten minutes.
  EXPECT_EQ(get("reminders_last_run"), "2025-03-16");
  EXPECT_THAT(get("reminders_last_result"), HasSubstr("TallyPrime has no loaded company named"));

  c.Enabled = false;
  Save(c);
  EXPECT_EQ(svc->Status(ctx).NextRun, "");
}

TEST_F(Reminders, HangingGatewayFreesTheLockAtTheTimeOut) {
  Save(Settings());
  // Set before the send dials, as the time-out is handed to the client at that point.
  timeout = 300ms;
  fake::Answer slow{200, fake::CompaniesXML({{"Acme Traders", kGUID}})};
  // The answer would come long after the time-out; the checks below tell the two apart.
  slow.Delay = testenv::kWait;
  gw.On("VQCompanies", slow);
  auto t0 = std::chrono::steady_clock::now();
  std::pair<Result, base::Error> first;
  size_t asked = gw.Requests().size();
  std::thread a([&] { first = svc->Send(ctx, {}); });
  // The send holds the lock from before its first exchange until it ends.
  ASSERT_TRUE(gw.WaitForRequests(asked + 1));
  auto p = svc->Plan(ctx);  // waits for the send, then fails the same way
  a.join();
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(first.second);
  EXPECT_TRUE(first.second.As<tally::Error>());
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().What(), StartsWith("Cannot reach TallyPrime"));
  // Two time-outs of 300 ms one after the other fit well below half the delay; waiting for the
  // slow answer would not.
  EXPECT_LT(took, slow.Delay / 2);

  // The service's context ending stops the exchange at once.
  timeout = testenv::kWait;
  auto [cctx, cancel] = base::WithCancel(ctx);
  t0 = std::chrono::steady_clock::now();
  asked = gw.Requests().size();
  std::thread b([&] { first = svc->Send(cctx, {}); });
  ASSERT_TRUE(gw.WaitForRequests(asked + 1));
  cancel();
  b.join();
  EXPECT_TRUE(first.second);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, slow.Delay / 2);
}

// A history insert is made to fail partway through a run, to show that each party's rows and
// history are written as one unit. A row without history would let the party be reminded again too
// early.
TEST_F(Reminders, StoppedRunNeverLeavesAReminderWithoutItsHistory) {
  Save(Settings());
  // The run stops after the first party: its history is written, the next one's is not.
  ASSERT_TRUE(
      db->SQL().Exec("CREATE TRIGGER stop_run BEFORE INSERT ON reminder_history "
                     "WHEN (SELECT COUNT(*) FROM reminder_history) >= 1 "
                     "BEGIN SELECT RAISE(ABORT, 'stopped'); END",
                     {}));
  auto [r, err] = svc->Send(ctx, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(r.Error, "The message queue is not available.");
  // Every queued party is recorded: rows and history come together or not at all.
  auto recorded = [&] {
    auto hist = db->ListReminders(ctx, 100);
    EXPECT_TRUE(hist);
    std::map<std::string, std::string> first_row;  // party -> queue id of its history
    for (const auto& h : *hist) first_row[h.Party] = h.QueueID;
    std::set<std::string> parties;
    for (const auto& it : Rows()) {
      parties.insert(it.SourceRef);
      EXPECT_TRUE(first_row.count(it.SourceRef)) << it.SourceRef << " is queued without its history";
    }
    // The loop shows that each queued party has history; equal sizes add the reverse, that no
    // history entry lacks its rows.
    EXPECT_EQ(parties.size(), first_row.size());
    return parties;
  };
  EXPECT_EQ(recorded(), std::set<std::string>{"ABC Ltd"});
  // Both rows belong to ABC Ltd's two numbers. Grace Co's row was undone together with its refused
  // history entry.
  EXPECT_EQ(Rows().size(), 2u);

  // The day's run again after a restart: the rest are queued and recorded.
  ASSERT_TRUE(db->SQL().Exec("DROP TRIGGER stop_run", {}));
  std::tie(r, err) = svc->Send(ctx, {});
  ASSERT_FALSE(err) << err.What();
  // ABC Ltd is held back by its own history, so only Grace Co and Part Co are left to queue.
  EXPECT_EQ(r.Queued, 2);
  EXPECT_EQ(recorded(), (std::set<std::string>{"ABC Ltd", "Grace Co", "Part Co"}));

  // The next day every one of them waits for the interval.
  now += 24h;
  auto p = svc->Plan(ctx);
  ASSERT_TRUE(p);
  for (const char* party : {"ABC Ltd", "Grace Co", "Part Co"}) {
    EXPECT_EQ(Find(*p, party)->Skip, "Reminded 1 day ago") << party;
  }
}

TEST_F(Reminders, QueueUnavailable) {
  Save(Settings());
  ASSERT_TRUE(db->SQL().Exec("ALTER TABLE queue RENAME TO queue_gone", {}));
  auto [r, err] = svc->Send(ctx, {});
  ASSERT_TRUE(err);
  // The result carries a sentence fit for the user, while the returned error keeps the database's
  // detail for the caller.
  EXPECT_EQ(r.Error, "The message queue is not available.");
  EXPECT_NE(err.What(), r.Error);  // the database's own failure
  // A failure that did not come from TallyPrime maps to 409; gateway failures give 502, as the
  // endpoint tests show.
  auto a = tallyProblem(err);
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["code"], "reminders_blocked");
  auto hist = db->ListReminders(ctx, 10);
  EXPECT_TRUE(!hist || hist->empty());
}

TEST_F(Reminders, RunEndsWithItsContext) {
  // A send time still to come: each pass looks at the clock and finds nothing to do.
  Config c = Settings();
  c.SendTime = "23:00";
  Save(c);
  svc->Interval = 10ms;
  std::latch two_passes(2);
  std::atomic<int> looks{0};
  svc->Now = [&] {
    // The latch starts at 2 and must not be counted below zero, so later looks at the clock leave
    // it alone.
    if (looks++ < 2) two_passes.count_down();
    return now;
  };
  auto [rctx, cancel] = base::WithCancel(ctx);
  // Starts as a failure, so the check at the end passes only if Run really returned success after
  // the cancellation.
  base::Status st = base::Fail("not run");
  std::thread t([&] { st = svc->Run(rctx); });
  two_passes.wait();
  cancel();
  t.join();
  EXPECT_TRUE(st);
}

// ---- endpoints

BodyFn Body(std::string s) {
  // Endpoints receive the body as a function and not as text, because reading it can fail; a later
  // test passes one that does.
  return [s = std::move(s)] { return base::Result<std::string>(s); };
}
std::string Text(const Answer& a) { return base::MarshalJSON(a.body); }

TEST_F(Reminders, EndpointStateAndConfig) {
  auto a = remindersStatus(svc.get(), ctx);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Text(a),
            R"({"config":{"enabled":false,"host":"localhost","port":9000,"company":"","every_days":3,"grace_days":1,)"
            R"("min_amount":100,"send_time":"11:00","excluded":[],"profile_id":""},"sender_problem":"",)"
            R"("status":{"last_run":"","last_result":null,"next_run":""},"success":true})");

  a = putRemindersConfig(svc.get(), ctx, Body(R"({"port":70000})"));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(Text(a), R"({"code":"invalid_request","message":"the TallyPrime port must be between 1 and 65535",)"
                     R"("success":false})");
  a = putRemindersConfig(svc.get(), ctx, Body(R"({"port":"x"})"));
  EXPECT_EQ(Text(a), R"({"code":"invalid_request","message":"The request is not valid JSON","success":false})");
  a = putRemindersConfig(svc.get(), ctx, Body("not json"));
  EXPECT_EQ(a.status, 400);
  a = putRemindersConfig(svc.get(), ctx, Body(R"({"profile_id":"gone"})"));
  EXPECT_EQ(a.body["message"], "the chosen WhatsApp number does not exist any more; choose another");
  // Shows how a loose body is cleaned: text is trimmed, blank exclusions are dropped, and the
  // unknown field and trailing text are ignored. Port 0 becomes 9000, but the missing grace period
  // and minimum end as 0, not as the 1 and 100 of a fresh setup.
  a = putRemindersConfig(
      svc.get(), ctx,
      Body(R"({"port":0,"host":" tally-pc ","company":" Acme ","excluded":[" A ",""," "],"x":1} trailing)"));
  ASSERT_EQ(a.status, 200) << Text(a);
  EXPECT_EQ(base::MarshalJSON(a.body["config"]),
            R"({"enabled":false,"host":"tally-pc","port":9000,"company":"Acme","every_days":3,"grace_days":0,)"
            R"("min_amount":0,"send_time":"11:00","excluded":["A"],"profile_id":""})");

  // A null service is a supported state, and endpoints answer it with 501 instead of using the
  // pointer.
  EXPECT_EQ(remindersStatus(nullptr, ctx).status, 501);
  EXPECT_EQ(
      Text(remindersPreview(nullptr, ctx)),
      R"({"code":"not_available","message":"Payment reminders are not available in this build","success":false})");
}

TEST_F(Reminders, EndpointTestTallyPreviewAndRun) {
  // The port is sent as text here, which is refused before any connection is tried. No settings
  // are saved yet, so the test endpoint works from the body's host and port alone.
  auto a =
      remindersTestTally(svc.get(), ctx, Body(R"({"host":"127.0.0.1","port":")" + std::to_string(gw.Port()) + "\"}"));
  EXPECT_EQ(Text(a), R"({"code":"invalid_request","message":"Give the TallyPrime host and a port between 1 and 65535",)"
                     R"("success":false})");
  a = remindersTestTally(svc.get(), ctx, Body(R"({"host":" 127.0.0.1 ","port":)" + std::to_string(gw.Port()) + "}"));
  EXPECT_EQ(Text(a),
            R"({"companies":[{"guid":"guid-other","name":"Other Co"},{"guid":"guid-acme","name":"Acme Traders"}],)"
            R"("success":true})");
  a = remindersTestTally(svc.get(), ctx,
                         Body(R"({"host":"127.0.0.1","port":)" + std::to_string(fake::UnusedPort()) + "}"));
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body["code"], "tally_unavailable");
  EXPECT_THAT(a.body["message"].get<std::string>(), StartsWith("Cannot reach TallyPrime at 127.0.0.1:"));

  a = remindersPreview(svc.get(), ctx);
  EXPECT_EQ(Text(a), R"({"code":"reminders_blocked","message":"Choose the Tally company first.","success":false})");
  EXPECT_EQ(a.status, 409);

  Config c = Settings();
  c.Excluded = {"Part Co"};
  Save(c);
  a = remindersPreview(svc.get(), ctx);
  ASSERT_EQ(a.status, 200) << Text(a);
  EXPECT_EQ(a.body["plan"]["company"], "Acme Traders");
  EXPECT_EQ(a.body["plan"]["candidates"].size(), 6u);
  // A preview builds the full plan but must leave the queue untouched.
  EXPECT_TRUE(Rows().empty());

  a = remindersRun(svc.get(), ctx, Body(R"({"parties":["Part Co"]})"));
  ASSERT_EQ(a.status, 200) << Text(a);
  // Naming an excluded party does not override the exclusion, so all 6 candidates count as
  // skipped.
  EXPECT_EQ(a.body["result"]["queued"], 0);
  EXPECT_EQ(a.body["result"]["skipped"], 6);
  // A body that cannot be read is treated like one naming no parties, so the ordinary run goes
  // ahead: ABC Ltd and Grace Co are queued, and Part Co stays excluded.
  a = remindersRun(svc.get(), ctx, [] { return base::Result<std::string>(base::Fail("request body too large")); });
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(Text(a),
            R"({"result":{"at":"2025-03-15T11:00:00+05:30","queued":2,"skipped":4,"duplicate":0},"success":true})");

  gw.On("Bills Receivable", {200, "<ENVELOPE><BILLFIXED>"});
  a = remindersRun(svc.get(), ctx, Body(""));
  EXPECT_EQ(a.status, 502);
  EXPECT_THAT(a.body["message"].get<std::string>(), StartsWith("TallyPrime answered, but the bills could not be read"));

  ASSERT_TRUE(db->CreateProfile(ctx, "Second", now));
  // Good bills are put back so that the missing choice between two numbers is the only thing left
  // to block the run.
  gw.On("Bills Receivable", {200, StandardBills()});
  a = remindersRun(svc.get(), ctx, Body("{}"));
  EXPECT_EQ(Text(a), R"({"code":"reminders_blocked","message":"Choose the number to send reminders from on the )"
                     R"(Reminders page.","success":false})");
}

TEST_F(Reminders, EndpointHistoryAndCancel) {
  Save(Settings());
  ASSERT_FALSE(svc->Send(ctx, {}).second);
  auto a = remindersHistory(svc.get(), ctx);
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(a.body["history"].size(), 3u);
  // The list is newest first, so the party queued first comes last. Times are given in UTC here:
  // 11:00 local is 05:30Z.
  EXPECT_EQ(base::MarshalJSON(a.body["history"][2]),
            R"({"party":"ABC Ltd","company":"Acme Traders","mobile":"919845012345","amount":"1,500.00","bills":2,)"
            R"("at":"2025-03-15T05:30:00Z","status":"queued"})");
  a = remindersCancel(svc.get(), ctx, now);
  EXPECT_EQ(Text(a), R"({"cancelled":4,"success":true})");
  // The four rows are already cancelled, so repeating the call changes nothing and reports 0.
  a = remindersCancel(svc.get(), ctx, now);
  EXPECT_EQ(Text(a), R"({"cancelled":0,"success":true})");
  EXPECT_EQ(remindersHistory(svc.get(), ctx).body["history"][0]["status"], "cancelled");

  for (int i = 0; i < 250; ++i) {
    // The queue ID matches no row, which is why the status of these entries comes back empty
    // below.
    store::Reminder r{.Company = "Acme Traders", .Party = "P" + std::to_string(i), .Amount = "1.00", .QueueID = "x"};
    ASSERT_TRUE(db->AddReminder(ctx, now, r));
  }
  a = remindersHistory(svc.get(), ctx);
  // 253 entries exist by now, and the answer stops at the newest 200.
  ASSERT_EQ(a.body["history"].size(), 200u);
  EXPECT_EQ(a.body["history"][0]["party"], "P249");
  EXPECT_EQ(a.body["history"][0]["status"], "");
}

}  // namespace
}  // namespace velqor::reminders
