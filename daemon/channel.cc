/*
 * Frames Noise transport messages on a TCP socket with a 2-byte big-endian length, runs the
 * responder's side of a three-message handshake, and then hands the socket to a PhoneConnection.
 * The connection's reader thread reads whole bodies with blocking recv and queues up to
 * kIncomingBodies of them under m_mutex. The connection's own thread pops them in next_frame,
 * decrypts them into the FrameAssembler and returns complete messages. m_changed is signalled for
 * every change either side waits on: a queued body, a freed slot, the reader's end and the
 * destructor's drop.
 */
#include "daemon/channel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/fd_io.h"

namespace brenvik {

namespace {

Error socket_error(std::string_view what, int error) {
  return Error(std::string(what) + ": " + std::strerror(error), ErrorKind::Io);
}

// A stop is looked at between waits of at most this long.
constexpr int64_t kStopCheckMs = 200;

// Reads exactly out.size() bytes, waiting at most until the deadline or a stop.
Result<void> read_exact(int fd, std::span<uint8_t> out, Deadline deadline, std::stop_token stop) {
  size_t done = 0;
  while (done < out.size()) {
    if (stop.stop_requested())
      return fail("stopped", ErrorKind::Cancelled);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return fail("the handshake took too long", ErrorKind::TimedOut);
    // With a stoppable token the wait is capped at 200 ms, so a stop is seen within about that
    // long. For example, 3,500 ms left gives a 200 ms poll. Otherwise the whole remaining time is
    // used, up to 1,000,000 ms.
    int64_t wait = std::min<int64_t>(left.count(), stop.stop_possible() ? kStopCheckMs : 1'000'000);
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(wait));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      return tl::unexpected(socket_error("cannot wait for the phone", errno));
    // A poll time-out loops back so that the stop and the deadline are checked again.
    if (ready == 0)
      continue;
    ssize_t n = ::recv(fd, out.data() + done, out.size() - done, 0);
    // EAGAIN after a ready poll is treated as a spurious wake, and the loop polls again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (n < 0)
      return tl::unexpected(socket_error("cannot read from the phone", errno));
    // A zero return means the peer closed before all the bytes arrived.
    if (n == 0)
      return fail("the connection closed", ErrorKind::Io);
    done += static_cast<size_t>(n);
  }
  return {};
}

// Reads exactly out.size() bytes with no deadline; false at the end of the stream or on an error.
bool read_all(int fd, uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    // There is no poll here, so recv blocks until data arrives. In the reader thread, the
    // destructor's shutdown is what makes it return.
    ssize_t n = ::recv(fd, out + done, size - done, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

Result<void> send_all(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of SIGPIPE. A send
    // that exceeds SO_SNDTIMEO fails with EAGAIN, which is not retried, so the write fails.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return tl::unexpected(socket_error("cannot write to the phone", errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

void set_phone_socket_options(int fd, std::chrono::milliseconds send_timeout) {
  // A silent peer is probed after 30 s idle, then every 10 s, and dropped after 3 unanswered
  // probes: about 60 s in all.
  int on = 1, idle = 30, interval = 10, count = 3;
  // Failures leave the defaults in place: the channel still works, only less guarded.
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  timeval tv{};
  // For example, 2,500 ms gives tv_sec 2 and tv_usec 500,000.
  tv.tv_sec = static_cast<time_t>(send_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((send_timeout.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Result<void> write_noise_message(int fd, std::span<const uint8_t> body) {
  if (body.size() > kNoiseMaxMessage)
    return fail("message too large", ErrorKind::InvalidInput);
  std::vector<uint8_t> wire(2 + body.size());
  // For example, a 300-byte body gives 0x01 then 0x2C.
  wire[0] = static_cast<uint8_t>(body.size() >> 8);
  wire[1] = static_cast<uint8_t>(body.size());
  if (!body.empty())
    std::memcpy(wire.data() + 2, body.data(), body.size());
  return send_all(fd, wire);
}

Result<std::vector<uint8_t>> read_noise_message(int fd, Deadline deadline, std::stop_token stop) {
  uint8_t length[2];
  TRY(read_exact(fd, length, deadline, stop));
  // The length is 0 to 65,535. An empty body makes the second read return at once.
  std::vector<uint8_t> body((size_t(length[0]) << 8) | length[1]);
  TRY(read_exact(fd, body, deadline, stop));
  return body;
}

// ---- PhoneConnection ----

PhoneConnection::PhoneConnection(UniqueFd socket, NoiseTransport transport, NoiseKey peer_static)
    : m_socket(std::move(socket)), m_transport(std::move(transport)), m_peer(peer_static) {
  // Started in the body, once every member is built, because the thread uses this.
  m_reader = std::thread([this] { socket_reader(); });
}

PhoneConnection::~PhoneConnection() {
  {
    // m_dropped is set and announced before the shutdown, so a reader waiting for queue space
    // leaves instead of pushing a body.
    MutexLock lock(m_mutex);
    m_dropped = true;
  }
  m_changed.notify_all();
  // Wakes a reader blocked in recv; the descriptor itself closes after the join.
  ::shutdown(m_socket.get(), SHUT_RDWR);
  // The join comes before the members are destroyed, so the reader never touches a closed
  // descriptor or a destroyed queue.
  if (m_reader.joinable())
    m_reader.join();
}

void PhoneConnection::socket_reader() {
  for (;;) {
    uint8_t length[2];
    if (!read_all(m_socket.get(), length, sizeof length))
      break;
    std::vector<uint8_t> body((size_t(length[0]) << 8) | length[1]);
    if (!body.empty() && !read_all(m_socket.get(), body.data(), body.size()))
      break;
    MutexLock lock(m_mutex);
    // Backpressure: with 64 bodies queued the reader stops reading the socket until next_frame
    // pops one.
    m_changed.wait(m_mutex, [&]() REQUIRES(m_mutex) {
      return m_dropped || m_bodies.size() < kIncomingBodies;
    });
    // The destructor is waiting to join, so nothing needs m_reader_done here.
    if (m_dropped)
      return;
    m_bodies.push_back(std::move(body));
    // m_wake stays requested until arm_wake replaces it.
    if (m_wake)
      m_wake->request_stop();
    m_changed.notify_all();
  }
  // Reached at the end of the stream or on a read error. Queued bodies are still delivered before
  // next_frame reports the close.
  MutexLock lock(m_mutex);
  m_reader_done = true;
  if (m_wake)
    m_wake->request_stop();
  m_changed.notify_all();
}

std::stop_source PhoneConnection::arm_wake() {
  MutexLock lock(m_mutex);
  // The previous source is replaced. If a body is already queued or the reader has ended, the new
  // one starts requested, so a caller that arms after the event still wakes. The returned copy
  // shares the stop state.
  m_wake.emplace();
  if (!m_bodies.empty() || m_reader_done)
    m_wake->request_stop();
  return *m_wake;
}

Result<std::optional<std::string>> PhoneConnection::next_frame(bool wait) {
  for (;;) {
    // Plaintext already held is tried first, so a message completed by an earlier body needs
    // nothing from the queue.
    auto message = TRY(m_assembler.take());
    if (message)
      return message;
    std::vector<uint8_t> body;
    {
      MutexLock lock(m_mutex);
      if (wait)
        m_changed.wait(m_mutex,
                       [&]() REQUIRES(m_mutex) { return !m_bodies.empty() || m_reader_done; });
      // With wait, the queue can only be empty here when the reader has ended.
      if (m_bodies.empty()) {
        if (m_reader_done)
          return fail("the connection closed", ErrorKind::Io);
        return std::optional<std::string>();
      }
      body = std::move(m_bodies.front());
      m_bodies.pop_front();
    }
    // Notified after unlocking, to free the slot a reader blocked at its wait needs.
    m_changed.notify_all();
    // Decryption runs outside the lock, and only on this thread. The popped body is gone even if
    // it fails.
    TRY(m_assembler.add(m_transport.receive, body));
  }
}

Result<std::string> PhoneConnection::read_frames() {
  auto message = TRY(next_frame(true));
  // With wait, next_frame never returns an empty optional, so the dereference holds.
  return std::move(*message);
}

Result<std::optional<std::string>> PhoneConnection::poll_frame() {
  return next_frame(false);
}

Result<void> PhoneConnection::write_frame(std::string_view json) {
  // Each sealed chunk is sent as it is made. A failing send leaves the earlier chunks already
  // written.
  return seal_frame(m_transport.send, json,
                    [&](std::span<const uint8_t> wire) { return send_all(m_socket.get(), wire); });
}

// ---- handshake ----

Result<std::unique_ptr<PhoneConnection>> perform_noise_handshake(
    UniqueFd socket, std::span<const uint8_t> static_private, Deadline deadline,
    std::span<const uint8_t> ephemeral, std::stop_token stop) {
  auto prologue = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kPhonePrologue.data()),
                                           kPhonePrologue.size());
  auto handshake = TRY(NoiseHandshake::create({.role = NoiseRole::Responder,
                                               .prologue = prologue,
                                               .local_static_private = static_private,
                                               .ephemeral_private = ephemeral}));
  // Only the reads are bounded by the deadline and the stop.
  auto first = TRY(read_noise_message(socket.get(), deadline, stop));
  TRY(handshake.read_message(first));
  auto second = TRY(handshake.write_message({}));
  TRY(write_noise_message(socket.get(), second));
  auto third = TRY(read_noise_message(socket.get(), deadline, stop));
  TRY(handshake.read_message(third));
  auto peer = handshake.remote_static();
  if (!peer)
    return fail("peer sent no static key", ErrorKind::InvalidInput);
  // The socket moves into the connection, whose reader thread takes over all further reads.
  auto transport = TRY(handshake.split());
  return std::make_unique<PhoneConnection>(std::move(socket), std::move(transport), *peer);
}

}  // namespace brenvik
