#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/http/http_client.h"
#include "core/onboarding/detection.h"

namespace brenvik::onboarding {

// Every onboarding request, from its start to the end of its body, is bounded by this.
inline constexpr std::chrono::milliseconds kProbeTimeout{8000};

// The public address of the Anthropic API; tests point the key check elsewhere.
inline constexpr std::string_view kAnthropicApi = "https://api.anthropic.com";

// The local base address used when BRENVIK_LOCAL_MODELS_URL is not set.
inline constexpr std::string_view kDefaultLocalModelsUrl = "http://localhost:11434/v1";

// The options of the client of every onboarding request.
http::ClientOptions onboarding_client_options();

// The ids of the models an OpenAI-compatible server offers at "{base}/models", or nothing when
// it gives none (no answer within the time limit, a refused connection, a body that is not a
// model list). Never fails.
std::optional<std::vector<std::string>> probe_local_models(std::string_view base_url,
                                                           const std::optional<std::string>& key,
                                                           std::stop_token stop = {});

// Asks the Anthropic API's model list whether the key is accepted. Errors: "could not reach the
// Anthropic API (...)", "the Anthropic API did not accept this key", "the Anthropic API answered
// {status}".
Result<void> check_anthropic_key(std::string_view key, std::stop_token stop = {},
                                 std::string_view api_base = kAnthropicApi);

// What an Ollama server says about a model's tools at "{root}/api/show"; Unknown whenever the
// server gives no usable answer.
ToolSupport model_tool_support(std::string_view root_url, std::string_view model,
                               std::stop_token stop = {});

// Looks for a model: with a key, the key is checked and no local server is asked; without one,
// the local server at `local_base` is asked for its models and each model for its tools.
Detection detect_model(const std::optional<std::string>& anthropic_key, std::string_view local_base,
                       std::stop_token stop = {}, std::string_view api_base = kAnthropicApi);

}  // namespace brenvik::onboarding
