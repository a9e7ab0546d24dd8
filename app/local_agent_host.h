#pragma once

// The session server's view of the application's settings: every operation
// reads config.json, secrets.json and the environment afresh, so a change takes
// effect at the next run.

#include <cstdint>
#include <filesystem>

#include "daemon/agent_host.h"

namespace brenvik::app {

// The pause after each streamed piece of the demonstration's scripted answers.
inline constexpr uint64_t kMockPauseMs = 35;

class LocalAgentHost final : public daemon::AgentHost {
 public:
  LocalAgentHost(std::filesystem::path data_home, uint64_t mock_pause_ms,
                 McpClientOptions mcp_options = {})
      : m_data_home(std::move(data_home)),
        m_mock_pause_ms(mock_pause_ms),
        m_mcp_options(mcp_options) {}

  // make_provider with the session row's provider: "mock" always replays
  // demo-script.json.
  Result<std::shared_ptr<providers::Provider>> provider_for_session(
      const Session& session) override;
  // config.json's provider, model and mode (kModeAsk when unset); "connect a model
  // first" without a provider or a model, "{path}: {why}" when config.json does not read.
  Result<daemon::SessionDefaults> session_defaults() override;
  std::map<std::string, McpServerConfig> mcp_servers() override;
  McpClientOptions mcp_client_options() override { return m_mcp_options; }
  // The data home's prices.json, else the shipped table.
  Result<pricing::PriceTable> prices() override;

 private:
  const std::filesystem::path m_data_home;
  const uint64_t m_mock_pause_ms;
  const McpClientOptions m_mcp_options;
};

}  // namespace brenvik::app
