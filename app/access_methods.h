#pragma once

// The grant, memory and schedule methods of the local surface. Each method reads its parameters
// in its fixed order; the first that fails decides the error text.

#include "app/dispatcher.h"

namespace brenvik::app {

Result<JsonValue> method_grants(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_grant_add(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_grant_revoke(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_memories(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_memory_remove(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_schedules(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_schedule_add(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_schedule_remove(LocalApi& api, const JsonValue& params);

}  // namespace brenvik::app
