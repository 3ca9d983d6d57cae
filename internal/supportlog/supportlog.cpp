/*
 * Appends time-stamped event lines to one file per local day, reads them back as entries, and
 * keeps a tab-separated table that ties keys to reference numbers. Info and Problem both end in
 * Write, which stamps, cleans and appends one entry; NewRef and Bind record their results through
 * AppendRef, and LoadRefs replays that table when a log is opened. The mutex guards the counter,
 * the bindings and the two marks for a full day and a torn table. Read and Days work from the
 * folder without the lock. Prune drops old day files, then rewrites the table.
 */
#include "internal/supportlog/supportlog.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/atomicfile.h"
#include "base/pathtext.h"
#include "base/strings.h"
#include "internal/supportlog/text.h"

namespace fs = std::filesystem;

namespace velqor::supportlog {

const Code W01{"W01", "set the Tally TDL to save the PDF and the JSON into the inbox folder of the drop folder"};
const Code W02{"W02",
               "only .json message files and allowed attachment types belong in inbox; remove the file or add its type "
               "under Settings, Drop folder"};
const Code W05{"W05", "on the server PC open WhatsApp in Velqor and link the number again by scanning the QR code"};
const Code W06{
    "W06",
    "check the internet on the server PC and that the phone of this number is switched on; it reconnects by itself"};
const Code W07{
    "W07", "open WhatsApp in Velqor and link or reconnect the sending number; the message sends when it is connected"};
const Code W08{"W08", "see the Safety page: the number is paused, at its daily limit or in quiet hours"};
const Code W09{"W09", "nothing to do yet, it is tried again; if it repeats, check the internet and the WhatsApp page"};
const Code E01{"E01", "open the file in the failed folder and check that the TDL writes valid JSON"};
const Code E02{"E02", "correct the mobile number in the party ledger and send again from Tally"};
const Code E03{"E03", "check that Tally saves the PDF into inbox before the JSON and that Var4 names the same file"};
const Code E04{"E04", "check the size and type of the attachment; allowed types are under Settings, Drop folder"};
const Code E05{"E05", "the file has no message text and no attachment; check the TDL (Var3 and Var4)"};
const Code E06{"E06", "link that number under WhatsApp, or correct the sending number in Tally (Var1)"};
const Code E07{"E07", "read the reason, fix it, then press Send again on the Messages page"};
const Code E08{"E08", "the number is not on WhatsApp; confirm the number with the party"};
const Code E10{
    "E10", "check the drop folder path, the server or NAS, and the account and password under Settings, Drop folder"};
const Code E11{"E11", "check the rights on the drop folder and the free disk space; the file is tried again"};

const base::Error ErrNotADay("that is not a day");

namespace {

constexpr std::string_view kRefsFile = "refs.tsv";
constexpr int kKeepDays = 90;
constexpr int kDefaultReadLimit = 500;
// 36 blanks put the advice under the text column: 19 (time) + 1 + 5 (level) +
// 1 + 9 (event) + 1.
const std::string kTodoPrefix = std::string(36, ' ') + "What to do: ";

struct Stamp {
  std::string time;  // "2006-01-02 15:04:05"
  std::string day;   // "2006-01-02"
};

Stamp StampOf(base::Time t) {
  base::LocalParts p = base::ToLocal(t);
  Stamp s;
  s.day = fmt::format("{:04d}-{:02d}-{:02d}", p.year, p.month, p.day);
  s.time = fmt::format("{} {:02d}:{:02d}:{:02d}", s.day, p.hour, p.minute, p.second);
  return s;
}

// Appends text in one write; every failure loses the text silently, as the log
// must never get in the way of its writers.
void Append(const fs::path& dir, const fs::path& file, std::string_view text) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (!out) return;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// out is set only on success. An empty file counts as success and gives "": inserting its buffer
// sets the fail bit of ss, not the bad bit of in.
bool ReadFile(const fs::path& file, std::string& out, std::error_code& ec) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    ec = std::make_error_code(std::errc::io_error);
    return false;
  }
  out = std::move(ss).str();
  return true;
}

