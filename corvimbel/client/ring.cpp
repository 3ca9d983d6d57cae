// The ring of the messages sent last, kept so that a retry receipt can be answered by
// encrypting the same plaintext again.
#include "corvimbel/client/internal.h"
#include "corvimbel/client/send.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"

namespace corvimbel {

// Stores the message in the persistent event buffer first, if that option is on, and then in the
// in-memory ring. A failure in the buffer part returns before the ring is touched. Leaving both wa
// and fb null keeps ok false, so with the option on the call fails.
base::Status Sender::addRecentMessage(const base::Context& ctx, const types::JID& to, const std::string& id,
                                      std::shared_ptr<const WAWebProtobufsE2E::Message> wa,
                                      std::shared_ptr<const WAMsgApplication::MessageApplication> fb) {
  if (opts_.UseRetryMessageStore) {
    std::string format, data;
    bool ok = false;
    if (wa) {
      format = "wa";
      ok = wa->SerializeToString(&data);
    } else if (fb) {
      format = "fb";
      ok = fb->SerializeToString(&data);
    }
    if (!ok)
      return base::Fail(
          base::Wrap("failed to marshal message for retry store", base::Error("proto: serialization failed")));
    auto buf = store_->GetEventBuffer();
    if (!buf)
      return base::Fail(base::Wrap("failed to add message to retry store", base::Error("no event buffer store")));
    if (auto st = buf->AddOutgoingEvent(ctx, to, id, format, data); !st) {
      return base::Fail(base::Wrap("failed to add message to retry store", st.error()));
    }
    base::Time now = clock_->Now();
    base::Time last = last_retry_store_clear_.load();
    // The compare-exchange lets one of several concurrent callers claim the cleanup; the losers
    // find the time already moved and skip it.
    if (now - last > std::chrono::hours(12) && last_retry_store_clear_.compare_exchange_strong(last, now)) {
      if (auto st = buf->DeleteOldOutgoingEvents(ctx); !st) {
        return base::Fail(base::Wrap("failed to clear old messages from retry store", st.error()));
      }
    }
  }
  base::WriteLock lk(recent_messages_lock_);
  recentMessageKey& slot = recent_messages_list_[recent_messages_ptr_];
  // The slot still holds the key of the entry it is about to replace, so the map entry has to go
  // before the slot is overwritten. An empty ID marks a slot not used yet.
  if (!slot.ID.empty()) recent_messages_map_.erase(slot);
  recentMessageKey key{to, id};
  recent_messages_map_[key] = RecentMessage{std::move(wa), std::move(fb)};
  slot = std::move(key);
  // Wraps around: after index RecentMessagesSize - 1 comes 0, the oldest slot.
  recent_messages_ptr_ = (recent_messages_ptr_ + 1) % RecentMessagesSize;
  return base::Ok();
}

Sender::RecentMessage Sender::getRecentMessage(const types::JID& to, const std::string& id) const {
  base::ReadLock lk(recent_messages_lock_);
  auto it = recent_messages_map_.find(recentMessageKey{to, id});
  // An unknown key gives a RecentMessage built from empty braces rather than an error.
  return it != recent_messages_map_.end() ? it->second : RecentMessage{};
}

}  // namespace corvimbel
