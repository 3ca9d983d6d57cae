// The drop service: its loop, the recovery of interrupted files, one pass over the
// folder and the processing of one message file.

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/atomicfile.h"
#include "base/diskfull.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/pathtext.h"
#include "internal/drop/drop.h"
#include "internal/drop/internal.h"
#include "internal/normalize/normalize.h"
#include "internal/platform/drop/drop.h"
#include "internal/store/store.h"
#include "internal/supportlog/supportlog.h"

namespace velqor::drop {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxFilesPerPass = 500;

std::string base36(int64_t v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  uint64_t u = neg ? uint64_t(-(v + 1)) + 1 : uint64_t(v);
  std::string s;
  while (u) {
    s += "0123456789abcdefghijklmnopqrstuvwxyz"[u % 36];
    u /= 36;
  }
  if (neg) s += '-';
  std::reverse(s.begin(), s.end());
  return s;
}

// The voucher type when it is a plain word, else "drop".
std::string voucherKind(const std::string& vt) {
  if (vt.empty()) return "drop";
  for (char c : vt) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return "drop";
  }
  return vt;
}

std::string upperFirst(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

std::string stemOf(const std::string& name) {
  std::string ext = extOf(name);
  return name.substr(0, name.size() - ext.size());
}

// The result file's name adds ".result.json" to the message file's name, and it is
// written under that name plus ".tmp" first: a name longer than this could never be
// answered, so it is refused before anything is sent.
constexpr size_t kResultRoom = sizeof(".result.json") - 1 + sizeof(".tmp") - 1;
constexpr size_t kMaxIntakeName = platform::kMaxNameUnits - kResultRoom;
// The error file beside a rejected file adds ".error.txt", written through ".tmp".
constexpr size_t kErrorRoom = sizeof(".error.txt") - 1 + sizeof(".tmp") - 1;

// The stem, "_", tag and extension. When the file system could not hold that name
// with an error file beside it, the stem is shortened (at a character boundary) so
// it can: a second copy of a long name must still leave processing.
std::string stampedName(const std::string& name, const std::string& tag) {
  std::string stem = stemOf(name);
  const std::string tail = "_" + tag + extOf(name);
  while (!stem.empty() && platform::NameUnits(stem + tail) + kErrorRoom > platform::kMaxNameUnits) {
    size_t k = stem.size() - 1;
    while (k > 0 && (static_cast<unsigned char>(stem[k]) & 0xC0) == 0x80) k--;
    stem.resize(k);
  }
  return stem + tail;
}

constexpr char kSetAside[] =
    "A newer file of the same name arrived in inbox while this one was being processed; this older copy was set "
    "aside here";

}  // namespace

std::string idemKey(std::string_view guid, std::string_view kind, std::string_view key, std::string_view recipient,
                    int pos) {
  std::string s = "drop|" + std::string(guid) + "|" + std::string(kind) + "|" + std::string(key) + "|" +
                  std::string(recipient) + "|" + std::to_string(pos);
  return base::Sha256Hex(s);
}

base::Error foreignFolder(const std::string& dir) {
  if (isNetPath(dir) && !platform::NetworkFolders()) return platform::ErrNetNotSupported;
  // A drive letter is a root only where the system has drives.
  if (hasDrive(dir) && !base::U8Path(dir).has_root_name()) {
    return base::Error("drive-letter folders (" + dir + ") are not supported on this system");
  }
  return {};
}

