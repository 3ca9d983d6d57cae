// libFuzzer entry: the byte stream of WebSocket messages that carries 3-byte
// length-prefixed frames. The input is a list of messages, each a length byte and
// that many bytes (length 0: a text message, which is ignored). Whatever the cut,
// the frame socket hands over exactly the frames that the concatenated stream holds,
// in order, and nothing for a frame that never completed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "corvimbel/socket/frame_socket.h"
#include "corvimbel/socket/memory_conn.h"

using namespace corvimbel::socket;

// The WebSocket dialer is not part of this program (the memory connection stands in).
namespace corvimbel::socket {
base::Result<std::shared_ptr<MessageConn>> DialWebSocket(const base::Context&, const DialRequest&) {
  return base::Fail(ErrDial);
}
}  // namespace corvimbel::socket

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto conn = std::make_shared<MemoryConn>();
  std::vector<uint8_t> stream;
  for (size_t i = 0; i < size;) {
    size_t n = data[i++];
    if (n == 0) {
      conn->Push({'t'}, 1);
      continue;
    }
    n = std::min(n, size - i);
    std::vector<uint8_t> msg(data + i, data + i + n);
    stream.insert(stream.end(), msg.begin(), msg.end());
    conn->Push(std::move(msg));
    i += n;
  }
  std::vector<std::vector<uint8_t>> want;
  size_t at = 0;
  while (at + FrameLengthSize <= stream.size()) {
    size_t len = (size_t{stream[at]} << 16) | (size_t{stream[at + 1]} << 8) | stream[at + 2];
    if (at + FrameLengthSize + len > stream.size()) break;
    want.emplace_back(stream.begin() + at + FrameLengthSize, stream.begin() + at + FrameLengthSize + len);
    at += FrameLengthSize + len;
  }
  // When the stream ends on a frame boundary, one more frame must come next, as is:
  // nothing extra may have been made up in between.
  if (at == stream.size()) {
    conn->Push({0, 0, 3, 'e', 'n', 'd'});
    want.push_back({'e', 'n', 'd'});
  }

  auto fs = NewFrameSocket(base::Logger());
  fs->Dial = MemoryConn::DialTo(conn);
  if (!fs->Connect(base::Context::Background())) abort();
  for (const auto& w : want) {
    auto f = fs->Frames().Receive(base::Context::Background());
    if (!f || f->ToVector() != w) abort();
  }
  fs->Close(0);
  return 0;
}
