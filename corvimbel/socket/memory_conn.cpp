/*
 * Serves reads from a queue that Push fills and hands writes to the OnWrite callback, with no
 * network. One mutex guards the queue and the close code, and Push and CloseWithCode signal the
 * condition variable that a blocked ReadMessage waits on.
 */
#include "corvimbel/socket/memory_conn.h"

namespace corvimbel::socket {

void MemoryConn::Push(std::vector<uint8_t> message, int type) {
  Push(std::make_shared<std::vector<uint8_t>>(std::move(message)), type);
}

void MemoryConn::Push(std::shared_ptr<std::vector<uint8_t>> message, int type) {
  base::MutexLock g(mu_);
  inbox_.emplace_back(std::move(message), type);
  cv_.notify_all();
}

base::Result<Message> MemoryConn::ReadMessage() {
  base::MutexLock lk(mu_);
  cv_.wait(lk.Native(), [&]() REQUIRES(mu_) { return !inbox_.empty() || close_code_ >= 0; });
  // Closing wins over queued messages: with two still waiting, the next read fails and both stay
  // unread.
  if (close_code_ >= 0) return base::Fail("use of closed network connection");
  auto storage = std::move(inbox_.front().first);
  Message m;
  m.type = inbox_.front().second;
  inbox_.pop_front();
  m.data = std::span<uint8_t>(storage->data(), storage->size());
  // The span only points into the storage, so the message shares ownership to keep the bytes alive
  // after the pop.
  m.owner = storage;
  return m;
}

void MemoryConn::WriteMessage(std::vector<uint8_t> data, std::function<void(base::Status)> done) {
  {
    base::MutexLock g(mu_);
    if (close_code_ >= 0) {
      if (done) done(base::Fail(ErrSocketClosed));
      return;
    }
  }
  // The lock is released by now, so the callback may call Push or CloseWithCode on this
  // connection.
  if (OnWrite)
    OnWrite(std::move(data), std::move(done));
  else if (done)
    done({});
}

base::Status MemoryConn::CloseWithCode(int code) {
  base::MutexLock g(mu_);
  // The first code stays: CloseWithCode(1000) followed by CloseNow still reports 1000.
  if (close_code_ < 0) close_code_ = code;
  cv_.notify_all();
  return {};
}

base::Status MemoryConn::CloseNow() { return CloseWithCode(0); }

int MemoryConn::CloseCode() const {
  base::MutexLock g(mu_);
  return close_code_;
}

DialFunc MemoryConn::DialTo(std::shared_ptr<MemoryConn> conn) {
  return
      [conn = std::move(conn)](const base::Context&, const DialRequest&) -> base::Result<std::shared_ptr<MessageConn>> {
        return std::shared_ptr<MessageConn>(conn);
      };
}

}  // namespace corvimbel::socket
