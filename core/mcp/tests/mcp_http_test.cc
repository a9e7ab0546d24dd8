#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "base/json_reader.h"
#include "core/http/tests/test_server.h"
#include "core/mcp/mcp_connections.h"
#include "core/mcp/mcp_http.h"

namespace brenvik {
namespace {

using namespace std::chrono_literals;

std::string reply_text(const JsonValue& id, const JsonValue& result) {
  return JsonValue{{"id", id}, {"jsonrpc", "2.0"}, {"result", result}}.dump();
}

// What a stand-in does with one message: the parsed message, the response to fill.
using Answer = std::function<void(const JsonValue&, httplib::Response&)>;

// A server with one tool, answering in plain JSON.
void plain_server(const JsonValue& message, httplib::Response& res) {
  if (!message.contains("id")) {
    res.status = 202;
    return;
  }
  const auto& method = message["method"];
  JsonValue result = JsonValue::object();
  if (method == "tools/list")
    result["tools"] = JsonValue::array({{{"name", "ping"}, {"description", "Answers"}}});
  if (method == "tools/call")
    result["content"] =
        JsonValue::array({{{"type", "text"}, {"text", message["params"]["arguments"].dump()}}});
  res.set_content(reply_text(message["id"], result), "application/json");
}

// An MCP endpoint on 127.0.0.1 that records every request it gets.
class HttpStandIn {
 public:
  explicit HttpStandIn(Answer answer) : m_answer(std::move(answer)) {
    m_server.server().Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(m_mutex);
        m_seen.push_back(req);
      }
      auto message = parse_json(req.body);
      if (!message) {
        res.status = 400;
        return;
      }
      m_answer(*message, res);
    });
    m_server.start();
  }

  std::string url() const { return m_server.url() + "/mcp"; }
  testing::TestServer& server() { return m_server; }
  std::vector<httplib::Request> seen() {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }

 private:
  Answer m_answer;
  std::mutex m_mutex;
  std::vector<httplib::Request> m_seen;
  testing::TestServer m_server;  // last: stopped before the rest goes
};

// A port that nothing listens on: bound for a moment, then let go.
int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

McpServerConfig http_config(const std::string& url) {
  McpServerConfig config;
  config.url = url;
  return config;
}

TEST(McpHttp, ConnectsAndCallsWithTheRightHeaders) {
  HttpStandIn stand_in(plain_server);
  auto client = McpClient::connect("web", http_config(stand_in.url()));
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_EQ(client->tools().size(), 1u);
  EXPECT_EQ(client->tools()[0].name, "ping");

  auto seen = stand_in.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body, mcp_request_text(1, "initialize", mcp_initialize_params()));
  EXPECT_EQ(seen[1].body, mcp_notification_text("notifications/initialized"));
  EXPECT_EQ(seen[2].body, R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  for (const auto& req : seen) {
    EXPECT_EQ(req.get_header_value("content-type"), "application/json");
    EXPECT_EQ(req.get_header_value("accept"), "application/json, text/event-stream");
    EXPECT_FALSE(req.has_header("mcp-session-id"));
  }
}

TEST(McpHttp, KeepsTheLatestValidSessionId) {
  std::atomic<int> count = 0;
  HttpStandIn stand_in([&](const JsonValue& message, httplib::Response& res) {
    int n = ++count;
    if (n == 1)
      res.set_header("mcp-session-id", "first\tid");
    if (n == 3)
      res.set_header("mcp-session-id", "bad id");  // a space is not visible: kept as before
    if (n == 4)
      res.set_header("mcp-session-id", "second");
    plain_server(message, res);
  });
  auto client = McpClient::connect("web", http_config(stand_in.url()));
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(client->request("tools/list", JsonValue::object()));
  ASSERT_TRUE(client->request("tools/list", JsonValue::object()));
  auto seen = stand_in.seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_FALSE(seen[0].has_header("mcp-session-id"));
  EXPECT_EQ(seen[1].get_header_value("mcp-session-id"), "first\tid");
  EXPECT_EQ(seen[2].get_header_value("mcp-session-id"), "first\tid");
  EXPECT_EQ(seen[3].get_header_value("mcp-session-id"), "first\tid");
  EXPECT_EQ(seen[4].get_header_value("mcp-session-id"), "second");
}

