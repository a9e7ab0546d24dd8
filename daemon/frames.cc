/*
 * Seals a message by prefixing a 4-byte big-endian length, cutting prefix plus text into chunks of
 * kFrameChunk, and encrypting each chunk as one 2-byte-length wire message handed to a sink.
 * FrameAssembler reverses this: add decrypts one body onto the end of m_bytes, and take returns a
 * message once its length and every byte of it are present, moving m_start past it.
 */
#include "daemon/frames.h"

#include <array>
#include <cstring>

namespace brenvik {

Result<void> seal_frame(NoiseCipher& send, std::string_view json, const TransportSink& sink) {
  if (json.size() > kMaxFrameSize)
    return fail("message too large", ErrorKind::InvalidInput);
  // The 4-byte length and the text form one plaintext; the first chunk carries the length.
  const uint8_t prefix[4] = {
      static_cast<uint8_t>(json.size() >> 24), static_cast<uint8_t>(json.size() >> 16),
      static_cast<uint8_t>(json.size() >> 8), static_cast<uint8_t>(json.size())};
  auto text = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size());
  const size_t total = sizeof prefix + json.size();
  std::array<uint8_t, kFrameChunk> plain;
  std::array<uint8_t, 2 + kFrameChunk + kNoiseTagSize> wire;
  // For example, 120,000 bytes of text make 120,004 in total. The chunks start at 0 (the prefix
  // and 59,996 bytes of text), at 60,000 and at 120,000 (4 bytes).
  for (size_t at = 0; at < total; at += kFrameChunk) {
    size_t length = std::min(kFrameChunk, total - at);
    std::span<const uint8_t> chunk;
    if (at == 0) {
      // Only the first chunk is copied: it joins the prefix to the start of the text.
      std::memcpy(plain.data(), prefix, sizeof prefix);
      if (length > sizeof prefix)
        std::memcpy(plain.data() + sizeof prefix, text.data(), length - sizeof prefix);
      chunk = std::span<const uint8_t>(plain.data(), length);
    } else {
      chunk = text.subspan(at - sizeof prefix, length);
    }
    size_t sealed = TRY(send.encrypt({}, chunk, wire.data() + 2));
    // The sealed size is the chunk plus its tag and must fit these two bytes.
    wire[0] = static_cast<uint8_t>(sealed >> 8);
    wire[1] = static_cast<uint8_t>(sealed);
    TRY(sink(std::span<const uint8_t>(wire.data(), 2 + sealed)));
  }
  return {};
}

Result<std::optional<std::string>> FrameAssembler::take() {
  size_t available = m_bytes.size() - m_start;
  if (available < 4)
    return std::optional<std::string>();
  auto at = reinterpret_cast<const uint8_t*>(m_bytes.data() + m_start);
  // For example, 00 01 D4 C0 gives 120,000.
  size_t length = (size_t(at[0]) << 24) | (size_t(at[1]) << 16) | (size_t(at[2]) << 8) | at[3];
  // The length is checked before waiting for its bytes, so an oversized claim fails at once.
  if (length > kMaxFrameSize)
    return fail("message too large", ErrorKind::InvalidInput);
  if (available < 4 + length)
    return std::optional<std::string>();
  std::string message = m_bytes.substr(m_start + 4, length);
  m_start += 4 + length;
  // Once everything is taken, the string is emptied instead of kept with a large offset.
  if (m_start == m_bytes.size()) {
    m_bytes.clear();
    m_start = 0;
  }
  return std::optional<std::string>(std::move(message));
}

Result<void> FrameAssembler::add(NoiseCipher& receive, std::span<const uint8_t> body) {
  if (body.size() < kNoiseTagSize)
    return fail("the message is shorter than its tag", ErrorKind::InvalidInput);
  // Taken bytes are dropped before the queue grows, so it never holds much more than one
  // message and one body.
  if (m_start > 0 && m_start >= m_bytes.size() / 2) {
    // For example, with 900 of 1,000 bytes taken, the 900 are erased and the 100 left move to the
    // front.
    m_bytes.erase(0, m_start);
    m_start = 0;
  }
  size_t before = m_bytes.size();
  // Grown to the largest possible plaintext so decrypt writes straight into the string, then
  // trimmed to what it wrote. A failure restores the old size.
  m_bytes.resize(before + body.size() - kNoiseTagSize);
  auto written = receive.decrypt({}, body, reinterpret_cast<uint8_t*>(m_bytes.data() + before));
  if (!written) {
    m_bytes.resize(before);
    return tl::unexpected(written.error());
  }
  m_bytes.resize(before + *written);
  return {};
}

}  // namespace brenvik
