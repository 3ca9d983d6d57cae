// libFuzzer entry: the byte stream of WebSocket messages that carries 3-byte
// length-prefixed frames, fed to the frame socket's reassembly as its read pump feeds
// it (no socket in between). The input is a list of messages, each a length byte and
// that many bytes (length 0: a text message, which the socket drops before the
// reassembly sees it). Whatever the cut, the reassembly hands over exactly the frames
// that the concatenated stream holds, in order, and nothing for a frame that never
// completed; frames never share bytes (the Noise layer decrypts each in place); and
// once the consumer refuses a frame, nothing more is handed over.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "corvimbel/socket/frame_reader.h"

using namespace corvimbel::socket;

namespace {

using Bytes = std::vector<uint8_t>;

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<size_t> cuts;  // where each message ends in the stream
  Bytes stream;
  for (size_t i = 0; i < size;) {
    size_t n = data[i++];
    if (n == 0) continue;
    n = std::min(n, size - i);
    stream.insert(stream.end(), data + i, data + i + n);
    cuts.push_back(stream.size());
    i += n;
  }
  // Every length is kept below 128 KiB (its top byte 0 or 1): a random top byte
  // would make nearly every frame megabytes long, and the reader sets aside a
  // frame's whole length when it starts one, which would slow each run a
  // thousandfold for no new path.
  std::vector<Bytes> want;
  size_t at = 0;
  while (at < stream.size()) {
    stream[at] &= 0x01;
    if (at + FrameLengthSize > stream.size()) break;
    size_t len = (size_t{stream[at]} << 16) | (size_t{stream[at + 1]} << 8) | stream[at + 2];
    if (at + FrameLengthSize + len > stream.size()) break;
    want.emplace_back(stream.begin() + at + FrameLengthSize, stream.begin() + at + FrameLengthSize + len);
    at += FrameLengthSize + len;
  }
  bool boundary = at == stream.size();
  std::vector<Bytes> messages;
  for (size_t from = 0; size_t to : cuts) {
    messages.emplace_back(stream.begin() + from, stream.begin() + to);
    from = to;
  }

  // Each message lives in storage of its own, as a WebSocket read leaves it; the
  // reader keeps what it needs alive through the frames' owners.
  FrameReader reader;
  std::vector<Frame> got;
  for (const auto& m : messages) {
    auto msg = std::make_shared<Bytes>(m);
    Check(reader.Feed(msg, std::span<uint8_t>(msg->data(), msg->size()), [&](Frame f) {
      got.push_back(std::move(f));
      return true;
    }));
  }
  Check(reader.InFrame() == !boundary);
  // When the stream ends on a frame boundary, one more frame must come next, as is:
  // nothing of the earlier messages may linger in between.
  if (boundary) {
    auto end = std::make_shared<Bytes>(Bytes{0, 0, 3, 'e', 'n', 'd'});
    Check(reader.Feed(end, std::span<uint8_t>(end->data(), end->size()), [&](Frame f) {
      got.push_back(std::move(f));
      return true;
    }));
    want.push_back({'e', 'n', 'd'});
    Check(!reader.InFrame());
  }
  Check(got.size() == want.size());
  for (size_t i = 0; i < got.size(); ++i) Check(got[i].ToVector() == want[i]);
  // Turning every frame's bytes over in place must leave the others as they were.
  for (auto& f : got) {
    for (auto& b : f.Bytes()) b = static_cast<uint8_t>(~b);
  }
  for (size_t i = 0; i < got.size(); ++i) {
    Bytes flipped = want[i];
    for (auto& b : flipped) b = static_cast<uint8_t>(~b);
    Check(got[i].ToVector() == flipped);
  }

  // A consumer that refuses the k-th frame gets no further one, from this message or
  // any later one it would be fed.
  if (want.size() > 1) {
    size_t stop = size % (want.size() - 1);  // want ends with the boundary frame, if any
    FrameReader r;
    size_t calls = 0;
    bool refused = false;
    for (const auto& m : messages) {
      if (refused) break;
      auto msg = std::make_shared<Bytes>(m);
      bool more = r.Feed(msg, std::span<uint8_t>(msg->data(), msg->size()), [&](Frame f) {
        Check(!refused);
        Check(f.ToVector() == want[calls]);
        refused = calls++ == stop;
        return !refused;
      });
      Check(more == !refused);
    }
    Check(refused);
  }
  return 0;
}
