// The store's cost of one message and of the Messages page's reads as the queue's
// history grows: a copy of app.db at version 13 is filled with 1,000 or 1,000,000
// rows across five numbers (one transaction, not through the API), upgraded in place,
// and then, in this process: opening it, each message's store work from request to
// `sent` with its two receipts (latency p50/p99 and CPU per message) while another
// thread polls as an open Messages page does (the list, the counts by number, the
// status counts, every 3 s, here back to back), and each of the page's reads alone:
// the list, the counts by number, a list filtered by status and a search with no
// match. The two runs are printed side by side.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "base/mutex.h"
#include "base/sqlite.h"
#include "base/ulid.h"
#include "bench/history_fill.h"
#include "internal/sqlitedsn/sqlitedsn.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace velqor;
using Clock = std::chrono::steady_clock;

const base::Context bg = base::Context::Background();
constexpr int kNumbers = 5;
constexpr int kMessages = 400;
constexpr int kPolls = 30;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double CPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long RSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Figures {
  double fill_s = 0, upgrade_s = 0, open_ms = 0;
  int64_t rows_before = 0, rows_after = 0;  // of every table the upgrade found
  bool same_rows = false;                   // each table's rows the same before and after
  double p50 = 0, p99 = 0, cpu_ms = 0;
  double poll_ms = 0, poll_max_ms = 0, by_number_ms = 0, status_ms = 0, search_ms = 0, list_ms = 0;
  double campaign_ms = 0, campaign_hold_ms = 0, campaign_tx_ms = 0;
  long rss_kib = 0;
};

// A version-13 app.db with `rows` rows of history: sent, delivered, read, failed and
// cancelled rows over the last year, spread over five numbers, each with a message id.
bool Fill(const std::string& path, int64_t rows, Figures& f) {
  auto raw = base::sqlite::DB::Open(sqlitedsn::File(path));
  if (!raw) return false;
  auto files = store::builtinMigrations();
  files.resize(13);
  if (!store::migrate(bg, **raw, files)) return false;
  auto start = Clock::now();
  if (auto e = bench::FillHistory(**raw, rows, kNumbers); !e.empty()) {
    std::fprintf(stderr, "fill: %s\n", e.c_str());
    return false;
  }
  f.fill_s = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<bool>((*raw)->Close());
}

// Every table of the file at the version the upgrade starts from (apart from the
// migrations' own record) with its columns then: the same columns are read after it.
struct Table {
  std::string name;
  std::vector<std::string> columns;
};
std::vector<Table> TablesOf(base::sqlite::DB& db) {
  std::vector<Table> out;
  auto names = db.Query(
      "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "AND name <> 'schema_migrations' ORDER BY name");
  for (const auto& n : names ? *names : std::vector<base::sqlite::Row>{}) {
    Table t{n.Text(0), {}};
    auto cols = db.Query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {t.name});
    for (const auto& c : cols ? *cols : std::vector<base::sqlite::Row>{}) t.columns.push_back("\"" + c.Text(0) + "\"");
    out.push_back(std::move(t));
  }
  return out;
}

// The number of rows of the tables and a digest of all their values in the order of
// their columns (each value quoted by SQLite, so that NULL, '' and 0 differ); "" on
// failure.
std::string Digest(base::sqlite::DB& db, const std::vector<Table>& tables, int64_t& rows) {
  rows = 0;
  std::string chain, buf;
  for (const auto& t : tables) {
    std::string values, order;
    for (const auto& c : t.columns) {
      values.append(values.empty() ? "quote(" : " || ',' || quote(").append(c).append(")");
      order.append(order.empty() ? "" : ", ").append(c);
    }
    buf.append(t.name).push_back('\n');
    std::string query = "SELECT ";
    query.append(values).append(" FROM \"").append(t.name).append("\" ORDER BY ").append(order);
    auto st = db.Each(query, {}, [&](const base::sqlite::Cursor& c) -> base::Status {
      rows++;
      buf.append(c.Text(0)).push_back('\n');
      if (buf.size() > (1 << 22)) {
        chain = base::Sha256(chain.append(buf));
        buf.clear();
      }
      return base::Ok();
    });
    if (!st) {
      std::fprintf(stderr, "digest of %s: %s\n", t.name.c_str(), st.error().What().c_str());
      return "";
    }
  }
  return base::Sha256Hex(chain.append(buf));
}