base::Error ensureDirs(const std::string& dir) {
  const bool net = isNetPath(dir);
  if (auto err = foreignFolder(dir)) return err;
  // Only a full path of this system names a folder; anything else would land the
  // six folders beside the service's working folder. A network path always is one
  // where the system has network folders (the standard library does not take
  // \\SERVER\Share for one).
  const fs::path full = base::U8Path(dir);
  if (dir.empty() || !(net || full.is_absolute())) {
    return base::Error("the drop folder must be a full path such as C:\\VelqorDrop or \\\\SERVER\\VelqorDrop");
  }
  auto make = [net](const fs::path& p) -> base::Error {
    std::error_code ec;
    if (net) {
      fs::create_directory(p, ec);
    } else {
      fs::create_directories(p, ec);
    }
    if (ec) return base::Error("mkdir " + base::PathText(p) + ": " + ec.message());
    return {};
  };
  fs::path at = full;
  if (net) {
    // On a share the folders are made one by one below its root, which is never
    // made itself (nor always answers a question about itself as a folder would).
    auto root = shareRoot(dir);
    if (!root) return base::Error("The network folder must look like \\\\SERVER\\Share or \\\\SERVER\\Share\\Folder.");
    at = base::U8Path(*root);
    std::string rest = cleanPath(dir).substr(root->size());
    size_t i = 0;
    while (i < rest.size()) {
      size_t j = rest.find('\\', i);
      if (j == std::string::npos) j = rest.size();
      if (j > i) {
        at /= base::U8Path(rest.substr(i, j - i));
        if (auto err = make(at)) return err;
      }
      i = j + 1;
    }
  }
  for (const char* f : {"inbox", "processing", "done", "failed", "results", "status"}) {
    if (auto err = make(at / base::U8Path(f))) return err;
  }
  return {};
}

namespace {

// Renames source into folder: under name when free (unless always_stamp), else under
// the name's stem, "_", the stamp and the extension, with a counter after the stamp
// when even that is taken. Never replaces; "" when the rename fails.
std::string moveInto(const std::string& source, const std::string& folder, const std::string& name, base::Time t,
                     bool always_stamp) {
  fs::path target = base::U8Path(folder) / base::U8Path(name);
  std::error_code ec;
  if (always_stamp || fs::exists(fs::symlink_status(target, ec))) {
    target = base::U8Path(folder) / base::U8Path(stampedName(name, stamp(t)));
  }
  for (int n = 1;; n++) {
    auto r = platform::RenameNoReplace(source, base::PathText(target));
    if (r) break;
    if (!platform::IsExists(r.error()) || n > 1000) return "";
    target = base::U8Path(folder) / base::U8Path(stampedName(name, stamp(t) + "_" + std::to_string(n)));
  }
  (void)platform::SetFileTimes(base::PathText(target), t);
  return base::PathText(target);
}

}  // namespace

std::string moveUnique(const std::string& source, const std::string& folder, const std::string& name, base::Time t) {
  return moveInto(source, folder, name, t, false);
}

FolderProbe::FolderProbe(std::function<bool(const std::string&)> check) : check_(std::move(check)) {
  if (!check_) {
    check_ = [](const std::string& path) {
      std::error_code ec;
      return fs::is_directory(base::U8Path(path), ec);
    };
  }
}

bool FolderProbe::Reachable(const std::string& path, base::Duration limit) {
  if (isNetPath(path) && !platform::NetworkFolders()) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  base::MutexLock lk(mu_);
  // A check still hanging answers for the folder: no second one is started.
  if (!cv_.wait_until(lk.Native(), deadline, [&]() REQUIRES(mu_) { return finished_ == started_; })) return false;
  if (worker_.joinable()) worker_.join();  // it has given its answer and only ends now
  const uint64_t id = ++started_;
  worker_ = std::jthread([this, path, id] {
    bool ok = false;
    try {
      ok = check_(path);
    } catch (...) {
      ok = false;  // a failing check counts as unreachable
    }
    base::MutexLock g(mu_);
    answer_ = ok;
    finished_ = id;
    cv_.notify_all();
  });
  cv_.wait_until(lk.Native(), deadline, [&]() REQUIRES(mu_) { return finished_ == id; });
  return finished_ == id && answer_;
}

Service::Service(std::shared_ptr<store::DB> s, Config defaults, base::Logger log)
    : Store(std::move(s)), Defaults(std::move(defaults)), Log(std::move(log)) {}

std::shared_ptr<Service> New(std::shared_ptr<store::DB> store, Config defaults, base::Logger log) {
  return std::make_shared<Service>(std::move(store), std::move(defaults), std::move(log));
}

base::Time Service::now() const { return Now ? Now() : base::Now(); }

ScanInfo Service::last() const {
  base::MutexLock g(mu_);
  return last_;
}

bool Service::probe(const std::string& path, base::Duration limit) const {
  return Probe ? Probe(path, limit) : folderProbe_.Reachable(path, limit);
}

