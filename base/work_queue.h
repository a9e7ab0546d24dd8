#pragma once

// A fixed set of threads that run jobs from a bounded queue, in the order they were posted.
//
//   WorkQueue queue(4, 64);
//   if (!queue.post([&] { prepare(slice); }))
//     prepare(slice);  // full: the poster does the work itself
//
// A job must not throw, and must not wait for work that is posted after it (it could be queued
// behind it on every thread). The owner keeps what the jobs use alive until they have run.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace brenvik {

class WorkQueue {
 public:
  using Job = std::function<void()>;

  // Starts `threads` threads (at least one); at most `capacity` jobs wait to be run at a time.
  WorkQueue(unsigned threads, size_t capacity);
  // Runs every job already accepted, then joins the threads.
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues the job; false, with the job not kept, when `capacity` jobs already wait.
  bool post(Job job) EXCLUDES(m_mutex);

  unsigned threads() const { return static_cast<unsigned>(m_threads.size()); }

 private:
  void run(std::stop_token stop) EXCLUDES(m_mutex);

  const size_t m_capacity;
  Mutex m_mutex;
  std::deque<Job> m_jobs GUARDED_BY(m_mutex);
  std::condition_variable_any m_changed;
  std::vector<std::jthread> m_threads;
};

}  // namespace brenvik
