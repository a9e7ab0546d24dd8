#include "base/work_queue.h"

#include <atomic>
#include <future>
#include <latch>
#include <vector>

#include <gtest/gtest.h>

namespace brenvik {
namespace {

TEST(WorkQueueThreads, AFullQueueRefusesAndAcceptedJobsRunInOrder) {
  std::vector<int> order;  // written by the queue's one thread, read after it is joined
  std::latch started(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    WorkQueue queue(1, 2);
    ASSERT_TRUE(queue.post([&] {
      started.count_down();
      released.wait();
      order.push_back(0);
    }));
    started.wait();  // the first job has left the queue: two may wait
    EXPECT_TRUE(queue.post([&] { order.push_back(1); }));
    EXPECT_TRUE(queue.post([&] { order.push_back(2); }));
    EXPECT_FALSE(queue.post([&] { order.push_back(3); }));
    release.set_value();
  }  // the accepted jobs run before the queue is gone
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(WorkQueueThreads, EveryAcceptedJobRunsOnceBeforeTheQueueIsGone) {
  constexpr int kJobs = 500;
  std::vector<std::atomic<int>> runs(kJobs);
  {
    WorkQueue queue(4, kJobs);
    EXPECT_EQ(queue.threads(), 4u);
    for (int i = 0; i < kJobs; ++i)
      ASSERT_TRUE(queue.post([&runs, i] { ++runs[i]; }));
  }
  for (int i = 0; i < kJobs; ++i)
    EXPECT_EQ(runs[i].load(), 1) << i;
}

TEST(WorkQueueThreads, NoThreadsAsksForOne) {
  std::atomic<bool> ran{false};
  {
    WorkQueue queue(0, 1);
    EXPECT_EQ(queue.threads(), 1u);
    ASSERT_TRUE(queue.post([&] { ran = true; }));
  }
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace brenvik
