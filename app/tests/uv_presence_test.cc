// The kept answer of the `uv` lookup: one lookup at a time, none while a young answer is kept,
// the kept answer while another caller looks up, and a new lookup when an install asks for one.

#include "app/uv_presence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace brenvik::app {
namespace {

using namespace std::chrono_literals;

// A lookup that waits for the test to open its gate, then answers `answer`.
class GatedProbe {
 public:
  bool operator()() {
    std::unique_lock lock(m_mutex);
    ++m_running;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_open; });
    --m_running;
    return m_answer;
  }
  void close(bool answer) {
    std::lock_guard lock(m_mutex);
    m_open = false;
    m_answer = answer;
  }
  void open() {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }
  // Waits until a lookup is held at the gate.
  bool wait_running() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, 60s, [this] { return m_running > 0; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_open = true;
  bool m_answer = true;
  int m_running = 0;
};

TEST(UvPresence, CallersAtOnceShareOneLookup) {
  GatedProbe probe;
  probe.close(true);
  UvPresence uv([&] { return probe(); });
  std::atomic<int> answered_yes{0};
  std::vector<std::jthread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] { answered_yes += uv.recent() ? 1 : 0; });
  ASSERT_TRUE(probe.wait_running());
  probe.open();
  callers.clear();
  EXPECT_EQ(answered_yes, 8);
  EXPECT_EQ(uv.lookups(), 1u);
  // Within the minute the answer is kept.
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(uv.recent());
  EXPECT_EQ(uv.lookups(), 1u);
  // An install about to start looks up again.
  probe.close(false);
  probe.open();
  EXPECT_FALSE(uv.fresh());
  EXPECT_EQ(uv.lookups(), 2u);
  EXPECT_FALSE(uv.recent());
  EXPECT_EQ(uv.lookups(), 2u);
}

TEST(UvPresence, AStaleAnswerServesWhileAnotherCallerLooksUp) {
  GatedProbe probe;
  // Every answer is stale at once: each call would look up, unless one already does.
  UvPresence uv([&] { return probe(); }, 0s);
  EXPECT_TRUE(uv.recent());
  EXPECT_EQ(uv.lookups(), 1u);

  probe.close(false);
  auto looking = std::async(std::launch::async, [&] { return uv.recent(); });
  ASSERT_TRUE(probe.wait_running());
  // The lookup is held at its gate: these answer from the last answer without waiting for it.
  auto meanwhile = std::async(std::launch::async, [&] { return uv.recent() && uv.recent(); });
  ASSERT_EQ(meanwhile.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(meanwhile.get());
  // An install's lookup waits for the running one instead of starting a second.
  auto install = std::async(std::launch::async, [&] { return uv.fresh(); });
  probe.open();
  EXPECT_FALSE(looking.get());
  EXPECT_FALSE(install.get());
  EXPECT_LE(uv.lookups(), 3u);
  EXPECT_GE(uv.lookups(), 2u);
}

TEST(UvPresence, AnOldAnswerIsLookedUpAgain) {
  std::atomic<int> calls{0};
  UvPresence uv([&] { return ++calls % 2 == 1; }, 1ms);
  EXPECT_TRUE(uv.recent());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(uv.recent());
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace brenvik::app
