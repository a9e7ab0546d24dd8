/*
 * Writes a fatal message to stderr, flushes it, then aborts the process.
 */
#include "base/result.h"

#include <cstdio>
#include <cstdlib>

namespace brenvik {

void fatal(std::string_view message) {
  std::fprintf(stderr, "brenvik: fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace brenvik
