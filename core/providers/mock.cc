/*
 * Answers chat calls from a prepared script instead of a service. parse_script reads a JSON array
 * into ScriptSteps. Each stream call takes the next step from a mutex-guarded queue, streams its
 * text word by word with a pause after each word, and returns its text, tool calls and usage. A
 * step with "fail" returns that error instead. Once the script is used up, each call answers
 * "(script finished)".
 */
#include "core/providers/mock.h"

#include <condition_variable>

#include "base/id.h"
#include "base/json_members.h"
#include "base/json_reader.h"
#include "core/http/http_client.h"

namespace brenvik::providers {

namespace {

Result<ScriptTool> read_tool(const JsonNode& node) {
  // Both members are required.
  RecordFields fields = TRY(RecordFields::read(node, {"name", "input"}, "struct ScriptTool"));
  ScriptTool tool;
  tool.name = TRY(TRY(fields.require("name"))->as_string());
  tool.input = TRY(fields.require("input"))->to_value();
  return tool;
}

Result<ScriptStep> read_step(const JsonNode& node) {
  RecordFields fields =
      TRY(RecordFields::read(node, {"text", "tools", "usage", "fail"}, "struct ScriptStep"));
  ScriptStep step;
  if (const JsonNode* text = TRY(fields.optional("text")))
    step.text = TRY(text->as_string());
  if (const JsonNode* tools = TRY(fields.optional("tools"))) {
    if (tools->kind != JsonNode::Kind::Array)
      return tl::unexpected(tools->type_error("a sequence"));
    for (const JsonNode& tool : tools->items)
      step.tools.push_back(TRY(read_tool(tool)));
  }
  // usage is taken as any JSON value, without a kind check; usage_from reads it only when it is an
  // object.
  if (const JsonNode* usage = fields.find("usage"))
    step.usage = usage->to_value();
  if (const JsonNode* fail_text = TRY(fields.optional("fail")))
    step.fail = TRY(fail_text->as_string());
  return step;
}

Usage usage_from(const JsonValue& usage) {
  Usage out;
  if (!usage.is_object())
    return out;
  out.input = count_member(usage, "input").value_or(0);
  out.output = count_member(usage, "output").value_or(0);
  out.cache_read = count_member(usage, "cache_read").value_or(0);
  out.cache_write = count_member(usage, "cache_write").value_or(0);
  // reasoning stays absent when the script does not give it, unlike the other counts, which
  // default to 0.
  out.reasoning = count_member(usage, "reasoning");
  return out;
}

// A longer pause is as good as forever; the wait adds the delay to the clock's nanoseconds, which
// a larger one would overflow.
constexpr std::chrono::milliseconds kMaxWordDelay = std::chrono::hours(24 * 365 * 100);

// Waits for the delay; false when a stop was requested first.
bool pause(std::chrono::milliseconds delay, const std::stop_token& stop) {
  if (delay.count() == 0)
    return !stop.stop_requested();
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate never holds and nothing notifies wake, so the wait ends only at the timeout or a
  // stop request; the final stop check decides the result.
  return !wake.wait_for(lock, stop, delay, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

Result<std::vector<ScriptStep>> parse_script(std::string_view text) {
  JsonNode root = TRY(parse_json_node(text));
  if (root.kind != JsonNode::Kind::Array)
    return tl::unexpected(root.type_error("a sequence"));
  std::vector<ScriptStep> steps;
  steps.reserve(root.items.size());
  for (const JsonNode& item : root.items)
    steps.push_back(TRY(read_step(item)));
  return steps;
}

// The delay is clamped to kMaxWordDelay so the wait's arithmetic cannot overflow.
MockProvider::MockProvider(std::vector<ScriptStep> steps, uint64_t word_delay_ms)
    : m_script(std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end())),
      m_word_delay(
          std::chrono::milliseconds(std::min<uint64_t>(word_delay_ms, kMaxWordDelay.count()))) {}

std::optional<ScriptStep> MockProvider::take_step() {
  // The lock makes concurrent calls each take a different step.
  MutexLock lock(m_mutex);
  if (m_script.empty())
    return std::nullopt;
  ScriptStep step = std::move(m_script.front());
  m_script.pop_front();
  return step;
}

Result<ChatResponse> MockProvider::stream(const ChatRequest&, const TextSink& sink,
                                          std::stop_token stop) {
  std::optional<ScriptStep> step = take_step();
  ChatResponse response;
  response.model = "mock";
  if (!step) {
    response.parts.push_back(TextPart{"(script finished)"});
    response.stop = std::string(kStopEnd);
    return response;
  }
  // A failing step fails before any text reaches the sink.
  if (step->fail)
    return fail(*step->fail);

  if (step->text) {
    std::string_view text = *step->text;
    size_t start = 0;
    while (start < text.size()) {
      size_t space = text.find(' ', start);
      // Each piece keeps its trailing space: "hi there" goes out as "hi " then "there", and "a  b"
      // goes out as "a ", " ", "b".
      size_t end = space == std::string_view::npos ? text.size() : space + 1;
      if (stop.stop_requested())
        return fail(std::string(http::kCancelled), ErrorKind::Cancelled);
      sink(text.substr(start, end - start));
      // The pause comes after every piece, the last one included, so a stop during it fails the
      // call even after all the text was sent.
      if (!pause(m_word_delay, stop))
        return fail(std::string(http::kCancelled), ErrorKind::Cancelled);
      start = end;
    }
    response.parts.push_back(TextPart{*step->text});
  }
  // Each tool call gets a fresh id, and any tool call makes the stop kStopToolUse.
  for (ScriptTool& tool : step->tools)
    response.parts.push_back(
        ToolUsePart{new_id("call"), std::move(tool.name), std::move(tool.input)});
  response.stop = std::string(step->tools.empty() ? kStopEnd : kStopToolUse);
  response.usage = usage_from(step->usage);
  return response;
}

}  // namespace brenvik::providers
