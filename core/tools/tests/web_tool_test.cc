/*
 * Drives the http_request tool end to end against local servers, through run and through
 * http_request_with with an injected resolver and address check. The cases cover refusal of this
 * machine's addresses before any connection, result formatting and the 204800-byte cap, the exact
 * request bytes sent, cancellation, and that the connection goes to the address that was checked.
 * Servers count hits, so a test can prove that a refused request never arrived.
 */
#include "core/tools/web_tool.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "core/http/tests/raw_server.h"
#include "core/http/tests/test_server.h"
#include "core/tools/tests/net_namespace.h"
#include "core/tools/tests/tools_fixture.h"

namespace brenvik::tools::testing {
namespace {

using brenvik::testing::RawServer;
using brenvik::testing::TestServer;

// Every result starts with this marker; expected strings prepend it.
const std::string kMarker(kUntrustedMarker);

// A stand-in resolver: every name to the addresses given for it, other names fail.
Resolver resolver(std::map<std::string, std::vector<std::string>> table) {
  // The table is captured by value, so the resolver outlives the map it was built from. The port
  // argument is ignored.
  return [table](const std::string& host, uint16_t) -> Result<std::vector<IpAddress>> {
    auto found = table.find(host);
    if (found == table.end())
      return fail("Name or service not known");
    std::vector<IpAddress> addresses;
    for (const auto& text : found->second)
      addresses.push_back(*parse_ip_address(text));
    return addresses;
  };
}

// Allows every address, so tests can reach their own loopback servers through http_request_with.
const AddressCheck kNothingBlocked = [](const IpAddress&) { return false; };

Result<ToolOutcome> request(const JsonValue& arguments, std::stop_token cancel = {}) {
  return http_request_with(arguments, std::move(cancel), resolver({{"127.0.0.1", {"127.0.0.1"}}}),
                           kNothingBlocked);
}

using HttpRequestTest = ToolsTest;

// Goes through run, so the tool's own checks apply. A zero hit count afterwards shows that refusal
// happens before connecting.
TEST_F(HttpRequestTest, ThisMachineIsRefusedBeforeAnyConnection) {
  TestServer server;
  std::atomic<int> hits = 0;
  server.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("hi", "text/plain");
  });
  server.start();
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    std::string host;
  };
  const Case cases[] = {{"http://127.0.0.1:" + port + "/", "127.0.0.1"},
                        {"http://localhost:" + port + "/", "localhost"},
                        {"http://LocalHost:" + port + "/", "localhost"},
                        {"http://[::1]:" + port + "/", "::1"},
                        {"http://127.1:" + port + "/", "127.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto outcome = run("http_request", {{"url", c.url}});
    ASSERT_FALSE(outcome);
    // The host in the message is the URL's host lowercased and unbracketed ("LocalHost" gives
    // "localhost"), not the resolved address.
    EXPECT_EQ(
        outcome.error().message(),
        "requests to this machine or to link-local addresses are not allowed (" + c.host + ")");
  }
  EXPECT_EQ(hits, 0);

  // One refused address among others refuses the whole request.
  auto mixed = http_request_with({{"url", "http://mixed.test/"}}, {},
                                 resolver({{"mixed.test", {"93.184.215.14", "127.0.0.1"}}}),
                                 &is_blocked_address);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message(),
            "requests to this machine or to link-local addresses are not allowed (mixed.test)");
  // A name that resolves to no address is refused with the same message.
  auto none = http_request_with({{"url", "http://none.test/"}}, {}, resolver({{"none.test", {}}}),
                                &is_blocked_address);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "requests to this machine or to link-local addresses are not allowed (none.test)");
  // A resolver failure is reported as "cannot resolve <host>: " followed by the resolver's own
  // message.
  auto unknown =
      http_request_with({{"url", "http://unknown.test/"}}, {}, resolver({}), &is_blocked_address);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "cannot resolve unknown.test: Name or service not known");
}

