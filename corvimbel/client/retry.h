// Retries. RetryRequests: what this device asks for a message it could not decrypt
// (retry receipts to the sender, and requests to the own phone). The answers to other
// devices' retry receipts are the Sender's (send.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "corvimbel/binary/node.h"
#include "corvimbel/client/client.h"
#include "corvimbel/client/clock.h"
#include "corvimbel/client/options.h"
#include "corvimbel/client/retrycount.h"
#include "corvimbel/log/log.h"
#include "corvimbel/store/device.h"
#include "corvimbel/types/jid.h"
#include "corvimbel/types/message.h"

namespace corvimbel {

// The requests of one client for messages it could not decrypt: at most
// Client::MaxRetryReceipts retry receipts per message, from the second on (or at once
// when the sender's key is missing) with a fresh pre-key bundle so that the sender can
// start a new Signal session; and with the first, a request to the own phone, at once
// or after Client::PhoneRerequestDelay unless the message decrypted after all. The
// client owns one and hands it what it needs through Deps.
class RetryRequests {
 public:
  struct Deps {
    std::shared_ptr<store::Device> store;
    std::shared_ptr<Clock> clock;
    log::LoggerPtr log;
    // The client's options, read when used.
    const ClientOptions* opts = nullptr;
    // The context of the client's background work.
    base::Context background;
    std::function<base::Status(const base::Context&, const binary::Node&)> send_node;
    // The own device identity a receipt with keys carries.
    std::function<base::Result<binary::Node>()> device_identity;
    // Sends the own phone the request to resend the message.
    std::function<base::Status(const base::Context&, const types::MessageInfo&)> ask_phone;
    // Runs f as background work that Disconnect cancels and joins; false when it
    // cannot start.
    std::function<bool(std::function<void(const base::Context&)>)> go_background;
  };

  explicit RetryRequests(Deps deps);
  RetryRequests(const RetryRequests&) = delete;
  RetryRequests& operator=(const RetryRequests&) = delete;

  // Asks the sender of the stanza to encrypt it again; force_identity when a group
  // message failed for lack of the sender key. A failure is logged.
  void SendRetryReceipt(const base::Context& ctx, const binary::Node& node, const types::MessageInfo& info,
                        bool force_identity) EXCLUDES(message_retries_lock_);
  // Asks the own phone for the message now, or after the delay.
  void RequestFromPhoneNow(const base::Context& ctx, const types::MessageInfo& info);
  void RequestFromPhoneLater(const types::MessageInfo& info) EXCLUDES(pending_phone_rerequests_lock_);
  // The message decrypted after all: its delayed request is not sent.
  void CancelPhoneRequest(const std::string& message_id) EXCLUDES(pending_phone_rerequests_lock_);
  // Ends every delayed request (the connection closes).
  void CancelPhoneRequests() EXCLUDES(pending_phone_rerequests_lock_);

 private:
  friend struct RetryTestPeer;

  Deps deps_;
  // Retry receipts sent per message id; forgets what is a day old (and the oldest
  // beyond its limit).
  base::Mutex message_retries_lock_;
  BoundedCounter<std::string> message_retries_ GUARDED_BY(message_retries_lock_){24h, 20000};
  // The delayed phone requests that are waiting, by message id.
  base::SharedMutex pending_phone_rerequests_lock_;
  std::map<std::string, base::CancelFunc> pending_phone_rerequests_ GUARDED_BY(pending_phone_rerequests_lock_);
};

}  // namespace corvimbel
