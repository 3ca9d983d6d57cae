// App-state synchronisation: bringing one collection of the account's app state (contact
// names, chat settings, the push name, a few secrets) up to date with the server,
// asking the own phone for keys the device lacks, and applying the phone's recovery
// snapshot.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "base/encoding.h"
#include "corvimbel/appstate/appstate.h"
#include "corvimbel/client/appstate_sync.h"
#include "corvimbel/client/errors.h"
#include "corvimbel/events/events.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace corvimbel {

// Moves a collection from its stored version to the server's: a fetch asks for a snapshot or for
// the patches after a version, applies each part in its own store transaction, and asks again
// while the server announces more. Events are gathered under the lock that keeps fetches and
// recoveries apart and handed out after its release. A part that needs a key the device lacks ends
// the fetch and starts a background request for that key. A recovery takes the same route of
// transaction, then events, with a snapshot sent by the phone.
const base::Error ErrAppStateRateLimited("app state fetch is rate limited by the server");

namespace {

// Both the version and the hash must be blank: a snapshot is a starting point, so it may not be
// laid over a state that already carries either.
bool IsEmptyState(const appstate::HashState& s) {
  return s.Version == 0 && std::all_of(s.Hash.begin(), s.Hash.end(), [](uint8_t b) { return b == 0; });
}

// Raw key ids are binary, so the log gets them as hex: the three bytes 00 02 cd alone give
// "[0002cd]", two ids are parted by a space, and no ids give "[]".
std::string HexList(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); i++) {
    if (i) out += ' ';
    out += base::HexEncode(ids[i]);
  }
  return out + "]";
}

}  // namespace

base::Status Client::FetchAppState(const base::Context& ctx, const std::string& name, bool full_sync,
                                   bool only_if_not_synced) {
  return app_state_->Fetch(ctx, name, full_sync, only_if_not_synced);
}

// The processor is built from deps_ and not from the parameter, which has been moved from by then.
// This relies on deps_ being declared before proc_ in the class, since members are initialised in
// declaration order.
AppStateSync::AppStateSync(Deps deps)
    : deps_(std::move(deps)), proc_(appstate::Processor::NewProcessor(deps_.store, deps_.log->Sub("AppState"))) {}

base::Status AppStateSync::Fetch(const base::Context& ctx, const std::string& name, bool full_sync,
                                 bool only_if_not_synced) {
  std::vector<Event> evts;
  std::optional<Event> sync_error;
  base::Status st;
  {
    // The inner scope ends the lock before the dispatch loop. Widening it would make a handler
    // that fetches again wait for a lock its own caller holds.
    base::MutexLock sync_lock(sync_lock_);
    st = fetchLocked(ctx, name, full_sync, only_if_not_synced, evts, sync_error);
  }
  // Outside the app-state lock, so a handler may start another fetch. What earlier
  // passes applied is reported even when a later pass failed.
  for (const auto& e : evts) deps_.dispatch(e);
  // The failure goes out last, after the changes that were applied before it. Unlike in
  // HandleRecovery, a handler's own failure does not alter the result here.
  if (sync_error) deps_.dispatch(*sync_error);
  return st;
}

