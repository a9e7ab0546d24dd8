#include "core/http/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/http/tests/test_server.h"

namespace brenvik::http {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

Result<std::string> read_all(Response& response) {
  return response.read_body(1 << 20);
}

TEST(Http, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  TestServer server;
  httplib::Request seen;
  server.server().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req;
    res.status = 201;
    res.set_header("X-Answer", "yes");
    res.set_content("got " + req.body, "text/plain");
  });
  server.server().Get("/plain", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req;
    res.set_content("", "text/plain");
  });
  server.start();
  Client client;

  Request request;
  request.method = "POST";
  request.url = server.url() + "/echo";
  request.headers = {{"x-api-key", "k-123"}, {"content-type", "application/json"}};
  request.body = std::string(5000, 'b');  // large enough that curl would ask for "100 Continue"
  auto response = client.send(request);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status(), 201);
  ASSERT_NE(response->header("x-answer"), nullptr);
  EXPECT_EQ(*response->header("X-ANSWER"), "yes");
  EXPECT_EQ(response->header("missing"), nullptr);
  EXPECT_EQ(read_all(*response).value(), "got " + request.body);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, request.body);
  EXPECT_EQ(seen.get_header_value("x-api-key"), "k-123");
  EXPECT_EQ(seen.get_header_value("content-type"), "application/json");
  EXPECT_FALSE(seen.has_header("expect"));

  // No content type is made up for a body the caller did not type.
  auto got = client.send(Request{"GET", server.url() + "/plain", {}, ""});
  ASSERT_TRUE(got);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_FALSE(seen.has_header("content-type"));
  EXPECT_EQ(read_all(*got).value(), "");
}

TEST(Http, StatusTextsUseTheStandardReasonPhrases) {
  struct Case {
    int status;
    const char* text;
  };
  for (auto [status, text] :
       {Case{200, "200 OK"}, Case{404, "404 Not Found"}, Case{429, "429 Too Many Requests"},
        Case{401, "401 Unauthorized"}, Case{529, "529 <unknown status code>"},
        Case{0, "0 <unknown status code>"}})
    EXPECT_EQ(status_text(status), text);
}

TEST(Http, UrlsLoseTheirCredentialsForMessages) {
  struct Case {
    const char* url;
    const char* shown;
  };
  for (auto [url, shown] :
       {Case{"https://user:pa@ss@host:8/v1?q=a@b", "https://host:8/v1?q=a@b"},
        Case{"http://host/v1/a@b", "http://host/v1/a@b"}, Case{"http://tok@host", "http://host"},
        Case{"http://127.0.0.1:11434/v1", "http://127.0.0.1:11434/v1"},
        Case{"user:key@host:11434/v1", "host:11434/v1"}, Case{"http:\\\\u:p@h/x", "http:\\\\h/x"},
        Case{"no url", "no url"}, Case{"not a url @ all", " all"}})
    EXPECT_EQ(url_without_credentials(url), shown);
}

TEST(Http, ParsedAddressesPrintAndReachTheHostThatWasParsed) {
  auto url = Url::parse("  HTTP://u:secret@127.0.0.1\\v1?q=a\\b\n");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(url->scheme(), "http");
  EXPECT_EQ(url->host(), "127.0.0.1");
  EXPECT_EQ(url->host_kind(), Url::HostKind::Ipv4);
  EXPECT_TRUE(url->has_credentials());
  EXPECT_TRUE(url->is_loopback());
  EXPECT_EQ(url->text(), "http://u:secret@127.0.0.1/v1?q=a\\b");
  EXPECT_EQ(url->text_without_credentials(), "http://127.0.0.1/v1?q=a\\b");
  Url copy = *url;
  EXPECT_EQ(copy.text(), url->text());

  auto bad = Url::parse("http://user:secret@a b/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), Error("`http://a b/` is not an address", ErrorKind::InvalidInput));

  // A request to a parsed address goes where the parse said, whatever `url` holds.
  TestServer server;
  server.server().Get("/v1/where", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("here", "text/plain");
  });
  server.start();
  auto target = Url::parse(server.url() + "/v1/where");
  ASSERT_TRUE(target);
  Request request{"GET", "http://192.0.2.1/elsewhere", {}, "", *target};
  auto response = Client().send(request);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(read_all(*response).value(), "here");
}

