#include "core/providers/anthropic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/http/tests/raw_server.h"
#include "core/providers/tests/stream_server.h"

namespace brenvik::providers {
namespace {

using namespace std::chrono_literals;
using testing::call_stopped_once;
using testing::crlf;
using testing::cut_every;
using testing::json;
using testing::RawServer;
using testing::serve_stream;
using testing::TestServer;

ChatRequest hello_request() {
  ChatRequest request;
  request.model = "claude-test";
  request.max_tokens = 1024;
  request.messages = {Message{Role::User, {TextPart{"hello"}}}};
  return request;
}

std::string expected_head(int port, std::string_view path, size_t length) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAccept: */*\r\nx-api-key: sk-ant-test\r\nanthropic-version: 2026-10-21\r\n"
         "anthropic-beta: server-side-fallback-2026-07-01\r\ncontent-type: application/json\r\n"
         "Content-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

TEST(Anthropic, SendsExactRequestBytes) {
  ChatRequest tools = hello_request();
  tools.system = "be brief";
  tools.tools = {ToolSpec{"read_file", "Reads a file",
                          json(R"({"type":"object","properties":{"path":{"type":"string"}}})")}};
  ChatRequest results = hello_request();
  results.messages = {
      Message{Role::Assistant,
              {TextPart{"Let me look."},
               ToolUsePart{"toolu_1", "read_file", json(R"({"z":1,"a":"x"})")},
               ToolUsePart{"toolu_2", "list_dir", json("{}")}}},
      Message{Role::User,
              {ToolResultPart{"toolu_1", "contents", false},
               ToolResultPart{"toolu_2", "no such folder", true}}},
  };
  ChatRequest opaque = hello_request();
  opaque.messages = {
      Message{
          Role::Assistant,
          {OpaquePart{"anthropic", json(R"({"type":"thinking","thinking":"hm","signature":"s"})")},
           OpaquePart{"openai", json(R"({"x":1})")}, TextPart{"hi"}}},
      Message{Role::User, {OpaquePart{"openai", json(R"({"x":1})")}}},
  };

  struct Case {
    const char* name;
    ChatRequest request;
    std::string body;
  };
  const Case cases[] = {
      {"text, empty system, no tools", hello_request(),
       R"({"fallbacks":"default","max_tokens":1024,"messages":[{"content":[{"text":"hello","type":"text"}],)"
       R"("role":"user"}],"model":"claude-test","stream":true,"system":"","tools":[]})"},
      {"tools", tools,
       R"({"fallbacks":"default","max_tokens":1024,"messages":[{"content":[{"text":"hello","type":"text"}],)"
       R"("role":"user"}],"model":"claude-test","stream":true,"system":"be brief","tools":[{"description":)"
       R"("Reads a file","eager_input_streaming":true,"input_schema":{"properties":{"path":{"type":"string"}},)"
       R"("type":"object"},"name":"read_file"}]})"},
      {"tool uses and results with and without errors", results,
       R"({"fallbacks":"default","max_tokens":1024,"messages":[{"content":[{"text":"Let me look.","type":"text"},)"
       R"({"id":"toolu_1","input":{"a":"x","z":1},"name":"read_file","type":"tool_use"},{"id":"toolu_2",)"
       R"("input":{},"name":"list_dir","type":"tool_use"}],"role":"assistant"},{"content":[{"content":)"
       R"("contents","is_error":false,"tool_use_id":"toolu_1","type":"tool_result"},{"content":)"
       R"("no such folder","is_error":true,"tool_use_id":"toolu_2","type":"tool_result"}],"role":"user"}],)"
       R"("model":"claude-test","stream":true,"system":"","tools":[]})"},
      {"opaque blocks: own kept sorted, others left out", opaque,
       R"({"fallbacks":"default","max_tokens":1024,"messages":[{"content":[{"signature":"s","thinking":"hm",)"
       R"("type":"thinking"},{"text":"hi","type":"text"}],"role":"assistant"},{"content":[],"role":"user"}],)"
       R"("model":"claude-test","stream":true,"system":"","tools":[]})"},
  };
  for (const Case& c : cases) {
    RawServer server(testing::raw_stream_reply("data: {\"type\":\"message_stop\"}\n"));
    AnthropicProvider provider("sk-ant-test", server.url());
    auto response = provider.complete(c.request);
    ASSERT_TRUE(response) << c.name << ": " << response.error().message();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0], expected_head(server.port(), "/v1/messages", c.body.size()) + c.body)
        << c.name;
  }

  // The configured base address is used as it is: a trailing slash gives two.
  RawServer server(testing::raw_stream_reply("data: {\"type\":\"message_stop\"}\n"));
  AnthropicProvider provider("sk-ant-test", server.url() + "/");
  ASSERT_TRUE(provider.complete(hello_request()));
  EXPECT_TRUE(server.requests().at(0).starts_with("POST //v1/messages HTTP/1.1\r\n"));
  EXPECT_EQ(AnthropicProvider("k").base_url(), "https://api.anthropic.com");
}

// A recorded-style answer: thinking, text, a tool call with streamed input, usage in two events.
const std::vector<std::string> kAnswerLines = {
    "event: message_start",
    R"(data: {"type":"message_start","message":{"id":"msg_01","type":"message","role":"assistant",)"
    R"("model":"claude-test-1","content":[],"stop_reason":null,"usage":{"input_tokens":12,)"
    R"("cache_read_input_tokens":3,"cache_creation_input_tokens":4,"output_tokens":1}}})",
    "",
    ": keep-alive",
    "event: ping",
    R"(data: {"type": "ping"})",
    "",
    R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})",
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Let me "}})",
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"see."}})",
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"c2ln"}})",
    R"(data: {"type":"content_block_stop","index":0})",
    R"(data: {"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})",
    "data: "
    "{\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":"
    "\"Caf\xC3\xA9 \"}}",
    "data: "
    "{\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":"
    "\"\xE2\x82\xAC"
    "5\"}}",
    R"(data: {"type":"content_block_stop","index":1})",
    R"(data: {"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_9","name":"read_file","input":{}}})",
    R"(data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":""}})",
    R"(data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"path\": \"a"}})",
    R"(data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":".txt\"}"}})",
    R"(data: {"type":"content_block_stop","index":2})",
    R"(data: {"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":42,"input_tokens":null}})",
    R"(data: {"type":"message_stop"})",
    "",
};

ChatResponse expected_answer() {
  ChatResponse answer;
  answer.parts = {
      OpaquePart{"anthropic",
                 json(R"({"type":"thinking","thinking":"Let me see.","signature":"c2ln"})")},
      TextPart{"Caf\xC3\xA9 \xE2\x82\xAC"
               "5"},
      ToolUsePart{"toolu_9", "read_file", json(R"({"path":"a.txt"})")}};
  answer.stop = "tool_use";
  answer.usage = Usage{12, 42, 3, 4, std::nullopt};
  answer.model = "claude-test-1";
  answer.request_id = "msg_01";
  return answer;
}

TEST(Anthropic, RebuildsAStreamedAnswerWhateverTheChunking) {
  TestServer server;
  std::string lf_body;
  for (const std::string& line : kAnswerLines)
    lf_body += line + "\n";
  serve_stream(server, "/crlf/v1/messages", cut_every(crlf(kAnswerLines), 7));
  serve_stream(server, "/lf/v1/messages", cut_every(lf_body, 3));
  serve_stream(server, "/whole/v1/messages", {lf_body});
  server.start();
  for (const char* base : {"/crlf", "/lf", "/whole"}) {
    AnthropicProvider provider("k", server.url() + base);
    std::vector<std::string> fragments;
    auto response =
        provider.stream(hello_request(), [&](std::string_view f) { fragments.emplace_back(f); });
    ASSERT_TRUE(response) << base << ": " << response.error().message();
    EXPECT_EQ(*response, expected_answer()) << base;
    EXPECT_EQ(fragments, (std::vector<std::string>{"Caf\xC3\xA9 ",
                                                   "\xE2\x82\xAC"
                                                   "5"}))
        << base;
    // complete gives the same answer without a visible sink.
    auto completed = provider.complete(hello_request());
    ASSERT_TRUE(completed);
    EXPECT_EQ(*completed, *response);
  }
}

TEST(Anthropic, FailuresGiveTheirMessages) {
  TestServer server;
  std::string long_body;
  for (int i = 0; i < 1000; ++i)
    long_body += "\xC3\xA9";  // two bytes each: a byte cut would split one
  server.server().Post("/busy/v1/messages", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.set_content(long_body, "application/json");
  });
  server.server().Post("/odd/v1/messages", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 599;
    res.set_content("bad \xFF byte", "text/plain");
  });
  serve_stream(
      server, "/overloaded/v1/messages",
      {"data: "
       "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\"}}\n"
       "data: "
       "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":"
       "\"Hi\"}}\n"
       "data: "
       "{\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n"
       "data: "
       "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":"
       "\"!\"}}\n"});
  serve_stream(server, "/bare-error/v1/messages", {"data: {\"type\":\"error\"}\n"});
  serve_stream(server, "/bad-input/v1/messages",
               {"data: "
                "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"tool_"
                "use\",\"id\":\"t\",\"name\":\"n\"}}\n"
                "data: "
                "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"input_json_"
                "delta\",\"partial_json\":\"{\\\"a\\\":\"}}\n"
                "data: {\"type\":\"content_block_stop\",\"index\":0}\n"});
  server.server().Post("/drop/v1/messages", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      std::string start =
          "data: "
          "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\"}}\n"
          "data: "
          "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
          "\"text\":\"Hel\"}}\n";
      sink.write(start.data(), start.size());
      return false;  // the connection drops mid-answer
    });
  });
  server.start();

  auto call = [&](const std::string& base, std::vector<std::string>* fragments = nullptr) {
    AnthropicProvider provider("sk-ant-secret", server.url() + base);
    auto response = provider.stream(hello_request(), [&](std::string_view f) {
      if (fragments)
        fragments->emplace_back(f);
    });
    EXPECT_FALSE(response) << base;
    return response ? std::string() : response.error().message();
  };

  std::string busy = call("/busy");
  std::string first_600;
  for (int i = 0; i < 600; ++i)
    first_600 += "\xC3\xA9";
  EXPECT_EQ(busy, "Anthropic API returned 429 Too Many Requests: " + first_600);
  EXPECT_EQ(call("/odd"),
            "Anthropic API returned 599 <unknown status code>: bad \xEF\xBF\xBD byte");

  std::vector<std::string> fragments;
  EXPECT_EQ(call("/overloaded", &fragments), "the Anthropic API reported: Overloaded");
  EXPECT_EQ(fragments, std::vector<std::string>{"Hi"});
  EXPECT_EQ(call("/bare-error"), "the Anthropic API reported: an error");
  EXPECT_TRUE(call("/bad-input").starts_with("the model sent incomplete tool arguments: "));

  fragments.clear();
  std::string dropped = call("/drop", &fragments);
  EXPECT_TRUE(dropped.starts_with("the connection to the model dropped mid-answer")) << dropped;
  EXPECT_EQ(fragments, std::vector<std::string>{"Hel"});

  int closed_port;
  {
    TestServer gone;
    gone.start();
    closed_port = gone.port();
  }
  AnthropicProvider refused("sk-ant-secret", "http://127.0.0.1:" + std::to_string(closed_port));
  auto response = refused.complete(hello_request());
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().message().starts_with("request to the Anthropic API failed: "))
      << response.error().message();
  EXPECT_EQ(response.error().message().find("sk-ant-secret"), std::string::npos);
}

TEST(Anthropic, AnAbandonedCallEndsPromptlyAndStopsTheSink) {
  TestServer server;
  std::atomic<bool> hold_ended{false};
  server.server().Post("/v1/messages", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      std::string start =
          "data: "
          "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\"}}\n"
          "data: "
          "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
          "\"text\":\"one\"}}\n";
      sink.write(start.data(), start.size());
      server.hold(20s);
      hold_ended = true;
      std::string more =
          "data: "
          "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
          "\"text\":\"two\"}}\n";
      sink.write(more.data(), more.size());
      sink.done();
      return true;
    });
  });
  std::atomic<bool> error_sent{false};
  testing::serve_stalled_error(server, "/stalled/v1/messages", error_sent);
  server.start();
  AnthropicProvider provider("k", server.url());
  std::atomic<bool> first{false};
  std::vector<std::string> fragments;
  auto response = call_stopped_once(first, [&](std::stop_token stop) {
    return testing::stream_two_layers_up(
        provider, hello_request(),
        [&](std::string_view f) {
          fragments.emplace_back(f);
          first = true;
        },
        stop);
  });
  // The callers' context is added in front; the kind tells them it was their own stop.
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is(ErrorKind::Cancelled));
  EXPECT_EQ(response.error().message(),
            "the session failed: the turn failed: " + std::string(http::kCancelled));
  EXPECT_FALSE(hold_ended);
  EXPECT_EQ(fragments, std::vector<std::string>{"one"});

  // A stop while a failing answer's body arrives is the same abandonment, not that failure.
  AnthropicProvider stalled("k", server.url() + "/stalled");
  auto failing = call_stopped_once(error_sent, [&](std::stop_token stop) {
    return stalled.stream(
        hello_request(), [](std::string_view) {}, stop);
  });
  ASSERT_FALSE(failing);
  EXPECT_TRUE(failing.error().is(ErrorKind::Cancelled));
  EXPECT_EQ(failing.error().message(), http::kCancelled);
}

TEST(Anthropic, OverlappingCallsOnOneProvider) {
  TestServer server;
  server.server().Post("/v1/messages", [&](const httplib::Request& req, httplib::Response& res) {
    std::string model = JsonValue::parse(req.body)["model"];
    res.set_content(
        "data: {\"type\":\"message_start\",\"message\":{\"model\":\"" + model +
            "\"}}\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
            "{\"type\":\"text\",\"text\":\"\"}}\ndata: "
            "{\"type\":\"content_block_delta\",\"index\":0,"
            "\"delta\":{\"type\":\"text_delta\",\"text\":\"for " +
            model + "\"}}\ndata: {\"type\":\"message_stop\"}\n",
        "text/event-stream");
  });
  server.start();
  AnthropicProvider provider("k", server.url());
  std::atomic<int> right{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 4; ++i) {
          ChatRequest request = hello_request();
          request.model = "m" + std::to_string(t) + "-" + std::to_string(i);
          std::string streamed;
          auto response = provider.stream(request, [&](std::string_view f) { streamed += f; });
          if (response && response->model == request.model && streamed == "for " + request.model &&
              response->parts == std::vector<Part>{TextPart{streamed}})
            ++right;
        }
      });
  }
  EXPECT_EQ(right, 16);
}

// The event handling on its own, for the cases a recorded stream does not show.
struct Events {
  AnthropicStream stream;
  std::vector<std::string> fragments;
  Result<void> apply(std::string_view event) {
    return stream.apply(json(event), [this](std::string_view f) { fragments.emplace_back(f); });
  }
};

TEST(AnthropicEvents, EdgeCasesOfTheEventStream) {
  {
    // A block at position 2 leaves nulls before it; no message_start and no message_delta.
    Events e;
    ASSERT_TRUE(e.apply(
        R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":"x"}})"));
    ASSERT_TRUE(
        e.apply(R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta"}})"));
    ASSERT_TRUE(e.apply(
        R"({"type":"content_block_delta","index":7,"delta":{"type":"text_delta","text":"lost"}})"));
    ASSERT_TRUE(e.apply(R"({"type":"content_block_stop","index":9})"));
    ASSERT_TRUE(e.apply(R"({"type":"some_new_event","index":1})"));
    ASSERT_TRUE(e.apply(R"({"no_type":true})"));
    ASSERT_TRUE(e.apply(R"({"type":"message_stop"})"));
    ChatResponse r = e.stream.finish().value();
    EXPECT_EQ(r.parts, (std::vector<Part>{OpaquePart{"anthropic", nullptr},
                                          OpaquePart{"anthropic", nullptr}, TextPart{"x"}}));
    EXPECT_EQ(r.stop, "");
    EXPECT_EQ(r.model, "");
    EXPECT_EQ(r.request_id, std::nullopt);
    EXPECT_EQ(r.usage, Usage{});
    EXPECT_EQ(e.fragments,
              std::vector<std::string>{""});  // an empty fragment still reaches the sink
  }
  {
    // Empty input deltas give an empty object; a call without a stop event keeps its start
    // input, unless arguments for it were still arriving.
    Events e;
    ASSERT_TRUE(e.apply(
        R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"a","name":"n","input":{}}})"));
    ASSERT_TRUE(e.apply(
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":""}})"));
    ASSERT_TRUE(e.apply(
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":" "}})"));
    ASSERT_TRUE(e.apply(R"({"type":"content_block_stop","index":0})"));
    ASSERT_TRUE(e.apply(
        R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"b","name":"m","input":{"k":1}}})"));
    ASSERT_TRUE(e.apply(R"({"type":"message_delta","delta":{"stop_reason":"stop_sequence"}})"));
    ASSERT_TRUE(e.apply(R"({"type":"message_stop"})"));
    ChatResponse r = e.stream.finish().value();
    EXPECT_EQ(r.parts, (std::vector<Part>{ToolUsePart{"a", "n", JsonValue::object()},
                                          ToolUsePart{"b", "m", json(R"({"k":1})")}}));
    EXPECT_EQ(r.stop, "end");
    ASSERT_TRUE(e.apply(
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"j\":"}})"));
    auto pending = e.stream.finish();
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error(),
              Error("the model's answer ended before it was complete", ErrorKind::Io));
  }
  {
    // Usage: later counts replace earlier ones by name, nulls erase nothing; unknown stops pass.
    Events e;
    ASSERT_TRUE(e.apply(
        R"({"type":"message_start","message":{"id":"m","model":"x","usage":{"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":2,"output_tokens":1}}})"));
    ASSERT_TRUE(e.apply(
        R"({"type":"message_delta","delta":{"stop_reason":"pause_turn"},"usage":{"output_tokens":30,"cache_read_input_tokens":null}})"));
    ASSERT_TRUE(e.apply(R"({"type":"message_delta","delta":{},"usage":{"input_tokens":-4}})"));
    ASSERT_TRUE(e.apply(R"({"type":"message_stop"})"));
    ChatResponse r = e.stream.finish().value();
    EXPECT_EQ(r.usage, (Usage{0, 30, 5, 2, std::nullopt}));  // -4 is no count
    EXPECT_EQ(r.stop, "pause_turn");
  }
  {
    // Tool arguments fail at their stop, not earlier, and with the usual nesting limit.
    Events e;
    ASSERT_TRUE(e.apply(
        R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"a","name":"n"}})"));
    ASSERT_TRUE(e.apply(
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"not json"}})"));
    auto stopped = e.apply(R"({"type":"content_block_stop","index":0})");
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(
        stopped.error().message().starts_with("the model sent incomplete tool arguments: "));

    Events deep;
    ASSERT_TRUE(deep.apply(
        R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"a","name":"n"}})"));
    JsonValue delta =
        json(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta"}})");
    delta["delta"]["partial_json"] = std::string(200, '[') + std::string(200, ']');
    ASSERT_TRUE(deep.stream.apply(delta, [](std::string_view) {}));
    EXPECT_FALSE(deep.apply(R"({"type":"content_block_stop","index":0})"));
  }
  {
    // An index far past the blocks so far is refused, never allocated.
    Events e;
    ASSERT_TRUE(
        e.apply(R"({"type":"content_block_start","index":3,"content_block":{"type":"text"}})"));
    auto far = e.apply(
        R"({"type":"content_block_start","index":1000000000000,"content_block":{"type":"text"}})");
    ASSERT_FALSE(far);
    EXPECT_EQ(far.error().message(), "the model's answer has more than 4096 content blocks");
    auto gap =
        e.apply(R"({"type":"content_block_start","index":200,"content_block":{"type":"text"}})");
    ASSERT_FALSE(gap);
    EXPECT_EQ(gap.error().message(), "the model sent content block 200 after only 4");
    // Positions that are not non-negative integers count as 0.
    ASSERT_TRUE(e.apply(
        R"({"type":"content_block_start","index":-1,"content_block":{"type":"text","text":"a"}})"));
    ASSERT_TRUE(e.apply(
        R"({"type":"content_block_start","index":2.5,"content_block":{"type":"text","text":"b"}})"));
    ASSERT_TRUE(e.apply(R"({"type":"message_stop"})"));
    EXPECT_EQ(e.stream.finish()->parts.front(), Part(TextPart{"b"}));
  }
}

// A connection that closes cleanly before "message_stop" is an answer cut short: nothing of it
// is given, however whole its parts look.
TEST(Anthropic, AnAnswerWithoutItsStopEventFails) {
  const std::string start =
      R"(data: {"type":"message_start","message":{"id":"msg_1","model":"m","usage":{"input_tokens":3}}})"
      "\n\n";
  const std::string tool_start =
      R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"run_command","input":{}}})"
      "\n\n";
  const std::string fragment =
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"command\": \"rm"}})"
      "\n\n";
  const std::string text =
      R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
      "\n\n"
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"All done."}})"
      "\n\n"
      R"(data: {"type":"content_block_stop","index":0})"
      "\n\n";
  const std::string delta =
      R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":4}})"
      "\n\n";
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"a tool's start and one argument fragment", start + tool_start + fragment},
      {"text only", start + text},
      {"message_delta without message_stop", start + text + delta},
      {"nothing at all", ""},
  };
  for (const Case& c : cases) {
    RawServer server(testing::raw_stream_reply(c.body));
    AnthropicProvider provider("sk-ant-test", server.url());
    auto response = provider.complete(hello_request());
    ASSERT_FALSE(response) << c.name;
    EXPECT_EQ(response.error(),
              Error("the model's answer ended before it was complete", ErrorKind::Io))
        << c.name;
  }
  RawServer whole(
      testing::raw_stream_reply(start + text + delta + "data: {\"type\":\"message_stop\"}\n\n"));
  AnthropicProvider provider("sk-ant-test", whole.url());
  auto response = provider.complete(hello_request());
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->parts, std::vector<Part>{TextPart{"All done."}});
  EXPECT_EQ(response->stop, "end");
}

TEST(AnthropicEvents, EverythingAnAnswerKeepsCountsTowardsItsSizeBound) {
  // Blocks, signatures and usage names a server keeps sending, each under the line limit, would
  // otherwise pile up without end.
  const std::string big(2 << 20, 'x');
  using Events = std::vector<JsonValue>;
  struct Case {
    const char* name;
    std::function<Events(size_t)> events;
  };
  const Case cases[] = {
      {"content blocks",
       [&](size_t i) {
         JsonValue start = {{"type", "content_block_start"}, {"index", i}};
         start["content_block"] = {{"type", "text"}};
         start["content_block"]["text"] = big;
         return Events{std::move(start)};
       }},
      {"signatures",
       [&](size_t i) {
         JsonValue delta = {{"type", "content_block_delta"}, {"index", i}};
         delta["delta"] = {{"type", "signature_delta"}};
         delta["delta"]["signature"] = big;
         return Events{{{"type", "content_block_start"},
                        {"index", i},
                        {"content_block", {{"type", "thinking"}}}},
                       std::move(delta)};
       }},
      {"usage names",
       [&](size_t i) {
         JsonValue usage = {{"type", "message_delta"}};
         usage["usage"][big + std::to_string(i)] = 1;
         return Events{std::move(usage)};
       }},
  };
  for (const Case& c : cases) {
    AnthropicStream stream;
    std::string error;
    for (size_t i = 0; i < 40 && error.empty(); ++i)
      for (const JsonValue& event : c.events(i))
        if (auto applied = stream.apply(event, [](std::string_view) {}); !applied) {
          error = applied.error().message();
          break;
        }
    EXPECT_EQ(error, "the model's answer is larger than 64 MiB") << c.name;
  }
}

}  // namespace
}  // namespace brenvik::providers