base::Status AppStateSync::fetchLocked(const base::Context& ctx, const std::string& name, bool full_sync,
                                       bool only_if_not_synced, std::vector<Event>& evts,
                                       std::optional<Event>& sync_error) {
  {
    // Checked before the reset below, so a full sync refused for back-off keeps its stored
    // version. A lapsed entry is not erased; it just stops matching, and at the exact end time the
    // fetch already goes through.
    base::MutexLock g(backoff_lock_);
    auto it = backoff_.find(name);
    if (it != backoff_.end() && deps_.clock->Now() < it->second) {
      return base::Fail(base::Error(fmt::format("{}: not fetching {} until {}", ErrAppStateRateLimited.What(), name,
                                                base::FormatRFC3339(it->second)),
                                    ErrAppStateRateLimited));
    }
  }
  auto app_state = deps_.store->AppState();
  // Dropping the version first makes the read below find 0, which leads to a snapshot request from
  // an empty state. It also means that a full sync is not cut short by only_if_not_synced.
  if (full_sync) {
    if (auto st = app_state->DeleteAppStateVersion(ctx, name); !st) {
      return base::Fail(base::Wrap(fmt::format("failed to reset app state {} version", name), st.error()));
    }
  }
  auto stored = app_state->GetAppStateVersion(ctx, name);
  if (!stored) return base::Fail(base::Wrap(fmt::format("failed to get app state {} version", name), stored.error()));
  // Version 0 stands for a collection never synchronised. There is nothing for patches to build
  // on, so even an incremental request becomes a full one.
  if (stored->Version == 0) {
    full_sync = true;
  } else if (only_if_not_synced) {
    return {};
  }
  // A full sync reports only its completion unless the application asked for more.
  bool collect = !full_sync || deps_.opts->EmitAppStateEventsOnFullSync;
  // A null list turns off the reporting alone: collectEvents is still called for the decoded
  // mutations, so the store gets its changes.
  std::vector<Event>* list = collect ? &evts : nullptr;

  appstate::HashState state{stored->Version, stored->Hash};
  bool want_snapshot = full_sync;
  // The limit counts requests. With a limit of 3, passes 0, 1 and 2 fetch and apply, and a fourth
  // that is still needed ends in the error, with the stored version where pass 2 left it.
  for (int pass = 0;; pass++) {
    if (pass >= deps_.opts->MaxAppStatePasses) {
      return base::Fail(
          fmt::format("gave up syncing app state {} after {} passes at version {}", name, pass, state.Version));
    }
    auto patches = fetchPatches(ctx, name, state.Version, want_snapshot);
    if (!patches) {
      // A rate limit is known by code 429 together with an error node, which carries the wait in
      // seconds. A missing or zero value leaves backoff_ alone, so the next fetch is free to ask
      // at once.
      if (const IQError* iq = AsIQError(patches.error()); iq && iq->Code == 429 && iq->ErrorNode) {
        auto ag = iq->ErrorNode->AttrGetter();
        int64_t backoff = ag.OptionalInt("backoff");
        if (backoff > 0) {
          base::MutexLock g(backoff_lock_);
          backoff_[name] = deps_.clock->Now() + std::chrono::seconds(backoff);
        }
      }
      // A fetch that the caller cancelled, or that the client's end cut off, raises no event. Nor
      // does a failed incremental request, which is told to the caller through the status alone.
      if (full_sync && !ctx.Done() && !deps_.background.Done()) {
        sync_error = events::AppStateSyncError{name, patches.error(), true};
      }
      return base::Fail(base::Wrap(fmt::format("failed to fetch app state {} patches", name), patches.error()));
    }
    if (patches->Snapshot && !want_snapshot) {
      return base::Fail(fmt::format("server unexpectedly returned snapshot for {} without asking", name));
    }
    // Guards the decoding base: a snapshot is accepted only on top of an empty state, so a stored
    // version or hash left behind stops here instead of being mixed with it.
    if (patches->Snapshot && !IsEmptyState(state)) {
      return base::Fail(
          fmt::format("unexpected non-empty input state (v{}) for {} when applying snapshot", state.Version, name));
    }
    bool more = patches->HasMorePatches;
    // Kept for the progress check after the pass, because state is overwritten by the result.
    uint64_t before = state.Version;
    auto next = applyPatches(ctx, name, state, *patches, full_sync, list, sync_error);
    if (!next) return base::Fail(next.error());
    state = *next;
    // Only the first pass may bring a snapshot. Later ones name the version reached: after a
    // snapshot at 2 with patches 3 and 4, the next request says version 4.
    want_snapshot = false;
    if (!more) break;
    // A server that keeps announcing patches without handing any out would keep us
    // here for ever.
    if (state.Version <= before) {
      return base::Fail(fmt::format("server announced more patches for app state {} but version {} did not advance",
                                    name, state.Version));
    }
  }
  if (full_sync) {
    deps_.log->Debugf("Full sync of app state {} completed. Current version: {}", name, state.Version);
    // Pushed to evts directly and not through list, so the completion is reported even when the
    // single changes are not. It follows them when they are.
    evts.push_back(events::AppStateSyncComplete{name, state.Version, false});
  } else {
    deps_.log->Debugf("Synced app state {} from version {} to {}", name, stored->Version, state.Version);
  }
  return {};
}

