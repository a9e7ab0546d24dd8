#include "core/providers/openai.h"

#include <gtest/gtest.h>

#include <atomic>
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
  request.model = "qwen3:8b";
  request.max_tokens = 512;
  request.messages = {Message{Role::User, {TextPart{"hello"}}}};
  return request;
}

TEST(OpenAi, SendsExactRequestBytes) {
  ChatRequest tools = hello_request();
  tools.system = "be brief";
  tools.tools = {
      ToolSpec{"read_file", "Reads a file", json(R"({"type":"object","required":["path"]})")}};
  ChatRequest results = hello_request();
  results.messages = {
      Message{Role::User, {TextPart{"one"}, TextPart{"two"}}},
      Message{Role::Assistant,
              {ToolUsePart{"call_1", "read_file", json(R"({"z":1,"a":"x"})")},
               ToolResultPart{"ignored", "x", false}, OpaquePart{"anthropic", json("{}")}}},
      Message{Role::User,
              {ToolResultPart{"call_1", "contents", false}, TextPart{"and now?"},
               ToolResultPart{"call_2", "no such file", true}, ToolUsePart{"x", "y", nullptr}}},
      Message{Role::User, {OpaquePart{"openai", json(R"({"x":1})")}}},
      Message{Role::Assistant, {OpaquePart{"anthropic", json("{}")}}},
  };

  struct Case {
    const char* name;
    ChatRequest request;
    std::optional<std::string> key;
    std::string body;
  };
  const Case cases[] = {
      {"text, empty system, no tools, no key", hello_request(), std::nullopt,
       R"({"max_tokens":512,"messages":[{"content":"","role":"system"},{"content":"hello","role":"user"}],)"
       R"("model":"qwen3:8b","stream":true,"stream_options":{"include_usage":true}})"},
      {"tools and a key", tools, "sk-test",
       R"({"max_tokens":512,"messages":[{"content":"be brief","role":"system"},{"content":"hello","role":"user"}],)"
       R"("model":"qwen3:8b","stream":true,"stream_options":{"include_usage":true},"tools":[{"function":)"
       R"({"description":"Reads a file","name":"read_file","parameters":{"required":["path"],"type":"object"}},)"
       R"("type":"function"}]})"},
      {"tool calls, results with and without errors, opaque parts", results, std::nullopt,
       R"({"max_tokens":512,"messages":[{"content":"","role":"system"},{"content":"one\ntwo","role":"user"},)"
       R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":\"x\",\"z\":1}",)"
       R"("name":"read_file"},"id":"call_1","type":"function"}]},{"content":"contents","role":"tool",)"
       R"("tool_call_id":"call_1"},{"content":"ERROR: no such file","role":"tool","tool_call_id":"call_2"},)"
       R"({"content":"and now?","role":"user"},{"content":"","role":"assistant"}],"model":"qwen3:8b",)"
       R"("stream":true,"stream_options":{"include_usage":true}})"},
  };
  for (const Case& c : cases) {
    RawServer server(testing::raw_stream_reply("data: [DONE]\n"));
    OpenAiCompatibleProvider provider(server.url() + "/v1///", c.key);
    auto response = provider.complete(c.request);
    ASSERT_TRUE(response) << c.name << ": " << response.error().message();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    std::string head =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
        "\r\nAccept: */*\r\ncontent-type: application/json\r\n" +
        (c.key ? "authorization: Bearer " + *c.key + "\r\n" : std::string()) +
        "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n";
    EXPECT_EQ(requests[0], head + c.body) << c.name;
  }
  EXPECT_EQ(OpenAiCompatibleProvider("http://h/v1//", std::nullopt).base_url(), "http://h/v1");
}

const std::vector<std::string> kToolStream = {
    ": keep-alive",
    R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","model":"qwen3:8b","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}],"usage":null})",
    "",
    "data: "
    "{\"id\":\"chatcmpl-other\",\"model\":\"qwen3:8b-q4\",\"choices\":[{\"index\":0,\"delta\":{"
    "\"content\":\"Caf\xC3\xA9 \xE2\x82\xAC\"},\"finish_reason\":null}]}",
    R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"list_","arguments":""}}]}}]})",
    R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"name":"dir","arguments":"{\"path\":"}}]}}]})",
    R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":"\".\"}"}}]}}]})",
    R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"id":"call_c","function":{"name":"no_index","arguments":"{}"}}]}}]})",
    R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
    R"(data: {"id":"chatcmpl-1","choices":[],"usage":{"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":30}}})",
    "",
    "data: [DONE]",
    "",
};

