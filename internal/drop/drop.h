// The drop folder: TallyPrime's add-on writes message files (see message.h) and
// their attachments into the folder's inbox; the drop service picks them up every
// Interval, queues one message per recipient and attachment, moves each file to done
// or failed and answers with a result file the add-on reads. It also publishes the
// sending numbers in the status folder, sweeps old files once a day and writes the
// drop folder's lines of the support trace log.
//
// Folders under Config::Dir: inbox, processing, done, failed, results, status.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "internal/drop/message.h"

namespace velqor::store {
class DB;
}  // namespace velqor::store
namespace velqor::supportlog {
class Log;
struct Code;
}  // namespace velqor::supportlog

namespace velqor::drop {

using namespace std::chrono_literals;

// The default attachment types, in this order.
extern const std::vector<std::string> kDefaultTypes;  // pdf jpg jpeg png xlsx xls docx csv txt
inline constexpr base::Duration kMinInterval = 5s, kMaxInterval = 600s;

// The attachment refusals of Config::Resolve.
extern const base::Error ErrAttachmentNotFound;        // "attachment not found"
extern const base::Error ErrAttachmentTooLarge;        // "attachment is too large to send on WhatsApp"
extern const base::Error ErrAttachmentTypeNotAllowed;  // "attachment type is not allowed"
// The advice when a copy into the drop folder's done or failed folder finds its disk
// full; a full disk under app.db is base::ErrDiskFull's (the data folder's).
extern const base::Error ErrDropDiskFull;  // "the disk holding the drop folder is full: free space on it"

// The effective drop-folder settings; Load fills zero fields with the defaults noted.
struct Config {
  bool Enabled = false;
  std::string Dir;                 // a full local path or \\SERVER\Share[\Folder]
  std::string ShareName;           // empty: the last element of Dir
  base::Duration Interval{};       // 30 s; 5 s .. 600 s
  int DoneDays = 0;                // 10
  int FailedDays = 0;              // 30
  std::vector<std::string> Types;  // kDefaultTypes
  int64_t MaxFileBytes = 0;        // 100 MiB; <= 0 after Load never happens, but means no limit
  std::string ISD;                 // "91"
  base::Duration AttachWait{};     // 120 s
  base::Duration StableWait{};     // 300 ms

  // Nothing, or a sentence for the operator.
  base::Error Validate() const;
  // ShareName, or the last element of Dir.
  std::string shareName() const;
  // Dir joined with "inbox" (and the other folders).
  std::string inboxDir() const;
  std::string folder(std::string_view name) const;

