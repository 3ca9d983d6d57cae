// velqor-fakepeers: the service's other peers on this machine, so that `make run`
// can show the reminders, support and update pages at work. Each runs as a program
// of its own until interrupted, on a free port of 127.0.0.1, and writes STATE/<name>.env
// (the shell settings the service takes from it) once it answers:
//
//   velqor-fakepeers tally -state DIR -data DATA
//       a TallyPrime gateway with one company, "Demo Traders", whose customers owe
//       overdue bills; it points the reminder settings in DATA/app.db at itself (and
//       at that company when none is chosen), so the Reminders page plans at once.
//   velqor-fakepeers support -state DIR
//       a help desk: it keeps the tickets opened and answers each message at once.
//   velqor-fakepeers update -state DIR
//       an update server publishing the next version, its manifest signed with a
//       test publisher key made at this start; update.env names the server and that
//       key for the service (UPDATE_BASE, UPDATE_KEY: its -update-base and
//       -update-key). Its package is
//       a Windows Installer one, which this system refuses to run.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/atomicfile.h"
#include "base/context.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/pathtext.h"
#include "base/time.h"
#include "internal/platform/signals.h"
#include "internal/reminders/reminders.h"
#include "internal/store/store.h"
#include "testing/fakesupport/fakesupport.h"
#include "testing/faketally/faketally.h"
#include "testing/fakeupdate/fakeupdate.h"