// Every address of this computer's interfaces, as getifaddrs gives them now.
std::vector<IpAddress> interface_addresses() {
  // On failure of getifaddrs the list is simply empty, so the test that uses it passes vacuously.
  std::vector<IpAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return out;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Entries without an address, or of other families such as link-layer ones, are skipped.
    if (entry->ifa_addr == nullptr)
      continue;
    IpAddress address;
    if (entry->ifa_addr->sa_family == AF_INET) {
      // Bytes are copied in network order, as IpAddress holds them. IPv6 scope ids are not kept.
      std::memcpy(address.bytes.data(),
                  &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, 4);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      address.v6 = true;
      std::memcpy(address.bytes.data(),
                  &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(address);
  }
  ::freeifaddrs(list);
  return out;
}

std::string url_of(const IpAddress& address, int port) {
  const std::string text = ip_address_text(address);
  // IPv6 literals need brackets in a URL, or their colons would be read as a port separator.
  return "http://" + (address.v6 ? "[" + text + "]" : text) + ":" + std::to_string(port) + "/";
}

// Own addresses are read when asked, so whatever the interfaces hold at this moment counts.
// Documentation-range addresses are not own, while the IPv4-mapped form of an own IPv4 address is.
TEST(WebAddress, OwnAddressesAreThoseOfTheInterfacesNow) {
  for (const IpAddress& address : interface_addresses()) {
    EXPECT_TRUE(is_own_address(address)) << ip_address_text(address);
    EXPECT_TRUE(is_refused_address(address)) << ip_address_text(address);
  }
  for (const char* other : {"192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1"})
    EXPECT_FALSE(is_own_address(*parse_ip_address(other))) << other;
  EXPECT_TRUE(is_own_address(*parse_ip_address("::ffff:127.0.0.1")));
}

// In a namespace of the test's own, the computer gains a private IPv4 and IPv6 address and a
// server listens on every address: reached with only the fixed ranges refused, and refused at
// every address of the interfaces by the tool, the server seeing nothing of those.
TEST_F(HttpRequestTest, ThisComputersOwnAddressesAreRefused) {
  std::atomic<int> hits = 0;
  // in_own_net_namespace returns false when no namespace can be made, and the test is then
  // skipped. An ASSERT inside the lambda only returns from the lambda.
  bool made = in_own_net_namespace([&] {
    ASSERT_TRUE(ip({"link", "add", "va", "type", "veth", "peer", "name", "vb"}));
    ASSERT_TRUE(ip({"addr", "add", "10.200.0.1/24", "dev", "va"}));
    // nodad makes the IPv6 address usable at once, skipping the wait of duplicate address
    // detection.
    ASSERT_TRUE(ip({"addr", "add", "fd00::1/64", "dev", "va", "nodad"}));
    ASSERT_TRUE(ip({"link", "set", "va", "up"}));
    httplib::Server v4;
    httplib::Server v6;
    for (httplib::Server* server : {&v4, &v6})
      server->Get("/", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content("hi", "text/plain");
      });
    // Binding to the wildcard addresses lets one server per family answer at every interface
    // address, loopback included.
    const int port4 = v4.bind_to_any_port("0.0.0.0");
    const int port6 = v6.bind_to_any_port("::");
    ASSERT_GT(port4, 0);
    ASSERT_GT(port6, 0);
    std::jthread serve4([&] { v4.listen_after_bind(); });
    std::jthread serve6([&] { v6.listen_after_bind(); });
    // Busy-waits so that no request is sent before both servers accept.
    while (!v4.is_running() || !v6.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Declared after the jthreads, so it is destroyed first, and the servers stop before the
    // joins. Without it the joins would block on listen_after_bind forever.
    struct Stopper {
      httplib::Server& a;
      httplib::Server& b;
      ~Stopper() {
        a.stop();
        b.stop();
      }
    } stopper{v4, v6};  // before the threads are joined, however the test ends

    // The private addresses answer when only the fixed ranges are refused, IPv6 literal included.
    for (const char* address : {"10.200.0.1", "fd00::1"}) {
      const IpAddress parsed = *parse_ip_address(address);
      auto reached = http_request_with({{"url", url_of(parsed, parsed.v6 ? port6 : port4)}}, {},
                                       &resolve_host, &is_blocked_address);
      ASSERT_TRUE(reached) << address << ": " << reached.error().message();
      EXPECT_EQ(reached->result, kMarker + "HTTP 200 OK\nhi") << address;
    }
    // Both reachability requests arrived. Any later hit would be a refused request that got
    // through.
    ASSERT_EQ(hits, 2);

    const std::vector<IpAddress> own = interface_addresses();
    // The new addresses must show up among the interfaces, or the refusal loop below would not
    // cover them.
    EXPECT_NE(std::find(own.begin(), own.end(), *parse_ip_address("10.200.0.1")), own.end());
    EXPECT_NE(std::find(own.begin(), own.end(), *parse_ip_address("fd00::1")), own.end());
    for (const IpAddress& address : own) {
      const std::string url = url_of(address, address.v6 ? port6 : port4);
      SCOPED_TRACE(url);
      // run uses the tool's default check, which refuses every own address, including the private
      // ones reached above.
      auto refused = run("http_request", {{"url", url}});
      ASSERT_FALSE(refused) << refused->result;
      EXPECT_EQ(refused.error().message(),
                "requests to this machine or to link-local addresses are not allowed (" +
                    ip_address_text(address) + ")");
    }
    // A name that leads to one of them is refused as well.
    auto named = http_request_with({{"url", "http://lan.test:" + std::to_string(port4) + "/"}}, {},
                                   resolver({{"lan.test", {"93.184.215.14", "10.200.0.1"}}}),
                                   &is_refused_address);
    ASSERT_FALSE(named);
  });
  if (!made)
    GTEST_SKIP() << "no network namespace can be made here";
  // Still two: none of the refused requests reached a server.
  EXPECT_EQ(hits, 2);
}

TEST_F(HttpRequestTest, AnswersBodiesAndStatuses) {
  TestServer server;
  server.server().Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/next?a=1");
    res.set_content("moved", "text/plain");
  });
  server.server().Get("/exact", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(204800, 'a'), "text/plain");
  });
  server.server().Get("/over", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(204800, 'a') + "b", "text/plain");
  });
  server.server().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(204799, 'a') + "\xc3\xa9", "text/plain");
  });
  server.server().Get("/odd", [](const httplib::Request&, httplib::Response& res) {
    res.status = 599;
    res.set_content("odd", "text/plain");
  });
  server.server().Get("/bad-location", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "/caf\xc3\xa9");
  });
  server.start();
  struct Case {
    std::string path;
    std::string result;
    bool ok;
  };
  // 204800 bytes is the body cap. /exact fits without a notice, and one byte more is cut with
  // "\n[response truncated]". In /cut, 204799 'a' plus the two-byte é reaches 204801, so the cap
  // splits the é, and the lone lead byte becomes U+FFFD (ef bf bd). Non-2xx statuses give ok
  // false, redirects are reported and not followed, and a Location with a non-ASCII byte yields no
  // redirect line.
  const Case cases[] = {
      {"/redirect", "HTTP 302 Found\nRedirects are not followed. Location: /next?a=1\nmoved",
       false},
      {"/exact", "HTTP 200 OK\n" + std::string(204800, 'a'), true},
      {"/over", "HTTP 200 OK\n" + std::string(204800, 'a') + "\n[response truncated]", true},
      {"/cut", "HTTP 200 OK\n" + std::string(204799, 'a') + "\xef\xbf\xbd\n[response truncated]",
       true},
      {"/odd", "HTTP 599 <unknown status code>\nodd", false},
      {"/bad-location", "HTTP 301 Moved Permanently\n", false},
      {"/missing", "HTTP 404 Not Found\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto outcome = request({{"url", server.url() + c.path}});
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->result, kMarker + c.result);
    EXPECT_EQ(outcome->ok, c.ok);
    // The taint source names the URL's host.
    EXPECT_EQ(outcome->taint_source, "web content from 127.0.0.1");
    EXPECT_EQ(outcome->sandbox, std::nullopt);
  }
}

