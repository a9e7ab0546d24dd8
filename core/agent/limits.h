#pragma once

// The spending limits a turn checks before it asks the model.

#include <string>

#include "base/result.h"
#include "core/agent/agent.h"

namespace brenvik::agent {

enum class LimitVerdict { GoOn, Stop };

// Whether the session may send another request. No limit is enforced yet: every turn goes on.
Result<LimitVerdict> check_turn_limits(Agent& agent, const std::string& session);

}  // namespace brenvik::agent
