#pragma once

// The MCP servers of one session, kept from one run to the next so that a run does not wait for
// them to start again: each run brings them in line with what is configured at that moment.
//
//   KeptMcpServers kept;
//   agent.mcp = kept.connect(host.mcp_servers(), stop);   // starts the servers that are missing
//   ... the next run: the same call keeps what is alive and configured as before ...
//
// Not thread-safe: one run of a session at a time uses it. Dropping it stops every server it
// holds (a child-process server's group is killed), except while a run still holds a connection.

#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "core/config.h"
#include "core/mcp/mcp_client.h"
#include "core/mcp/mcp_connections.h"

namespace brenvik {

class KeptMcpServers {
 public:
  // Stops each kept server that is gone, no longer configured, or configured differently now;
  // keeps the others; connects each configured server that is not kept (in ascending order of
  // name; one whose name breaks the name rule or that fails to connect is left out and tried
  // again next time). Once `cancel` is set nothing more is connected. The servers kept and
  // connected, in ascending order of name.
  std::shared_ptr<McpConnections> connect(const std::map<std::string, McpServerConfig>& configured,
                                          std::stop_token cancel = {},
                                          McpClientOptions options = {});

  // The number of servers held.
  size_t size() const { return m_kept.size(); }

 private:
  struct Kept {
    McpServerConfig config;
    std::shared_ptr<McpConnection> connection;
  };
  std::map<std::string, Kept> m_kept;
};

}  // namespace brenvik
