/*
 * Holds the send-and-read path the chat providers share. call_service sends the request and turns
 * send failures and failing statuses into errors. On success it hands the event stream to
 * read_answer, which feeds each parsed event to the provider's AnswerStream and ends with its
 * finish.
 */
#include "core/providers/http_answer.h"

#include "base/utf8.h"

namespace brenvik::providers {

http::ClientOptions service_client_options(std::string_view base_url) {
  http::ClientOptions options;
  auto url = http::Url::parse(base_url);
  // Only a URL that parses and names a loopback host skips the proxy; an unparsable URL keeps the
  // default options.
  options.no_proxy = url && url->is_loopback();
  return options;
}

Result<std::string> read_error_body(http::Response& response) {
  auto body = response.read_body(kMaxErrorBodyBytes);
  // A cancelled read stays cancelled. Any other read failure yields an empty body, so the status
  // is still reported.
  if (!body && body.error().is(ErrorKind::Cancelled))
    return tl::unexpected(body.error());
  if (!body)
    return std::string();
  return to_valid_utf8(*body);
}

std::string first_chars(const std::string& text, size_t count) {
  return std::string(cut_scalars(text, count));
}

Result<ChatResponse> call_service(const http::Client& client, const ServiceCall& call,
                                  AnswerStream& answer, const TextSink& sink,
                                  std::stop_token stop) {
  auto response = client.send(call.request, stop);
  if (!response) {
    // A cancellation is passed on without the send_failed context.
    if (response.error().is(ErrorKind::Cancelled))
      return tl::unexpected(response.error());
    return tl::unexpected(response.error().context(call.send_failed));
  }
  if (!response->success()) {
    std::string body = TRY(read_error_body(*response));
    if (call.explain_failure)
      if (std::optional<Error> explained = call.explain_failure(body))
        return tl::unexpected(*explained);
    return fail(call.answered_by + " returned " + http::status_text(response->status()) + ": " +
                first_chars(body, kErrorBodyChars));
  }

  // The reader pulls chunks from response, which lives until read_answer returns.
  SseReader reader([&response] { return response->read_chunk(); });
  return read_answer(reader, answer, sink, stop);
}

Result<ChatResponse> read_answer(SseReader& reader, AnswerStream& answer, const TextSink& sink,
                                 const std::stop_token& stop) {
  JsonTape event;  // one for the whole answer, so that events are read without allocating
  while (true) {
    std::optional<std::string_view> payload = TRY(reader.next_data());
    if (!payload)
      break;
    // A "[DONE]" line only tells the answer that the stream announced its end; reading goes on
    // until the reader runs out.
    if (trim_white_space(*payload) == "[DONE]") {
      answer.apply_done();
      continue;
    }
    // Data that is not JSON is skipped before the stop check, so the stop is looked at once per
    // parsed event.
    if (!read_sse_data(*payload, event))
      continue;
    if (stop.stop_requested())
      return fail(std::string(http::kCancelled), ErrorKind::Cancelled);
    TRY(answer.apply(event.root(), sink));
  }
  return answer.finish();
}

}  // namespace brenvik::providers
