#pragma once

// A server that runs as our child and speaks one JSON message a line over its standard input and
// output. Dropping the transport kills the child's whole process group.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/mcp/mcp_transport.h"

namespace brenvik {

// The variables a server inherits from our environment, in this order; its configured `env`
// entries come after them and win.
inline constexpr std::string_view kMcpEnvAllowList[] = {"PATH", "HOME",       "LANG", "LC_ALL",
                                                        "TZ",   "SystemRoot", "TEMP", "TMP"};

// Starts `config.command` with its arguments, a cleared environment (the allow-list, then `env`),
// pipes for standard input and output and standard error on the null device. Fails with
// "cannot start MCP server `{name}` ({command}): {system error}".
Result<std::unique_ptr<McpTransport>> start_stdio_server(std::string_view name,
                                                         const McpServerConfig& config,
                                                         std::chrono::milliseconds limit);

// Sends SIGKILL to the process group of every child-process server of this process that has not
// been stopped yet. For a process about to end without unwinding (the window's quick exit), so
// that the servers that sessions keep do not outlive it; the clients stay valid (their requests
// then fail) and still reap their children when dropped.
void kill_mcp_servers();

}  // namespace brenvik
