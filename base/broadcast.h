#pragma once

// A channel that hands every value sent to every receiver, in sending order, keeping at most
// `capacity` values for receivers that lag. A receiver that falls further behind loses the
// oldest values and is told how many it lost; it then goes on from the oldest value still kept.
// A value is stored once and shared by all receivers, never copied per receiver.
//
//   Broadcast<std::string> notices(1024);
//   BroadcastReceiver<std::string> rx = notices.subscribe();
//   notices.send("hello");  // false when nobody is subscribed: the value is dropped
//   BroadcastItem<std::string> item = rx.recv(stop);
//   if (item.status == BroadcastStatus::Value) use(*item.value);
//   else if (item.status == BroadcastStatus::Lost) note(item.lost);
//
// A receiver only sees values sent after it was made. Destroying the Broadcast closes it: its
// receivers get the values still kept, then Closed. Senders and receivers may be used from any
// thread; one receiver is used by one thread at a time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <stop_token>
#include <utility>

#include "base/mutex.h"

namespace brenvik {

enum class BroadcastStatus {
  Value,     // `value` holds the next value
  Lost,      // `lost` values were dropped before this receiver read them
  Closed,    // the channel is gone and everything kept has been read
  TimedOut,  // nothing arrived within the time given, or the stop was requested
};

template <typename T>
struct BroadcastItem {
  BroadcastStatus status = BroadcastStatus::TimedOut;
  std::shared_ptr<const T> value;
  uint64_t lost = 0;
};

namespace detail {
template <typename T>
struct BroadcastState {
  explicit BroadcastState(size_t capacity) : capacity(capacity < 1 ? 1 : capacity) {}
  const size_t capacity;
  Mutex mutex;
  std::condition_variable_any changed;
  // entries[i] has the seq first_seq + i; next_seq is the seq of the next value sent.
  std::deque<std::shared_ptr<const T>> entries GUARDED_BY(mutex);
  uint64_t first_seq GUARDED_BY(mutex) = 0;
  uint64_t next_seq GUARDED_BY(mutex) = 0;
  size_t receivers GUARDED_BY(mutex) = 0;
  bool closed GUARDED_BY(mutex) = false;
};
}  // namespace detail

template <typename T>
class BroadcastReceiver;

template <typename T>
class Broadcast {
 public:
  explicit Broadcast(size_t capacity)
      : m_state(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  ~Broadcast() {
    {
      MutexLock lock(m_state->mutex);
      m_state->closed = true;
    }
    m_state->changed.notify_all();
  }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // Hands the value to every current receiver; false, with the value dropped, when there is none.
  bool send(T value) { return send_shared(std::make_shared<const T>(std::move(value))); }

  bool send_shared(std::shared_ptr<const T> value) {
    auto& s = *m_state;
    {
      MutexLock lock(s.mutex);
      if (s.receivers == 0) {
        ++s.next_seq;
        s.first_seq = s.next_seq;
        s.entries.clear();
        return false;
      }
      s.entries.push_back(std::move(value));
      ++s.next_seq;
      while (s.entries.size() > s.capacity) {
        s.entries.pop_front();
        ++s.first_seq;
      }
    }
    s.changed.notify_all();
    return true;
  }

  // A receiver of every value sent from now on.
  BroadcastReceiver<T> subscribe() { return BroadcastReceiver<T>(m_state); }

  size_t capacity() const { return m_state->capacity; }

  // How many receivers exist now.
  size_t receivers() const {
    MutexLock lock(m_state->mutex);
    return m_state->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> m_state;
};

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : m_state(std::move(other.m_state)), m_next(other.m_next) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      m_state = std::move(other.m_state);
      m_next = other.m_next;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // Waits for the next item until `timeout` passes or `stop` is requested (both TimedOut).
  BroadcastItem<T> recv(std::stop_token stop = {},
                        std::chrono::milliseconds timeout = std::chrono::hours(24 * 365)) {
    auto& s = *m_state;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(s.mutex);
    s.changed.wait_until(s.mutex, stop, deadline,
                         [&]() REQUIRES(s.mutex) { return m_next < s.next_seq || s.closed; });
    return take();
  }

  // The next item if there is one now, else TimedOut (or Closed).
  BroadcastItem<T> try_recv() {
    MutexLock lock(m_state->mutex);
    return take();
  }

 private:
  friend class Broadcast<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : m_state(std::move(state)) {
    MutexLock lock(m_state->mutex);
    ++m_state->receivers;
    m_next = m_state->next_seq;
  }

  BroadcastItem<T> take() NO_THREAD_SAFETY_ANALYSIS {
    auto& s = *m_state;
    BroadcastItem<T> item;
    if (m_next < s.first_seq) {
      item.status = BroadcastStatus::Lost;
      item.lost = s.first_seq - m_next;
      m_next = s.first_seq;
    } else if (m_next < s.next_seq) {
      item.status = BroadcastStatus::Value;
      item.value = s.entries[m_next - s.first_seq];
      ++m_next;
    } else if (s.closed) {
      item.status = BroadcastStatus::Closed;
    }
    return item;
  }

  void release() {
    if (!m_state)
      return;
    MutexLock lock(m_state->mutex);
    --m_state->receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> m_state;
  uint64_t m_next = 0;
};

}  // namespace brenvik
