/*
 * Writes the plain texts a user can hand to support (diagnostics, drop folder, settings), packs
 * them with recent support log days into a zip archive, and serves the results over three routes.
 * AddRoutes keeps the data sources in one shared object; its handlers pass them to the text
 * builders, whose output goes through CRLF and, for the full report, through Bundle and Zip. The
 * builders accept null sources and then leave a section out or say that there is nothing. Labels
 * and error texts are masked while a text is built, since nothing later in the path looks at its
 * content again.
 */
#include "internal/api/report/report.h"

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/pathtext.h"
#include "base/regex.h"
#include "internal/api/reply.h"
#include "internal/api/routes.h"
#include "internal/drop/drop.h"
#include "internal/platform/folders.h"
#include "internal/safety/safety.h"
#include "internal/store/store.h"
#include "internal/support/download.h"
#include "internal/support/endpoints.h"
#include "internal/supportlog/supportlog.h"

namespace velqor::api::report {

namespace fs = std::filesystem;

namespace {

// Local time without its offset, so it reads right only next to other times from the same PC.
std::string LocalStamp(base::Time t, bool seconds) {
  base::LocalParts p = base::ToLocal(t);
  std::string s = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", p.year, p.month, p.day, p.hour, p.minute);
  if (seconds) s += fmt::format(":{:02}", p.second);
  return s;
}

}  // namespace

// Keeps the last five digits and stars the rest; a match with fewer than seven digits comes back
// untouched, separators included. Otherwise separators and a leading plus are dropped: "+91
// 98765-43210" has 12 digits and becomes "*******43210".
std::string maskDigits(std::string_view match) {
  std::string digits;
  for (char c : match) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.size() < 7) return std::string(match);
  return std::string(digits.size() - 5, '*') + digits.substr(digits.size() - 5);
}

// Stricter than maskDigits, because the input is known to be a phone number: five digits or fewer
// are starred completely, so "1234" gives "****", and six already lose one, "123456" giving
// "*23456". Blank input gives "(none)".
std::string maskPhone(std::string_view phone) {
  if (phone.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) return "(none)";
  std::string digits;
  for (char c : phone) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.size() <= 5) return std::string(digits.size(), '*');
  return std::string(digits.size() - 5, '*') + digits.substr(digits.size() - 5);
}

// Masks personal data in free text by one replacement after another, each working on the result of
// the one before, so their order matters. The patterns are static and are compiled once, on the
// first call.
std::string scrubDiag(std::string_view text) {
  static const RE2 email(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)+)");
  static const RE2 users(R"(([A-Za-z]:\\(?i:users)\\)[^\\/\s"']+)");
  // A run of 32 or more such characters counts as a token. The slash and the dot belong to the
  // set, so a long path with forward slashes goes too; a backslash ends the run.
  static const RE2 tokens(R"([A-Za-z0-9_\-+/=.]{32,})");
  // At least seven characters from first digit to last, but blanks, brackets and hyphens count
  // among them. maskDigits therefore counts the real digits again.
  static const RE2 phones(R"(\+?\d[\d ()\-]{5,}\d)");
  // A timestamp also fits the phone pattern. A match that starts with four digits, two and two,
  // joined by hyphens, is kept whole so that times in error texts stay readable.
  static const RE2 date(R"(^\d{4}-\d{2}-\d{2})");
  auto fixed = [](const char* s) { return [s](std::string& out, auto) { out += s; }; };
  // Credentials go through the support log's own step, so the two texts
  // written for support can never differ in what they keep of a secret.
  std::string t = supportlog::RemoveCredentials(text);
  // Addresses go before tokens: a name of 32 characters or more before the @ would otherwise be
  // replaced on its own, and the domain left behind would no longer match as an address.
  t = base::ReplaceMatches(t, email, fixed("[e-mail removed]"));
  t = base::ReplaceMatches(t, users, [](std::string& out, auto g) {
    // The search starts at 3 to skip the backslash after the drive. In "C:\Users\name" it finds
    // index 8, so the first nine characters, "C:\Users\", are kept and the name is replaced.
    auto users_end = g[0].find('\\', 3);  // the backslash after "Users"
    out.append(g[0].substr(0, users_end + 1)).append("<user>");
  });
  // Tokens go before phone numbers: stars put into a long token by the phone step are not in the
  // token set, so they would split it into pieces too short to match.
  t = base::ReplaceMatches(t, tokens, fixed("[removed]"));
  t = base::ReplaceMatches(t, phones, [](std::string& out, auto g) {
    out += RE2::PartialMatch(re2::StringPiece(g[0].data(), g[0].size()), date) ? std::string(g[0]) : maskDigits(g[0]);
  });
  return t;
}