TEST(OpenAi, RebuildsAStreamedAnswerWhateverTheChunking) {
  TestServer server;
  serve_stream(server, "/crlf/chat/completions", cut_every(crlf(kToolStream), 5));
  std::string lf;
  for (const std::string& line : kToolStream)
    lf += line + "\n";
  serve_stream(server, "/lf/chat/completions", cut_every(lf, 2));
  server.start();
  for (const char* base : {"/crlf", "/lf"}) {
    OpenAiCompatibleProvider provider(server.url() + base, std::nullopt);
    std::vector<std::string> fragments;
    auto response =
        provider.stream(hello_request(), [&](std::string_view f) { fragments.emplace_back(f); });
    ASSERT_TRUE(response) << base << ": " << response.error().message();
    ASSERT_EQ(response->parts.size(), 4u) << base;
    EXPECT_EQ(response->parts[0], Part(TextPart{"Caf\xC3\xA9 \xE2\x82\xAC"}));
    // Index 0 never received anything: a fresh id, no name, an empty object.
    const auto& never = std::get<ToolUsePart>(response->parts[1]);
    EXPECT_TRUE(never.id.starts_with("call_")) << never.id;
    EXPECT_EQ(never.id.size(), 21u);
    EXPECT_EQ(never.name, "");
    EXPECT_EQ(never.input, JsonValue::object());
    EXPECT_EQ(response->parts[2], Part(ToolUsePart{"call_b", "list_dir", json(R"({"path":"."})")}));
    EXPECT_EQ(response->parts[3], Part(ToolUsePart{"call_c", "no_index", JsonValue::object()}));
    EXPECT_EQ(response->stop, "tool_use");
    EXPECT_EQ(response->usage, (Usage{70, 20, 30, 0, std::nullopt}));
    EXPECT_EQ(response->model, "qwen3:8b-q4");
    EXPECT_EQ(response->request_id, "chatcmpl-1");
    EXPECT_EQ(fragments, std::vector<std::string>{"Caf\xC3\xA9 \xE2\x82\xAC"});
  }
}

// The answer rebuilt from chunks given as JSON texts.
Result<ChatResponse> answer_of(std::initializer_list<std::string_view> chunks) {
  OpenAiStream stream;
  for (std::string_view chunk : chunks)
    TRY(stream.apply(json(chunk), [](std::string_view) {}));
  stream.apply_done();
  return stream.finish();
}

// A body that ends cleanly without a finish reason and without "[DONE]" is an answer cut short;
// either of the two marks a whole answer.
TEST(OpenAi, AnAnswerWithoutItsEndFails) {
  const std::string text =
      R"(data: {"id":"c","model":"m","choices":[{"index":0,"delta":{"content":"All"},"finish_reason":null}]})"
      "\n\n";
  const std::string call =
      R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"run_command","arguments":"{\"command\":"}}]}}]})"
      "\n\n";
  const std::string reason = R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
                             "\n\n";
  struct Case {
    const char* name;
    std::string body;
    bool whole;
  };
  const Case cases[] = {
      {"text only", text, false},
      {"a call's first argument fragment", text + call, false},
      {"nothing at all", "", false},
      {"a finish reason", text + reason, true},
      {"[DONE] alone", text + "data: [DONE]\n\n", true},
      {"both", text + reason + "data:  [DONE] \r\n\r\n", true},
  };
  for (const Case& c : cases) {
    RawServer server(testing::raw_stream_reply(c.body));
    OpenAiCompatibleProvider provider(server.url(), std::nullopt);
    auto response = provider.complete(hello_request());
    if (c.whole) {
      ASSERT_TRUE(response) << c.name << ": " << response.error().message();
      EXPECT_EQ(response->parts, std::vector<Part>{TextPart{"All"}}) << c.name;
      continue;
    }
    ASSERT_FALSE(response) << c.name;
    EXPECT_EQ(response.error(),
              Error("the model's answer ended before it was complete", ErrorKind::Io))
        << c.name;
  }
}