  // Attachment look-up: the paths to try for an attachment as the add-on wrote it.
  std::vector<std::string> candidates(std::string_view name) const;
  // The first candidate that is a regular file inside inbox (links resolved).
  std::optional<std::string> locate(std::string_view name) const;
  // locate plus the size and type checks; one of the three Err values above.
  base::Result<std::string> Resolve(std::string_view name) const;
  bool typeAllowed(std::string_view path) const;
  // Lower-cased file names that message files still in inbox name.
  std::set<std::string> namedByWaiting() const;
};

// Effective settings: defaults, then the stored settings keys. Never fails.
Config Load(const base::Context& ctx, store::DB& db, Config defaults);
// Validates and stores the drop settings keys.
base::Status Save(const base::Context& ctx, store::DB& db, const Config& config);

// The stored network account of a shared drop folder.
struct ShareLogin {
  std::string User;
  std::string Password;
  bool Found = false;  // a stored password was found and could be unprotected
};
ShareLogin LoadShareLogin(const base::Context& ctx, store::DB& db);
base::Status SaveShareLogin(const base::Context& ctx, store::DB& db, std::string_view user, std::string_view password,
                            bool clear);

// The drive-type query behind serviceCanUse ("X:\" in, a GetDriveTypeW value out);
// tests replace it to play mapped and missing drives.
extern std::function<uint32_t(const std::string& root)> driveType;
bool serviceCanUse(std::string_view path);
// \\SERVER\Share of a network path, or nullopt when it does not look like one.
std::optional<std::string> shareRoot(std::string_view path);
// The operator's sentence for a Windows sign-in result code.
base::Error explainConnect(uint32_t code, std::string_view root);
// \\HOSTNAME\share, or "" when either part is missing or the system has no network
// folders.
std::string uncPath(std::string_view share);
// Message files (".json", any case) directly in dir; 0 when it cannot be listed.
int countFiles(const std::string& dir);

// The last pass.
struct ScanInfo {
  base::Time At;
  base::Duration Took{};
  std::string Err;
  int Files = 0;
  bool Disabled = false;
};

// The drop folder's state for the API. ToJSON gives the record with its keys in
// field order.
struct Status {
  bool Enabled = false;
  std::string Dir;
  std::string ShareName;
  std::string UNC;
  bool Remote = false;
  std::string ShareUser;
  bool SharePass = false;
  int64_t IntervalS = 0;
  int DoneDays = 0;
  int FailedDays = 0;
  std::vector<std::string> Types;
  bool DirOK = false;
  std::map<std::string, int> Folders;
  base::Time LastScan;  // zero: null
  std::string LastError;
  int Waiting = 0;
  // The newest drop-file records with their queue rows' statuses.
  struct RecentFile {
    std::string Name, Status, Message, Sender, Company, Warning;
    int64_t Items = 0;
    base::Time At;
    std::optional<std::map<std::string, int64_t>> Live;  // nullopt: null
  };
  std::vector<RecentFile> Recent;
  // The message files left in inbox for a later pass: what each waits for and until
  // when, so that a file that seems stuck says why.
  struct PendingFile {
    std::string Name, Reason;
    base::Time Until;
  };
  std::vector<PendingFile> Pending;
};
nlohmann::ordered_json ToJSON(const Status& s);

// The counts of one scan.
struct ScanCounts {
  int Queued = 0, Duplicate = 0, Failed = 0, Waiting = 0;
  bool operator==(const ScanCounts&) const = default;
};

// One file copied out of inbox.
struct Taken {
  std::string src, dst;
  int64_t size = 0;
  base::Time mod;
};

// The drop service. Build it with New, set Trace (and the hooks a test needs), then
// start Run on a task of its own; the API calls Scan, Status and Prepare.
// Asks whether a folder can be reached, waiting at most a limit. A check on a
// share whose server hangs may not return for long; at most one check runs at a
// time, on a thread the probe owns and joins when it goes. While one still hangs,
// asking again waits for it within the limit and counts the folder unreachable,
// so hanging checks never pile up.
class FolderProbe {
 public:
  // check: the folder test; unset: is the path a directory.
  explicit FolderProbe(std::function<bool(const std::string& path)> check = {});
  FolderProbe(const FolderProbe&) = delete;
  FolderProbe& operator=(const FolderProbe&) = delete;
  ~FolderProbe() = default;  // joins a check still running

  bool Reachable(const std::string& path, base::Duration limit);

 private:
  std::function<bool(const std::string&)> check_;
  base::Mutex mu_;
  std::condition_variable cv_;
  uint64_t started_ GUARDED_BY(mu_) = 0, finished_ GUARDED_BY(mu_) = 0;
  bool answer_ GUARDED_BY(mu_) = false;
  std::jthread worker_;  // last: joined before the state above goes
};

class Service {
 public:
  Service(std::shared_ptr<store::DB> store, Config defaults, base::Logger log);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::shared_ptr<store::DB> Store;
  Config Defaults;
  base::Logger Log;
  std::shared_ptr<supportlog::Log> Trace;  // may be null
  // The clock; unset: the system clock.
  std::function<base::Time()> Now;
  // The share sign-in (root, user, password); unset: connectShare.
  std::function<base::Error(const std::string& root, const std::string& user, const std::string& password)> Connect;
  // The folder probe (path, limit); unset: reachable. Tests play a file server with it.
  std::function<bool(const std::string& path, base::Duration limit)> Probe;
  // The stable wait's sleep; unset: ctx.Sleep. Tests change a file in the middle.
  std::function<void(const base::Context& ctx, base::Duration d)> Sleep;

  // Loads the settings, works the folder while enabled and waits Interval, until ctx
  // ends; returns no error then.
  base::Status Run(const base::Context& ctx);
  // Returns files left in processing to inbox.
  base::Status Recover(const Config& config);
  // One pass under the service's lock.
  ScanCounts Scan(const base::Context& ctx);
  // Makes a network drop folder reachable, signing in when needed (always with
  // force); a local folder always succeeds. The error's text is for people.
  base::Error EnsureShare(const base::Context& ctx, bool force);
  // Signs in (forced) and creates the folders.
  base::Error Prepare(const base::Context& ctx);
  // The state for the API; never fails.
  drop::Status Status(const base::Context& ctx);

  // ---- parts of a pass, exposed for tests
  enum class Outcome { None, Queued, Duplicate, Failed, Waiting };
  // Takes the pass's lock, as Scan does.
  Outcome processFile(const base::Context& ctx, const std::string& name, const Config& config) EXCLUDES(mu_);
  std::vector<std::string> listInbox(const Config& config) const;
  void writeStatus(const base::Context& ctx, const Config& config) REQUIRES(mu_);
  void sweep(const base::Context& ctx, const Config& config);
  ScanInfo last() const;

