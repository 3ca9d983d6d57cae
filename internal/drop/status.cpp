// What surrounds the processing: the status folder for the add-on, the daily sweep,
// the state for the API and the drop folder's own support-log lines.
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/atomicfile.h"
#include "base/json.h"
#include "base/pathtext.h"
#include "base/strings.h"
#include "internal/drop/drop.h"
#include "internal/drop/internal.h"
#include "internal/normalize/normalize.h"
#include "internal/store/store.h"
#include "internal/supportlog/supportlog.h"

namespace velqor::drop {

namespace fs = std::filesystem;

namespace {

// Counts UTF-8 characters by skipping continuation bytes, the ones of the form 10xxxxxx. "é" is
// stored as C3 A9: C3 counts, A9 does not, so the result is 1 where size() gives 2. The input is
// not validated.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n++;
  }
  return n;
}

// Callers must test ok before they use the result. On failure the returned time is the epoch,
// which would compare as older than any recent cutoff and so mark the file for removal.
base::Time modTime(const fs::directory_entry& de, bool& ok) {
  std::error_code ec;
  auto t = de.last_write_time(ec);
  ok = !ec;
  if (ec) return {};
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::file_clock::to_sys(t));
}

// now minus n calendar days, in local time.
base::Time daysBefore(base::Time t, int n) {
  auto p = base::ToLocal(t);
  // The day may drop to zero or below, so this relies on FromLocal to carry into the previous
  // month: 3 March minus 7 gives day -4, which is 24 February in a year without a leap day. Going
  // through local fields keeps the same clock time across a daylight saving change, which
  // subtracting n times 24 hours would not.
  return base::FromLocal(p.year, p.month, p.day - n, p.hour, p.minute, p.second) + base::Duration(p.nanos);
}

// Works depth first, so that a subfolder emptied by the inner call can go in the same pass. The
// paths in keep must be in the form realPath returns, as that is what they are compared with; a
// null keep means age alone decides.
void removeOlder(const std::string& dir, base::Time cutoff, const std::set<std::string>* keep) {
  std::error_code ec;
  fs::directory_iterator it(base::U8Path(dir), ec);
  if (ec) return;
  // The listing is copied before anything is removed, because it is unspecified whether a running
  // directory_iterator notices changes to its folder.
  std::vector<fs::directory_entry> entries(begin(it), end(it));
  for (auto& de : entries) {
    std::error_code ec2;
    if (de.is_directory(ec2)) {
      removeOlder(base::PathText(de.path()), cutoff, keep);
      fs::remove(de.path(), ec2);  // only when it has become empty
      continue;
    }
    bool ok;
    base::Time mod = modTime(de, ok);
    // A file whose time cannot be read stays, and so does one dated exactly at the cutoff.
    if (!ok || mod >= cutoff) continue;
    auto real = realPath(base::PathText(de.path()));
    if (real && keep && keep->count(*real)) continue;
    fs::remove(de.path(), ec2);
  }
}

}  // namespace

// Looks at the top level only, and judges by file name. A folder that cannot be opened counts as
// 0, the same as an empty one.
int countFiles(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(base::U8Path(dir), ec);
  if (ec) return 0;
  int n = 0;
  for (auto& de : it) {
    if (isMessageFile(base::PathText(de.path().filename()))) n++;
  }
  return n;
}

// Hands out one support-log reference per file name and remembers it in refs_, so that later lines
// about the same file carry the same reference. FOUND is therefore logged at most once per
// remembered name, and only when the caller passes a positive size. Without Trace nothing is
// stored.
std::string Service::ref(const std::string& name, int64_t size) {
  if (auto it = refs_.find(name); it != refs_.end()) return it->second;
  if (!Trace) return "";
  std::string r = Trace->NewRef();
  refs_[name] = r;
  if (size > 0) Trace->Info("FOUND", r, "{} ({} bytes)", name, size);
  return r;
}

void Service::traceRead(const std::string& r, const DropMessage& m) {
  if (!Trace) return;
  std::string company = m.CompanyName.empty() ? m.CompanyGUID : m.CompanyName;
  std::string from = "(only number)";
  if (!m.Sender.empty()) {
    auto p = normalize::Phone(m.Sender, "91");
    // A number that Phone cannot normalize is masked as it was written, so either way only the
    // output of Mask reaches the log.
    from = supportlog::Mask(p ? *p : m.Sender);
  }
  std::string to;
  for (auto& entry : m.Recipients) {
    // One recipient entry may hold several numbers. "A, ,B" splits into three pieces, the blank
    // one is dropped, and two masked numbers are listed.
    for (std::string_view piece : base::Split(entry, ',')) {
      piece = base::TrimSpace(piece);
      if (!piece.empty()) to += (to.empty() ? "" : ", ") + supportlog::Mask(piece);
    }
  }
  Trace->Info("READ", r, "company {} | from {} | to {} | text {} characters | attachments {} | send again: {}",
              base::Quote(company), from, to, runeCount(m.Text), m.Attachments.size(), m.Force ? "Y" : "N");
}

