#pragma once

// The two framings of the phone channel, apart from any socket.
//
// Transport message: a 2-byte big-endian length, then that many bytes of body (a Noise handshake
// message, or after the handshake one ciphertext with its 16-byte tag).
// Application message, inside the decrypted stream of each direction: a 4-byte big-endian length
// N (at most 8,388,608), then N bytes of JSON. Its boundaries are independent of the transport
// messages': one may span several, and one transport message may end one and start the next.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "daemon/noise.h"

namespace brenvik {

inline constexpr size_t kMaxFrameSize = 8'388'608;
// Plaintext per transport message, so that every ciphertext (at most 60,016 bytes) fits the
// 2-byte length.
inline constexpr size_t kFrameChunk = 60'000;

// One transport message as it goes on the wire: its length, then its body.
using TransportSink = std::function<Result<void>(std::span<const uint8_t> wire)>;

// Encrypts one application message in chunks of 60,000 plaintext bytes and hands each transport
// message (length and ciphertext) to the sink in order. A JSON text over 8,388,608 bytes fails
// with "message too large" before anything is handed on.
Result<void> seal_frame(NoiseCipher& send, std::string_view json, const TransportSink& sink);

// The receiving side's plaintext queue: decrypted bytes not yet taken as an application message.
class FrameAssembler {
 public:
  // The next whole application message, or nothing while its bytes have not all arrived. A length
  // above 8,388,608 fails with "message too large" as soon as its 4 bytes are here.
  Result<std::optional<std::string>> take();

  // Decrypts one transport body and appends its plaintext; a body shorter than the tag or one
  // that does not authenticate fails, and nothing is appended.
  Result<void> add(NoiseCipher& receive, std::span<const uint8_t> body);

  size_t buffered() const { return m_bytes.size() - m_start; }

 private:
  std::string m_bytes;
  size_t m_start = 0;  // bytes before this were taken already
};

}  // namespace brenvik
