/*
 * Answers the session server's questions about providers, session defaults, MCP servers and prices
 * by reading the data home's files on every call.
 */
#include "app/local_agent_host.h"

#include "app/provider_factory.h"
#include "app/settings.h"
#include "ledger/risk.h"

namespace brenvik::app {

Result<std::shared_ptr<providers::Provider>> LocalAgentHost::provider_for_session(
    const Session& session) {
  return make_provider(m_data_home, session.provider, m_mock_pause_ms);
}

Result<daemon::SessionDefaults> LocalAgentHost::session_defaults() {
  Config config = TRY(read_config(m_data_home));
  ModelChoice chosen = TRY(chosen_model(config));
  // The mode falls back to kModeAsk when config.json sets none; a missing provider or model has
  // already failed in chosen_model.
  return daemon::SessionDefaults{chosen.provider, chosen.model,
                                 config.mode.value_or(std::string(kModeAsk))};
}

std::map<std::string, McpServerConfig> LocalAgentHost::mcp_servers() {
  return load_config(m_data_home).mcp_servers;
}

Result<pricing::PriceTable> LocalAgentHost::prices() {
  return pricing::load_prices(m_data_home);
}

}  // namespace brenvik::app