// Always returns a text. Without a database, or when a query fails, profiles and stats stay empty
// and their sections say "none", so that line does not prove that there is no data.
std::string diagnosticsText(const base::Context& ctx, store::DB* db, const DiagnosticsInput& in) {
  std::string out;
  base::LocalParts p = base::ToLocal(in.now);
  int off = p.offset_seconds;
  // The sign is taken off first, because division and remainder of a negative offset would print a
  // minus in both parts. An offset of -12600 seconds becomes '-' and 12600: 12600 / 3600 = 3 and
  // 210 % 60 = 30, printed as -03:30.
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += "Velqor diagnostics report\n";
  out += fmt::format("Made at: {:04}-{:02}-{:02} {:02}:{:02}:{:02} {}{:02}:{:02}\n", p.year, p.month, p.day, p.hour,
                     p.minute, p.second, sign, off / 3600, (off / 60) % 60);
  out += "This report holds no passwords, tokens or full phone numbers.\n";
  out += "\n";
  out += "Program: Velqor " + in.version + "\n";
  out += "System: windows/amd64\n";
  out += "PC name: " + in.host + "\n";
  auto up = std::chrono::round<std::chrono::seconds>(in.now - in.started);
  // The difference is negative when the clock was set back after the start; it is then shown as
  // zero.
  if (up.count() < 0) up = std::chrono::seconds(0);
  out += "Running for: " + base::FormatDuration(up) + "\n";
  out += "\nWhatsApp numbers\n";
  std::vector<store::Profile> profiles;
  if (db) {
    if (auto r = db->ListProfiles(ctx)) profiles = *r;
  }
  if (profiles.empty()) out += "  none\n";
  for (const auto& pr : profiles) {
    out += "  " + scrubDiag(pr.Label) + ": " + pr.State + ", number " + maskPhone(pr.WAPhone) + "\n";
  }
  out += "\nMessages by state\n";
  std::map<std::string, int64_t> stats;
  if (db) {
    if (auto r = db->Stats(ctx)) stats = *r;
  }
  if (stats.empty()) out += "  none\n";
  for (const auto& [status, n] : stats) out += fmt::format("  {}: {}\n", status, n);
  // count comes before the [] access, which would add an entry for a state that is not there. The
  // list is queried only when there are failures to show.
  if (db && stats.count(store::StatusFailedFinal) && stats[store::StatusFailedFinal] > 0) {
    if (auto items = db->ListItems(ctx, store::StatusFailedFinal, "", "", "", 10); items && !items->empty()) {
      out += "\nLatest failed messages\n";
      for (const auto& it : *items) {
        // The first 16 characters of an RFC 3339 time reach to the minute, and index 10 holds the
        // T, which the next line turns into a blank. A zero time gives an empty text, and the
        // length test keeps the index off it.
        std::string at = base::IsZero(it.UpdatedAt) ? "" : base::FormatRFC3339(it.UpdatedAt).substr(0, 16);
        if (at.size() == 16) at[10] = ' ';
        out += "  " + at + "  " + scrubDiag(it.VoucherType) + "  " + scrubDiag(it.LastError) + "\n";
      }
    }
  }
  // The cap cuts from the end, where the failed messages stand. It counts bytes before CRLF runs,
  // so the delivered text can be a little longer.
  if (out.size() > 65536) out.resize(65536);
  return out;
}

