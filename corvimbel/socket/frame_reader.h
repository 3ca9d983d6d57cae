// The reassembly of 3-byte length-prefixed frames from the WebSocket messages that
// carry them. A message may hold several frames, end in the middle of one, or even in
// the middle of a length. Nothing here touches a socket: the frame socket's read pump
// feeds each message in, and tests and the fuzzer feed bytes straight in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "corvimbel/socket/frame_socket.h"

namespace corvimbel::socket {

class FrameReader {
 public:
  // Feeds the next message. emit(Frame) runs for each frame completed, in order; a
  // frame lying whole in the message shares the message's storage (owner), one cut
  // across messages is gathered into storage of its own. Returns false, without
  // reading further, as soon as emit returns false.
  template <class Emit>
  bool Feed(std::shared_ptr<void> owner, std::span<uint8_t> data, Emit&& emit) {
    if (!partial_header_.empty()) {
      auto storage = std::make_shared<std::vector<uint8_t>>(std::move(partial_header_));
      partial_header_.clear();
      storage->insert(storage->end(), data.begin(), data.end());
      data = std::span<uint8_t>(storage->data(), storage->size());
      owner = std::move(storage);
    }
    while (!data.empty()) {
      if (incoming_) {
        size_t missing = incoming_length_ - received_length_;
        if (data.size() < missing) {
          std::memcpy(incoming_->data() + received_length_, data.data(), data.size());
          received_length_ += data.size();
          return true;
        }
        std::memcpy(incoming_->data() + received_length_, data.data(), missing);
        data = data.subspan(missing);
        auto buf = std::move(incoming_);
        Reset();
        if (!emit(Frame(buf, buf->data(), buf->size()))) return false;
        continue;
      }
      if (data.size() < FrameLengthSize) {
        partial_header_.assign(data.begin(), data.end());
        return true;
      }
      size_t length = (size_t{data[0]} << 16) | (size_t{data[1]} << 8) | size_t{data[2]};
      data = data.subspan(FrameLengthSize);
      if (data.size() >= length) {
        Frame f(owner, data.data(), length);
        data = data.subspan(length);
        if (!emit(std::move(f))) return false;
        continue;
      }
      incoming_length_ = length;
      received_length_ = data.size();
      incoming_ = std::make_shared<std::vector<uint8_t>>(length);
      std::memcpy(incoming_->data(), data.data(), data.size());
      return true;
    }
    return true;
  }

  // True when the last message ended inside a frame's length, which a server rarely
  // does (worth a warning).
  bool HoldsPartialHeader() const { return !partial_header_.empty(); }
  // True while a frame is incomplete.
  bool InFrame() const { return incoming_ != nullptr || !partial_header_.empty(); }
  // Forgets a frame in progress (the connection ended).
  void Reset() {
    incoming_.reset();
    partial_header_.clear();
    incoming_length_ = 0;
    received_length_ = 0;
  }

 private:
  size_t incoming_length_ = 0;
  size_t received_length_ = 0;
  std::shared_ptr<std::vector<uint8_t>> incoming_;
  std::vector<uint8_t> partial_header_;
};

}  // namespace corvimbel::socket