base::Error Service::connect(const std::string& root, const std::string& user, const std::string& password) const {
  return Connect ? Connect(root, user, password) : connectShare(root, user, password);
}

base::Error Service::EnsureShare(const base::Context& ctx, bool force) {
  Config c = Load(ctx, *Store, Defaults);
  if (!isNetPath(c.Dir)) return {};
  auto root = shareRoot(c.Dir);
  if (!root) return base::Error("The network folder must look like \\\\SERVER\\Share or \\\\SERVER\\Share\\Folder.");
  if (!force && probe(*root, 5s)) return {};
  ShareLogin login = LoadShareLogin(ctx, *Store);
  if (!login.User.empty() && login.Found) {
    if (auto err = connect(*root, login.User, login.Password)) {
      Log.Warn("drop folder: cannot sign in to the network folder",
               {{"error", err.What()}, {"share", *root}, {"user", login.User}});
      return err;
    }
  }
  if (probe(*root, 10s)) return {};
  login = LoadShareLogin(ctx, *Store);
  if (!login.User.empty()) {
    return base::Error("Signed in, but the network folder " + *root +
                       " still cannot be reached. Check the server and the share name.");
  }
  return base::Error("The network folder " + *root +
                     " cannot be reached. Check the name, or enter the account that may use it.");
}

base::Error Service::Prepare(const base::Context& ctx) {
  if (auto err = EnsureShare(ctx, true)) return err;
  Config c = Load(ctx, *Store, Defaults);
  if (auto err = ensureDirs(c.Dir)) {
    return base::Error("The folders could not be created in the drop folder: " + err.What());
  }
  return {};
}

base::Status Service::Run(const base::Context& ctx) {
  bool started = false;
  while (!ctx.Done()) {
    Config c = Load(ctx, *Store, Defaults);
    if (c.Enabled) {
      if (!started) {
        if (auto err = EnsureShare(ctx, false)) {
          Log.Warn("drop folder: not reachable yet", {{"error", err.What()}});
        } else {
          if (auto r = Recover(c); !r) Log.Error("drop folder: recovery failed", {{"error", r.error().What()}});
          started = true;
        }
      }
      Scan(ctx);
    } else {
      base::MutexLock g(mu_);
      last_ = ScanInfo{};
      last_.At = now();
      last_.Disabled = true;
    }
    if (!ctx.Sleep(c.Interval)) break;
  }
  return base::Ok();
}

// Moves a file from processing back to inbox. A file of the same name that
// arrived in inbox meanwhile is newer and stays; the older copy is set aside in
// failed under a stamped name with the reason beside it.
void Service::back(const std::string& name, const Config& config, const std::string& why) {
  std::string src = base::PathText(base::U8Path(config.folder("processing")) / base::U8Path(name));
  std::string dst = base::PathText(base::U8Path(config.inboxDir()) / base::U8Path(name));
  auto r = platform::RenameNoReplace(src, dst);
  if (r) return;
  if (!platform::IsExists(r.error())) {
    Log.Warn("drop folder: cannot return file to inbox", {{"error", r.error().What()}, {"file", name}});
    return;
  }
  std::string target = moveInto(src, config.folder("failed"), name, now(), true);
  if (target.empty()) {
    Log.Warn("drop folder: cannot return file to inbox", {{"error", r.error().What()}, {"file", name}});
    return;
  }
  std::string text = std::string(kSetAside) + (why.empty() ? "" : " (" + why + ")") + ".\r\n";
  if (auto st = base::WriteFileAtomic(target + ".error.txt", text); !st) {
    Log.Warn("drop folder: cannot write a file", {{"error", st.error().What()}});
  }
  Log.Warn("drop folder: a newer file of the same name is in inbox; the older copy was set aside",
           {{"file", name}, {"path", target}});
}

void Service::backAfter(const std::string& name, const Config& config, const base::Error& err, const char* why,
                        const base::Error& full_advice) {
  // A full disk (app.db's, or the drop folder's for the copies) is the operator's to
  // mend: the scan's answer says so, naming the disk that is full and what to do, and
  // the file waits in inbox until there is room again.
  const bool full = err.Is(base::ErrDiskFull);
  if (full) diskFull_ = full_advice.What();
  back(name, config, full ? full_advice.What() : why);
}

