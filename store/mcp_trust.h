#pragma once

// What is known of each MCP server's tools: the hash of the definition last seen and the risk
// class the person gave it. A tool is "exec" until the person says otherwise, and again after its
// definition changes.

#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "store/store_error.h"

namespace brenvik {

struct McpToolTrust {
  std::string server;
  std::string tool;
  std::string risk;      // a risk name as the person gave it
  bool changed = false;  // the definition changed since the person last set a risk
  bool operator==(const McpToolTrust&) const = default;
};

struct McpObservation {
  std::string risk;
  bool changed = false;
  bool operator==(const McpObservation&) const = default;
};

// ---- Steps (see store/store.h) ----

// First sighting: a row with risk "exec", no event. The same hash again: the stored risk and
// flag, nothing written. Another hash: risk back to "exec", changed set, kind::kMcpToolChanged.
Result<McpObservation> observe_mcp_tool(StoreTransaction& tx, std::string_view server,
                                        std::string_view tool, std::string_view def_hash);

// Sets the person's risk class and clears changed, recording kind::kMcpToolTrusted every time;
// NotFound "MCP tool {server}/{tool} (it must have been seen once)" for a tool never observed.
Result<void> trust_mcp_tool(StoreTransaction& tx, std::string_view server, std::string_view tool,
                            std::string_view risk);

// ---- The same, each in a transaction of its own ----

Result<McpObservation> observe_mcp_tool(Store& store, std::string_view server,
                                        std::string_view tool, std::string_view def_hash);
Result<void> trust_mcp_tool(Store& store, std::string_view server, std::string_view tool,
                            std::string_view risk);

// ---- Reads ----

// Every tool, ordered by server, then tool.
Result<std::vector<McpToolTrust>> list_mcp_tools(Store& store);

}  // namespace brenvik