TEST(Http, BodyArrivesWhileTheServerStillSends) {
  TestServer server;
  server.server().Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("first", 5);
      server.hold(10s);  // until the client has seen "first"
      sink.write("second", 6);
      sink.done();
      return true;
    });
  });
  server.start();
  Client client;
  auto response = client.send(Request{"GET", server.url() + "/stream", {}, ""});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status(), 200);
  auto first = response->read_chunk();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "first");
  server.release();
  EXPECT_EQ(read_all(*response).value(), "second");
  auto end = response->read_chunk();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(Http, StopTokenEndsAWaitingSendOrReadPromptly) {
  TestServer server;
  std::atomic<bool> hold_ended{false};
  server.server().Get("/slow-head", [&](const httplib::Request&, httplib::Response& res) {
    server.hold(20s);
    hold_ended = true;
    res.set_content("late", "text/plain");
  });
  server.server().Get("/slow-body", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("x", 1);
      server.hold(20s);
      hold_ended = true;
      return false;
    });
  });
  server.start();
  Client client;

  {
    std::stop_source stop;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(50ms);
      stop.request_stop();
    });
    auto response =
        client.send(Request{"GET", server.url() + "/slow-head", {}, ""}, stop.get_token());
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), Error(std::string(kCancelled), ErrorKind::Cancelled));
    EXPECT_FALSE(hold_ended);
  }
  {
    std::stop_source stop;
    auto response =
        client.send(Request{"GET", server.url() + "/slow-body", {}, ""}, stop.get_token());
    ASSERT_TRUE(response) << response.error().message();
    auto first = response->read_chunk();
    ASSERT_TRUE(first && *first);
    std::jthread stopper([&] {
      std::this_thread::sleep_for(50ms);
      stop.request_stop();
    });
    auto next = response->read_chunk();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), Error(std::string(kCancelled), ErrorKind::Cancelled));
    EXPECT_FALSE(hold_ended);
  }
  // The dropped connections leave the client fit for the next request.
  server.release();
  auto after = client.send(Request{"GET", server.url() + "/slow-head", {}, ""});
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(read_all(*after).value(), "late");
}

TEST(Http, ClientTimeoutEndsARequest) {
  TestServer server;
  server.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    server.hold(20s);
    res.set_content("late", "text/plain");
  });
  server.start();
  Client client(ClientOptions{.timeout = 200ms, .connect_timeout = 200ms});
  auto response = client.send(Request{"GET", server.url() + "/slow", {}, ""});
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is(ErrorKind::TimedOut)) << response.error().message();
  EXPECT_NE(response.error().message().find("timed out"), std::string::npos)
      << response.error().message();

  // A refused connection is a failure of the peer, not of the time limit.
  auto refused = client.send(Request{"GET", "http://127.0.0.1:1/", {}, ""});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::Io)) << refused.error().message();
  auto bad = client.send(Request{"GET", server.url() + "/slow", {{"bad name", "x"}}, ""});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrorKind::InvalidInput)) << bad.error().message();
}

TEST(Http, ConnectionsAreReusedAndCallsMayOverlap) {
  // Declared before the server so that the server's threads are gone before they are.
  std::mutex mutex;
  std::vector<int> ports;
  TestServer server;
  server.server().Get("/n/(\\d+)", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      ports.push_back(req.remote_port);
    }
    res.set_content("answer " + req.matches[1].str(), "text/plain");
  });
  server.start();
  {
    Client client;
    for (int i = 0; i < 2; ++i) {
      auto response = client.send(Request{"GET", server.url() + "/n/" + std::to_string(i), {}, ""});
      ASSERT_TRUE(response);
      EXPECT_EQ(read_all(*response).value(), "answer " + std::to_string(i));
    }
    {
      std::lock_guard lock(mutex);  // the server's thread wrote them
      ASSERT_EQ(ports.size(), 2u);
      EXPECT_EQ(ports[0], ports[1]);
    }

    std::atomic<int> right{0};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
          for (int i = 0; i < 5; ++i) {
            std::string n = std::to_string(t * 100 + i);
            auto response = client.send(Request{"GET", server.url() + "/n/" + n, {}, ""});
            if (response && read_all(*response).value_or("") == "answer " + n)
              ++right;
          }
        });
    }
    EXPECT_EQ(right, 30);
  }
}