base::Status Service::Recover(const Config& config) {
  if (auto err = ensureDirs(config.Dir)) return base::Fail(err);
  std::error_code ec;
  fs::directory_iterator it(base::U8Path(config.folder("processing")), ec);
  if (ec) return base::Fail("open " + config.folder("processing") + ": " + ec.message());
  std::vector<std::string> names;
  for (auto& de : it) {
    std::error_code ec2;
    if (!de.is_directory(ec2)) names.push_back(base::PathText(de.path().filename()));
  }
  for (auto& n : names) back(n, config, "left in processing by an interrupted pass");
  return base::Ok();
}

std::vector<std::string> Service::listInbox(const Config& config) const {
  struct E {
    std::string name;
    base::Time mod;
  };
  std::vector<E> list;
  std::error_code ec;
  fs::directory_iterator it(base::U8Path(config.inboxDir()), ec);
  if (ec) return {};
  for (auto& de : it) {
    std::error_code ec2;
    if (de.is_directory(ec2)) continue;
    std::string n = base::PathText(de.path().filename());
    if (!isMessageFile(n)) continue;
    auto t = de.last_write_time(ec2);
    if (ec2) continue;
    list.push_back({n, std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::file_clock::to_sys(t))});
  }
  std::sort(list.begin(), list.end(),
            [](const E& a, const E& b) { return a.mod != b.mod ? a.mod < b.mod : a.name < b.name; });
  if (list.size() > kMaxFilesPerPass) list.resize(kMaxFilesPerPass);
  std::vector<std::string> out;
  out.reserve(list.size());
  for (auto& e : list) out.push_back(e.name);
  return out;
}

ScanCounts Service::Scan(const base::Context& ctx) {
  base::MutexLock g(mu_);
  Config c = Load(ctx, *Store, Defaults);
  ScanInfo info;
  info.At = now();
  ScanCounts counts;
  auto done = [&]() REQUIRES(mu_) {
    info.Took = now() - info.At;
    last_ = info;
    return counts;
  };
  if (!c.Enabled) {
    info.Disabled = true;
    return done();
  }
  if (auto err = EnsureShare(ctx, false)) {
    info.Err = err.What();
    Log.Error("drop folder unavailable", {{"error", err.What()}});
    traceFolder(err.What(), c);
    return done();
  }
  if (auto err = ensureDirs(c.Dir)) {
    info.Err = "cannot use the drop folder: " + err.What();
    Log.Error("drop folder unavailable", {{"error", err.What()}});
    traceFolder(err.What(), c);
    return done();
  }
  traceFolder("", c);
  traceIgnored(c);
  writeStatus(ctx, c);
  auto names = listInbox(c);
  info.Files = static_cast<int>(names.size());
  for (auto& n : names) {
    if (ctx.Done()) break;
    switch (processFileLocked(ctx, n, c)) {
      case Outcome::Queued:
        counts.Queued++;
        break;
      case Outcome::Duplicate:
        counts.Duplicate++;
        break;
      case Outcome::Failed:
        counts.Failed++;
        break;
      case Outcome::Waiting:
        counts.Waiting++;
        break;
      case Outcome::None:
        break;
    }
  }
  base::Time t = now();
  if (base::IsZero(lastSwp_) || t - lastSwp_ > std::chrono::hours(24)) {
    sweep(ctx, c);
    lastSwp_ = t;
  }
  if (!diskFull_.empty()) info.Err = std::exchange(diskFull_, std::string());
  return done();
}

// What one file's steps learn as it goes through them.
struct Service::FileJob {
  std::string name;
  const Config& c;
  std::string ref;  // the trace reference
  std::string raw;  // the file as read
  DropMessage m;
  std::vector<std::string> recipients;  // normalised
  base::Time t;
  store::Profile profile;
  std::string sender_text;
  std::vector<std::string> located;  // the attachments, resolved
  std::vector<Taken> copies;
  std::vector<std::string> files;  // per queue row position: the copy in done, or ""
};