base::Result<appstate::PatchList> AppStateSync::fetchPatches(const base::Context& ctx, const std::string& name,
                                                             uint64_t from_version, bool snapshot) {
  binary::Attrs attrs{{"name", name}, {"return_snapshot", snapshot ? "true" : "false"}};
  // A snapshot request names no version, since it does not continue from one; a patch request gets
  // what comes after the version given.
  if (!snapshot) attrs["version"] = std::to_string(from_version);
  IqRequest q;
  q.Namespace = "w:sync:app:state";
  q.Type = "set";
  q.To = types::ServerJID();
  q.Content = std::vector<binary::Node>{
      binary::Node{"sync", {}, std::vector<binary::Node>{binary::Node{"collection", std::move(attrs), {}}}}};
  auto resp = deps_.send_iq(ctx, std::move(q));
  if (!resp) return base::Fail(resp.error());
  auto [collection, found] = resp->GetOptionalChildByTag("sync", "collection");
  if (!found) return base::Fail(ElementMissingError{"collection", "app state patch response"}.AsError());
  // A collection may refer to data kept outside the answer, so the parser is handed the download
  // hook and the caller's context to fetch it with.
  auto parsed = appstate::ParsePatchList(ctx, collection, deps_.opts->Hooks.DownloadAppStateBlob);
  if (parsed.Err) return base::Fail(parsed.Err);
  return std::move(*parsed.List);
}

base::Result<appstate::HashState> AppStateSync::applyPatches(const base::Context& ctx, const std::string& name,
                                                             const appstate::HashState& state,
                                                             const appstate::PatchList& patches, bool full_sync,
                                                             std::vector<Event>* evts,
                                                             std::optional<Event>& sync_error) {
  // Each snapshot or patch is decoded and applied inside one store transaction: the
  // codec's write of the version reached joins it, so the stored version never runs
  // ahead of the changes it stands for, not even when the process dies in between. A
  // failure further on leaves the stored version at the last part applied whole.
  appstate::HashState current = state;
  // The snapshot, if there is one, is part 0 and shifts the patches by one: with a snapshot and
  // two patches there are 3 parts, and part 1 is Patches[0]. An empty list gives no parts and
  // returns the state unchanged.
  size_t parts = patches.Patches.size() + (patches.Snapshot ? 1 : 0);
  auto buffer = deps_.store->GetEventBuffer();
  if (!buffer) return base::Fail(store::ErrDeviceDeleted);
  for (size_t i = 0; i < parts; i++) {
    appstate::PatchList part;
    part.Name = patches.Name;
    if (patches.Snapshot && i == 0) {
      part.Snapshot = patches.Snapshot;
    } else {
      part.Patches.push_back(patches.Patches[i - (patches.Snapshot ? 1 : 0)]);
    }
    // These live outside the lambda so that the code after the transaction can tell a decoding
    // failure from a failed store update or a failed transaction. They are fresh for each part.
    appstate::DecodeResult decoded;
    std::optional<base::Error> apply_err;
    std::vector<Event> part_evts;
    auto txn = buffer->DoDecryptionTxn(ctx, [&](const base::Context& tx) -> base::Status {
      decoded = proc_->DecodePatches(tx, part, current, true);
      if (decoded.Err) return base::Fail(decoded.Err);
      if (auto st = collectEvents(tx, name, decoded.Mutations, full_sync, evts ? &part_evts : nullptr); !st) {
        apply_err = st.error();
        return st;
      }
      return base::Ok();
    });
    if (decoded.Err) {
      if (decoded.Err.Is(appstate::ErrAppStateKeyNotFound)) {
        // The task may run after this call has returned, so it gets its own copy of the list and
        // the background context instead of ctx. The whole list is passed, so keys lacking in
        // later patches are asked for as well.
        auto list = std::make_shared<appstate::PatchList>(patches);
        deps_.go([this, list] { requestMissingKeys(deps_.background, *list); });
      } else {
        // A missing key sets no error event, because it can still arrive and the fetch be
        // repeated. Other decoding failures are reported for incremental fetches too.
        sync_error = events::AppStateSyncError{name, decoded.Err, full_sync};
      }
      return base::Fail(base::Wrap(fmt::format("failed to decode app state {} patches", name), decoded.Err));
    }
    if (apply_err) {
      // The transaction took the new version back with the changes. A store that has
      // no transactions kept it: forget it there too, so the next fetch starts over and
      // writes these contacts again.
      if (auto del = deps_.store->AppState()->DeleteAppStateVersion(ctx, name); !del) {
        deps_.log->Errorf("Failed to reset app state {} version after a failed store update: {}", name,
                          del.error().What());
      }
      return base::Fail(*apply_err);
    }
    if (!txn) {
      return base::Fail(base::Wrap(fmt::format("failed to store app state {} changes", name), txn.error()));
    }
    // Joined only once the transaction has succeeded, so no event tells of a change that was taken
    // back.
    if (evts) std::move(part_evts.begin(), part_evts.end(), std::back_inserter(*evts));
    // The next part is decoded on top of this state, so the parts must be applied in list order.
    current = decoded.State;
  }
  return current;
}