TEST(Http, FailuresAreErrorsThatKeepHeaderValuesOut) {
  int closed_port;
  {
    TestServer gone;
    gone.start();
    closed_port = gone.port();
  }
  Client client;
  auto refused =
      client.send(Request{"GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/", {}, ""});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().message().empty());

  auto scheme = client.send(Request{"GET", "file:///etc/passwd", {}, ""});
  ASSERT_FALSE(scheme);

  Request injected{"POST", "http://127.0.0.1:1/", {{"x-api-key", "sk-secret\r\nX-Other: 1"}}, "{}"};
  auto header = client.send(injected);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().message(), "the value of the request header `x-api-key` is not valid");

  Request bad_method{"GE T", "http://127.0.0.1:1/", {}, ""};
  EXPECT_FALSE(client.send(bad_method));
}

TEST(Http, AServerThatClosesMidBodyGivesAReadError) {
  TestServer server;
  server.server().Get("/cut", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("partial", 7);
      return false;  // drops the connection without the last chunk
    });
  });
  server.server().Get("/long", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, 'z'), "text/plain");
  });
  server.start();
  Client client;
  auto response = client.send(Request{"GET", server.url() + "/cut", {}, ""});
  ASSERT_TRUE(response);
  std::string got;
  Result<std::optional<std::string>> chunk;
  while ((chunk = response->read_chunk()) && *chunk)
    got += **chunk;
  EXPECT_EQ(got, "partial");
  ASSERT_FALSE(chunk);
  EXPECT_FALSE(chunk.error().message().empty());

  auto long_body = client.send(Request{"GET", server.url() + "/long", {}, ""});
  ASSERT_TRUE(long_body);
  EXPECT_EQ(long_body->read_body(100).value(), std::string(100, 'z'));
}

TEST(Http, LargeBodiesArriveWholeAndInOrder) {
  std::string big;
  for (int i = 0; big.size() < (9u << 20); ++i)
    big += std::to_string(i) + ",";
  TestServer server;
  server.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "text/plain");
  });
  server.start();
  Client client;
  auto response = client.send(Request{"GET", server.url() + "/big", {}, ""});
  ASSERT_TRUE(response);
  std::this_thread::sleep_for(50ms);  // let the server get ahead of the reader
  std::string got;
  Result<std::optional<std::string>> chunk;
  while ((chunk = response->read_chunk()) && *chunk)
    got += **chunk;
  ASSERT_TRUE(chunk) << chunk.error().message();
  EXPECT_TRUE(got == big) << got.size() << " of " << big.size();
}

TEST(Http, ProxiesComeFromTheEnvironment) {
  TestServer proxy;
  httplib::Request seen;
  proxy.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req;
    res.set_content("via proxy", "text/plain");
  });
  proxy.start();
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  Client client;
  auto response = client.send(Request{"GET", "http://brenvik.invalid/page", {}, ""});
  ::unsetenv("http_proxy");
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(read_all(*response).value(), "via proxy");
  EXPECT_EQ(seen.get_header_value("Host"), "brenvik.invalid");
}

TEST(Http, NoProxyOptionConnectsStraightToTheHost) {
  TestServer proxy;
  int via_proxy = 0;
  proxy.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++via_proxy;
    res.set_content("via proxy", "text/plain");
  });
  proxy.start();
  TestServer direct;
  direct.server().Get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  direct.start();
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  ClientOptions options;
  options.no_proxy = true;
  Client client(options);
  auto response = client.send(Request{"GET", direct.url() + "/page", {}, ""});
  ::unsetenv("http_proxy");
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(read_all(*response).value(), "direct");
  EXPECT_EQ(via_proxy, 0);
}

}  // namespace
}  // namespace brenvik::http
