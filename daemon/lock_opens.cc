/*
 * Watches the lock file for opens through inotify and pairs the watch with an eventfd, so that one
 * poll can end on an open or on a stop request. The constructor sets up both or neither. wait
 * polls the two descriptors until the deadline, and drain reads the inotify queue to tell an open
 * from other events.
 */
#include "daemon/lock_opens.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "daemon/home_lock.h"

namespace brenvik::daemon {

LockOpens::LockOpens(const std::filesystem::path& data_home) {
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // If either descriptor or the watch cannot be made, both members stay empty: watching() is then
  // false and every wait only sleeps out its timeout.
  if (!inotify.valid() || !wake.valid())
    return;
  const std::filesystem::path file = data_home / kHomeLockFile;
  if (::inotify_add_watch(inotify.get(), file.c_str(), IN_OPEN | IN_DONT_FOLLOW) < 0)
    return;
  m_inotify = std::move(inotify);
  m_wake = std::move(wake);
}

bool LockOpens::drain() {
  bool opened = false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t got = ::read(m_inotify.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return opened;
    // Each record is a fixed header followed by len bytes of name; the loop stops once a whole
    // header no longer fits in what was read.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask & IN_OPEN)
        opened = true;
      // The file is gone (or the queue overflowed): opens are no longer seen.
      if (event->mask & (IN_IGNORED | IN_Q_OVERFLOW)) {
        m_inotify.reset();
        return true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

bool LockOpens::wait(std::chrono::milliseconds timeout, std::stop_token stop) {
  if (!watching()) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // The predicate is never true, so this returns at the timeout or as soon as stop is requested.
    never.wait_for(lock, stop, timeout, [] { return false; });
    return false;
  }
  std::stop_callback on_stop(stop, [this] {
    uint64_t one = 1;
    (void)!::write(m_wake.get(), &one, sizeof one);
  });
  pollfd fds[2] = {{m_inotify.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (stop.stop_requested())
      return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0)
      return false;
    int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR)
      return false;
    // A readable eventfd alone ends nothing here; the next pass sees stop_requested and returns
    // false. Events other than opens let the loop poll again for the time left.
    if (ready > 0 && (fds[0].revents & POLLIN) && drain())
      return true;
  }
}

}  // namespace brenvik::daemon
