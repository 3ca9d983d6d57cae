// History sync: the account's phone announces compressed history blobs; one loop task
// downloads and inflates them in arrival order, hands each to the application and
// deletes it from the media host, while one storage task keeps what the protocol
// needs later (NCT salt, LID mappings, push names, message secrets, privacy tokens,
// the LID migration time, the companion meta nonce). The client owns one HistorySyncer
// and hands it what it needs through Deps.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "corvimbel/client/client.h"
#include "corvimbel/client/clock.h"
#include "corvimbel/client/options.h"
#include "corvimbel/log/log.h"
#include "corvimbel/store/device.h"

namespace WAWebProtobufsE2E {
class HistorySyncNotification;
}
namespace WAWebProtobufsHistorySync {
class HistorySync;
class GlobalSettings;
}  // namespace WAWebProtobufsHistorySync

namespace corvimbel {

class HistorySyncer {
 public:
  using Notification = WAWebProtobufsE2E::HistorySyncNotification;
  using Blob = WAWebProtobufsHistorySync::HistorySync;
  struct Deps {
    std::shared_ptr<store::Device> store;
    std::shared_ptr<Clock> clock;
    log::LoggerPtr log;
    // The client's options, read when used.
    const ClientOptions* opts = nullptr;
    // The media a notification points to (Client::Download), and its deletion from
    // the media host once handed over.
    std::function<base::Result<std::string>(const base::Context&, const Notification&)> download;
    std::function<base::Status(const base::Context&, const Notification&)> delete_media;
    // Hands an event to the application's handlers before returning.
    std::function<void(const Event&)> dispatch;
    // Runs f as background work that Disconnect cancels and joins; false when it
    // cannot start.
    std::function<bool(std::function<void(const base::Context&)>)> go_background;
    // The parts of a blob that other parts of the client keep: the NCT salt (the
    // privacy tokens) and the push names (the names).
    std::function<base::Status(const base::Context&, const std::string&)> store_nct_salt;
    std::function<void(const base::Context&, const std::vector<HistoricalPushName>&)> store_push_names;
  };

  explicit HistorySyncer(Deps deps);
  HistorySyncer(const HistorySyncer&) = delete;
  HistorySyncer& operator=(const HistorySyncer&) = delete;

  // Client::DownloadHistorySync.
  base::Result<std::shared_ptr<const Blob>> Download(const base::Context& ctx, const Notification& notification,
                                                     bool store_synchronously) EXCLUDES(history_store_mu_);
  // Queues an announced blob for the loop and starts the loop when it is not running;
  // never waits, so a backlog of history never holds up the handler queue or the
  // receipts behind it.
  void Queue(std::shared_ptr<const Notification> notification) EXCLUDES(history_sync_mu_);
  // Sets the LID migration time of the device record when none is stored yet.
  void StoreLIDMigrationTimestamp(const base::Context& ctx, int64_t ts) EXCLUDES(device_record_mu_);

 private:
  friend struct ProtoMsgTestPeer;

  // The one loop task that downloads queued blobs, and the storage steps.
  void startLoop();
  void loop(const base::Context& ctx) EXCLUDES(history_sync_mu_);
  void queueStorage(std::shared_ptr<const Blob> blob) EXCLUDES(history_store_mu_);
  void store(const base::Context& ctx, const Blob& blob);
  void storeMessageSecrets(const base::Context& ctx, const Blob& blob);
  void storePNLIDMappings(const base::Context& ctx, const Blob& blob);
  void storeGlobalSettings(const base::Context& ctx, const WAWebProtobufsHistorySync::GlobalSettings& settings);
  void storeCompanionMetaNonce(const base::Context& ctx, const std::string& nonce) EXCLUDES(device_record_mu_);

  Deps deps_;
  // Notifications wait here for the loop. A notification whose download was cut
  // short by a disconnect goes back to the front, so the next loop starts with it.
  base::Mutex history_sync_mu_;
  std::condition_variable history_sync_cv_;
  std::deque<std::shared_ptr<const Notification>> history_sync_notifications_ GUARDED_BY(history_sync_mu_);
  std::atomic<bool> history_sync_handler_started_{false};
  // Blobs whose storage steps are still to run, in arrival order, and whether a
  // storage task is draining them.
  base::Mutex history_store_mu_;
  std::deque<std::shared_ptr<const Blob>> history_store_queue_ GUARDED_BY(history_store_mu_);
  bool history_store_running_ GUARDED_BY(history_store_mu_) = false;
  // Serialises the read-change-save of the device record's history fields (kept in
  // the store, not here).
  base::Mutex device_record_mu_;
};

}  // namespace corvimbel
