// What the adapter's files share: one number's session, the transport over it, and
// the helpers that choose an attachment's type and translate the client's errors.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "base/context.h"
#include "base/mutex.h"
#include "base/sqlite.h"
#include "corvimbel/client/client.h"
#include "corvimbel/sqlstore/sqlstore.h"
#include "internal/wa/corv/corv.h"
#include "internal/wa/wa.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace velqor::wa::corv {

// One opened number: its session database and its client.
struct NumberSession {
  std::string id;
  std::shared_ptr<base::sqlite::DB> sqldb;
  std::shared_ptr<corvimbel::sqlstore::Container> container;
  // The client's device, also for event handlers that run while the client is
  // being destroyed (cli is empty by then).
  std::shared_ptr<corvimbel::store::Device> device;
  std::unique_ptr<corvimbel::Client> cli;
  ClientConfig config;  // the network values cli was built with

  base::Mutex mu;
  // The latest code of a pairing under way; empty when none.
  std::string qrCode GUARDED_BY(mu);
  // What the stored state cannot say: another session took this number over (no
  // reconnect follows), or the server stopped answering pings. Live only.
  LinkCondition condition GUARDED_BY(mu);
  // The client's count of frames from the server when the condition became
  // "connection_lost": any frame after that shows the server answers again.
  uint64_t frames_when_lost GUARDED_BY(mu) = 0;

  // Ends when the session is stopped: the pairing task and every transport call
  // made on this session stop waiting then.
  base::Context ctx;
  base::CancelFunc cancel;
  // What every connect of this session runs under, and so its connection. A connect
  // waiting on a network that does not answer holds the client's connection lock,
  // which stopping the client needs too: ending this context ends such a wait at once.
  base::Context conn_ctx;
  base::CancelFunc conn_cancel;

  // The first connect after the start, on a task of its own so that numbers wait for
  // the network side by side; joined when the session is stopped.
  base::Mutex connect_mu;
  std::jthread connecting GUARDED_BY(connect_mu);
  bool stopping GUARDED_BY(connect_mu) = false;
  // Ends once that first connect has an outcome: logged in, refused, dropped, failed
  // (the client then retries in the background), or the session stopped.
  base::Context first_settled;
  base::CancelFunc settle_first;

  // Serialises StartPairing on this number and guards the pairing task, which ends
  // with its QR channel or when pair_cancel is called.
  base::Mutex pair_mu ACQUIRED_BEFORE(use_mu);
  std::jthread pairing GUARDED_BY(pair_mu);
  base::CancelFunc pair_cancel GUARDED_BY(pair_mu);
  // WhatsApp logged the device out; the files go once the session is stopped.
  std::atomic<bool> forget_requested{false};

  // Transport calls hold this shared; stopping takes it alone, so the client is
  // never destroyed or its database closed under a send.
  base::SharedMutex use_mu;
  bool gone GUARDED_BY(use_mu) = false;  // the session was stopped

  // Numbers found on WhatsApp, for as long as the client keeps its device lists: a
  // repeat send to a known customer needs no contact query. A "not on WhatsApp"
  // answer is never kept, so such a number is asked again every time.
  base::Mutex known_mu;
  std::unordered_set<std::string> onWhatsApp GUARDED_BY(known_mu);

  bool Linked() const { return device->ID().has_value(); }
};

// The queue's view of one linked number.
class SessionTransport final : public Transport {
 public:
  explicit SessionTransport(std::shared_ptr<NumberSession> s) : s_(std::move(s)) {}

  // The client's next id ("3EB0" and hex digits); empty once the session has stopped,
  // when the send fails as not linked anyway.
  std::string NewMessageID() override;
  base::Result<bool> IsOnWhatsApp(const base::Context& ctx, const std::string& number) override;
  base::Result<std::string> SendDocument(const base::Context& ctx, const std::string& number,
                                         const std::string& file_path, const std::string& caption,
                                         const std::string& message_id) override;
  base::Result<std::string> SendOpenedDocument(const base::Context& ctx, const std::string& number,
                                               platform::File& file, const std::string& file_path,
                                               const std::string& caption, const std::string& message_id) override;
  base::Result<std::string> SendText(const base::Context& ctx, const std::string& number, const std::string& text,
                                     const std::string& message_id) override;

 private:
  base::Result<std::string> sendDocument(const base::Context& ctx, const std::string& number,
                                         base::Result<std::string> data, const std::string& file_path,
                                         const std::string& caption, const std::string& message_id);
  base::Result<std::string> send(const base::Context& ctx, const std::string& number,
                                 const WAWebProtobufsE2E::Message& msg, const std::string& message_id);
  std::shared_ptr<NumberSession> s_;
};

// The recipient's address: the number's digits on the phone-number server.
corvimbel::types::JID recipientJID(const std::string& number);
// The document message of an uploaded file: title and file name are the base name,
// the type is mimeFor of it, and an empty caption leaves the caption out.
WAWebProtobufsE2E::Message documentMessage(const corvimbel::UploadResponse& up, const std::string& base_name,
                                           const std::string& caption);

// The queue's error for a client error: not linked, reconnecting, not on WhatsApp,
// or the error unchanged.
base::Error mapError(const base::Error& err);
// The MIME type of an attachment by its name's extension.
std::string mimeFor(std::string_view name);

}  // namespace velqor::wa::corv
