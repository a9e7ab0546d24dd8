/*
 * Tests that TaskGroup gives each body a stop token, and that close requests every stop, joins
 * every body and refuses later starts. A second test checks that finished bodies are joined by
 * reap or by the next start. A third checks that bodies starting more bodies while close runs are
 * refused. Steps that depend on timing go through eventually, which polls rather than sleeping a
 * fixed time.
 */
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

namespace brenvik {
namespace {

using namespace std::chrono_literals;

// Waits (up to ten seconds) until `done` holds.
template <typename F>
bool eventually(F done) {
  // 1000 tries 10 ms apart give the ten seconds, and the check after the loop counts as one more
  // try.
  for (int i = 0; i < 1000; ++i) {
    if (done())
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(TaskGroup, CloseStopsEveryTaskAndJoinsIt) {
  std::atomic<int> ended = 0;
  std::atomic<int> started = 0;
  {
    TaskGroup group;
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(group.start([&](std::stop_token stop) {
        ++started;
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // The predicate never holds, so this wait ends only when the group requests a stop, which
        // keeps all four bodies running until close.
        wake.wait(lock, stop, [] { return false; });
        ++ended;
      }));
    ASSERT_TRUE(eventually([&] { return started == 4; }));
    EXPECT_EQ(group.size(), 4u);
    group.close();
    EXPECT_EQ(ended, 4);  // joined: every body has returned
    EXPECT_EQ(group.size(), 0u);
    EXPECT_FALSE(group.start([&](std::stop_token) { ++started; }));
    group.close();  // nothing left
  }
  EXPECT_EQ(started, 4);
}

TEST(TaskGroup, FinishedTasksAreJoinedByTheNextStartOrByReap) {
  TaskGroup group;
  std::atomic<int> runs = 0;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(group.start([&](std::stop_token) { ++runs; }));
  ASSERT_TRUE(eventually([&] {
    group.reap();
    return group.size() == 0;
  }));
  EXPECT_EQ(runs, 3);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(group.start([&](std::stop_token) { ++runs; }));
  ASSERT_TRUE(group.start([released](std::stop_token) { released.wait(); }));
  // Once the first has finished, a later start joins it; the waiting ones stay. Each try starts
  // one more waiting task, so that only the first can have been joined.
  size_t waiting = 1;
  ASSERT_TRUE(eventually([&] {
    if (!group.start([released](std::stop_token) { released.wait(); }))
      return false;
    ++waiting;
    // After the first two starts size is 2. On the first try waiting becomes 2, and size reads 3
    // until the finished body is joined, then 2.
    return group.size() == waiting;
  }));
  EXPECT_EQ(runs, 4);
  release.set_value();
  group.close();
  EXPECT_EQ(group.size(), 0u);
}

TEST(TaskGroup, ATaskStartedByATaskWhileClosingIsRefused) {
  TaskGroup group;
  std::atomic<int> refused = 0;
  std::atomic<int> inner = 0;
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(group.start([&](std::stop_token stop) {
      while (!stop.stop_requested())
        if (group.start([&](std::stop_token) { ++inner; }))
          std::this_thread::sleep_for(1ms);
      // Once close has requested the stop this start must be refused, so each of the eight bodies
      // counts one refusal.
      if (!group.start([&](std::stop_token) { ++inner; }))
        ++refused;
    }));
  std::this_thread::sleep_for(20ms);
  group.close();
  EXPECT_EQ(refused, 8);
  EXPECT_EQ(group.size(), 0u);
}

}  // namespace
}  // namespace brenvik
