#pragma once

// The MCP servers of one run: each connected server behind its own lock, so that its requests go
// one at a time while different servers work at once. A connection may outlive the run that made
// it (KeptMcpServers hands it to the session's later runs).

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "core/mcp/mcp_client.h"
#include "core/providers/provider.h"

namespace brenvik {

class McpConnection {
 public:
  McpConnection(std::string name, McpClient client);

  const std::string& name() const { return m_name; }
  const std::vector<McpTool>& tools() const { return m_tools; }
  // False once the server is known to be gone (see McpClient::alive), or once a request to it
  // failed in the transport (see McpClient::broken): it is then not to be used by another run.
  bool alive() const { return !m_broken.load(std::memory_order_acquire) && m_client.alive(); }

  // A request with the client to itself: waits for any other request on this server to end (or
  // `cancel` to be set, giving "cancelled"); the client's answer limit starts once it is held.
  Result<JsonValue> request(std::string_view method, const JsonValue& params,
                            std::stop_token cancel) const EXCLUDES(m_mutex);

 private:
  const std::string m_name;
  const std::vector<McpTool> m_tools;

  // A request changes the client (its next id, its session); callers share the connection.
  mutable Mutex m_mutex;
  mutable std::condition_variable_any m_released;
  mutable bool m_busy GUARDED_BY(m_mutex) = false;
  mutable McpClient m_client;                 // used only by the request that set m_busy
  mutable std::atomic<bool> m_broken{false};  // m_client.broken(), for any thread to read
};

// The servers that connected, in ascending order of name.
class McpConnections {
 public:
  McpConnections() = default;
  explicit McpConnections(std::vector<std::shared_ptr<McpConnection>> servers)
      : m_servers(std::move(servers)) {}

  const std::vector<std::shared_ptr<McpConnection>>& servers() const { return m_servers; }
  bool empty() const { return m_servers.empty(); }

 private:
  std::vector<std::shared_ptr<McpConnection>> m_servers;
};

// Connects each server in ascending order of name. A server whose name breaks the name rule, or
// that fails to connect, is left out; nothing stops the others. Ends early, with the servers
// connected so far, once `cancel` is set.
McpConnections connect_mcp_servers(const std::map<std::string, McpServerConfig>& servers,
                                   std::stop_token cancel = {}, McpClientOptions options = {});

// The connected server and its tool that a model-facing name stands for: the first server of
// exactly that name, and in it the tool of exactly that name; other servers are not searched.
struct McpToolRef {
  const McpConnection* server = nullptr;
  const McpTool* tool = nullptr;
};
std::optional<McpToolRef> resolve_mcp_tool(const McpConnections& connections,
                                           std::string_view name);

// The model's view of every tool of every server: servers in order, each server's tools in order.
std::vector<providers::ToolSpec> mcp_tool_specs(const McpConnections& connections);

}  // namespace brenvik