TEST_F(HttpRequestTest, HugeBodyIsNotReadPastTheCap) {
  TestServer server;
  std::atomic<size_t> offered = 0;
  // 100 MiB, far beyond the cap, is served in 64 KiB chunks on demand.
  constexpr size_t kHuge = 100 * 1024 * 1024;
  server.server().Get("/huge", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kHuge, "text/plain",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               std::string chunk(65536, 'x');
                               // Records how far the server got, so the test can see how much the
                               // client pulled.
                               offered = offset + chunk.size();
                               return sink.write(chunk.data(), chunk.size());
                             });
  });
  server.start();
  auto outcome = request({{"url", server.url() + "/huge"}});
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_TRUE(outcome->result.ends_with("x\n[response truncated]"));
  // Under a quarter of the body was offered, so the client stops reading near the cap instead of
  // draining the stream.
  EXPECT_LT(offered.load(), kHuge / 4);
}

TEST_F(HttpRequestTest, MethodsAndExactRequestBytes) {
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  struct Case {
    JsonValue arguments;
    std::string head;
  };
  // Methods are uppercased. A GET may carry a body with a Content-Length, a non-string method
  // falls back to GET, and a bodiless GET sends no Content-Length, while DELETE sends
  // "Content-Length: 0".
  const Case cases[] = {
      {{{"method", "post"}, {"body", "hello"}},
       "POST /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: */*\r\nContent-Length: 5\r\n\r\n"
       "hello"},
      {{{"method", "PUT"}, {"body", "{\"a\":1}"}},
       "PUT /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: */*\r\nContent-Length: 7\r\n\r\n"
       "{\"a\":1}"},
      {{{"body", "find"}},
       "GET /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: */*\r\nContent-Length: 4\r\n\r\n"
       "find"},
      {{{"method", 5}}, "GET /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: */*\r\n\r\n"},
      {{{"method", "delete"}},
       "DELETE /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: */*\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    // A fresh raw server per case records the exact bytes received and sends the fixed reply.
    RawServer server(reply);
    JsonValue arguments = c.arguments;
    arguments["url"] = server.url() + "/p?q=1";
    auto outcome = request(arguments);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->result, kMarker + "HTTP 200 OK\nok");
    std::string expected = c.head;
    // The expected Host header holds "{}", which is filled with this case's server port.
    expected.replace(expected.find("{}"), 2, std::to_string(server.port()));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], expected);
  }
  // A method with a space, an empty method, a non-ASCII byte or CRLF header text is refused as a
  // whole.
  for (const char* method : {"GE T", "", "G\xc3\xa9T", "GET\r\nX: y"}) {
    auto outcome = request({{"url", "http://127.0.0.1:9/"}, {"method", method}});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "invalid method");
  }
  // Built with an explicit length, since a C string would end at the NUL.
  const std::string nul("a\0b", 3);
  // The NUL checks name the argument that holds the NUL.
  auto outcome = request({{"url", "http://127.0.0.1:9/" + nul}});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "argument `url` holds a NUL character");
  outcome = request({{"url", "http://127.0.0.1:9/"}, {"method", nul}});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "argument `method` holds a NUL character");
  outcome = request({{"url", "ftp://127.0.0.1/"}});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "only http and https URLs are allowed");
}