void Service::traceFolder(const std::string& err, const Config& c) {
  // Folder and error together form the key, so a move to another folder is logged even when both
  // work, while an unchanged state stays silent on every further pass.
  std::string state = c.Dir + "|" + err;
  if (folderLogSet_ && state == folderLog_) return;
  folderLog_ = state;
  folderLogSet_ = true;
  if (!Trace) return;
  if (!err.empty()) {
    Trace->Problem(supportlog::E10, "FOLDER", "", "{} cannot be used: {}", c.Dir, supportlog::Scrub(err));
  } else {
    Trace->Info("FOLDER", "", "{}: inbox, processing, done, failed, results, status: OK", c.Dir);
  }
}

// Warns once per path: ignored_ holds what has been reported, and seen collects what is there now
// so that stale entries can be dropped at the end.
void Service::traceIgnored(const Config& c) {
  if (!Trace) return;
  std::set<std::string> seen;
  auto scan = [&](const std::string& dir, bool root) REQUIRES(mu_) {
    std::error_code ec;
    fs::directory_iterator it(base::U8Path(dir), ec);
    if (ec) return;
    for (auto& de : it) {
      std::error_code ec2;
      if (de.is_directory(ec2)) continue;
      std::string path = base::PathText(de.path()), n = base::PathText(de.path().filename());
      seen.insert(path);
      if (ignored_.count(path)) continue;
      if (root) {
        // In the root only files that inbox would have accepted are reported; others there are
        // passed over without a line.
        if (isMessageFile(n) || c.typeAllowed(n)) {
          ignored_.insert(path);
          Trace->Problem(supportlog::W01, "IGNORED", "", "{}: file is in the drop folder itself, not in inbox", n);
        }
      } else if (!isMessageFile(n) && !c.typeAllowed(n) && base::ToLowerASCII(extOf(n)) != ".tmp") {
        ignored_.insert(path);
        Trace->Problem(supportlog::W02, "IGNORED", "", "{}: this type of file is not sent", n);
      }
    }
  };
  scan(c.Dir, true);
  scan(c.inboxDir(), false);
  // Forgetting paths that are gone keeps the set from growing, and lets a file that is put back
  // later be reported again. erase returns the next iterator, so the loop has no increment of its
  // own.
  for (auto it = ignored_.begin(); it != ignored_.end();) {
    it = seen.count(*it) ? std::next(it) : ignored_.erase(it);
  }
}

void Service::writeStatus(const base::Context& ctx, const Config& c) {
  auto profiles = Store->ListProfiles(ctx);
  // When the profiles cannot be read the status folder stays as it is; going on with an empty list
  // would delete the .ok markers.
  if (!profiles) return;
  std::string dir = c.folder("status");
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::string txt;
  std::set<std::string> wanted;
  for (auto& p : *profiles) {
    if (p.WAPhone.empty()) continue;
    nlohmann::ordered_json s;
    s["number"] = p.WAPhone;
    s["label"] = p.Label;
    s["state"] = p.State;
    list.push_back(std::move(s));
    std::string label = p.Label;
    // The text format is number|state|label, one sender per CRLF line. A label "Shop|Pune" becomes
    // "Shop Pune", so it cannot add a field or break the line.
    for (char& ch : label) {
      if (ch == '|' || ch == '\r' || ch == '\n') ch = ' ';
    }
    txt += p.WAPhone + "|" + p.State + "|" + label + "\r\n";
    wanted.insert(p.WAPhone + ".ok");
  }
  // Each write costs a flush to disk (and wakes whatever watches the folder), so the
  // two files are written only when the senders differ from the last ones written
  // here, or when a file was removed or the folder moved; "updated" is then the
  // time of the last change.
  std::error_code ec;
  const fs::path json_path = base::U8Path(dir) / "senders.json", txt_path = base::U8Path(dir) / "senders.txt";
  // The comparison uses the list without "updated", which would differ at nearly every pass and
  // force a write each time. It must be taken before list is moved into j.
  const std::string listed = base::MarshalJSON(list);
  if (dir != statusDir_ || listed != statusSenders_ || txt != statusTxt_ || !fs::exists(json_path, ec) ||
      !fs::exists(txt_path, ec)) {
    nlohmann::ordered_json j;
    j["senders"] = std::move(list);
    j["updated"] = base::FormatRFC3339Local(std::chrono::floor<std::chrono::seconds>(now()));
    auto wrote_json = base::WriteFileAtomic(base::PathText(json_path), base::MarshalJSON(j));
    if (!wrote_json) Log.Warn("drop folder: cannot write a file", {{"error", wrote_json.error().What()}});
    auto wrote_txt = base::WriteFileAtomic(base::PathText(txt_path), txt);
    if (!wrote_txt) Log.Warn("drop folder: cannot write a file", {{"error", wrote_txt.error().What()}});
    // A failed write is tried again at the next pass.
    if (wrote_json && wrote_txt) {
      statusDir_ = dir;
      statusSenders_ = listed;
      statusTxt_ = txt;
    } else {
      // An empty statusDir_ cannot equal dir, so the next pass writes both files again, even if
      // only one failed.
      statusDir_.clear();
    }
  }
  for (auto& w : wanted) {
    fs::path p = base::U8Path(dir) / base::U8Path(w);
    // An existing marker is left untouched, so its timestamp does not change and no needless write
    // occurs.
    if (!fs::exists(p, ec)) {
      std::ofstream(p, std::ios::binary);  // path-aware: a Windows name is wide
    }
  }
  fs::directory_iterator it(base::U8Path(dir), ec);
  if (ec) return;
  std::vector<fs::path> remove;
  for (auto& de : it) {
    std::string n = base::PathText(de.path().filename());
    // Only .ok files without a current sender are collected; senders.json, senders.txt and
    // subfolders stay. Removal waits until the iteration is over.
    std::error_code ec2;
    if (!de.is_directory(ec2) && n.ends_with(".ok") && !wanted.count(n)) remove.push_back(de.path());
  }
  for (auto& p : remove) fs::remove(p, ec);
}

