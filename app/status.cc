#include "app/status.h"

#include <atomic>
#include <cstdlib>
#include <optional>

#include "app/install_lock.h"
#include "app/local_api.h"
#include "app/settings.h"
#include "base/utf8.h"
#include "core/graph/graph.h"
#include "core/sandbox/runner.h"
#include "ledger/risk.h"
#include "store/ledger_reads.h"
#include "store/sessions.h"

namespace brenvik::app {
namespace {

// The sandbox probe's answer as this data home last saw it ("1" or "0"), for the first status of
// the next start.
constexpr std::string_view kSandboxAnswerKey = "sandbox_probe";

// Set once a probe task has been started in this process, as the probe runs once per process.
std::atomic<bool> g_probe_started{false};

std::optional<bool> last_sandbox_answer(LocalApi& api) {
  auto stored = get_meta(api.store(), kSandboxAnswerKey);
  if (!stored || !*stored || (**stored != "1" && **stored != "0"))
    return std::nullopt;
  return **stored == "1";
}

// Best effort: a store that cannot keep it only means the next start waits for the probe.
void keep_sandbox_answer(LocalApi& api, bool available) {
  if (last_sandbox_answer(api) != available)
    (void)set_meta(api.store(), kSandboxAnswerKey, available ? "1" : "0");
}

// The probe's answer once it has run in this process; until then the answer it gave last on this
// data home, while it runs again; with neither, the probe is awaited.
bool sandbox_available(LocalApi& api) {
  if (auto probed = sandbox::landlock_probe_result()) {
    keep_sandbox_answer(api, *probed);
    return *probed;
  }
  if (auto last = last_sandbox_answer(api)) {
    start_sandbox_probe(api);
    return *last;
  }
  bool probed = sandbox::probe_landlock();
  keep_sandbox_answer(api, probed);
  return probed;
}

JsonValue optional_text(const std::optional<std::string>& text) {
  return text ? JsonValue(*text) : JsonValue();
}

// The graph tool's state for a program found (or not) by one lookup.
JsonValue graph_tool_status(LocalApi& api, const std::optional<std::filesystem::path>& tool) {
  if (tool)
    return JsonValue{{"state", "ready"}};
  GraphInstall install = api.jobs().graph_install();
  switch (install.state) {
    case GraphInstall::State::Installing:
      return JsonValue{{"state", "installing"}};
    case GraphInstall::State::Failed:
      return JsonValue{{"error", install.error}, {"state", "failed"}};
    case GraphInstall::State::Idle:
      break;
  }
  if (InstallLock::held_elsewhere(api.data_home() / "tools"))
    return JsonValue{{"state", "installing"}};
  // No lock is held while `uv` is looked up, and a recent answer serves: a status starts no
  // process on most calls, and neither another status nor an install waits for one.
  return JsonValue{{"state", api.uv().recent() ? "missing" : "needs_uv"}};
}

}  // namespace

void start_sandbox_probe(LocalApi& api) {
  if (sandbox::landlock_probe_result() || g_probe_started.exchange(true))
    return;
  bool started = api.start_task(
      [&api](std::stop_token) { keep_sandbox_answer(api, sandbox::probe_landlock()); });
  if (!started)
    g_probe_started = false;
}

JsonValue get_graph_tool_status(LocalApi& api) {
  return graph_tool_status(api, graph::graph_tool_path(api.data_home()));
}

Result<JsonValue> report_status(LocalApi& api) {
  Config config = load_config(api.data_home());
  auto head = ledger_head(api.store());
  if (!head)
    return tl::unexpected(head.error());
  bool connected = false;
  if (config.provider)
    connected = *config.provider != "anthropic" ||
                find_secret(api.data_home(), {"ANTHROPIC_API_KEY"}).has_value();
  JsonValue reply = JsonValue::object();
  reply["backend"] = "local";
  reply["model"] = {{"base_url", optional_text(config.base_url)},
                    {"connected", connected},
                    {"name", optional_text(config.model)},
                    {"provider", optional_text(config.provider)}};
  reply["mode"] = config.mode.value_or(std::string(kModeAsk));
  reply["sandbox"] = sandbox_available(api);
  // One lookup for both, so that they never disagree.
  std::optional<std::filesystem::path> tool = graph::graph_tool_path(api.data_home());
  reply["graph_installed"] = tool.has_value();
  reply["graph"] = graph_tool_status(api, tool);
  reply["device_key"] = api.store().key_id();
  reply["ledger"] = {{"events", head->seq}, {"head", head->hash}};
  auto sessions = list_sessions(api.store());
  if (!sessions)
    return tl::unexpected(sessions.error());
  reply["first_run"] = sessions->empty();
  std::string home = api.data_home().string();
  if (!is_valid_utf8(home))
    return fail("path contains invalid UTF-8 characters", ErrorKind::InvalidInput);
  reply["home"] = home;
  std::optional<uint16_t> port = api.listening_port();
  reply["listening_port"] = port ? JsonValue(*port) : JsonValue();
  std::optional<std::string> listening_error = api.listening_error();
  reply["listening_error"] = listening_error ? JsonValue(*listening_error) : JsonValue();
  // Settings that do not read are otherwise silent: every reader goes on with the defaults.
  auto settings = check_settings_files(api.data_home());
  reply["settings_error"] = settings ? JsonValue() : JsonValue(settings.error().message());
  return reply;
}

Result<JsonValue> method_status(LocalApi& api, const JsonValue&) {
  return report_status(api);
}

}  // namespace brenvik::app