TEST_F(HttpRequestTest, CancelEndsTheWait) {
  TestServer server;
  server.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // The handler blocks for 60 s. The stop request after 200 ms must end the client's wait well
    // before then.
    server.hold(std::chrono::seconds(60));
    res.set_content("late", "text/plain");
  });
  server.start();
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto outcome = request({{"url", server.url() + "/slow"}}, stop.get_token());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "cancelled");
  // Lets the held handler return, so the server can shut down without waiting out the 60 s.
  server.release();
}

// Two servers on one port, at 127.0.0.1 and 127.0.0.2: the name is pinned to the second, and
// no spelling of it makes the client look it up again (which would give the first).
TEST_F(HttpRequestTest, ConnectionGoesOnlyToTheCheckedAddress) {
  httplib::Server first;
  httplib::Server second;
  std::atomic<int> first_hits = 0;
  first.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++first_hits;
    res.set_content("first", "text/plain");
  });
  second.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("second", "text/plain");
  });
  // Every 127/8 address is loopback on Linux, so the second server can take the same port on
  // 127.0.0.2.
  const int port = first.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  ASSERT_TRUE(second.bind_to_port("127.0.0.2", port));
  std::jthread first_thread([&] { first.listen_after_bind(); });
  std::jthread second_thread([&] { second.listen_after_bind(); });
  // Stops both before the threads are joined, also when an assertion returns early.
  struct Stopper {
    httplib::Server& a;
    httplib::Server& b;
    ~Stopper() {
      a.stop();
      b.stop();
    }
  } stopper{first, second};
  while (!first.is_running() || !second.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const auto pinned = resolver({{"localhost", {"127.0.0.2"}}, {"localhost.", {"127.0.0.2"}}});
  // "LOCALHOST" reaches the pinned entry because the URL parser lowercases the host. The
  // trailing-dot spelling has an entry of its own.
  for (const char* host : {"localhost", "LOCALHOST", "localhost."}) {
    SCOPED_TRACE(host);
    const std::string url = "http://" + std::string(host) + ":" + std::to_string(port) + "/";
    auto outcome = http_request_with({{"url", url}}, {}, pinned, kNothingBlocked);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->result, kMarker + "HTTP 200 OK\nsecond");
  }
  // The first server was never hit, so the client connected only to the checked address.
  EXPECT_EQ(first_hits, 0);
}

}  // namespace
}  // namespace brenvik::tools::testing