namespace {

namespace fs = std::filesystem;
namespace tally = velqor::testing::faketally;
namespace support = velqor::testing::fakesupport;
namespace update = velqor::testing::fakeupdate;

constexpr const char* kCompany = "Demo Traders";

int Fail(const std::string& what) {
  std::fprintf(stderr, "velqor-fakepeers: %s\n", what.c_str());
  return 1;
}

// Announces the peer, waits for Ctrl+C or a termination request, and takes the
// announcement back.
int Run(const fs::path& state, const std::string& name, const std::string& env, const std::string& line) {
  const fs::path file = state / (name + ".env");
  // Whole or not at all: whoever sees the file may use what it names.
  if (auto st = base::WriteFileAtomic(base::PathText(file), env); !st) return Fail(st.error().What());
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  auto [ctx, release] = velqor::platform::NotifyInterrupt(base::Context::Background());
  ctx.WaitDone();
  release();
  std::error_code ec;
  fs::remove(file, ec);
  return 0;
}

// The state folder of a command's flags; empty after a usage failure was printed.
struct Common {
  base::FlagSet flags;
  std::string* state;
  explicit Common(const std::string& cmd)
      : flags("velqor-fakepeers " + cmd),
        state(flags.String("state", "", "folder for the <name>.env file (required)")) {}
  bool Parse(const std::vector<std::string>& args) {
    if (auto r = flags.Parse(args); !r) {
      Fail(r.error().What() + "\n" + flags.Usage());
      return false;
    }
    if (state->empty()) {
      Fail("-state is required\n" + flags.Usage());
      return false;
    }
    fs::create_directories(base::U8Path(*state));
    return true;
  }
};

// TallyPrime's date form, "7-Mar-26", of the local day `days` before today.
std::string TallyDate(int days) {
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto t = base::ToLocal(base::Now() - std::chrono::hours(24) * days);
  return std::to_string(t.day) + "-" + kMonths[static_cast<size_t>(t.month - 1)] + "-" +
         (t.year % 100 < 10 ? "0" : "") + std::to_string(t.year % 100);
}

// Points the stored reminder settings at the gateway, keeping every other choice.
base::Status FillReminders(const std::string& data, int port) {
  fs::create_directories(base::U8Path(data));
  auto ctx = base::Context::Background();
  auto db = velqor::store::Open(ctx, base::PathText(base::U8Path(data) / "app.db"));
  if (!db) return base::Fail(base::Wrap("open app.db", db.error()));
  auto svc = velqor::reminders::Service::New(*db, base::Logger());
  auto c = svc->Config(ctx);
  c.Host = "127.0.0.1";
  c.Port = port;
  if (c.Company.empty()) c.Company = kCompany;
  auto st = svc->Save(ctx, c);
  (void)(*db)->Close();
  return st;
}

int Tally(const std::vector<std::string>& args) {
  Common cmd("tally");
  auto* data = cmd.flags.String("data", "", "the service's data folder, whose reminder settings point here (required)");
  if (!cmd.Parse(args)) return 2;
  if (data->empty()) return Fail("-data is required\n" + cmd.flags.Usage());
  tally::Server gw;
  gw.On("VQCompanies", {200, tally::CompaniesXML({{kCompany, "6f1c2a9e-0d4b-4c1e-9a3f-demo-traders"}})});
  // The simulated customer of the fake WhatsApp network owes two bills; one party has
  // no number, one owes too little, and one is not overdue yet.
  gw.On("VQLedgers", {200, tally::LedgersXML({{"Sharma Stores", "Sundry Debtors", "9876543210", "Mr. Sharma"},
                                              {"Gupta and Sons", "Sundry Debtors", "", "Mr. Gupta"},
                                              {"Rao Agencies", "Sundry Debtors", "9876500011", ""},
                                              {"New Bakery", "Sundry Debtors", "9876500022", ""}})});
  gw.On("Bills Receivable",
        {200, tally::BillsXML({{TallyDate(45), "INV-101", "Sharma Stores", "11,800.00 Dr", TallyDate(30), "30"},
                               {TallyDate(20), "INV-117", "Sharma Stores", "2,360.00 Dr", TallyDate(5), "5"},
                               {TallyDate(40), "INV-104", "Gupta and Sons", "5,900.00 Dr", TallyDate(25), "25"},
                               {TallyDate(35), "INV-108", "Rao Agencies", "50.00 Dr", TallyDate(20), "20"},
                               {TallyDate(3), "INV-121", "New Bakery", "1,180.00 Dr", TallyDate(-27), "0"}})});
  // Settings that cannot be stored (a chosen number deleted since) are the user's to
  // mend on the page; the gateway serves either way.
  if (auto st = FillReminders(*data, gw.Port()); !st) {
    std::fprintf(stderr, "velqor-fakepeers: the reminder settings still point elsewhere: %s\n",
                 st.error().What().c_str());
  }
  return Run(base::U8Path(*cmd.state), "tally",
             "# the reminder settings in app.db point at 127.0.0.1:" + std::to_string(gw.Port()) + "\n",
             "fake TallyPrime gateway at 127.0.0.1:" + std::to_string(gw.Port()) + " (company " + kCompany + ")");
}

int Support(const std::vector<std::string>& args) {
  Common cmd("support");
  if (!cmd.Parse(args)) return 2;
  auto srv = support::Server::Start(false);
  if (!srv) return Fail(srv.error().What());
  (*srv)->KeepTickets("Thank you for writing. This is the test help desk of make run: nobody reads this ticket.");
  return Run(base::U8Path(*cmd.state), "support", "SUPPORT_BASE=" + (*srv)->URL() + "\n",
             "fake support server at " + (*srv)->URL());
}

// The version after this one: its last number one higher.
std::string NextVersion(const std::string& v) {
  size_t dot = v.rfind('.');
  std::string last = v.substr(dot == std::string::npos ? 0 : dot + 1);
  return v.substr(0, v.size() - last.size()) + std::to_string(std::stoi(last) + 1);
}

int Update(const std::vector<std::string>& args) {
  Common cmd("update");
  if (!cmd.Parse(args)) return 2;
  auto srv = update::Server::Start(false);
  if (!srv) return Fail(srv.error().What());
  auto publisher = update::Publisher::New();
  const std::string version = NextVersion(VELQOR_VERSION);
  const std::string file = "Velqor-" + version + "-x64.msi";
  const std::string package = "A stand-in for the Windows Installer package of Velqor " + version + ".\n";
  (*srv)->Set("/updates/" + file, {200, package, {}});
  (*srv)->Publish("/updates/manifest.json",
                  update::ManifestText(version, file, update::SHA256Hex(package), static_cast<int64_t>(package.size()),
                                       "A test release of the fake update server.", base::LocalDate(base::Now())),
                  publisher);
  return Run(base::U8Path(*cmd.state), "update",
             "UPDATE_BASE=" + (*srv)->URL("") + "\nUPDATE_KEY=" + publisher.PublicKeyBase64() + "\n",
             "fake update server at " + (*srv)->URL("") + " (version " + version + ", signed with a test key)");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Fail("name a peer: tally, support or update");
  std::string cmd = args[0];
  args.erase(args.begin());
  if (cmd == "tally") return Tally(args);
  if (cmd == "support") return Support(args);
  if (cmd == "update") return Update(args);
  return Fail("unknown peer " + cmd + " (tally, support, update)");
}
