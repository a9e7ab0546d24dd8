#pragma once

// The guided demonstration: a small workspace in the data home and a session in it that the
// scripted mock model drives.

#include "app/dispatcher.h"

namespace brenvik::app {

// Lays the demo files out afresh, creates the demo session and starts its run; the session's
// JSON form.
Result<JsonValue> method_demo_start(LocalApi& api, const JsonValue& params);

}  // namespace brenvik::app
