#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace brenvik::providers {

// Bounds on what one streamed answer may make a provider hold. The services number content
// blocks and tool calls 0, 1, 2, ...; an index far past the list so far, or an answer far larger
// than any model writes, is a faulty or hostile server and fails the call.
inline constexpr size_t kMaxAnswerEntries = 4096;  // content blocks or tool calls
inline constexpr size_t kMaxIndexGap = 64;         // how far past the end an index may reach
inline constexpr size_t kMaxAnswerBytes = size_t{64} << 20;  // text, thinking and arguments

// The bytes one answer has made a provider keep so far.
class AnswerBytes {
 public:
  // Fails once the total passes kMaxAnswerBytes.
  Result<void> add(size_t bytes) {
    m_bytes += bytes;
    if (m_bytes > kMaxAnswerBytes)
      return fail(
          "the model's answer is larger than " + std::to_string(kMaxAnswerBytes >> 20) + " MiB",
          ErrorKind::InvalidInput);
    return {};
  }

 private:
  size_t m_bytes = 0;
};

}  // namespace brenvik::providers
