#pragma once

// The local method dispatcher: one table row per method name, matched exactly (case included).

#include <span>
#include <string_view>

#include "base/json_writer.h"
#include "base/result.h"

namespace brenvik::app {

class LocalApi;

using MethodFn = Result<JsonValue> (*)(LocalApi& api, const JsonValue& params);

struct MethodRow {
  std::string_view name;
  MethodFn fn;  // null: not offered by this build; the name answers as unknown
};

// Every method of the local surface, in one table.
std::span<const MethodRow> method_table();

// Starts the background work once (on the process's first request, whatever its method), then
// runs the method: its reply, or its error text unchanged. An unknown name fails with "unknown
// method `{}`".
Result<JsonValue> handle_local_request(LocalApi& api, std::string_view method,
                                       const JsonValue& params);

}  // namespace brenvik::app
