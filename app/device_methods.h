#pragma once

// The paired phone methods of the local surface: the list, revocation, and pairing a new phone,
// which starts the phone listener first. Each method reads its parameters in its fixed order;
// the first that fails decides the error text.

#include "app/dispatcher.h"

namespace brenvik::app {

Result<JsonValue> method_devices(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_device_revoke(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_device_pair(LocalApi& api, const JsonValue& params);

}  // namespace brenvik::app