void Service::sweep(const base::Context& ctx, const Config& c) {
  base::Time t = now();
  base::Time done_cut = daysBefore(t, c.DoneDays), failed_cut = daysBefore(t, c.FailedDays);
  removeOlder(c.folder("results"), done_cut, nullptr);
  // If the referenced files cannot be read, done, failed and inbox are not swept at all, since
  // nothing would then tell which files are still in use. results needs no such check and is swept
  // before.
  auto refs = Store->ReferencedFiles(ctx);
  if (refs) {
    removeOlder(c.folder("done"), done_cut, &*refs);
    removeOlder(c.folder("failed"), failed_cut, &*refs);
    auto named = c.namedByWaiting();
    std::error_code ec;
    fs::directory_iterator it(base::U8Path(c.inboxDir()), ec);
    if (!ec) {
      std::vector<fs::directory_entry> entries(begin(it), end(it));
      for (auto& de : entries) {
        std::error_code ec2;
        std::string n = base::PathText(de.path().filename());
        // Message files in inbox are not removed here, whatever their age. The lookup uses a
        // lower-case name, so namedByWaiting has to supply lower-case names too.
        if (de.is_directory(ec2) || isMessageFile(n) || named.count(base::ToLowerASCII(n))) continue;
        bool ok;
        base::Time mod = modTime(de, ok);
        if (!ok || mod >= done_cut) continue;
        auto real = realPath(base::PathText(de.path()));
        if (!real || refs->count(*real)) continue;
        fs::remove(de.path(), ec2);
      }
    }
  }
  (void)Store->PruneDropFiles(ctx, failed_cut);
}

