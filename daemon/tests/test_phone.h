#pragma once

// The phone's side of the channel for tests and benchmarks: the Noise initiator over a socket,
// with whole messages or hand-cut transport messages.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "daemon/channel.h"
#include "daemon/frames.h"
#include "daemon/noise.h"

namespace brenvik::testing {

inline std::span<const uint8_t> byte_span(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A TCP connection to 127.0.0.1 on the port, from the loopback address given (any 127.x.y.z).
inline Result<UniqueFd> connect_tcp(uint16_t port, const char* from = nullptr) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid())
    return fail("socket failed");
  if (from) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
      return fail("bind failed");
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return fail("connect failed");
  return fd;
}

class TestPhone {
 public:
  explicit TestPhone(UniqueFd fd, NoiseKeyPair keys = generate_noise_keypair().value())
      : m_fd(std::move(fd)), m_keys(keys) {}

  int fd() const { return m_fd.get(); }
  const NoiseKeyPair& keys() const { return m_keys; }
  void close() { m_fd.reset(); }

  // The three handshake messages against the computer's public key.
  Result<void> handshake(const NoiseKey& server_public, std::string_view prologue = kPhonePrologue,
                         std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    auto hs = TRY(NoiseHandshake::create({.role = NoiseRole::Initiator,
                                          .prologue = byte_span(prologue),
                                          .local_static_private = m_keys.private_key,
                                          .remote_static_public = server_public}));
    TRY(write_noise_message(fd(), TRY(hs.write_message({}))));
    auto second = TRY(read_noise_message(fd(), std::chrono::steady_clock::now() + wait));
    TRY(hs.read_message(second));
    TRY(write_noise_message(fd(), TRY(hs.write_message({}))));
    m_transport.emplace(TRY(hs.split()));
    return {};
  }

  // Only handshake message 1, as a phone that then waits would send it.
  Result<void> send_first_message(const NoiseKey& server_public, std::string_view prologue) {
    auto hs = TRY(NoiseHandshake::create({.role = NoiseRole::Initiator,
                                          .prologue = byte_span(prologue),
                                          .local_static_private = m_keys.private_key,
                                          .remote_static_public = server_public}));
    return write_noise_message(fd(), TRY(hs.write_message({})));
  }

  // One application message, cut as the computer cuts its own.
  Result<void> send(std::string_view json) {
    return seal_frame(m_transport->send, json,
                      [&](std::span<const uint8_t> wire) { return send_bytes(wire); });
  }

  // Plaintext bytes as one transport message of their own.
  Result<void> send_chunk(std::string_view plain) {
    std::vector<uint8_t> sealed(plain.size() + kNoiseTagSize);
    size_t n = TRY(m_transport->send.encrypt({}, byte_span(plain), sealed.data()));
    sealed.resize(n);
    return write_noise_message(fd(), sealed);
  }

  Result<void> send_bytes(std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0)
        return fail("send failed");
      done += static_cast<size_t>(n);
    }
    return {};
  }

  // The next application message from the computer.
  Result<std::string> receive(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto message = TRY(m_assembler.take());
      if (message)
        return std::move(*message);
      auto body = TRY(read_noise_message(fd(), deadline));
      TRY(m_assembler.add(m_transport->receive, body));
    }
  }

  // Sizes of the transport messages that arrive until the deadline or the end of the stream,
  // without decrypting them.
  std::vector<size_t> transport_sizes(std::chrono::milliseconds wait) {
    std::vector<size_t> sizes;
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (auto body = read_noise_message(fd(), deadline))
      sizes.push_back(body->size());
    return sizes;
  }

  // True when the computer closed the socket without sending a byte.
  bool closed_without_data(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    uint8_t byte;
    timeval tv{static_cast<time_t>(wait.count() / 1000),
               static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    ::setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(fd(), &byte, 1, 0);
    // Junk left unread on the computer's side turns its close into a reset.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  UniqueFd m_fd;
  NoiseKeyPair m_keys;
  std::optional<NoiseTransport> m_transport;
  FrameAssembler m_assembler;
};

}  // namespace brenvik::testing
