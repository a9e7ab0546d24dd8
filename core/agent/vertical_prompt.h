#pragma once

// What a vertical adds to the system prompt of a turn.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/vertical/vertical.h"
#include "store/ledger_reads.h"
#include "store/store.h"

namespace brenvik::agent {

// The vertical's section, then, with two or more levels, the paragraph on the levels of
// activity with the session's current level at `now`. Fails when the level cannot be read.
Result<std::string> vertical_prompt_texts(const Vertical& vertical, Store& store,
                                          const std::string& session, int64_t now);

// The same, with the level read from the session's events as already read.
std::string vertical_prompt_texts(const Vertical& vertical, const std::vector<StoredEvent>& events,
                                  int64_t now);

}  // namespace brenvik::agent
