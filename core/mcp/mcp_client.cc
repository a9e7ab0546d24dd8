/*
 * Builds an MCP client over an HTTP or child-process transport and drives its handshake and
 * requests. connect() picks the transport from the configuration, then sends initialize, the
 * initialized notification and tools/list in that order, and the first failure ends it through
 * TRY. request() gives each request a rising id, hands it to the transport's exchange, and marks
 * the client broken on any transport failure other than a cancel. call_tool() resolves a
 * model-facing name against a run's connections and sends tools/call to the server that owns the
 * tool.
 */
#include "core/mcp/mcp_client.h"

#include "base/shown_value.h"
#include "core/mcp/mcp_connections.h"
#include "core/mcp/mcp_http.h"
#include "core/mcp/mcp_stdio.h"

namespace brenvik {

Error mcp_timed_out(std::string_view method) {
  return Error("the server did not answer `" + std::string(method) + "` in time",
               ErrorKind::TimedOut);
}

Error mcp_cancelled() {
  return Error("cancelled", ErrorKind::Cancelled);
}

McpClient::McpClient(std::string name, std::unique_ptr<McpTransport> transport)
    : m_name(std::move(name)), m_transport(std::move(transport)) {}

McpClient::McpClient(McpClient&&) noexcept = default;
McpClient& McpClient::operator=(McpClient&&) noexcept = default;
McpClient::~McpClient() = default;

Result<McpClient> McpClient::connect(std::string_view name, const McpServerConfig& config,
                                     std::stop_token cancel, McpClientOptions options) {
  std::unique_ptr<McpTransport> transport;
  // An address takes precedence over a command when both are set.
  if (config.url)
    transport = TRY(open_http_server(name, *config.url, options.answer_limit));
  else if (!config.command.empty())
    transport = TRY(start_stdio_server(name, config, options.answer_limit));
  else
    return fail("the MCP server `" + shown_value(name) + "` has neither a command nor an address",
                ErrorKind::InvalidInput);

  McpClient client(std::string(name), std::move(transport));
  TRY(client.request("initialize", mcp_initialize_params(), cancel));
  TRY(client.m_transport->notify(mcp_notification_text("notifications/initialized"), cancel));
  auto listed = TRY(client.request("tools/list", JsonValue::object(), cancel));
  // A tools/list result that is not an object or has no "tools" key leaves the tool list empty
  // without failing the connect.
  if (listed.is_object())
    if (auto tools = listed.find("tools"); tools != listed.end())
      client.m_tools = parse_mcp_tools(*tools);
  return client;
}

Result<JsonValue> McpClient::request(std::string_view method, const JsonValue& params,
                                     std::stop_token cancel) {
  // A request that was cancelled before it began is not sent: the server would act on it.
  if (cancel.stop_requested())
    return tl::unexpected(mcp_cancelled());
  // Ids start at 1 and rise with each request, so each exchange gets an id that no earlier request
  // of this client used.
  uint64_t id = m_next_id++;
  auto reply = m_transport->exchange(mcp_request_text(id, method, params), id, method, cancel);
  if (!reply) {
    // A cancelled request's late reply is skipped by id; any other failure leaves the server in
    // a state we cannot tell.
    if (!reply.error().is(ErrorKind::Cancelled))
      m_broken = true;
    return tl::unexpected(std::move(reply.error()));
  }
  // Only a transport failure marks the client broken, so a reply that arrived but carries the
  // server's error does not.
  return reply_result(*reply);
}

Result<McpToolResult> McpClient::call_tool(const McpConnections& connections, std::string_view name,
                                           const JsonValue& arguments, std::stop_token cancel) {
  auto found = resolve_mcp_tool(connections, name);
  if (!found)
    return fail("unknown MCP tool `" + std::string(name) + "`", ErrorKind::NotFound);
  JsonValue params = JsonValue::object();
  params["arguments"] = arguments;
  // The server is sent the tool's own name from resolve_mcp_tool, which can differ from the
  // model-facing name that was looked up.
  params["name"] = found->tool->name;
  auto result = TRY(found->server->request("tools/call", params, cancel));
  return mcp_tool_result(result);
}

}  // namespace brenvik