// Splits the missing ids under the lock into those to ask for now and those asked for recently,
// then sends with the lock released, so KeyRequested does not wait on the network.
void AppStateSync::requestMissingKeys(const base::Context& ctx, const appstate::PatchList& patches) {
  std::vector<std::string> ids, recent;
  std::map<std::string, std::optional<base::Time>> previous;
  {
    base::MutexLock lk(key_requests_lock_);
    base::Time now = deps_.clock->Now();
    for (auto& id : proc_->GetMissingKeyIDs(ctx, patches)) {
      std::string hex = base::HexEncode(id);
      auto it = key_requests_.find(hex);
      // The bound is inclusive: a key asked for exactly 24 hours ago still counts as recent.
      if (it != key_requests_.end() && now <= it->second + std::chrono::hours(24)) {
        recent.push_back(std::move(id));
        continue;
      }
      // Held as asked for while the request is on its way, so a second fetch that
      // fails meanwhile does not ask again; taken back when the send fails.
      previous[hex] = it != key_requests_.end() ? std::optional(it->second) : std::nullopt;
      key_requests_[hex] = now;
      ids.push_back(std::move(id));
    }
  }
  if (!recent.empty()) {
    deps_.log->Debugf("Not requesting app state keys {} again: they were asked for less than 24 hours ago",
                      HexList(recent));
  }
  if (ids.empty()) return;
  if (requestKeys(ctx, ids)) return;
  base::MutexLock lk(key_requests_lock_);
  // The failed send puts back what stood before: an older request time returns, and an id never
  // asked for loses its entry, so the next fetch asks again.
  for (const auto& [hex, before] : previous) {
    if (before) {
      key_requests_[hex] = *before;
    } else {
      key_requests_.erase(hex);
    }
  }
}

bool AppStateSync::requestKeys(const base::Context& ctx, const std::vector<std::string>& raw_key_ids) {
  if (raw_key_ids.empty()) return true;
  WAWebProtobufsE2E::Message msg;
  auto* pm = msg.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST);
  auto* req = pm->mutable_appstatesynckeyrequest();
  for (const auto& id : raw_key_ids) req->add_keyids()->set_keyid(id);
  deps_.log->Infof("Sending key request for app state keys {}", HexList(raw_key_ids));
  // Without the hook this counts as a failed send, so the caller takes its entries back.
  base::Status st = deps_.opts->Hooks.SendToOwnDevices
                        ? deps_.opts->Hooks.SendToOwnDevices(ctx, msg)
                        : base::Status(base::Fail("sending messages to the own phone is not set up"));
  if (!st) {
    deps_.log->Warnf("Failed to send app state key request: {}", st.error().What());
    return false;
  }
  return true;
}

