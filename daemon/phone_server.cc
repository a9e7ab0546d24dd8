#include "daemon/phone_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "base/hex.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "daemon/channel.h"
#include "daemon/remote_methods.h"
#include "daemon/session_server.h"
#include "store/devices.h"

namespace brenvik::daemon {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Descriptors that phone connections leave free for the rest of the program (the store's files,
// a sandboxed program's pipes).
constexpr rlim_t kSpareDescriptors = 16;

// True when a connection on this descriptor would leave too few descriptors free. The kernel
// hands out the lowest free number, so every number below it is in use.
bool too_few_descriptors_left(int fd) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return false;
  return rlim_t(fd) + kSpareDescriptors >= limit.rlim_cur;
}

// Failures of accept that say nothing about the listener: the loop waits a moment and goes on.
bool transient_accept_error(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
    case EAGAIN:
    // Linux hands on network errors of the connection being accepted.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

// One connection's place under the caps; gives back what it holds when it ends.
class PhoneAcceptLoop::Slot {
 public:
  Slot(PhoneAcceptLoop& loop, in_addr_t peer) : m_loop(loop), m_peer(peer) {}
  ~Slot() {
    MutexLock lock(m_loop.m_mutex);
    leave_stage();
    --m_loop.m_live;
  }

  void handshake_over() { move_to(Stage::Open); }
  // False when the unpaired connections are at their cap: this one is then closed.
  bool enter_unpaired() {
    MutexLock lock(m_loop.m_mutex);
    if (m_loop.m_unpaired >= m_loop.m_limits.unpaired)
      return false;
    leave_stage();
    m_stage = Stage::Unpaired;
    ++m_loop.m_unpaired;
    return true;
  }
  void paired() { move_to(Stage::Open); }

 private:
  void move_to(Stage stage) {
    MutexLock lock(m_loop.m_mutex);
    leave_stage();
    m_stage = stage;
  }
  void leave_stage() REQUIRES(m_loop.m_mutex) {
    if (m_stage == Stage::Handshake) {
      --m_loop.m_handshakes;
      auto it = m_loop.m_handshakes_by_peer.find(m_peer);
      if (it != m_loop.m_handshakes_by_peer.end() && --it->second == 0)
        m_loop.m_handshakes_by_peer.erase(it);
    } else if (m_stage == Stage::Unpaired) {
      --m_loop.m_unpaired;
    }
    m_stage = Stage::Open;  // holds nothing more
  }

  PhoneAcceptLoop& m_loop;
  const in_addr_t m_peer;
  Stage m_stage = Stage::Handshake;
};

namespace {

struct Served {
  SessionServer& server;
  PhoneConnection& conn;
  const std::string peer_key;
  std::optional<Device> device;
};

// One request and its reply; false when the connection must end.
bool serve_message(Served& s, const std::string& text) {
  auto request = parse_remote_request(text);
  if (!request)
    return false;  // not JSON: closed without a reply
  JsonValue& id = request->id;
  // {"id":…,"result":…}: what is left of one message for the result.
  size_t envelope = to_json_text(id).size() + 17;
  size_t budget = envelope < kMaxFrameSize ? kMaxFrameSize - envelope : 0;
  auto result = handle_remote_request(s.server, s.device, s.peer_key, request->method,
                                      request->params, budget);
  JsonValue reply = JsonValue::object();
  reply["id"] = std::move(id);
  if (result)
    reply["result"] = std::move(*result);
  else
    reply["error"] = result.error().message();
  if (!s.conn.write_frame(to_json_text(reply)))
    return false;
  auto gone = find_connection_device(s.server.store(), s.device, s.peer_key);
  return gone && !*gone;
}

// One notice; false when the connection must end.
bool serve_notice(Served& s, const std::string& notice) {
  if (!s.device)
    return true;  // unpaired connections get no notices
  auto gone = find_connection_device(s.server.store(), s.device, s.peer_key);
  if (!gone || *gone)
    return false;
  return s.conn.write_frame(notice).has_value();
}

}  // namespace

void PhoneAcceptLoop::serve(UniqueFd socket, in_addr_t peer) {
  Slot slot(*this, peer);
  std::stop_token stop = m_stop.get_token();
  set_phone_socket_options(socket.get(), m_limits.send_timeout);
  auto opened = perform_noise_handshake(std::move(socket), m_server.noise_keys()->private_key,
                                        Clock::now() + m_limits.handshake_time, {}, stop);
  slot.handshake_over();
  if (!opened)
    return;
  PhoneConnection& conn = **opened;
  auto found = find_device_by_noise_key(m_server.store(), to_hex(conn.peer_static()));
  if (!found)
    return;
  Served s{m_server, conn, to_hex(conn.peer_static()), std::move(*found)};
  const auto unpaired_until = Clock::now() + m_limits.unpaired_time;
  if (!s.device && !slot.enter_unpaired())
    return;
  auto notices = m_server.subscribe();
  while (!stop.stop_requested()) {
    auto message = conn.poll_frame();
    if (!message)
      return;  // too large, undecryptable, or closed
    if (*message) {
      bool was_paired = s.device.has_value();
      if (!serve_message(s, **message))
        return;
      if (!was_paired && s.device)
        slot.paired();
      continue;
    }
    auto timeout = std::chrono::milliseconds(std::chrono::hours(1));
    if (!s.device) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(unpaired_until - Clock::now());
      if (left.count() <= 0)
        return;  // never paired in time
      timeout = left;
    }
    std::stop_source wake = conn.arm_wake();
    std::stop_callback on_stop(stop, [&] { wake.request_stop(); });
    auto item = notices.recv(wake.get_token(), timeout);
    if (item.status == BroadcastStatus::Closed)
      return;
    if (item.status == BroadcastStatus::Value && !serve_notice(s, *item.value))
      return;
    // Lost: the oldest notice still kept comes next. TimedOut: a message or the stop woke us.
  }
}

Result<UniqueFd> bind_phone_listener(uint16_t port, const char* address) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid())
    return fail(std::string("cannot make a socket: ") + std::strerror(errno), ErrorKind::Io);
  int on = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  if (::inet_pton(AF_INET, address, &at.sin_addr) != 1)
    return fail("not an IPv4 address: " + std::string(address), ErrorKind::InvalidInput);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0)
    return fail(std::strerror(errno), ErrorKind::Io);
  return fd;
}

