// agent-run: one run of a session against the scripted mock, or a service at a given address,
// printing what the run publishes.
// append-event: records an event that this system only reads (limits, verticals, rotations).
// verify: verifies the whole ledger.

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/session_methods.h"
#include "base/id.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "core/agent/agent.h"
#include "core/agent/render.h"
#include "core/agent/run.h"
#include "core/pricing/prices.h"
#include "core/providers/anthropic.h"
#include "core/providers/mock.h"
#include "core/providers/openai.h"
#include "daemon/leftovers.h"
#include "harness/gate_options.h"
#include "harness/harness.h"
#include "ledger/risk.h"
#include "store/append.h"
#include "store/ledger_reads.h"
#include "store/sessions.h"
#include "store/store_error.h"
#include "store/tool_calls.h"

namespace brenvik::harness {
namespace {

// Times on the command line stay within a century either way, so adding one to the clock or
// waiting for it cannot overflow.
constexpr int64_t kLongestMs = 100LL * 366 * 24 * 60 * 60 * 1000;

// The status of a run ended by --exit-at, told apart from an error's 1.
constexpr int kExitAtStepStatus = 86;

// Members of a script step that only the tests use; the mock skips them.
struct StepExtras {
  // When set, replaces the stop reason of the mock's answer.
  std::optional<std::string> stop;
  // When set, replaces the model name of the mock's answer.
  std::optional<std::string> model;
  // Zero means no wait. step_extras caps the value at kLongestMs, which keeps the millisecond
  // duration in pause within range.
  uint64_t delay_ms = 0;
};

// Waits for the delay; false when a stop was requested first.
bool pause(uint64_t ms, const std::stop_token& stop) {
  // Nothing else notifies this local condition variable, so the wait ends only by timeout or by a
  // stop request. The predicate is always false, so wait_for returns false either way, and the
  // stop_requested check tells the two apart. A token that is already stopped returns false at
  // once.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  return !wake.wait_for(lock, stop, std::chrono::milliseconds(ms), [] { return false; }) &&
         !stop.stop_requested();
}

// Flushes after every line, so a process reading the pipe sees each line as soon as it is printed.
void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Writes one request as a single-line JSON object. The messages are serialized and parsed back to
// be embedded as a JSON value, and `.value()` there assumes serialize_messages always yields text
// that parses.
std::string request_line(const providers::ChatRequest& request) {
  std::string line;
  JsonWriter writer(line);
  writer.begin_object();
  writer.key("model").string(request.model);
  writer.key("system").string(request.system);
  writer.key("messages").value(parse_json(serialize_messages(request.messages)).value());
  writer.key("tools").begin_array();
  for (const providers::ToolSpec& tool : request.tools) {
    writer.begin_object();
    writer.key("name").string(tool.name);
    writer.key("description").string(tool.description);
    writer.key("input_schema").value(tool.input_schema);
    writer.end_object();
  }
  writer.end_array();
  writer.key("max_tokens").unsigned_integer(request.max_tokens);
  writer.end_object();
  return line;
}

// The unchanged mock with the tests' step members applied around it: a pause before the step,
// and the stop reason and model of the answer replaced.
class ScriptedProvider final : public providers::Provider {
 public:
  // Takes ownership of the mock. The extras are matched to calls by position, and `requests_path`,
  // when set, names a file that gets one line per request.
  ScriptedProvider(std::unique_ptr<providers::MockProvider> inner, std::vector<StepExtras> extras,
                   std::optional<std::string> requests_path)
      : m_inner(std::move(inner)),
        m_extras(std::move(extras)),
        m_requests_path(std::move(requests_path)) {}

  std::string_view name() const override { return m_inner->name(); }

  Result<providers::ChatResponse> stream(const providers::ChatRequest& request,
                                         const providers::TextSink& sink,
                                         std::stop_token stop) override {
    // The file is opened in append mode and closed at the end of this statement. Lines from
    // earlier runs are kept, and each line is written out before the mock streams.
    if (m_requests_path)
      std::ofstream(*m_requests_path, std::ios::app) << request_line(request) << '\n';
    // Calls beyond the script's steps get default extras: no delay and no overrides. The counter
    // advances before the wait, even when the wait is then cancelled.
    StepExtras extras = m_calls < m_extras.size() ? m_extras[m_calls] : StepExtras{};
    ++m_calls;
    // A stop during the delay returns a Cancelled error without calling the mock.
    if (extras.delay_ms > 0 && !pause(extras.delay_ms, stop))
      return fail("the request was cancelled", ErrorKind::Cancelled);
    auto answer = m_inner->stream(request, sink, stop);
    // The overrides apply only to a successful answer; errors pass through unchanged.
    if (answer && extras.stop)
      answer->stop = *extras.stop;
    if (answer && extras.model)
      answer->model = *extras.model;
    return answer;
  }

