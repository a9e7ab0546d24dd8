// The request pool of the core: a request that finds every thread busy and the queue full is
// answered "busy" at once, and never run on the caller's thread, which in the window is the main
// thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/local_api.h"
#include "app/tests/app_test_env.h"
#include "core/http/tests/test_server.h"

namespace brenvik::app {
namespace {

using namespace std::chrono_literals;
using testing::TempHome;

// The replies of the requests, by number, with the thread each came on.
class Replies {
 public:
  LocalApi::Reply reply(int number) {
    return [this, number](Result<JsonValue> result) {
      std::lock_guard lock(m_mutex);
      m_replies.push_back({number, std::move(result), std::this_thread::get_id()});
      m_changed.notify_all();
    };
  }

  struct Answer {
    int number;
    Result<JsonValue> result;
    std::thread::id thread;
  };

  // The reply of request `number`, waiting for it up to a minute.
  std::optional<Answer> wait(int number) {
    std::unique_lock lock(m_mutex);
    std::optional<Answer> found;
    m_changed.wait_for(lock, 60s, [&] {
      for (const Answer& answer : m_replies)
        if (answer.number == number)
          found = answer;
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Answer> m_replies;
};

TEST(AppRequests, AFullQueueAnswersBusyWithoutRunningTheRequestHere) {
  // An MCP server that takes requests and answers none until the end of the case.
  brenvik::testing::TestServer server;
  std::atomic<int> held{0};
  server.server().Post("/mcp", [&](const httplib::Request&, httplib::Response& response) {
    ++held;
    server.hold(120s);
    response.status = 503;
  });
  server.start();

  TempHome home;
  Replies replies;
  LocalApiOptions options;
  options.request_threads = 1;
  options.queued_requests = 1;
  auto made = create_local_api(home.path(), EventSink(), options);
  ASSERT_TRUE(made) << made.error().message();
  std::shared_ptr<LocalApi> api = std::move(*made);
  // Lets the server go before the core waits for its requests, however the case ends.
  struct ReleaseAtEnd {
    brenvik::testing::TestServer& server;
    ~ReleaseAtEnd() { server.release(); }
  } release_at_end{server};

  // The one thread waits for the server.
  api->handle("mcp.add",
              JsonValue{{"name", "silent"}, {"command", JsonValue::array({server.url() + "/mcp"})}},
              replies.reply(1));
  for (int i = 0; i < 600 && held == 0; ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(held, 1);
  // One request waits for the thread; the next finds no room.
  api->handle("status", JsonValue(), replies.reply(2));
  api->handle("status", JsonValue(), replies.reply(3));
  auto busy = replies.wait(3);
  ASSERT_TRUE(busy);
  ASSERT_FALSE(busy->result) << busy->result->dump();
  EXPECT_EQ(busy->result.error().message(), "busy: too many requests at once; try again");

  // The others are answered once the server lets go, on the pool's thread.
  server.release();
  auto added = replies.wait(1);
  ASSERT_TRUE(added);
  EXPECT_FALSE(added->result);
  auto status = replies.wait(2);
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->result) << status->result.error().message();
  EXPECT_EQ(status->result->at("backend"), "local");
  EXPECT_NE(status->thread, std::this_thread::get_id());
  EXPECT_EQ(added->thread, status->thread);

  // With room again, a request runs as usual.
  api->handle("status", JsonValue(), replies.reply(4));
  auto later = replies.wait(4);
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->result);
  EXPECT_NE(later->thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace brenvik::app
