/*
 * Tests Mutex and MutexLock with thread-safety annotations. Box guards a vector with the mutex and
 * waits on it through condition_variable_any with a stop token. Writers put values while a waiter
 * blocks until all of them arrive. A stop request alone must wake a waiter, and try_lock must fail
 * from another thread while the mutex is held.
 */
#include "base/mutex.h"

#include <algorithm>
#include <condition_variable>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brenvik {
namespace {

// The sketch from the header: a waiter on std::condition_variable_any over a Mutex.
class Box {
 public:
  void put(int v) EXCLUDES(m_mutex) {
    MutexLock lock(m_mutex);
    m_values.push_back(v);
    // Each put wakes every waiter, so each one rechecks the count under the lock.
    m_changed.notify_all();
  }

  // Waits until `count` values are in, or until stopped; false when stopped first.
  bool wait_for(size_t count, std::stop_token stop) EXCLUDES(m_mutex) {
    MutexLock lock(m_mutex);
    // The stop_token overload of wait returns the predicate's last value, so a stop that comes
    // before enough values gives false.
    return m_changed.wait(m_mutex, stop,
                          [&]() REQUIRES(m_mutex) { return m_values.size() >= count; });
  }

  std::vector<int> values() EXCLUDES(m_mutex) {
    MutexLock lock(m_mutex);
    return m_values;
  }

 private:
  Mutex m_mutex;
  std::vector<int> m_values GUARDED_BY(m_mutex);
  std::condition_variable_any m_changed;
};

TEST(MutexThreads, WaitersSeeEveryValuePutByOtherThreads) {
  Box box;
  constexpr int kWriters = 4, kEach = 200;
  bool seen = false;
  std::jthread waiter([&](std::stop_token stop) { seen = box.wait_for(kWriters * kEach, stop); });
  {
    // The writers are jthreads inside this block, so leaving it joins them all before the waiter
    // is joined.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&box, w] {
        for (int i = 0; i < kEach; ++i)
          box.put(w * kEach + i);
      });
  }
  waiter.join();
  EXPECT_TRUE(seen);
  std::vector<int> values = box.values();
  std::sort(values.begin(), values.end());
  ASSERT_EQ(values.size(), size_t{kWriters * kEach});
  for (int i = 0; i < kWriters * kEach; ++i)
    EXPECT_EQ(values[i], i);
}

TEST(MutexThreads, AStopWakesAWaiterThatNothingElseWould) {
  Box box;
  bool seen = true;
  std::jthread waiter([&](std::stop_token stop) { seen = box.wait_for(1, stop); });
  waiter.request_stop();
  waiter.join();
  EXPECT_FALSE(seen);
}

TEST(Mutex, TryLockFailsWhileHeldAndSucceedsAfter) {
  Mutex mutex;
  {
    MutexLock lock(mutex);
    bool taken = true;
    std::thread([&] {
      taken = mutex.try_lock();
      if (taken)
        mutex.unlock();
    }).join();
    EXPECT_FALSE(taken);
  }
  ASSERT_TRUE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
}  // namespace brenvik
