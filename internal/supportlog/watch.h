// Feeders of the support log: the queue-item hook (Follow) and the watcher
// task (Watch) that reports what happens to each WhatsApp number.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/store/store.h"
#include "internal/supportlog/supportlog.h"

namespace velqor::supportlog {

// The item handler to register with the store's OnItemEvent: one line per
// "sent", "retry", "failed", "blocked", "cancelled", "resend", "delivered" and
// "read", under the reference of the drop file the item came from. A null log
// gives a handler that does nothing.
store::DB::ItemHook Follow(const std::shared_ptr<Log>& log);

// The lookups of the watcher. profiles lists the numbers that are not
// archived; pending tells whether anything is queued, scheduled or blocked
// (false when unknown), asked once per pass; holding gives the reason the safety rules hold a number
// back ("" when nothing holds it or the view fails). pending and holding may
// be empty.
using ProfilesFunc = std::function<base::Result<std::vector<store::Profile>>(const base::Context&)>;
using PendingFunc = std::function<bool(const base::Context&)>;
using HoldingFunc = std::function<std::string(const base::Context&, const store::Profile&)>;

// One watcher's state; owned by the watcher task alone.
class Watcher {
 public:
  Watcher(std::shared_ptr<Log> log, ProfilesFunc profiles, PendingFunc pending, HoldingFunc holding);

  // One pass: prunes the log on a new local day, then writes a line for each
  // number that connected, was logged out, dropped, is suspected banned or is
  // newly held back.
  void look(const base::Context& ctx);

  // A pass at once, then one every interval until ctx ends.
  void Run(const base::Context& ctx, std::chrono::nanoseconds interval);

 private:
  std::shared_ptr<Log> log_;
  ProfilesFunc profiles_;
  PendingFunc pending_;
  HoldingFunc holding_;
  std::map<std::string, store::Profile> last_;
  std::map<std::string, std::string> reasons_;
  std::string day_;
};

// The watcher task: runs until ctx ends, a pass every 10 s. Reports no error: it
// always ends ok.
base::Status Watch(const base::Context& ctx, std::shared_ptr<Log> log, ProfilesFunc profiles, PendingFunc pending,
                   HoldingFunc holding);

}  // namespace velqor::supportlog
