// The channel: order, disconnection only after the queue drains, clones, failed sends
// once the receiver is gone, concurrent senders, and senders waiting on a full channel.
#include "lib/pool/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "watchdog.hpp"

namespace kavo {
namespace {

using namespace std::chrono_literals;

TEST(Channel, FifoThenDisconnectedOnceTheLastCloneIsGone) {
  auto [sender, receiver] = make_channel<std::string>();
  Sender<std::string> clone = sender;
  EXPECT_TRUE(sender.send("a"));
  EXPECT_TRUE(clone.send("b"));
  EXPECT_TRUE(sender.send("c"));
  { Sender<std::string> dropped = std::move(sender); }
  EXPECT_EQ(receiver.recv(), "a");
  { Sender<std::string> dropped = std::move(clone); }
  // Queued messages come before the disconnection.
  EXPECT_EQ(receiver.recv(), "b");
  EXPECT_EQ(receiver.recv(), "c");
  EXPECT_EQ(receiver.recv(), std::nullopt);
  EXPECT_EQ(receiver.recv(), std::nullopt);
}

TEST(Channel, SendFailsAndDropsOnceTheReceiverIsGone) {
  auto channel = make_channel<std::shared_ptr<int>>();
  Sender<std::shared_ptr<int>> sender = std::move(channel.first);
  auto queued = std::make_shared<int>(1);
  auto late = std::make_shared<int>(2);
  EXPECT_TRUE(sender.send(queued));
  { auto receiver = std::move(channel.second); }
  EXPECT_EQ(queued.use_count(), 1);  // the unread message was dropped with the receiver
  EXPECT_FALSE(sender.send(late));
  EXPECT_EQ(late.use_count(), 1);
}

TEST(Channel, CopyAssignmentAndMovedFromSenders) {
  auto [a, receiver] = make_channel<int>();
  auto [b, other_receiver] = make_channel<int>();
  b = a;  // b leaves its own channel, which is now disconnected
  EXPECT_EQ(other_receiver.recv(), std::nullopt);
  Sender<int> moved = std::move(a);
  EXPECT_FALSE(a.send(1));  // NOLINT: a moved-from sender holds nothing
  EXPECT_TRUE(b.send(2));
  { auto gone = std::move(b); }
  { auto gone = std::move(moved); }
  EXPECT_EQ(receiver.recv(), 2);
  EXPECT_EQ(receiver.recv(), std::nullopt);
}

TEST(Channel, RecvWaitsForAMessage) {
  kavo::testing::Watchdog watchdog(30s, "blocking recv");
  auto [sender, receiver] = make_channel<int>();
  std::thread producer([s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(50ms);
    s.send(42);
  });
  EXPECT_EQ(receiver.recv(), 42);
  EXPECT_EQ(receiver.recv(), std::nullopt);
  producer.join();
}

TEST(Channel, WaitForTellsWhetherRecvWouldBlock) {
  auto [sender, receiver] = make_channel<int>();
  EXPECT_FALSE(receiver.wait_for(1ms));
  std::thread late([&sender] {
    std::this_thread::sleep_for(20ms);
    sender.send(7);
  });
  EXPECT_TRUE(receiver.wait_for(10s));
  late.join();
  EXPECT_TRUE(receiver.wait_for(0ms));  // the message is still queued
  EXPECT_EQ(receiver.recv(), 7);
  EXPECT_FALSE(receiver.wait_for(1ms));
  { Sender<int> dropped = std::move(sender); }
  EXPECT_TRUE(receiver.wait_for(0ms));  // disconnected: recv returns at once
  EXPECT_EQ(receiver.recv(), std::nullopt);
}

TEST(Channel, ConcurrentSendersDeliverEverythingOnce) {
  kavo::testing::Watchdog watchdog(60s, "concurrent senders");
  constexpr int kThreads = 6, kEach = 5000;
  for (std::size_t capacity : {channel_detail::kUnbounded, std::size_t{16}}) {
    SCOPED_TRACE(capacity);
    auto [sender, receiver] = make_channel<int>(capacity);
    std::atomic<std::size_t> sent{0};  // counted after each send, so never ahead of the queue
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &sent, s = sender]() mutable {
        for (int k = 0; k < kEach; ++k) {
          s.send(t * kEach + k);
          sent.fetch_add(1);
        }
      });
    }
    { auto gone = std::move(sender); }
    std::vector<int> seen(kThreads * kEach, 0);
    std::vector<int> last(kThreads, -1);
    std::size_t received = 0;
    while (auto v = receiver.recv()) {
      ++received;
      // A slow receiver now and then, so that bounded senders fill the queue and wait.
      if (received % 1000 == 0) std::this_thread::sleep_for(2ms);
      if (capacity != channel_detail::kUnbounded) {
        ASSERT_LE(sent.load(), received + capacity);
      }
      ++seen[*v];
      // Messages of one sender keep their order.
      EXPECT_GT(*v % kEach, last[*v / kEach]);
      last[*v / kEach] = *v % kEach;
    }
    for (auto& t : threads) t.join();
    for (int v = 0; v < kThreads * kEach; ++v) ASSERT_EQ(seen[v], 1) << v;
  }
}

TEST(Channel, FullChannelSenderWaitsForRoomOrTheReceiversEnd) {
  kavo::testing::Watchdog watchdog(30s, "sender waiting for room");
  for (std::size_t capacity : {1u, 2u}) {
    for (bool drop_receiver : {false, true}) {
      SCOPED_TRACE(std::to_string(capacity) + (drop_receiver ? " receiver dropped" : " received"));
      auto channel = make_channel<std::size_t>(capacity);
      Sender<std::size_t>& sender = channel.first;
      std::optional<Receiver<std::size_t>> receiver(std::move(channel.second));
      for (std::size_t k = 0; k < capacity; ++k) EXPECT_TRUE(sender.send(k));
      std::atomic<int> late_result{-1};  // -1 while the late send waits
      std::thread late([&late_result, capacity, s = sender]() mutable {
        late_result = s.send(capacity) ? 1 : 0;
      });
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(late_result.load(), -1);
      if (drop_receiver) {
        receiver.reset();
      } else {
        EXPECT_EQ(receiver->recv(), 0u);
      }
      late.join();
      EXPECT_EQ(late_result.load(), drop_receiver ? 0 : 1);
      if (drop_receiver) continue;
      { auto gone = std::move(sender); }
      for (std::size_t k = 1; k <= capacity; ++k) EXPECT_EQ(receiver->recv(), k);
      EXPECT_EQ(receiver->recv(), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace kavo
