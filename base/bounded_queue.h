#pragma once

// A first-in first-out queue holding at most `capacity` items, between producers and consumers
// on different threads.
//
//   BoundedQueue<Frame> frames(64);
//   producer: if (!frames.push(std::move(f), stop)) return;   // closed or stopped
//   consumer: while (auto f = frames.pop(stop)) handle(*f);   // nullopt: closed and empty
//
// push waits while the queue is full; pop waits while it is empty. close() refuses further
// pushes; the items already queued can still be popped.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/mutex.h"

namespace brenvik {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : m_capacity(capacity < 1 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room; false, with the item not kept, once the queue is closed or on a stop.
  bool push(T item, std::stop_token stop = {}) EXCLUDES(m_mutex) {
    {
      MutexLock lock(m_mutex);
      m_changed.wait(m_mutex, stop,
                     [&]() REQUIRES(m_mutex) { return m_closed || m_items.size() < m_capacity; });
      if (m_closed || m_items.size() >= m_capacity)
        return false;
      m_items.push_back(std::move(item));
    }
    m_changed.notify_all();
    return true;
  }

  // Queues the item only when there is room now.
  bool try_push(T item) EXCLUDES(m_mutex) {
    {
      MutexLock lock(m_mutex);
      if (m_closed || m_items.size() >= m_capacity)
        return false;
      m_items.push_back(std::move(item));
    }
    m_changed.notify_all();
    return true;
  }

  // The oldest item; nullopt when closed and empty, on a stop, or when `timeout` passes.
  std::optional<T> pop(std::stop_token stop = {},
                       std::chrono::milliseconds timeout = std::chrono::hours(24 * 365))
      EXCLUDES(m_mutex) {
    std::optional<T> item;
    {
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      MutexLock lock(m_mutex);
      m_changed.wait_until(m_mutex, stop, deadline,
                           [&]() REQUIRES(m_mutex) { return m_closed || !m_items.empty(); });
      if (m_items.empty())
        return std::nullopt;
      item = std::move(m_items.front());
      m_items.pop_front();
    }
    m_changed.notify_all();
    return item;
  }

  void close() EXCLUDES(m_mutex) {
    {
      MutexLock lock(m_mutex);
      m_closed = true;
    }
    m_changed.notify_all();
  }

  size_t size() const EXCLUDES(m_mutex) {
    MutexLock lock(m_mutex);
    return m_items.size();
  }
  size_t capacity() const { return m_capacity; }

 private:
  const size_t m_capacity;
  mutable Mutex m_mutex;
  std::deque<T> m_items GUARDED_BY(m_mutex);
  bool m_closed GUARDED_BY(m_mutex) = false;
  std::condition_variable_any m_changed;
};

}  // namespace brenvik