TEST(OpenAi, StopReasonsUsageAndArguments) {
  struct Case {
    const char* name;
    const char* chunk;
    const char* stop;
    Usage usage;
  };
  const Case cases[] = {
      {"length",
       R"({"choices":[{"finish_reason":"length","delta":{"content":"x"}}]})",
       "max_tokens",
       {}},
      {"stop", R"({"choices":[{"finish_reason":"stop","delta":{}}]})", "end", {}},
      {"unknown word",
       R"({"choices":[{"finish_reason":"content_filter","delta":{}}]})",
       "content_filter",
       {}},
      {"no reason", R"({"choices":[{"delta":{}}]})", "", {}},
      {"cached above prompt, reasoning",
       R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":4,"prompt_tokens_details":{"cached_tokens":30},)"
       R"("completion_tokens_details":{"reasoning_tokens":3}}})",
       "", Usage{0, 4, 30, 0, 3}},
      {"counts that are not counts",
       R"({"usage":{"prompt_tokens":-1,"completion_tokens":2.5,"completion_tokens_details":{"reasoning_tokens":-2}}})",
       "", Usage{}},
  };
  for (const Case& c : cases) {
    auto response = answer_of({c.chunk});
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->stop, c.stop) << c.name;
    EXPECT_EQ(response->usage, c.usage) << c.name;
  }
  // Arguments are read with the nesting limit of all outside JSON.
  JsonValue deep = json(R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"f"}}]}}]})");
  deep["choices"][0]["delta"]["tool_calls"][0]["function"]["arguments"] =
      std::string(200, '[') + std::string(200, ']');
  OpenAiStream stream;
  ASSERT_TRUE(stream.apply(deep, [](std::string_view) {}));
  stream.apply_done();
  auto too_deep = stream.finish();
  ASSERT_FALSE(too_deep);
  EXPECT_TRUE(too_deep.error().message().starts_with("model returned invalid tool arguments: "));

  // Arguments that are not text are not taken; a call without an id gets a fresh one.
  auto object_args = answer_of(
      {R"({"id":"r","model":"m","choices":[{"delta":{"tool_calls":[{"id":"","function":{"arguments":{"a":1}}}]}}]})"});
  ASSERT_TRUE(object_args);
  const auto& use = std::get<ToolUsePart>(object_args->parts.at(0));
  EXPECT_EQ(use.input, JsonValue::object());
  EXPECT_TRUE(use.id.starts_with("call_"));
  EXPECT_EQ(object_args->request_id, "r");
  EXPECT_EQ(object_args->model, "m");
}

TEST(OpenAi, ToolCallIdsCountTowardsTheAnswersSizeBound) {
  // Ids of many calls, each under the line limit, would otherwise pile up without end.
  const std::string big(2 << 20, 'x');
  OpenAiStream accumulator;
  std::string error;
  for (size_t i = 0; i < 40 && error.empty(); ++i) {
    JsonValue chunk = {
        {"choices",
         JsonValue::array(
             {{{"delta", {{"tool_calls", JsonValue::array({{{"index", i}, {"id", big}}})}}}}})}};
    if (auto applied = accumulator.apply(chunk, [](std::string_view) {}); !applied)
      error = applied.error().message();
  }
  EXPECT_EQ(error, "the model's answer is larger than 64 MiB");
}

