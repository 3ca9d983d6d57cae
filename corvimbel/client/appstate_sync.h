// App-state sync: bringing the account's app-state collections (contact names, chat
// settings, the push name, a few secrets) up to date with the server, asking the own
// phone for keys the device lacks, and applying the phone's recovery snapshot. The
// client owns one and hands it what it needs of the client through Deps, so this part
// reaches no other state of the client's.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "corvimbel/binary/node.h"
#include "corvimbel/client/client.h"
#include "corvimbel/client/clock.h"
#include "corvimbel/client/options.h"
#include "corvimbel/log/log.h"
#include "corvimbel/store/device.h"

namespace corvimbel {

class AppStateSync {
 public:
  // What the sync needs of the client it belongs to.
  struct Deps {
    std::shared_ptr<store::Device> store;
    std::shared_ptr<Clock> clock;
    log::LoggerPtr log;
    // The client's options, read when used (the client fills in their hooks).
    const ClientOptions* opts = nullptr;
    // Ends when the client is destroyed.
    base::Context background;
    std::function<base::Result<binary::Node>(const base::Context&, IqRequest)> send_iq;
    // True when an event handler reported failure.
    std::function<bool(const Event&)> dispatch;
    // Runs a task that the client joins before it goes.
    std::function<void(std::function<void()>)> go;
    // The NCT salt mutations write through the client's token part; an empty salt is
    // ignored there.
    std::function<base::Status(const base::Context&, const std::string&)> store_nct_salt;
    std::function<base::Status(const base::Context&)> clear_nct_salt;
  };
  using PeerDataResult = WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage_PeerDataOperationResult;

  explicit AppStateSync(Deps deps);
  AppStateSync(const AppStateSync&) = delete;
  AppStateSync& operator=(const AppStateSync&) = delete;

  // Brings one collection up to date and dispatches its events (Client::FetchAppState).
  base::Status Fetch(const base::Context& ctx, const std::string& name, bool full_sync, bool only_if_not_synced)
      EXCLUDES(sync_lock_);
  // Applies the phone's recovery snapshot; false only when an event handler reported
  // failure.
  bool HandleRecovery(const base::Context& ctx, const std::string& stanza_id,
                      const std::vector<const PeerDataResult*>& results) EXCLUDES(sync_lock_);
  // Whether this device asked the phone for the key (raw id), for the key share's log.
  bool KeyRequested(const std::string& raw_key_id) const EXCLUDES(key_requests_lock_);

 private:
  friend struct AccountTestPeer;
  friend struct ProtoMsgTestPeer;

  // Fills evts with what the fetch applied (also when a later pass failed) and
  // sync_error with the failure to report; both are dispatched outside the lock.
  base::Status fetchLocked(const base::Context& ctx, const std::string& name, bool full_sync, bool only_if_not_synced,
                           std::vector<Event>& evts, std::optional<Event>& sync_error) REQUIRES(sync_lock_);
  base::Result<appstate::PatchList> fetchPatches(const base::Context& ctx, const std::string& name,
                                                 uint64_t from_version, bool snapshot);
  base::Result<appstate::HashState> applyPatches(const base::Context& ctx, const std::string& name,
                                                 const appstate::HashState& state, const appstate::PatchList& patches,
                                                 bool full_sync, std::vector<Event>* evts,
                                                 std::optional<Event>& sync_error) REQUIRES(sync_lock_);
  void requestMissingKeys(const base::Context& ctx, const appstate::PatchList& patches) EXCLUDES(key_requests_lock_);
  // True when the request was sent.
  bool requestKeys(const base::Context& ctx, const std::vector<std::string>& raw_key_ids);
  // appstate_events.cpp: what the device does with each decoded mutation.
  base::Status collectEvents(const base::Context& ctx, const std::string& name,
                             const std::vector<appstate::Mutation>& mutations, bool full_sync,
                             std::vector<Event>* events);
  std::optional<Event> applyMutation(const base::Context& ctx, const std::string& name,
                                     const appstate::Mutation& mutation, bool full_sync);
  void storeWASARootSecrets(const base::Context& ctx, const appstate::Mutation& mutation);

  Deps deps_;
  std::shared_ptr<appstate::Processor> proc_;
  // One fetch or recovery at a time: each rewrites a collection's stored state.
  base::Mutex sync_lock_;
  // The server's back-off per collection.
  base::Mutex backoff_lock_ ACQUIRED_AFTER(sync_lock_);
  std::map<std::string, base::Time> backoff_ GUARDED_BY(backoff_lock_);
  // When each missing key was last asked for (lowercase hex id).
  mutable base::Mutex key_requests_lock_;
  std::map<std::string, base::Time> key_requests_ GUARDED_BY(key_requests_lock_);
};

}  // namespace corvimbel
