/*
 * Tests the scripted mock provider: each test builds a MockProvider from a JSON script through
 * parse_script, then calls stream or complete and checks the responses and the streamed fragments.
 * Every call of either kind takes the next step of the script in order. A step stays taken even
 * when its call fails or is stopped. Once the script is used up, each call gives the same "(script
 * finished)" answer. The tests also cover the reader's error messages, calls from many threads on
 * one provider, and stops during the pause between words.
 */
#include "core/providers/mock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "core/http/http_client.h"

namespace brenvik::providers {
namespace {

using namespace std::chrono_literals;

// A script that fails to parse is recorded as a test failure, yet a provider with no steps is
// still returned, so the test goes on and fails in its own checks as well.
MockProvider mock(std::string_view script, uint64_t delay_ms = 0) {
  auto steps = parse_script(script);
  if (!steps)
    ADD_FAILURE() << steps.error().message();
  return MockProvider(steps.value_or(std::vector<ScriptStep>{}), delay_ms);
}

struct Streamed {
  Result<ChatResponse> response;
  std::vector<std::string> fragments;
};

Streamed stream(MockProvider& provider) {
  // Result has no empty state, so it starts as the "not called" failure until the result of stream
  // replaces it.
  Streamed out{fail("not called"), {}};
  out.response =
      provider.stream(ChatRequest{}, [&](std::string_view f) { out.fragments.emplace_back(f); });
  return out;
}

TEST(Mock, StepsStreamTheirTextWordByWord) {
  using F = std::vector<std::string>;
  struct Case {
    const char* text;
    F fragments;
  };
  // Each word keeps its trailing space, so a double space gives a lone " " fragment. Empty text
  // streams nothing, and a two-byte UTF-8 character stays inside one fragment.
  for (const Case& c :
       {Case{"one two three", F{"one ", "two ", "three"}}, Case{"a  b", F{"a ", " ", "b"}},
        Case{"ends with space ", F{"ends ", "with ", "space "}}, Case{"", F{}},
        Case{"caf\xC3\xA9", F{"caf\xC3\xA9"}}}) {
    JsonValue script = JsonValue::array({{{"text", c.text}}});
    MockProvider provider = mock(to_json_text(script));
    Streamed s = stream(provider);
    ASSERT_TRUE(s.response) << c.text;
    EXPECT_EQ(s.fragments, c.fragments) << c.text;
    ChatResponse expected;
    expected.parts = {TextPart{c.text}};
    expected.stop = "end";
    expected.model = "mock";
    EXPECT_EQ(*s.response, expected) << c.text;
  }
}

TEST(Mock, ToolsUsageFailuresAndTheEndOfTheScript) {
  // The steps, in order: tools with usage that has an unknown key; a failure whose text and tools
  // are never used; usage with negative, fractional and string numbers; and usage given as an
  // array.
  MockProvider provider = mock(R"([
    {"tools": [{"name": "read_file", "input": {"path": "a"}}, {"name": "list_dir", "input": null}],
     "usage": {"input": 5, "reasoning": 2, "ignored": 1}},
    {"fail": "the model is tired", "text": "never streamed", "tools": [{"name": "x", "input": 1}]},
    {"usage": {"input": -1, "output": 2.5, "cache_read": "3", "reasoning": -2}},
    {"text": "last", "usage": [1]}
  ])");
  Streamed tools = stream(provider);
  ASSERT_TRUE(tools.response);
  ASSERT_EQ(tools.response->parts.size(), 2u);
  const auto& first = std::get<ToolUsePart>(tools.response->parts[0]);
  const auto& second = std::get<ToolUsePart>(tools.response->parts[1]);
  EXPECT_TRUE(first.id.starts_with("call_"));
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(first.name, "read_file");
  EXPECT_EQ(first.input, JsonValue::parse(R"({"path":"a"})"));
  EXPECT_EQ(second.input, nullptr);
  EXPECT_EQ(tools.response->stop, "tool_use");
  // Input 5 lands in the first field and reasoning 2 in the fifth; the unknown "ignored" key adds
  // nothing.
  EXPECT_EQ(tools.response->usage, (Usage{5, 0, 0, 0, 2}));
  EXPECT_TRUE(tools.fragments.empty());

  Streamed failed = stream(provider);
  ASSERT_FALSE(failed.response);
  EXPECT_EQ(failed.response.error().message(), "the model is tired");
  EXPECT_TRUE(failed.fragments.empty());

  Streamed empty = stream(provider);
  ASSERT_TRUE(empty.response);
  EXPECT_TRUE(empty.response->parts.empty());
  EXPECT_EQ(empty.response->stop, "end");
  // None of the third step's bad usage numbers is counted, so the usage is all zero.
  EXPECT_EQ(empty.response->usage, Usage{});

  auto last = provider.complete(ChatRequest{});  // complete takes a step too
  ASSERT_TRUE(last);
  EXPECT_EQ(last->parts, std::vector<Part>{TextPart{"last"}});
  EXPECT_EQ(last->usage, Usage{});