std::string dropReport(const base::Context& ctx, drop::Service* d) {
  if (!d) return "The drop folder is not available.\n";
  drop::Status st = d->Status(ctx);
  std::string out;
  out += "Drop folder: " + st.Dir + "\n";
  out += std::string("Reading: ") + (st.Enabled ? "true" : "false") + "\n";
  out += std::string("Reachable: ") + (st.DirOK ? "true" : "false") + "\n";
  out += "Last problem: " + supportlog::Scrub(st.LastError) + "\n";
  if (!base::IsZero(st.LastScan)) out += "Last check: " + LocalStamp(st.LastScan, true) + "\n";
  // With the folder out of reach the listing below could only fail for each subfolder, so the
  // report ends after the status lines.
  if (!st.DirOK) return out;
  const char* subs[] = {"", "inbox", "processing", "done", "failed", "results", "status"};
  for (const char* sub : subs) {
    std::string name = *sub ? sub : "(the drop folder itself)";
    fs::path dir = *sub ? base::U8Path(st.Dir) / base::U8Path(sub) : base::U8Path(st.Dir);
    std::error_code ec;
    // With an error code the constructor does not throw: a missing or locked subfolder gets its
    // own line and the loop goes on to the next.
    fs::directory_iterator it(dir, ec);
    if (ec) {
      out += "\n" + name + ": cannot be read\n";
      continue;
    }
    struct File {
      std::string name;
      uintmax_t size;
      base::Time mtime;
    };
    std::vector<File> files;
    for (const auto& e : it) {
      // A file can vanish between the listing and these calls. It is then skipped, and the count
      // in the heading does not include it.
      std::error_code e2;
      if (e.is_directory(e2)) continue;
      auto size = e.file_size(e2);
      if (e2) continue;
      auto mt = e.last_write_time(e2);
      if (e2) continue;
      // File times run on a clock of their own, which may have another epoch, so they are
      // converted to system time before being shown as local time.
      auto sys = std::chrono::file_clock::to_sys(mt);
      files.push_back({base::PathText(e.path().filename()), size, std::chrono::time_point_cast<base::Duration>(sys)});
    }
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.name < b.name; });
    out += fmt::format("\n{}: {} file(s)\n", name, files.size());
    // Only the last 50 by name are listed, while the heading gives the full count: with 120 files
    // the list starts at index 70.
    size_t from = files.size() > 50 ? files.size() - 50 : 0;
    for (size_t i = from; i < files.size(); ++i) {
      out += fmt::format("  {}  {} bytes  {}\n", supportlog::Scrub(files[i].name), files[i].size,
                         LocalStamp(files[i].mtime, false));
    }
  }
  return out;
}

// The drop section needs both the service and the database, the safety section only its service;
// the country code is always written. Of the saved network password only its presence is told.
std::string settingsReport(const base::Context& ctx, store::DB* db, drop::Service* d, safety::Service* safety,
                           const std::string& isd) {
  std::string out;
  if (d && db) {
    drop::Config c = drop::Load(ctx, *db, d->Defaults);
    drop::ShareLogin login = drop::LoadShareLogin(ctx, *db);
    std::string share;
    // Two checks: the query must succeed, and the setting must exist. Otherwise the share name is
    // left blank.
    if (auto v = db->GetSetting(ctx, "drop_share"); v && v->has_value()) share = **v;
    std::string types;
    for (size_t i = 0; i < c.Types.size(); ++i) types += (i ? ", " : "") + c.Types[i];
    out += "Drop folder: " + c.Dir + "\n";
    out += "Share name: " + share + "\n";
    out += "Check every: " + base::FormatDuration(c.Interval) + "\n";
    out += fmt::format("Keep finished: {} days\n", c.DoneDays);
    out += fmt::format("Keep rejected: {} days\n", c.FailedDays);
    out += "Attachment types: " + types + "\n";
    out +=
        "Network account: " + scrubDiag(login.User) + " (password saved: " + (login.Found ? "true" : "false") + ")\n";
  }
  out += "Default country code: " + isd + "\n";
  if (safety) {
    out += "\nSafety limits:\n" + base::MarshalJSONIndent(safety->GlobalSettings(ctx).ToJSON()) + "\n";
  }
  return out;
}

// Puts a carriage return before every line feed without looking at what precedes it, so the input
// must have bare line feeds; text that already ends its lines in CR LF would get a second CR.
std::string CRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 40);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