drop::Status Service::Status(const base::Context& ctx) {
  Config c = Load(ctx, *Store, Defaults);
  ScanInfo l;
  int waiting;
  std::vector<drop::Status::PendingFile> pending;
  {
    // The lock covers only the copying of the scan state; the folder probe and the store queries
    // below run without it, so a slow share does not hold up other users of mu_.
    base::MutexLock g(mu_);
    l = last_;
    // Counts only messages that wait for an attachment, so it can be smaller than the pending
    // list, which also takes the incomplete JSON files.
    waiting = static_cast<int>(waiting_.size());
    for (const auto& [name, since] : waiting_) {
      auto a = waitingFor_.find(name);
      pending.push_back(
          {name, "attachment " + (a == waitingFor_.end() ? std::string("?") : a->second) + " is not in inbox yet",
           since + c.AttachWait});
    }
    // A file that is not complete JSON yet is read again at each pass and rejected at
    // its last read.
    for (const auto& [name, reads] : tries_) {
      // The end time is an estimate from the last scan: with a limit of 5 reads, 2 done and an
      // interval of 10 s, it is 30 s after that scan.
      pending.push_back(
          {name, "not complete JSON yet (read " + std::to_string(reads) + " of " + std::to_string(kMaxTries) + ")",
           l.At + c.Interval * (kMaxTries - reads)});
    }
  }
  drop::Status s;
  s.Enabled = c.Enabled;
  s.Dir = c.Dir;
  s.ShareName = c.shareName();
  s.UNC = uncPath(s.ShareName);
  s.IntervalS = std::chrono::duration_cast<std::chrono::seconds>(c.Interval).count();
  s.DoneDays = c.DoneDays;
  s.FailedDays = c.FailedDays;
  s.Types = c.Types;
  s.LastError = l.Err;
  s.Waiting = waiting;
  s.Pending = std::move(pending);
  if (isNetPath(c.Dir)) {
    s.Remote = true;
    s.UNC = c.Dir;
    ShareLogin login = LoadShareLogin(ctx, *Store);
    s.ShareUser = login.User;
    // Only whether a login was found is passed on, not the password.
    s.SharePass = login.Found;
  }
  // LastScan stays zero before the first scan or when the last pass found the feature disabled;
  // ToJSON turns that into null.
  if (!base::IsZero(l.At) && !l.Disabled) s.LastScan = l.At;
  bool ok = s.Remote ? probe(c.Dir, 4s) : [&] {
    std::error_code ec;
    return !c.Dir.empty() && fs::is_directory(base::U8Path(c.Dir), ec);
  }();
  if (ok) {
    s.DirOK = true;
    for (const char* f : {"inbox", "processing", "done", "failed"}) s.Folders[f] = countFiles(c.folder(f));
  }
  auto files = Store->ListDropFiles(ctx, 20);
  if (files) {
    std::vector<std::string> names;
    for (auto& f : *files) names.push_back(f.Name);
    auto live = Store->DropMessageStatuses(ctx, names);
    // The recent list is still returned in this case, just without live statuses.
    if (!live) Log.Warn("drop folder: cannot read message statuses", {{"error", live.error().What()}});
    for (auto& f : *files) {
      drop::Status::RecentFile o;
      o.Name = f.Name;
      o.Status = f.Status;
      o.Message = f.Message;
      o.Sender = f.Sender;
      o.Company = f.Company;
      o.Items = f.Items;
      o.Warning = f.Warning;
      o.At = f.ReceivedAt;
      if (live) {
        if (auto it = live->find(f.Name); it != live->end() && !it->second.empty()) o.Live = it->second;
      }
      s.Recent.push_back(std::move(o));
    }
  }
  return s;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json ToJSON(const Status& s) {
  nlohmann::ordered_json j;
  j["enabled"] = s.Enabled;
  j["dir"] = s.Dir;
  j["share_name"] = s.ShareName;
  j["unc"] = s.UNC;
  j["remote"] = s.Remote;
  j["share_user"] = s.ShareUser;
  j["share_password_set"] = s.SharePass;
  j["interval_s"] = s.IntervalS;
  j["done_days"] = s.DoneDays;
  j["failed_days"] = s.FailedDays;
  // Set to an array first, so that an empty list comes out as [] and not as null.
  j["types"] = nlohmann::ordered_json::array();
  for (auto& t : s.Types) j["types"].push_back(t);
  j["dir_ok"] = s.DirOK;
  j["folders"] = nlohmann::ordered_json::object();
  for (auto& [k, v] : s.Folders) j["folders"][k] = v;
  j["last_scan"] = base::IsZero(s.LastScan) ? nlohmann::ordered_json(nullptr)
                                            : nlohmann::ordered_json(base::FormatRFC3339Local(s.LastScan));
  j["last_error"] = s.LastError;
  j["waiting_for_attachment"] = s.Waiting;
  j["waiting_files"] = nlohmann::ordered_json::array();
  for (auto& p : s.Pending) {
    j["waiting_files"].push_back(
        {{"name", p.Name}, {"reason", p.Reason}, {"until", base::FormatRFC3339Local(p.Until)}});
  }
  j["recent"] = nlohmann::ordered_json::array();
  for (auto& r : s.Recent) {
    // Keys in alphabetical order.
    nlohmann::ordered_json o;
    o["at"] = base::FormatRFC3339(r.At);
    o["company"] = r.Company;
    o["items"] = r.Items;
    // The key is present in every entry: null when no statuses are known, otherwise an object.
    o["live"] = nullptr;
    if (r.Live) {
      o["live"] = nlohmann::ordered_json::object();
      for (auto& [k, v] : *r.Live) o["live"][k] = v;
    }
    o["message"] = r.Message;
    o["name"] = r.Name;
    o["sender"] = r.Sender;
    o["status"] = r.Status;
    o["warning"] = r.Warning;
    j["recent"].push_back(std::move(o));
  }
  return j;
}

}  // namespace velqor::drop
