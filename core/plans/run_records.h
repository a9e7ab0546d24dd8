#pragma once

// The runs of a session as its ledger shows them.

#include <optional>
#include <string>
#include <vector>

#include "store/ledger_reads.h"

namespace brenvik::plans {

// The "run" of the session's latest kind::kRunStarted event, or none when there is no such event or
// its "run" is not a text (earlier events are not searched then).
std::optional<std::string> latest_run_id(const std::vector<StoredEvent>& events);

}  // namespace brenvik::plans
