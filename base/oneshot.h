#pragma once

// A channel for one value, from one sender to one receiver.
//
//   auto [tx, rx] = make_oneshot<int>();
//   worker(std::move(tx));                       // worker: tx.send(42)
//   OneShotResult<int> got = rx.recv(stop, 500ms);
//
// Dropping the sender without sending closes the channel: the receiver gets Closed. Sending after
// the receiver is gone, or a second time, delivers nothing and says so. Either end may be used
// from any thread.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/mutex.h"

namespace brenvik {

enum class OneShotStatus {
  Value,     // the value arrived
  Closed,    // the sender was dropped without sending
  TimedOut,  // nothing yet within the time given, or the stop was requested
};

template <typename T>
struct OneShotResult {
  OneShotStatus status = OneShotStatus::TimedOut;
  std::optional<T> value;
};

namespace detail {
template <typename T>
struct OneShotState {
  Mutex mutex;
  std::condition_variable_any changed;
  std::optional<T> value GUARDED_BY(mutex);
  bool sender_gone GUARDED_BY(mutex) = false;
  bool receiver_gone GUARDED_BY(mutex) = false;
  bool taken GUARDED_BY(mutex) = false;
};
}  // namespace detail

template <typename T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
      : m_state(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      drop();
      m_state = std::move(other.m_state);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { drop(); }

  // True when the value was handed over: the receiver still exists and nothing was sent before.
  bool send(T value) {
    if (!m_state)
      return false;
    {
      MutexLock lock(m_state->mutex);
      if (m_state->receiver_gone || m_state->value || m_state->taken)
        return false;
      m_state->value = std::move(value);
    }
    m_state->changed.notify_all();
    return true;
  }

  // True while the receiver exists and has not taken a value.
  bool is_open() const {
    if (!m_state)
      return false;
    MutexLock lock(m_state->mutex);
    return !m_state->receiver_gone && !m_state->taken;
  }

 private:
  void drop() {
    if (!m_state)
      return;
    {
      MutexLock lock(m_state->mutex);
      m_state->sender_gone = true;
    }
    m_state->changed.notify_all();
    m_state.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> m_state;
};

template <typename T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
      : m_state(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      m_state = std::move(other.m_state);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { drop(); }

  // Waits for the value until `timeout` passes or `stop` is requested. A value is handed out
  // once; later calls give Closed.
  OneShotResult<T> recv(std::stop_token stop = {},
                        std::chrono::milliseconds timeout = std::chrono::hours(24 * 365)) {
    OneShotResult<T> result;
    if (!m_state) {
      result.status = OneShotStatus::Closed;
      return result;
    }
    auto& s = *m_state;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(s.mutex);
    s.changed.wait_until(s.mutex, stop, deadline, [&]() REQUIRES(s.mutex) {
      return s.value.has_value() || s.sender_gone || s.taken;
    });
    if (s.value) {
      result.status = OneShotStatus::Value;
      result.value = std::move(s.value);
      s.value.reset();
      s.taken = true;
    } else if (s.sender_gone || s.taken) {
      result.status = OneShotStatus::Closed;
    }
    return result;
  }

 private:
  void drop() {
    if (!m_state)
      return;
    {
      MutexLock lock(m_state->mutex);
      m_state->receiver_gone = true;
    }
    m_state.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> m_state;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace brenvik
