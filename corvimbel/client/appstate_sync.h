// The state of app-state sync (appstate_sync.cpp) and the privacy settings cache
// (presence.cpp).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/time.h"
#include "corvimbel/client/client.h"

namespace corvimbel {

struct Client::AppStateState {
  // App-state sync: the codec, the one-fetch-at-a-time lock, the server's back-off per
  // collection and when each missing key was last asked for (lowercase hex id).
  std::shared_ptr<appstate::Processor> app_state_proc_;
  std::mutex app_state_sync_lock_;
  std::mutex app_state_backoff_lock_;
  std::map<std::string, base::Time> app_state_backoff_;
  std::shared_mutex app_state_key_requests_lock_;
  std::map<std::string, base::Time> app_state_key_requests_;
  // The last privacy settings fetched or changed; a published record is never modified.
  std::atomic<std::shared_ptr<const types::PrivacySettings>> privacy_settings_cache_;
};

}  // namespace corvimbel