  ChatResponse finished;
  finished.parts = {TextPart{"(script finished)"}};
  finished.stop = "end";
  finished.model = "mock";
  // Three calls show that the finished answer neither runs out nor changes.
  for (int i = 0; i < 3; ++i) {
    Streamed after = stream(provider);
    ASSERT_TRUE(after.response);
    EXPECT_EQ(*after.response, finished);
    EXPECT_TRUE(after.fragments.empty());
  }
  // An empty script gives the finished answer from the very first call.
  MockProvider none = mock("[]");
  EXPECT_EQ(*none.complete(ChatRequest{}), finished);
  EXPECT_EQ(none.name(), "mock");
}

TEST(Mock, ScriptErrorsAreTheReadersMessages) {
  struct Case {
    const char* script;
    const char* error;
  };
  for (const Case& c : {
           Case{R"({"text":"x"})", "invalid type: map, expected a sequence at line 1 column 1"},
           Case{R"([{"tools":[{"input":1}]}])", "missing field `name`"},
           Case{R"([{"tools":[{"name":"n"}]}])", "missing field `input`"},
           Case{R"([{"text":"a","text":"b"}])", "duplicate field `text`"},
           Case{R"([{"text":1}])", "invalid type: integer `1`, expected a string"},
           Case{R"([{"tools":{}}])", "invalid type: map, expected a sequence"},
           Case{R"([3])", "invalid type: integer `3`, expected struct ScriptStep"},
           Case{"[] x", "trailing characters"},
       }) {
    auto steps = parse_script(c.script);
    ASSERT_FALSE(steps) << c.script;
    // The test matches only the start of each message, so the reader may add a position after it.
    EXPECT_TRUE(steps.error().message().starts_with(c.error))
        << c.script << ": " << steps.error().message();
  }
  // A null text reads as absent, and duplicate keys inside an unknown field are not checked.
  auto fine = parse_script(" [ {\"text\": null, \"other\": {\"a\":1,\"a\":2}} ] \n");
  ASSERT_TRUE(fine) << fine.error().message();
  EXPECT_FALSE(fine->at(0).text);
}

TEST(Mock, OverlappingCallsTakeEachStepOnce) {
  JsonValue script = JsonValue::array();
  // 8 threads times 25 calls each make 200 calls, one for each of the 200 steps.
  for (int i = 0; i < 200; ++i)
    script.push_back({{"text", "step " + std::to_string(i)}});
  MockProvider provider = mock(to_json_text(script));
  std::mutex mutex;
  std::multiset<std::string> seen;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          std::string streamed;
          auto response =
              provider.stream(ChatRequest{}, [&](std::string_view f) { streamed += f; });
          std::lock_guard lock(mutex);
          // A response whose parts differ from the text it streamed counts as "bad", which then
          // shows up as a missing step.
          seen.insert(response && response->parts == std::vector<Part>{TextPart{streamed}}
                          ? streamed
                          : "bad");
        }
      });
  }
  // 200 entries, each step counted exactly once, rule out both repeated and skipped steps.
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(seen.count("step " + std::to_string(i)), 1u) << i;
}

TEST(Mock, AnAbandonedCallStopsDuringItsPause) {
  // Each pause lasts 60 seconds, so the test ends in time only if the stop cuts a pause short.
  MockProvider provider = mock(R"([{"text":"one two three"},{"text":"next"}])", 60'000);
  std::stop_source stop;
  std::vector<std::string> fragments;
  // The stop comes once the first word is out (or after a bound, should it never come), so that
  // a slow start cannot see it first.
  std::promise<void> first_word;
  // The stop comes 20 ms after the first word, which puts it inside the pause that follows "one ".
  std::jthread stopper([&, out = first_word.get_future()] {
    out.wait_for(10s);
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  auto response = provider.stream(
      ChatRequest{},
      [&](std::string_view f) {
        fragments.emplace_back(f);
        if (fragments.size() == 1)
          first_word.set_value();
      },
      stop.get_token());
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is(ErrorKind::Cancelled));
  EXPECT_EQ(response.error().message(), http::kCancelled);
  EXPECT_EQ(fragments, std::vector<std::string>{"one "});
  // The step stays consumed.
  MockProvider quick = mock(R"([{"text":"a"},{"text":"b"}])");
  std::stop_source stopped;
  // A stop requested before the call fails it, but step "a" is still taken, so complete gets "b".
  stopped.request_stop();
  EXPECT_FALSE(quick.stream(
      ChatRequest{}, [](std::string_view) {}, stopped.get_token()));
  EXPECT_EQ(quick.complete(ChatRequest{})->parts, std::vector<Part>{TextPart{"b"}});

  // A delay too long to add to the clock waits as if forever, until the stop.
  MockProvider endless = mock(R"([{"text":"one two"}])", UINT64_MAX);
  std::stop_source later;
  fragments.clear();
  auto ended = endless.stream(
      ChatRequest{},
      [&](std::string_view f) {
        fragments.emplace_back(f);
        // The stop is requested from inside the sink, so the endless pause after "one " must
        // notice it.
        later.request_stop();
      },
      later.get_token());
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is(ErrorKind::Cancelled));
  EXPECT_EQ(ended.error().message(), http::kCancelled);
  EXPECT_EQ(fragments, std::vector<std::string>{"one "});
}

}  // namespace
}  // namespace brenvik::providers
