// The phone listener of the core, started in-process: callers at once share one bind, a taken
// port is named in the error, and a listener that has ended for good can be started again.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/local_api.h"
#include "app/tests/app_test_env.h"
#include "base/unique_fd.h"

namespace brenvik::app {
namespace {

using testing::TempHome;

std::shared_ptr<LocalApi> make_api(const TempHome& home) {
  auto api = create_local_api(home.path(), EventSink());
  if (!api)
    fatal(api.error().message());
  return *api;
}

uint16_t bound_port(int fd) {
  sockaddr_in at{};
  socklen_t length = sizeof at;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0 || at.sin_family != AF_INET)
    return 0;
  return ntohs(at.sin_port);
}

// The descriptor of this process's listening TCP socket on the port, or -1.
int listener_on(uint16_t port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    int listening = 0;
    socklen_t length = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening &&
        bound_port(fd) == port)
      return fd;
  }
  return -1;
}

bool connects(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
}

TEST(AppPhoneListener, CallersAtOnceShareOneListener) {
  TempHome home;
  auto api = make_api(home);
  // Port 0 binds a new free port each time: two binds would give two ports.
  std::vector<Result<uint16_t>> ports(8, fail("not run"));
  {
    std::vector<std::jthread> callers;
    for (auto& port : ports)
      callers.emplace_back([&] { port = start_phone_listener(*api, 0); });
  }
  ASSERT_TRUE(ports[0]) << ports[0].error().message();
  EXPECT_NE(*ports[0], 0);
  for (const auto& port : ports) {
    ASSERT_TRUE(port) << port.error().message();
    EXPECT_EQ(*port, *ports[0]);
  }
  EXPECT_EQ(api->listening_port(), *ports[0]);
  EXPECT_TRUE(connects(*ports[0]));
}

TEST(AppPhoneListener, ATakenPortIsNamedAndLeavesNothingRecorded) {
  TempHome home;
  auto api = make_api(home);
  UniqueFd blocker(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(blocker.get(), 1), 0);
  uint16_t taken = bound_port(blocker.get());
  auto port = start_phone_listener(*api, taken);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message(), "cannot listen for phones on port " + std::to_string(taken) +
                                        " (Address already in use); is another `brenvik` "
                                        "already running?");
  EXPECT_EQ(api->listening_port(), std::nullopt);
  EXPECT_TRUE(start_phone_listener(*api, 0));
}

TEST(AppPhoneListener, AListenerThatEndedForGoodCanBeStartedAgain) {
  TempHome home;
  auto api = make_api(home);
  auto first = start_phone_listener(*api, 0);
  ASSERT_TRUE(first) << first.error().message();
  int fd = listener_on(*first);
  ASSERT_GE(fd, 0);
  // A listener shut down under the loop no longer accepts: the loop ends for good.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  for (int i = 0; i < 600 && api->listening_port(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(api->listening_port(), std::nullopt);
  auto second = start_phone_listener(*api, 0);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(api->listening_port(), *second);
  EXPECT_TRUE(connects(*second));
}

}  // namespace
}  // namespace brenvik::app