std::string events(std::initializer_list<std::string> data) {
  std::string text;
  for (const auto& d : data)
    text += "event: message\ndata: " + d + "\n\n";
  return text;
}

// Each case: how the stand-in answers initialize; what connecting gives.
TEST(McpHttp, AnswersOfStandIns) {
  struct Case {
    std::string label;
    Answer initialize;
    std::string error;  // empty: connects
  };
  const std::string address = "the MCP server at {}";
  const Case cases[] = {
      {"a notification then the reply in one stream",
       [](const JsonValue& m, httplib::Response& res) {
         res.set_content(events({R"({"jsonrpc":"2.0","method":"notifications/message"})",
                                 reply_text(m["id"], JsonValue::object())}),
                         "text/event-stream");
       },
       ""},
      {"plain JSON with a wrong id",
       [](const JsonValue&, httplib::Response& res) {
         res.set_content(reply_text(99, JsonValue::object()), "application/json");
       },
       ""},
      {"401", [](const JsonValue&, httplib::Response& res) { res.status = 401; },
       address + " answered 401 Unauthorized"},
      {"a redirect is not followed",
       [](const JsonValue&, httplib::Response& res) { res.set_redirect("/elsewhere", 302); },
       address + " answered 302 Found"},
      {"a body that is not JSON",
       [](const JsonValue&, httplib::Response& res) { res.set_content("<html>", "text/html"); },
       "the server's reply to `initialize` is not JSON: expected value at line 1 column 1"},
      {"a stream without the reply",
       [](const JsonValue&, httplib::Response& res) {
         res.set_content(events({reply_text("1", JsonValue::object())}), "text/event-stream");
       },
       "the server's stream held no reply to `initialize`"},
      {"an error reply",
       [](const JsonValue& m, httplib::Response& res) {
         res.set_content(
             JsonValue{{"id", m["id"]}, {"error", {{"code", -32600}, {"message", "go away"}}}}
                 .dump(),
             "application/json");
       },
       "go away"},
      {"a body over 16 MiB",
       [](const JsonValue&, httplib::Response& res) {
         res.set_content(std::string((16 << 20) + 10, ' '), "application/json");
       },
       "the MCP server `web` sent a reply larger than 16 MiB"},
  };
  for (const auto& c : cases) {
    HttpStandIn stand_in([&](const JsonValue& message, httplib::Response& res) {
      if (message["method"] == "initialize")
        c.initialize(message, res);
      else
        plain_server(message, res);
    });
    auto client = McpClient::connect("web", http_config(stand_in.url()));
    if (c.error.empty()) {
      EXPECT_TRUE(client) << c.label << ": " << client.error().message();
      continue;
    }
    std::string error = c.error;
    if (auto at = error.find("{}"); at != std::string::npos)
      error.replace(at, 2, stand_in.url());
    ASSERT_FALSE(client) << c.label;
    EXPECT_EQ(client.error().message(), error) << c.label;
  }
}

TEST(McpHttp, NotificationMustSucceed) {
  HttpStandIn stand_in([](const JsonValue& message, httplib::Response& res) {
    if (!message.contains("id")) {
      res.status = 404;
      return;
    }
    plain_server(message, res);
  });
  auto client = McpClient::connect("web", http_config(stand_in.url()));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(),
            "the MCP server at " + stand_in.url() + " answered 404 Not Found");
}

TEST(McpHttp, ToolsListWithoutToolsConnectsWithNone) {
  HttpStandIn stand_in([](const JsonValue& message, httplib::Response& res) {
    if (message["method"] == "tools/list")
      res.set_content(reply_text(message["id"], {{"nextCursor", "x"}}), "application/json");
    else
      plain_server(message, res);
  });
  auto client = McpClient::connect("web", http_config(stand_in.url()));
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_TRUE(client->tools().empty());
}

