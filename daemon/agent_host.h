#pragma once

// What the session server and its runs need from the application around them. Every operation
// may be called from any thread at any time, concurrently.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/config.h"
#include "core/mcp/mcp_client.h"
#include "core/pricing/prices.h"
#include "core/providers/provider.h"
#include "store/sessions.h"

namespace brenvik::daemon {

// The provider, model and mode a new session takes when nobody chose them.
struct SessionDefaults {
  std::string provider;
  std::string model;
  std::string mode;
};

class AgentHost {
 public:
  virtual ~AgentHost() = default;

  // The chat provider that serves this session's run, chosen by the row's provider.
  virtual Result<std::shared_ptr<providers::Provider>> provider_for_session(
      const Session& session) = 0;
  // "connect a model first" when no provider or model is set.
  virtual Result<SessionDefaults> session_defaults() = 0;
  // The configured MCP servers by name; started for each run, stopped when it ends.
  virtual std::map<std::string, McpServerConfig> mcp_servers() = 0;
  // How the runs' MCP clients wait for their servers.
  virtual McpClientOptions mcp_client_options() { return {}; }
  // The price table handed to each run.
  virtual Result<pricing::PriceTable> prices() = 0;
};

}  // namespace brenvik::daemon
