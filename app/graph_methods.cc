/*
 * Installs the graph tool with `uv` in the background and builds a project map per workspace with
 * it, reporting both through job state kept by the LocalApi and through events. The five methods
 * resolve a session to its workspace and call the install, build, cancel or state functions. Each
 * start claims a slot in api.jobs() before handing the work to api.start_task. If the task is
 * refused, the slot is reset so nothing reads as running. Each job settles its slot before reading
 * the state it pushes, so the event carries the final state.
 */
#include "app/graph_methods.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "app/install_lock.h"
#include "app/local_api.h"
#include "app/params.h"
#include "app/status.h"
#include "base/utf8.h"
#include "core/graph/graph.h"
#include "core/sandbox/runner.h"
#include "store/sessions.h"

namespace brenvik::app {
namespace fs = std::filesystem;
namespace {

// Bounds both the wait for another process's install lock and the `uv` run itself, so one install
// can take up to twice this.
constexpr auto kInstallTimeout = std::chrono::seconds(600);
// Failure texts kept in job state are cut to this many Unicode scalars, not bytes.
constexpr size_t kFailureChars = 300;
constexpr const char* kUvInstallPage = "https://docs.astral.sh/uv/getting-started/installation/";

// Passed on to `uv` as they are, when set and valid text.
constexpr const char* kPassedVariables[] = {"HTTPS_PROXY",     "HTTP_PROXY",   "NO_PROXY",
                                            "https_proxy",     "http_proxy",   "no_proxy",
                                            "SSL_CERT_FILE",   "SSL_CERT_DIR", "UV_NATIVE_TLS",
                                            "UV_SYSTEM_CERTS", "UV_INDEX_URL", "UV_DEFAULT_INDEX"};

std::string cut_failure(std::string_view text) {
  return std::string(cut_scalars(text, kFailureChars));
}

// The tool's environments and launchers go under <tools>/venvs and <tools>/bin. A passed variable
// holding invalid UTF-8 is left out rather than passed on.
std::vector<std::pair<std::string, std::string>> install_environment(const fs::path& tools) {
  std::vector<std::pair<std::string, std::string>> env = {
      {"UV_TOOL_DIR", (tools / "venvs").string()}, {"UV_TOOL_BIN_DIR", (tools / "bin").string()}};
  for (const char* name : kPassedVariables) {
    const char* value = std::getenv(name);
    if (value && is_valid_utf8(value))
      env.emplace_back(name, value);
  }
  return env;
}

// The install's failure text, or none when the tool is now in place.
std::optional<std::string> run_install(const fs::path& data_home, std::stop_token stop) {
  // Checked three times: before locking, after the lock is taken (another process may have
  // finished installing meanwhile), and after `uv` exits.
  if (graph::graph_tool_path(data_home))
    return std::nullopt;
  const fs::path tools = data_home / "tools";
  std::error_code ec;
  fs::create_directories(tools, ec);
  if (ec)
    return "cannot create " + to_valid_utf8(tools.string()) + ": " + ec.message();
  // Another process may install into the same folder: its install is waited for, and taken
  // when it has put the tool in place.
  auto lock = InstallLock::acquire(tools, stop, kInstallTimeout);
  if (!lock)
    return to_valid_utf8(lock.error().message());
  if (graph::graph_tool_path(data_home))
    return std::nullopt;
  auto output = sandbox::run_sandboxed({
      .program = "uv",
      .args = {"tool", "install", "--quiet", kGraphToolPackage},
      .cwd = tools,
      .env = install_environment(tools),
      .cancel = std::move(stop),
      .timeout = kInstallTimeout,
  });
  // run_sandboxed itself failed, as opposed to `uv` exiting nonzero; the hint about installing uv
  // is appended to its text.
  if (!output)
    return output.error().message() + ". Graphify is installed with `uv`; install uv (" +
           kUvInstallPage + ") and retry";
  if (output->code == 0) {
    if (graph::graph_tool_path(data_home))
      return std::nullopt;
    return std::string("graphify was installed but its executable was not found");
  }
  return "installing " + std::string(kGraphToolPackage) +
         " failed: " + std::string(trim_white_space(output->stderr_text));
}

// The modification time of the graph file in milliseconds, when it can be read and is not
// before the epoch.
std::optional<int64_t> graph_built_at(const fs::path& graph_json) {
  // Example: an mtime of 1 s and 500,000,000 ns gives 1 * 1000 + 500 = 1500 ms; a negative second
  // count gives none.
  struct stat st {};
  if (::stat(graph_json.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0)
    return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

}  // namespace

// The cheaper checks come first, so api.uv().fresh() runs only when an install would actually
// start.
JsonValue ensure_graph_tool(LocalApi& api) {
  // `uv` is looked up afresh when an install is about to start, not only once a minute.
  if (!graph::graph_tool_path(api.data_home()) &&
      api.jobs().graph_install().state != GraphInstall::State::Installing && api.uv().fresh()) {
    // A false answer from begin_graph_install means another caller holds the slot; nothing starts
    // and the current status is returned.
    if (api.jobs().begin_graph_install() &&
        !api.start_task([&api](std::stop_token stop) { install_graph_tool(api, stop); }))
      api.jobs().set_graph_install({});  // closing: nothing runs after all
  }
  return get_graph_tool_status(api);
}

void install_graph_tool(LocalApi& api, std::stop_token stop) {
  std::optional<std::string> failure = run_install(api.data_home(), std::move(stop));
  if (failure)
    api.jobs().set_graph_install(
        {.state = GraphInstall::State::Failed, .error = cut_failure(*failure)});
  else
    api.jobs().set_graph_install({});
  api.sink()("graph", get_graph_tool_status(api));
}

JsonValue read_graph_map_state(LocalApi& api, const std::string& workspace) {
  std::optional<int64_t> built_at =
      graph_built_at(graph::graph_dir(api.data_home(), workspace) / "graph.json");
  std::optional<MapBuild> entry = api.jobs().map_build(workspace);
  JsonValue state = JsonValue::object();
  const bool mapped = built_at.has_value();
  // A Building or Failed entry decides the state whatever the file says; otherwise the file does.
  // Example: a Done entry with graph.json present reads "ready" with its summary, while the same
  // entry with the file gone reads "none" without one.
  if (entry && entry->state == MapBuild::State::Building) {
    state["state"] = "building";
  } else if (entry && entry->state == MapBuild::State::Failed) {
    state["state"] = "failed";
    state["error"] = entry->text;
  } else {
    state["state"] = mapped ? "ready" : "none";
    if (mapped && entry)
      state["summary"] = entry->text;
  }
  state["workspace"] = workspace;
  state["mapped"] = mapped;
  state["built_at"] = built_at ? JsonValue(*built_at) : JsonValue();
  return state;
}

Result<JsonValue> start_graph_build(LocalApi& api, const std::string& session) {
  const std::string workspace = TRY(get_session(api.store(), session)).workspace;
  if (!graph::graph_tool_path(api.data_home()))
    return fail("the project map is not installed yet", ErrorKind::NotFound);
  std::stop_source cancel;
  // A false answer from begin_map_build means a build of this workspace already runs; nothing new
  // starts and its state is returned.
  if (api.jobs().begin_map_build(workspace, cancel) &&
      !api.start_task([&api, workspace, cancel, session](std::stop_token closing) {
        // Closing the LocalApi stops the build like a cancel.
        std::stop_callback on_close(closing, [cancel]() mutable { cancel.request_stop(); });
        build_graph(api, workspace, cancel, session);
      }))
    api.jobs().forget_map_build(workspace);  // closing: nothing runs after all
  return read_graph_map_state(api, workspace);
}

void build_graph(LocalApi& api, const std::string& workspace, std::stop_source cancel,
                 const std::string& session) {
  Result<graph::GraphUpdate> update =
      graph::update_graph(api.data_home(), workspace, cancel.get_token());
  // A failure after a cancel leaves no entry, so the state falls back to the file: "ready" when an
  // earlier map exists, else "none".
  if (!update && cancel.stop_requested())
    api.jobs().forget_map_build(workspace);
  else if (!update)
    api.jobs().set_map_build(workspace, {.state = MapBuild::State::Failed,
                                         .cancel = {},
                                         .text = cut_failure(update.error().message())});
  else
    api.jobs().set_map_build(
        workspace, {.state = MapBuild::State::Done, .cancel = {}, .text = update->summary});
  JsonValue state = read_graph_map_state(api, workspace);
  // The session goes only into the event, letting the receiver match it to the session that asked.
  state["session"] = session;
  api.sink()("graph-map", std::move(state));
}

Result<JsonValue> cancel_graph_build(LocalApi& api, const std::string& session) {
  const std::string workspace = TRY(get_session(api.store(), session)).workspace;
  // Only requests the stop; the entry stays Building until build_graph settles it.
  api.jobs().cancel_map_build(workspace);
  return read_graph_map_state(api, workspace);
}

Result<JsonValue> method_graph_status(LocalApi& api, const JsonValue&) {
  return get_graph_tool_status(api);
}

Result<JsonValue> method_graph_ensure(LocalApi& api, const JsonValue&) {
  return ensure_graph_tool(api);
}

Result<JsonValue> method_graph_map(LocalApi& api, const JsonValue& params) {
  std::string session = TRY(get_required_field(params, "session"));
  const std::string workspace = TRY(get_session(api.store(), session)).workspace;
  return read_graph_map_state(api, workspace);
}

Result<JsonValue> method_graph_build(LocalApi& api, const JsonValue& params) {
  return start_graph_build(api, TRY(get_required_field(params, "session")));
}

Result<JsonValue> method_graph_cancel(LocalApi& api, const JsonValue& params) {
  return cancel_graph_build(api, TRY(get_required_field(params, "session")));
}

}  // namespace brenvik::app