TEST(OpenAi, FailuresGiveTheirMessages) {
  TestServer server;
  server.server().Post(
      "/tools/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 400;
        res.set_content(
            R"({"error":{"message":"registry.ollama.ai/library/gemma:2b does not support tools"}})",
            "application/json");
      });
  server.server().Post("/capital/chat/completions",
                       [&](const httplib::Request&, httplib::Response& res) {
                         res.status = 404;
                         res.set_content("model Does not support tools", "text/plain");
                       });
  std::string long_body(1000, 'x');
  long_body.replace(599, 3, "\xE2\x82\xAC");  // the 600th character is three bytes
  server.server().Post("/long/chat/completions",
                       [&](const httplib::Request&, httplib::Response& res) {
                         res.status = 500;
                         res.set_content(long_body, "text/plain");
                       });
  server.server().Post(
      "/plain/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"id":"x","choices":[{"message":{"content":"not streamed"}}]})",
                        "application/json");
      });
  serve_stream(
      server, "/args/chat/completions",
      {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"f","arguments":"{\"a\":"}}]}}]})"
       "\ndata: [DONE]\n"});
  serve_stream(
      server, "/far/chat/completions",
      {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":99999999999,"function":{"name":"f"}}]}}]})"
       "\n"});
  server.server().Post(
      "/drop/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
          std::string start = "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n";
          sink.write(start.data(), start.size());
          return false;
        });
      });
  server.start();

  auto call = [&](const std::string& base, std::vector<std::string>* fragments = nullptr) {
    OpenAiCompatibleProvider provider(server.url() + base, "sk-secret");
    ChatRequest request = hello_request();
    request.model = "gemma3:4b";
    return provider.stream(request, [&](std::string_view f) {
      if (fragments)
        fragments->emplace_back(f);
    });
  };
  auto message = [&](const std::string& base) {
    auto response = call(base);
    EXPECT_FALSE(response) << base;
    return response ? std::string() : response.error().message();
  };

  EXPECT_EQ(
      message("/tools"),
      "the model `gemma3:4b` cannot use tools, which Brenvik needs to read and change files. Run "
      "`brenvik init --choose` to pick another model, or download one that can: `ollama pull "
      "llama3.2`");
  EXPECT_EQ(message("/capital"),
            server.url() + "/capital returned 404 Not Found: model Does not support tools");
  EXPECT_EQ(message("/long"), server.url() + "/long returned 500 Internal Server Error: " +
                                  long_body.substr(0, 599 + 3));
  EXPECT_TRUE(message("/args").starts_with("model returned invalid tool arguments: "));
  EXPECT_EQ(message("/far"), "the model sent tool call 99999999999 after only 0");

  std::vector<std::string> fragments;
  auto dropped = call("/drop", &fragments);
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(
      dropped.error().message().starts_with("the connection to the model dropped mid-answer"));
  EXPECT_EQ(fragments, std::vector<std::string>{"Hel"});

  // A success that is no event stream has no end of an answer.
  EXPECT_EQ(message("/plain"), "the model's answer ended before it was complete");

  int closed_port;
  {
    TestServer gone;
    gone.start();
    closed_port = gone.port();
  }
  std::string base = "http://127.0.0.1:" + std::to_string(closed_port) + "/v1";
  std::string with_password = "http://me:hunter2@127.0.0.1:" + std::to_string(closed_port) + "/v1";
  auto refused = OpenAiCompatibleProvider(with_password, "sk-secret").complete(hello_request());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("request to " + base + " failed: "))
      << refused.error().message();
  EXPECT_EQ(refused.error().message().find("sk-secret"), std::string::npos);
  EXPECT_EQ(refused.error().message().find("hunter2"), std::string::npos);
}

TEST(OpenAi, ALineThatNeverEndsIsRefused) {
  TestServer server;
  server.server().Post("/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      // A line that never ends: refused past its limit, not held in memory without end.
      std::string piece(64 << 10, 'x');
      for (int i = 0; i < 17 * 16 + 1 && sink.is_writable(); ++i)
        if (!sink.write(piece.data(), piece.size()))
          return false;
      sink.done();
      return true;
    });
  });
  server.start();
  OpenAiCompatibleProvider provider(server.url(), std::nullopt);
  auto response = provider.complete(hello_request());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "the model sent a line longer than 16 MiB");
}

TEST(OpenAi, AnAbandonedCallEndsPromptlyAndStopsTheSink) {
  TestServer server;
  std::atomic<bool> hold_ended{false};
  server.server().Post(
      "/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
          std::string start = "data: {\"choices\":[{\"delta\":{\"content\":\"one\"}}]}\n";
          sink.write(start.data(), start.size());
          server.hold(20s);
          hold_ended = true;
          std::string more = "data: {\"choices\":[{\"delta\":{\"content\":\"two\"}}]}\n";
          sink.write(more.data(), more.size());
          sink.done();
          return true;
        });
      });
  std::atomic<bool> error_sent{false};
  testing::serve_stalled_error(server, "/stalled/chat/completions", error_sent);
  server.start();
  OpenAiCompatibleProvider provider(server.url() + "/v1", std::nullopt);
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
  OpenAiCompatibleProvider stalled(server.url() + "/stalled", std::nullopt);
  auto failing = call_stopped_once(error_sent, [&](std::stop_token stop) {
    return stalled.stream(
        hello_request(), [](std::string_view) {}, stop);
  });
  ASSERT_FALSE(failing);
  EXPECT_TRUE(failing.error().is(ErrorKind::Cancelled));
  EXPECT_EQ(failing.error().message(), http::kCancelled);
}

TEST(OpenAi, OverlappingCallsOnOneProvider) {
  TestServer server;
  server.server().Post(
      "/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
        std::string model = JsonValue::parse(req.body)["model"];
        res.set_content("data: {\"model\":\"" + model +
                            "\",\"choices\":[{\"delta\":{\"content\":\"for " + model +
                            "\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n",
                        "text/event-stream");
      });
  server.start();
  OpenAiCompatibleProvider provider(server.url(), std::nullopt);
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
              response->stop == "end")
            ++right;
        }
      });
  }
  EXPECT_EQ(right, 16);
}

}  // namespace
}  // namespace brenvik::providers