 private:
  struct Result {
    std::string sender, profile_id, status, text, error_text;
    int64_t items = 0;
  };
  base::Time now() const;
  Outcome processFileLocked(const base::Context& ctx, const std::string& name, const Config& config) REQUIRES(mu_);
  // The steps of processFile, in order; a step that ends the file's pass returns
  // its outcome.
  struct FileJob;
  std::optional<int64_t> takeIntoProcessing(const base::Context& ctx, const std::string& name, const Config& config,
                                            const std::string& proc_path);
  std::optional<Outcome> readMessage(const base::Context& ctx, FileJob& job, const std::string& proc_path)
      REQUIRES(mu_);
  std::optional<Outcome> chooseSender(const base::Context& ctx, FileJob& job) REQUIRES(mu_);
  std::optional<Outcome> locateAttachments(const base::Context& ctx, FileJob& job) REQUIRES(mu_);
  std::optional<Outcome> copyAttachments(FileJob& job) REQUIRES(mu_);
  Outcome queueRows(const base::Context& ctx, FileJob& job) REQUIRES(mu_);
  Outcome fail(const base::Context& ctx, const std::string& name, const std::string& sender, const std::string& reason,
               const Config& config, const DropMessage* msg, const supportlog::Code& code) REQUIRES(mu_);
  void finish(const base::Context& ctx, const std::string& name, const Config& config, const std::string& folder,
              const DropMessage* msg, const Result& r);
  void back(const std::string& name, const Config& config, const std::string& why);
  // back for a step that failed with err; why says what failed unless the disk is full.
  // full_advice: what a full disk means where this step wrote (the data folder's disk
  // for app.db, the drop folder's for the copies).
  void backAfter(const std::string& name, const Config& config, const base::Error& err, const char* why,
                 const base::Error& full_advice) REQUIRES(mu_);
  Outcome stopped(const std::string& name);
  void release(const Config& config, const std::vector<Taken>& list);
  bool probe(const std::string& path, base::Duration limit) const;
  std::string ref(const std::string& name, int64_t size) REQUIRES(mu_);
  void traceRead(const std::string& ref, const DropMessage& m);
  void traceFolder(const std::string& err, const Config& config) REQUIRES(mu_);
  void traceIgnored(const Config& config) REQUIRES(mu_);
  base::Error connect(const std::string& root, const std::string& user, const std::string& password) const;

  // Held for a whole scan, and by the readers of what the last one found.
  mutable base::Mutex mu_;
  std::map<std::string, int> tries_ GUARDED_BY(mu_);
  std::map<std::string, base::Time> waiting_ GUARDED_BY(mu_);
  std::map<std::string, std::string> waitingFor_ GUARDED_BY(mu_);  // the attachment each waiting file misses
  ScanInfo last_ GUARDED_BY(mu_);
  // The advice for the full disk a file of this scan could not be copied or queued
  // on; empty when there was none.
  std::string diskFull_ GUARDED_BY(mu_);
  base::Time lastSwp_ GUARDED_BY(mu_);
  std::map<std::string, std::string> refs_ GUARDED_BY(mu_);
  std::set<std::string> ignored_ GUARDED_BY(mu_);
  // What the status files last written hold (the folder, the senders list as JSON,
  // senders.txt), so an unchanged list is not written again.
  std::string statusDir_ GUARDED_BY(mu_), statusSenders_ GUARDED_BY(mu_), statusTxt_ GUARDED_BY(mu_);
  std::string folderLog_ GUARDED_BY(mu_);
  bool folderLogSet_ GUARDED_BY(mu_) = false;
  mutable FolderProbe folderProbe_;  // last: a running check is joined first
};

std::shared_ptr<Service> New(std::shared_ptr<store::DB> store, Config defaults, base::Logger log);

// Plain helpers of the folder handling.
base::Error ensureDirs(const std::string& dir);
// The copy never overwrites: a clash goes into a subfolder named after the time.
// Only a plain file is copied; limit > 0: a source of more bytes fails.
base::Result<Taken> copyInto(const std::string& source, const std::string& folder, base::Time t, int64_t limit = 0);
// The final path, or "" when the rename failed.
std::string moveUnique(const std::string& source, const std::string& folder, const std::string& name, base::Time t);
bool under(const std::string& path, const std::string& root);
// lower-case hex SHA-256 of "drop|guid|kind|key|recipient|pos".
std::string idemKey(std::string_view guid, std::string_view kind, std::string_view key, std::string_view recipient,
                    int pos);
// The stamp of copyInto and moveUnique: yyyymmdd-hhmmss.mmm, local time.
std::string stamp(base::Time t);

}  // namespace velqor::drop
