/*
 * Turns configured servers into shared connections and lets callers find and list their tools.
 * connect_mcp_servers walks the map in key order and keeps each server that passes the name rule
 * and connects. McpConnection::request lets one call at a time use a client through m_busy and
 * m_released. resolve_mcp_tool and mcp_tool_specs read only the tool lists copied when each
 * connection was built.
 */
#include "core/mcp/mcp_connections.h"

namespace brenvik {

McpConnection::McpConnection(std::string name, McpClient client)
    : m_name(std::move(name)), m_tools(client.tools()), m_client(std::move(client)) {}

Result<JsonValue> McpConnection::request(std::string_view method, const JsonValue& params,
                                         std::stop_token cancel) const {
  {
    MutexLock lock(m_mutex);
    // On cancellation the wait gives false before m_busy is set, so there is nothing to undo.
    if (!m_released.wait(m_mutex, cancel, [&]() REQUIRES(m_mutex) { return !m_busy; }))
      return tl::unexpected(mcp_cancelled());
    m_busy = true;
  }
  // The request runs outside the lock, so alive() and other waiters are not blocked during the
  // I/O; m_busy alone keeps other requests out.
  auto result = m_client.request(method, params, cancel);
  if (m_client.broken())
    m_broken.store(true, std::memory_order_release);
  {
    MutexLock lock(m_mutex);
    m_busy = false;
  }
  // One waiter is enough, since only one request can take the server.
  m_released.notify_one();
  return result;
}

McpConnections connect_mcp_servers(const std::map<std::string, McpServerConfig>& servers,
                                   std::stop_token cancel, McpClientOptions options) {
  std::vector<std::shared_ptr<McpConnection>> connected;
  for (const auto& [name, config] : servers) {
    if (cancel.stop_requested())
      break;
    if (!valid_mcp_server_name(name))
      continue;
    auto client = McpClient::connect(name, config, cancel, options);
    if (client)
      connected.push_back(std::make_shared<McpConnection>(name, std::move(*client)));
  }
  return McpConnections(std::move(connected));
}

std::optional<McpToolRef> resolve_mcp_tool(const McpConnections& connections,
                                           std::string_view name) {
  auto parts = split_mcp_tool_name(name);
  if (!parts)
    return std::nullopt;
  for (const auto& server : connections.servers()) {
    if (server->name() != parts->first)
      continue;
    for (const auto& tool : server->tools())
      if (tool.name == parts->second)
        return McpToolRef{server.get(), &tool};
    // A server of that name without the tool ends the search.
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<providers::ToolSpec> mcp_tool_specs(const McpConnections& connections) {
  std::vector<providers::ToolSpec> specs;
  for (const auto& server : connections.servers())
    for (const auto& tool : server->tools())
      specs.push_back(providers::ToolSpec{mcp_tool_name(server->name(), tool.name),
                                          mcp_tool_description(server->name(), tool.description),
                                          tool.input_schema});
  return specs;
}

}  // namespace brenvik