// An empty line gives one empty field and "a\t\tb" gives three, so callers can test the field
// count. The views point into line.
std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    size_t tab = line.find('\t');
    out.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return out;
    line.remove_prefix(tab + 1);
  }
}

// The number of a reference "F0012", or -1.
int64_t RefNumber(std::string_view ref) {
  // The "F" is optional. "F0012" gives 12; "F", "F12x" and a number too large for int64_t give -1,
  // as the digits must reach the end.
  if (ref.starts_with('F')) ref.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), n);
  if (ec != std::errc() || p != ref.data() + ref.size()) return -1;
  return n;
}

// A valid calendar date written as 2006-01-02.
bool IsDay(std::string_view day) {
  // The pattern fixes the places of the digits, which the parsing below relies on; it also keeps
  // path separators out of the file name Read builds. 2025-02-30 passes here and fails at ok().
  static const RE2 re(R"(\d{4}-\d{2}-\d{2})");
  if (!RE2::FullMatch(re2::StringPiece(day.data(), day.size()), re)) return false;
  int y = 0, m = 0, d = 0;
  std::from_chars(day.data(), day.data() + 4, y);
  std::from_chars(day.data() + 5, day.data() + 7, m);
  std::from_chars(day.data() + 8, day.data() + 10, d);
  return std::chrono::year_month_day(std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                     std::chrono::day(static_cast<unsigned>(d)))
      .ok();
}

// day must already have the form 2006-01-02, as its parts are taken from fixed places. Counting in
// sys_days carries over months and leap years: 2025-04-01 minus 90 is 2025-01-01.
std::string DayMinus(std::string_view day, int days) {
  int y = 0, m = 0, d = 0;
  std::from_chars(day.data(), day.data() + 4, y);
  std::from_chars(day.data() + 5, day.data() + 7, m);
  std::from_chars(day.data() + 8, day.data() + 10, d);
  std::chrono::sys_days sd = std::chrono::year_month_day(
      std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)), std::chrono::day(static_cast<unsigned>(d)));
  std::chrono::year_month_day r(sd - std::chrono::days(days));
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(r.year()), static_cast<unsigned>(r.month()),
                     static_cast<unsigned>(r.day()));
}

// A key or reference that would break the tab-separated line of refs.tsv.
bool FitsRefsLine(std::string_view s) { return s.find_first_of("\t\r\n") == std::string_view::npos; }

}  // namespace

nlohmann::ordered_json ToJSON(const Entry& e) {
  nlohmann::ordered_json j = {
      {"time", e.Time}, {"level", e.Level}, {"event", e.Event}, {"ref", e.Ref}, {"text", e.Text}};
  if (!e.Todo.empty()) j["todo"] = e.Todo;
  return j;
}

Log::Log(std::string dir) : Dir(std::move(dir)) {}

std::shared_ptr<Log> Open(std::string dir) {
  auto log = std::make_shared<Log>(std::move(dir));
  log->LoadRefs();
  return log;
}

// Replays the table from top to bottom, so the last line of a key wins. A missing file leaves no
// bindings and seq_ at 0, which makes the first reference F0001.
void Log::LoadRefs() {
  std::string data;
  std::error_code ec;
  if (!ReadFile(base::U8Path(Dir) / base::U8Path(kRefsFile), data, ec)) return;
  base::MutexLock lock(mu_);
  // A complete line ends in a line feed, so any other last byte is taken as an append cut short;
  // AppendRef acts on this.
  refs_torn_ = !data.empty() && data.back() != '\n';
  std::string_view rest(data);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    auto f = SplitTabs(line);
    if (f.size() != 3) continue;
    if (f[1] != "-") refs_.insert_or_assign(std::string(f[1]), std::string(f[2]));
    int64_t n = RefNumber(f[2]);
    if (n > seq_) seq_ = n;
  }
}

void Log::Info(std::string_view event, std::string_view ref, std::string_view text) {
  Write("INFO", event, ref, text, {});
}

void Log::Problem(const Code& code, std::string_view event, std::string_view ref, std::string_view message) {
  std::string text = std::string(code.ID) + ": " + std::string(message);
  Write(code.ID.starts_with('E') ? "ERROR" : "WARN", event, ref, text, code.Todo);
}

