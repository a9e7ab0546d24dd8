#pragma once

#include <cstddef>

namespace brenvik {

// Bounds on what one streamed answer may make a provider hold. The services number content
// blocks and tool calls 0, 1, 2, ...; an index far past the list so far, or an answer far larger
// than any model writes, is a faulty or hostile server and fails the call.
inline constexpr size_t kMaxAnswerEntries = 4096;  // content blocks or tool calls
inline constexpr size_t kMaxIndexGap = 64;         // how far past the end an index may reach
inline constexpr size_t kMaxAnswerBytes = size_t{64} << 20;  // text, thinking and arguments

}  // namespace brenvik
