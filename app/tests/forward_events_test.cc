/*
 * Runs forward_events on its own thread over a broadcast subscription and checks what reaches the
 * sink, in sending order. A notice with a string "event" goes under that channel whole, except
 * that an "approval" notice passes only its "approval" member, or a null value when it has none.
 * Any other JSON, non-objects included, goes whole under the empty channel.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "app/local_api.h"
#include "base/broadcast.h"

namespace brenvik::app {
namespace {

TEST(AppForwardEvents, NoticesReachTheSinkUnderTheirChannelInOrder) {
  std::mutex mutex;
  std::vector<std::pair<std::string, JsonValue>> seen;
  // The sink runs on the forwarder thread, so the mutex guards seen.
  EventSink sink([&](std::string_view name, JsonValue payload) {
    std::lock_guard lock(mutex);
    seen.emplace_back(std::string(name), std::move(payload));
  });
  const char* notices[] = {
      R"({"event":"ledger","seq":1})",
      R"({"event":"approval","approval":{"request_hash":"h"}})",
      R"({"event":"approval"})",
      R"({"seq":2})",
      R"({"event":5})",
      R"([1,2])",
      R"({"event":"run","outcome":"Done"})",
  };
  std::thread forwarder;
  {
    auto broadcast = std::make_unique<Broadcast<std::string>>(1024);
    forwarder = std::thread([&sink, rx = broadcast->subscribe()]() mutable {
      forward_events(std::move(rx), sink, {});
    });
    for (const char* notice : notices)
      broadcast->send(notice);
  }  // closing the broadcast ends the forwarder once it has read everything
  forwarder.join();
  std::vector<std::pair<std::string, JsonValue>> expected = {
      {"ledger", JsonValue::parse(notices[0])},
      {"approval", JsonValue::parse(R"({"request_hash":"h"})")},
      {"approval", JsonValue()},
      {"", JsonValue::parse(notices[3])},
      {"", JsonValue::parse(notices[4])},
      {"", JsonValue::parse(notices[5])},
      {"run", JsonValue::parse(notices[6])},
  };
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace brenvik::app
