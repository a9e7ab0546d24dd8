/*
 * A blocking HTTP client over libcurl that runs each request on the caller's thread. Client::send
 * builds a Transfer, which sets up an easy handle on a multi handle taken from a shared
 * ConnectionPool and pumps it until the response head arrives. Response then pulls the body chunk
 * by chunk through the same pump, and the write callback pauses curl while too much body waits
 * unread. A stop_token cancels any wait, and a stop callback wakes curl_multi_poll so the stop is
 * seen at once. The pool shares DNS and TLS session caches and keeps the multi handles of
 * transfers that ended cleanly for reuse.
 */
#include "core/http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <mutex>
#include <utility>

#include "base/ascii.h"
#include "base/mutex.h"

namespace brenvik::http {

namespace {

// A write callback pauses the transfer once this much body waits unread, so that a fast server
// and a slow reader do not pile up memory.
constexpr size_t kMaxPendingBody = 4u << 20;

// curl_multi_poll wakes at least this often; a stop request wakes it at once.
constexpr int kPollMs = 1000;

// Runs curl_global_init exactly once per process, from the first Client made; a failure there is
// fatal.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      fatal("http client: libcurl cannot be set up");
  });
}

// Accepts letters, digits and the listed symbols, the characters allowed in header names and
// methods; space, colon and control bytes are rejected.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty or malformed name, or a value holding CR, LF or NUL, could end the header line early
// and start another, so such headers are refused before curl sees them.
Result<void> check_header(const Header& header) {
  if (header.name.empty())
    return fail("a request header has an empty name", ErrorKind::InvalidInput);
  for (char c : header.name)
    if (!is_token_char(c))
      return fail("the request header name `" + header.name + "` is not valid",
                  ErrorKind::InvalidInput);
  // The value is never quoted back: it may be a key.
  for (char c : header.value)
    if (c == '\r' || c == '\n' || c == '\0')
      return fail("the value of the request header `" + header.name + "` is not valid",
                  ErrorKind::InvalidInput);
  return {};
}

// Curl passes each header line with its line ending; this strips any trailing CR and LF.
std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  return line;
}

// Strips spaces and tabs at both ends only; inner whitespace stays.
std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

// One client's idle connections, and the DNS and TLS session caches its transfers share.
// libcurl does not support sharing its connection cache between threads, so each transfer
// drives a multi handle of its own, which holds the connections it opened; a transfer that ended
// cleanly gives its multi handle back for a later request to reuse those connections.
class ConnectionPool {
 public:
  // With this pool as user data, curl calls lock and unlock whenever a transfer touches the shared
  // DNS or TLS session data.
  ConnectionPool() {
    m_share = curl_share_init();
    if (!m_share)
      fatal("http client: cannot make a connection pool");
    curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &ConnectionPool::lock);
    curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &ConnectionPool::unlock);
    curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Closes the idle multi handles, and the connections they keep, before the share they used.
  ~ConnectionPool() {
    for (CURLM* multi : m_idle)
      curl_multi_cleanup(multi);
    curl_share_cleanup(m_share);
  }
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  CURLSH* share() const { return m_share; }

  // A multi handle for one transfer: the one given back last, else a new one.
  CURLM* take() EXCLUDES(m_idle_mutex) {
    {
      MutexLock lock(m_idle_mutex);
      if (!m_idle.empty()) {
        CURLM* multi = m_idle.back();
        m_idle.pop_back();
        return multi;
      }
    }
    // Made outside the lock; failing to make one is fatal rather than an error result.
    CURLM* multi = curl_multi_init();
    if (!multi)
      fatal("http client: cannot make a curl handle");
    return multi;
  }

  // Keeps the multi handle (and its open connections) for a later transfer, or closes it when
  // enough are kept already.
  void give_back(CURLM* multi) EXCLUDES(m_idle_mutex) {
    {
      MutexLock lock(m_idle_mutex);
      // At most kMaxIdle (8) are kept; a ninth handle given back is closed along with its
      // connections.
      if (m_idle.size() < kMaxIdle) {
        m_idle.push_back(multi);
        return;
      }
    }
    curl_multi_cleanup(multi);
  }

 private:
  static constexpr size_t kMaxIdle = 8;

  // The access kind, shared or single, is ignored: every access takes its mutex exclusively.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ConnectionPool*>(user)->m_locks[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<ConnectionPool*>(user)->m_locks[index(data)].unlock();
  }
  // Out-of-range kinds fall back to slot 0 so the array index stays in bounds; CURL_LOCK_DATA_LAST
  // itself maps to 0.
  static size_t index(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  CURLSH* m_share = nullptr;
  // One mutex per kind of shared data, so DNS and TLS session lookups do not wait on each other.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> m_locks;
  Mutex m_idle_mutex;
  std::vector<CURLM*> m_idle GUARDED_BY(m_idle_mutex);
};

