/*
 * Fills a buffer with kernel randomness: getrandom is looped until the span is full, retrying on
 * EINTR. Only when the call does not exist (ENOSYS) does the unfilled tail come from reading
 * /dev/urandom, under the same retry rule.
 */
#include "base/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brenvik {
namespace {

Result<void> fill_from_device(std::span<uint8_t> out) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fail(std::string("cannot open /dev/urandom: ") + std::strerror(errno));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    // A read of zero bytes counts as a failure with EIO, so the loop cannot spin forever on a
    // device that returns nothing.
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(std::string("cannot read /dev/urandom: ") + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return {};
}

}  // namespace

Result<void> fill_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      if (errno == ENOSYS)
        return fill_from_device(out.subspan(done));
      return fail(std::string("getrandom failed: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace brenvik