// The lock spans the clock, the size check and the append, so entries are stamped in the order
// they are written and an advice line stays under its own entry.
void Log::Write(std::string_view level, std::string_view event, std::string_view ref, std::string_view text,
                std::string_view todo) {
  base::MutexLock lock(mu_);
  Stamp st = StampOf(Now());
  std::string ref_part = ref.empty() ? std::string() : fmt::format("[{}] ", ref);
  // Level and event are padded to five and nine places, and a longer event is not cut. Only the
  // text and the advice are cleaned; event and reference go in as given.
  std::string out = fmt::format("{} {:<5} {:<9} {}{}\n", st.time, level, event, ref_part, text::Clean(text, true));
  if (!todo.empty()) out += kTodoPrefix + text::Clean(todo, false) + "\n";

  fs::path dir = base::U8Path(Dir);
  fs::path file = base::U8Path(Path(st.day));
  std::error_code ec;
  // A file that does not exist yet sets ec, so the first entry of a day is written without the
  // check. The advice counts towards the size, and reaching MaxDayBytes exactly is allowed.
  auto size = fs::file_size(file, ec);
  if (!ec && static_cast<int64_t>(size) + static_cast<int64_t>(out.size()) > MaxDayBytes) {
    // full_day_ limits the notice to one per day and lives in memory only, so a newly opened log
    // writes it again. The notice itself is not measured against the limit.
    if (full_day_ != st.day) {
      full_day_ = st.day;
      Append(dir, file,
             fmt::format("{} {:<5} {:<9} {}\n", st.time, "WARN", "LOG",
                         "today's log is full; later lines of today are not kept"));
    }
    return;
  }
  Append(dir, file, out);
}

void Log::AppendRef(std::string_view day, std::string_view key, std::string_view ref) {
  // The leading line feed closes a torn line, which otherwise would run into this one and spoil
  // both. It is needed once, so the mark is cleared.
  std::string line = fmt::format("{}{}\t{}\t{}\n", refs_torn_ ? "\n" : "", day, key, ref);
  refs_torn_ = false;
  Append(base::U8Path(Dir), base::U8Path(Dir) / base::U8Path(kRefsFile), line);
}

std::string Log::NewRef() {
  base::MutexLock lock(mu_);
  ++seq_;
  std::string ref = fmt::format("F{:04d}", seq_);
  // Recorded before any key is bound, so that a restart continues above a number that was never
  // used.
  AppendRef(StampOf(Now()).day, "-", ref);
  return ref;
}

void Log::Bind(std::string_view key, std::string_view ref) {
  if (key.empty() || ref.empty() || !FitsRefsLine(key) || !FitsRefsLine(ref)) return;
  base::MutexLock lock(mu_);
  refs_.insert_or_assign(std::string(key), std::string(ref));
  AppendRef(StampOf(Now()).day, key, ref);
}

std::string Log::RefOf(std::string_view key) {
  base::MutexLock lock(mu_);
  auto it = refs_.find(key);
  return it == refs_.end() ? std::string() : it->second;
}

// day is put into the name as it is. A caller that takes it from outside must check it first, as
// Read does with IsDay.
std::string Log::Path(std::string_view day) const {
  return base::PathText(base::U8Path(Dir) / base::U8Path("support-" + std::string(day) + ".log"));
}

std::vector<std::string> Log::Days() const {
  static const RE2 re(R"(^support-(\d{4}-\d{2}-\d{2})\.log$)");
  std::vector<std::string> days;
  std::error_code ec;
  fs::directory_iterator it(base::U8Path(Dir), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = base::PathText(it->path().filename());
    std::string day;
    if (RE2::FullMatch(name, re, &day)) days.push_back(std::move(day));
  }
  std::sort(days.begin(), days.end(), std::greater<>());
  return days;
}