uint16_t listening_port(int fd) {
  sockaddr_in at{};
  socklen_t length = sizeof at;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0)
    return 0;
  return ntohs(at.sin_port);
}

PhoneAcceptLoop::PhoneAcceptLoop(UniqueFd listener, UniqueFd wake, SessionServer& server,
                                 std::function<void()> on_end, PhoneLimits limits)
    : m_server(server),
      m_limits(limits),
      m_on_end(std::move(on_end)),
      m_listener(std::move(listener)),
      m_wake(std::move(wake)) {
  m_port = listening_port(m_listener.get());
  // The loop polls before each accept, so a blocking listener never holds it.
  m_thread = std::thread([this] { accept_loop(); });
}

PhoneAcceptLoop::~PhoneAcceptLoop() {
  m_stop.request_stop();
  uint64_t one = 1;
  (void)!::write(m_wake.get(), &one, sizeof one);
  if (m_thread.joinable())
    m_thread.join();
  m_connections.close();
}

size_t PhoneAcceptLoop::connection_count() const {
  MutexLock lock(m_mutex);
  return m_live;
}

bool PhoneAcceptLoop::pause(std::chrono::milliseconds time) {
  pollfd p{m_wake.get(), POLLIN, 0};
  (void)::poll(&p, 1, static_cast<int>(time.count()));
  return m_stop.stop_requested();
}

void PhoneAcceptLoop::accept_loop() {
  for (;;) {
    // A stop is no end of the listener: it returns without reporting one.
    if (m_stop.stop_requested())
      return;
    m_connections.reap();
    pollfd fds[2] = {{m_listener.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, 1000);
    if (m_stop.stop_requested())
      return;
    if (ready < 0) {
      if (errno != EINTR && pause(kAcceptPause))
        return;
      continue;
    }
    if (ready == 0)
      continue;
    if (fds[0].revents & POLLNVAL)
      break;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(m_listener.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
        continue;
      if (!transient_accept_error(error))
        break;
      if (pause(kAcceptPause))
        return;
      continue;
    }
    UniqueFd socket(fd);
    if (too_few_descriptors_left(fd))
      continue;  // closed at once
    // accept4 does not pass on the listener's non-blocking flag; the connection blocks.
    in_addr_t from = peer.sin_addr.s_addr;
    MutexLock lock(m_mutex);
    size_t& by_peer = m_handshakes_by_peer[from];
    if (m_live >= m_limits.connections || m_handshakes >= m_limits.handshakes ||
        by_peer >= m_limits.handshakes_per_peer) {
      if (by_peer == 0)
        m_handshakes_by_peer.erase(from);
      continue;  // over a cap: closed at once
    }
    ++m_live;
    ++m_handshakes;
    ++by_peer;
    try {
      auto shared = std::make_shared<UniqueFd>(std::move(socket));
      m_connections.start(
          [this, shared, from](std::stop_token) { serve(std::move(*shared), from); });
    } catch (const std::system_error&) {
      // No thread to be had: this connection is closed, the loop goes on.
      --m_live;
      --m_handshakes;
      if (--m_handshakes_by_peer[from] == 0)
        m_handshakes_by_peer.erase(from);
    }
  }
  // The listener no longer works: the loop ends for good.
  m_listener.reset();
  m_ended = true;
  if (m_on_end)
    m_on_end();
}

Result<std::unique_ptr<PhoneAcceptLoop>> accept_phones(UniqueFd listener, SessionServer& server,
                                                       std::function<void()> on_end,
                                                       PhoneLimits limits) {
  if (!server.noise_keys())
    return tl::unexpected(server.noise_keys().error());
  // Out of descriptors, say: the phones wait, the rest of the program goes on.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid())
    return fail("cannot start the phone listener: " + std::generic_category().message(errno),
                ErrorKind::Io);
  return std::make_unique<PhoneAcceptLoop>(std::move(listener), std::move(wake), server,
                                           std::move(on_end), limits);
}

}  // namespace brenvik::daemon
