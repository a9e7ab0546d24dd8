/*
 * Two presets that switch a Config to a provider. Each takes the config by value and returns the
 * changed copy, leaving the other fields as they were.
 */
#include "core/onboarding/presets.h"

namespace brenvik::onboarding {

Config use_anthropic_model(Config config) {
  config.provider = "anthropic";
  config.model = std::string(kAnthropicPresetModel);
  // Clears any base URL left from an earlier local setup.
  config.base_url.reset();
  return config;
}

Config use_openai_compatible_model(Config config, std::string_view base_url,
                                   std::string_view model) {
  config.provider = "openai";
  config.model = std::string(model);
  config.base_url = std::string(base_url);
  return config;
}

}  // namespace brenvik::onboarding