 private:
  std::unique_ptr<providers::MockProvider> m_inner;
  std::vector<StepExtras> m_extras;
  std::optional<std::string> m_requests_path;
  size_t m_calls = 0;  // runs call one at a time
};

// An absent option gives the fallback. A value outside [lowest, highest], or digits too large for
// T, get the range message before trailing text is looked at. So "-5x" with lowest -1 reports the
// range, while "5x" reports that a whole number is needed. For an unsigned T, "-1" does not parse,
// so it reports that a whole number is needed.
template <typename T>
Result<T> number_option(Args& args, std::string_view name, T fallback, T lowest, T highest) {
  auto text = TRY(args.option(name));
  if (!text)
    return fallback;
  T value{};
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error == std::errc::result_out_of_range ||
      (error == std::errc() && (value < lowest || value > highest)))
    return fail("option `" + std::string(name) + "` must lie between " + std::to_string(lowest) +
                " and " + std::to_string(highest));
  if (error != std::errc() || end != text->data() + text->size())
    return fail("option `" + std::string(name) + "` needs a whole number");
  return value;
}

// Parses the script's JSON a second time, for the test-only members, giving one StepExtras for
// each array element in order, so extras[i] goes with the mock's step i. An element that is not an
// object still gets default extras, which keeps the positions aligned. A script that is not an
// array gives no extras.
std::vector<StepExtras> step_extras(const std::string& script) {
  std::vector<StepExtras> extras;
  auto steps = parse_json(script);
  if (!steps || !steps->is_array())
    return extras;
  for (const JsonValue& step : *steps) {
    StepExtras e;
    if (step.is_object()) {
      if (auto it = step.find("stop"); it != step.end() && it->is_string())
        e.stop = it->get<std::string>();
      if (auto it = step.find("model"); it != step.end() && it->is_string())
        e.model = it->get<std::string>();
      // Only a non-negative integer is taken. Larger values are capped at kLongestMs.
      if (auto it = step.find("delay_ms"); it != step.end() && it->is_number_unsigned())
        e.delay_ms = std::min(it->get<uint64_t>(), static_cast<uint64_t>(kLongestMs));
    }
    extras.push_back(std::move(e));
  }
  return extras;
}

// The provider a run talks to, with the provider and model names its session records: the
// scripted mock, or a real service's provider at the given address.
struct RunProvider {
  std::shared_ptr<providers::Provider> provider;
  std::string provider_name;
  std::string model;
};

// Every option is read before any is checked, so the option errors below come from those values
// alone. A script run refuses the service options, and a service run needs `--base-url` and takes
// its key from the named environment variable.
Result<RunProvider> run_provider(Args& args, uint64_t word_delay,
                                 const std::optional<std::string>& requests) {
  const auto service = TRY(args.option("--provider"));
  const auto script_path = TRY(args.option("--script"));
  const auto base_url = TRY(args.option("--base-url"));
  const auto model = TRY(args.option("--model"));
  const auto key_env = TRY(args.option("--key-env"));
  if (!service) {
    if (!script_path)
      return fail("agent-run needs `--script` or `--provider`");
    if (base_url || model || key_env)
      return fail("`--base-url`, `--model` and `--key-env` go with `--provider`");
    const std::string script = TRY(read_input_file(*script_path));
    auto steps = TRY(providers::parse_script(script));
    return RunProvider{std::make_shared<ScriptedProvider>(
                           std::make_unique<providers::MockProvider>(std::move(steps), word_delay),
                           step_extras(script), requests),
                       "mock", "mock"};
  }
  if (script_path)
    return fail("give `--script` or `--provider`, not both");
  if (!base_url)
    return fail("`--provider` needs `--base-url`");
  std::optional<std::string> key;
  // Without `--key-env` there is no key: the Anthropic provider gets an empty string and the
  // OpenAI-compatible provider gets nullopt.
  if (key_env) {
    const char* value = std::getenv(key_env->c_str());
    if (!value)
      return fail("the variable `" + *key_env + "` is not set");
    key = value;
  }
  // When `--model` is omitted, each service gets a fixed default model name that the session
  // records.
  if (*service == "anthropic")
    return RunProvider{std::make_shared<providers::AnthropicProvider>(key.value_or(""), *base_url),
                       "anthropic", model.value_or("claude-test")};
  if (*service == "openai")
    return RunProvider{std::make_shared<providers::OpenAiCompatibleProvider>(*base_url, key),
                       "openai", model.value_or("test-model")};
  return fail("unknown provider `" + *service + "` (anthropic or openai)");
}

Result<nlohmann::json> agent_run_command(Args& args) {
  const std::string data = TRY(args.required("--data"));
  const std::string workspace = TRY(args.required("--workspace"));
  const auto message = TRY(args.option("--message"));
  const auto session_id = TRY(args.option("--session"));
  // The mode defaults to kModeAsk when `--mode` is omitted.
  const std::string mode = TRY(args.option("--mode")).value_or(std::string(kModeAsk));
  const auto word_delay = TRY(number_option<uint64_t>(args, "--word-delay-ms", 0, 0, kLongestMs));
  // -1, the default, means no timer. When both cancel options are given, the timer takes
  // precedence over the fragment count.
  const auto cancel_after =
      TRY(number_option<int64_t>(args, "--cancel-after-ms", -1, -1, kLongestMs));
  const auto cancel_after_fragments =
      TRY(number_option<int64_t>(args, "--cancel-after-fragments", -1, -1, kLongestMs));
  // May be negative, down to -kLongestMs. The value is added to now_ms() in the agent's clock.
  const auto clock_offset =
      TRY(number_option<int64_t>(args, "--clock-offset-ms", 0, -kLongestMs, kLongestMs));
  const auto requests = TRY(args.option("--requests"));
  const auto grants = TRY(args.options("--grant"));
  const auto decide = TRY(args.option("--decide"));
  const auto exit_at = TRY(args.option("--exit-at"));
  const bool restart = args.flag("--restart");
  // The provider is resolved before the data directory is opened, so bad provider options fail
  // without touching the store.
  RunProvider run = TRY(run_provider(args, word_delay, requests));
  TRY(args.positional(0));

  Store store = TRY(open_data(data));
  // With `--session`, the existing session is reused and the run's provider names are not
  // recorded. Otherwise a new session is started with actor "harness" and the run's provider and
  // model.
  Session session =
      session_id
          ? TRY(get_session(store, *session_id))
          : TRY(start_session(store, "harness", workspace, mode, run.provider_name, run.model));
  // As the program does when it starts: calls an earlier process left running are over.
  if (restart)
    daemon::remove_interrupted_writes(store, TRY(interrupt_running_calls(store)));
  pricing::PriceTable prices = TRY(pricing::load_prices(data));
  // Prices, grants and the decision waiter are all set up in the store before the agent is made.
  TRY(issue_grants(store, grants));
  auto waiter = TRY(decision_waiter(store, decide));

  std::unique_ptr<agent::Agent> made = TRY(agent::Agent::make(store, run.provider, waiter, data));
  agent::Agent& agent = *made;
  agent.prices = std::move(prices);
  // Every time the agent reads goes through the offset. For example, an offset of 60000 makes the
  // agent see the time one minute ahead.
  agent.clock = [clock_offset] { return now_ms() + clock_offset; };
  // The process ends there as a kill would: no clean-up, nothing more written.
  if (exit_at)
    agent.at_step = [name = *exit_at](std::string_view step) {
      // Only the step whose name equals `--exit-at` ends the process. stdout is flushed by hand
      // first, because _Exit does not flush stdio buffers.
      if (step == name) {
        std::fflush(stdout);
        std::_Exit(kExitAtStepStatus);
      }
    };
  // Each published event is printed as one JSON line with seq, kind, actor and data. The text
  // member holds the rendered text, or null when render_event gives none.
  agent.on_event = [&store](const StoredEvent& event) {
    std::string line;
    JsonWriter writer(line);
    writer.begin_object();
    writer.key("seq").unsigned_integer(event.seq);
    writer.key("kind").string(event.kind);
    writer.key("actor").string(event.actor);
    writer.key("data").value(event.data);
    std::optional<std::string> text = agent::render_event(store, event);
    writer.key("text").optional_string(text ? &*text : nullptr);
    writer.end_object();
    print_line(line);
  };
  // The mutex guards `fragments`, which the partial callback and the fragment canceller thread
  // share.
  std::mutex fragments_mutex;
  std::condition_variable_any fragment_printed;
  int64_t fragments = 0;
  // The count is raised under the lock, and the notification is sent after the lock is released.
  agent.on_partial = [&](const std::string&, std::string_view fragment) {
    std::string line;
    JsonWriter(line).begin_object().key("partial").string(fragment).end_object();
    print_line(line);
    {
      std::lock_guard lock(fragments_mutex);
      ++fragments;
    }
    fragment_printed.notify_all();
  };

  // The run gets the token of this one stop source, and the canceller thread, if there is one,
  // requests the stop on it.
  std::stop_source cancel;
  std::jthread canceller;
  // `canceller` is declared after the state it references, so it is destroyed first. The jthread
  // destructor stops `done` and joins, which ends a pending wait early without cancelling the run.
  if (cancel_after >= 0)
    canceller = std::jthread([&cancel, cancel_after](std::stop_token done) {
      // pause returns false when `done` is stopped at shutdown, so no late cancel is issued.
      if (pause(static_cast<uint64_t>(cancel_after), done))
        cancel.request_stop();
    });
  // A stop from another thread once that many fragments are out, however slow the start was.
  else if (cancel_after_fragments >= 0)
    canceller = std::jthread([&](std::stop_token done) {
      std::unique_lock lock(fragments_mutex);
      // The stop-token wait returns the predicate's value. A shutdown before the count is reached
      // gives false and no cancel, while a count of 0 cancels at once.
      if (fragment_printed.wait(lock, done, [&] { return fragments >= cancel_after_fragments; }))
        cancel.request_stop();
    });

  // With `--message`, the run starts from that text; without it, run_session runs the session as
  // it is stored.
  auto outcome = message ? agent::run_user_message(agent, session.id, *message, cancel.get_token())
                         : agent::run_session(agent, session.id, cancel.get_token());
  // A run error is passed on unchanged. Success yields only the outcome's name.
  if (!outcome)
    return tl::unexpected(outcome.error());
  return nlohmann::json{{"outcome", std::string(agent::outcome_name(*outcome))}};
}

// Appends one event with actor "human" to the given session, or with no session when `--session`
// is omitted. The command prints the event's hash and seq.
Result<nlohmann::json> append_event_command(Args& args) {
  const std::string data = TRY(args.required("--data"));
  const auto session = TRY(args.option("--session"));
  // KIND and DATA_JSON are the two positional words, in that order.
  const auto words = TRY(args.positional(2));
  // DATA_JSON must parse and must be a JSON object; anything else fails before the store is
  // opened.
  const JsonValue body = TRY(parse_json(words[1]));
  if (!body.is_object())
    return fail("the event data must be a JSON object");
  Store store = TRY(open_data(data));
  AppendedEvent event = TRY(append_event(store, session, words[0], "human", body));
  return nlohmann::json{{"hash", event.hash}, {"seq", event.seq}};
}

Result<nlohmann::json> verify_command(Args& args) {
  const std::string data = TRY(args.required("--data"));
  TRY(args.positional(0));
  Store store = TRY(open_data(data));
  // The result is whatever app::ledger_report gives for the whole ledger.
  return app::ledger_report(store);
}

// Each Registration pairs a command word with its usage text and its handler. The 86 in this usage
// text must match kExitAtStepStatus.
Registration agent_run_reg{
    "agent-run",
    "agent-run --data DIR (--script MOCK.json | --provider anthropic|openai --base-url URL "
    "[--model NAME] [--key-env VAR]) --workspace DIR [--message TEXT] [--session ID] "
    "[--mode M] [--word-delay-ms N] [--cancel-after-ms N] [--cancel-after-fragments N] "
    "[--clock-offset-ms N] [--requests FILE] "
    "[--grant JSON]... [--decide approve|deny|end|block|elsewhere] [--exit-at STEP] [--restart] "
    "(--exit-at ends the process with status 86 as the gate passes that step; --restart first "
    "marks calls left executing as interrupted)",
    &agent_run_command};
Registration append_event_reg{
    "append-event", "append-event --data DIR [--session ID] KIND DATA_JSON", &append_event_command};
Registration verify_reg{"verify", "verify --data DIR", &verify_command};

}  // namespace
}  // namespace brenvik::harness
