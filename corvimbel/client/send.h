// The state of sending: the lock that serialises the sends, the ring of recently sent
// messages that retry receipts are answered from, and the media connection that
// uploads and downloads reuse. Owned by send.cpp, ring.cpp and mediaconn.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/time.h"
#include "corvimbel/client/client.h"
#include "corvimbel/types/jid.h"

namespace corvimbel {

struct Client::recentMessageKey {
  types::JID To;
  std::string ID;
  auto operator<=>(const recentMessageKey&) const = default;
};

struct Client::SendingState {
  // Serialises the sends of this client from the lock step to the answer.
  std::mutex message_send_lock_;

  // ring.cpp
  mutable std::shared_mutex recent_messages_lock_;
  std::map<recentMessageKey, RecentMessage> recent_messages_map_;
  std::array<recentMessageKey, RecentMessagesSize> recent_messages_list_;
  size_t recent_messages_ptr_ = 0;
  base::Time last_retry_store_clear_{};

  // mediaconn.cpp
  std::mutex media_conn_lock_;
  std::optional<MediaConn> media_conn_cache_;
};

}  // namespace corvimbel
