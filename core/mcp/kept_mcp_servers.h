#pragma once

// The MCP servers of one session, kept from one run to the next so that a run does not wait for
// them to start again: each run brings them in line with what is configured at that moment.
//
//   KeptMcpServers kept;
//   agent.mcp = kept.connect(host.mcp_servers(), stop);   // starts the servers that are missing
//   ... the next run: the same call keeps what is alive and configured as before ...
//   kept.forget("docs");   // its entry was removed or changed: stopped unless a run holds it
//
// One run of a session at a time connects; forget() may come from any thread at any time.
// A server is stopped (a child-process server's group is killed) once it is neither kept nor held
// by a run: a run holds the servers it was given until it lets go of its McpConnections.
// Dropping the KeptMcpServers stops every server that no run holds.

#include <functional>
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
  using Servers = std::map<std::string, McpServerConfig>;

  KeptMcpServers();
  KeptMcpServers(const KeptMcpServers&) = delete;
  KeptMcpServers& operator=(const KeptMcpServers&) = delete;
  // A moved-from one holds nothing and is not to be used again.
  KeptMcpServers(KeptMcpServers&&) noexcept = default;
  KeptMcpServers& operator=(KeptMcpServers&&) noexcept = default;

  // Stops each kept server that is gone, broken (a request to it failed in the transport), no
  // longer configured, or configured differently now; keeps the others; connects each
  // configured server that is not kept (in ascending order of name; one whose name breaks the
  // name rule or that fails to connect is left out and tried again next time). Once `cancel` is
  // set nothing more is connected. The servers kept and connected, in ascending order of name.
  // When the run lets go of them, those that broke meanwhile are stopped at once.
  std::shared_ptr<McpConnections> connect(const Servers& configured, std::stop_token cancel = {},
                                          McpClientOptions options = {});
  // The same, with what is configured read once the connect has begun, so that a server forgotten
  // after that read is given to this run but not kept.
  std::shared_ptr<McpConnections> connect(const std::function<Servers()>& read_configured,
                                          std::stop_token cancel = {},
                                          McpClientOptions options = {});

  // Keeps the server of that name no longer: it stops now, or when the run that holds it lets go.
  // For an entry that was removed or changed. A name nothing keeps changes nothing.
  void forget(const std::string& name);

  // The number of servers kept.
  size_t size() const;

 private:
  struct State;
  std::shared_ptr<State> m_state;  // shared with the runs' McpConnections, which look back
};

}  // namespace brenvik
