#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace brenvik {

// Appends what the descriptor yields until its end, or until `out` holds more than `stop_after`
// bytes. 0, or the errno of the read that failed.
inline int read_to_end(int fd, std::string& out,
                       size_t stop_after = std::numeric_limits<size_t>::max()) {
  char buffer[1 << 16];
  while (out.size() <= stop_after) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return errno;
    if (n == 0)
      break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return 0;
}

// Writes every byte, going on after short writes. 0, or the errno of the write that failed.
inline int write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return errno;
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace brenvik
