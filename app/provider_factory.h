#pragma once

// The chat provider that a session's provider name stands for, built afresh from the settings
// files on every call: the server address from config.json, the key from the environment or
// secrets.json, or, for "mock", the demonstration's script.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "core/providers/provider.h"

namespace brenvik::app {

// "anthropic" or "openai" (exactly; anything else fails with "unknown provider `{}` (anthropic,
// openai, mock)"). A config.json that does not read, or a secrets.json that does not read while
// the key is not in the environment, fails with "{path}: {why}".
//
// config.json's `base_url` serves "openai" always, and "anthropic" only while config.json's own
// provider is "anthropic": a server chosen for a local model never receives the Anthropic key.
// A key never travels in the clear to another computer: "anthropic" at a plain http address
// that is not this computer is refused, and "openai" there is built without its key. Requests
// to this computer go straight to it, past any proxy of the environment.
Result<std::shared_ptr<providers::Provider>> build_provider(const std::filesystem::path& data_home,
                                                            std::string_view name);

// "mock": the steps of demo-script.json in the data home, each streamed piece followed by a
// pause of `pause_ms`; any other name: build_provider.
Result<std::shared_ptr<providers::Provider>> make_provider(const std::filesystem::path& data_home,
                                                           std::string_view name,
                                                           uint64_t pause_ms);

}  // namespace brenvik::app