Service::Outcome Service::processFile(const base::Context& ctx, const std::string& name, const Config& c) {
  base::MutexLock g(mu_);
  return processFileLocked(ctx, name, c);
}

Service::Outcome Service::processFileLocked(const base::Context& ctx, const std::string& name, const Config& c) {
  std::string proc_path = base::PathText(base::U8Path(c.folder("processing")) / base::U8Path(name));
  auto size = takeIntoProcessing(ctx, name, c, proc_path);
  if (!size) return Outcome::None;
  FileJob job{name, c};
  job.ref = ref(name, *size);
  if (platform::NameUnits(name) > kMaxIntakeName) {
    return fail(ctx, name, "",
                "The file name is too long: at most " + std::to_string(kMaxIntakeName) +
                    " characters leave room for its result file",
                c, nullptr, supportlog::E01);
  }
  if (auto out = readMessage(ctx, job, proc_path)) return *out;
  job.t = now();
  if (auto out = chooseSender(ctx, job)) return *out;
  if (auto out = locateAttachments(ctx, job)) return *out;
  if (auto out = copyAttachments(job)) return *out;
  return queueRows(ctx, job);
}

// A file is taken only once it stayed the same over the stable wait: it moves from
// inbox to processing, and its size is returned.
std::optional<int64_t> Service::takeIntoProcessing(const base::Context& ctx, const std::string& name, const Config& c,
                                                   const std::string& proc_path) {
  std::string in_path = base::PathText(base::U8Path(c.inboxDir()) / base::U8Path(name));
  auto first = statFile(in_path);
  if (!first) return std::nullopt;
  if (c.StableWait > base::Duration{}) {
    if (Sleep)
      Sleep(ctx, c.StableWait);
    else
      ctx.Sleep(c.StableWait);
  }
  if (ctx.Done()) return std::nullopt;
  auto second = statFile(in_path);
  if (!second || second->size != first->size || second->mod != first->mod) return std::nullopt;
  if (!platform::RenameNoReplace(in_path, proc_path)) return std::nullopt;
  return second->size;
}

// Reads and checks the message: JSON still being written goes back to wait, a file
// with no valid recipient or nothing to send fails.
std::optional<Service::Outcome> Service::readMessage(const base::Context& ctx, FileJob& job,
                                                     const std::string& proc_path) {
  const std::string& name = job.name;
  const Config& c = job.c;
  auto raw = readMessageFile(proc_path);
  if (!raw) {
    // Whoever can write to inbox names what lies there: a link, pipe or device is
    // never read (a pipe would hold the pass for good), and neither is more than a
    // message file may hold.
    if (raw.error().Is(platform::ErrNotRegularFile)) {
      return fail(ctx, name, "", "The file could not be read: it is not a plain file (a link, pipe or device)", c,
                  nullptr, supportlog::E01);
    }
    if (raw.error().Is(platform::ErrFileTooLarge)) {
      return fail(ctx, name, "", std::string("The file could not be read: ") + kTooLargeText, c, nullptr,
                  supportlog::E01);
    }
    back(name, c, "it could not be read");
    return Outcome::None;
  }
  job.raw = std::move(*raw);
  auto parsed = Parse(job.raw);
  if (!parsed) {
    const std::string& text = parsed.error().What();
    if (text.starts_with("not valid JSON") && tries_[name] + 1 < kMaxTries) {
      tries_[name]++;
      back(name, c, "it was not complete JSON yet");
      return Outcome::Waiting;
    }
    return fail(ctx, name, "", "The file could not be read: " + text, c, nullptr, supportlog::E01);
  }
  tries_.erase(name);
  job.m = std::move(*parsed);
  const DropMessage& m = job.m;
  if (!waiting_.count(name)) traceRead(job.ref, m);
  auto recips = normalize::Recipients(m.Recipients, c.ISD);
  if (!recips.invalid.empty()) {
    std::string list;
    for (size_t i = 0; i < recips.invalid.size(); i++) list += (i ? ", " : "") + recips.invalid[i];
    return fail(ctx, name, "", "Invalid contact number: " + list, c, &m, supportlog::E02);
  }
  if (recips.valid.empty()) return fail(ctx, name, "", "No contact number to send to", c, &m, supportlog::E02);
  if (m.Text.empty() && m.Attachments.empty()) {
    return fail(ctx, name, "", "Nothing to send: the file has no message text and no attachment", c, &m,
                supportlog::E05);
  }
  job.recipients = std::move(recips.valid);
  return std::nullopt;
}

