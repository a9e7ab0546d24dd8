/*
 * Makes random prefixed identifiers and reads the wall clock in whole milliseconds.
 */
#include "base/id.h"

#include <time.h>

#include <array>

#include "base/hex.h"
#include "base/random.h"
#include "base/result.h"

namespace brenvik {

std::string new_id(std::string_view prefix) {
  std::array<uint8_t, 8> bytes{};
  if (auto filled = fill_random(bytes); !filled)
    fatal("os randomness: " + filled.error().message());
  std::string id(prefix);
  id += '_';
  id += to_hex(bytes);
  return id;
}

int64_t ms_from_timespec(int64_t seconds, int64_t nanoseconds) {
  if (seconds < 0)
    return 0;
  // Example: 1 s and 500000000 ns give 1500; the nanoseconds are truncated to whole milliseconds.
  return seconds * 1000 + nanoseconds / 1000000;
}

int64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ms_from_timespec(ts.tv_sec, ts.tv_nsec);
}

}  // namespace brenvik
