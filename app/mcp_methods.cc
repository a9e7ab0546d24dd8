#include "app/mcp_methods.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/local_api.h"
#include "app/params.h"
#include "app/settings.h"
#include "base/shown_value.h"
#include "core/mcp/mcp_client.h"
#include "core/mcp/mcp_tool.h"
#include "store/mcp_trust.h"

namespace brenvik::app {
namespace {

// The risk classes a person may give a tool; "write_irreversible" is not one of them.
constexpr std::string_view kRisks[] = {"read", "write_reversible", "network", "exec"};

// How the list shows a server: its address, or its command and arguments.
std::string shown_command(const McpServerConfig& server) {
  if (server.url)
    return *server.url;
  std::string text = server.command + " ";
  for (size_t i = 0; i < server.args.size(); ++i) {
    if (i > 0)
      text += ' ';
    text += server.args[i];
  }
  return text;
}

// One word that is an address makes an HTTP server; anything else is a program and its
// arguments.
McpServerConfig server_from_command(std::vector<std::string> words) {
  McpServerConfig server;
  if (words.size() == 1 && (words[0].starts_with("http://") || words[0].starts_with("https://"))) {
    server.url = std::move(words[0]);
    return server;
  }
  server.command = std::move(words[0]);
  server.args.assign(std::make_move_iterator(words.begin() + 1),
                     std::make_move_iterator(words.end()));
  return server;
}

}  // namespace

Result<void> remove_mcp_server(const std::filesystem::path& data_home, std::string_view name) {
  return update_config(data_home, [name](Config& config) -> Result<void> {
    auto found = config.mcp_servers.find(std::string(name));
    if (found == config.mcp_servers.end())
      return fail("no server named `" + shown_value(name) + "`", ErrorKind::NotFound);
    config.mcp_servers.erase(found);
    return {};
  });
}

Result<JsonValue> method_mcp_list(LocalApi& api, const JsonValue&) {
  Config config = load_config(api.data_home());
  std::vector<McpToolTrust> rows = TRY(list_mcp_tools(api.store()));
  JsonValue out = JsonValue::array();
  for (const auto& [name, server] : config.mcp_servers) {
    JsonValue tools = JsonValue::array();
    for (const McpToolTrust& row : rows)
      if (row.server == name)
        tools.push_back(
            JsonValue{{"tool", row.tool}, {"risk", row.risk}, {"changed", row.changed}});
    out.push_back(JsonValue{{"name", name}, {"command", shown_command(server)}, {"tools", tools}});
  }
  return out;
}

Result<JsonValue> method_mcp_add(LocalApi& api, const JsonValue& params) {
  std::optional<std::vector<std::string>> words = text_list(params, "command");
  if (!words || words->empty())
    return fail("missing `command`", ErrorKind::InvalidInput);
  for (const std::string& word : *words)
    TRY(check_setting_size("command", word));
  McpServerConfig server = server_from_command(std::move(*words));
  std::string name = TRY(get_required_field(params, "name"));
  TRY(check_setting_size("name", name));
  if (!valid_mcp_server_name(name))
    return fail("server names use lowercase letters, digits, - and _", ErrorKind::InvalidInput);
  // Refused before the server is started and its tools are recorded as seen.
  TRY(config_for_change(api.data_home()));

  // The connection lives only inside this method: dropping the client on any return stops its
  // child process.
  McpClient client = TRY(McpClient::connect(name, server));
  JsonValue names = JsonValue::array();
  for (const McpTool& tool : client.tools()) {
    TRY(observe_mcp_tool(api.store(), name, tool.name, tool.def_hash));
    names.push_back(tool.name);
  }
  TRY(update_config(api.data_home(), [&](Config& config) -> Result<void> {
    config.mcp_servers.insert_or_assign(name, server);
    return {};
  }));
  // A server of that name that sessions keep was started from the entry this one replaces.
  api.server().forget_mcp_server(name);
  return JsonValue{{"tools", std::move(names)}};
}

Result<JsonValue> method_mcp_remove(LocalApi& api, const JsonValue& params) {
  std::string name = TRY(get_required_field(params, "name"));
  TRY(remove_mcp_server(api.data_home(), name));
  api.server().forget_mcp_server(name);
  return JsonValue{{"ok", true}};
}

Result<JsonValue> method_mcp_trust(LocalApi& api, const JsonValue& params) {
  std::string risk = TRY(get_required_field(params, "risk"));
  if (std::find(std::begin(kRisks), std::end(kRisks), risk) == std::end(kRisks))
    return fail("risk must be read, write_reversible, network or exec", ErrorKind::InvalidInput);
  std::string server = TRY(get_required_field(params, "server"));
  std::string tool = TRY(get_required_field(params, "tool"));
  TRY(trust_mcp_tool(api.store(), server, tool, risk));
  return JsonValue{{"ok", true}};
}

}  // namespace brenvik::app