// Parses the file from top to bottom, since advice follows its entry, then filters from the end,
// so that limit keeps the newest matches. The order is that of the file; times are not compared.
base::Result<std::vector<Entry>> Log::Read(std::string_view day_in, bool problems_only, std::string_view query,
                                           int limit) const {
  std::string day(day_in);
  if (day.empty()) {
    auto days = Days();
    if (days.empty()) return std::vector<Entry>{};
    day = days.front();
  }
  if (!IsDay(day)) return base::Fail(ErrNotADay);
  std::string data;
  std::error_code ec;
  fs::path file = base::U8Path(Path(day));
  if (!ReadFile(file, data, ec)) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<Entry>{};
    return base::Fail("open " + base::PathText(file) + ": " + ec.message());
  }

  // Matched byte-wise, so that a stray byte that is not UTF-8 (a file edited by
  // hand) does not hide its line.
  static const RE2 line_re(R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}) (\S+)\s+(\S+)\s+(?:\[(F\d+)\] )?(.*)$)", [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }());
  std::vector<Entry> all;
  std::string_view rest(data);
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    Entry e;
    if (RE2::FullMatch(re2::StringPiece(line.data(), line.size()), line_re, &e.Time, &e.Level, &e.Event, &e.Ref,
                       &e.Text)) {
      all.push_back(std::move(e));
    } else if (line.starts_with(kTodoPrefix) && !all.empty()) {
      // Advice belongs to the entry above it, and a later advice line replaces an earlier one.
      // Advice before the first entry has no owner and is dropped.
      all.back().Todo = std::string(line.substr(kTodoPrefix.size()));
    }
    // Checked after parsing, so a last line without a line feed still counts; after a final line
    // feed the piece left is empty and matches nothing.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }

  std::string q = base::ToLower(base::TrimSpace(query));
  if (limit <= 0) limit = kDefaultReadLimit;
  std::vector<Entry> out;
  for (auto it = all.rbegin(); it != all.rend() && static_cast<int>(out.size()) < limit; ++it) {
    if (problems_only && it->Level == "INFO") continue;
    // The three fields are searched as one lower-case text, so "f0012 retry" matches across
    // reference and event. Level and advice are not searched.
    if (!q.empty() && base::ToLower(it->Ref + " " + it->Event + " " + it->Text).find(q) == std::string::npos) continue;
    out.push_back(std::move(*it));
  }
  return out;
}

void Log::Prune() {
  // The comparison below is strict: on 2025-04-01 the cutoff is 2025-01-01, which is kept, while
  // 2024-12-31 goes.
  std::string cutoff = DayMinus(StampOf(Now()).day, kKeepDays);
  // Runs without the lock: Write appends to the current day's file, which lies 90 days after the
  // cutoff.
  for (const std::string& day : Days()) {
    if (day < cutoff) {
      std::error_code ec;
      fs::remove(base::U8Path(Path(day)), ec);
    }
  }

  // Held from reading to rewriting, so a line that NewRef or Bind appends in between cannot be
  // lost.
  base::MutexLock lock(mu_);
  fs::path file = base::U8Path(Dir) / base::U8Path(kRefsFile);
  std::string data;
  std::error_code ec;
  ReadFile(file, data, ec);
  std::string kept;
  std::map<std::string, std::string, std::less<>> refs;
  int64_t kept_max = 0;
  std::string_view rest(data);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    auto f = SplitTabs(line);
    if (f.size() != 3 || f[0] < std::string_view(cutoff)) continue;
    kept += fmt::format("{}\t{}\t{}\n", f[0], f[1], f[2]);
    if (f[1] != "-") refs.insert_or_assign(std::string(f[1]), std::string(f[2]));
    kept_max = std::max(kept_max, RefNumber(f[2]));
  }
  // When every line of the highest reference is dropped, one line keeps that
  // number, so references issued after a restart never repeat an old one.
  if (seq_ > kept_max) kept += fmt::format("{}\t-\tF{:04d}\n", StampOf(Now()).day, seq_);
  refs_ = std::move(refs);
  // A table that cannot be rewritten stays marked torn and is rewritten next time;
  // the support log never gets in the way of its writers.
  if (fs::is_directory(base::U8Path(Dir), ec) && base::WriteFileAtomic(base::PathText(file), kept)) refs_torn_ = false;
}

}  // namespace velqor::supportlog
