#pragma once

// The Model Context Protocol client: one live connection to one server, over a child's standard
// input and output or over streamable HTTP. JSON-RPC 2.0, protocol version 2025-06-18.
//
//   auto client = McpClient::connect("docs", config, cancel);   // initialize, tools/list
//   if (client) use(client->tools());
//
// A client answers one request at a time (McpConnection puts it behind a lock). Every wait, from
// each write to the child to the last byte of a reply, ends at the answer limit or when the
// cancellation token is set. Dropping a client of a child-process server kills the child's
// process group.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"
#include "core/config.h"
#include "core/mcp/mcp_tool.h"
#include "core/mcp/mcp_transport.h"
#include "core/mcp/mcp_wire.h"

namespace brenvik {

class McpConnections;

struct McpClientOptions {
  // How long one request may take; the product uses a minute.
  std::chrono::milliseconds answer_limit{60000};
};

class McpClient {
 public:
  // Starts or opens the server, then initialize, notifications/initialized and tools/list.
  // A failure of any step (or the token being set) fails the connect.
  static Result<McpClient> connect(std::string_view name, const McpServerConfig& config,
                                   std::stop_token cancel = {}, McpClientOptions options = {});

  McpClient(McpClient&&) noexcept;
  McpClient& operator=(McpClient&&) noexcept;
  ~McpClient();

  // Sends one request and returns the reply's result (null when it has none), or the server's
  // error message, or the transport's failure; nothing is sent when `cancel` is set already.
  // A failure of the transport other than a cancel marks the client broken.
  Result<JsonValue> request(std::string_view method, const JsonValue& params,
                            std::stop_token cancel = {});

  // Calls the tool that a model-facing name stands for on the run's connections: waits for the
  // server's lock, then tools/call. Fails with "unknown MCP tool `{name}`", the request's error,
  // or "cancelled" once `cancel` is set (whatever was in flight is abandoned).
  static Result<McpToolResult> call_tool(const McpConnections& connections, std::string_view name,
                                         const JsonValue& arguments, std::stop_token cancel);

  const std::string& name() const { return m_name; }
  // False once the server is known to be gone: a child-process server that has ended.
  bool alive() const { return m_transport && m_transport->alive(); }
  // True once a request failed in the transport (no answer in time, a read or write that failed,
  // a reply that did not read): the server may be wedged, and what it sends next may answer an
  // earlier request, so it is not to be trusted beyond the run that found it.
  bool broken() const { return m_broken; }
  // The tools of the connect's tools/list, in the server's order.
  const std::vector<McpTool>& tools() const { return m_tools; }

 private:
  McpClient(std::string name, std::unique_ptr<McpTransport> transport);

  std::string m_name;
  std::unique_ptr<McpTransport> m_transport;
  uint64_t m_next_id = 1;
  bool m_broken = false;
  std::vector<McpTool> m_tools;
};

}  // namespace brenvik
