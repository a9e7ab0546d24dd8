#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"

namespace brenvik {

// Fills the buffer from the kernel's cryptographically secure source (getrandom, which waits
// for the pool to be ready; the random device where the call does not exist). Interrupted calls
// and short reads are continued.
Result<void> fill_random(std::span<uint8_t> out);

}  // namespace brenvik
