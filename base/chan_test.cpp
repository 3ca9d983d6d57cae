#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace base {
namespace {

// Several senders and receivers on one channel: a receiver is never told "nothing"
// while the channel is open, a bounded channel never holds more than its capacity,
// and every item arrives exactly once.
TEST(Chan, ManySendersAndReceiversKeepTheCapacityAndLoseNothing) {
  constexpr int kSenders = 4, kReceivers = 4, kPerSender = 500;
  for (size_t capacity : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(capacity);
    Chan<int64_t> ch(capacity);
    std::atomic<size_t> most_queued{0};
    std::atomic<int> empty_while_open{0};
    std::atomic<int64_t> sum{0}, count{0};
    auto note_size = [&] {
      size_t n = ch.Size();
      for (size_t seen = most_queued.load(); n > seen && !most_queued.compare_exchange_weak(seen, n);) {
      }
    };
    {
      std::vector<std::jthread> receivers;
      receivers.reserve(kReceivers);
      for (int r = 0; r < kReceivers; ++r) {
        receivers.emplace_back([&] {
          while (true) {
            auto v = ch.Recv();
            if (!v) {
              if (!ch.Closed()) {
                ++empty_while_open;
                continue;
              }
              return;
            }
            note_size();
            sum += *v;
            ++count;
          }
        });
      }
      {
        std::vector<std::jthread> senders;
        senders.reserve(kSenders);
        for (int s = 0; s < kSenders; ++s) {
          senders.emplace_back([&, s] {
            for (int i = 1; i <= kPerSender; ++i) {
              EXPECT_TRUE(ch.Send(int64_t{s} * kPerSender + i));
              note_size();
            }
          });
        }
      }
      ch.Close();
    }
    constexpr int64_t n = int64_t{kSenders} * kPerSender;
    EXPECT_EQ(empty_while_open.load(), 0);
    EXPECT_LE(most_queued.load(), capacity);
    EXPECT_EQ(count.load(), n);
    EXPECT_EQ(sum.load(), n * (n + 1) / 2);
  }
}

// An unbounded channel takes everything without waiting; one of no capacity is refused.
TEST(Chan, UnboundedNeverWaitsAndZeroIsRefused) {
  Chan<int> ch(kUnbounded);
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(ch.TrySend(i));
  EXPECT_TRUE(ch.Send(-1));
  EXPECT_EQ(ch.Size(), 10001u);
  EXPECT_EQ(ch.TryRecv(), 0);
  Chan<int> one(1);
  EXPECT_TRUE(one.TrySend(1));
  EXPECT_FALSE(one.TrySend(2));
  EXPECT_DEATH(Chan<int>{0}, "a channel holds at least one item");
}

}  // namespace
}  // namespace base
