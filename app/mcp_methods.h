#pragma once

// The MCP server methods of the local surface: the servers of config.json with the trust rows of
// their tools, adding a server (it is connected once to learn its tools), removing one and setting
// a tool's risk class. Every change of config.json runs under update_config, so concurrent
// changes are each kept. Adding or removing a server stops the servers of that name that sessions
// keep for their next runs (one that a run holds stops when that run ends).

#include <filesystem>
#include <string_view>

#include "app/dispatcher.h"

namespace brenvik::app {

Result<JsonValue> method_mcp_list(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_mcp_add(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_mcp_remove(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_mcp_trust(LocalApi& api, const JsonValue& params);

// Drops the server `name` from config.json. Fails with "no server named `{name}`" when there is
// none, writing nothing, or with the write's text. The store's trust rows of its tools stay.
Result<void> remove_mcp_server(const std::filesystem::path& data_home, std::string_view name);

}  // namespace brenvik::app
