// The unbounded channel: order, disconnection only after the queue drains, clones,
// failed sends once the receiver is gone, and concurrent senders.
#include "lib/pool/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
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

TEST(Channel, ConcurrentSendersDeliverEverythingOnce) {
  kavo::testing::Watchdog watchdog(60s, "concurrent senders");
  constexpr int kThreads = 6, kEach = 5000;
  auto [sender, receiver] = make_channel<int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, s = sender]() mutable {
      for (int k = 0; k < kEach; ++k) s.send(t * kEach + k);
    });
  }
  { auto gone = std::move(sender); }
  std::vector<int> seen(kThreads * kEach, 0);
  std::vector<int> last(kThreads, -1);
  while (auto v = receiver.recv()) {
    ++seen[*v];
    // Messages of one sender keep their order.
    EXPECT_GT(*v % kEach, last[*v / kEach]);
    last[*v / kEach] = *v % kEach;
  }
  for (auto& t : threads) t.join();
  for (int v = 0; v < kThreads * kEach; ++v) ASSERT_EQ(seen[v], 1) << v;
}

}  // namespace
}  // namespace kavo
