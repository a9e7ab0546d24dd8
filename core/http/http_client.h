#pragma once

// The one HTTP client of the program, over libcurl. Every outgoing request (chat providers,
// onboarding probes, speech, web requests, MCP over HTTP) goes through it.
//
// - Blocking calls with cooperative cancellation: a request and its body reads watch a
//   std::stop_token and end promptly once a stop is requested; the connection is dropped then.
// - Bodies stream: `send` returns as soon as the response head has arrived, and the body is read
//   chunk by chunk as the server sends it.
// - Proxies come from the environment (http_proxy, https_proxy, all_proxy, no_proxy, as curl
//   reads them); TLS checks peers against the system's certificates.
// - Only http and https URLs are accepted; redirects are not followed (a 3xx is an answer).
// - Connections are pooled per `Client` and reused by later requests of the same client.
// - A `Client` may be used by several threads at once; one `Response` by one thread at a time.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/http/pinned_host.h"
#include "core/http/url.h"

namespace brenvik::http {

// The limits of every request of one client.
struct ClientOptions {
  // From the start of the request to the end of its body; zero: none.
  std::chrono::milliseconds timeout{0};
  // For setting up the connection (name resolution, TCP, TLS, proxy); zero: curl's own five
  // minutes.
  std::chrono::milliseconds connect_timeout{0};
  // Connect straight to the host, whatever proxies the environment names: for services on this
  // computer, whose traffic must not leave it.
  bool no_proxy = false;
  // Every request of the client goes to this host at these addresses only (see PinnedHost).
  std::optional<PinnedHost> pinned{};
};

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order, after "Host" and "Accept: */*" (unless given here); a value may not hold
  // CR, LF or NUL. With a body, "Content-Length" follows them.
  std::vector<Header> headers;
  // Sent as it is with every method but HEAD, and with GET when not empty (POST sends
  // "Content-Length: 0" for an empty one). No Content-Type is sent unless given here.
  std::string body;
  // When set, the request goes to this parsed address instead of `url`: the very form a caller
  // checked, so that the host it judged is the host the request reaches.
  std::optional<Url> target = std::nullopt;
};

// The error text of a cancelled request, whose kind is ErrorKind::Cancelled.
inline constexpr std::string_view kCancelled = "the request was cancelled";

class Transfer;
class ConnectionPool;

// An answer whose head has arrived; its body is read on demand. Dropping it before the body's
// end closes the connection.
class Response {
 public:
  explicit Response(std::unique_ptr<Transfer> transfer);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const;
  bool success() const { return status() >= 200 && status() <= 299; }
  // The headers of the final answer, in the order received, names as sent.
  const std::vector<Header>& headers() const;
  // The first header of that name (ASCII case ignored), or nullptr.
  const std::string* header(std::string_view name) const;

  // The next bytes of the body as they arrive (never empty); nullopt once the body has ended.
  // Fails when the connection breaks (ErrorKind::Io), the client's time-out passes (TimedOut) or
  // a stop is requested (Cancelled, kCancelled). After an error or the end the response is
  // finished.
  Result<std::optional<std::string>> read_chunk();

  // The rest of the body, cut after `limit` bytes; what follows the cut is left unread (and the
  // connection dropped with the response).
  Result<std::string> read_body(size_t limit);

 private:
  std::unique_ptr<Transfer> m_transfer;
};

class Client {
 public:
  // Ends the process when libcurl cannot be set up: no HTTP client is a missing facility.
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and waits until the response head has arrived (or the request fails, is
  // timed out, or `stop` is requested), with the kinds of `Response::read_chunk`; a request that
  // cannot be sent at all is InvalidInput. Errors name what went wrong, in curl's words, never the
  // header values (which may hold keys).
  Result<Response> send(const Request& request, std::stop_token stop = {}) const;

  const ClientOptions& options() const { return m_options; }

 private:
  ClientOptions m_options;
  std::shared_ptr<ConnectionPool> m_pool;
};

// The standard reason phrase of a status, such as "Not Found" for 404, or "<unknown status code>".
std::string_view reason_phrase(int status);

// The status as its number, a space and its reason phrase: "429 Too Many Requests".
std::string status_text(int status);

}  // namespace brenvik::http
