#pragma once

// What a vertical adds to the system prompt of a turn.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "core/vertical/vertical.h"
#include "store/store.h"

namespace brenvik::agent {

// The vertical's section, then, with two or more levels, the paragraph on the levels of
// activity with the session's current level at `now`. Fails when the level cannot be read.
Result<std::string> vertical_prompt_texts(const Vertical& vertical, Store& store,
                                          const std::string& session, int64_t now);

}  // namespace brenvik::agent
