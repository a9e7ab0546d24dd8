#pragma once

// EventSink: how the core pushes named events (name, JSON payload) to whoever shows them — the
// desktop window, or a test harness that prints them. Copies share one callable; it may be called
// from any thread at once, so the callable serialises its own delivery.

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "base/json_writer.h"

namespace brenvik::app {

class EventSink {
 public:
  using Fn = std::function<void(std::string_view name, JsonValue payload)>;

  // A sink that drops every event.
  EventSink() = default;
  explicit EventSink(Fn fn) : m_fn(std::make_shared<const Fn>(std::move(fn))) {}

  void operator()(std::string_view name, JsonValue payload) const {
    if (m_fn && *m_fn)
      (*m_fn)(name, std::move(payload));
  }

 private:
  std::shared_ptr<const Fn> m_fn;
};

}  // namespace brenvik::app
