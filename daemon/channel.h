#pragma once

// One phone channel over a TCP socket: the responder's side of the Noise handshake, then an open
// PhoneConnection whose socket reader thread hands transport bodies to the connection's thread
// through a queue of 64.
//
//   auto conn = TRY(perform_noise_handshake(std::move(socket), server_private, deadline));
//   for (;;) {
//     auto wake = conn->arm_wake();          // requested when a body arrives or the reader ends
//     ... wait for a notice with wake.get_token() ...
//     while (auto message = TRY(conn->poll_frame())) handle(*message);
//   }
//
// Only the connection's thread encrypts, decrypts and writes; only the reader thread reads the
// socket. A body moves from the queue into the plaintext queue without any wait in between, so a
// connection thread that stops waiting for a message loses nothing.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "daemon/frames.h"
#include "daemon/noise.h"

namespace brenvik {

inline constexpr std::string_view kPhonePrologue = "brenvik.remote.v1";
inline constexpr size_t kIncomingBodies = 64;
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

using Deadline = std::chrono::steady_clock::time_point;

// Keepalive (so that a vanished phone is noticed) and a send time-out (so that a phone that stops
// reading ends its connection instead of holding a thread in a write).
void set_phone_socket_options(int fd, std::chrono::milliseconds send_timeout);

// Writes one transport message: the 2-byte big-endian length, then the body (at most 65,535).
Result<void> write_noise_message(int fd, std::span<const uint8_t> body);

// The body of the next transport message: exactly 2 bytes of length, then exactly that many
// bytes; fails when the deadline passes first, on a stop, on a read error or at the end of the
// stream.
Result<std::vector<uint8_t>> read_noise_message(int fd, Deadline deadline,
                                                std::stop_token stop = {});

class PhoneConnection {
 public:
  // Takes the socket and the transport states and starts the socket reader.
  PhoneConnection(UniqueFd socket, NoiseTransport transport, NoiseKey peer_static);
  // Shuts the socket down, which ends the reader, and joins it.
  ~PhoneConnection();
  PhoneConnection(const PhoneConnection&) = delete;
  PhoneConnection& operator=(const PhoneConnection&) = delete;

  // The phone's Noise static public key from the handshake.
  const NoiseKey& peer_static() const { return m_peer; }
  int fd() const { return m_socket.get(); }

  // The next application message, waiting for its bodies. Fails with "message too large",
  // "the connection closed" (the reader ended and every queued body was used) or a decryption
  // error.
  Result<std::string> read_frames();

  // The next application message if the bodies already queued complete one; nothing otherwise.
  // Fails as read_frames does.
  Result<std::optional<std::string>> poll_frame();

  // A stop source that the reader requests as soon as a body is queued or the reader ends;
  // already requested when that has happened. Lets another wait be cut short by the phone.
  std::stop_source arm_wake();

  // Sends one application message in chunks of 60,000 bytes: "message too large" for a text
  // over 8,388,608 bytes (nothing sent), or the socket's error.
  Result<void> write_frame(std::string_view json);

 private:
  void socket_reader();
  Result<std::optional<std::string>> next_frame(bool wait);

  UniqueFd m_socket;
  NoiseTransport m_transport;
  NoiseKey m_peer;
  FrameAssembler m_assembler;

  Mutex m_mutex;
  std::condition_variable_any m_changed;
  std::deque<std::vector<uint8_t>> m_bodies GUARDED_BY(m_mutex);
  bool m_reader_done GUARDED_BY(m_mutex) = false;
  bool m_dropped GUARDED_BY(m_mutex) = false;
  std::optional<std::stop_source> m_wake GUARDED_BY(m_mutex);

  std::thread m_reader;  // last: started once everything above exists
};

// The responder's handshake under the prologue "brenvik.remote.v1": reads message 1, answers
// with message 2 (empty payload), reads message 3 and opens the connection. Payloads from the
// phone are ignored. Any failure (socket, deadline, malformed or undecryptable message, another
// prologue or server key, a stop) ends it with nothing more sent. `ephemeral` is a test seam.
Result<std::unique_ptr<PhoneConnection>> perform_noise_handshake(
    UniqueFd socket, std::span<const uint8_t> static_private, Deadline deadline,
    std::span<const uint8_t> ephemeral = {}, std::stop_token stop = {});

}  // namespace brenvik