// The sending number: the one the file names, else the only one set up.
std::optional<Service::Outcome> Service::chooseSender(const base::Context& ctx, FileJob& job) {
  const DropMessage& m = job.m;
  const Config& c = job.c;
  std::string failure;
  if (!m.Sender.empty()) {
    auto phone = normalize::Phone(m.Sender, c.ISD);
    if (!phone) {
      failure = "The sender number " + m.Sender + " is not a valid WhatsApp number";
    } else {
      job.sender_text = *phone;
      auto p = Store->FindProfileByPhone(ctx, *phone);
      if (p) {
        job.profile = *p;
      } else if (p.error().Is(store::ErrNotFound)) {
        failure = "No WhatsApp number " + *phone +
                  " is set up in Velqor. Link it in the Velqor dashboard on the server PC first, then send again.";
      } else {
        failure = "Internal error while looking up the sender number";
      }
    }
  } else {
    auto p = Store->OnlyProfile(ctx);
    if (p) {
      job.profile = *p;
      job.sender_text = p->WAPhone;
    } else if (p.error().Is(store::ErrNoProfile)) {
      failure = "No WhatsApp number is set up yet. Open the Velqor dashboard and link one.";
    } else if (p.error().Is(store::ErrSeveralProfiles)) {
      failure =
          "The file names no sender number and more than one WhatsApp number is set up. Put the sending number in "
          "the file (Tally add-on: Configure Velqor).";
    } else {
      failure = "Internal error while choosing the sender number";
    }
  }
  if (failure.empty()) return std::nullopt;
  // A lookup cut short by a stop is not the file's fault.
  if (ctx.Done()) return stopped(job.name);
  return fail(ctx, job.name, job.sender_text, failure, c, &m, supportlog::E06);
}

// Attachments: every one must be in inbox; the first missing one is waited for.
std::optional<Service::Outcome> Service::locateAttachments(const base::Context& ctx, FileJob& job) {
  const std::string& name = job.name;
  const Config& c = job.c;
  const base::Time t = job.t;
  for (auto& a : job.m.Attachments) {
    auto res = c.Resolve(a);
    if (!res) {
      if (res.error().Is(ErrAttachmentNotFound)) {
        waitingFor_[name] = base::BaseName(a);
        if (!waiting_.count(name)) {
          waiting_[name] = t;
          if (Trace) {
            Trace->Info("WAITING", job.ref, "{}: attachment {} is not in inbox yet; waiting up to {}", name,
                        base::BaseName(a), base::FormatDuration(c.AttachWait));
          }
        }
        if (t - waiting_[name] < c.AttachWait) {
          back(name, c, "an attachment is not in inbox yet");
          return Outcome::Waiting;
        }
        waiting_.erase(name);
        waitingFor_.erase(name);
        return fail(ctx, name, job.sender_text, "Attachment not found: " + base::BaseName(a), c, &job.m,
                    supportlog::E03);
      }
      return fail(ctx, name, job.sender_text, upperFirst(res.error().What()) + ": " + base::BaseName(a), c, &job.m,
                  supportlog::E04);
    }
    if (auto fi = statFile(*res); fi && Trace) {
      // The path as this system writes it, so that it reads like the folder the user opens.
      Trace->Info("ATTACH", job.ref, "{} -> inbox{}{} ({} KB)", a, static_cast<char>(fs::path::preferred_separator),
                  base::BaseName(*res), (fi->size + 1023) / 1024);
    }
    job.located.push_back(*res);
  }
  waiting_.erase(name);
  waitingFor_.erase(name);
  return std::nullopt;
}

