#pragma once

#include <exception>
#include <string>

#include "base/result.h"

namespace brenvik::agent {

// A failure of the run for an exception thrown below it (a hook, a library).
inline Error internal_failure(const std::string& what) {
  return Error("the run failed on an internal error: " + what);
}

// Calls f, which returns a Result, turning any exception it lets out into a failure, so that no
// exception leaves a run open.
template <typename F>
auto guard_run(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return tl::unexpected(internal_failure(e.what()));
  } catch (...) {
    return tl::unexpected(internal_failure("an unknown exception"));
  }
}

}  // namespace brenvik::agent