// The result tells whether the event handlers coped, not whether the snapshot was applied.
// Missing, unreadable, outdated or unstorable data is logged and still returns true.
bool AppStateSync::HandleRecovery(const base::Context& ctx, const std::string& stanza_id,
                                  const std::vector<const PeerDataResult*>& results) {
  if (results.empty() || !results[0] || !results[0]->has_syncdsnapshotfatalrecoveryresponse()) {
    deps_.log->Warnf("No app state recovery data received for {}", stanza_id);
    return true;
  }
  if (results.size() > 1) {
    deps_.log->Warnf("Unexpected number of app state recovery results for {}: {}", stanza_id, results.size());
  }
  std::vector<Event> evts;
  {
    // A recovery rewrites the collection's stored state: never beside a fetch of it.
    base::MutexLock sync_lock(sync_lock_);
    std::vector<Event>* list = deps_.opts->EmitAppStateEventsOnFullSync ? &evts : nullptr;
    auto recovery = appstate::ParseRecovery(results[0]->syncdsnapshotfatalrecoveryresponse());
    if (!recovery) {
      deps_.log->Warnf("Failed to parse app state recovery blob for {}: {}", stanza_id, recovery.error().What());
      return true;
    }
    const std::string& name = recovery->collectionname();
    auto current = deps_.store->AppState()->GetAppStateVersion(ctx, name);
    if (!current) {
      deps_.log->Errorf("Failed to get current app state {} version for {}: {}", name, stanza_id,
                        current.error().What());
      return true;
    }
    uint64_t version = recovery->version().version();
    // Compared under sync_lock_, so no fetch can move the stored version between this check and
    // the write. An equal version is ignored too, which makes a repeated response harmless.
    if (current->Version >= version) {
      deps_.log->Infof(
          "Ignoring app state recovery response for {} as current version {} is newer than or equal to recovery "
          "version {}",
          stanza_id, current->Version, version);
      return true;
    }
    deps_.log->Debugf("Handling app state recovery response for {}", stanza_id);
    auto buffer = deps_.store->GetEventBuffer();
    if (!buffer) {
      deps_.log->Warnf("Failed to parse app state recovery blob for {}: {}", stanza_id, store::ErrDeviceDeleted.What());
      return true;
    }
    // The snapshot's version and its changes are stored in one transaction, as for a
    // fetched patch: a recovery cut short is taken back whole and can come again.
    appstate::RecoveryResult processed;
    std::optional<base::Error> apply_err;
    auto txn = buffer->DoDecryptionTxn(ctx, [&](const base::Context& tx) -> base::Status {
      processed = proc_->ProcessRecovery(tx, *recovery);
      if (processed.Err) return base::Fail(processed.Err);
      if (auto st = collectEvents(tx, name, processed.Mutations, true, list); !st) {
        apply_err = st.error();
        return st;
      }
      return base::Ok();
    });
    // The causes are tested in the order they arise inside the transaction, so the log names the
    // first one; txn is left for a failure of the transaction itself.
    if (processed.Err) {
      deps_.log->Warnf("Failed to parse app state recovery blob for {}: {}", stanza_id, processed.Err.What());
      return true;
    }
    if (apply_err) {
      deps_.log->Warnf("Failed to collect app state events for {}: {}", stanza_id, apply_err->What());
      return true;
    }
    if (!txn) {
      deps_.log->Warnf("Failed to store app state recovery for {}: {}", stanza_id, txn.error().What());
      return true;
    }
    evts.push_back(events::AppStateSyncComplete{name, version, true});
  }
  // Dispatched once the lock is released, so a handler may fetch app state itself.
  for (const auto& e : evts) {
    // Stops at the first failing handler; the remaining events, the completion among them, are not
    // dispatched, although the snapshot is already stored.
    if (deps_.dispatch(e)) return false;
  }
  // The completion was pushed last before leaving the lock's scope, so evts cannot be empty here
  // and its last entry is of this type.
  const auto* done = evts.back().As<events::AppStateSyncComplete>();
  deps_.log->Debugf("Finished handling app state recovery response for {} ({} to v{})", stanza_id, done->Name,
                    done->Version);
  return true;
}

// Entries do not expire, so this stays true after the 24 hours are over. It turns false again only
// when the first request for the key could not be sent.
bool AppStateSync::KeyRequested(const std::string& raw_key_id) const {
  base::MutexLock lk(key_requests_lock_);
  return key_requests_.contains(base::HexEncode(raw_key_id));
}

}  // namespace corvimbel
