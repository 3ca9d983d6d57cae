// Retry receipts this device sends for messages it could not decrypt, and the
// requests for such a message that go to the account's own phone (RetryRequests).
#include <fmt/format.h>

#include "corvimbel/client/internal.h"
#include "corvimbel/client/prekeys.h"
#include "corvimbel/client/retry.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace corvimbel {

namespace {

// The sender's own retry number of the message: the "count" of its one "enc" child.
int EncRetryCount(const binary::Node& node) {
  const auto& children = node.GetChildren();
  // A stanza with two enc children, or with some other child beside it, counts as 0, which the
  // caller takes as no earlier resend.
  if (children.size() != 1 || children[0].Tag != "enc") return 0;
  auto it = children[0].Attrs.find("count");
  if (it == children[0].Attrs.end()) return 0;
  if (const int64_t* n = it->second.AsInt()) return static_cast<int>(*n);
  if (const std::string* s = it->second.AsString()) {
    try {
      size_t used = 0;
      int n = std::stoi(*s, &used);
      // stoi stops at the first character that is no digit: "2x" uses one of two characters and
      // gives 0, "2" gives 2. Text without digits, or out of range, throws and gives 0 too.
      return used == s->size() ? n : 0;
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

}  // namespace

RetryRequests::RetryRequests(Deps deps) : deps_(std::move(deps)) {}

void RetryRequests::SendRetryReceipt(const base::Context& ctx, const binary::Node& node, const types::MessageInfo& info,
                                     bool force_identity) {
  std::string id;
  binary::Value t;
  if (auto it = node.Attrs.find("id"); it != node.Attrs.end()) {
    if (const std::string* s = it->second.AsString()) id = *s;
  }
  if (auto it = node.Attrs.find("t"); it != node.Attrs.end()) t = it->second;
  int enc_count = EncRetryCount(node);

  int retry_count;
  {
    // Held over both steps, so two calls for one id cannot mix. With an enc count of 2, the first
    // call replaces its 1 by 3 and stores it, and the next call gets 4.
    base::MutexLock g(message_retries_lock_);
    base::Time now = deps_.clock->Now();
    retry_count = message_retries_.Increment(id, now);
    // The sender already resent it: continue from its number, so the keys go at once.
    if (retry_count == 1 && enc_count > 0) {
      retry_count = enc_count + 1;
      message_retries_.Set(id, retry_count, now);
    }
  }
  // The counter has already gone up here, so a refused call counts as well.
  if (retry_count > Client::MaxRetryReceipts) {
    deps_.log->Warnf("Not sending any more retry receipts for {}", id);
    return;
  }
  // A message the sender had already resent starts at 2 or more, so it is not asked of the phone
  // here.
  if (retry_count == 1) {
    if (deps_.opts->SynchronousAck) {
      RequestFromPhoneNow(ctx, info);
    } else {
      RequestFromPhoneLater(info);
    }
  }

  binary::Attrs attrs{{"id", info.ID}, {"type", "retry"}};
  if (auto it = node.Attrs.find("from"); it != node.Attrs.end()) attrs["to"] = it->second;
  if (auto it = node.Attrs.find("recipient"); it != node.Attrs.end()) attrs["recipient"] = it->second;
  if (auto it = node.Attrs.find("participant"); it != node.Attrs.end()) attrs["participant"] = it->second;
  if (info.IsFromMe && info.Type == "peer_msg") attrs["category"] = "peer";

  binary::Attrs retry_attrs{{"count", static_cast<int64_t>(retry_count)}, {"id", id}, {"v", int64_t{1}}};
  if (!t.IsAbsent()) retry_attrs["t"] = t;
  std::vector<binary::Node> children{
      binary::Node{"retry", std::move(retry_attrs), {}},
      registrationNode(deps_.store->RegistrationID),
  };

  // Without a pre-key the receipt still goes out, only without keys; without the device identity
  // the call ends and sends nothing.
  if (retry_count > 1 || force_identity) {
    auto pre_keys = deps_.store->PreKeys();
    base::Result<keys::PreKey> key =
        pre_keys ? pre_keys->GenOnePreKey(ctx)
                 : base::Result<keys::PreKey>(base::Fail(base::Error("the device has no pre-key store")));
    if (!key) {
      deps_.log->Errorf("Failed to get prekey for retry receipt: {}", key.error().What());
    } else {
      auto identity = deps_.device_identity();
      if (!identity) {
        deps_.log->Errorf("Failed to marshal account info: {}", identity.error().What());
        return;
      }
      const keys::Key& ik = deps_.store->IdentityKey.Pub;
      children.push_back(binary::Node{"keys",
                                      {},
                                      std::vector<binary::Node>{
                                          binary::Node{"type", {}, binary::Bytes{keys::DjbType}},
                                          binary::Node{"identity", {}, binary::Bytes(ik.begin(), ik.end())},
                                          preKeyToNode(*key),
                                          preKeyToNode(deps_.store->SignedPreKey),
                                          std::move(*identity),
                                      }});
    }
  }

  binary::Node receipt{"receipt", std::move(attrs), std::move(children)};
  if (auto sent = deps_.send_node(ctx, receipt); !sent) {
    deps_.log->Errorf("Failed to send retry receipt for {}: {}", id, sent.error().What());
  }
}

void RetryRequests::RequestFromPhoneNow(const base::Context& ctx, const types::MessageInfo& info) {
  auto sent = deps_.ask_phone(ctx, info);
  if (!sent) {
    deps_.log->Warnf("Failed to send request for unavailable message {} to phone: {}", info.ID, sent.error().What());
  } else {
    deps_.log->Debugf("Requested message {} from phone", info.ID);
  }
}

void RetryRequests::RequestFromPhoneLater(const types::MessageInfo& info) {
  if (!deps_.opts->AutomaticMessageRerequestFromPhone || deps_.opts->MessengerConfig) return;
  base::Context req_ctx;
  base::CancelFunc cancel;
  {
    // Looking up and inserting under one write lock lets only one wait per message id start, even
    // when two threads ask at once.
    base::WriteLock l(pending_phone_rerequests_lock_);
    if (pending_phone_rerequests_.contains(info.ID)) return;
    std::tie(req_ctx, cancel) = base::WithCancel(deps_.background);
    pending_phone_rerequests_[info.ID] = cancel;
  }
  // Run at the end of the task, or below when it could not start. It holds copies of the id and
  // the cancel function, because the task outlives this call.
  auto forget = [this, id = info.ID, cancel] {
    {
      base::WriteLock l(pending_phone_rerequests_lock_);
      pending_phone_rerequests_.erase(id);
    }
    cancel();
  };
  // The wait runs as background work of the connection, so Disconnect ends and joins it.
  bool started = deps_.go_background([this, info, req_ctx, forget](const base::Context& task_ctx) {
    AnyOf wait(req_ctx, {task_ctx});
    // The timer hangs on the joined context, so either cancelling the request or ending the
    // connection's task wakes the wait before the delay is over.
    auto [timer, stop_timer] = deps_.clock->After(wait.ctx(), Client::PhoneRerequestDelay);
    timer.WaitDone();
    stop_timer();
    // Both ways of waking lead here; the joined context tells a cancel from a delay that ran out.
    if (wait.ctx().Done()) {
      deps_.log->Debugf("Cancelled delayed request for message {} from phone", info.ID);
    } else {
      RequestFromPhoneNow(wait.ctx(), info);
    }
    forget();
  });
  // With no task to erase the entry, a later request for the same id would be turned away as
  // already waiting.
  if (!started) forget();
}

void RetryRequests::CancelPhoneRequest(const std::string& message_id) {
  if (!deps_.opts->AutomaticMessageRerequestFromPhone || deps_.opts->MessengerConfig) return;
  base::ReadLock l(pending_phone_rerequests_lock_);
  // This only wakes the task, which takes its own entry out in forget. The map stays unchanged
  // here, so a read lock is enough.
  if (auto it = pending_phone_rerequests_.find(message_id); it != pending_phone_rerequests_.end()) it->second();
}

void RetryRequests::CancelPhoneRequests() {
  base::WriteLock l(pending_phone_rerequests_lock_);
  // The entries stay in the map; the woken tasks erase them, each waiting for this lock first.
  for (auto& [id, cancel] : pending_phone_rerequests_) cancel();
}

}  // namespace corvimbel