namespace {

// Reads four bytes, lowest first; the caller makes sure that at + 3 lies inside z. The step
// through uint8_t matters where char is signed: a byte from 0x80 up would otherwise spread its
// sign over the higher bits. The bytes 50 4b 01 02 give 0x02014b50, the kCentral mark.
uint32_t Le32(const std::string& z, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(z[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(z[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(z[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(z[at + 3])) << 24;
}
uint16_t Le16(const std::string& z, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(z[at]) | static_cast<uint8_t>(z[at + 1]) << 8);
}

// Clears the DOS modification time and date of every member, in its central
// directory entry and in its local header. libzip keeps member times as
// calendar times and cannot write the zero DOS date (it turns it into
// 1980-11-30), so the bundle's headers are set after the archive is written.
// The times are covered by no checksum. False when the archive's directory
// cannot be walked.
bool ZeroMemberTimes(std::string& z) {
  constexpr uint32_t kEnd = 0x06054b50, kCentral = 0x02014b50, kLocal = 0x04034b50;
  // An archive with no members still has the 22 bytes of the end record. Anything shorter is no
  // archive, and the subtraction below would wrap around.
  if (z.size() < 22) return false;
  // The end record sits in the last 22 bytes plus a comment of at most 64 KiB.
  size_t end = std::string::npos;
  // Searches backwards from the last place the record can start. The loop leaves at stop before at
  // is lowered, since below zero an unsigned index would wrap.
  for (size_t at = z.size() - 22, stop = z.size() >= 22 + 65535 ? z.size() - 22 - 65535 : 0;; --at) {
    // The mark alone could turn up in data or in a comment, so the comment length stored in the
    // record must also lead exactly to the end of the archive.
    if (Le32(z, at) == kEnd && at + 22 + Le16(z, at + 20) == z.size()) {
      end = at;
      break;
    }
    if (at == stop) break;
  }
  if (end == std::string::npos) return false;
  // The end record holds the number of entries at offset 10 and the start of the central directory
  // at offset 16.
  size_t entries = Le16(z, end + 10);
  size_t at = Le32(z, end + 16);
  auto clear = [&](size_t pos) { z[pos] = z[pos + 1] = z[pos + 2] = z[pos + 3] = '\0'; };
  for (size_t i = 0; i < entries; ++i) {
    // 46 bytes is the fixed part of a central entry. Checking that it ends before the end record
    // keeps the reads and the clearing below inside the string.
    if (at + 46 > end || Le32(z, at) != kCentral) return false;
    size_t local = Le32(z, at + 42);
    // Members are stored before the directory, so the 30 fixed bytes of a local header must end at
    // or before the current entry.
    if (local + 30 > at || Le32(z, local) != kLocal) return false;
    clear(at + 12);     // central entry: time, date
    clear(local + 10);  // local header: time, date
    // Name, extra field and comment follow the fixed part, each with its own length; the next
    // entry starts after them.
    at += 46 + Le16(z, at + 28) + Le16(z, at + 30) + Le16(z, at + 32);
  }
  return true;
}

// Builds the archive in memory; the members carry no modification time.
base::Result<std::string> Zip(const std::vector<std::pair<std::string, std::string>>& members) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  // An empty buffer that libzip writes the archive into, so no temporary file is needed.
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &zerr);
  if (!src) return base::Fail(base::Error("zip: cannot create the archive"));
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &zerr);
  if (!za) {
    // The archive owns the source only once it has been opened, so here it is still ours to free.
    zip_source_free(src);
    return base::Fail(base::Error("zip: cannot create the archive"));
  }
  // zip_close gives up the archive's hold on the source. This second hold keeps the finished bytes
  // readable afterwards, and each way out from here on has to free it.
  zip_source_keep(src);
  for (const auto& [name, data] : members) {
    // With the last argument 0 libzip does not take over the memory, and it reads the data only in
    // zip_close. The members must therefore live until then, which the caller's vector ensures.
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    if (!s) continue;
    zip_int64_t idx = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // A source belongs to the archive only after a successful add. A member that cannot be added
      // is left out and the others are still packed.
      zip_source_free(s);
      continue;
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
  }
  // Compression and writing happen here. On failure the archive stays open, so it is discarded
  // before our own hold on the source is freed.
  if (zip_close(za) != 0) {
    zip_discard(za);
    zip_source_free(src);
    return base::Fail(base::Error("zip: cannot write the archive"));
  }
  std::string out;
  if (zip_source_open(src) == 0) {
    zip_stat_t st;
    zip_stat_init(&st);
    zip_source_stat(src, &st);
    out.resize(static_cast<size_t>(st.size));
    zip_int64_t n = zip_source_read(src, out.data(), st.size);
    zip_source_close(src);
    if (n < 0)
      out.clear();
    else
      out.resize(static_cast<size_t>(n));
  }
  zip_source_free(src);
  // Also catches a source that could not be opened or read: out is then empty, too short for an
  // end record, and the caller gets an error in place of an empty download.
  if (!ZeroMemberTimes(out)) return base::Fail(base::Error("zip: cannot write the archive"));
  return out;
}

// ok tells only whether the file could be opened, so an empty file gives true and an empty text.
// Binary mode keeps the line ends as they are on disk.
std::string ReadWhole(const fs::path& p, bool& ok) {
  std::ifstream in(p, std::ios::binary);
  ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Packs the three texts and at most the first seven entries of log.Days(). The log files go in as
// they are; only the texts pass through CRLF.
base::Result<std::string> Bundle(const std::string& diagnostics, const std::string& drop_report,
                                 const std::string& settings_report, const supportlog::Log& log) {
  std::vector<std::string> days = log.Days();
  if (days.size() > 7) days.resize(7);
  std::vector<std::pair<std::string, std::string>> texts = {{"diagnostics.txt", CRLF(diagnostics)},
                                                            {"drop-folder.txt", CRLF(drop_report)},
                                                            {"settings.txt", CRLF(settings_report)}};
  // Each round packs everything anew and, if the result is over 5 MiB, drops the last day of the
  // list. With seven days that is at most seven rounds. The limit is not strict: with one day or
  // none left the archive is returned whatever its size, and the three texts are never dropped.
  while (true) {
    auto members = texts;
    for (const auto& day : days) {
      bool ok = false;
      std::string data = ReadWhole(base::U8Path(log.Dir) / base::U8Path("support-" + day + ".log"), ok);
      // A day whose file cannot be opened, perhaps removed since the list was made, is left out
      // without failing the bundle.
      if (ok) members.emplace_back("log/support-" + day + ".log", std::move(data));
    }
    auto z = Zip(members);
    if (!z) return z;
    if (z->size() <= size_t{5} * 1024 * 1024 || days.size() <= 1) return z;
    days.pop_back();
  }
}

// Local time to the minute, so two bundles made within the same minute have the same name.
std::string BundleName(base::Time now) {
  base::LocalParts p = base::ToLocal(now);
  return fmt::format("velqor-support-{:04}{:02}{:02}-{:02}{:02}.zip", p.year, p.month, p.day, p.hour, p.minute);
}

// Returns status and body and leaves writing them to the route. Without a day the first of
// log.Days() is shown; with no days at all the empty text is passed on to Read. Only the value "1"
// of problems turns that filter on.
std::pair<int, nlohmann::json> SupportLogView(const supportlog::Log& log, const std::string& day,
                                              const std::string& problems, const std::string& q) {
  std::vector<std::string> days = log.Days();
  std::string chosen = !day.empty() ? day : (days.empty() ? "" : days.front());
  auto entries = log.Read(chosen, problems == "1", q, 0);
  if (!entries) {
    // Has the same three members as the envelope of writeErr; a refusal by Read is taken as the
    // caller's mistake, hence the 400.
    nlohmann::json e;
    e["success"] = false;
    e["code"] = "invalid_request";
    e["message"] = entries.error().What();
    return {400, e};
  }
  nlohmann::json out;
  out["success"] = true;
  out["days"] = days;
  out["day"] = chosen;
  auto list = nlohmann::json::array();
  for (const auto& e : *entries) list.push_back(nlohmann::json(supportlog::ToJSON(e)));
  out["entries"] = list;
  return {200, out};
}

void AddRoutes(Routes& routes, Sources from) {
  // Each handler holds a share of this constant object, so the sources live as long as any handler
  // does, and requests can read it side by side.
  auto src = std::make_shared<const Sources>(std::move(from));
  // Used by both report routes, so the two show the same text. The handlers keep a bare pointer to
  // routes, which must therefore outlive them and stay at its address.
  auto diagnostics = [src, server = &routes](const Request& req) {
    return diagnosticsText(req.ctx, src->db.get(),
                           {src->version, server->Started(), server->Now(), platform::HostName()});
  };
  routes.Add("GET", "/api/supportlog", [src](Request& req, Response& res) {
    if (!src->log) return notAvailable(res, kNoSupportLog);
    auto [status, body] = SupportLogView(*src->log, req.Query("day"), req.Query("problems"), req.Query("q"));
    writeJSON(res, status, body);
  });
  routes.Add("POST", "/api/supportlog/report", [src, diagnostics, server = &routes](Request& req, Response& res) {
    if (!src->log) return notAvailable(res, kNoSupportLog);
    std::string diag = diagnostics(req);
    std::string drop_text = dropReport(req.ctx, src->drop.get());
    std::string settings =
        settingsReport(req.ctx, src->db.get(), src->drop.get(), src->safety.get(), server->DefaultISD(req.ctx));
    auto zip = Bundle(diag, drop_text, settings, *src->log);
    if (!zip) return serverError(res, zip.error());
    support::writeDownload(res, support::sendDownload(BundleName(server->Now()), std::move(*zip)));
  });
  // Does not ask for the support log, so it still works where the routes above answer 501. The
  // line ends are converted here because this text does not pass through Bundle.
  routes.Add("POST", "/api/support/diagnostics", [diagnostics](Request& req, Response& res) {
    support::writeDownload(res, support::sendDownload("velqor-diagnostics.txt", CRLF(diagnostics(req))));
  });
}

}  // namespace velqor::api::report