// Copies in done, one per distinct file; the queue rows point at the copies.
std::optional<Service::Outcome> Service::copyAttachments(FileJob& job) {
  std::map<std::string, std::string> copy_of;
  for (auto& p : job.located) {
    if (copy_of.count(p)) continue;
    auto tk = copyInto(p, job.c.folder("done"), job.t, job.c.MaxFileBytes);
    if (!tk) {
      Log.Error("drop folder: cannot move the attachment", {{"error", tk.error().What()}, {"file", job.name}});
      if (Trace) {
        Trace->Problem(supportlog::E11, "ERROR", job.ref, "{}: the attachment cannot be copied to done: {}", job.name,
                       tk.error().What());
      }
      backAfter(job.name, job.c, tk.error(), "an attachment could not be copied", ErrDropDiskFull);
      return Outcome::None;
    }
    copy_of[p] = tk->dst;
    job.copies.push_back(*tk);
  }
  for (auto& p : job.located) job.files.push_back(copy_of[p]);
  if (job.files.empty()) job.files.push_back("");
  return std::nullopt;
}

// Queue rows: recipients × attachments, the caption on the first attachment; then
// the file goes to done with what became of it.
Service::Outcome Service::queueRows(const base::Context& ctx, FileJob& job) {
  const std::string& name = job.name;
  const Config& c = job.c;
  const DropMessage& m = job.m;
  const std::string& r = job.ref;
  const base::Time t = job.t;
  std::string kind = voucherKind(m.VoucherType);
  std::string key = m.Key.empty() ? base::Sha256Hex(name + "\n" + job.raw) : m.Key;
  const std::vector<std::string>& files = job.files;
  int queued = 0, already = 0;
  // Existing rows that were never sent: a duplicate of one must not read as sent.
  std::string unsent_text;
  auto queueFailed = [&](const base::Error& err) REQUIRES(mu_) {
    // Rows queued before the stop are found again as existing ones at the next start.
    if (ctx.Done()) return stopped(name);
    Log.Error("drop folder: cannot queue message", {{"error", err.What()}, {"file", name}});
    if (Trace) Trace->Problem(supportlog::E11, "ERROR", r, "{}: the message cannot be queued: {}", name, err.What());
    backAfter(name, c, err, "the message could not be queued", base::ErrDiskFull);
    return Outcome::None;
  };
  for (auto& to : job.recipients) {
    for (size_t pos = 0; pos < files.size(); pos++) {
      store::NewItem it;
      it.ProfileID = job.profile.ID;
      it.CompanyGUID = m.CompanyGUID;
      it.VoucherType = kind;
      it.VoucherGUID = m.VoucherID;
      it.Recipient = to;
      it.IdemKey = idemKey(m.CompanyGUID, kind, key, to, static_cast<int>(pos));
      it.FilePath = files[pos];
      it.CaptionRaw = pos == 0 ? m.Text : "";
      it.Source = store::SourceDrop;
      it.SourceRef = name;
      it.Auto = !m.Force;
      auto e = Store->Enqueue(ctx, t, it);
      if (!e) return queueFailed(e.error());
      if (!e->existed) {
        if (Trace) Trace->Bind(e->item.ID, r);
        queued++;
        continue;
      }
      store::Item existing = e->item;
      if (m.Force && store::Terminal(existing.Status)) {
        store::NewItem again = it;
        again.ResendOf = existing.ID;
        again.IdemKey = it.IdemKey + "|resend|" + base36(t.time_since_epoch().count());
        // The same forced resend as the API's, decided from every row of the key:
        // a held row is replaced, never sent beside its resend once the number
        // links again, and a row still on its way is the one message.
        auto e2 = Store->EnqueueResend(ctx, t, again);
        // A resend that cannot be stored is a queue failure: the file comes back
        // and is tried again, rather than being reported as already sent.
        if (!e2) return queueFailed(e2.error());
        if (!e2->existed) {
          if (Trace) Trace->Bind(e2->item.ID, r);
          queued++;
          continue;
        }
        existing = std::move(e2->item);
      }
      already++;
      if (unsent_text.empty()) unsent_text = store::EarlierState(existing.Status, existing.LastError);
    }
  }
  if (ctx.Done()) return stopped(name);
  Result res;
  res.sender = job.sender_text;
  res.profile_id = job.profile.ID;
  Outcome out;
  if (queued > 0) {
    res.text = std::to_string(queued) + " message(s) queued";
    if (already > 0) res.text += ", " + std::to_string(already) + " already sent earlier";
    res.status = "queued";
    out = Outcome::Queued;
  } else {
    res.text = (unsent_text.empty() ? std::string("Already sent earlier") : unsent_text) + "; nothing new was queued";
    res.status = "duplicate";
    out = Outcome::Duplicate;
  }
  res.items = queued;
  finish(ctx, name, c, "done", &m, res);
  release(c, job.copies);
  if (Trace) {
    Trace->Info(out == Outcome::Queued ? "QUEUED" : "DUPLICATE", r, "{}: {} | moved to done", name, res.text);
  }
  refs_.erase(name);
  return out;
}

