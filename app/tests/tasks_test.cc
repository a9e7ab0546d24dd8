// The core's own task threads: those that ended are let go by the next start, a running one is
// kept until the core closes, and closing stops and joins it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "app/local_api.h"
#include "app/tests/app_test_env.h"

namespace brenvik::app {
namespace {

using testing::TempHome;

TEST(AppTasks, EndedTasksAreLetGoAndARunningOneIsStoppedOnClose) {
  // Declared before the core, which may still stop its tasks if an assertion returns early.
  std::atomic<bool> long_task_stopped{false};
  std::atomic<int> ran{0};
  TempHome home;
  auto made = create_local_api(home.path(), EventSink());
  ASSERT_TRUE(made) << made.error().message();
  std::shared_ptr<LocalApi> api = std::move(*made);

  // One task that runs until the core closes.
  ASSERT_TRUE(api->start_task([&](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait(lock, stop, [] { return false; });
    long_task_stopped = true;
  }));

  constexpr int kShort = 20;
  for (int i = 0; i < kShort; ++i)
    ASSERT_TRUE(api->start_task([&](std::stop_token) { ++ran; }));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ran < kShort && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(ran, kShort);

  // Each start lets go of the tasks that have ended by then; the long one stays.
  size_t kept = api->kept_tasks();
  while (kept > 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(api->start_task([](std::stop_token) {}));
    kept = api->kept_tasks();
  }
  EXPECT_LE(kept, 3u);
  EXPECT_GE(kept, 1u);
  EXPECT_FALSE(long_task_stopped);

  api.reset();
  EXPECT_TRUE(long_task_stopped);
}

}  // namespace
}  // namespace brenvik::app
