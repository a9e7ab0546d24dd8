/*
 * Exercises three thread channels: Broadcast with its receivers, the one-value OneShot pair and
 * BoundedQueue. Single-thread tests pin down statuses and counts, while threaded ones run senders
 * and receivers on jthreads. Those threads are joined at block end, before the tests check that
 * every value was accounted for in order.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bounded_queue.h"
#include "base/broadcast.h"
#include "base/oneshot.h"

namespace brenvik {
namespace {

using namespace std::chrono_literals;

TEST(BroadcastThreads, ALaggardLosesTheOldestAndIsToldHowMany) {
  Broadcast<int> channel(1024);
  auto rx = channel.subscribe();
  for (int i = 0; i < 2000; ++i)
    ASSERT_TRUE(channel.send(i));
  auto first = rx.try_recv();
  ASSERT_EQ(first.status, BroadcastStatus::Lost);
  // With room for 1024 and 2000 sent, the receiver fell 2000 - 1024 = 976 behind. One Lost status
  // reports that count, then 976 through 1999 arrive in order.
  EXPECT_EQ(first.lost, 976u);
  for (int i = 976; i < 2000; ++i) {
    auto item = rx.try_recv();
    ASSERT_EQ(item.status, BroadcastStatus::Value) << i;
    EXPECT_EQ(*item.value, i);
  }
  // An empty channel that is still open gives TimedOut from try_recv, not Closed.
  EXPECT_EQ(rx.try_recv().status, BroadcastStatus::TimedOut);
}

TEST(BroadcastThreads, AValueSentBeforeSubscribingNeverArrives) {
  Broadcast<std::string> channel(4);
  EXPECT_FALSE(channel.send("early"));  // nobody listens: dropped
  auto rx = channel.subscribe();
  EXPECT_EQ(rx.try_recv().status, BroadcastStatus::TimedOut);
  auto late = channel.subscribe();
  ASSERT_TRUE(channel.send("both"));
  auto a = rx.try_recv();
  auto b = late.try_recv();
  ASSERT_EQ(a.status, BroadcastStatus::Value);
  ASSERT_EQ(b.status, BroadcastStatus::Value);
  // Both receivers hold a pointer to the same stored value, so the values are compared by address.
  EXPECT_EQ(a.value.get(), b.value.get());  // one stored value, shared
}

TEST(BroadcastThreads, ClosingDrainsWhatIsKeptThenSaysClosed) {
  std::optional<Broadcast<int>> channel(std::in_place, 8);
  auto rx = channel->subscribe();
  ASSERT_TRUE(channel->send(7));
  // Resetting the optional destroys the channel while the receiver lives on; the kept 7 is still
  // delivered, and only the next receive sees Closed.
  channel.reset();
  auto item = rx.recv({}, 5s);
  ASSERT_EQ(item.status, BroadcastStatus::Value);
  EXPECT_EQ(*item.value, 7);
  EXPECT_EQ(rx.recv({}, 5s).status, BroadcastStatus::Closed);
}

TEST(BroadcastThreads, AStopEndsAWaitingReceive) {
  Broadcast<int> channel(8);
  auto rx = channel.subscribe();
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  // A stop request ends the wait with TimedOut, the same status as a passed deadline.
  EXPECT_EQ(rx.recv(stop.get_token()).status, BroadcastStatus::TimedOut);
}

TEST(BroadcastThreads, EveryReceiverAccountsForEveryValueInOrder) {
  constexpr int kValues = 20000;
  constexpr int kReceivers = 4;
  // A capacity of 64 against 20000 values lets slow receivers lag, so each receiver tallies both
  // delivered values and Lost counts.
  Broadcast<int> channel(64);
  std::vector<BroadcastReceiver<int>> receivers;
  for (int r = 0; r < kReceivers; ++r)
    receivers.push_back(channel.subscribe());
  std::vector<uint64_t> seen(kReceivers, 0);
  std::vector<char> ordered(kReceivers, 1);
  {
    std::vector<std::jthread> threads;
    for (int r = 0; r < kReceivers; ++r)
      threads.emplace_back([&, r] {
        int last = -1;
        while (seen[r] < kValues) {
          auto item = receivers[r].recv({}, 10s);
          if (item.status == BroadcastStatus::Lost) {
            seen[r] += item.lost;
            // Lost values move the expected next value forward, so the order check skips the gap.
            last += static_cast<int>(item.lost);
          } else if (item.status == BroadcastStatus::Value) {
            if (*item.value != last + 1)
              ordered[r] = 0;
            last = *item.value;
            ++seen[r];
          } else {
            // Any other status (a 10 s timeout or Closed) ends this receiver early, which its seen
            // count then shows.
            return;
          }
        }
      });
    for (int i = 0; i < kValues; ++i)
      channel.send(i);
  }
  for (int r = 0; r < kReceivers; ++r) {
    EXPECT_EQ(seen[r], static_cast<uint64_t>(kValues)) << r;
    EXPECT_TRUE(ordered[r]) << r;
  }
}

TEST(OneShotThreads, EndsAndOutcomes) {
  {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_TRUE(tx.send(1));
    EXPECT_FALSE(tx.send(2));  // one value only
    auto got = rx.recv({}, 5s);
    ASSERT_EQ(got.status, OneShotStatus::Value);
    EXPECT_EQ(*got.value, 1);
    EXPECT_EQ(rx.recv({}, 10ms).status, OneShotStatus::Closed);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv({}, 5s).status, OneShotStatus::Closed);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_TRUE(tx.is_open());
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.is_open());
    EXPECT_FALSE(tx.send(3));  // nobody to receive it
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_EQ(rx.recv({}, 10ms).status, OneShotStatus::TimedOut);
    EXPECT_TRUE(tx.send(4));  // a timed-out receiver still receives later
    EXPECT_EQ(rx.recv({}, 5s).status, OneShotStatus::Value);
  }
}

TEST(OneShotThreads, ASendWakesAReceiverOnAnotherThread) {
  auto [tx, rx] = make_oneshot<std::string>();
  std::jthread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.send("decided");
  });
  auto got = rx.recv({}, 10s);
  ASSERT_EQ(got.status, OneShotStatus::Value);
  EXPECT_EQ(*got.value, "decided");
}

TEST(BoundedQueueThreads, HoldsAtMostItsCapacityAndKeepsOrder) {
  BoundedQueue<int> queue(2);
  EXPECT_TRUE(queue.try_push(1));
  EXPECT_TRUE(queue.try_push(2));
  EXPECT_FALSE(queue.try_push(3));
  // The third push blocks until the first pop makes room, so the pops still give 1, 2, 3 in order.
  std::jthread producer([&] { EXPECT_TRUE(queue.push(3)); });  // waits for room
  EXPECT_EQ(queue.pop({}, 5s), 1);
  EXPECT_EQ(queue.pop({}, 5s), 2);
  EXPECT_EQ(queue.pop({}, 5s), 3);
  EXPECT_EQ(queue.pop({}, 10ms), std::nullopt);
}

TEST(BoundedQueueThreads, CloseRefusesPushesAndDrains) {
  BoundedQueue<int> queue(4);
  EXPECT_TRUE(queue.push(1));
  queue.close();
  EXPECT_FALSE(queue.push(2));
  EXPECT_FALSE(queue.try_push(2));
  EXPECT_EQ(queue.pop(), 1);
  EXPECT_EQ(queue.pop(), std::nullopt);
}

TEST(BoundedQueueThreads, AStopEndsABlockedPushAndPop) {
  BoundedQueue<int> queue(1);
  ASSERT_TRUE(queue.push(1));
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  // The queue is full, so this push waits until the stop 20 ms later and returns false. The pop
  // then takes 1 at once, and a second pop under the requested stop gives nothing.
  EXPECT_FALSE(queue.push(2, stop.get_token()));
  EXPECT_EQ(queue.pop(stop.get_token()), 1);
  EXPECT_EQ(queue.pop(stop.get_token()), std::nullopt);
  EXPECT_EQ(queue.size(), 0u);
}

TEST(BoundedQueueThreads, ManyProducersAndConsumersLoseNothing) {
  constexpr int kPerProducer = 2000;
  BoundedQueue<int> queue(8);
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < 3; ++c)
      consumers.emplace_back([&] {
        // Each consumer pops until pop gives nothing: once the queue is closed and empty, or after
        // 10 s with nothing.
        while (auto v = queue.pop({}, 10s)) {
          sum += *v;
          ++count;
        }
      });
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < 3; ++p)
        producers.emplace_back([&] {
          for (int i = 1; i <= kPerProducer; ++i)
            queue.push(i);
        });
    }
    // The producers' block ends only after every push is done, so the queue closes with all values
    // in; the consumers then drain it and exit.
    queue.close();
  }
  EXPECT_EQ(count.load(), 3 * kPerProducer);
  // Each producer pushes 1..2000, whose sum is 2000*2001/2 = 2001000, so three producers give
  // 6003000.
  EXPECT_EQ(sum.load(), 3L * kPerProducer * (kPerProducer + 1) / 2);
}

}  // namespace
}  // namespace brenvik