bool Run(const fs::path& root, int64_t rows, Figures& f) {
  fs::path dir = root / std::to_string(rows);
  fs::create_directories(dir);
  std::string path = (dir / "app.db").string();
  if (!Fill(path, rows, f)) return false;
  std::vector<Table> tables;
  std::string before;
  {
    auto raw = base::sqlite::DB::Open(sqlitedsn::File(path));
    if (!raw) return false;
    tables = TablesOf(**raw);
    before = Digest(**raw, tables, f.rows_before);
    (void)(*raw)->Close();
  }
  // The upgrade of the filled file in place, then a start on the upgraded one.
  auto t0 = Clock::now();
  {
    auto db = store::Open(bg, path);
    if (!db) return false;
    f.upgrade_s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::string after = Digest((*db)->SQL(), tables, f.rows_after);
    f.same_rows = !before.empty() && before == after && f.rows_before == f.rows_after;
    (void)(*db)->Close();
  }
  t0 = Clock::now();
  auto opened = store::Open(bg, path);
  if (!opened) return false;
  f.open_ms = Ms(Clock::now() - t0);
  auto db = *opened;
  const std::string number = "P1";

  std::atomic<bool> stop{false};
  std::vector<double> polls;
  std::jthread page([&] {
    // An open Messages page: its list and the counts by number, back to back.
    while (!stop) {
      auto s = Clock::now();
      (void)db->ListItems(bg, "", "", "", "", 50);
      auto a = Clock::now();
      (void)db->ListProfiles(bg);
      auto b = Clock::now();
      (void)db->MessageCounts(bg, base::Now());
      auto c = Clock::now();
      (void)db->Stats(bg);
      polls.push_back(Ms(Clock::now() - s));
      if (getenv("HB_DEBUG") && Ms(Clock::now() - s) > 50)
        std::fprintf(stderr, "slow poll: list %.1f profiles %.1f counts %.1f stats %.1f\n", Ms(a - s), Ms(b - a),
                     Ms(c - b), Ms(Clock::now() - c));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<double> lat;
  double cpu0 = CPUSeconds();
  for (int i = 0; i < kMessages; ++i) {
    auto s = Clock::now();
    store::NewItem n;
    n.ProfileID = number;
    n.CompanyGUID = "company-1";
    n.VoucherType = "sale";
    n.Recipient = "919876543210";
    n.IdemKey = "bench|" + base::NewULID();
    n.CaptionRaw = "Invoice";
    auto nonce = "nonce-" + std::to_string(rows) + "-" + std::to_string(i);
    auto q = db->EnqueueSigned(bg, base::Now(), {n}, nonce, base::Now() + std::chrono::minutes(10));
    if (!q || !*q) return false;
    auto c = db->ClaimDue(bg, number, base::Now(), [] { return "3EB0" + base::NewULID(); });
    if (!c || !*c) return false;
    if (!db->Complete(bg, (*c)->ID, "Invoice", (*c)->WAMessageID, base::Now())) return false;
    lat.push_back(Ms(Clock::now() - s));
    if (!db->ApplyReceipt(bg, (*c)->WAMessageID, store::EventDelivered, base::Now())) return false;
    if (!db->ApplyReceipt(bg, (*c)->WAMessageID, store::EventRead, base::Now())) return false;
  }
  stop = true;
  page.join();
  // The page's thread ran beside the sends: the CPU per message is taken from the
  // same work again without it.
  (void)cpu0;
  double cpu1 = CPUSeconds();
  for (int i = 0; i < kMessages; ++i) {
    store::NewItem n;
    n.ProfileID = number;
    n.CompanyGUID = "company-2";
    n.VoucherType = "sale";
    n.Recipient = "919876543211";
    n.IdemKey = "bench2|" + base::NewULID();
    auto q = db->Enqueue(bg, base::Now(), n);
    auto c = db->ClaimDue(bg, number, base::Now(), [] { return "3EB0" + base::NewULID(); });
    if (!q || !c || !*c) return false;
    (void)db->Complete(bg, (*c)->ID, "Invoice", (*c)->WAMessageID, base::Now());
    (void)db->ApplyReceipt(bg, (*c)->WAMessageID, store::EventDelivered, base::Now());
    (void)db->ApplyReceipt(bg, (*c)->WAMessageID, store::EventRead, base::Now());
  }
  f.cpu_ms = (CPUSeconds() - cpu1) * 1000.0 / kMessages;
  f.p50 = Pct(lat, 0.5);
  f.p99 = Pct(lat, 0.99);
  f.poll_ms = Pct(polls, 0.5);
  f.poll_max_ms = Pct(polls, 0.99);

  auto timed = [&](auto fn) {
    std::vector<double> v;
    for (int i = 0; i < kPolls; ++i) {
      auto s = Clock::now();
      fn();
      v.push_back(Ms(Clock::now() - s));
    }
    return Pct(v, 0.5);
  };
  f.list_ms = timed([&] { (void)db->ListItems(bg, "", "", "", "", 50); });
  f.by_number_ms = timed([&] {
    (void)db->ListProfiles(bg);
    (void)db->MessageCounts(bg, base::Now());
  });
  f.status_ms = timed([&] { (void)db->ListItems(bg, store::StatusFailedFinal, "", "", "", 50); });
  f.search_ms = timed([&] { (void)db->ListItems(bg, "", "", "5555555", "", 50); });
  // A campaign of 5,000 numbers (the most one may have) started on this history, and
  // the longest any one write waited for the writer meanwhile.
  {
    std::vector<store::NewItem> items;
    for (int i = 0; i < 5000; ++i) {
      store::NewItem n;
      n.ProfileID = number;
      n.VoucherType = "campaign";
      n.Recipient = "9190000" + std::to_string(10000 + i);
      n.IdemKey = "campaign|bench-" + std::to_string(rows) + "|" + n.Recipient;
      n.CaptionRaw = "Hello";
      n.Auto = true;
      items.push_back(std::move(n));
    }
    store::Campaign c;
    c.ID = base::NewULID();
    c.ProfileID = number;
    c.Text = "Hello";
    std::atomic<bool> done{false};
    double worst = 0;
    std::jthread writer([&] {
      while (!done) {
        auto s = Clock::now();
        (void)db->SetSetting(bg, "bench.tick", std::to_string(s.time_since_epoch().count()));
        worst = std::max(worst, Ms(Clock::now() - s));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    // Each transaction of the start, from its BEGIN to its COMMIT (the flush of the
    // commit comes on top), as the connection's trace shows them.
    base::Mutex tmu;
    std::optional<Clock::time_point> begun;
    double longest_tx = 0;
    const auto self = std::this_thread::get_id();
    db->SQL().Trace([&](const std::string& sql) {
      if (std::this_thread::get_id() != self) return;
      base::MutexLock g(tmu);
      if (sql.rfind("BEGIN", 0) == 0) begun = Clock::now();
      if (sql == "COMMIT" && begun) {
        longest_tx = std::max(longest_tx, Ms(Clock::now() - *begun));
        begun.reset();
      }
    });
    auto s = Clock::now();
    auto started = db->StartCampaign(bg, std::move(items), base::Now(), c);
    f.campaign_ms = Ms(Clock::now() - s);
    done = true;
    writer.join();
    db->SQL().Trace({});
    f.campaign_tx_ms = longest_tx;
    f.campaign_hold_ms = worst;
    if (!started) {
      std::fprintf(stderr, "campaign: %s\n", started.error().What().c_str());
      return false;
    }
  }
  f.rss_kib = RSSKiB();
  (void)db->Close();
  fs::remove_all(dir);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t big = 1000000;
  if (argc > 1) big = std::atoll(argv[1]);
  fs::path root = fs::temp_directory_path() / ("velqor-history-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  Figures small, large;
  bool ok = Run(root, 1000, small) && Run(root, big, large);
  fs::remove_all(root);
  if (!ok) {
    std::fprintf(stderr, "the benchmark failed\n");
    return 1;
  }
  std::printf("store work per message and Messages page reads, %d messages each, receipts on:\n", kMessages);
  std::printf("  %-44s %12s %12s\n", "rows of history", "1000", std::to_string(big).c_str());
  auto line = [](const char* what, double a, double b, const char* unit) {
    std::printf("  %-44s %10.2f%-2s %10.2f%-2s\n", what, a, unit, b, unit);
  };
  line("fill (one transaction)", small.fill_s, large.fill_s, "s");
  line("upgrade in place (version 13 -> now)", small.upgrade_s, large.upgrade_s, "s");
  std::printf("  %-44s %12s %12s\n", "every row kept (count and digest of each table)",
              small.same_rows ? (std::to_string(small.rows_after) + " same").c_str() : "CHANGED",
              large.same_rows ? (std::to_string(large.rows_after) + " same").c_str() : "CHANGED");
  line("open the upgraded file", small.open_ms, large.open_ms, "ms");
  line("request -> sent p50, page polling", small.p50, large.p50, "ms");
  line("request -> sent p99, page polling", small.p99, large.p99, "ms");
  line("CPU per message with its two receipts", small.cpu_ms, large.cpu_ms, "ms");
  line("page poll p50 (list, numbers, counts)", small.poll_ms, large.poll_ms, "ms");
  line("page poll p99", small.poll_max_ms, large.poll_max_ms, "ms");
  line("list, newest 50", small.list_ms, large.list_ms, "ms");
  line("by-number (profiles + message counts)", small.by_number_ms, large.by_number_ms, "ms");
  line("list filtered by status (failed)", small.status_ms, large.status_ms, "ms");
  line("search with no match (bounded)", small.search_ms, large.search_ms, "ms");
  line("start a campaign of 5,000 numbers", small.campaign_ms, large.campaign_ms, "ms");
  line("its longest transaction, BEGIN to COMMIT", small.campaign_tx_ms, large.campaign_tx_ms, "ms");
  line("longest wait of a write meanwhile", small.campaign_hold_ms, large.campaign_hold_ms, "ms");
  std::printf("  %-44s %10ldKiB %10ldKiB\n", "resident memory after the run", small.rss_kib, large.rss_kib);
  return 0;
}