// One request in flight: an easy handle driven by a multi handle of its own on the caller's
// thread, so that a read can wait for the socket and still wake at once on a stop request.
// Only a transfer that ended cleanly (or never started) gives its multi handle back; any other
// closes it with its connection.
class Transfer {
 public:
  Transfer(std::shared_ptr<ConnectionPool> pool, std::stop_token stop)
      : m_pool(std::move(pool)), m_stop(std::move(stop)) {}

  ~Transfer() {
    // The stop callback may wake the multi handle: remove it before the handle goes.
    m_waker.reset();
    // The easy handle leaves the multi handle before it is cleaned up.
    if (m_multi && m_easy && m_added)
      curl_multi_remove_handle(m_multi, m_easy);
    if (m_easy)
      curl_easy_cleanup(m_easy);
    // A multi handle goes back to the pool only if the easy handle was never added, or the
    // transfer reached CURLMSG_DONE with CURLE_OK. For example, a body given up after a stop
    // request leaves m_finished false, so that handle and its connection are closed.
    bool clean = !m_added || (m_finished && m_result == CURLE_OK);
    if (m_multi && clean)
      m_pool->give_back(m_multi);
    else if (m_multi)
      curl_multi_cleanup(m_multi);
    // Both calls do nothing on null, which covers a transfer that stopped before making either.
    curl_slist_free_all(m_header_list);
    curl_url_cleanup(m_url);
  }

  // An invalid header or method returns an error after the handles exist; the destructor releases
  // them. The easy handle is added only at the end, so after such an error m_added is still false
  // and the multi handle goes back to the pool.
  Result<void> start(const Request& request, const ClientOptions& options) {
    m_easy = curl_easy_init();
    m_multi = m_pool->take();
    if (!m_easy || !m_multi)
      fatal("http client: cannot make a curl handle");
    // Emptied so error_text can tell whether curl wrote a message.
    m_error[0] = '\0';

    bool has_content_type = false;
    bool has_expect = false;
    for (const Header& header : request.headers) {
      TRY(check_header(header));
      has_content_type = has_content_type || ascii_iequal(header.name, "content-type");
      has_expect = has_expect || ascii_iequal(header.name, "expect");
      // "Name;" is curl's way of sending a header with an empty value.
      std::string line =
          header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
      append_header(line);
    }
    // No form type guessed for us, and no one-second wait for "100 Continue" on large bodies.
    if (!has_content_type)
      append_header("Content-Type:");
    if (!has_expect)
      append_header("Expect:");

    if (request.target) {
      // The parsed target is duplicated so the transfer owns a copy for as long as curl uses it; a
      // plain URL string is copied by curl itself.
      m_url = curl_url_dup(request.target->m_handle);
      if (!m_url)
        fatal("http client: out of memory");
      set(CURLOPT_CURLU, m_url);
    } else {
      set(CURLOPT_URL, request.url.c_str());
    }
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SHARE, m_pool->share());
    set(CURLOPT_ERRORBUFFER, m_error);
    set(CURLOPT_HTTPHEADER, m_header_list);
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // A zero or negative timeout leaves curl's default in place.
    if (options.timeout.count() > 0)
      set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    if (options.connect_timeout.count() > 0)
      set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    // "*" turns every proxy off, including any named in the environment.
    if (options.no_proxy)
      set(CURLOPT_NOPROXY, "*");
    if (options.pinned)
      m_pin = Pin::apply(m_easy, *options.pinned);

