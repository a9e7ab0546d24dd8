// mcp-list: connects the MCP servers of a config.json and shows each connected one's tools.
// mcp-call: previews one call of an MCP tool (trust from the store) and runs it through the
// executor, as the gate does for an allowed call.

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/json_reader.h"
#include "core/config.h"
#include "core/mcp/mcp_connections.h"
#include "core/tools/executor.h"
#include "core/tools/preview.h"
#include "harness/harness.h"
#include "ledger/risk.h"
#include "store/sessions.h"

namespace brenvik::harness {
namespace {

// Reads the config file and parses it, putting the path in front of any parse error. Then it
// connects every MCP server the config lists, and a failure to connect is returned as this call's
// error.
Result<McpConnections> connect_config(const std::string& path) {
  const std::string text = TRY(read_input_file(path));
  Config config = TRY_CONTEXT(parse_config(text), path);
  return connect_mcp_servers(config.mcp_servers);
}

// Takes no positional words. Each tool is listed under its server-prefixed name and description,
// built by mcp_tool_name and mcp_tool_description, together with its definition hash.
Result<nlohmann::json> mcp_list_command(Args& args) {
  const std::string config = TRY(args.required("--config"));
  TRY(args.positional(0));
  McpConnections connections = TRY(connect_config(config));
  JsonValue servers = JsonValue::array();
  for (const auto& server : connections.servers()) {
    JsonValue tools = JsonValue::array();
    for (const auto& tool : server->tools())
      tools.push_back({{"name", mcp_tool_name(server->name(), tool.name)},
                       {"description", mcp_tool_description(server->name(), tool.description)},
                       {"def_hash", tool.def_hash}});
    servers.push_back({{"name", server->name()}, {"tools", std::move(tools)}});
  }
  return nlohmann::json{{"servers", std::move(servers)}};
}

// Starts a new ask-mode session with the mock provider, using the data folder as its workspace, so
// each call adds a session to the store. The preview must succeed before anything runs; a failed
// execution is reported inside "outcome" instead of failing the command.
Result<nlohmann::json> mcp_call_command(Args& args) {
  const std::string data = TRY(args.required("--data"));
  const std::string config = TRY(args.required("--config"));
  const auto words = TRY(args.positional(2));
  const std::string& name = words[0];
  const JsonValue arguments = TRY(parse_json(words[1]));
  Store store = TRY(open_data(data));
  const Session session = TRY(start_session(store, "harness", data, kModeAsk, "mock", "mock"));
  McpConnections connections = TRY(connect_config(config));

  const tools::ToolContext context{
      .session = session.id,
      .workspace = data,
      .data_home = data,
      .store = store,
      .graph_stale = std::make_shared<std::atomic<bool>>(false),
      .mcp = &connections,
      .vertical = nullptr,
  };
  auto preview = TRY(tools::describe_tool_call(context, name, arguments));
  // The computed preview is handed to the executor, so the run is judged against the same preview
  // that is printed.
  auto executed = tools::execute_tool(context, name, arguments, {}, &preview);
  nlohmann::json outcome;
  if (executed) {
    outcome = {{"result", executed->result},
               {"ok", executed->ok},
               {"taint_source",
                executed->taint_source ? JsonValue(*executed->taint_source) : JsonValue(nullptr)}};
  } else {
    outcome = {{"error", executed.error().message()}};
  }
  return nlohmann::json{
      {"preview", {{"risk", std::string(risk_name(preview.risk))}, {"display", preview.display}}},
      {"outcome", std::move(outcome)}};
}

const Registration list_registration{"mcp-list", "mcp-list --config FILE", &mcp_list_command};
const Registration call_registration{"mcp-call", "mcp-call --data DIR --config FILE NAME ARGS_JSON",
                                     &mcp_call_command};

}  // namespace
}  // namespace brenvik::harness
