#include "core/mcp/kept_mcp_servers.h"

#include <vector>

#include "core/mcp/mcp_tool.h"

namespace brenvik {

std::shared_ptr<McpConnections> KeptMcpServers::connect(
    const std::map<std::string, McpServerConfig>& configured, std::stop_token cancel,
    McpClientOptions options) {
  std::erase_if(m_kept, [&](const auto& entry) {
    const auto& [name, kept] = entry;
    auto now = configured.find(name);
    return now == configured.end() || !(now->second == kept.config) || !kept.connection->alive();
  });
  std::vector<std::shared_ptr<McpConnection>> servers;
  for (const auto& [name, config] : configured) {
    if (auto kept = m_kept.find(name); kept != m_kept.end()) {
      servers.push_back(kept->second.connection);
      continue;
    }
    if (cancel.stop_requested() || !valid_mcp_server_name(name))
      continue;
    auto client = McpClient::connect(name, config, cancel, options);
    if (!client)
      continue;
    auto connection = std::make_shared<McpConnection>(name, std::move(*client));
    m_kept.emplace(name, Kept{config, connection});
    servers.push_back(std::move(connection));
  }
  return std::make_shared<McpConnections>(std::move(servers));
}

}  // namespace brenvik