TEST(McpHttp, AStreamKeptOpenAfterTheReplyIsNotWaitedFor) {
  testing::TestServer* server = nullptr;
  HttpStandIn stand_in([&](const JsonValue& message, httplib::Response& res) {
    if (message["method"] != "tools/list")
      return plain_server(message, res);
    std::string first = events({reply_text(message["id"], {{"tools", JsonValue::array()}})});
    res.set_chunked_content_provider(
        "text/event-stream", [first, server](size_t offset, httplib::DataSink& sink) {
          if (offset == 0)
            return sink.write(first.data(), first.size());
          server->hold(60s);  // the stream stays open until the test ends
          return false;
        });
  });
  server = &stand_in.server();
  auto client = McpClient::connect("web", http_config(stand_in.url()));
  ASSERT_TRUE(client) << client.error().message();
}

TEST(McpHttp, AHungServerRunsOutOfTime) {
  std::atomic<HttpStandIn*> self = nullptr;
  HttpStandIn stand_in([&](const JsonValue& message, httplib::Response& res) {
    if (message["method"] == "tools/list")
      self.load()->server().hold(60s);
    plain_server(message, res);
  });
  self = &stand_in;
  auto client = McpClient::connect("web", http_config(stand_in.url()), {},
                                   McpClientOptions{.answer_limit = 3s});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "the server did not answer `tools/list` in time");
  EXPECT_TRUE(client.error().is(ErrorKind::TimedOut));
}

TEST(McpHttp, AddressesAreChecked) {
  auto ftp = McpClient::connect("web", http_config("ftp://127.0.0.1/mcp"));
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().message(), "an MCP server address must start with http:// or https://");
  auto upper = McpClient::connect("web", http_config("HTTP://127.0.0.1/mcp"));
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message(), ftp.error().message());

  std::string url = "http://user:secret@127.0.0.1:" + std::to_string(unused_port()) + "/mcp";
  auto refused = McpClient::connect("web", http_config(url));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().message().starts_with("cannot reach the MCP server at http://127.0.0.1:"))
      << refused.error().message();
  EXPECT_EQ(refused.error().message().find("secret"), std::string::npos);

  McpServerConfig neither;
  auto none = McpClient::connect("odd", neither);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the MCP server `odd` has neither a command nor an address");
}

TEST(McpHttp, LocalAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080/mcp", true},
      {"http://localhost/mcp", true},
      {"https://LOCALHOST:1/x", true},
      {"http://[::1]:9/mcp", true},
      {"http://127.9.8.7", true},
      {"http://u:p@127.0.0.1/x", true},
      {"http://example.com/mcp", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://127.0.0.1@example.com/", false},
      {"http://10.0.0.1/", false},
      {"http://127.0.0.256/", false},
      {"http://[::2]/", false},
  };
  for (const auto& [url, local] : cases)
    EXPECT_EQ(is_local_address(url), local) << url;
}

TEST(McpHttp, CancelDuringACallEndsAtOnce) {
  // Set after the server has started; its thread reads it when the call arrives.
  std::atomic<HttpStandIn*> self = nullptr;
  std::atomic<bool> calling = false;
  HttpStandIn stand_in([&](const JsonValue& message, httplib::Response& res) {
    if (message["method"] == "tools/call") {
      calling = true;
      calling.notify_all();
      self.load()->server().hold(60s);
    }
    plain_server(message, res);
  });
  self = &stand_in;
  std::map<std::string, McpServerConfig> servers{{"web", http_config(stand_in.url())}};
  auto connections = connect_mcp_servers(servers);
  ASSERT_EQ(connections.servers().size(), 1u);

  std::stop_source stop;
  std::jthread canceller([&] {
    calling.wait(false);
    stop.request_stop();
  });
  auto result =
      McpClient::call_tool(connections, "mcp__web__ping", JsonValue::object(), stop.get_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "cancelled");
  EXPECT_TRUE(result.error().is(ErrorKind::Cancelled));
}

}  // namespace
}  // namespace brenvik
