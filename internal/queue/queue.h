// The queue worker: one task per WhatsApp number takes that number's rows in turn,
// paced by the safety service, and sends them through the number's transport.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "internal/platform/file.h"
#include "internal/safety/safety.h"
#include "internal/store/store.h"
#include "internal/wa/wa.h"

namespace velqor::queue {

// Logs a failure that repeats at every poll once, then at most once per interval
// with the count of repeats, and says when it has cleared: a full disk must not
// fill the console and the log twice a second.
class RepeatLimiter {
 public:
  // Whether to log err now, and how many times it repeated since it was last logged.
  bool Allow(const std::string& err, base::Time now, base::Duration every, int64_t& repeats);
  // Whether a failure was being held back; forgets it.
  bool Clear();

 private:
  std::string last_;
  base::Time logged_;
  int64_t repeats_ = 0;
};

// How the worker paces, retries and finds files; fixed once the worker is built.
struct Options {
  std::function<base::Time()> Now = [] { return base::Now(); };
  // The waits before the attempts after a failure that may clear; the last one
  // repeats.
  std::vector<base::Duration> Backoff = {std::chrono::seconds(30), std::chrono::minutes(2), std::chrono::minutes(10),
                                         std::chrono::hours(1)};
  int MaxAttempts = 5;
  // The wait before a worker or the listing of numbers tries again after an error.
  base::Duration Poll = std::chrono::milliseconds(500);
  // Workers and the listing sleep until app.db changes or a row or safety limit
  // falls due; at the latest after this long they look again all the same.
  base::Duration MaxIdle = std::chrono::minutes(1);
  // The shortest sleep, so a time just reached does not make a worker spin.
  base::Duration MinWait = std::chrono::milliseconds(5);
  // The safety limits that pace each number; unset: none.
  std::shared_ptr<safety::Service> Safety;
  // The largest attachment sent; a file that has grown past it since it was queued
  // fails for good. 0 or less: no limit here.
  int64_t MaxFileBytes = wa::MaxDocumentBytes;
  // The folders an attachment may lie in, asked at every send (the drop folder may
  // move while the service runs). The file is opened below one of them without
  // following any link on the way, and that open file is what is sent; a file
  // outside them, or reached through a link, fails as not found. Unset: the file is
  // read where its path points.
  std::function<std::vector<std::string>()> Folders;
  // When set, each of Folders must still be the folder first found at its path (one
  // swapped for a link elsewhere since then is not sent from).
  std::shared_ptr<platform::PinnedFolders> Pinned;
  // Opens an attachment below one of Folders (platform::File::OpenBeneath unless
  // tests put another in its place).
  std::function<base::Result<platform::File>(const std::filesystem::path& folder, const std::filesystem::path& path,
                                             std::optional<platform::FolderID> pinned)>
      OpenBeneath =
          [](const std::filesystem::path& folder, const std::filesystem::path& path,
             std::optional<platform::FolderID> pinned) { return platform::File::OpenBeneath(folder, path, pinned); };
  // The same failure of the loop is logged once, then again at most this often,
  // with the number of times it happened in between.
  base::Duration RepeatLog = std::chrono::minutes(1);
};

class Service {
 public:
  Service(std::shared_ptr<store::DB> db, std::shared_ptr<wa::Provider> provider, base::Logger log, Options opts = {});
  ~Service();

  // Returns interrupted rows to the queue, then keeps one worker per number until the
  // context ends; joins every worker before returning.
  base::Status Run(const base::Context& ctx);
  // Handles at most one row of the number; true asks to look again at once.
  base::Result<bool> ProcessOne(const base::Context& ctx, const std::string& profile_id);

 private:
  std::shared_ptr<store::DB> store_;
  std::shared_ptr<wa::Provider> provider_;
  base::Logger log_;
  const Options o_;

  void worker(const base::Context& ctx, const std::string& profile_id);
  // wake: with no row handled, when to look again without being woken (zero: only
  // when app.db changes).
  base::Result<bool> processOneWithWake(const base::Context& ctx, const std::string& profile_id, base::Time& wake);
  // The attachment at path opened below one of Folders, with its size (see send).
  // short_of_files: it could not be opened because the process had no descriptor
  // left, so whether it is there is not known.
  std::optional<std::pair<platform::File, uintmax_t>> openBelowFolders(const std::string& path, std::string& replaced,
                                                                       base::Error& short_of_files) const;
  // unsent: the message id this attempt's claim gave the row, taken off again when
  // the attempt ends before anything was sent.
  void send(const base::Context& ctx, const store::Item& item, const base::Result<std::shared_ptr<wa::Transport>>& tr,
            const std::string& unsent);
  void classify(const base::Context& ctx, const store::Item& item, const base::Error& err,
                const std::string& unsent = "");
  void countFailure(const base::Context& ctx, const store::Item& item, const base::Error& err);
  void remember(const base::Context& ctx, const std::string& number);

  // Counts the changes that may concern the workers; they sleep on it. A change of
  // one number's rows or state counts for its worker alone, so a busy number does
  // not keep waking the others (and the listing of numbers) at every send.
  struct WakeState {
    base::Mutex mu;
    std::condition_variable cv;
    uint64_t changes GUARDED_BY(mu) = 0;                 // changes that may concern every number
    std::map<std::string, uint64_t> own GUARDED_BY(mu);  // changes of one number, by its id
  };
  struct Seen {
    uint64_t all = 0, own = 0;
  };
  // The counts as they are now; profile_id empty: the common count alone.
  Seen changes(const std::string& profile_id = {}) const;
  // Sleeps up to d, until a change after seen (of the number, when one is given) or
  // the end of ctx; false once ctx ended.
  bool sleep(const base::Context& ctx, Seen seen, base::Duration d, const std::string& profile_id = {});
  std::shared_ptr<WakeState> wake_ = std::make_shared<WakeState>();

  // A number's next row, claimed (with its message id) in the commit that recorded
  // the number's last send: a burst then costs one commit per message on this side
  // of the send instead of two. given: the id that claim gave the row.
  struct ClaimedAhead {
    store::Item item;
    std::string given;
  };
  // Inside the outcome's transaction: decides and claims the number's next row in a
  // savepoint of its own, undone when anything in it fails.
  std::optional<ClaimedAhead> claimAhead(const base::Context& ctx, const store::Item& sent,
                                         const std::shared_ptr<wa::Transport>& tr);

  // Taken before the wake counts' lock when a new worker's count is set up.
  base::Mutex mu_ ACQUIRED_BEFORE(wake_->mu);
  std::map<std::string, ClaimedAhead> ahead_ GUARDED_BY(mu_);  // by number
  std::set<std::string> running_ GUARDED_BY(mu_);
  std::vector<std::jthread> workers_ GUARDED_BY(mu_);
};

std::unique_ptr<Service> New(std::shared_ptr<store::DB> db, std::shared_ptr<wa::Provider> provider, base::Logger log,
                             Options opts = {});

}  // namespace velqor::queue
