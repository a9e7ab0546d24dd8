#pragma once

// The speech methods of the local surface: the voice settings and their readiness, a recording
// turned into text and a text turned into audio, each use recorded in the ledger.

#include "app/dispatcher.h"

namespace brenvik::app {

Result<JsonValue> method_voice_status(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_voice_configure(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_voice_transcribe(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_voice_speak(LocalApi& api, const JsonValue& params);

}  // namespace brenvik::app