    // A GET with a body, or any method other than GET and HEAD, is sent as a POST with the body
    // copied into curl and renamed with CUSTOMREQUEST unless it is POST. For example, PUT with
    // body "x" posts one byte under the method PUT.
    if (request.method == "GET" && request.body.empty()) {
      set(CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else {
      if (request.method.empty())
        return fail("a request has no method", ErrorKind::InvalidInput);
      for (char c : request.method)
        if (!is_token_char(c))
          return fail("the request method `" + request.method + "` is not valid",
                      ErrorKind::InvalidInput);
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(CURLOPT_COPYPOSTFIELDS, request.body.data());
      if (request.method != "POST")
        set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    if (curl_multi_add_handle(m_multi, m_easy) != CURLM_OK)
      fatal("http client: cannot start a transfer");
    m_added = true;
    // Registered after the add; if a stop was already requested, the callback runs at once, and
    // pump checks stop_requested anyway.
    m_waker.emplace(m_stop, Waker{m_multi});
    return {};
  }

  // A transfer that ended with CURLE_OK but never completed a head means the server hung up
  // without answering, and is reported as Io.
  Result<void> wait_for_head() {
    TRY(pump([this] { return m_head_done; }));
    if (m_head_done)
      return {};
    if (m_result != CURLE_OK)
      return fail(error_text(), error_kind());
    return fail("the server closed the connection without an answer", ErrorKind::Io);
  }

  // Hands over all buffered body at once and resumes a paused transfer only after the buffer is
  // emptied, so curl delivers the held bytes into an empty buffer. An error is reported only after
  // every received byte has been handed out; a clean end gives nullopt.
  Result<std::optional<std::string>> read_chunk() {
    // A stop request wins even over buffered body.
    if (m_stop.stop_requested())
      return fail(std::string(kCancelled), ErrorKind::Cancelled);
    if (m_pending.empty() && !m_finished)
      TRY(pump([this] { return !m_pending.empty(); }));
    if (!m_pending.empty()) {
      std::string chunk = std::exchange(m_pending, {});
      if (m_paused) {
        m_paused = false;
        curl_easy_pause(m_easy, CURLPAUSE_CONT);
      }
      return chunk;
    }
    if (m_result != CURLE_OK)
      return fail(error_text(), error_kind());
    return std::nullopt;
  }

  int status() const { return m_status; }
  const std::vector<Header>& headers() const { return m_headers; }

 private:
  struct Waker {
    CURLM* multi;
    // Runs on the thread that requests the stop; curl_multi_wakeup may be called from another
    // thread and makes a waiting curl_multi_poll return.
    void operator()() const { curl_multi_wakeup(multi); }
  };

  template <typename T>
  void set(CURLoption option, T value) {
    // A failure here means the libcurl in use lacks an option this code relies on, so it is fatal.
    if (curl_easy_setopt(m_easy, option, value) != CURLE_OK)
      fatal("http client: a curl option is missing");
  }

  void append_header(const std::string& line) {
    curl_slist* list = curl_slist_append(m_header_list, line.c_str());
    if (!list)
      fatal("http client: out of memory");
    m_header_list = list;
  }

  template <typename Done>
  Result<void> pump(Done done) {
    while (!done() && !m_finished) {
      if (m_stop.stop_requested())
        return fail(std::string(kCancelled), ErrorKind::Cancelled);
      int running = 0;
      CURLMcode code = curl_multi_perform(m_multi, &running);
      if (code != CURLM_OK)
        return fail(curl_multi_strerror(code), ErrorKind::Io);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(m_multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == m_easy) {
          m_finished = true;
          m_result = message->data.result;
        }
      }
      if (done() || m_finished)
        break;
      code = curl_multi_poll(m_multi, nullptr, 0, kPollMs, nullptr);
      if (code != CURLM_OK)
        return fail(curl_multi_strerror(code), ErrorKind::Io);
    }
    return {};
  }

  // Only a curl timeout maps to TimedOut, and a malformed URL or unsupported protocol to
  // InvalidInput; every other failure, DNS and TLS included, is Io.
  ErrorKind error_kind() const {
    switch (m_result) {
      case CURLE_OPERATION_TIMEDOUT:
        return ErrorKind::TimedOut;
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
        return ErrorKind::InvalidInput;
      default:
        return ErrorKind::Io;
    }
  }

  // Prefers curl's detailed message and falls back to the generic text for the result code.
  std::string error_text() const {
    if (m_error[0] != '\0')
      return m_error;
    return curl_easy_strerror(m_result);
  }

  // Each status line starts a new head and clears the headers, so after "100 Continue" only the
  // final answer's headers remain. A blank line ends the head only for status 200 or above, or
  // when no status was parsed. Lines starting with a space or tab are folded into the previous
  // value with one space, and lines without a colon are dropped.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    size_t length = size * count;
    if (self->m_head_done)
      return length;  // trailers
    std::string_view line = trim_line_end(std::string_view(data, length));
    if (line.starts_with("HTTP/")) {
      // A new head: an interim 1xx answer's headers are forgotten.
      self->m_headers.clear();
      self->m_status = 0;
      size_t space = line.find(' ');
      // Three characters after the first space are needed: "HTTP/1.1 204 No Content" has its space
      // at 8, digits 2, 0, 4, and gives 204. A non-digit leaves the status at 0.
      if (space != std::string_view::npos && line.size() >= space + 4) {
        int status = 0;
        for (size_t i = space + 1; i < space + 4; ++i) {
          char c = line[i];
          if (c < '0' || c > '9')
            return length;
          status = status * 10 + (c - '0');
        }
        self->m_status = status;
      }
      return length;
    }
    if (line.empty()) {
      if (self->m_status >= 200 || self->m_status == 0)
        self->m_head_done = true;
      return length;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !self->m_headers.empty()) {
      self->m_headers.back().value += " ";
      self->m_headers.back().value += trim_spaces(line);
      return length;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return length;
    self->m_headers.push_back(Header{std::string(line.substr(0, colon)),
                                     std::string(trim_spaces(line.substr(colon + 1)))});
    return length;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    size_t length = size * count;
    // Checked before appending, so the buffer can pass kMaxPendingBody by one callback's worth
    // before the next call pauses.
    if (self->m_pending.size() >= kMaxPendingBody) {
      // Curl keeps these bytes and hands them over again after the pause.
      self->m_paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Body bytes also end the head, in case its blank line never came.
    self->m_head_done = true;
    self->m_pending.append(data, length);
    return length;
  }

  std::shared_ptr<ConnectionPool> m_pool;
  std::stop_token m_stop;
  std::optional<std::stop_callback<Waker>> m_waker;
  CURL* m_easy = nullptr;
  CURLM* m_multi = nullptr;
  curl_slist* m_header_list = nullptr;
  CURLU* m_url = nullptr;      // the caller's parsed address, copied
  std::unique_ptr<Pin> m_pin;  // outlives the easy handle, which calls into it
  bool m_added = false;
  // Cleared in start and filled by curl only when a transfer fails.
  char m_error[CURL_ERROR_SIZE];

  int m_status = 0;
  std::vector<Header> m_headers;
  bool m_head_done = false;
  std::string m_pending;
  bool m_paused = false;
  bool m_finished = false;
  CURLcode m_result = CURLE_OK;
};

// Defined here, where Transfer is a complete type, so the unique_ptr holding it can be moved and
// destroyed.
Response::Response(std::unique_ptr<Transfer> transfer) : m_transfer(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const {
  return m_transfer->status();
}

const std::vector<Header>& Response::headers() const {
  return m_transfer->headers();
}

// Case-insensitive; the first match wins, and the pointer refers into this Response's header list.
const std::string* Response::header(std::string_view name) const {
  for (const Header& header : m_transfer->headers())
    if (ascii_iequal(header.name, name))
      return &header.value;
  return nullptr;
}

Result<std::optional<std::string>> Response::read_chunk() {
  return m_transfer->read_chunk();
}

// Reads until the body ends or limit bytes are kept; the rest of the last chunk is dropped and
// nothing more is read. With limit 10 and two 6-byte chunks, it keeps 6, then 4 of the next, and
// stops; a limit of 0 reads nothing.
Result<std::string> Response::read_body(size_t limit) {
  std::string body;
  while (body.size() < limit) {
    std::optional<std::string> chunk = TRY(m_transfer->read_chunk());
    if (!chunk)
      break;
    body.append(*chunk, 0, std::min(chunk->size(), limit - body.size()));
  }
  return body;
}

Client::Client(ClientOptions options) : m_options(options) {
  // libcurl is set up before the pool makes its share handle.
  global_init();
  m_pool = std::make_shared<ConnectionPool>();
}

Client::~Client() = default;

// A failure in start or while waiting for the head destroys the transfer and its handles; on
// success the Response owns it and reads the body through it later.
Result<Response> Client::send(const Request& request, std::stop_token stop) const {
  auto transfer = std::make_unique<Transfer>(m_pool, std::move(stop));
  TRY(transfer->start(request, m_options));
  TRY(transfer->wait_for_head());
  return Response(std::move(transfer));
}

namespace {

struct Reason {
  int status;
  std::string_view phrase;
};

// In ascending order of status.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

// lower_bound finds the first entry not below status. For example, 306 lands on 307, fails the
// equality check, and gives the unknown text.
std::string_view reason_phrase(int status) {
  const Reason* end = std::end(kReasons);
  const Reason* found = std::lower_bound(std::begin(kReasons), end, status,
                                         [](const Reason& r, int s) { return r.status < s; });
  if (found == end || found->status != status)
    return "<unknown status code>";
  return found->phrase;
}

// For example, 404 gives "404 Not Found", and 299 gives "299 <unknown status code>".
std::string status_text(int status) {
  std::string text = std::to_string(status);
  text += ' ';
  text += reason_phrase(status);
  return text;
}

}  // namespace brenvik::http
