#pragma once

#include <cstddef>
#include <string>

#include "core/http/http_client.h"
#include "core/providers/sse.h"

namespace brenvik {

// A failing answer's body is read up to this many bytes: enough to find the service's message,
// bounded so that an endless error body cannot fill memory.
inline constexpr size_t kMaxErrorBodyBytes = size_t{1} << 20;

// The chat providers show this many characters of a failing answer's body.
inline constexpr size_t kErrorBodyChars = 600;

// The body of a failing answer as text: invalid UTF-8 replaced by U+FFFD, empty when it cannot
// be read. A read ended by a stop request fails as cancelled, so that an abandoned call reports
// nothing else.
Result<std::string> read_error_body(http::Response& response);

// The first `count` characters (scalar values) of the text, never cut inside one.
std::string first_chars(const std::string& text, size_t count);

// An event-stream reader over the response's body; the response must outlive it.
SseReader sse_reader_for(http::Response& response);

}  // namespace brenvik
