#include "base/work_queue.h"

#include <algorithm>

namespace brenvik {

WorkQueue::WorkQueue(unsigned threads, size_t capacity) : m_capacity(capacity) {
  threads = std::max(1u, threads);
  m_threads.reserve(threads);
  for (unsigned i = 0; i < threads; ++i)
    m_threads.emplace_back([this](std::stop_token stop) { run(stop); });
}

WorkQueue::~WorkQueue() {
  for (auto& thread : m_threads)
    thread.request_stop();
  m_threads.clear();  // joins, once each thread has found the queue empty
}

bool WorkQueue::post(Job job) {
  {
    MutexLock lock(m_mutex);
    if (m_jobs.size() >= m_capacity)
      return false;
    m_jobs.push_back(std::move(job));
  }
  m_changed.notify_one();
  return true;
}

void WorkQueue::run(std::stop_token stop) {
  for (;;) {
    Job job;
    {
      MutexLock lock(m_mutex);
      m_changed.wait(m_mutex, stop, [&]() REQUIRES(m_mutex) { return !m_jobs.empty(); });
      // Stopped: the jobs still queued run all the same, then the thread ends.
      if (m_jobs.empty())
        return;
      job = std::move(m_jobs.front());
      m_jobs.pop_front();
    }
    job();
  }
}

}  // namespace brenvik