// The service is stopping in the middle of a file: it stays in processing, and
// Recover returns it to inbox at the next start.
Service::Outcome Service::stopped(const std::string& name) {
  Log.Info("drop folder: stopped in the middle of a file; it is picked up again at the next start", {{"file", name}});
  return Outcome::None;
}

Service::Outcome Service::fail(const base::Context& ctx, const std::string& name, const std::string& sender,
                               const std::string& reason, const Config& c, const DropMessage* m,
                               const supportlog::Code& code) {
  Log.Warn("drop folder: file rejected", {{"file", name}, {"reason", reason}});
  std::string r = ref(name, 0);
  if (Trace) Trace->Problem(code, "REJECTED", r, "{}: {} | moved to failed", name, supportlog::Scrub(reason));
  refs_.erase(name);
  waiting_.erase(name);
  waitingFor_.erase(name);
  // A later file of the same name starts with a clean count.
  tries_.erase(name);
  base::Time t = now();
  std::vector<Taken> copies;
  std::set<std::string> seen;
  if (m) {
    for (auto& a : m->Attachments) {
      auto p = c.locate(a);
      if (!p || !seen.insert(*p).second) continue;
      if (auto tk = copyInto(*p, c.folder("failed"), t)) copies.push_back(*tk);
    }
  }
  Result res;
  res.sender = sender;
  res.status = "failed";
  res.text = reason;
  res.error_text = reason;
  finish(ctx, name, c, "failed", m, res);
  release(c, copies);
  return Outcome::Failed;
}

void Service::finish(const base::Context& ctx, const std::string& name, const Config& c, const std::string& folder,
                     const DropMessage* m, const Result& res) {
  base::Time t = now();
  nlohmann::ordered_json j;
  j["file"] = name;
  j["items"] = res.items;
  j["message"] = res.text;
  j["sender"] = res.sender;
  j["status"] = res.status;
  j["time"] = base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
  const std::string result_path =
      base::PathText(base::U8Path(c.folder("results")) / base::U8Path(name + ".result.json"));
  if (auto st = base::WriteFileAtomic(result_path, base::MarshalJSON(j)); !st) {
    Log.Warn("drop folder: cannot write a file", {{"error", st.error().What()}});
  }
  // The result is written before the file leaves processing: a crash in between
  // leaves the file in processing, which the next start passes again (finding its
  // rows) and writes the result anew. The other way round, a file would sit in done
  // or failed with no result for good.
  std::string src = base::PathText(base::U8Path(c.folder("processing")) / base::U8Path(name));
  std::string final_path = moveUnique(src, c.folder(folder), name, t);
  if (!final_path.empty() && !res.error_text.empty()) {
    if (auto st = base::WriteFileAtomic(final_path + ".error.txt", res.error_text + "\r\n"); !st) {
      Log.Warn("drop folder: cannot write a file", {{"error", st.error().What()}});
    }
  }
  store::DropFile df;
  df.Name = name;
  df.Status = res.status;
  df.Message = res.text;
  df.Sender = res.sender;
  if (m) df.Company = m->CompanyName.empty() ? m->CompanyGUID : m->CompanyName;
  df.ProfileID = res.profile_id;
  df.Items = res.items;
  // The file has already moved: its record must follow even when a stop has begun,
  // or a file in done or failed would have no row. The write is short and local.
  (void)ctx;
  if (auto r = Store->AddDropFile(base::Context::Background(), t, df); !r) {
    Log.Error("drop folder: cannot log file", {{"error", r.error().What()}});
  }
}

}  // namespace velqor::drop
