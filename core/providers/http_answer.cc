#include "core/providers/http_answer.h"

#include "base/utf8.h"
#include "core/providers/sse.h"

namespace brenvik {

Result<std::string> read_error_body(http::Response& response) {
  auto body = response.read_body(kMaxErrorBodyBytes);
  if (!body && body.error().is(ErrorKind::Cancelled))
    return tl::unexpected(body.error());
  if (!body)
    return std::string();
  return to_valid_utf8(*body);
}

std::string first_chars(const std::string& text, size_t count) {
  return std::string(cut_scalars(text, count));
}

SseReader sse_reader_for(http::Response& response) {
  return SseReader([&response] { return response.read_chunk(); });
}

}  // namespace brenvik
