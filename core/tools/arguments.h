#pragma once

// Reading the JSON arguments of a tool call. The preview and the executor read a call through
// these same helpers, so a call the preview accepts reads the same values when it runs, and a
// call with wrong arguments fails in the preview already, with the same message.

#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"

namespace brenvik::tools {

// The text under `key`; "missing argument `{key}`" when the arguments are not an object, the key
// is absent or its value is not a string. An empty text is a value.
Result<std::string> required_str(const JsonValue& arguments, std::string_view key);

// The text under `key` when it is a string; none otherwise (absent and not-a-string are alike).
std::optional<std::string> optional_str(const JsonValue& arguments, std::string_view key);

// The string elements of a JSON array, in order; other elements are skipped. Anything but an
// array gives no elements.
std::vector<std::string> string_items(const JsonValue& list);

// The package names of a python_packages call: the string items of "packages" when it is an
// array (otherwise none), each checked to be a plain name as on PyPI, optionally with a version.
Result<std::vector<std::string>> parse_package_list(const JsonValue& arguments);

// System calls stop at a NUL, so a text holding one would name something else than what was
// approved: "argument `{key}` holds a NUL character".
Result<void> refuse_nul(std::string_view key, std::string_view value);

}  // namespace brenvik::tools
