#include "core/http/pinned_host.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/http/http_client.h"
#include "core/http/tests/raw_server.h"
#include "core/http/tests/test_server.h"

namespace brenvik::http {
namespace {

class EnvironmentProxyTest : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",   "no_proxy",
                                           "NO_PROXY",   "HTTP_PROXY"};
  void SetUp() override {
    for (const char* name : kNames)
      ::unsetenv(name);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(EnvironmentProxyTest, VariablesAsCurlReadsThem) {
  EXPECT_EQ(environment_proxy("http", "example.com"), std::nullopt);
  ::setenv("HTTP_PROXY", "http://upper:1", 1);  // curl never reads it
  EXPECT_EQ(environment_proxy("http", "example.com"), std::nullopt);
  ::setenv("HTTPS_PROXY", "http://secure:1", 1);
  EXPECT_EQ(environment_proxy("https", "example.com"), "http://secure:1");
  ::setenv("all_proxy", "http://all:1", 1);
  EXPECT_EQ(environment_proxy("http", "example.com"), "http://all:1");
  ::setenv("http_proxy", "http://plain:1", 1);
  EXPECT_EQ(environment_proxy("http", "example.com"), "http://plain:1");

  struct Case {
    const char* no_proxy;
    const char* host;
    bool direct;
  };
  const Case cases[] = {
      {"*", "example.com", true},
      {"example.com", "example.com", true},
      {"example.com", "www.EXAMPLE.com", true},
      {".example.com", "www.example.com", true},
      {"example.com", "badexample.com", false},
      {"other.org, example.com", "example.com.", true},
      {"www.example.com", "example.com", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"", "example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.no_proxy) + " " + c.host);
    ::setenv("NO_PROXY", c.no_proxy, 1);
    EXPECT_EQ(environment_proxy("http", c.host) == std::nullopt, c.direct);
  }
}

// A socket opens to a pinned address only: a URL whose host is not the pinned one is looked up
// as usual, and its address refused.
TEST(PinnedHost, OtherAddressesAreRefused) {
  brenvik::testing::TestServer server;
  std::atomic<int> hits = 0;
  server.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("hi", "text/plain");
  });
  server.start();
  ::unsetenv("http_proxy");
  ::unsetenv("all_proxy");
  ::unsetenv("ALL_PROXY");

  ClientOptions options;
  options.pinned =
      PinnedHost{"http", "pinned.test", static_cast<uint16_t>(server.port()), {"127.0.0.2"}};
  Client client(options);
  Request request;
  request.url = server.url() + "/";
  auto refused = client.send(request);
  EXPECT_FALSE(refused);
  EXPECT_EQ(hits, 0);

  options.pinned->addresses = {"127.0.0.1"};
  Client allowed(options);
  auto answered = allowed.send(request);
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->status(), 200);
  EXPECT_EQ(hits, 1);
}

// An IPv6 address as the host is reached at that address, and only there.
TEST(PinnedHost, AnIpv6HostIsReached) {
  httplib::Server server;
  std::atomic<int> hits = 0;
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("hi", "text/plain");
  });
  const int port = server.bind_to_any_port("::1");
  if (port <= 0)
    GTEST_SKIP() << "no IPv6 loopback here";
  std::jthread serving([&] { server.listen_after_bind(); });
  while (!server.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  struct Stopper {
    httplib::Server& server;
    ~Stopper() { server.stop(); }
  } stopper{server};  // before the thread is joined, however the test ends
  ::unsetenv("http_proxy");
  ::unsetenv("all_proxy");
  ::unsetenv("ALL_PROXY");

  Request request;
  request.url = "http://[::1]:" + std::to_string(port) + "/";
  ClientOptions options;
  options.pinned = PinnedHost{"http", "::1", static_cast<uint16_t>(port), {"::1"}};
  auto answered = Client(options).send(request);
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->status(), 200);
  EXPECT_EQ(hits, 1);

  options.pinned->addresses = {"::2"};
  EXPECT_FALSE(Client(options).send(request));
  EXPECT_EQ(hits, 1);
}

// Through a proxy of the environment the proxy resolves the name: the request names the host,
// and the pinned addresses are never connected to.
TEST(PinnedHost, ProxyOfTheEnvironmentIsUsed) {
  brenvik::testing::RawServer proxy(
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  ClientOptions options;
  options.pinned = PinnedHost{"http", "example.test", 80, {"192.0.2.1"}};
  Client client(options);
  Request request;
  request.url = "http://example.test/x";
  auto answered = client.send(request);
  ::unsetenv("http_proxy");
  ASSERT_TRUE(answered) << answered.error().message();
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests()[0].starts_with("GET http://example.test/x HTTP/1.1\r\n"))
      << proxy.requests()[0];
}

}  // namespace
}  // namespace brenvik::http
