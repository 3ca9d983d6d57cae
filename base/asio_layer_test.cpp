#include "base/asio_layer.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <iterator>
#include <list>
#include <vector>

namespace base::asio {
namespace {

namespace net = boost::asio;
using boost::system::error_code;

// The layer below: keeps each operation's buffers and handler until the test ends it.
struct Pending {
  bool write = false;
  bool single = false;  // handed one buffer rather than a sequence
  std::vector<std::pair<const void*, size_t>> buffers;
  ErasedHandler handler;
};

struct FakeStream {
  using executor_type = net::any_io_executor;
  explicit FakeStream(net::io_context& ioc) : ex(ioc.get_executor()) {}
  executor_type get_executor() { return ex; }

  template <class Buffers>
  void async_read_some(const Buffers& b, ErasedHandler h) {
    Add(false, b, std::move(h));
  }
  template <class Buffers>
  void async_write_some(const Buffers& b, ErasedHandler h) {
    Add(true, b, std::move(h));
  }
  template <class Buffers>
  void Add(bool write, const Buffers& b, ErasedHandler h) {
    Pending p{write,
              std::is_same_v<Buffers, net::mutable_buffer> || std::is_same_v<Buffers, net::const_buffer>,
              {},
              std::move(h)};
    for (auto it = net::buffer_sequence_begin(b); it != net::buffer_sequence_end(b); ++it) {
      net::const_buffer cb(*it);
      p.buffers.emplace_back(cb.data(), cb.size());
    }
    pending->push_back(std::move(p));
  }
  // Ends the operation at i with n bytes.
  void Finish(size_t i, size_t n) {
    auto it = std::next(pending->begin(), static_cast<long>(i));
    ErasedHandler h = std::move(it->handler);
    pending->erase(it);
    std::move(h)(error_code(), n);
  }

  executor_type ex;
  // Shared, so the operations can outlive the layer as they outlive a stream in a
  // stopped I/O context.
  std::shared_ptr<std::list<Pending>> pending = std::make_shared<std::list<Pending>>();
};

TEST(AsioLayer, HandsOnBuffersAndResultsAndFreesTheSlotBeforeTheHandlerRuns) {
  net::io_context ioc;
  ErasedLayer<FakeStream> layer(ioc);
  auto& next = layer.next_layer();
  char data[64] = {};

  // Each completion starts the next read, which must find a free slot: a chain of
  // reads as a TLS stream makes them.
  std::vector<size_t> got;
  std::function<void(error_code, size_t)> again = [&](error_code ec, size_t n) {
    ASSERT_FALSE(ec);
    got.push_back(n);
    if (got.size() < 5) layer.async_read_some(net::buffer(data, 10), again);
  };
  layer.async_read_some(net::buffer(data, 10), again);
  for (size_t n = 1; n <= 5; ++n) {
    ASSERT_EQ(next.pending->size(), 1u);
    EXPECT_TRUE(next.pending->front().single);
    EXPECT_EQ(next.pending->front().buffers, (std::vector<std::pair<const void*, size_t>>{{data, 10}}));
    next.Finish(0, n);
  }
  EXPECT_EQ(got, (std::vector<size_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(next.pending->empty());

  // A sequence arrives as the same buffers in the same order, also past those held in place.
  std::vector<net::const_buffer> seq;
  std::vector<std::pair<const void*, size_t>> want;
  for (size_t i = 0; i < 20; ++i) {
    seq.emplace_back(data + i, i + 1);
    want.emplace_back(data + i, i + 1);
  }
  size_t written = 0;
  layer.async_write_some(seq, [&](error_code, size_t n) { written = n; });
  ASSERT_EQ(next.pending->size(), 1u);
  EXPECT_FALSE(next.pending->front().single);
  EXPECT_TRUE(next.pending->front().write);
  EXPECT_EQ(next.pending->front().buffers, want);
  next.Finish(0, 7);
  EXPECT_EQ(written, 7u);
}

TEST(AsioLayer, OperationsBeyondTheSlotsAndHandlersThatOutliveTheLayer) {
  net::io_context ioc;
  auto owner = std::make_shared<int>(0);  // held by every handler, to see them destroyed
  std::vector<int> done;
  std::shared_ptr<std::list<Pending>> pending;
  {
    ErasedLayer<FakeStream> layer(ioc);
    pending = layer.next_layer().pending;
    char data[8];
    for (int i = 0; i < 5; ++i) {
      auto h = [&done, owner, i](error_code, size_t) { done.push_back(i); };
      if (i % 2)
        layer.async_write_some(net::buffer(data), h);
      else
        layer.async_read_some(net::buffer(data), h);
    }
    ASSERT_EQ(pending->size(), 5u);
    // Out of order, so slots and heap are freed in every order.
    layer.next_layer().Finish(2, 0);
    layer.next_layer().Finish(0, 0);
    layer.next_layer().Finish(2, 0);
    EXPECT_EQ(done, (std::vector<int>{2, 0, 4}));

    // Two left pending when the layer goes.
    ASSERT_EQ(pending->size(), 2u);
  }
  EXPECT_EQ(owner.use_count(), 3);
  pending->clear();  // destroyed without running, as a stopped I/O context does
  EXPECT_EQ(owner.use_count(), 1);
  EXPECT_EQ(done.size(), 3u);
}

// A handler that says it continues an operation.
struct Continuing {
  bool* ran;
  void operator()(error_code, size_t) { *ran = true; }
  friend bool asio_handler_is_continuation(Continuing*) { return true; }
};

TEST(AsioLayer, KeepsTheHandlersExecutorCancellationSlotAndContinuation) {
  net::io_context ioc, other;
  ErasedLayer<FakeStream> layer(ioc);
  auto& next = layer.next_layer();
  char data[4];
  net::cancellation_signal cancel;
  bool ran = false;
  layer.async_read_some(net::buffer(data), net::bind_cancellation_slot(
                                               cancel.slot(), net::bind_executor(other, [](error_code, size_t) {})));
  layer.async_write_some(net::buffer(data), Continuing{&ran});
  layer.async_write_some(net::buffer(data), [](error_code, size_t) {});
  ASSERT_EQ(next.pending->size(), 3u);
  auto it = next.pending->begin();
  auto& bound = (it++)->handler;
  EXPECT_TRUE(bound.get_executor() == net::any_io_executor(other.get_executor()));
  EXPECT_TRUE(bound.get_cancellation_slot() == cancel.slot());
  EXPECT_FALSE(boost_asio_handler_cont_helpers::is_continuation(bound));
  auto& continuing = (it++)->handler;
  EXPECT_TRUE(boost_asio_handler_cont_helpers::is_continuation(continuing));
  auto& plain = it->handler;
  EXPECT_TRUE(plain.get_executor() == net::any_io_executor(ioc.get_executor()));
  EXPECT_FALSE(plain.get_cancellation_slot().is_connected());
  EXPECT_FALSE(boost_asio_handler_cont_helpers::is_continuation(plain));
  next.Finish(1, 1);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace base::asio
