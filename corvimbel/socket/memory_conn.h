// A connection in memory, standing in for the WebSocket where the network is not the
// subject: benchmarks of the Noise transport and tests of write ordering.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "corvimbel/socket/frame_socket.h"

namespace corvimbel::socket {

class MemoryConn : public MessageConn {
 public:
  // What happens to each written message; by default it is dropped and done at once.
  std::function<void(std::vector<uint8_t>, std::function<void(base::Status)>)> OnWrite;

  // A message for the frame socket to read.
  void Push(std::vector<uint8_t> message, int type = 2);
  // The same in storage the caller keeps, so a benchmark can refill it once the
  // frames read from it are done with.
  void Push(std::shared_ptr<std::vector<uint8_t>> message, int type = 2);

  base::Result<Message> ReadMessage() override;
  void WriteMessage(std::vector<uint8_t> data, std::function<void(base::Status)> done) override;
  base::Status CloseWithCode(int code) override;
  base::Status CloseNow() override;

  // The close code given, 0 after a drop, -1 while open.
  int CloseCode() const;

  // A dialer that hands out this connection.
  static DialFunc DialTo(std::shared_ptr<MemoryConn> conn);

 private:
  mutable base::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::shared_ptr<std::vector<uint8_t>>, int>> inbox_ GUARDED_BY(mu_);
  int close_code_ GUARDED_BY(mu_) = -1;
};

}  // namespace corvimbel::socket
