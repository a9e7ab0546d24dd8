#pragma once

// The model onboarding methods of the local surface: finding a usable model on its own, listing
// and choosing a model of a local OpenAI-compatible server, and connecting an Anthropic key.
// Every change of config.json runs under update_config. A key never travels in the clear to
// another computer: it goes only over https or to this computer.

#include "app/dispatcher.h"

namespace brenvik::app {

Result<JsonValue> method_model_detect(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_model_list_local(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_model_connect_local(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_model_connect_anthropic(LocalApi& api, const JsonValue& params);

}  // namespace brenvik::app
