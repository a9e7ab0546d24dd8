#pragma once

// The one call path of the chat services: the POST, the stop check, the failing answer's body
// and the event-stream loop. A service only says where the request goes, how its failures read
// and how its events rebuild an answer (an AnswerStream).

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/http/http_client.h"
#include "core/providers/answer_stream.h"
#include "core/providers/sse.h"

namespace brenvik::providers {

// A failing answer's body is read up to this many bytes: enough to find the service's message,
// bounded so that an endless error body cannot fill memory.
inline constexpr size_t kMaxErrorBodyBytes = size_t{1} << 20;

// The chat providers show this many characters of a failing answer's body.
inline constexpr size_t kErrorBodyChars = 600;

// How one service's call reads when it fails.
struct ServiceCall {
  http::Request request;
  // Put in front of the error of a request that could not be sent: "request to X failed".
  std::string send_failed;
  // Names the service in "<answered_by> returned 404 Not Found: <body>".
  std::string answered_by;
  // A clearer error for a failing answer's body, when the service has one for it.
  std::function<std::optional<Error>(const std::string& body)> explain_failure;
};

// Sends the call and streams its answer into `answer`, the text to `sink`. A stop requested at
// any point ends the call with an error of kind ErrorKind::Cancelled and nothing else.
// A client that goes straight to a service on this computer, past any proxy of the environment:
// its traffic, and the key it carries, must not leave the computer.
http::ClientOptions service_client_options(std::string_view base_url);

Result<ChatResponse> call_service(const http::Client& client, const ServiceCall& call,
                                  AnswerStream& answer, const TextSink& sink, std::stop_token stop);

// Reads every event of the stream into `answer` (each data line parsed once; lines that are not
// JSON are skipped) and gives the answer; a stop requested between events ends it as cancelled.
Result<ChatResponse> read_answer(SseReader& reader, AnswerStream& answer, const TextSink& sink,
                                 const std::stop_token& stop = {});

// The body of a failing answer as text: invalid UTF-8 replaced by U+FFFD, empty when it cannot
// be read. A read ended by a stop request fails as cancelled, so that an abandoned call reports
// nothing else.
Result<std::string> read_error_body(http::Response& response);

// The first `count` characters (scalar values) of the text, never cut inside one.
std::string first_chars(const std::string& text, size_t count);

}  // namespace brenvik::providers
