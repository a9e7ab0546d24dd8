/*
 * Implements the streamable-HTTP transport. Every exchange or notification is one POST built by
 * post(), which also keeps any valid session id the server hands back and turns a non-success
 * status into an error. send_http_request then either feeds an event stream chunk by chunk into an
 * McpReplyReader until the reply with the matching id appears, or reads a whole JSON body capped
 * at kMcpMessageLimit. transport_error maps send and read failures to cancelled, timed out or
 * unreachable.
 */
#include "core/mcp/mcp_http.h"

#include <optional>

#include "base/ascii.h"
#include "base/json_reader.h"
#include "core/http/http_client.h"
#include "core/mcp/mcp_wire.h"

namespace brenvik {

namespace {

// Only `text` is lowered, so `prefix` must already be lower case; "Text/Event-Stream;
// charset=utf-8" matches "text/event-stream".
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size())
    return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(text[i]) != prefix[i])
      return false;
  return true;
}

class HttpTransport final : public McpTransport {
 public:
  HttpTransport(std::string name, std::string url, std::chrono::milliseconds limit)
      : m_name(std::move(name)),
        m_url(std::move(url)),
        m_shown(http::url_without_credentials(m_url)),
        m_client(http::ClientOptions{.timeout = limit, .no_proxy = is_local_address(m_url)}) {}

  Result<JsonValue> exchange(std::string_view message, uint64_t id, std::string_view method,
                             std::stop_token stop) override {
    return send_http_request(message, id, method, stop);
  }

  Result<void> notify(std::string_view message, std::stop_token stop) override {
    // The method name is used only in error text, and the answer's body is never read.
    TRY(post(message, "notifications/initialized", stop));
    return {};
  }

 private:
  Result<JsonValue> send_http_request(std::string_view message, uint64_t id,
                                      std::string_view method, std::stop_token stop) {
    auto response = TRY(post(message, method, stop));
    const std::string* type = response.header("content-type");
    if (type && starts_with_ignoring_case(*type, "text/event-stream")) {
      McpReplyReader reader(McpFraming::EventStream);
      while (true) {
        auto reply = reader.next_reply(id);
        if (!reply)
          return fail("the MCP server `" + m_name + "` sent " + reply.error().message());
        if (*reply)
          return std::move(**reply);  // the rest of the stream is not waited for
        auto chunk = response.read_chunk();
        if (!chunk)
          return tl::unexpected(transport_error(chunk.error(), method, stop));
        // An empty chunk means the stream ended without the awaited id.
        if (!*chunk)
          return fail("the server's stream held no reply to `" + std::string(method) + "`");
        reader.feed(**chunk);
      }
    }
    // Reading one byte past the limit lets a body of exactly the limit through while a larger one
    // is caught without being read whole.
    auto body = response.read_body(kMcpMessageLimit + 1);
    if (!body)
      return tl::unexpected(transport_error(body.error(), method, stop));
    if (body->size() > kMcpMessageLimit)
      return fail("the MCP server `" + m_name + "` sent a reply larger than " +
                  std::to_string(kMcpMessageLimit >> 20) + " MiB");
    auto reply = parse_json(*body);
    if (!reply)
      return tl::unexpected(
          reply.error().context("the server's reply to `" + std::string(method) + "` is not JSON"));
    return std::move(*reply);
  }

  // Posts one message; the answer's head has arrived and its status is a success.
  Result<http::Response> post(std::string_view message, std::string_view method,
                              std::stop_token stop) {
    http::Request request;
    request.method = "POST";
    request.url = m_url;
    request.headers = {{"content-type", "application/json"},
                       {"accept", "application/json, text/event-stream"}};
    if (m_session_id)
      request.headers.push_back({"mcp-session-id", *m_session_id});
    request.body = std::string(message);
    auto response = m_client.send(request, stop);
    if (!response)
      return tl::unexpected(transport_error(response.error(), method, stop));
    // The id is taken before the status check, so even an error answer's id is sent on later
    // requests; an invalid id leaves the earlier one in place.
    if (const std::string* session = response->header("mcp-session-id");
        session && valid_session_id(*session))
      m_session_id = *session;
    if (!response->success())
      return fail("the MCP server at " + m_shown + " answered " +
                  http::status_text(response->status()));
    return std::move(*response);
  }

  // A failed send or read: cancelled, out of time, or the server could not be reached.
  Error transport_error(const Error& cause, std::string_view method, std::stop_token stop) const {
    // The token is checked as well, so a failure that a stop request caused reports "cancelled"
    // whatever its own kind.
    if (cause.is(ErrorKind::Cancelled) || stop.stop_requested())
      return mcp_cancelled();
    if (cause.is(ErrorKind::TimedOut))
      return mcp_timed_out(method);
    return cause.context("cannot reach the MCP server at " + m_shown);
  }

  std::string m_name;
  std::string m_url;
  std::string m_shown;  // the address without a user name or password, for messages
  http::Client m_client;
  std::optional<std::string> m_session_id;
};

}  // namespace

bool valid_session_id(std::string_view value) {
  if (value.empty())
    return false;
  // Tab is kept; space, control bytes and bytes above 0x7e are refused whether char is signed or
  // not.
  for (char c : value)
    if (c != '\t' && (c < 0x21 || c > 0x7e))
      return false;
  return true;
}

bool is_local_address(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos)
    return false;
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  std::string host;
  if (authority.starts_with('[')) {
    // The brackets are kept for the "[::1]" comparison; with no ']' the find gives npos, plus one
    // wraps to zero, and the empty host is then judged not local.
    host = authority.substr(0, authority.find(']') + 1);
  } else {
    // The port, after the first ':', is dropped.
    host = authority.substr(0, authority.find(':'));
  }
  for (char& c : host)
    c = ascii_lower(c);
  if (host == "localhost" || host == "[::1]")
    return true;
  // Only the plain dotted form: 127 and three more numbers of at most three digits each.
  int parts = 0;
  size_t start = 0;
  while (start <= host.size()) {
    size_t end = host.find('.', start);
    if (end == std::string::npos)
      end = host.size();
    std::string_view part(host.data() + start, end - start);
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    if (parts == 0 && part != "127")
      return false;
    // A part here has one to three digits, so stoi cannot overflow; "256" is refused.
    if (std::stoi(std::string(part)) > 255)
      return false;
    ++parts;
    start = end + 1;
  }
  // "127.1" has only two parts and is not taken as local.
  return parts == 4;
}

Result<std::unique_ptr<McpTransport>> open_http_server(std::string_view name, std::string_view url,
                                                       std::chrono::milliseconds limit) {
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return fail("an MCP server address must start with http:// or https://",
                ErrorKind::InvalidInput);
  return std::make_unique<HttpTransport>(std::string(name), std::string(url), limit);
}

}  // namespace brenvik
