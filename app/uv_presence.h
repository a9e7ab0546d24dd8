#pragma once

// Whether `uv` can be started, as last looked up. The graph tool's status asks on every call, and
// the tool is missing on most computers, so an answer is kept for a while instead of starting a
// process each time. One lookup runs at a time, and no lock is held while it runs.
//
//   UvPresence uv(is_uv_available);
//   bool answers = uv.recent();  // a status: the kept answer while it is young enough
//   bool fresh = uv.fresh();     // an install about to start: looked up now

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/mutex.h"

namespace brenvik::app {

// True when `uv --version` starts and exits 0 within about ten seconds.
bool is_uv_available();

class UvPresence {
 public:
  using Probe = std::function<bool()>;
  static constexpr std::chrono::steady_clock::duration kMaxAge = std::chrono::minutes(1);

  // `probe` looks `uv` up (a blocking call, bounded by its own time limit); it is called with no
  // lock held, by one caller at a time.
  explicit UvPresence(Probe probe = is_uv_available,
                      std::chrono::steady_clock::duration max_age = kMaxAge);
  UvPresence(const UvPresence&) = delete;
  UvPresence& operator=(const UvPresence&) = delete;

  // The kept answer while it is younger than the maximum age. Else the caller looks `uv` up
  // itself; while another caller does, the kept answer serves, stale or not, and only before any
  // answer exists does the caller wait for the running lookup (there is nothing else to say).
  bool recent() EXCLUDES(m_mutex);

  // A new answer: the caller looks `uv` up itself or, while a lookup runs, waits for that one
  // rather than start a second.
  bool fresh() EXCLUDES(m_mutex);

  // How many lookups have ended.
  uint64_t lookups() EXCLUDES(m_mutex);

 private:
  // Runs the probe with the lock released; the caller has set m_probing.
  bool look_up() REQUIRES(m_mutex);
  // Waits until the lookup that runs now has ended; false when it has not within a bound well
  // past the probe's own limit.
  bool wait_for_running() REQUIRES(m_mutex);

  const Probe m_probe;
  const std::chrono::steady_clock::duration m_max_age;

  Mutex m_mutex;
  std::condition_variable_any m_ended;
  std::optional<bool> m_answer GUARDED_BY(m_mutex);
  std::chrono::steady_clock::time_point m_answered_at GUARDED_BY(m_mutex);
  bool m_probing GUARDED_BY(m_mutex) = false;
  uint64_t m_lookups GUARDED_BY(m_mutex) = 0;  // ended
};

}  // namespace brenvik::app
